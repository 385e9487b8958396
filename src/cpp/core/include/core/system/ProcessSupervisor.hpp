/*
 * ProcessSupervisor.hpp
 *
 * Runs polled children on behalf of a caller and keeps track of them: starts
 * them, keeps every child that started, drives them all from the caller's
 * polls, drops the ones that exited, terminates them all on request and
 * waits for them with an optional deadline. The run forms with a completion
 * function collect a child's output and exit status into one ProcessResult.
 *
 * A supervisor and its children are used from one thread: every callback
 * runs inside poll (or wait) on that thread, and a poll started from inside
 * a callback returns at once. Destroying the supervisor forgets the
 * children without stopping them. No lock is taken.
 */
#ifndef CORE_SYSTEM_PROCESS_SUPERVISOR_HPP
#define CORE_SYSTEM_PROCESS_SUPERVISOR_HPP

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <core/system/Process.hpp>

namespace tavrind {
namespace core {
namespace system {

class ProcessSupervisor : boost::noncopyable
{
public:
   ProcessSupervisor();
   virtual ~ProcessSupervisor();

   using CompletionFunction = boost::function<void(const ProcessResult&)>;

   // Start a child with the callbacks; a child whose start fails is not
   // kept and the error is returned.
   Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                    const ProcessOptions& options, const ProcessCallbacks& callbacks);
   Error runCommand(const std::string& command, const ProcessOptions& options,
                    const ProcessCallbacks& callbacks);
   Error runTerminal(const ProcessOptions& options, const ProcessCallbacks& callbacks);

   // Start a child that is handed the input (then its standard input is
   // closed; an empty input is not written) and whose output and exit status
   // reach onCompleted, which must not be empty. An error the child reports
   // is logged.
   Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                    const std::string& input, const ProcessOptions& options,
                    const CompletionFunction& onCompleted);
   Error runCommand(const std::string& command, const std::string& input,
                    const ProcessOptions& options, const CompletionFunction& onCompleted);
   Error runCommand(const std::string& command, const ProcessOptions& options,
                    const CompletionFunction& onCompleted);

   bool hasChildren() const;

   // Some child has a subprocess, listed or not, or recent output.
   bool hasBusyChildren() const;

   // SIGTERM to every child; failures are logged. Children stay until a
   // poll sees them exited.
   void terminateAll();

   // Polls every child once and drops those that exited; answers whether
   // children remain (true at once inside a poll).
   bool poll();

   // Polls until no child remains (true) or, unless maxWait is
   // not-a-date-time, until maxWait has passed (false); sleeps
   // pollingInterval between polls.
   bool wait(const boost::posix_time::time_duration& pollingInterval,
             const boost::posix_time::time_duration& maxWait);

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
