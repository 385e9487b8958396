/*
 * Builds a program's log destinations from its configuration and builds them again when SIGHUP
 * arrives. An initialize call stores the options, reads the configuration and registers a
 * destination for the default section and for every named logger; reinitLog() repeats the read on
 * the stored options. The state is shared by the whole process, and the public functions that use
 * it take its mutex before they call the helpers. A startup destination can stand beside the
 * configured ones until it is removed or the configuration registers the same id for the default
 * section.
 */
#include <core/system/LogSetup.hpp>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <core/FileLogDestination.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/StderrLogDestination.hpp>
#include <shared_core/system/SyslogDestination.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// Writes the lines of one level and below to a file destination that other
// registrations of the same file share.
class FileSectionDestination : public log::ILogDestination
{
public:
   FileSectionDestination(unsigned int id, log::LogLevel level,
                          const std::shared_ptr<log::FileLogDestination>& file)
      : log::ILogDestination(level), id_(id), file_(file)
   {}

   // The wrapper's own id, not that of the shared file, so one section can be removed while others
   // go on writing to the same file.
   unsigned int getId() const override { return id_; }

   // Reaches the shared writer, so it acts for the other sections on that file too.
   void refresh() override { file_->refresh(); }

   void writeLog(log::LogLevel level, const std::string& line) override
   {
      // The shared file is made with level DEBUG, so this test is what holds a section to its own
      // level.
      if (accepts(level))
         file_->writeLog(level, line);
   }

private:
   const unsigned int id_;
   const std::shared_ptr<log::FileLogDestination> file_;
};

// A destination with the section it was registered under; both are needed to remove it again. An
// empty section is the default one.
struct Registration
{
   std::string section;
   std::shared_ptr<log::ILogDestination> destination;
};

// The state of the unit; made on first use and never destroyed, so that
// logging set-up keeps working while other statics are destroyed at exit.
struct LogSetupState
{
   // Recursive, so a thread that holds it can enter another of the locking functions without
   // blocking itself.
   std::recursive_mutex mutex;
   // Null until an initialize call; readers outside the set-up path test for that.
   std::shared_ptr<log::LogOptions> options;
   std::string programId;

   // What the configuration registered, rebuilt by every set-up. Destinations
   // added beside the configuration are not listed, so reloads keep them.
   std::vector<Registration> configured;
   // Set from addStartupLogDestination() until the destination is removed or replaced by a
   // configured one with the same id.
   std::shared_ptr<log::ILogDestination> startup;

   // Stderr and syslog destinations by level, kept for the whole process:
   // a syslog destination closes the process's one syslog connection when it
   // is destroyed.
   std::map<log::LogLevel, std::shared_ptr<log::ILogDestination>> stderrDestinations;
   std::map<log::LogLevel, std::shared_ptr<log::ILogDestination>> syslogDestinations;
   // One writer per log file, as long as any registration uses it.
   std::map<std::string, std::weak_ptr<log::FileLogDestination>> files;
};

LogSetupState& state()
{
   // The language makes this initialisation thread-safe, which matters because the mutex lives
   // inside the object being made.
   static LogSetupState* instance = new LogSetupState();
   return *instance;
}

// Shared writers and section wrappers both draw from this counter, so their ids differ from one
// another. The first section on a new file takes 3 for the writer and 4 for the wrapper; a second
// section on that file takes 5.
std::atomic<unsigned int> s_nextFileDestinationId(3);

// Call it from inside a catch block only: the bare throw raises the current exception again to
// sort it by type, and with none in flight it ends the process.
void logException(const ErrorLocation& location)
{
   try
   {
      throw;
   }
   catch (const std::system_error& e)
   {
      log::logError(systemError(e, location), location);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage("Unexpected exception: " + std::string(e.what()), location);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", location);
   }
}

// Sections with the same level get the same object and so the same id, which is why removal has to
// mind the section.
std::shared_ptr<log::ILogDestination> getStderrDestination(log::LogLevel level)
{
   auto& destination = state().stderrDestinations[level];
   if (!destination)
      destination = std::make_shared<log::StderrLogDestination>(level);
   return destination;
}

std::shared_ptr<log::ILogDestination> getSyslogDestination(log::LogLevel level)
{
   auto& destination = state().syslogDestinations[level];
   if (!destination)
      destination = std::make_shared<SyslogDestination>(level, state().programId);
   return destination;
}

