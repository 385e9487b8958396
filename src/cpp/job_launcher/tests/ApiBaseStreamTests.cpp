/*
 * Drives the job status, job output and resource utilization streams of the API base by sending
 * JSON requests and reading back the JSON responses that the test communicator collects. A case
 * adds jobs, subscribes through a request, then changes a job's status or pushes data through a
 * test stream by hand and checks which request ids and sequence numbers come out. Status and
 * resource responses can address several requests at once, while output responses belong to one
 * request. Responses accumulate until take removes them, so the order of take, drain and
 * waitForResponses decides what a check sees.
 */
#include <job_launcher/impls/ApiBase.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>

#include "TestApi.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using core::json::Object;

// Joins the JSON text without escaping, so user and jobId must not hold quotes or backslashes. For
// example (4, 10, "alice", "*", false) gives messageType 4, requestId 10, username "alice", jobId
// "*" and a bare false for cancel.
std::string streamRequest(int type, uint64_t id, const std::string& user, const std::string& jobId,
                          bool cancel)
{
   return R"({"messageType":)" + std::to_string(type) + R"(,"requestId":)" + std::to_string(id) +
          R"(,"username":")" + user + R"(","encodedJobId":"e","jobId":")" + jobId +
          R"(","cancel":)" + (cancel ? "true" : "false") + "}";
}

// The 4 has to agree with the request class the caller names, here JobStatusRequest. The user
// stays a parameter because status cases depend on whose jobs a user may see.
std::string statusRequest(uint64_t id, const std::string& user, const std::string& jobId,
                          bool cancel = false)
{
   return streamRequest(4, id, user, jobId, cancel);
}

// Type 6 goes with JobOutputRequest. The user is fixed, so a job has to be added for alice to be
// found.
std::string outputRequest(uint64_t id, const std::string& jobId, bool cancel = false)
{
   return streamRequest(6, id, "alice", jobId, cancel);
}

// Type 7 goes with JobResourceUtilizationRequest, again for jobs of alice.
std::string resourceRequest(uint64_t id, const std::string& jobId, bool cancel = false)
{
   return streamRequest(7, id, "alice", jobId, cancel);
}

// "(request id,sequence id)..." of a stream response.
std::string sequencesOf(Object response)
{
   std::string text;
   // Keeps the order of the array, so a comparison also checks the order of the subscribers.
   // Entries 10 with 3 and 12 with 2 become "(10,3)(12,2)".
   for (core::json::Value sequence : response["sequences"].getArray())
   {
      Object object = sequence.getObject();
      text += "(" + std::to_string(object["requestId"].getUInt64()) + "," +
              std::to_string(object["seqId"].getUInt64()) + ")";
   }
   return text;
}

class ApiBaseStreamTest : public ApiTestFixture
{};

TEST_F(ApiBaseStreamTest, StatusRequestsGetCurrentStatusesAndLaterChanges)
{
   // "b" is added before "a" although the response for "a" is expected first, which shows that the
   // answer does not follow the order of insertion.
   api_->addJob("b", "alice", "Running");
   JobPtr a = api_->addJob("a", "alice", "Pending");
   api_->addJob("c", "bob", "Running");

   // The wildcard gives one response per job of alice, numbered 1 and 2 within request 10. The job
   // of bob is left out, hence two and not three.
   std::vector<Object> first = answer<plugins::JobStatusRequest>(statusRequest(10, "alice", "*"));
   ASSERT_EQ(2u, first.size());
   EXPECT_EQ("(10,1)", sequencesOf(first[0]));
   EXPECT_EQ("a", first[0]["id"].getString());
   EXPECT_EQ("(10,2)", sequencesOf(first[1]));

   // Job "c" exists but belongs to bob. The refusal reads like that of a missing job, so it does
   // not reveal that the job is there.
   std::vector<Object> refused = answer<plugins::JobStatusRequest>(statusRequest(11, "alice", "c"));
   ASSERT_EQ(1u, refused.size());
   EXPECT_EQ(plugins::ErrorCode::JobNotFound, errorCode(refused[0]));

   EXPECT_EQ(1u, answer<plugins::JobStatusRequest>(statusRequest(12, "alice", "a")).size());

   // Empties the collected responses so that the count below covers the status change alone.
   communicator_->take();
   api_->setStatus(a, "Running");
   std::vector<Object> change = communicator_->take();
   ASSERT_EQ(1u, change.size());
   // One change makes one response that carries the next number of both subscribers. Request 10
   // had used 1 and 2 and request 12 had used 1, so they continue with 3 and 2.
   EXPECT_EQ("(10,3)(12,2)", sequencesOf(change[0]));
   EXPECT_EQ("Running", change[0]["status"].getString());

   // A cancel is never answered; the refused request was never subscribed.
   EXPECT_TRUE(answer<plugins::JobStatusRequest>(statusRequest(10, "alice", "*", true)).empty());
   // Request 99 was not made before, so its cancel must pass without a response and without
   // touching request 12.
   EXPECT_TRUE(answer<plugins::JobStatusRequest>(statusRequest(99, "alice", "*", true)).empty());
   api_->setStatus(a, "Finished");
   change = communicator_->take();
   ASSERT_EQ(1u, change.size());
   // Request 10 is gone and request 12 moves from 2 to 3, so a cancel leaves the numbering of the
   // others alone.
   EXPECT_EQ("(12,3)", sequencesOf(change[0]));
}

