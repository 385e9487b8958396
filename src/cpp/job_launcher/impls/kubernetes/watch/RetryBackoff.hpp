/*
 * RetryBackoff.hpp
 *
 * The wait before the next try of something that failed: `first` after the
 * first failure, doubling with each failure after it, never more than
 * `longest`. A plain value; any thread.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_RETRY_BACKOFF_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_RETRY_BACKOFF_HPP

#include <algorithm>
#include <chrono>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

struct RetryBackoff
{
   std::chrono::milliseconds first;
   std::chrono::milliseconds longest;

   // The wait after the given number of failures in a row (1 or more).
   std::chrono::milliseconds waitAfter(unsigned failures) const
   {
      std::chrono::milliseconds wait = first;
      for (unsigned i = 1; i < failures && wait < longest; ++i)
         wait *= 2;
      return std::min(wait, longest);
   }
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
