/*
 * PosixSched.hpp
 *
 * The set of CPUs on which the calling process may run, as one flag per CPU
 * index. The kernel set behind it holds CPUs 0 to 1023; flags from index 1024
 * on are ignored when setting and never set when reading.
 *
 * Affinity belongs to the whole process; any thread may call these, callers
 * serialise changes themselves.
 */
#ifndef CORE_SYSTEM_POSIX_SCHED_HPP
#define CORE_SYSTEM_POSIX_SCHED_HPP

#include <vector>

namespace tavrind {
namespace core {

class Error;

namespace system {

// Flag i is true when the process may run on CPU i.
using CpuAffinity = std::vector<bool>;

// The number of processors online, as sysconf reports it.
int onlineCpuCount();

// onlineCpuCount() flags, all false.
CpuAffinity makeEmptyCpuAffinity();

// True when no flag is set, an empty list included.
bool cpuAffinityIsEmpty(const CpuAffinity& cpus);

// Restricts the calling process to the CPUs whose flags are set.
Error setCpuAffinity(const CpuAffinity& cpus);

// One flag per online CPU; *pCpus is left alone on failure.
Error getCpuAffinity(CpuAffinity* pCpus);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
