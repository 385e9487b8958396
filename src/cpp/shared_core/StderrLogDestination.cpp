/*
 * Writes each line whose level is accepted to standard error unchanged, so a line must bring its
 * own line end; refresh does nothing here.
 */
#include <shared_core/StderrLogDestination.hpp>

#include <iostream>

namespace tavrind {
namespace core {
namespace log {

StderrLogDestination::StderrLogDestination(LogLevel level) : ILogDestination(level) {}

unsigned int StderrLogDestination::getId() const
{
   return 0;
}

void StderrLogDestination::refresh() {}

void StderrLogDestination::writeLog(LogLevel level, const std::string& line)
{
   if (!accepts(level))
      return;
   std::cerr << line;
}

} // namespace log
} // namespace core
} // namespace tavrind
