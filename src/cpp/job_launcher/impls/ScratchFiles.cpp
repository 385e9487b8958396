#include <job_launcher/impls/ScratchFiles.hpp>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <shared_core/FilePath.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

core::Error scratchFileError(int value, const std::string& what, const std::string& path)
{
   core::Error error = core::systemError(value, what, ERROR_LOCATION);
   error.addProperty("path", path);
   return error;
}

} // anonymous namespace

core::Error giveScratchFile(const core::FilePath& scratchPath, const std::string& name,
                            const core::system::User& user)
{
   const std::string path = scratchPath.completeChildPath(name).getAbsolutePath();
   // Opened without following a symlink and without waiting on a FIFO;
   // its kind is then read from the file opened, not from the name.
   const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
   if (fd < 0)
   {
      if (errno == ENOENT)
         return core::Success();
      return scratchFileError(errno, "Could not open the file", path);
   }
   struct stat status = {};
   core::Error error;
   if (::fstat(fd, &status) != 0)
      error = scratchFileError(errno, "Could not examine the file", path);
   else if (!S_ISREG(status.st_mode) || status.st_nlink != 1)
      error = scratchFileError(EPERM, "Not a regular file with one link", path);
   else if (::fchown(fd, user.getUserId(), user.getGroupId()) != 0)
      error = scratchFileError(errno, "Could not change the file's owner", path);
   ::close(fd);
   return error;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
