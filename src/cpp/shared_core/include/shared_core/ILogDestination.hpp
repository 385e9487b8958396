/*
 * ILogDestination.hpp
 *
 * The interface of a place that receives finished log lines (standard error,
 * the system log, a file). The logger calls writeLog from any thread at the
 * same time while it holds its shared lock, so implementations guard their
 * own state; refresh runs under the logger's exclusive lock. writeLog never
 * logs through the logger. Destinations cannot be copied; the logger shares
 * ownership of each one it holds.
 */
#ifndef SHARED_CORE_I_LOG_DESTINATION_HPP
#define SHARED_CORE_I_LOG_DESTINATION_HPP

#include <string>

#include <boost/noncopyable.hpp>

#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace log {

class ILogDestination : private boost::noncopyable
{
public:
   virtual ~ILogDestination() = default;

   // The same on every call; the logger keys destinations by it.
   virtual unsigned int getId() const = 0;

   // Reopens the output.
   virtual void refresh() = 0;

   // Writes the line, which already ends in a newline, when level is not
   // greater than getLogLevel(); ignores it otherwise.
   virtual void writeLog(LogLevel level, const std::string& line) = 0;

   // The most detailed level this destination writes; fixed at construction.
   LogLevel getLogLevel() const { return logLevel_; }

protected:
   explicit ILogDestination(LogLevel logLevel) : logLevel_(logLevel) {}

   // True when a line of the level is to be written.
   bool accepts(LogLevel level) const
   {
      return static_cast<int>(level) <= static_cast<int>(logLevel_);
   }

private:
   const LogLevel logLevel_;
};

} // namespace log
} // namespace core
} // namespace tavrind

#endif
