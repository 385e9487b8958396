/*
 * Starts child processes and drives them by polling. The run methods create a child, start it and
 * put it on a list; poll gives each listed child a turn and then drops those that have exited, and
 * wait repeats this until none is left or the time is up. The variants with a completion function
 * gather the output in a shared object and hand it over as one result at exit. The list and the
 * polling flag have no lock, so the calls belong on one thread.
 */
#include <core/system/ProcessSupervisor.hpp>

#include <algorithm>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <core/system/AsyncChildProcess.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// What a collecting child gathers; shared by every callback bound to it.
struct ChildCallbacks
{
   ChildCallbacks(const std::string& input,
                  const ProcessSupervisor::CompletionFunction& onCompleted)
      : input(input), completed(onCompleted)
   {}

   void onStarted(ProcessOperations& child)
   {
      // Without input nothing is written and the child's standard input is left alone.
      if (input.empty())
         return;
      Error error = child.writeToStdin(input, true);
      if (error)
      {
         log::logError(error);
         // A child without its input could wait for it forever or work on incomplete data, so it
         // is terminated when the write fails.
         error = child.terminate();
         if (error)
            log::logError(error);
      }
   }

   // Output may arrive in several pieces, which are joined in order of arrival. The two streams
   // are kept apart, so their order relative to each other is lost.
   void onStdout(const std::string& output) { stdOut.append(output); }
   void onStderr(const std::string& output) { stdErr.append(output); }
   void onBinaryData(const std::vector<char>& data) { binaryData = data; }

   // A non-zero status is handed on in the result and not treated as an error. The completion
   // function is called without a test, so callers must supply one.
   void onExit(int exitStatus)
   {
      ProcessResult result;
      result.stdOut = stdOut;
      result.stdErr = stdErr;
      result.exitStatus = exitStatus;
      completed(result);
   }

   void onError(const Error& error)
   {
      if (errored)
         errored(error);
      else
         log::logError(error);
   }

   std::string input;
   std::string stdOut;
   std::string stdErr;
   std::vector<char> binaryData;
   ProcessSupervisor::CompletionFunction completed;
   boost::function<void(const Error&)> errored;
};

ProcessCallbacks makeResultCallbacks(const std::string& input,
                                     const ProcessSupervisor::CompletionFunction& onCompleted)
{
   // Each callback holds its own reference, so the gathered output lives as long as one of them
   // does, even after the call that started the child has returned.
   auto shared = boost::make_shared<ChildCallbacks>(input, onCompleted);
   ProcessCallbacks callbacks;
   callbacks.onStarted = [shared](ProcessOperations& child) { shared->onStarted(child); };
   callbacks.onStdout = [shared](ProcessOperations&, const std::string& output) {
      shared->onStdout(output);
   };
   callbacks.onStderr = [shared](ProcessOperations&, const std::string& output) {
      shared->onStderr(output);
   };
   callbacks.onBinaryData = [shared](ProcessOperations&, const std::vector<char>& data) {
      shared->onBinaryData(data);
   };
   callbacks.onError = [shared](ProcessOperations&, const Error& error) { shared->onError(error); };
   callbacks.onExit = [shared](int exitStatus) { shared->onExit(exitStatus); };
   return callbacks;
}

} // anonymous namespace

struct ProcessSupervisor::Impl
{
   // True while a poll is passing over the children, so that a nested call can be recognised.
   bool polling = false;
   std::vector<boost::shared_ptr<AsyncChildProcess>> children;

   // A child enters the list only after a successful start. One that fails to start is reported
   // through the returned error alone, and neither poll nor wait ever sees it.
   Error runChild(const boost::shared_ptr<AsyncChildProcess>& child,
                  const ProcessCallbacks& callbacks)
   {
      Error error = child->run(callbacks);
      if (error)
         return error;
      children.push_back(child);
      return Success();
   }
};

ProcessSupervisor::ProcessSupervisor() : impl_(new Impl) {}

// Defined here, where Impl is a complete type, as a smart pointer needs in order to delete it. It
// does not call terminateAll itself.
ProcessSupervisor::~ProcessSupervisor() = default;

Error ProcessSupervisor::runProgram(const std::string& executable,
                                    const std::vector<std::string>& args,
                                    const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return impl_->runChild(boost::make_shared<AsyncChildProcess>(executable, args, options),
                          callbacks);
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const ProcessCallbacks& callbacks)
{
   return impl_->runChild(boost::make_shared<AsyncChildProcess>(command, options), callbacks);
}

