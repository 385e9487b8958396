/*
 * CallOutcome.hpp
 *
 * What one asynchronous call of the Kubernetes client answered: how often
 * its result handler ran and the errors its error handler got. Every handler
 * made here holds a token; once the client has let go of all of them nothing
 * can answer any more, so the counts are final and "exactly once" can be
 * checked without a sleep.
 *
 * The handlers may run on any thread; a mutex guards the counts. The test's
 * thread makes the handlers, waits and reads.
 */
#ifndef KUBERNETES_TESTS_CALL_OUTCOME_HPP
#define KUBERNETES_TESTS_CALL_OUTCOME_HPP

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include <test_support/Latch.hpp>

namespace tavrind {
namespace test {

class CallOutcome
{
public:
   template<typename... Args>
   std::function<void(Args...)> onResult()
   {
      std::shared_ptr<State> state = state_;
      std::shared_ptr<Token> token = token_;
      return [state, token](Args...) {
         std::lock_guard<std::mutex> lock(state->mutex);
         ++state->results;
      };
   }

   std::function<void(const core::Error&)> onError()
   {
      std::shared_ptr<State> state = state_;
      std::shared_ptr<Token> token = token_;
      return [state, token](const core::Error& error) {
         std::lock_guard<std::mutex> lock(state->mutex);
         state->errors.push_back(error);
         state->changed.notify_all();
      };
   }

   bool waitForError(std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(state_->mutex);
      return state_->changed.wait_for(lock, timeout, [this] { return !state_->errors.empty(); });
   }

   // Lets go of the outcome's own token and waits until the client has let
   // go of the handlers' copies.
   bool waitUntilFinal()
   {
      token_.reset();
      return state_->released.waitFor(std::chrono::seconds(10));
   }

   int results() const
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->results;
   }

   std::vector<core::Error> errors() const
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->errors;
   }

   // The one error of a call that failed once and gave nothing else.
   core::Error oneError() const
   {
      EXPECT_EQ(0, results());
      std::vector<core::Error> all = errors();
      EXPECT_EQ(1u, all.size());
      return all.empty() ? core::Success() : all.front();
   }

private:
   struct State
   {
      std::mutex mutex;
      std::condition_variable changed;
      int results = 0;
      std::vector<core::Error> errors;
      test::Latch released{1};
   };
   struct Token
   {
      explicit Token(std::shared_ptr<State> state) : state(std::move(state)) {}
      ~Token() { state->released.countDown(); }
      std::shared_ptr<State> state;
   };

   std::shared_ptr<State> state_ = std::make_shared<State>();
   std::shared_ptr<Token> token_ = std::make_shared<Token>(state_);
};

} // namespace test
} // namespace tavrind

#endif
