/*
 * Builds the launcher's answer about what one user may run, reading each value from the profiles
 * object and asking no other source. The response function assembles the configuration entry, the
 * images and the constraints itself and leaves the limits to a helper, which turns numeric amounts
 * into text. The two text helpers decide how zero is shown: as empty text, or as a written number.
 * No state is kept between calls, so each answer reflects the profiles as they are passed in.
 */
#include "api/ClusterInfo.hpp"

#include <shared_core/SafeConvert.hpp>

#include <job_launcher/impls/Job.hpp>
#include "objects/KubernetesConstants.hpp"
#include "objects/UserProfiles.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Every amount in fixed notation with six decimals, GPU counts included.
std::string amountText(double amount)
{
   return core::safe_convert::numberToString(amount);
}

// A limit of 0 means none: its text is left empty.
std::string optionalAmountText(double amount)
{
   // The comparison is exact, so just zero becomes empty; a fraction such as 0.5 is still written
   // out.
   return amount == 0.0 ? std::string() : amountText(amount);
}

// The CPU and memory entries are present even when the profile sets no limit, with empty text in
// place of the amounts. A GPU entry, by contrast, appears only with a nonzero limit.
core::json::Array resourceLimits(const UserProfiles& profiles, const core::system::User& user)
{
   core::json::Array limits;
   limits.push_back(ResourceLimit(kCpuCountResource, optionalAmountText(profiles.cpuLimit(user)),
                                  optionalAmountText(profiles.defaultCpu(user)))
                       .toJson());
   limits.push_back(ResourceLimit(kMemoryResource, optionalAmountText(profiles.memoryLimit(user)),
                                  optionalAmountText(profiles.defaultMemory(user)))
                       .toJson());

   // GPUs are offered only where the profile allows some.
   const int nvidiaLimit = profiles.nvidiaGpuLimit(user);
   // Inside this branch the default goes through amountText, so a default of 0 GPUs is sent as a
   // written zero and not as empty text, which would read as no default.
   if (nvidiaLimit != 0)
      limits.push_back(ResourceLimit(kNvidiaGpuResource, amountText(nvidiaLimit),
                                     amountText(profiles.defaultNvidiaGpu(user)))
                          .toJson());
   const int amdLimit = profiles.amdGpuLimit(user);
   if (amdLimit != 0)
      limits.push_back(ResourceLimit(kAmdGpuResource, amountText(amdLimit),
                                     amountText(profiles.defaultAmdGpu(user)))
                          .toJson());
   return limits;
}

} // anonymous namespace

plugins::ClusterInfoResponse clusterInfoResponse(uint64_t requestId, uint64_t responseId,
                                                 const UserProfiles& profiles,
                                                 const core::system::User& user)
{
   JobConfig secret;
   secret.name = "secret";
   secret.valueType = "string";
   core::json::Array config;
   config.push_back(secret.toJson());

   core::json::Array images;
   for (const std::string& image : profiles.containerImages(user))
      images.push_back(image);

   core::json::Array constraints;
   for (const PlacementConstraint& constraint : profiles.placementConstraints(user))
      constraints.push_back(constraint.toJson());

   return plugins::ClusterInfoResponse(
      requestId, responseId, true, core::json::Array(), config, resourceLimits(profiles, user),
      images, profiles.defaultContainerImage(user), profiles.allowUnknownImages(user), constraints);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