Error ProcessSupervisor::runTerminal(const ProcessOptions& options,
                                     const ProcessCallbacks& callbacks)
{
   return impl_->runChild(boost::make_shared<AsyncChildProcess>(options), callbacks);
}

Error ProcessSupervisor::runProgram(const std::string& executable,
                                    const std::vector<std::string>& args, const std::string& input,
                                    const ProcessOptions& options,
                                    const CompletionFunction& onCompleted)
{
   return runProgram(executable, args, options, makeResultCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command, const std::string& input,
                                    const ProcessOptions& options,
                                    const CompletionFunction& onCompleted)
{
   return runCommand(command, options, makeResultCallbacks(input, onCompleted));
}

Error ProcessSupervisor::runCommand(const std::string& command, const ProcessOptions& options,
                                    const CompletionFunction& onCompleted)
{
   return runCommand(command, std::string(), options, onCompleted);
}

// A child that has exited still counts until the next poll removes it.
bool ProcessSupervisor::hasChildren() const
{
   return !impl_->children.empty();
}

bool ProcessSupervisor::hasBusyChildren() const
{
   // One sign of activity in one child is enough, and the search stops there; with no children the
   // answer is false.
   return std::any_of(impl_->children.begin(), impl_->children.end(),
                      [](const boost::shared_ptr<AsyncChildProcess>& child) {
                         return child->hasUnlistedSubprocesses() ||
                                child->hasListedSubprocesses() || child->hasRecentOutput();
                      });
}

// Only asks the children to end. They stay on the list until a poll finds them exited, so a caller
// who needs them gone has to follow with wait. One failure is logged and does not keep the others
// from being terminated.
void ProcessSupervisor::terminateAll()
{
   for (const boost::shared_ptr<AsyncChildProcess>& child : impl_->children)
   {
      Error error = child->terminate();
      if (error)
         log::logError(error, ERROR_LOCATION);
   }
}

bool ProcessSupervisor::poll()
{
   if (impl_->children.empty())
      return false;
   // A callback that calls poll gets here while its own child is still being polled. Returning
   // true reports that children remain, without entering them a second time.
   if (impl_->polling)
      return true;

   impl_->polling = true;
   // Clears the flag on every way out, including an exception from a callback. If it stayed set,
   // all later polls would return true without doing anything.
   struct ClearPolling
   {
      bool* pPolling;
      ~ClearPolling() { *pPolling = false; }
   } clear{&impl_->polling};

   // A copy: callbacks may start further children.
   const std::vector<boost::shared_ptr<AsyncChildProcess>> children = impl_->children;
   // Adding to a vector during iteration can invalidate its iterators, hence the loop over the
   // copy. Children started in this pass get their first poll in the next one.
   for (const boost::shared_ptr<AsyncChildProcess>& child : children)
      child->poll();

   // Removal works on the live list and not on the copy, so children that callbacks have just
   // added are kept.
   auto& kept = impl_->children;
   kept.erase(std::remove_if(
                 kept.begin(), kept.end(),
                 [](const boost::shared_ptr<AsyncChildProcess>& child) { return child->exited(); }),
              kept.end());
   return !kept.empty();
}

bool ProcessSupervisor::wait(const boost::posix_time::time_duration& pollingInterval,
                             const boost::posix_time::time_duration& maxWait)
{
   using boost::posix_time::microsec_clock;
   // A maxWait of not_a_date_time means no time limit.
   const bool hasDeadline = !maxWait.is_not_a_date_time();
   const boost::posix_time::ptime deadline =
      hasDeadline ? microsec_clock::universal_time() + maxWait : boost::posix_time::ptime();

   // Polling comes first, so without children this returns true at once. The deadline is tested
   // only after a sleep and can be overrun by about one interval: with an interval of 100 ms and a
   // limit of 250 ms, it polls at about 0, 100 and 200 and gives up at 300. Inside a callback poll
   // keeps returning true, so there only a deadline ends the loop.
   for (;;)
   {
      if (!poll())
         return true;
      std::this_thread::sleep_for(std::chrono::microseconds(pollingInterval.total_microseconds()));
      if (hasDeadline && microsec_clock::universal_time() > deadline)
         return false;
   }
}

} // namespace system
} // namespace core
} // namespace tavrind
