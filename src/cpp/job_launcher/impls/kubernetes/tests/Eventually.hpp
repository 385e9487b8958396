/*
 * Eventually.hpp
 *
 * A bounded wait for results that are only seen in shared state, with
 * nothing to wait on. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_EVENTUALLY_HPP
#define KUBERNETES_TESTS_EVENTUALLY_HPP

#include <chrono>
#include <thread>

namespace tavrind {
namespace test {

// Looks again every few milliseconds, for at most ten seconds.
template<typename Predicate>
bool eventually(const Predicate& holds)
{
   for (int attempt = 0; attempt < 1000; ++attempt)
   {
      if (holds())
         return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
   }
   return holds();
}

} // namespace test
} // namespace tavrind

#endif
