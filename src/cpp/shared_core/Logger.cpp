/*
 * Formats log messages into single entries and hands them to registered destinations, either the
 * default set or a named section. The free functions at the end forward to one process-wide
 * object. A message first meets an atomic level gate, then the destination set is chosen under a
 * shared lock, and the entry is built once and written to each member of that set. Registration,
 * removal, refresh and changes of program id take the same lock exclusively. Failures inside the
 * logger are swallowed, so a caller sees no exception from them.
 */
#include <shared_core/Logger.hpp>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <ostream>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/RedactedTexts.hpp>
#include <shared_core/ReaderWriterLock.hpp>

namespace tavrind {
namespace core {
namespace log {

namespace {

using LogDestinations = std::map<unsigned int, std::shared_ptr<ILogDestination>>;

// A function-local static, so that logging from other static initialisers
// finds it constructed.
const std::string& noSection()
{
   static const std::string empty;
   return empty;
}

const char* logLevelWord(LogLevel level)
{
   switch (level)
   {
      case LogLevel::OFF:
         return "OFF";
      case LogLevel::ERROR:
         return "ERROR";
      case LogLevel::WARNING:
         return "WARNING";
      case LogLevel::INFO:
         return "INFO";
      case LogLevel::DEBUG:
         return "DEBUG";
   }
   // Reached only by a value outside the enumerators; an empty word can still be appended, which a
   // null pointer could not.
   return "";
}

// "%d %b %Y %H:%M:%S" of the current UTC time, always with English month
// names whatever the process locale.
std::string currentTimeText()
{
   static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
   std::time_t now = std::time(nullptr);
   std::tm utc{};
   // If the conversion fails the entry simply starts without a time.
   if (gmtime_r(&now, &utc) == nullptr)
      return std::string();

   // A usual result such as "05 Mar 2024 14:03:09" takes 20 characters plus the terminator, and
   // snprintf cuts off anything beyond the buffer. tm_year counts from 1900, so 124 prints as
   // 2024.
   char text[32];
   std::snprintf(text, sizeof(text), "%02d %s %04d %02d:%02d:%02d", utc.tm_mday,
                 kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
   return text;
}

// loggedFrom may be null: no place to write. Every line passes here, so the
// secrets are replaced here, whatever the message was built from.
std::string formatLogEntry(LogLevel level, const std::string& message, const std::string& programId,
                           const ErrorLocation* loggedFrom)
{
   // The parts join as "05 Mar 2024 14:03:09 [prog] ERROR text", followed by the location if there
   // is one. Before a program id is set the brackets are empty.
   std::string line = currentTimeText();
   line += " [";
   line += programId;
   line += "] ";
   line += logLevelWord(level);
   line += ' ';
   line += redactSecrets(message);
   if (loggedFrom != nullptr && loggedFrom->hasLocation())
   {
      line += "; LOGGED FROM: ";
      line += cleanDelimiters(loggedFrom->asString());
   }
   line += '\n';
   return line;
}

// Holds the destinations and the program id, all guarded by mutex_. The two atomics are written
// when destinations change and read without the lock, so they serve as quick answers ahead of the
// locked lookup.
class Logger
{
public:
   // loggedFrom may be null, so that dropped messages build no location.
   void writeMessageToDestinations(LogLevel level, const std::string& message,
                                   const std::string& section, const ErrorLocation* loggedFrom);

   void addDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section);
   void removeDestination(unsigned int id, const std::string& section);
   void setProgramId(const std::string& programId);
   void refreshAll();
   std::string errorAsLogEntry(const Error& error);

   // Looks at the default destinations only; a section destination that takes debug messages does
   // not count.
   bool defaultDestinationTakesDebug() const
   {
      return defaultDebugDestinations_.load(std::memory_order_acquire) > 0;
   }

private:
   // Needs the level values to rise from OFF to DEBUG. With WARNING as the highest registered
   // level, ERROR and WARNING pass while INFO and DEBUG stop here.
   bool passesGate(LogLevel level) const
   {
      return static_cast<int>(level) <= maxLogLevel_.load(std::memory_order_acquire);
   }

   void raiseGate(LogLevel level)
   {
      // A failed exchange reloads current, so the loop ends as soon as the gate stands at or above
      // the wanted level. The gate is never lowered, not even when a destination is removed.
      int current = maxLogLevel_.load(std::memory_order_acquire);
      const int wanted = static_cast<int>(level);
      while (wanted > current &&
             !maxLogLevel_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel))
      {}
   }

   // Counted under the exclusive lock whenever the default destinations
   // change, so that the question costs one atomic load.
   void countDefaultDebugDestinations()
   {
      // Counting afresh, instead of adding or subtracting one, stays right when an add was a
      // duplicate or a removal found nothing.
      int count = 0;
      for (const auto& entry : defaultLogDestinations_)
         if (entry.second->getLogLevel() >= LogLevel::DEBUG)
            ++count;
      defaultDebugDestinations_.store(count, std::memory_order_release);
   }

