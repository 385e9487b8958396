/*
 * LogOptions.hpp
 *
 * The logging configuration of a program: which destination (stderr, syslog
 * or a log file) the program and each of its named loggers write to, at which
 * level, with which file settings. Built-in defaults come from the
 * constructor; read() loads "logging.conf" (or the file named by
 * TV_LOG_CONF_FILE) with the sections "*" (every program), "@" + program id
 * (this program) and any other name (the named logger of that name).
 *
 * No lock of its own: the log set-up calls it under its log-setup mutex.
 */
#ifndef CORE_LOG_OPTIONS_HPP
#define CORE_LOG_OPTIONS_HPP

#include <string>
#include <variant>
#include <vector>

#include <core/ConfigProfile.hpp>
#include <core/FileLogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace log {

enum class LoggerType
{
   kStdErr = 0,
   kSysLog = 1,
   kFile = 2
};

struct StderrLogOptions
{};

struct SyslogOptions
{};

// Its index equals the LoggerType of the destination kind.
using LoggerOptions = std::variant<StderrLogOptions, SyslogOptions, FileLogOptions>;

class LogOptions
{
public:
   explicit LogOptions(const std::string& programId);
   LogOptions(const std::string& programId, LogLevel level, LoggerType type,
              const LoggerOptions& options);
   virtual ~LogOptions() = default;

   // Loads the logging configuration file when one exists; a file that cannot
   // be read or parsed leaves the settings in force.
   Error read();

   // The empty name stands for the program itself.
   LogLevel getLogLevel(const std::string& loggerName = std::string()) const;
   LoggerType getLoggerType(const std::string& loggerName = std::string()) const;
   LoggerOptions getLoggerOptions(const std::string& loggerName = std::string()) const;

   // The named loggers, in the order of their sections in the file.
   std::vector<std::string> getLoggers() const;

   // The most verbose level that the program or any named logger uses.
   LogLevel getLowestLogLevel() const;

private:
   void initProfile();
   ConfigProfile::LevelValues getLevels(const std::string& loggerName) const;
   void setLowestLogLevel();

   std::string programId_;
   std::string defaultLogLevel_;
   std::string defaultLoggerType_;
   LoggerOptions defaultLoggerOptions_;
   LogLevel lowestLogLevel_;
   ConfigProfile profile_;
};

} // namespace log
} // namespace core
} // namespace tavrind

#endif