TEST_F(ApiBaseStreamTest, RunningJobStreamsUntilComplete)
{
   JobPtr job = api_->addJob("j", "alice", "Running");
   // An accepted output request is not acknowledged. The first response to it is the first piece
   // of output.
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(1, "j")).empty());
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(2, "j")).empty());
   std::vector<boost::shared_ptr<TestOutputStream>> streams = api_->outputStreams();
   // Two requests for the same job get a stream each, in contrast to resource utilization, where
   // requests share one.
   ASSERT_EQ(2u, streams.size());
   EXPECT_EQ(1, streams[0]->inits);
   EXPECT_EQ(1, streams[1]->inits);

   // The deliveries are interleaved to show that sequence numbers count per request: "one" and
   // "two" are 1 and 2 of request 1, while "other" is 1 of request 2.
   streams[0]->deliver("one");
   streams[1]->deliver("other");
   streams[0]->deliver("two");
   streams[0]->complete();
   std::vector<Object> responses = communicator_->take();
   ASSERT_EQ(4u, responses.size());
   EXPECT_EQ(1, responses[0]["requestId"].getInt());
   EXPECT_EQ("one", responses[0]["output"].getString());
   EXPECT_EQ(2, responses[1]["requestId"].getInt());
   EXPECT_EQ(1, responses[1]["seqId"].getInt());
   // The completion takes a number like ordinary output. It is the fourth response in all, at
   // index 3, but the third of request 1.
   EXPECT_EQ(3, responses[3]["seqId"].getInt());
   EXPECT_TRUE(responses[3]["complete"].getBool());

   // The completed stream has left the table: a cancel finds nothing to stop.
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(1, "j", true)).empty());
   EXPECT_EQ(0, streams[0]->stops);
   // The other one is stopped once by its cancel; a second cancel does nothing.
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(2, "j", true)).empty());
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(2, "j", true)).empty());
   EXPECT_EQ(1, streams[1]->stops);
   EXPECT_TRUE(capture.contains(
      "Final subscriber of output stream for job j has disconnected - freeing stream"));

   // Both requests are done: the job's end reaches no stream.
   api_->setStatus(job, "Finished");
   EXPECT_EQ(0, streams[0]->jobEnds + streams[1]->jobEnds);
}

TEST_F(ApiBaseStreamTest, PendingJobStartsItsStreamWhenRunning)
{
   JobPtr job = api_->addJob("j", "alice", "Pending");
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(1, "j")).empty());
   // at throws when no stream was made, which fails the case instead of reading past the end of
   // the vector.
   boost::shared_ptr<TestOutputStream> stream = api_->outputStreams().at(0);
   // The stream object exists as soon as the request is accepted, but init has to wait until the
   // job runs.
   EXPECT_EQ(0, stream->inits);

   // A failed start answers code 7 and waits for the next "Running".
   stream->initError = core::systemError(EIO, ERROR_LOCATION);
   {
      test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
      api_->setStatus(job, "Running");
   }
   std::vector<Object> responses = communicator_->take();
   ASSERT_EQ(1u, responses.size());
   EXPECT_EQ(plugins::ErrorCode::JobOutputNotFound, errorCode(responses[0]));

   // "Running" must be entered again to trigger the retry, hence the step through "Suspended". The
   // failed start counted as the first init, so the retry makes it 2.
   stream->initError = core::Success();
   api_->setStatus(job, "Suspended");
   api_->setStatus(job, "Running");
   EXPECT_EQ(2, stream->inits);
   // Once a start has succeeded, another return to "Running" must not start the stream again, so
   // the count stays at 2.
   api_->setStatus(job, "Suspended");
   api_->setStatus(job, "Running");
   EXPECT_EQ(2, stream->inits);
   EXPECT_TRUE(communicator_->take().empty());
}

