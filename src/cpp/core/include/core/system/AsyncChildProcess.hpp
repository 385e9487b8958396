/*
 * AsyncChildProcess.hpp
 *
 * A child that runs while its owner goes on with other work. It is started
 * once and then polled: each poll delivers what the child wrote since the
 * last one to the callbacks, notices the child's exit without blocking
 * (draining what is left in its pipes first, and reaping only its own pid),
 * and runs the spaced-out subprocess and working-directory checks.
 *
 * One thread polls the child and receives every callback, inside poll;
 * callbacks may call back into the child on that thread. No lock is taken.
 * Held in a shared pointer by its owner (the process supervisor).
 */
#ifndef CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASYNC_CHILD_PROCESS_HPP

#include <memory>

#include <core/system/ChildProcess.hpp>

namespace tavrind {
namespace core {
namespace system {

class ChildProcessSubprocPoll;

class AsyncChildProcess : public ChildProcess
{
public:
   // stdOutFile and stdErrFile have no effect here (a warning is logged).
   AsyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                     const ProcessOptions& options);

   // The command through "/bin/sh -c" with its redirections.
   AsyncChildProcess(const std::string& command, const ProcessOptions& options);

   // The interactive terminal: shellPath with shellArgs.
   explicit AsyncChildProcess(const ProcessOptions& options);

   ~AsyncChildProcess() override;

   // Starts the child; only then are the callbacks kept.
   Error run(const ProcessCallbacks& callbacks);

   // One pass: start-up (first call), continue test, standard output,
   // standard error, exit, checks. Does nothing once the child has exited.
   void poll();

   // Never blocks the polling thread: what the pipe does not take now is
   // kept and written at the next polls, before the output is read, and
   // standard input is closed (with eof) once all of it is written. A write
   // that fails at a later poll is logged and the child terminated.
   Error writeToStdin(const std::string& input, bool eof) override;

   // On a cooked terminal the output is no longer read; then SIGTERM.
   Error terminate() override;

   virtual bool exited();

   // The checker's answers; before the first poll true, false, empty, true.
   bool hasUnlistedSubprocesses() override;
   bool hasListedSubprocesses() override;
   FilePath getCwd() override;
   bool hasRecentOutput() override;

protected:
   // onError when set; otherwise the error is logged and the child
   // terminated.
   void reportError(const Error& error);

private:
   struct AsyncState;

   void start();
   Error writeInput();
   bool readStream(int fd, bool* pFinished,
                   const std::function<void(ProcessOperations&, const std::string&)>& deliver);
   void checkExit(bool* pHadOutput);

   ProcessCallbacks callbacks_;
   std::unique_ptr<AsyncState> state_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
