/*
 * Works out which levels of a configuration profile apply to a user: everyone's, the user's own
 * and those of the user's groups. The group list from getUserGroups is meant as input to
 * getProfileLevels.
 */
#include <job_launcher/impls/Util.hpp>

#include <core/ConfigProfile.hpp>
#include <core/system/PosixSystem.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

const unsigned int kAllUsersLevel = 0;
const unsigned int kGroupLevel = 1;
const unsigned int kUserLevel = 2;

} // anonymous namespace

// Only groups named in the profile are checked, not all the user's groups. A failed lookup is
// logged and counts as not belonging, so one bad group does not hide the others.
std::vector<std::string> getUserGroups(const core::ConfigProfile& profile,
                                       const core::system::User& user)
{
   std::vector<std::string> groups;
   for (const std::string& group : profile.getLevelNames(kGroupLevel))
   {
      bool belongs = false;
      core::Error error = core::system::userBelongsToGroup(user, group, &belongs);
      if (error)
      {
         error.addProperty("description", "Cannot not query group information for group " + group);
         core::log::logError(error, ERROR_LOCATION);
         continue;
      }
      if (belongs)
         groups.push_back(group);
   }
   return groups;
}

std::vector<std::pair<unsigned int, std::string>> getProfileLevels(
   const std::vector<std::string>& groups, const std::string& userName)
{
   // User "u" with groups "a" and "b" yields (0, ""), (2, "u"), (1, "a"), (1, "b"): the number
   // gives the level, not the position.
   std::vector<std::pair<unsigned int, std::string>> levels = {{kAllUsersLevel, std::string()},
                                                               {kUserLevel, userName}};
   for (const std::string& group : groups)
      levels.emplace_back(kGroupLevel, group);
   return levels;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
