/*
 * FakeClusterFixture.hpp
 *
 * A Kubernetes client pointed at the fake API server, with its I/O context
 * run either on the test's thread until nothing is pending, or on threads of
 * its own until the fixture ends; and a recorder of what a stream hands to
 * its callbacks, with bounded waits. Used from the test's thread; the
 * recorder from any thread.
 */
#ifndef KUBERNETES_TESTS_FAKE_CLUSTER_FIXTURE_HPP
#define KUBERNETES_TESTS_FAKE_CLUSTER_FIXTURE_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include "IoContextThreads.hpp"

#include <test_support/kubernetes/FakeKubernetesApi.hpp>

namespace tavrind {
namespace test {

class FakeClusterFixture : public IoContextThreads
{
public:
   // The client trusts the extra authorities of certificateAuthority (base64
   // of PEM text) when the fake serves TLS; the fetch limit is the size of
   // each page of a list.
   explicit FakeClusterFixture(
      const kubernetes::FakeKubernetesOptions& options = kubernetes::FakeKubernetesOptions(),
      const std::string& certificateAuthority = std::string(), uint32_t fetchLimit = 500)
      : cluster(options),
        api(boost::make_shared<job_launcher::impls::kubernetes::KubernetesApi>(
           ioContext, cluster.apiUrl(), cluster.options().token, cluster.options().namespaceName,
           true, certificateAuthority, fetchLimit))
   {
      core::Error error = api->initialize();
      EXPECT_FALSE(error) << error.asString();
   }

   ~FakeClusterFixture() { stopThreads(); }

   // Requests whose target holds the text.
   size_t requestsTo(const std::string& text)
   {
      size_t count = 0;
      for (const http::RecordedRequest& request : cluster.server().requests())
         count += request.target.find(text) != std::string::npos;
      return count;
   }

   kubernetes::FakeKubernetesApi cluster;
   boost::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi> api;
};

// What a stream hands on: each object with its completion flag, and how
// often the stream said that it had nothing.
class StreamRecorder
{
public:
   struct Item
   {
      core::json::Object object;
      bool last;
   };

   void add(const core::json::Object& object, bool last)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(Item{object, last});
      changed_.notify_all();
   }

   void noOutput()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      ++noOutputCount_;
      changed_.notify_all();
   }

   // True when the stream has ended (a last item or no output) in time.
   bool waitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [this] {
         return noOutputCount_ > 0 || (!items_.empty() && items_.back().last);
      });
   }

   bool waitForItems(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [this, count] { return items_.size() >= count; });
   }

   std::vector<Item> items() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return items_;
   }

   int noOutputCount() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return noOutputCount_;
   }

private:
   mutable std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<Item> items_;
   int noOutputCount_ = 0;
};

} // namespace test
} // namespace tavrind

#endif
