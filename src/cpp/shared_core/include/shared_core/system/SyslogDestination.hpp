/*
 * SyslogDestination.hpp
 *
 * A log destination that sends each line to the system log without its time
 * and program-id prefix, as one record (line breaks become "|||"), and also
 * to standard error when that is a terminal. Its id is always 1.
 *
 * openlog and closelog act on the one system-log connection of the process:
 * the identifier of the latest destination applies to all its messages. The
 * destination owns the identifier text that openlog keeps. writeLog may be
 * called from any thread; refresh runs under the logger's exclusive lock.
 */
#ifndef SHARED_CORE_SYSTEM_SYSLOG_DESTINATION_HPP
#define SHARED_CORE_SYSTEM_SYSLOG_DESTINATION_HPP

#include <functional>
#include <string>

#include <shared_core/ILogDestination.hpp>

namespace tavrind {
namespace core {
namespace system {

// The system-log calls a destination makes. The process uses the C library's
// (systemSyslogCalls); tests give their own to see texts and priorities.
struct SyslogCalls
{
   std::function<void(const char* identifier, int options, int facility)> openLog;
   // Sends the text as it is: it is never used as a format.
   std::function<void(int priority, const char* text)> writeLog;
   std::function<void()> closeLog;
   std::function<bool()> stderrIsTerminal;
};

SyslogCalls systemSyslogCalls();

class SyslogDestination : public log::ILogDestination
{
public:
   // Opens the system log with the program id, LOG_PID | LOG_CONS, LOG_USER.
   SyslogDestination(log::LogLevel level, const std::string& programId);
   SyslogDestination(log::LogLevel level, const std::string& programId, SyslogCalls calls);

   // Closes the system log.
   ~SyslogDestination() override;

   unsigned int getId() const override;

   // Closes and opens the system log again with the same settings.
   void refresh() override;

   void writeLog(log::LogLevel level, const std::string& line) override;

private:
   void open();

   const SyslogCalls calls_;
   // openlog keeps this pointer: the text lives as long as the destination.
   const std::string identifier_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
