/*
 * Subprocesses.hpp
 *
 * Two questions about another process: its current working directory, and
 * its direct children with their command names. Both read /proc and fall
 * back to the lsof and pgrep tools where /proc is absent.
 *
 * No shared state: every call uses its own buffers and, for the tools, its
 * own synchronous child, so any thread may call these at the same time (the
 * tool forms block until the tool exits). Nothing here fails: what cannot
 * be found gives an empty answer, and unexpected failures are logged.
 */
#ifndef CORE_SYSTEM_SUBPROCESSES_HPP
#define CORE_SYSTEM_SUBPROCESSES_HPP

#include <string>
#include <vector>

#include <core/system/PosixSystem.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {
namespace system {

// One direct child process: its pid and its command name as the source
// reports it.
struct SubprocInfo
{
   PidType pid = -1;
   std::string exe;
};

// The resolved cwd link under /proc (lsof without /proc); empty when it
// cannot be found.
FilePath currentWorkingDir(PidType pid);
FilePath currentWorkingDirViaProcFs(PidType pid);
FilePath currentWorkingDirViaLsof(PidType pid);

// The processes whose parent is pid, from the /proc stat lines (pgrep
// without /proc).
std::vector<SubprocInfo> getSubprocesses(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
