/*
 * StartupStopWatch.hpp
 *
 * Watches for a request to stop while the plugin implementation initialises,
 * before the communicator's threads run: SIGINT or SIGTERM, or the end of
 * standard input (the launcher has gone). Standard input is watched for its
 * hang-up only and never read, so no byte of the launcher's first requests
 * is taken from the communicator.
 *
 * Threads: constructed and destroyed on the main thread; it runs an I/O
 * context of its own on a thread of its own from construction to
 * destruction, and the functions it was given run there, at most one of
 * them, once. The signals also stay queued for the signal set of the run
 * loop, which a stopped start never starts.
 */
#ifndef JOB_LAUNCHER_IMPLS_STARTUP_STOP_WATCH_HPP
#define JOB_LAUNCHER_IMPLS_STARTUP_STOP_WATCH_HPP

#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/noncopyable.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

class StartupStopWatch : boost::noncopyable
{
public:
   StartupStopWatch(std::function<void(int)> onSignal, std::function<void()> onInputEnd);
   ~StartupStopWatch();

private:
   void watchSignals();
   void watchInput();
   // True for the first call only.
   bool fire();

   std::function<void(int)> onSignal_;
   std::function<void()> onInputEnd_;
   boost::asio::io_context context_;
   boost::asio::signal_set signals_;
   boost::asio::posix::stream_descriptor input_;
   // Read and written on the watch's thread only.
   bool fired_ = false;
   std::thread thread_;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