TEST_F(ApiBaseStreamTest, JobThatEndsWhileWaitingEndsTheStreamWithoutAnAnswer)
{
   for (const char* end : {"Finished", "Failed", "Killed", "Canceled"})
   {
      // The api lives through the whole loop, so the job id includes the status to keep the rounds
      // apart, while request id 1 is used again in each.
      JobPtr job = api_->addJob(std::string("job-") + end, "alice", "Pending");
      communicator_->call(makeRequest<plugins::JobOutputRequest>(outputRequest(1, job->id)));
      // outputStreams still lists the streams of earlier rounds, so the newest one has to be taken
      // from the back.
      boost::shared_ptr<TestOutputStream> stream = api_->outputStreams().back();
      boost::weak_ptr<TestOutputStream> released = stream;
      communicator_->take();
      api_->setStatus(job, end);
      // The stream learns of the job's end exactly once although it was not started. The status is
      // appended so that a failure names the round.
      EXPECT_EQ(1, stream->jobEnds) << end;
      EXPECT_EQ(0, stream->inits) << end;
      EXPECT_TRUE(communicator_->take().empty()) << end;
      // A later cancel finds nothing.
      communicator_->call(makeRequest<plugins::JobOutputRequest>(outputRequest(1, job->id, true)));
      EXPECT_EQ(0, stream->stops) << end;
   }
}

TEST_F(ApiBaseStreamTest, OutputFailuresAnswerCodeSevenOnce)
{
   api_->addJob("done", "alice", "Finished");
   // The error must be in place before the request, because the stream of a finished job is
   // started while the request is being handled.
   api_->nextOutputInitError = core::systemError(ENOENT, ERROR_LOCATION);
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   std::vector<Object> refused = answer<plugins::JobOutputRequest>(outputRequest(1, "done"));
   ASSERT_EQ(1u, refused.size());
   EXPECT_EQ(plugins::ErrorCode::JobOutputNotFound, errorCode(refused[0]));
   EXPECT_EQ("The job output could not be found", refused[0]["errorMessage"].getString());
   // The refused stream was not kept: the same request may come again.
   api_->nextOutputInitError = core::Success();
   EXPECT_TRUE(answer<plugins::JobOutputRequest>(outputRequest(1, "done")).empty());
   boost::shared_ptr<TestOutputStream> stream = api_->outputStreams().back();
   EXPECT_EQ(1, stream->inits);

   // A failure after a successful start is reported with the same code as a failed start, but here
   // the stream also has to be stopped, once.
   stream->fail();
   std::vector<Object> failed = communicator_->take();
   ASSERT_EQ(1u, failed.size());
   EXPECT_EQ(plugins::ErrorCode::JobOutputNotFound, errorCode(failed[0]));
   EXPECT_EQ(1, stream->stops);

   EXPECT_EQ(plugins::ErrorCode::JobNotFound,
             errorCode(answer<plugins::JobOutputRequest>(outputRequest(2, "missing")).at(0)));
   // When the api provides no stream at all the answer is JobNotRunning, which differs from the
   // JobOutputNotFound of a stream that fails to start.
   api_->refuseStreams = true;
   EXPECT_EQ(plugins::ErrorCode::JobNotRunning,
             errorCode(answer<plugins::JobOutputRequest>(outputRequest(3, "done")).at(0)));
}

