#include <job_launcher/impls/EntryPoint.hpp>

#include <sstream>
#include <vector>

#include <boost/make_shared.hpp>

#include <core/CrashHandler.hpp>
#include <core/FileLogDestination.hpp>
#include <core/ProgramOptions.hpp>
#include <core/system/LogSetup.hpp>
#include <core/system/PosixSystem.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/User.hpp>

#include <job_launcher/impls/FrameworkCommunicator.hpp>
#include <job_launcher/impls/Options.hpp>

#include <job_launcher/impls/ScratchFiles.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace entry_point {

namespace {

// The exit code of a thread pool smaller than two threads.
constexpr int kThreadPoolTooSmall = 22;

// The account that a root process gives an existing scratch directory to;
// the error says which account to make.
core::Error findServerUser(const std::string& serverUser, core::system::User* user)
{
   core::Error error = core::system::User::getUserFromUsername(serverUser, *user);
   if (error)
   {
      error.addProperty("description",
                        "Could not retrieve server user details. Please ensure that the server "
                        "user \"" +
                           serverUser + "\" exists");
   }
   return error;
}

// The files of the scratch path that start-up gives to the server user
// with it: the debug log and its rotated file, and the plugin's own.
std::vector<std::string> scratchFileNames(const OptionsBase& options, const std::string& programId)
{
   std::vector<std::string> names = {programId + ".log", programId + ".old.log"};
   const std::vector<std::string> pluginNames = options.getScratchFileNames();
   names.insert(names.end(), pluginNames.begin(), pluginNames.end());
   return names;
}

// Gives an existing scratch directory and the plugin's files in it to the
// server user and lowers the process's privileges to that user. Only for a
// process whose real user is root.
core::ProgramStatus handOverScratchPath(const core::FilePath& scratchPath,
                                        const std::string& serverUser,
                                        const std::vector<std::string>& fileNames)
{
   core::Error error = core::system::restoreRoot();
   if (error)
   {
      error.addProperty("description", "Could not restore root privilege");
      core::log::logError(error, ERROR_LOCATION);
      return core::ProgramStatus(true, error.getCode());
   }

   core::system::User user(false);
   error = findServerUser(serverUser, &user);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return core::ProgramStatus(true, error.getCode());
   }

   error = scratchPath.changeOwnership(user, false);
   if (error)
   {
      core::log::logWarningMessage("Could not change ownership of scratch path " +
                                      scratchPath.getAbsolutePath() + " to server user " +
                                      serverUser,
                                   ERROR_LOCATION);
   }
   for (const std::string& name : fileNames)
   {
      error = giveScratchFile(scratchPath, name, user);
      if (error)
      {
         core::log::logError(error, ERROR_LOCATION);
         core::log::logWarningMessage("Could not give " + name + " in scratch path " +
                                         scratchPath.getAbsolutePath() + " to server user " +
                                         serverUser + ": a start as that user may not use it",
                                      ERROR_LOCATION);
      }
   }

   error = core::system::temporarilyDropPriv(serverUser);
   if (error)
   {
      error.addProperty("description", "Could not lower privilege");
      core::log::logError(error, ERROR_LOCATION);
      return core::ProgramStatus(true, error.getCode());
   }
   return core::ProgramStatus::run();
}

core::ProgramStatus prepareScratchPath(const core::FilePath& scratchPath,
                                       const std::string& serverUser,
                                       const std::vector<std::string>& fileNames)
{
   if (scratchPath.exists())
   {
      if (core::system::realUserIsRoot())
      {
         core::ProgramStatus status = handOverScratchPath(scratchPath, serverUser, fileNames);
         if (status.exit())
            return status;
      }
   }
   else
   {
      // A directory made here keeps its creator as owner, and the process
      // keeps its ids.
      core::Error error = scratchPath.ensureDirectory();
      if (error)
      {
         core::log::logErrorMessage("Invalid scratch path " + scratchPath.getAbsolutePath() +
                                       " - please ensure that it exists",
                                    ERROR_LOCATION);
         return core::ProgramStatus(true, 2);
      }

      // Only a directory made here gets its mode: one the operator made
      // narrower (it may hold the debug log) is not widened.
      error = scratchPath.changeFileMode(core::FileMode::USER_READ_WRITE_EXECUTE_ALL_READ_EXECUTE,
                                         false);
      if (error)
      {
         core::log::logWarningMessage("Could not set permissions on scratch path (" +
                                         scratchPath.getAbsolutePath() +
                                         ")- it is recommended to set them to rwxr-xr-x",
                                      ERROR_LOCATION);
      }
   }
   return core::ProgramStatus::run();
}

