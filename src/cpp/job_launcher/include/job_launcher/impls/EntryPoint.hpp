/*
 * EntryPoint.hpp
 *
 * The two calls of a plugin's program entry into the framework. initialize
 * prepares the process (crash handling, logging, options, scratch directory)
 * and makes the communicator; run initialises the plugin implementation,
 * starts the communicator and parks the main thread until SIGINT, SIGTERM or
 * a channel failure asks it to stop, then stops and joins the pool.
 *
 * Both are called once, on the main thread. onFrameworkError is the
 * communicator's fatal-error handler; it may be called on any pool thread.
 *
 * Start-up logs to standard error beside the configured destinations, from
 * initialize until run has started the communicator (after the options are
 * read, warnings and errors only), so that whatever ends start-up with a
 * failure is said there once, even when syslog reaches nobody.
 */
#ifndef JOB_LAUNCHER_IMPLS_ENTRY_POINT_HPP
#define JOB_LAUNCHER_IMPLS_ENTRY_POINT_HPP

#include <string>

#include <boost/shared_ptr.hpp>

namespace tavrind {
namespace core {
class Error;
class ProgramStatus;
} // namespace core

namespace job_launcher {
namespace impls {

class ApiBase;
class FrameworkCommunicator;
class OptionsBase;

namespace entry_point {

// Sets the communicator only when the answer is to run on. With
// "test-config" it ends after the checks of the framework options that need
// no change to the system: exit 0 when they pass, otherwise the code that
// start-up ends with for the same fault (22 for a thread pool below two, the
// look-up's code for a missing server user).
core::ProgramStatus initialize(int argc, char** argv, const std::string& programId,
                               OptionsBase* options,
                               boost::shared_ptr<FrameworkCommunicator>& communicator);

// 0 after a requested stop; 1 when enabling core dumps, the implementation's
// initialisation or the communicator's start fails.
int run(const boost::shared_ptr<ApiBase>& api,
        const boost::shared_ptr<FrameworkCommunicator>& communicator);

// Logs the error and asks run to stop.
void onFrameworkError(const core::Error& error);

} // namespace entry_point
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
