/*
 * Forks a child that runs a given body and lets the parent read integers from it through a pipe,
 * with time limits. report() writes in the child and read() collects in the parent. Both pipe ends
 * close on exec, so end of file doubles as the sign that the child has executed another program.
 * Destruction kills and reaps the child.
 */
#include <test_support/TestChild.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace tavrind {
namespace test {

namespace {

void writeAll(int fd, const void* data, std::size_t size)
{
   const char* bytes = static_cast<const char*>(data);
   while (size > 0)
   {
      ssize_t written = ::write(fd, bytes, size);
      if (written <= 0)
         return;
      bytes += written;
      size -= static_cast<std::size_t>(written);
   }
}

} // anonymous namespace

TestChild::TestChild(const std::function<void(int)>& body)
{
   int fds[2];
   if (::pipe2(fds, O_CLOEXEC) != 0)
      return;
   pid_ = ::fork();
   if (pid_ == 0)
   {
      ::close(fds[0]);
      body(fds[1]);
      // A body that returns must not run on into the parent's code, so the child sleeps until it
      // is killed.
      for (;;)
         ::pause();
   }
   ::close(fds[1]);
   // The parent's own write end is closed by now; left open, it would keep end of file from ever
   // arriving.
   fd_ = fds[0];
}

TestChild::~TestChild()
{
   if (pid_ > 0)
   {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
   }
   if (fd_ >= 0)
      ::close(fd_);
}

bool TestChild::waitReadable(std::chrono::steady_clock::time_point deadline)
{
   for (;;)
   {
      // Recomputed each round, so interrupted polls do not extend the deadline. A remainder below
      // one millisecond rounds to 0 and counts as expired.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
         return false;
      struct pollfd wait = {fd_, POLLIN, 0};
      int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
      if (ready > 0)
         return true;
      if (ready == -1 && errno != EINTR)
         return false;
   }
}

int TestChild::read(std::chrono::milliseconds timeout)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   int value = -1;
   char* bytes = reinterpret_cast<char*>(&value);
   std::size_t got = 0;
   // A read may deliver part of the integer: after 3 of 4 bytes, the next round asks for 1 more
   // under the same deadline.
   while (got < sizeof(value))
   {
      if (!waitReadable(deadline))
         return -1;
      ssize_t n = ::read(fd_, bytes + got, sizeof(value) - got);
      if (n <= 0)
         return -1;
      got += static_cast<std::size_t>(n);
   }
   return value;
}

bool TestChild::waitForExec(std::chrono::milliseconds timeout)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   char byte;
   for (;;)
   {
      if (!waitReadable(deadline))
         return false;
      if (::read(fd_, &byte, 1) <= 0)
         return true;
   }
}

void report(int fd, int value)
{
   writeAll(fd, &value, sizeof(value));
}

} // namespace test
} // namespace tavrind