bool threadPoolSizeIsValid(const OptionsBase& options)
{
   if (options.getThreadPoolSize() >= 2)
      return true;
   core::log::logErrorMessage("thread-pool-size must be set to at least 2. It is recommended "
                              "to use the default setting.",
                              ERROR_LOCATION);
   return false;
}

// What start-up would refuse of the framework options, found without
// changing anything: the scratch path is neither made nor handed over.
// Reported as start-up reports it, with start-up's exit code for the same
// fault.
core::ProgramStatus checkFrameworkOptions(const OptionsBase& options)
{
   if (!threadPoolSizeIsValid(options))
      return core::ProgramStatus(true, kThreadPoolTooSmall);

   if (options.getScratchPath().exists() && core::system::realUserIsRoot())
   {
      core::system::User user(false);
      core::Error error = findServerUser(options.getServerUser(), &user);
      if (error)
      {
         core::log::logError(error, ERROR_LOCATION);
         return core::ProgramStatus(true, error.getCode());
      }
   }
   return core::ProgramStatus::exitSuccess();
}

// On a machine without a system log daemon every record sent to syslog is
// lost: the plugin's messages once it runs would go nowhere.
void warnOfAnUnreachableSystemLog()
{
   if (core::system::loggerType() != core::log::LoggerType::kSysLog)
      return;
   core::Error error = core::system::checkSystemLogSocket();
   if (!error)
      return;
   core::log::logWarningMessage(
      std::string("No system log listens at ") + core::system::kSystemLogSocket + " (" +
         error.getMessage() +
         "): what the plugin logs once it runs is lost. Configure logging (logging.conf or "
         "TV_LOG_CONF_FILE) with logger-type=stderr or logger-type=file",
      ERROR_LOCATION);
}

} // anonymous namespace

core::ProgramStatus initialize(int argc, char** argv, const std::string& programId,
                               OptionsBase* options,
                               boost::shared_ptr<FrameworkCommunicator>& communicator)
{
   // No destination exists yet: both errors are logged once the start-up
   // destination stands.
   core::Error crashError =
      core::crash_handler::initialize(core::crash_handler::ProgramMode::Server);

   core::log::setProgramId(programId);
   core::Error logError =
      core::system::initializeSystemLog(programId, core::log::LogLevel::INFO, true);

   core::system::addStartupLogDestination(
      std::make_shared<core::log::StderrLogDestination>(core::log::LogLevel::INFO));
   if (crashError)
      core::log::logError(crashError, ERROR_LOCATION);
   if (logError)
      core::log::logError(logError, ERROR_LOCATION);

   std::ostringstream warnings;
   core::ProgramStatus status = options->read(argc, argv, warnings);
   // Without the stream's last line feed, which would split the log line.
   std::string warningText = warnings.str();
   while (!warningText.empty() && warningText.back() == '\n')
      warningText.pop_back();
   if (!warningText.empty())
      core::program_options::reportWarnings(warningText, ERROR_LOCATION);
   // Help only lists the options: a system log that nobody reads loses none
   // of it. An exit with success otherwise is a check of the configuration.
   if (status.exit() && status.exitCode() == 0 && !options->isTestConfigRequested())
      return status;
   warnOfAnUnreachableSystemLog();
   if (status.exit())
      return status.exitCode() == 0 ? checkFrameworkOptions(*options) : status;

   if (!threadPoolSizeIsValid(*options))
      return core::ProgramStatus(true, kThreadPoolTooSmall);

   const core::FilePath scratchPath = options->getScratchPath();
   core::ProgramStatus scratchStatus = prepareScratchPath(scratchPath, options->getServerUser(),
                                                          scratchFileNames(*options, programId));
   if (scratchStatus.exit())
      return scratchStatus;

   // Until the plugin runs (entry_point::run ends start-up), warnings and
   // errors still reach standard error, which the launcher keeps: a start-up
   // that fails says why there, whatever the logging set-up.
   core::system::removeStartupLogDestination();
   core::system::addStartupLogDestination(
      std::make_shared<core::log::StderrLogDestination>(core::log::LogLevel::WARNING));

   if (options->isDebugLoggingEnabled())
   {
      core::Error error = core::system::addFileLogDestination(
         core::log::LogLevel::DEBUG, programId, core::log::FileLogOptions(scratchPath));
      if (error)
         core::log::logError(error, ERROR_LOCATION);
   }

   communicator = boost::make_shared<FrameworkCommunicator>(
      options->getHeartbeatIntervalSeconds(), options->getThreadPoolSize(), &onFrameworkError);
   return status;
}

} // namespace entry_point
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
