/*
 * AsioAsyncChildProcess.hpp
 *
 * A child driven by an asynchronous I/O context instead of by polling: its
 * standard output and error are read by asynchronous reads on the context's
 * threads, writes to its standard input are queued and sent one after the
 * other, and its exit is checked every 20 milliseconds once both output
 * streams have ended or a termination was asked for. A child that does not
 * exit within the termination time-out is killed and reaped and reported
 * with -1.
 *
 * Handlers run on the context's threads (several may run at once for one
 * child) and hold weak pointers to a shared implementation record, so one
 * that completes after the object is gone does nothing. The record's mutex
 * guards the write queue, the streams and the exit check; a second,
 * recursive one guards its plain pointer to this object, which the
 * destructor clears (cancelling the streams and the timer) before anything
 * else is destroyed. asyncWriteToStdin, exited and terminate may be called
 * from any thread. The io context must outlive the object's handlers.
 * While other threads run (as a context's threads do), start the child with
 * threadSafe set: a normal-mode child allocates and logs before exec and can
 * block on a lock another thread held at the fork.
 */
#ifndef CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <core/system/AsyncChildProcess.hpp>

namespace tavrind {
namespace core {
namespace system {

class IAsioAsyncChildProcess
{
public:
   virtual Error run(const ProcessCallbacks& callbacks) = 0;
   virtual void asyncWriteToStdin(const std::string& input, bool eof) = 0;
   virtual bool exited() = 0;
   virtual Error terminate() = 0;

protected:
   ~IAsioAsyncChildProcess() = default;
};

class AsioAsyncChildProcess : public IAsioAsyncChildProcess, public AsyncChildProcess
{
public:
   AsioAsyncChildProcess(boost::asio::io_context& ioContext, const std::string& exe,
                         const std::vector<std::string>& args, const ProcessOptions& options);
   AsioAsyncChildProcess(boost::asio::io_context& ioContext, const std::string& command,
                         const ProcessOptions& options);
   ~AsioAsyncChildProcess() override;

   // Starts the child and its two reads. onStdout, onStderr, onError and
   // onExit are the callbacks used; onExit and onError are posted to the
   // context.
   Error run(const ProcessCallbacks& callbacks) override;

   // Queues the input (and, with eof, the closing of standard input); does
   // nothing once the child has exited.
   void asyncWriteToStdin(const std::string& input, bool eof) override;

   // Writes directly as the base does; with eof standard input is closed.
   Error writeToStdin(const std::string& input, bool eof) override;

   bool exited() override;

   // SIGTERM, then the exit is checked until the termination time-out.
   // Success at once for a child that has exited.
   Error terminate() override;

   bool hasUnlistedSubprocesses() override;
   bool hasListedSubprocesses() override;
   // Always empty and false: this class does not check them.
   FilePath getCwd() override;
   bool hasRecentOutput() override;

   // How long the exit is waited for after both streams ended (5 seconds)
   // and after a termination request (30 seconds).
   void setExitTimeouts(const boost::posix_time::time_duration& afterStreamsEnded,
                        const boost::posix_time::time_duration& afterTerminate);

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
