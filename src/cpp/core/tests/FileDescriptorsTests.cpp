/*
 * Checks the functions that list, close and redirect descriptors, along with the argument array
 * and the retry wrapper they are tested beside. Closing descriptors would upset the test process,
 * so those cases run in forked children, where each failed check has its own exit code. The cases
 * place descriptors at chosen numbers and then probe which ones are still open. For a child that
 * cannot list its own descriptors, the parent sends the numbers through a pipe as ints, with -1 as
 * the end marker.
 */
#include <core/system/FileDescriptors.hpp>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <sys/wait.h>

#include <core/system/ChildProcess.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/ProcessArgs.hpp>
#include <shared_core/Error.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

bool isOpen(int fd)
{
   // F_GETFD only reads the descriptor's flags, so the probe changes nothing, and it fails when
   // the number is not open.
   return ::fcntl(fd, F_GETFD) != -1;
}

// Runs the check in a forked child (whose descriptors it may close) and
// answers the check's result: 0 when every expectation held, else the
// number of the first one that failed.
int inChild(const std::function<int()>& check)
{
   Error error = forkAndRun(check, std::string());
   return error ? error.getCode() : 0;
}

// The exit code of the forked child, waited for at most 10 seconds (then it
// is killed and -1 answered).
int exitCodeOf(pid_t pid)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   int status = 0;
   // With WNOHANG a result of 0 means the child is still running, so the loop polls and can give
   // up at the deadline.
   while (::waitpid(pid, &status, WNOHANG) == 0)
   {
      if (std::chrono::steady_clock::now() > deadline)
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
         return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A fresh descriptor moved to the number wanted.
int openAt(int wanted)
{
   int fd = ::open("/dev/null", O_RDONLY);
   // Without this early return dup2 would do nothing, and the close below would then shut the very
   // descriptor that was wanted.
   if (fd == wanted)
      return fd;
   int moved = ::dup2(fd, wanted);
   ::close(fd);
   return moved;
}

TEST(ProcessArgsTest, CopiesStringsIntoNullTerminatedArray)
{
   std::vector<std::string> strings = {"prog", "", "two words"};
   ProcessArgs args(strings);
   // Changing the source afterwards shows that the array holds its own copies of the strings.
   strings[0] = "changed";
   ASSERT_EQ(3u, args.argCount());
   EXPECT_STREQ("prog", args.args()[0]);
   EXPECT_STREQ("", args.args()[1]);
   EXPECT_STREQ("two words", args.args()[2]);
   EXPECT_EQ(nullptr, args.args()[3]);

   ProcessArgs none({});
   EXPECT_EQ(0u, none.argCount());
   // With no arguments the array itself is null, not an array holding one null pointer.
   EXPECT_EQ(nullptr, none.args());
}

TEST(PosixCallTest, RetriesInterruptedCallsOnly)
{
   int calls = 0;
   auto interruptedTwice = [&calls]() -> int {
      // Calls 1 and 2 fail with EINTR and call 3 returns 7, so a correct retry makes exactly three
      // calls.
      if (++calls <= 2)
      {
         errno = EINTR;
         return -1;
      }
      return 7;
   };
   int result = 0;
   EXPECT_FALSE(posixCall(interruptedTwice, ERROR_LOCATION, &result));
   EXPECT_EQ(7, result);
   EXPECT_EQ(3, calls);

   calls = 0;
   auto failing = [&calls]() -> int {
      ++calls;
      errno = EBADF;
      return -1;
   };
   Error error = posixCall(failing, ERROR_LOCATION, &result);
   EXPECT_EQ(EBADF, error.getCode());
   // The raw return value is stored on failure too, replacing the 7 from before.
   EXPECT_EQ(-1, result);
   EXPECT_EQ(1, calls);

   calls = 0;
   EXPECT_EQ(7, posixCall(interruptedTwice));
}

TEST(FileDescriptorsTest, ListsOpenDescriptors)
{
   int fd = ::open("/dev/null", O_RDONLY);
   ASSERT_GE(fd, 3);
   // The number already in the vector must survive, since the function appends to the list instead
   // of replacing it.
   std::vector<std::uint32_t> fds = {4242};
   ASSERT_FALSE(getOpenFds(&fds));
   ::close(fd);
   EXPECT_EQ(4242u, fds[0]);
   for (std::uint32_t expected : {0u, 1u, 2u, static_cast<std::uint32_t>(fd)})
      EXPECT_NE(fds.end(), std::find(fds.begin(), fds.end(), expected)) << expected;

   // Linux process ids never get this high, so the directory under /proc cannot exist.
   Error error = getOpenFds(INT32_MAX, &fds);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("/proc/" + std::to_string(INT32_MAX) + "/fd", error.getProperty("path"));
}

TEST(FileDescriptorsTest, ClosesNonStandardOrAllDescriptors)
{
   EXPECT_EQ(0, inChild([] {
                int fd = openAt(40);
                if (fd != 40)
                   return 1;
                if (closeNonStdFileDescriptors())
                   return 2;
                if (isOpen(40))
                   return 3;
                if (!isOpen(0) || !isOpen(1) || !isOpen(2))
                   return 4;
                // This has to come last, because it takes the standard streams away as well.
                if (closeAllFileDescriptors())
                   return 5;
                return isOpen(0) || isOpen(1) || isOpen(2) ? 6 : 0;
             }));
}

TEST(FileDescriptorsTest, ClosesBelowLimitWithoutListing)
{
   struct rlimit limit;
   ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &limit));
   // Descriptor numbers stop one below the limit, so 1100 needs a limit of at least 1101.
   if (limit.rlim_cur <= 1100)
      GTEST_SKIP() << "the descriptor limit is too low for descriptor 1100";

   EXPECT_EQ(0, inChild([] {
                if (openAt(3) != 3 || openAt(1000) != 1000 || openAt(1100) != 1100)
                   return 1;
                // An infinite limit cannot be walked, so a finite bound takes its place. With 1000
                // closed and 1100 still open, that bound lies between 1001 and 1100.
                closeNonStdFileDescriptorsBelow(RLIM_INFINITY);
                if (isOpen(3) || isOpen(1000) || !isOpen(1100) || !isOpen(2))
                   return 2;
                if (openAt(5) != 5)
                   return 3;
                // The limit is exclusive and equals the first non-standard descriptor, so nothing
                // is closed.
                closeNonStdFileDescriptorsBelow(3);
                return isOpen(5) ? 0 : 4;
             }));
}

