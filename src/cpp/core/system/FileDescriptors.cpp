#include <core/system/FileDescriptors.hpp>

#include <fcntl.h>
#include <csignal>
#include <pthread.h>
#include <ctime>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include <boost/lexical_cast.hpp>

#include <core/system/Environment.hpp>
#include <core/system/FileScanner.hpp>
#include <core/system/PosixCall.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// The descriptor limit that an unlimited value stands for.
constexpr RLimitType kUnlimitedFdLimit = 1024;

RLimitType effectiveFdLimit(RLimitType fdLimit)
{
   return fdLimit == RLIM_INFINITY ? kUnlimitedFdLimit : fdLimit;
}

// Closes [first, end) except skip. Async-signal-safe.
void closeRange(RLimitType first, RLimitType end, int skip)
{
   for (RLimitType fd = first; fd < end; ++fd)
      if (static_cast<int>(fd) != skip)
         detail::closeWithRetry(static_cast<int>(fd));
}

Error closeFileDescriptorsFrom(std::uint32_t fdStart)
{
   std::vector<std::uint32_t> fds;
   Error error = getOpenFds(&fds);
   if (error)
      return error;

   for (std::uint32_t fd : fds)
   {
      if (fd < fdStart)
         continue;
      if (::close(static_cast<int>(fd)) != 0 && errno != EBADF)
         return systemError(errno, ERROR_LOCATION);
   }
   return Success();
}

void logOnFailure(int result)
{
   if (result == -1)
      log::logError(systemError(errno, ERROR_LOCATION));
}

} // anonymous namespace

Error getOpenFds(PidType pid, std::vector<std::uint32_t>* pFds)
{
   const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
   FileInfoTree tree(FileInfo(directory, true, false));
   Error error = scanFiles(tree.root(), FileScannerOptions(), &tree);
   if (error)
      return error;

   for (const FileInfoTree::Node& child : tree.root()->children)
   {
      const std::string& path = child.info.absolutePath();
      std::uint32_t fd;
      if (boost::conversion::try_lexical_convert(path.substr(path.rfind('/') + 1), fd))
         pFds->push_back(fd);
   }
   return Success();
}

Error getOpenFds(std::vector<std::uint32_t>* pFds)
{
   return getOpenFds(::getpid(), pFds);
}

Error closeAllFileDescriptors()
{
   return closeFileDescriptorsFrom(0);
}

Error closeNonStdFileDescriptors()
{
   return closeFileDescriptorsFrom(3);
}

void closeNonStdFileDescriptorsBelow(RLimitType fdLimit)
{
   closeRange(3, effectiveFdLimit(fdLimit), -1);
}

void closeStdFileDescriptors()
{
   ::close(STDIN_FILENO);
   ::close(STDOUT_FILENO);
   ::close(STDERR_FILENO);
}

void attachStdFileDescriptorsToDevNull()
{
   int fd = ::open("/dev/null", O_RDWR);
   logOnFailure(fd);
   logOnFailure(::dup(fd));
   logOnFailure(::dup(fd));
}

void redirectStdStreamsToDevNull()
{
   closeStdFileDescriptors();
   attachStdFileDescriptorsToDevNull();
   std::ios::sync_with_stdio(true);
}

namespace {

// Blocks SIGPIPE on the calling thread for its lifetime; a SIGPIPE raised by
// a write meanwhile is taken from the pending set before the mask is restored,
// unless one was already pending when the block began.
class ScopedSigpipeBlock
{
public:
   ScopedSigpipeBlock()
   {
      sigemptyset(&sigpipe_);
      sigaddset(&sigpipe_, SIGPIPE);
      sigset_t pending;
      sigpending(&pending);
      wasPending_ = sigismember(&pending, SIGPIPE) == 1;
      blocked_ = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
   }

   ~ScopedSigpipeBlock()
   {
      if (!blocked_)
         return;
      sigset_t pending;
      sigpending(&pending);
      if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1)
      {
         const timespec noWait = {0, 0};
         while (::sigtimedwait(&sigpipe_, nullptr, &noWait) == -1 && errno == EINTR)
         {}
      }
      ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
   }

   ScopedSigpipeBlock(const ScopedSigpipeBlock&) = delete;
   ScopedSigpipeBlock& operator=(const ScopedSigpipeBlock&) = delete;

private:
   sigset_t sigpipe_;
   sigset_t previous_;
   bool wasPending_ = false;
   bool blocked_ = false;
};

} // anonymous namespace

Error closeChildFileDescriptorsFrom(PidType childPid, int pipeFd, std::uint32_t /*fdStart*/)
{
   std::vector<std::uint32_t> fds;
   Error error = getOpenFds(childPid, &fds);
   if (error)
   {
      log::logErrorAsDebug(error);
      fds.clear();
   }

   // A child that ends before it has read the list (a failed user switch,
   // say) closes the pipe: that must come back as EPIPE, not as a SIGPIPE
   // that ends this process.
   ScopedSigpipeBlock sigpipeBlock;
   auto send = [pipeFd](int value) {
      return posixCall([&] { return ::write(pipeFd, &value, sizeof(value)); }, ERROR_LOCATION);
   };
   for (std::uint32_t fd : fds)
   {
      error = send(static_cast<int>(fd));
      if (error)
         return error;
   }
   return send(-1);
}

void closeFileDescriptorsFromParent(int pipeFd, std::uint32_t fdStart, RLimitType fdLimit)
{
   const RLimitType limit = effectiveFdLimit(fdLimit);
   bool receivedAny = false;
   for (;;)
   {
      int fd = -1;
      ssize_t got = ::read(pipeFd, &fd, sizeof(fd));
      if (got == -1 && (errno == EINTR || errno == EAGAIN))
         continue;
      if (got != static_cast<ssize_t>(sizeof(fd)))
         break;
      if (fd == -1)
      {
         if (receivedAny)
            return;
         break;
      }
      receivedAny = true;
      const std::uint32_t number = static_cast<std::uint32_t>(fd);
      if (number < fdStart || fd == pipeFd || number >= limit)
         continue;
      detail::closeWithRetry(fd);
   }

   // The list did not come through: close the whole range instead. Nothing
   // below fdStart is touched, also when there is no pipe to spare.
   closeRange(fdStart, limit, pipeFd);
}

} // namespace system
} // namespace core
} // namespace tavrind
