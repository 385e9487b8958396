#include "objects/ResourceUsage.hpp"

#include <boost/regex.hpp>

#include <shared_core/SafeConvert.hpp>

#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

double cpuUsagePercent(const std::string& cpu)
{
   // Units per percent of one core, by suffix; a text without one is in
   // cores. Dividing by the exact powers of ten keeps 250m at exactly 25.
   double unitsPerPercent = 0.0;
   if (!cpu.empty())
   {
      switch (cpu.back())
      {
         case 'm':
            unitsPerPercent = 1e1;
            break;
         case 'u':
            unitsPerPercent = 1e4;
            break;
         case 'n':
            unitsPerPercent = 1e7;
            break;
         default:
            break;
      }
   }
   if (unitsPerPercent == 0.0)
      return core::safe_convert::stringTo<double>(cpu, 0.0) * 100.0;
   return core::safe_convert::stringTo<double>(cpu.substr(0, cpu.size() - 1), 0.0) /
          unitsPerPercent;
}

bool memoryUsageMebibytes(const std::string& memory, double* pMebibytes)
{
   static const boost::regex pattern("([\\d]+)([EPGTMK])?([i])?$");

   boost::smatch match;
   if (!boost::regex_match(memory, match, pattern))
      return false;

   double bytes = core::safe_convert::stringTo<double>(match[1].str(), 0.0);
   if (match[2].matched)
      bytes *= quantityMultiplier(match[2].str() + match[3].str());
   *pMebibytes = bytes * 0.0009765625 * 0.0009765625;
   return true;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