TEST_F(ApiBaseStreamTest, ResourceRequestsShareOneStreamPerJob)
{
   api_->addJob("j", "alice", "Running");
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   // Request 5 comes before request 3 so that the order in the shared response can be told apart
   // from the order of arrival.
   EXPECT_TRUE(answer<plugins::JobResourceUtilizationRequest>(resourceRequest(5, "j")).empty());
   EXPECT_TRUE(answer<plugins::JobResourceUtilizationRequest>(resourceRequest(3, "j")).empty());
   EXPECT_TRUE(capture.contains("Attaching request 3 to existing resource utilization stream"));
   ASSERT_EQ(1u, api_->resourceStreams().size());
   boost::shared_ptr<TestResourceStream> stream = api_->resourceStreams()[0];
   // Attaching a second request must not start the shared stream again.
   EXPECT_EQ(1, stream->starts);

   stream->sample(10, false);
   // Samples are passed on by a pool thread, so the response has to be waited for. It is one
   // response for both requests, listed by request id, and each starts at 1.
   std::vector<Object> responses = communicator_->waitForResponses(1);
   ASSERT_EQ(1u, responses.size());
   EXPECT_EQ("(3,1)(5,1)", sequencesOf(responses[0]));
   communicator_->take();

   EXPECT_TRUE(
      answer<plugins::JobResourceUtilizationRequest>(resourceRequest(5, "j", true)).empty());
   // Request 3 is still attached, so the stream has to go on. The stop comes when the last
   // subscriber leaves.
   EXPECT_EQ(0, stream->stops);
   EXPECT_TRUE(
      answer<plugins::JobResourceUtilizationRequest>(resourceRequest(3, "j", true)).empty());
   EXPECT_EQ(1, stream->stops);
   EXPECT_TRUE(capture.contains("Final subscriber of resource utilization stream for job j has "
                                "disconnected - freeing stream"));

   // A sample that reaches nobody is not sent; a new request makes a new stream.
   stream->sample(11, true);
   // Without the drain, an empty result could merely mean that the pool had not reached the sample
   // yet.
   communicator_->drain();
   EXPECT_TRUE(communicator_->take().empty());
   EXPECT_TRUE(answer<plugins::JobResourceUtilizationRequest>(resourceRequest(7, "j")).empty());
   // The list keeps the stopped stream, so 2 means that request 7 got a new one instead of joining
   // the old.
   EXPECT_EQ(2u, api_->resourceStreams().size());
}

TEST_F(ApiBaseStreamTest, CompletedResourceStreamLeavesTheTableOnlyItself)
{
   api_->addJob("j", "alice", "Running");
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(5, "j")));
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(6, "j")));
   boost::shared_ptr<TestResourceStream> first = api_->resourceStreams()[0];
   first->sample(0, true);
   std::vector<Object> last = communicator_->waitForResponses(1);
   ASSERT_EQ(1u, last.size());
   EXPECT_TRUE(last[0]["complete"].getBool());
   // The response shows that the last sample was sent. Draining lets the remaining pool work end
   // too, so that the next request does not race with the stream's removal from the table.
   communicator_->drain();
   communicator_->take();

   // Erased although request 6 was still attached: the next request starts anew.
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(8, "j")));
   ASSERT_EQ(2u, api_->resourceStreams().size());
   boost::shared_ptr<TestResourceStream> second = api_->resourceStreams()[1];

   // A late end of the first stream does not erase the second one.
   first->sample(0, true);
   communicator_->drain();
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(9, "j")));
   // Request 9 joins the second stream. A third one here would mean that the late end of the first
   // had removed its successor's entry.
   EXPECT_EQ(2u, api_->resourceStreams().size());

   api_->nextResourceStartError = core::systemError(EIO, ERROR_LOCATION);
   // A new job is needed for the start error to matter, since a request for "j" would join the
   // running stream and start nothing.
   api_->addJob("k", "alice", "Running");
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   std::vector<Object> refused =
      answer<plugins::JobResourceUtilizationRequest>(resourceRequest(10, "k"));
   ASSERT_EQ(1u, refused.size());
   EXPECT_EQ(plugins::ErrorCode::JobNotRunning, errorCode(refused[0]));
}