   // Read without a lock on every message, so it is atomic.
   std::atomic<int> maxLogLevel_{static_cast<int>(LogLevel::OFF)};
   std::atomic<int> defaultDebugDestinations_{0};
   std::string programId_;
   LogDestinations defaultLogDestinations_;
   // A section exists here from its first registration until its last destination is removed.
   std::map<std::string, LogDestinations> sectionLogDestinations_;
   ReadWriteMutex mutex_;
};

// Created once and never destroyed, so that logging keeps working while other
// static objects are destroyed at exit.
Logger& logger()
{
   static Logger* instance = new Logger();
   return *instance;
}

// The gate follows the most verbose destination of all sections, so a line may reach a destination
// with a stricter level; the message level is passed along with it. writeLog runs while the lock
// is held, so a destination must not add or remove destinations from there.
void Logger::writeMessageToDestinations(LogLevel level, const std::string& message,
                                        const std::string& section, const ErrorLocation* loggedFrom)
{
   if (!passesGate(level))
      return;

   try
   {
      ReadLockGuard guard(mutex_);

      const LogDestinations* destinations = &defaultLogDestinations_;
      if (!section.empty())
      {
         auto found = sectionLogDestinations_.find(section);
         // A section nobody registered drops the message; it does not fall back to the default
         // destinations.
         if (found == sectionLogDestinations_.end())
            return;
         destinations = &found->second;
      }
      if (destinations->empty())
         return;

      // Built after the empty check, so that redaction and formatting are not spent on a line
      // nobody receives.
      const std::string line = formatLogEntry(level, message, programId_, loggedFrom);
      for (const auto& entry : *destinations)
         entry.second->writeLog(level, line);
   }
   catch (...)
   {
      // Logging never fails for its caller; the line is lost.
   }
}

// The id is the key within a set: a second destination with the same id is refused and the first
// stays. The same id may still be used in another section. A null destination is ignored.
void Logger::addDestination(const std::shared_ptr<ILogDestination>& destination,
                            const std::string& section)
{
   if (!destination)
      return;

   const unsigned int id = destination->getId();
   bool duplicate = false;
   try
   {
      WriteLockGuard guard(mutex_);
      LogDestinations& destinations =
         section.empty() ? defaultLogDestinations_ : sectionLogDestinations_[section];
      duplicate = !destinations.emplace(id, destination).second;
      if (!duplicate)
         raiseGate(destination->getLogLevel());
      countDefaultDebugDestinations();
   }
   catch (...)
   {
      return;
   }

   // Reported only after the guard's scope has ended, because logging takes the shared lock on the
   // same mutex.
   if (duplicate)
   {
      std::string message =
         "Attempted to register a log destination that has already been registered with id " +
         std::to_string(id);
      if (!section.empty())
         message += " to section " + section;
      logDebugMessage(message);
   }
}

// An empty section removes the id from the default set and from all sections; a named one touches
// that section alone. If id 7 is in the defaults and in section "a", naming "a" leaves the default
// entry in place.
void Logger::removeDestination(unsigned int id, const std::string& section)
{
   bool found = false;
   try
   {
      WriteLockGuard guard(mutex_);
      if (section.empty())
      {
         found = defaultLogDestinations_.erase(id) > 0;
         for (auto it = sectionLogDestinations_.begin(); it != sectionLogDestinations_.end();)
         {
            // The erase stands before the "or", since with found first it would be skipped once an
            // earlier set had held the id.
            found = it->second.erase(id) > 0 || found;
            if (it->second.empty())
               it = sectionLogDestinations_.erase(it);
            else
               ++it;
         }
         countDefaultDebugDestinations();
      }
      else
      {
         auto it = sectionLogDestinations_.find(section);
         if (it != sectionLogDestinations_.end())
         {
            found = it->second.erase(id) > 0;
            if (it->second.empty())
               sectionLogDestinations_.erase(it);
         }
      }
   }
   catch (...)
   {
      return;
   }

   // The lock is released by now, so the debug messages below can take it again.
   if (found)
      return;
   if (section.empty())
   {
      logDebugMessage(
         "Attempted to unregister a log destination that has not been registered with id " +
         std::to_string(id));
   }
   else
   {
      logDebugMessage("Attempted to unregister a log destination that has not been registered "
                      "to the specified section (" +
                      section + ") with id " + std::to_string(id));
   }
}

void Logger::setProgramId(const std::string& programId)
{
   try
   {
      WriteLockGuard guard(mutex_);
      // Setting the first id, or the same one again, gives no warning.
      if (!programId_.empty() && programId_ != programId)
      {
         // The writer may take read locks, so this line goes out now and
         // still carries the old id.
         writeMessageToDestinations(
            LogLevel::WARNING, "Changing the program id from " + programId_ + " to " + programId,
            noSection(), nullptr);
      }
      programId_ = programId;
   }
   catch (...)
   {}
}

// The exclusive lock keeps other threads from writing to a destination while it refreshes. One
// registered in several sets is refreshed once for each of them.
void Logger::refreshAll()
{
   try
   {
      WriteLockGuard guard(mutex_);
      for (const auto& entry : defaultLogDestinations_)
         entry.second->refresh();
      for (const auto& section : sectionLogDestinations_)
      {
         for (const auto& entry : section.second)
            entry.second->refresh();
      }
   }
   catch (...)
   {}
}

// Copies the id under the lock and formats after releasing it. The gate and the expected-error
// check play no part here, and the level word is always ERROR.
std::string Logger::errorAsLogEntry(const Error& error)
{
   std::string programId;
   try
   {
      ReadLockGuard guard(mutex_);
      programId = programId_;
   }
   catch (...)
   {}
   return formatLogEntry(LogLevel::ERROR, error.asString(), programId, nullptr);
}

// Shared by the functions that log an Error: expected errors are dropped whatever the level. The
// text is made inside its own try block, because this happens before the writer's exception
// handling begins.
void logErrorValue(LogLevel level, const Error& error, const ErrorLocation* loggedFrom)
{
   if (error.isExpected())
      return;
   std::string text;
   try
   {
      text = error.asString();
   }
   catch (...)
   {
      return;
   }
   logger().writeMessageToDestinations(level, text, noSection(), loggedFrom);
}

} // anonymous namespace

// An empty section selects the default destinations, here and in the other functions that take
// one.
void logErrorMessage(const std::string& message, const std::string& section)
{
   logger().writeMessageToDestinations(LogLevel::ERROR, message, section, nullptr);
}

// The location is passed by address and is used only until the call returns, so a temporary is
// fine.
void logErrorMessage(const std::string& message, const std::string& section,
                     const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::ERROR, message, section, &loggedFrom);
}

void logErrorMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::ERROR, message, noSection(), &loggedFrom);
}

