/*
 * UserProfiles.hpp
 *
 * The per-user and per-group limits and defaults of the Kubernetes plugin,
 * from one INI file: the "*" section for every user, "@" plus a group name
 * for the group's members, a user name for that user; a later level wins,
 * and within the group level the section further down the file. Every value
 * is checked when the file is loaded, so the getters only log (and fall back
 * to what was resolved so far) when something unforeseen fails.
 *
 * Loaded once on the main thread before the thread pool runs, read-only
 * afterwards: the const getters run on any thread without a lock. Nothing is
 * cached; each getter looks the user's groups up again.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_USER_PROFILES_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_USER_PROFILES_HPP

#include <set>
#include <string>

#include <core/ConfigProfile.hpp>
#include <job_launcher/impls/Job.hpp>
#include "objects/JobJsonOverrides.hpp"
#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace system {
class User;
} // namespace system
} // namespace core

namespace job_launcher {
namespace impls {
namespace kubernetes {

class UserProfiles
{
public:
   UserProfiles();
   virtual ~UserProfiles();

   // Loads the file when one exists at the path; without one every user gets
   // the defaults.
   core::Error load(const std::string& path);

   std::set<std::string> containerImages(const core::system::User& user) const;
   std::string defaultContainerImage(const core::system::User& user) const;
   bool allowUnknownImages(const core::system::User& user) const;
   std::set<PlacementConstraint> placementConstraints(const core::system::User& user) const;
   double defaultCpu(const core::system::User& user) const;
   double defaultMemory(const core::system::User& user) const; // megabytes
   double cpuLimit(const core::system::User& user) const;
   double memoryLimit(const core::system::User& user) const; // megabytes
   double cpuRequestRatio(const core::system::User& user) const;
   double memoryRequestRatio(const core::system::User& user) const;
   int nvidiaGpuLimit(const core::system::User& user) const;
   int amdGpuLimit(const core::system::User& user) const;
   int defaultNvidiaGpu(const core::system::User& user) const;
   int defaultAmdGpu(const core::system::User& user) const;

   // The pairs of the user's "job-json-overrides", with their files read now;
   // on an error, the pairs before it.
   JobJsonOverrides jobJsonOverrides(const core::system::User& user) const;

private:
   template<typename T>
   T getValue(const std::string& key, const core::system::User& user, T value) const;

   core::ConfigProfile profile_;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
