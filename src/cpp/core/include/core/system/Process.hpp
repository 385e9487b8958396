/*
 * Process.hpp
 *
 * Records shared by the code that runs child processes and by its callers.
 * ProcessResult is what a synchronous run of a child leaves behind: its whole
 * standard output and standard error and its exit status. A plain value owned
 * by its caller; used by one thread at a time.
 */
#ifndef CORE_SYSTEM_PROCESS_HPP
#define CORE_SYSTEM_PROCESS_HPP

#include <string>

namespace tavrind {
namespace core {
namespace system {

struct ProcessResult
{
   // Everything the child wrote to its standard output.
   std::string stdOut;

   // Everything the child wrote to its standard error.
   std::string stdErr;

   // The child's exit code when it exited normally, else the raw wait status;
   // -1 until a run sets it.
   int exitStatus = -1;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
