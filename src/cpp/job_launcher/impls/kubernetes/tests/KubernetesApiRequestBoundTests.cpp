#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/HeapPeak.hpp>

#include "KubernetesApiFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

// The counts of the burst test; TAVRIND_BOUND_PRUNES and
// TAVRIND_BOUND_SUBMISSIONS make it the operator's figure (12,000 and
// 10,000), which takes longer than a test of every run should.
int boundTestCount(const char* variable, int fallback)
{
   const char* value = std::getenv(variable);
   const int count = value ? std::atoi(value) : 0;
   return count > 0 ? count : fallback;
}

// What the cluster answers: a deletion done, an empty list, a created job.
test::http::Reply boundTestReply(const std::string& method)
{
   if (method == "DELETE")
      return test::http::Reply::json(200, "{}");
   if (method == "POST")
      return test::http::Reply::json(201, R"({"metadata":{"name":"created"}})");
   return test::http::Reply::json(200, R"({"metadata":{},"items":[]})");
}

// Holds every request until answered. The responder, a thread of the test,
// answers all that are held every few milliseconds: the most requests ever
// held at once is the most the client had at the server at once, since a
// client keeps its place until its answer comes.
class HeldAnswers
{
public:
   explicit HeldAnswers(test::http::HttpTestServer& server) : server_(server)
   {
      server.setHandler([this](const test::http::RecordedRequest& request,
                               const std::shared_ptr<test::http::ResponseStream>& stream) {
         std::lock_guard<std::mutex> lock(mutex_);
         held_.push_back({request.method, stream});
         most_ = std::max(most_, held_.size());
      });
   }

   ~HeldAnswers()
   {
      stopped_ = true;
      if (responder_.joinable())
         responder_.join();
      server_.setHandler(test::http::HttpTestServer::Handler());
   }

   // Answers every few milliseconds, for at most ten minutes.
   void startResponder()
   {
      responder_ = std::thread([this] {
         const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
         while (!stopped_ && std::chrono::steady_clock::now() < end)
         {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            answerHeld();
         }
      });
   }

   std::size_t answerHeld()
   {
      std::vector<Held> taken;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         taken.swap(held_);
      }
      for (const Held& request : taken)
         request.stream->play(boundTestReply(request.method));
      return taken.size();
   }

   std::size_t most()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return most_;
   }

private:
   struct Held
   {
      std::string method;
      std::shared_ptr<test::http::ResponseStream> stream;
   };

   test::http::HttpTestServer& server_;
   std::mutex mutex_;
   std::vector<Held> held_;
   std::size_t most_ = 0;
   std::atomic<bool> stopped_{false};
   std::thread responder_;
};

// Waits, bounded (the requests go at the server's pace), until the
// condition holds.
template<typename Condition>
bool boundTestWait(const Condition& holds, std::chrono::minutes limit = std::chrono::minutes(1))
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!holds() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   return holds();
}

core::json::Object boundTestJob()
{
   core::json::Object job;
   EXPECT_FALSE(job.parse(R"({"kind":"Job","metadata":{"generateName":"job-"}})"));
   return job;
}

