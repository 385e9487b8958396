/*
 * Util.hpp
 *
 * Which sections of a plugin's INI profile apply to a user: the "*" section,
 * the sections of the groups (level 1, "@" plus the group name) that the
 * user belongs to, and the user's own section (level 2). The profile picks
 * the winner among them by its own order of sections.
 *
 * No state and no lock; any thread may call them on a profile that no longer
 * changes. Nothing is cached: every call looks the groups up again.
 */
#ifndef JOB_LAUNCHER_IMPLS_UTIL_HPP
#define JOB_LAUNCHER_IMPLS_UTIL_HPP

#include <string>
#include <utility>
#include <vector>

namespace tavrind {
namespace core {
class ConfigProfile;
namespace system {
class User;
} // namespace system
} // namespace core

namespace job_launcher {
namespace impls {

// The profile's group sections whose group holds the user, in the profile's
// order. A group that cannot be looked up is logged and left out.
std::vector<std::string> getUserGroups(const core::ConfigProfile& profile,
                                       const core::system::User& user);

// (0, ""), (2, userName), then (1, group) for each group.
std::vector<std::pair<unsigned int, std::string>> getProfileLevels(
   const std::vector<std::string>& groups, const std::string& userName);

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
