/*
 * ResponseRecorder.hpp
 *
 * Stands in for the Api's communicator and response counter: a
 * ResponseSender whose responses are kept as their compact JSON text, in the
 * order they were sent, with ids counted from 0. Waits are bounded. Any
 * thread may send; the mutex guards the texts and the counter.
 */
#ifndef KUBERNETES_TESTS_RESPONSE_RECORDER_HPP
#define KUBERNETES_TESTS_RESPONSE_RECORDER_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/ResponseSender.hpp"

namespace tavrind {
namespace test {

class ResponseRecorder
{
public:
   // The sender refers to this recorder, which must outlive every completion
   // that holds it.
   job_launcher::impls::kubernetes::ResponseSender sender()
   {
      job_launcher::impls::kubernetes::ResponseSender sender;
      sender.nextResponseId = [this]() {
         std::lock_guard<std::mutex> lock(mutex_);
         return nextId_++;
      };
      sender.send = [this](const job_launcher::plugins::PluginResponse& response) {
         std::lock_guard<std::mutex> lock(mutex_);
         texts_.push_back(response.toJson().write());
         changed_.notify_all();
      };
      return sender;
   }

   bool waitForResponses(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [this, count] { return texts_.size() >= count; });
   }

   // The one response of a request: it fails the calling test when none
   // came in time or more than one came.
   std::string onlyText(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      EXPECT_TRUE(waitForResponses(1, timeout));
      std::vector<std::string> sent = texts();
      EXPECT_EQ(1u, sent.size());
      return sent.empty() ? std::string() : sent.front();
   }

   std::vector<std::string> texts() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return texts_;
   }

   size_t count() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return texts_.size();
   }

private:
   mutable std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::string> texts_;
   uint64_t nextId_ = 0;
};

} // namespace test
} // namespace tavrind

#endif