TEST(FileDescriptorsTest, ChildClosesWhatParentLists)
{
   // Opened before the fork so that the child inherits it and has something to close.
   ASSERT_EQ(50, openAt(50));
   int listPipe[2];
   ASSERT_EQ(0, ::pipe(listPipe));

   const pid_t pid = ::fork();
   ASSERT_GE(pid, 0);
   if (pid == 0)
   {
      ::close(listPipe[1]);
      // The child's copy of the write end is closed first, or a read could wait forever if the
      // parent stopped early. The exit code adds 1 if 50 is still open, 2 if the pipe was closed
      // and 4 if standard error was.
      closeFileDescriptorsFromParent(listPipe[0], 3, 1024);
      ::_exit((isOpen(50) ? 1 : 0) | (isOpen(listPipe[0]) ? 0 : 2) | (isOpen(2) ? 0 : 4));
   }
   ::close(listPipe[0]);
   ::close(50);
   EXPECT_FALSE(closeChildFileDescriptorsFrom(pid, listPipe[1], 3));
   ::close(listPipe[1]);
   EXPECT_EQ(0, exitCodeOf(pid));
}

TEST(FileDescriptorsTest, ListToChildThatHasGoneIsAnErrorNotASignal)
{
   // SIGPIPE keeps its default action here, so a raised one would end the
   // test process.
   struct sigaction previous;
   struct sigaction byDefault = {};
   byDefault.sa_handler = SIG_DFL;
   ASSERT_EQ(0, ::sigaction(SIGPIPE, &byDefault, &previous));

   int listPipe[2];
   ASSERT_EQ(0, ::pipe(listPipe));
   ::close(listPipe[0]);
   // Passing its own process id lets the listing succeed, so it is the write to a pipe without a
   // reader that fails.
   const Error error = closeChildFileDescriptorsFrom(::getpid(), listPipe[1], 3);
   ::close(listPipe[1]);
   EXPECT_EQ(EPIPE, error.getCode());

   sigset_t pending;
   sigpending(&pending);
   // A signal that was only blocked and left pending would strike later, once unblocked.
   EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
   ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST(FileDescriptorsTest, ChildFallsBackToWholeRangeWithoutList)
{
   struct Case
   {
      const char* name;
      std::vector<int> sent;
      int expectedOpen50;
   };
   // With nothing before the marker or the end of the pipe, the whole range from 3 to 63 is
   // closed, including 50. The list {60} closes 60 and leaves 50 open. In the last case 2 lies
   // below the start and must stay open.
   const Case cases[] = {
      {"end marker first", {-1}, 0},
      {"pipe closed early", {}, 0},
      {"list of one", {60, -1}, 1},
      {"listed below start and at limit", {2, 50, 60, 64, -1}, 0},
   };
   for (const Case& c : cases)
   {
      int listPipe[2];
      ASSERT_EQ(0, ::pipe(listPipe));
      for (int value : c.sent)
         ASSERT_EQ(static_cast<ssize_t>(sizeof(value)),
                   ::write(listPipe[1], &value, sizeof(value)));
      ::close(listPipe[1]);
      const int pipeFd = listPipe[0];
      const int expectedOpen50 = c.expectedOpen50;
      EXPECT_EQ(0, inChild([pipeFd, expectedOpen50] {
                   if (openAt(50) != 50 || openAt(60) != 60)
                      return 1;
                   closeFileDescriptorsFromParent(pipeFd, 3, 64);
                   if (isOpen(50) != (expectedOpen50 == 1))
                      return 2;
                   if (isOpen(60))
                      return 3;
                   // The pipe's descriptor may itself fall in the range being closed, yet it must
                   // remain open for the caller.
                   if (!isOpen(pipeFd) || !isOpen(0) || !isOpen(1) || !isOpen(2))
                      return 4;
                   return 0;
                }))
         << c.name;
      ::close(listPipe[0]);
   }
}

TEST(FileDescriptorsTest, StandardStreamsToDevNull)
{
   EXPECT_EQ(0, inChild([] {
                redirectStdStreamsToDevNull();
                for (int fd = 0; fd < 3; ++fd)
                {
                   // readlink writes no terminator, so the zeroed buffer with one byte held back
                   // supplies it.
                   char target[64] = {};
                   std::string link = "/proc/self/fd/" + std::to_string(fd);
                   if (::readlink(link.c_str(), target, sizeof(target) - 1) <= 0 ||
                       std::strcmp(target, "/dev/null") != 0)
                      return 1 + fd;
                }
                return 0;
             }));
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