// Prunes of many expired jobs at once, and a burst of submissions behind
// them: at most the gate's limit reach the server at once, every one
// succeeds, and the submissions go before the prunes.
TEST(KubernetesApiRequestBoundTest, ManyPrunesAndABurstOfSubmissionsAllSucceedWithinTheBound)
{
   const int kPrunes = boundTestCount("TAVRIND_BOUND_PRUNES", 150);
   const int kSubmissions = boundTestCount("TAVRIND_BOUND_SUBMISSIONS", 150);
   const test::HeapPeak heap;
   const auto started = std::chrono::steady_clock::now();
   test::KubernetesApiFixture k8s;
   HeldAnswers held(k8s.server);
   std::atomic<int> prunes{0};
   std::atomic<int> submissions{0};
   std::atomic<int> failures{0};
   std::atomic<int> prunesAtLastSubmission{-1};
   k8s.runOnThreads(2);

   for (int i = 0; i < kPrunes; ++i)
   {
      k8s.api->fullyDeleteJob(
         "job-" + std::to_string(i), [&prunes] { ++prunes; },
         [&failures](const core::Error&) { ++failures; }, KubernetesApi::background());
   }
   const core::json::Object job = boundTestJob();
   for (int i = 0; i < kSubmissions; ++i)
   {
      k8s.api->createJob(
         job,
         [&](const core::json::Object&) {
            if (++submissions == kSubmissions)
               prunesAtLastSubmission = prunes.load();
         },
         [&failures](const core::Error&) { ++failures; });
   }
   held.startResponder();

   ASSERT_TRUE(
      boundTestWait([&] { return prunes + submissions + failures == kPrunes + kSubmissions; },
                    std::chrono::minutes(9)));
   std::printf("%d prunes and %d submissions: %.1f s, at most %zu at the server at once, "
               "%s +%ld MB at its peak\n",
               kPrunes, kSubmissions,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
               held.most(), test::HeapPeak::measure(), heap.growthKib() / 1024);
   EXPECT_EQ(0, failures.load());
   EXPECT_EQ(kPrunes, prunes.load());
   EXPECT_EQ(kSubmissions, submissions.load());
   // A pruning is three requests here: the job, its services, its pods.
   EXPECT_EQ(static_cast<std::size_t>(3 * kPrunes + kSubmissions), k8s.server.requestCount());
   EXPECT_LE(held.most(), RequestGate::kLimit);
   EXPECT_EQ(RequestGate::kLimit, k8s.api->requestGate().mostInFlight());
   // The background work waited for the launcher's: at most the prunes
   // under way when the last submissions started ended before them.
   EXPECT_LT(prunesAtLastSubmission.load(), kPrunes / 4);
   EXPECT_EQ(0u, k8s.api->requestGate().waiting());
}

TEST(KubernetesApiRequestBoundTest, AStopAnswersEachWaitingCallOnceAndTheOnesInFlightEnd)
{
   constexpr int kCalls = 40;
   test::KubernetesApiFixture k8s;
   HeldAnswers held(k8s.server);
   std::mutex answersMutex;
   std::vector<int> answers(kCalls, 0);
   std::atomic<int> created{0};
   std::atomic<int> stopped{0};
   k8s.runOnThreads(2);

   const core::json::Object job = boundTestJob();
   for (int i = 0; i < kCalls; ++i)
   {
      k8s.api->createJob(
         job,
         [&, i](const core::json::Object&) {
            std::lock_guard<std::mutex> lock(answersMutex);
            ++answers[i];
            ++created;
         },
         [&, i](const core::Error& error) {
            std::lock_guard<std::mutex> lock(answersMutex);
            ++answers[i];
            if (error.getCode() == ECANCELED)
               ++stopped;
         });
   }
   ASSERT_TRUE(k8s.server.waitForRequests(RequestGate::kLimit));
   // The server records a request before its handler holds the answer: the
   // last one may still be on its way to being held.
   ASSERT_TRUE(boundTestWait([&] { return held.most() == RequestGate::kLimit; }));
   k8s.api->stopRequests();
   EXPECT_EQ(kCalls - static_cast<int>(RequestGate::kLimit), stopped.load());

   // The calls in flight get their answers; a later call is refused.
   EXPECT_EQ(RequestGate::kLimit, held.answerHeld());
   std::atomic<bool> refused{false};
   k8s.api->deleteJob(
      "job-1", [] {},
      [&refused](const core::Error& error) { refused = error.getCode() == ECANCELED; });
   ASSERT_TRUE(boundTestWait([&] { return created == static_cast<int>(RequestGate::kLimit); }));
   ASSERT_TRUE(boundTestWait([&] { return refused.load(); }));
   std::lock_guard<std::mutex> lock(answersMutex);
   for (int i = 0; i < kCalls; ++i)
      EXPECT_EQ(1, answers[i]) << i;
   EXPECT_EQ(RequestGate::kLimit, k8s.server.requestCount());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
