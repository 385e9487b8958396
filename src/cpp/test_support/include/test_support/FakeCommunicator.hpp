/*
 * FakeCommunicator.hpp
 *
 * A framework communicator for tests of the job framework: it keeps the
 * registered handlers, runs its I/O context on several real threads, and
 * records every response it is asked to send (as JSON). call() runs a
 * request's handler on a pool thread and waits until it has returned.
 * Any thread may use it; the recorded responses are guarded by mutex_.
 * Header-only: the test executable links the job framework that declares
 * the communicator interface.
 */
#ifndef TEST_SUPPORT_FAKE_COMMUNICATOR_HPP
#define TEST_SUPPORT_FAKE_COMMUNICATOR_HPP

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/optional.hpp>

#include <gtest/gtest.h>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>
#include <job_launcher/plugins/PluginRequest.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace test {

class FakeCommunicator : public job_launcher::impls::IFrameworkCommunicator
{
public:
   FakeCommunicator() : work_(boost::asio::make_work_guard(getIoService())) {}

   ~FakeCommunicator()
   {
      stop();
      wait();
   }

   void registerRequestHandler(job_launcher::impls::RequestHandler handler) override
   {
      handlers_.push_back(handler);
   }

   void sendResponse(const job_launcher::plugins::PluginResponse& response) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      responses_.push_back(response.toJson());
      changed_.notify_all();
   }

   // Every response is recorded at once: there is always room.
   bool waitForRoom(const boost::function<void()>&) override { return true; }

   core::Error start() override
   {
      for (int i = 0; i < 3; ++i)
         threads_.emplace_back([this] { getIoService().run(); });
      return core::Success();
   }

   void stop() override
   {
      work_.reset();
      getIoService().stop();
   }

   void wait() override
   {
      for (std::thread& thread : threads_)
         if (thread.joinable())
            thread.join();
   }

   const std::vector<job_launcher::impls::RequestHandler>& handlers() const { return handlers_; }

   // Runs the registered handler of the request's class on a pool thread
   // and returns once it has returned.
   template<typename Request>
   void call(const boost::shared_ptr<Request>& request)
   {
      typedef boost::function<void(boost::shared_ptr<Request>)> Handler;
      const Handler* handler = nullptr;
      for (const job_launcher::impls::RequestHandler& candidate : handlers_)
         if (const Handler* found = boost::get<Handler>(&candidate))
            handler = found;
      ASSERT_TRUE(handler != nullptr);
      Latch done(1);
      boost::asio::post(getIoService(), [&] {
         (*handler)(request);
         done.countDown();
      });
      ASSERT_TRUE(done.waitFor());
   }

   // Waits (bounded) until at least count responses have been sent.
   std::vector<core::json::Object> waitForResponses(size_t count)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return responses_.size() >= count; });
      return responses_;
   }

   std::vector<core::json::Object> responses()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return responses_;
   }

   // The responses sent since the last take.
   std::vector<core::json::Object> take()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      std::vector<core::json::Object> taken;
      taken.swap(responses_);
      return taken;
   }

   // Waits (bounded) until everything posted before it has returned, as long
   // as that work posts nothing further. Waiting for one task per thread in
   // turn is not enough: a task posted earlier may still run on one thread
   // while the others take the waits. So every pool thread is held at one
   // barrier at once; the queue hands out work in order, so by then each
   // thread has finished what it took before.
   void drain()
   {
      const int count = static_cast<int>(threads_.size());
      // Shared: a held thread may still be leaving the wait when this returns.
      std::shared_ptr<Latch> arrived = std::make_shared<Latch>(count);
      for (int i = 0; i < count; ++i)
         boost::asio::post(getIoService(), [arrived] {
            arrived->countDown();
            arrived->waitFor();
         });
      ASSERT_TRUE(arrived->waitFor());
   }

private:
   std::vector<job_launcher::impls::RequestHandler> handlers_;
   boost::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
   std::vector<std::thread> threads_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<core::json::Object> responses_;
};

// A request read from its JSON text.
template<typename Request>
boost::shared_ptr<Request> makeRequest(const std::string& json)
{
   core::json::Object message;
   EXPECT_FALSE(message.parse(json)) << json;
   boost::shared_ptr<Request> request =
      boost::dynamic_pointer_cast<Request>(job_launcher::plugins::PluginRequest::fromJson(message));
   EXPECT_TRUE(request) << json;
   return request;
}

} // namespace test
} // namespace tavrind

#endif
