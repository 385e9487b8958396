/*
 * IoContextThreads.hpp
 *
 * The I/O context of a Kubernetes client fixture, run either on the test's
 * thread until no call is pending, or on threads of its own for streams. A
 * fixture derives from it, builds its client on `ioContext`, and calls
 * stopThreads() first in its destructor, so no handler runs while the
 * client is torn down. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_IO_CONTEXT_THREADS_HPP
#define KUBERNETES_TESTS_IO_CONTEXT_THREADS_HPP

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace tavrind {
namespace test {

class IoContextThreads
{
public:
   // Runs the context on this thread until no call is pending.
   void runUntilDone()
   {
      ioContext.restart();
      ioContext.run();
   }

   // Runs the context on threads of its own until stopThreads().
   void runOnThreads(int count)
   {
      work = std::make_unique<WorkGuard>(ioContext.get_executor());
      for (int i = 0; i < count; ++i)
         threads.emplace_back([this]() { ioContext.run(); });
   }

   // Lets the threads run until every call has ended, connections closed
   // included, then joins them; for tests whose calls all come to an end.
   void finishThreads()
   {
      work.reset();
      for (std::thread& thread : threads)
         thread.join();
      threads.clear();
   }

   void stopThreads()
   {
      if (threads.empty())
         return;
      work.reset();
      ioContext.stop();
      for (std::thread& thread : threads)
         thread.join();
      threads.clear();
   }

   typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

   boost::asio::io_context ioContext;
   std::unique_ptr<WorkGuard> work;
   std::vector<std::thread> threads;
};

} // namespace test
} // namespace tavrind

#endif