std::shared_ptr<log::ILogDestination> makeFileDestination(log::LogLevel level,
                                                          const std::string& programId,
                                                          const log::FileLogOptions& options)
{
   // Sections with the same directory and program id share one writer: "/var/log/x" and "web" give
   // the key "/var/log/x/web". Two writers on one file would not know of each other. The weak
   // pointer yields null once the last user is gone, and a new writer is then made from the
   // options passed in.
   const std::string key = options.getDirectory().getAbsolutePath() + "/" + programId;
   std::shared_ptr<log::FileLogDestination> file = state().files[key].lock();
   if (!file)
   {
      log::FileLogOptions copy(options);
      file = std::make_shared<log::FileLogDestination>(
         s_nextFileDestinationId++, log::LogLevel::DEBUG, programId, std::move(copy));
      state().files[key] = file;
   }
   return std::make_shared<FileSectionDestination>(s_nextFileDestinationId++, level, file);
}

// Chooses by the options in force, so state().options must be set; an empty name asks for the
// default section.
std::shared_ptr<log::ILogDestination> makeDestination(const std::string& loggerName)
{
   const log::LogOptions& options = *state().options;
   log::LoggerType type = options.getLoggerType(loggerName);
   log::LoggerOptions loggerOptions = options.getLoggerOptions(loggerName);
   log::LogLevel level = options.getLogLevel(loggerName);

   switch (type)
   {
      case log::LoggerType::kStdErr:
         return getStderrDestination(level);
      case log::LoggerType::kFile:
      {
         const log::FileLogOptions* fileOptions = std::get_if<log::FileLogOptions>(&loggerOptions);
         // Without file options there is no directory to write to, so such a logger goes to
         // syslog.
         if (fileOptions)
            return makeFileDestination(level, state().programId, *fileOptions);
         return getSyslogDestination(level);
      }
      default:
         return getSyslogDestination(level);
   }
}

// Removes a destination of the default section only: the logger removes an id
// of the default section from every section, so the configured registrations
// of that id in named sections are registered again.
void removeDefaultDestination(unsigned int id)
{
   log::removeLogDestination(id, std::string());
   for (const Registration& registration : state().configured)
   {
      if (!registration.section.empty() && registration.destination->getId() == id)
         log::addLogDestination(registration.destination, registration.section);
   }
}

void removeConfiguredDestinations()
{
   LogSetupState& s = state();
   // Named sections go first: removing an id from the default section takes it out of every
   // section, so the other order would ask for ids that are already gone.
   for (const Registration& registration : s.configured)
   {
      if (!registration.section.empty())
         log::removeLogDestination(registration.destination->getId(), registration.section);
   }
   for (const Registration& registration : s.configured)
   {
      if (registration.section.empty())
         log::removeLogDestination(registration.destination->getId(), std::string());
   }
   s.configured.clear();
}

void registerDestination(const std::string& section,
                         const std::shared_ptr<log::ILogDestination>& destination)
{
   LogSetupState& s = state();
   if (section.empty())
   {
      // The startup destination has to leave before the configured one is added, because removal
      // goes by id and would take out the new one as well.
      if (s.startup && s.startup->getId() == destination->getId())
      {
         // The configuration now writes to stderr itself.
         removeDefaultDestination(s.startup->getId());
         s.startup.reset();
      }
      log::addLogDestination(destination);
   }
   else
   {
      log::addLogDestination(destination, section);
   }
   // Recorded so that the next rebuild can remove it.
   s.configured.push_back(Registration{section, destination});
}

// Builds the destinations from the options; needs the log-setup mutex.
void rebuildDestinations()
{
   // Must come first: a file writer that nobody else holds then expires, and the calls below make
   // a new one with the options just read.
   removeConfiguredDestinations();

   // Loggers "a" and "b" lead to three registrations: the default section, then one for each name.
   registerDestination(std::string(), makeDestination(std::string()));
   for (const std::string& logger : state().options->getLoggers())
      registerDestination(logger, makeDestination(logger));
}

// Reads the configuration and registers its destinations; needs the
// log-setup mutex. On a read error the destinations are left alone, unless
// useDefaultsOnError asks for the options in force to be registered anyway.
Error setupLogDestinations(bool useDefaultsOnError)
{
   LogSetupState& s = state();
   Error error = s.options->read();
   if (error && !useDefaultsOnError)
      return error;

   log::setProgramId(s.programId);
   rebuildDestinations();
   // May still hold the read error although the destinations were registered, so an error from
   // here does not mean that logging is off.
   return error;
}

