/*
 * Answers which level, destination and file settings a logger should use, from built-in defaults
 * overlaid by a configuration file. The constructors register the sections and defaults in a
 * ConfigProfile, read() loads the file into it, and the getters query it for the program and an
 * optional logger name. Settings pass through the profile as text, so pairs of small functions
 * translate the enumerations both ways. The most detailed level in use is kept in a field that
 * read() refreshes.
 */
#include <core/LogOptions.hpp>

#include <core/system/Environment.hpp>
#include <core/system/Xdg.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {
namespace log {

namespace {

const char* const kLogLevel = "log-level";
const char* const kLoggerType = "logger-type";
const char* const kLogDir = "log-dir";
const char* const kLogFileMode = "log-file-mode";
const char* const kRotate = "rotate";
const char* const kIncludePid = "log-file-include-pid";
const char* const kMaxSizeMb = "max-size-mb";

// These numbers tie the sections declared in initProfile to the values that getLevels supplies, so
// both places must use the same ones.
const unsigned int kAllProgramsLevel = 0;
const unsigned int kProgramLevel = 1;
const unsigned int kLoggerLevel = 2;

// A value that does not convert is not reported: the key keeps its default,
// or the value of a weaker section before it, which is what the query has
// left in *pValue by then.
template<typename T>
void readParam(const ConfigProfile& profile, const char* name, T* pValue,
               const ConfigProfile::LevelValues& levels)
{
   static_cast<void>(profile.getParam(name, pValue, levels));
}

// The static is built on the first call, so it is ready even if options are created while other
// globals are still being initialized.
const FilePath& defaultLogDirectory()
{
   static const FilePath directory("/var/log/tavrind-server");
   return directory;
}

// The words must match those in logLevelFromText, because defaults are written with this function
// and read back with that one. Any level without its own case becomes "warn".
std::string logLevelText(LogLevel level)
{
   switch (level)
   {
      case LogLevel::ERROR:
         return "error";
      case LogLevel::INFO:
         return "info";
      case LogLevel::DEBUG:
         return "debug";
      default:
         return "warn";
   }
}

std::string loggerTypeText(LoggerType type)
{
   switch (type)
   {
      case LoggerType::kStdErr:
         return "stderr";
      case LoggerType::kFile:
         return "file";
      default:
         return "syslog";
   }
}

// The comparison is exact, so unknown words and other spellings such as "Debug" fall back to
// WARNING.
LogLevel logLevelFromText(const std::string& text)
{
   if (text == "error")
      return LogLevel::ERROR;
   if (text == "info")
      return LogLevel::INFO;
   if (text == "debug")
      return LogLevel::DEBUG;
   return LogLevel::WARNING;
}

// Unknown text selects syslog, the same fallback as in loggerTypeText.
LoggerType loggerTypeFromText(const std::string& text)
{
   if (text == "file")
      return LoggerType::kFile;
   if (text == "stderr")
      return LoggerType::kStdErr;
   return LoggerType::kSysLog;
}

} // anonymous namespace

LogOptions::LogOptions(const std::string& programId)
   : programId_(programId), defaultLogLevel_(logLevelText(LogLevel::WARNING)),
     defaultLoggerType_(loggerTypeText(LoggerType::kSysLog)),
     defaultLoggerOptions_(SyslogOptions()), lowestLogLevel_(LogLevel::WARNING)
{
   initProfile();
}

LogOptions::LogOptions(const std::string& programId, LogLevel level, LoggerType type,
                       const LoggerOptions& options)
   : programId_(programId), defaultLogLevel_(logLevelText(level)),
     defaultLoggerType_(loggerTypeText(type)), defaultLoggerOptions_(options),
     lowestLogLevel_(level)
{
   initProfile();
}

// Must run after the default fields are set, since it copies them into the profile, and before any
// query.
void LogOptions::initProfile()
{
   profile_.addSections(
      {{kAllProgramsLevel, "*"}, {kProgramLevel, "@"}, {kLoggerLevel, std::string()}});

   // get_if yields null when the default options are not for a file. File defaults are registered
   // even then, so a configuration that merely switches a logger to "file" still finds a directory
   // and the other file settings.
   const FileLogOptions* configured = std::get_if<FileLogOptions>(&defaultLoggerOptions_);
   FileLogOptions fileOptions = configured ? *configured : FileLogOptions(defaultLogDirectory());

   profile_.addParams(kLogLevel, defaultLogLevel_, kLoggerType, defaultLoggerType_, kLogDir,
                      fileOptions.getDirectory().getAbsolutePath(), kLogFileMode,
                      fileOptions.getFileMode(), kRotate, fileOptions.getRotate(), kIncludePid,
                      fileOptions.getIncludePid(), kMaxSizeMb, fileOptions.getMaxSizeMb());
}

// The file named by TV_LOG_CONF_FILE comes first, then the system-wide logging.conf. Having
// neither is a success that leaves the defaults in force. If loading fails, the stored lowest
// level is not refreshed.
Error LogOptions::read()
{
   FilePath configFile(system::getenv("TV_LOG_CONF_FILE"));
   if (!configFile.exists())
      configFile = system::xdg::systemConfigFile("logging.conf");
   if (!configFile.exists())
      return Success();

   Error error = profile_.load(configFile);
   if (error)
      return error;

   setLowestLogLevel();
   return Success();
}

// An empty logger name leaves out the logger level, so the query covers just the "*" section and
// the one for this program.
ConfigProfile::LevelValues LogOptions::getLevels(const std::string& loggerName) const
{
   ConfigProfile::LevelValues levels = {{kAllProgramsLevel, std::string()},
                                        {kProgramLevel, programId_}};
   if (!loggerName.empty())
      levels.push_back({kLoggerLevel, loggerName});
   return levels;
}

LogLevel LogOptions::getLogLevel(const std::string& loggerName) const
{
   std::string text;
   readParam(profile_, kLogLevel, &text, getLevels(loggerName));
   return logLevelFromText(text);
}

LoggerType LogOptions::getLoggerType(const std::string& loggerName) const
{
   std::string text;
   readParam(profile_, kLoggerType, &text, getLevels(loggerName));
   return loggerTypeFromText(text);
}

LoggerOptions LogOptions::getLoggerOptions(const std::string& loggerName) const
{
   // The type is resolved first, and the file settings are queried only when it is a file.
   switch (getLoggerType(loggerName))
   {
      case LoggerType::kStdErr:
         return StderrLogOptions();
      case LoggerType::kFile:
      {
         ConfigProfile::LevelValues levels = getLevels(loggerName);
         std::string directory;
         // These initial values remain only if a query leaves its variable untouched, since
         // initProfile registers a default for every key read here.
         bool rotate = true;
         double maxSizeMb = 0;
         bool includePid = false;
         std::string fileMode;
         readParam(profile_, kLogDir, &directory, levels);
         readParam(profile_, kRotate, &rotate, levels);
         readParam(profile_, kMaxSizeMb, &maxSizeMb, levels);
         readParam(profile_, kIncludePid, &includePid, levels);
         readParam(profile_, kLogFileMode, &fileMode, levels);
         return FileLogOptions(FilePath(directory), fileMode, maxSizeMb, rotate, includePid);
      }
      default:
         return SyslogOptions();
   }
}

std::vector<std::string> LogOptions::getLoggers() const
{
   return profile_.getLevelNames(kLoggerLevel);
}

LogLevel LogOptions::getLowestLogLevel() const
{
   return lowestLogLevel_;
}

// "Lowest" means most detailed: with the program at "warn" and one logger at "debug", the result
// is DEBUG. The search starts from the level without a logger name and then visits each configured
// logger.
void LogOptions::setLowestLogLevel()
{
   lowestLogLevel_ = getLogLevel(std::string());
   if (lowestLogLevel_ == LogLevel::DEBUG)
      return;

   for (const std::string& logger : getLoggers())
   {
      LogLevel level = getLogLevel(logger);
      // This relies on the order of LogLevel, where a greater value is more detailed. DEBUG counts
      // as the end of the scale, which is why reaching it stops the search.
      if (level > lowestLogLevel_)
         lowestLogLevel_ = level;
      if (lowestLogLevel_ == LogLevel::DEBUG)
         return;
   }
}

} // namespace log
} // namespace core
} // namespace tavrind
