/*
 * Gives a path, and on request the tree below it, to another user and that user's group. The path
 * itself is changed first and follows a symbolic link; the entries below are then visited one by
 * one through a shared helper that retries interrupted calls. The first failure ends the work, and
 * entries already changed keep their new owner.
 */
#include <shared_core/FilePath.hpp>

#include <cerrno>

#include <unistd.h>

#include <shared_core/system/User.hpp>

#include "FilePathImpl.hpp"

namespace tavrind {
namespace core {

namespace {

Error changeOwner(const std::string& path, uid_t user, gid_t group, bool followLinks,
                  const ErrorLocation& location)
{
   int result;
   do
   {
      result =
         followLinks ? ::chown(path.c_str(), user, group) : ::lchown(path.c_str(), user, group);
   } while (result == -1 && errno == EINTR);

   if (result == -1)
      return file_path_detail::errnoPathError(errno, path, location);
   return Success();
}

} // anonymous namespace

Error FilePath::changeOwnership(const system::User& newUser, bool recursive,
                                const RecursiveIterationFunction& shouldChown) const
{
   const uid_t user = newUser.getUserId();
   const gid_t group = newUser.getGroupId();

   Error error = changeOwner(getAbsolutePath(), user, group, true, ERROR_LOCATION);
   if (error)
      return error;

   if (!recursive || !isDirectory())
      return Success();

   // Entries are re-owned without following links, so a link planted in the
   // tree cannot hand its target to the new owner.
   Error firstFailure;
   Error walkError = getChildrenRecursive([&](int depth, const FilePath& entry) {
      if (shouldChown && !shouldChown(depth, entry))
         return true;
      // Holds success until a change fails; returning false then ends the walk, so a later success
      // cannot overwrite the error.
      firstFailure = changeOwner(entry.getAbsolutePath(), user, group, false, ERROR_LOCATION);
      return !firstFailure;
   });
   if (firstFailure)
      return firstFailure;
   return walkError;
}

} // namespace core
} // namespace tavrind
