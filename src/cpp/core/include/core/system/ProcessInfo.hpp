/*
 * ProcessInfo.hpp
 *
 * Other processes of the machine as /proc shows them: the record of one
 * process, the list of all processes (optionally narrowed by executable name
 * and a predicate), the descendants of a process and their termination by a
 * signal, and the start time of a process.
 *
 * No shared state: every call uses its own buffers and directory handle, so
 * any thread may call these at the same time. A process may disappear while
 * it is read, which gives ENOENT.
 */
#ifndef CORE_SYSTEM_PROCESS_INFO_HPP
#define CORE_SYSTEM_PROCESS_INFO_HPP

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace boost {
namespace posix_time {
class ptime;
} // namespace posix_time
} // namespace boost

namespace tavrind {
namespace core {

class Error;

namespace system {

// One process. A default record has the ids 0 and empty texts and lists.
struct ProcessInfo
{
   pid_t pid = 0;
   pid_t ppid = 0;
   pid_t pgrp = 0;

   // Login name of the owner of /proc/<pid>/cmdline.
   std::string username;

   // The last path component of the first command-line argument.
   std::string exe;

   // The state letter of the stat line.
   std::string state;

   // The command-line arguments after the first.
   std::vector<std::string> arguments;

   // The time at which process pid started (boot time plus its start ticks).
   Error creationTime(boost::posix_time::ptime* pCreationTime) const;
};

// True keeps the process; an empty filter keeps every process.
using ProcessFilter = std::function<bool(const ProcessInfo&)>;

// The record of process pid. ENOENT when it has no cmdline or stat file;
// EPROTO when its command line is empty (a kernel thread or a zombie) or its
// stat line is too short.
Error processInfo(pid_t pid, ProcessInfo* pInfo);

// Replaces *pInfo by the records of every process whose exe equals process
// (every process when process is empty) and that the filter keeps. A process
// that cannot be read is skipped, and logged unless suppressErrors is set.
Error processInfo(const std::string& process, std::vector<ProcessInfo>* pInfo, bool suppressErrors,
                  const ProcessFilter& filter);

// Appends every descendant of pid, depth first, each parent before its own
// descendants, at most 100 levels deep. Nothing when pid does not run.
Error getChildProcesses(pid_t pid, std::vector<ProcessInfo>* pOutProcesses);
Error getChildProcesses(std::vector<ProcessInfo>* pOutProcesses);

// Sends signal to every descendant of pid, parents first. A failed kill is
// logged and the others still get the signal.
Error terminateChildProcesses(pid_t pid, int signal);
Error terminateChildProcesses(int signal);
Error terminateChildProcesses();

} // namespace system
} // namespace core
} // namespace tavrind

#endif
