/*
 * LogSetup.hpp
 *
 * Turns the logging configuration (LogOptions) into registered destinations
 * of the process-wide logger and rebuilds them from the re-read
 * configuration whenever the process receives SIGHUP. One destination is made
 * for the program itself and one for every named logger of the
 * configuration. Every registration of one log file writes through a single
 * file destination, so a file never has two writers.
 *
 * Any thread may call these functions; the process-wide options, program id
 * and registrations are guarded by one recursive log-setup mutex, taken
 * before the logger's own lock. The initialise functions block SIGHUP in the
 * calling thread, so they must run before any other thread is created.
 */
#ifndef CORE_SYSTEM_LOG_SETUP_HPP
#define CORE_SYSTEM_LOG_SETUP_HPP

#include <memory>
#include <string>

#include <core/LogOptions.hpp>

namespace tavrind {
namespace core {

class Error;
class FilePath;

namespace log {
class ILogDestination;
} // namespace log

namespace system {

// Reads the logging configuration and registers its destinations; the
// defaults of the logger type differ (syslog, stderr, a file in logDir). A
// configuration that cannot be read is returned as the error, and the
// defaults are registered instead. With reload set, SIGHUP is blocked in the
// calling thread and a detached thread rebuilds the destinations on SIGHUP.
Error initializeSystemLog(const std::string& programId, log::LogLevel level, bool reload = true);
Error initializeStderrLog(const std::string& programId, log::LogLevel level, bool reload = true);
Error initializeLog(const std::string& programId, log::LogLevel level, const FilePath& logDir,
                    bool reload = true);

// Re-reads the configuration and rebuilds the destinations from it; on an
// error the registered destinations stay as they are.
Error reinitLog();

log::LoggerType loggerType(const std::string& loggerName = std::string());
log::LogLevel lowestLogLevel();

const char* logLevelToStr(log::LogLevel level);

void log(log::LogLevel level, const std::string& message,
         const std::string& section = std::string());
void log(log::LogLevel level, const char* message, const std::string& section = std::string());

// A stderr destination for the messages of start-up, until the lasting
// destinations stand. It is not registered when the configuration already
// writes the program's messages to stderr, it gives way when a reload
// configures stderr, and its removal removes exactly it.
void addStartupLogDestination(const std::shared_ptr<log::ILogDestination>& destination);
void removeStartupLogDestination();

// Whether the program's own messages reach standard error through a
// destination: the start-up one, or a configured stderr destination.
bool logReachesStderr();

// Where the C library's syslog calls send their records.
extern const char* const kSystemLogSocket;

// Connects to the system log's socket as the C library's syslog does; an
// error (with the path) when no system log daemon listens there, so that
// every record sent to syslog would be lost.
Error checkSystemLogSocket(const std::string& path = kSystemLogSocket);

// Registers, in the default section, a file destination beside the
// configured ones, with an id that no other destination holds; reloads leave
// it in place. A file that the configuration also writes keeps one writer.
Error addFileLogDestination(log::LogLevel level, const std::string& programId,
                            const log::FileLogOptions& options);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
