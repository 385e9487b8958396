/*
 * Converts between the kernel's CPU set and a list of flags indexed by CPU number, to read or
 * change the CPUs on which the calling thread may run.
 */
#include <core/system/PosixSched.hpp>

#include <cerrno>

#include <sched.h>
#include <unistd.h>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace system {

int onlineCpuCount()
{
   return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

CpuAffinity makeEmptyCpuAffinity()
{
   int count = onlineCpuCount();
   // sysconf returns -1 on failure, which would turn into a huge size here, so the list is left
   // empty instead.
   return CpuAffinity(count > 0 ? count : 0, false);
}

bool cpuAffinityIsEmpty(const CpuAffinity& cpus)
{
   for (bool selected : cpus)
   {
      if (selected)
         return false;
   }
   return true;
}

Error setCpuAffinity(const CpuAffinity& cpus)
{
   cpu_set_t cpuSet;
   CPU_ZERO(&cpuSet);
   // Flags from CPU_SETSIZE on have no bit in the set and are ignored.
   for (std::size_t i = 0; i < cpus.size() && i < CPU_SETSIZE; ++i)
   {
      if (cpus[i])
         CPU_SET(i, &cpuSet);
   }

   // Pid 0 means the calling thread. A set that selects no CPU is refused with EINVAL.
   if (::sched_setaffinity(0, sizeof(cpuSet), &cpuSet) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error getCpuAffinity(CpuAffinity* pCpus)
{
   cpu_set_t cpuSet;
   CPU_ZERO(&cpuSet);
   if (::sched_getaffinity(0, sizeof(cpuSet), &cpuSet) == -1)
      return systemError(errno, ERROR_LOCATION);

   pCpus->clear();
   int count = onlineCpuCount();
   for (int i = 0; i < count; ++i)
      pCpus->push_back(i < CPU_SETSIZE && CPU_ISSET(i, &cpuSet));
   return Success();
}

} // namespace system
} // namespace core
} // namespace tavrind