void logWarningMessage(const std::string& message, const std::string& section)
{
   logger().writeMessageToDestinations(LogLevel::WARNING, message, section, nullptr);
}

void logWarningMessage(const std::string& message, const std::string& section,
                       const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::WARNING, message, section, &loggedFrom);
}

void logWarningMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::WARNING, message, noSection(), &loggedFrom);
}

void logInfoMessage(const std::string& message, const std::string& section)
{
   logger().writeMessageToDestinations(LogLevel::INFO, message, section, nullptr);
}

void logInfoMessage(const std::string& message, const std::string& section,
                    const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::INFO, message, section, &loggedFrom);
}

void logInfoMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::INFO, message, noSection(), &loggedFrom);
}

void logDebugMessage(const std::string& message, const std::string& section)
{
   logger().writeMessageToDestinations(LogLevel::DEBUG, message, section, nullptr);
}

void logDebugMessage(const std::string& message, const std::string& section,
                     const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::DEBUG, message, section, &loggedFrom);
}

void logDebugMessage(const std::string& message, const ErrorLocation& loggedFrom)
{
   logger().writeMessageToDestinations(LogLevel::DEBUG, message, noSection(), &loggedFrom);
}

void logError(const Error& error)
{
   logErrorValue(LogLevel::ERROR, error, nullptr);
}

void logError(const Error& error, const ErrorLocation& loggedFrom)
{
   logErrorValue(LogLevel::ERROR, error, &loggedFrom);
}

// Only the level differs from logError; the same expected-error check applies.
void logErrorAsWarning(const Error& error)
{
   logErrorValue(LogLevel::WARNING, error, nullptr);
}

void logErrorAsInfo(const Error& error)
{
   logErrorValue(LogLevel::INFO, error, nullptr);
}

void logErrorAsDebug(const Error& error)
{
   logErrorValue(LogLevel::DEBUG, error, nullptr);
}

// The action runs before the message meets the gate, and outside the logger's exception handling:
// whatever it throws reaches the caller, including boost::bad_function_call from an empty action.
void logDebugFromAction(const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom, const std::string& section)
{
   logDebugMessage(action(), section, loggedFrom);
}

// Takes the same arguments in another order and forwards them.
void logDebugFromAction(const std::string& section, const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom)
{
   logDebugFromAction(action, loggedFrom, section);
}

void logDebugFromAction(const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom)
{
   logDebugFromAction(action, loggedFrom, std::string());
}

// Costs one atomic load and takes no lock. It can be false while a section still receives debug
// messages.
bool isDebugLogEnabled()
{
   return logger().defaultDestinationTakesDebug();
}

void setProgramId(const std::string& programId)
{
   logger().setProgramId(programId);
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination)
{
   logger().addDestination(destination, std::string());
}

void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section)
{
   logger().addDestination(destination, section);
}

// With an empty section this withdraws the destination everywhere, not just from the default set.
void removeLogDestination(unsigned int id, const std::string& section)
{
   logger().removeDestination(id, section);
}

void refreshAllLogDestinations()
{
   logger().refreshAll();
}

std::string errorAsLogEntry(const Error& error)
{
   return logger().errorAsLogEntry(error);
}

// Writes straight to the stream, bypassing the destinations. The entry already ends with a
// newline, so none is added.
void writeError(const Error& error, std::ostream& stream)
{
   stream << errorAsLogEntry(error);
}

} // namespace log
} // namespace core
} // namespace tavrind