// Takes the set by value because the detached thread outlives the function that filled it.
void logConfigReloadThreadFunc(sigset_t signals)
{
   for (;;)
   {
      int signal = 0;
      // Ends the thread, and with it reloading on SIGHUP.
      if (::sigwait(&signals, &signal) != 0)
         return;
      if (signal != SIGHUP)
         continue;

      log::logInfoMessage("Reloading logging configuration...");
      // Takes the mutex itself, so it is free again while the outcome is logged.
      Error error = reinitLog();
      if (error)
      {
         log::logError(error, ERROR_LOCATION);
         log::logErrorMessage("Failed to reload logging configuration", ERROR_LOCATION);
      }
      else
      {
         log::logInfoMessage("Successfully reloaded logging configuration");
      }
   }
}

void startLogConfigReloadThread()
{
   sigset_t signals;
   sigemptyset(&signals);
   sigaddset(&signals, SIGHUP);
   // SIGHUP has to be blocked before the thread starts, since the thread inherits this mask and
   // sigwait needs the signal blocked. Threads started later by the caller inherit it too. A
   // thread that already runs with SIGHUP unblocked could take the signal instead, and its default
   // action ends the process, so this belongs before other threads are started.
   if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0)
      return;

   try
   {
      std::thread(logConfigReloadThreadFunc, signals).detach();
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
}

Error initialize(const std::string& programId, log::LogLevel level, log::LoggerType type,
                 const log::LoggerOptions& defaults, bool reload, const ErrorLocation& location)
{
   Error error;
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      s.options = std::make_shared<log::LogOptions>(programId, level, type, defaults);
      // Set before the destinations are built, as the syslog and file ones are made with it.
      s.programId = programId;
      // With true, the defaults are registered even when the configuration cannot be read, so the
      // program has a log from the start.
      error = setupLogDestinations(true);
   }
   catch (...)
   {
      logException(location);
   }

   // A configuration that cannot be read still gets the reload thread, so
   // that mending the file and sending SIGHUP recovers.
   if (reload)
      startLogConfigReloadThread();
   return error;
}

} // anonymous namespace

// The three initializers differ only in the logger type and the options they hand over as
// defaults. Each passes its own location, so a logged exception points to the function that was
// called.
Error initializeSystemLog(const std::string& programId, log::LogLevel level, bool reload)
{
   return initialize(programId, level, log::LoggerType::kSysLog, log::SyslogOptions(), reload,
                     ERROR_LOCATION);
}

Error initializeStderrLog(const std::string& programId, log::LogLevel level, bool reload)
{
   return initialize(programId, level, log::LoggerType::kStdErr, log::StderrLogOptions(), reload,
                     ERROR_LOCATION);
}

Error initializeLog(const std::string& programId, log::LogLevel level, const FilePath& logDir,
                    bool reload)
{
   return initialize(programId, level, log::LoggerType::kFile, log::FileLogOptions(logDir), reload,
                     ERROR_LOCATION);
}

Error reinitLog()
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      // Before any initialize call there is nothing to reload, and that counts as success.
      if (!s.options)
         return Success();
      // With false, a configuration that cannot be read leaves the present destinations at work.
      return setupLogDestinations(false);
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
   return Success();
}

log::LoggerType loggerType(const std::string& loggerName)
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      if (s.options)
         return s.options->getLoggerType(loggerName);
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
   // The answer before any initialize call, and after an exception.
   return log::LoggerType::kSysLog;
}

log::LogLevel lowestLogLevel()
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      if (s.options)
         return s.options->getLowestLogLevel();
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
   // As in loggerType(), the answer when there are no options to ask.
   return log::LogLevel::WARNING;
}

const char* logLevelToStr(log::LogLevel level)
{
   // There is no default label, so a compiler can warn about an enumerator without a case. A value
   // outside the enumeration, from a cast for example, reaches the warning below and is shown as
   // "ERROR".
   switch (level)
   {
      case log::LogLevel::OFF:
         return "OFF";
      case log::LogLevel::ERROR:
         return "ERROR";
      case log::LogLevel::WARNING:
         return "WARNING";
      case log::LogLevel::INFO:
         return "INFO";
      case log::LogLevel::DEBUG:
         return "DEBUG";
   }
   log::logWarningMessage("Unexpected log level: " +
                             safe_convert::numberToString(static_cast<int>(level), true),
                          ERROR_LOCATION);
   return "ERROR";
}

