/*
 * StderrLogDestination.hpp
 *
 * A log destination that writes each line to standard error, byte for byte,
 * in one insertion. Its id is always 0. Any thread may write through it; it
 * holds no state beyond its level.
 */
#ifndef SHARED_CORE_STDERR_LOG_DESTINATION_HPP
#define SHARED_CORE_STDERR_LOG_DESTINATION_HPP

#include <shared_core/ILogDestination.hpp>

namespace tavrind {
namespace core {
namespace log {

class StderrLogDestination : public ILogDestination
{
public:
   explicit StderrLogDestination(LogLevel level);

   unsigned int getId() const override;

   // Standard error needs no reopening.
   void refresh() override;

   void writeLog(LogLevel level, const std::string& line) override;
};

} // namespace log
} // namespace core
} // namespace tavrind

#endif