TEST_F(ApiBaseStreamTest, RequestAfterTheLastSampleGetsAStreamOfItsOwn)
{
   api_->addJob("j", "alice", "Running");
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(5, "j")));
   boost::shared_ptr<TestResourceStream> first = api_->resourceStreams().at(0);

   // Hold every pool thread, so that the last sample stays queued while
   // request 6 comes in.
   // The latches outlive this body and release is opened on every way out,
   // so a failed wait cannot leave a pool thread on a latch that is gone.
   auto held = std::make_shared<test::Latch>(3);
   auto release = std::make_shared<test::Latch>(1);
   // A shared_ptr runs its deleter even when it holds null, so the latch opens when this scope
   // ends, also when a failed ASSERT returns early.
   std::shared_ptr<void> releaseOnExit(nullptr, [release](void*) { release->countDown(); });
   // The count of tasks, the count of held and the number of pool threads belong together. With
   // more threads than tasks the sample could run at once; with fewer, held would not reach zero,
   // as blocked tasks keep their threads.
   for (int i = 0; i < 3; ++i)
      boost::asio::post(communicator_->getIoService(), [held, release] {
         held->countDown();
         EXPECT_TRUE(release->waitFor());
      });
   ASSERT_TRUE(held->waitFor());
   first->sample(0, true);
   // The type must match the handler type in the variant exactly, as the pointer form of
   // boost::get gives null for anything else and the handler would be skipped.
   typedef boost::function<void(boost::shared_ptr<plugins::JobResourceUtilizationRequest>)> Handler;
   for (const RequestHandler& handler : communicator_->handlers())
      if (const Handler* resourceHandler = boost::get<Handler>(&handler))
         (*resourceHandler)(
            makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(6, "j")));
   release->countDown();

   // Request 6 was handled on this thread while the last sample of the first stream was queued.
   // Joining that stream would have brought it nothing but the end.
   ASSERT_EQ(2u, api_->resourceStreams().size());
   std::vector<Object> sent = communicator_->waitForResponses(1);
   ASSERT_EQ(1u, sent.size());
   EXPECT_EQ("(5,1)", sequencesOf(sent[0]));
   communicator_->take();

   // Request 6 is served by the stream that stays in the table.
   api_->resourceStreams()[1]->sample(7, false);
   // The numbering of request 6 starts at 1 on its own stream, since the last sample of the first
   // stream did not count for it.
   std::vector<Object> next = communicator_->waitForResponses(1);
   ASSERT_EQ(1u, next.size());
   EXPECT_EQ("(6,1)", sequencesOf(next[0]));
   communicator_->call(
      makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(7, "j")));
   EXPECT_EQ(2u, api_->resourceStreams().size());
}

TEST_F(ApiBaseStreamTest, PrunedJobReleasesItsOutputStreams)
{
   JobPtr job = api_->addJob("j", "alice", "Running");
   communicator_->call(makeRequest<plugins::JobOutputRequest>(outputRequest(1, "j")));
   boost::shared_ptr<TestOutputStream> stream = api_->outputStreams().at(0);
   // Pruning comes before the job ends, so the later "Finished" must find no stream left to tell.
   api_->onJobPruned(job);
   // The job's end reaches neither the stream nor its subscription.
   api_->setStatus(job, "Finished");
   EXPECT_EQ(0, stream->jobEnds);
}

TEST_F(ApiBaseStreamTest, ConcurrentRequestsAndStatusChanges)
{
   const int kJobs = 8;
   std::vector<JobPtr> jobs;
   for (int i = 0; i < kJobs; ++i)
      jobs.push_back(api_->addJob("j" + std::to_string(i), "alice", "Pending"));

   // Requests come on the pool while other threads move the jobs on.
   std::vector<std::thread> threads;
   for (int i = 0; i < kJobs; ++i)
   {
      // i is captured by value because the loop changes it while the thread runs. The jobs vector
      // can be shared by reference since it no longer grows.
      threads.emplace_back([&, i] {
         communicator_->call(
            makeRequest<plugins::JobOutputRequest>(outputRequest(100 + i, jobs[i]->id)));
         communicator_->call(
            makeRequest<plugins::JobStatusRequest>(statusRequest(200 + i, "alice", "*")));
         communicator_->call(
            makeRequest<plugins::JobResourceUtilizationRequest>(resourceRequest(300 + i, "j0")));
         communicator_->call(makeRequest<plugins::JobResourceUtilizationRequest>(
            resourceRequest(300 + i, "j0", true)));
         communicator_->call(
            makeRequest<plugins::JobStatusRequest>(statusRequest(200 + i, "alice", "*", true)));
      });
      threads.emplace_back([&, i] {
         api_->setStatus(jobs[i], "Running");
         api_->setStatus(jobs[i], "Finished");
      });
   }
   // Joining comes before draining, as a thread that still runs could put new work on the pool
   // after the drain.
   for (std::thread& thread : threads)
      thread.join();
   communicator_->drain();

   // Every output request was ended by its job, or (when it came after the
   // job had finished) started at once; none both, none twice.
   ASSERT_EQ(static_cast<size_t>(kJobs), api_->outputStreams().size());
   for (const boost::shared_ptr<TestOutputStream>& stream : api_->outputStreams())
   {
      EXPECT_LE(stream->inits, 1);
      // A request that met a pending or running job sees one job end, with inits 0 or 1. A request
      // that came after the end sees none and must have been started, so 0 and 0 would be a lost
      // request.
      EXPECT_TRUE(stream->jobEnds == 1 || (stream->jobEnds == 0 && stream->inits == 1));
   }
   // Every resource request left again, so every shared stream stopped once:
   // none was joined while it stopped.
   for (const boost::shared_ptr<TestResourceStream>& stream : api_->resourceStreams())
      EXPECT_EQ(1, stream->stops);
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
