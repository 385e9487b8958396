/*
 * Logger.hpp
 *
 * The process-wide logger: any thread writes messages at one of four levels,
 * optionally under a section name and with the place logged from, or logs a
 * core::Error directly. Each message is formatted once, with every secret of
 * RedactedTexts.hpp replaced, and handed to every destination of its section (the default destinations when the section is
 * empty). Logging never reports failure to its caller: a problem inside the
 * logger loses the message and nothing else.
 *
 * Every function may be called from any thread. The logger holds a shared
 * pointer to each registered destination; the creator may keep another.
 */
#ifndef SHARED_CORE_LOGGER_HPP
#define SHARED_CORE_LOGGER_HPP

#include <iosfwd>
#include <memory>
#include <string>

#include <boost/function.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace log {

class ILogDestination;

// Ordered from least to most detailed. A message of level L passes a gate of
// level G when L <= G; OFF is a gate value only.
enum class LogLevel : int
{
   OFF = 0,
   ERROR = 1,
   WARNING = 2,
   INFO = 3,
   DEBUG = 4
};

// Messages. An empty section means the default destinations; a place whose
// line is not greater than 0 counts as none.
void logErrorMessage(const std::string& message, const std::string& section = std::string());
void logErrorMessage(const std::string& message, const std::string& section,
                     const ErrorLocation& loggedFrom);
void logErrorMessage(const std::string& message, const ErrorLocation& loggedFrom);

void logWarningMessage(const std::string& message, const std::string& section = std::string());
void logWarningMessage(const std::string& message, const std::string& section,
                       const ErrorLocation& loggedFrom);
void logWarningMessage(const std::string& message, const ErrorLocation& loggedFrom);

void logInfoMessage(const std::string& message, const std::string& section = std::string());
void logInfoMessage(const std::string& message, const std::string& section,
                    const ErrorLocation& loggedFrom);
void logInfoMessage(const std::string& message, const ErrorLocation& loggedFrom);

void logDebugMessage(const std::string& message, const std::string& section = std::string());
void logDebugMessage(const std::string& message, const std::string& section,
                     const ErrorLocation& loggedFrom);
void logDebugMessage(const std::string& message, const ErrorLocation& loggedFrom);

// Errors, as their full text and without a section. An error marked as
// expected is not logged. The text is built before the level gate is tested.
void logError(const Error& error);
void logError(const Error& error, const ErrorLocation& loggedFrom);
void logErrorAsWarning(const Error& error);
void logErrorAsInfo(const Error& error);
void logErrorAsDebug(const Error& error);

// Calls the action on every use, also when no destination writes DEBUG lines,
// and logs its text at DEBUG. Exceptions of the action (an empty action
// included) reach the caller.
void logDebugFromAction(const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom, const std::string& section);
void logDebugFromAction(const std::string& section, const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom);
void logDebugFromAction(const boost::function<std::string()>& action,
                        const ErrorLocation& loggedFrom);

// True while a default destination writes DEBUG lines. One atomic load, so
// callers ask it before they build a costly debug text.
bool isDebugLogEnabled();

// Changing a non-empty id to another logs a WARNING that still carries the
// old id.
void setProgramId(const std::string& programId);

// Registers a destination under its id, as a default destination or under a
// section. A second registration of an id already present keeps the first.
// The logger's gate rises to the most detailed level ever registered.
void addLogDestination(const std::shared_ptr<ILogDestination>& destination);
void addLogDestination(const std::shared_ptr<ILogDestination>& destination,
                       const std::string& section);

// Removes a destination from a section, or everywhere when the section is
// empty. The gate is never lowered.
void removeLogDestination(unsigned int id, const std::string& section = std::string());

// Asks every registered destination to reopen its output.
void refreshAllLogDestinations();

// A complete ERROR line for the error's full text with the current program
// id, ending in a newline. Ignores the gate, destinations and expected flag.
std::string errorAsLogEntry(const Error& error);

// Inserts errorAsLogEntry(error) into the stream.
void writeError(const Error& error, std::ostream& stream);

} // namespace log
} // namespace core
} // namespace tavrind

#endif
