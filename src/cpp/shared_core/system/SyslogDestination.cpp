#include <shared_core/system/SyslogDestination.hpp>

#include <iostream>
#include <locale>

#include <syslog.h>
#include <unistd.h>

namespace tavrind {
namespace core {
namespace system {

namespace {

int priorityOf(log::LogLevel level)
{
   switch (level)
   {
      case log::LogLevel::ERROR:
         return LOG_ERR;
      case log::LogLevel::WARNING:
         return LOG_WARNING;
      case log::LogLevel::INFO:
         return LOG_INFO;
      case log::LogLevel::DEBUG:
         return LOG_DEBUG;
      default:
         return LOG_INFO;
   }
}

// The record for the system log: no trailing white space, line breaks as
// "|||", and without the leading "time [program id] " that the system log
// adds again itself.
std::string syslogText(const std::string& line)
{
   const std::locale locale;
   std::string text = line;
   while (!text.empty() && std::isspace(text.back(), locale))
      text.pop_back();

   std::string::size_type position = 0;
   while ((position = text.find('\n', position)) != std::string::npos)
   {
      text.replace(position, 1, "|||");
      position += 3;
   }

   // The prefix is everything up to the first "]" when a white-space
   // character follows it; otherwise nothing is removed.
   const std::string::size_type bracket = text.find(']');
   if (bracket != std::string::npos && bracket + 1 < text.size() &&
       std::isspace(text[bracket + 1], locale))
      text.erase(0, bracket + 2);
   return text;
}

} // anonymous namespace

SyslogCalls systemSyslogCalls()
{
   SyslogCalls calls;
   calls.openLog = [](const char* identifier, int options, int facility) {
      ::openlog(identifier, options, facility);
   };
   calls.writeLog = [](int priority, const char* text) { ::syslog(priority, "%s", text); };
   calls.closeLog = [] { ::closelog(); };
   calls.stderrIsTerminal = [] { return ::isatty(STDERR_FILENO) == 1; };
   return calls;
}

SyslogDestination::SyslogDestination(log::LogLevel level, const std::string& programId)
   : SyslogDestination(level, programId, systemSyslogCalls())
{}

SyslogDestination::SyslogDestination(log::LogLevel level, const std::string& programId,
                                     SyslogCalls calls)
   : ILogDestination(level), calls_(std::move(calls)), identifier_(programId)
{
   open();
}

SyslogDestination::~SyslogDestination()
{
   calls_.closeLog();
}

unsigned int SyslogDestination::getId() const
{
   return 1;
}

void SyslogDestination::refresh()
{
   calls_.closeLog();
   open();
}

void SyslogDestination::writeLog(log::LogLevel level, const std::string& line)
{
   if (!accepts(level))
      return;

   calls_.writeLog(priorityOf(level), syslogText(line).c_str());
   if (calls_.stderrIsTerminal())
      std::cerr << line;
}

void SyslogDestination::open()
{
   calls_.openLog(identifier_.c_str(), LOG_PID | LOG_CONS, LOG_USER);
}

} // namespace system
} // namespace core
} // namespace tavrind