void log(log::LogLevel level, const std::string& message, const std::string& section)
{
   switch (level)
   {
      case log::LogLevel::ERROR:
         log::logErrorMessage(message, section, ErrorLocation());
         break;
      case log::LogLevel::WARNING:
         log::logWarningMessage(message, section);
         break;
      case log::LogLevel::INFO:
         log::logInfoMessage(message, section);
         break;
      case log::LogLevel::DEBUG:
         log::logDebugMessage(message, section);
         break;
      // OFF ends here and writes nothing.
      default:
         break;
   }
}

void log(log::LogLevel level, const char* message, const std::string& section)
{
   // The explicit std::string selects the overload above; passing message on unchanged would call
   // this function again without end. The message must not be null.
   log(level, std::string(message), section);
}

// Registers a destination for the default section beside the configured ones; it must not be null,
// as its id is read. Nothing happens if that section already has one with the same id, since
// messages would then appear twice.
void addStartupLogDestination(const std::shared_ptr<log::ILogDestination>& destination)
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      for (const Registration& registration : s.configured)
      {
         // The configuration already writes the program's messages there.
         if (registration.section.empty() &&
             registration.destination->getId() == destination->getId())
            return;
      }
      s.startup = destination;
      log::addLogDestination(destination);
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
}

void removeStartupLogDestination()
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      if (!s.startup)
         return;
      // Named sections whose configured destination has the same id keep it, which a plain removal
      // by id would not allow.
      removeDefaultDestination(s.startup->getId());
      s.startup.reset();
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
}

bool logReachesStderr()
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      // A startup destination counts as stderr whatever its kind. Otherwise the default section
      // decides; a named logger that writes to stderr does not count.
      if (s.startup)
         return true;
      return s.options && s.options->getLoggerType(std::string()) == log::LoggerType::kStdErr;
   }
   catch (...)
   {
      logException(ERROR_LOCATION);
   }
   return false;
}

const char* const kSystemLogSocket = "/dev/log";

Error checkSystemLogSocket(const std::string& path)
{
   sockaddr_un address{};
   address.sun_family = AF_UNIX;
   // Stays the result when the path does not fit. On Linux sun_path has 108 bytes, so with the
   // closing zero a path of 107 characters is the longest accepted.
   int failure = ENAMETOOLONG;
   if (path.size() < sizeof(address.sun_path))
   {
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      // The C library tries a datagram socket first and a stream socket when
      // the daemon listens on one. Non-blocking, so that a stream listener
      // with a full backlog answers at once: it is there all the same.
      for (int type : {SOCK_DGRAM, SOCK_STREAM})
      {
         const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
         if (fd < 0)
         {
            failure = errno;
            break;
         }
         const int result =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
         // Saved before close(), which may change errno.
         failure = result == 0 ? 0 : errno;
         ::close(fd);
         if (failure == 0 || failure == EAGAIN)
            return Success();
         // EPROTOTYPE says that the socket is there but of the other type, so the stream attempt
         // follows. Another failure, such as ENOENT for a missing path, would be no different for
         // a stream socket.
         if (failure != EPROTOTYPE)
            break;
      }
   }
   Error error = systemError(failure, ERROR_LOCATION);
   error.addProperty("path", path);
   return error;
}

// Shares the writer of a configured section that has the same directory and program id. Exceptions
// come back as an Error here, so the caller learns that nothing was added.
Error addFileLogDestination(log::LogLevel level, const std::string& programId,
                            const log::FileLogOptions& options)
{
   try
   {
      LogSetupState& s = state();
      std::lock_guard<std::recursive_mutex> lock(s.mutex);
      std::shared_ptr<log::ILogDestination> destination =
         makeFileDestination(level, programId, options);
      log::addLogDestination(destination);
      return Success();
   }
   catch (const std::system_error& e)
   {
      return systemError(e, ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      // These exceptions carry no error code, so ENOMEM is given for them.
      return systemError(ENOMEM, "Unexpected exception: " + std::string(e.what()), ERROR_LOCATION);
   }
}

} // namespace system
} // namespace core
} // namespace tavrind
