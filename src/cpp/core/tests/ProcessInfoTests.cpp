/*
 * Tests process lookup, listing, descendant search, termination and start times on live children
 * rather than canned data, apart from a substitute for /proc/stat. A child that stays in the test
 * program's code reports an integer through a descriptor once it is set up, and the test reads
 * that report before it inspects the child. A child that execs is awaited with waitForExec for the
 * same reason. Listings are narrowed to a known pid, or searched for one, so that other processes
 * on the machine cannot change the result.
 */
#include <core/system/ProcessInfo.hpp>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/system/User.hpp>

#include <test_support/ForkedChild.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/TestChild.hpp>

#include <gtest/gtest.h>

#include "ChildProcessTestSupport.hpp"

namespace tavrind {
namespace core {
namespace system {
namespace {

using test::report;
using test::TestChild;

// A file that cannot be opened gives an empty string, so a caller polling a /proc path sees a
// vanished process as text without a match.
std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A process named "my prog" in a process group of its own.
void namedInOwnGroup(int fd)
{
   ::setpgid(0, 0);
   ::prctl(PR_SET_NAME, "my prog");
   // Sent last, so a parent that has read the 1 knows that the group and the name are already set.
   report(fd, 1);
}

// Starts a grandchild that dies with its parent and reports its pid; then
// reports the signal that ended the grandchild once it has ended.
void withGrandchild(int fd)
{
   // A failed fork gives -1, which is reported like a pid and fails the test's check for a
   // positive value.
   pid_t grandchild = ::fork();
   if (grandchild == 0)
   {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // pause() returns after a handled signal, and the loop keeps the grandchild from falling
      // through into the parent's code below.
      for (;;)
         ::pause();
   }
   // Must come before waitpid(), which blocks until the test has had the grandchild signalled.
   report(fd, grandchild);
   int status = 0;
   ::waitpid(grandchild, &status, 0);
   report(fd, WIFSIGNALED(status) ? WTERMSIG(status) : -1);
}

// Splits at NULs and keeps the piece after the last one: "prog\0-x\0" gives "prog", "-x" and "".
std::vector<std::string> ownCommandLine()
{
   std::string text = readFile("/proc/self/cmdline");
   std::vector<std::string> pieces;
   std::string::size_type start = 0;
   for (;;)
   {
      std::string::size_type pos = text.find('\0', start);
      // Without a further NUL, pos is npos and the oversized length is cut to the rest of the
      // text. After a trailing NUL, start equals the size, which substr() accepts and answers with
      // "".
      pieces.push_back(text.substr(start, pos - start));
      if (pos == std::string::npos)
         break;
      start = pos + 1;
   }
   return pieces;
}

std::string baseName(const std::string& path)
{
   std::string::size_type slash = path.rfind('/');
   return slash == std::string::npos ? path : path.substr(slash + 1);
}

ProcessFilter onlyPid(pid_t pid)
{
   return [pid](const ProcessInfo& info) { return info.pid == pid; };
}

TEST(ProcessInfoTest, ReadsOwnChildWithSpaceInCommandName)
{
   TestChild child(namedInOwnGroup);
   ASSERT_EQ(1, child.read());
   // The child reports before it reaches pause(): wait until it sleeps there.
   const std::string statPath = "/proc/" + std::to_string(child.pid()) + "/stat";
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
   // In /proc/<pid>/stat the state letter follows the parenthesised name. The space inside the
   // name would shift the fields for a reader that splits the line at blanks.
   while (readFile(statPath).find("(my prog) S ") == std::string::npos &&
          std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
   ASSERT_NE(std::string::npos, readFile(statPath).find("(my prog) S "));

   ProcessInfo info;
   ASSERT_FALSE(processInfo(child.pid(), &info));
   EXPECT_EQ(child.pid(), info.pid);
   EXPECT_EQ(::getpid(), info.ppid);
   EXPECT_EQ(child.pid(), info.pgrp);
   EXPECT_EQ("S", info.state);

   User owner;
   ASSERT_FALSE(User::getUserFromUserId(::geteuid(), owner));
   EXPECT_EQ(owner.getUsername(), info.username);

   // Without exec the child's command line is the test program's own, which
   // ends with a NUL: the last argument is empty.
   std::vector<std::string> commandLine = ownCommandLine();
   // Guarantees the program name and at least one further piece, so that begin() + 1 and
   // arguments.back() below are valid.
   ASSERT_GE(commandLine.size(), 2u);
   EXPECT_EQ(baseName(commandLine[0]), info.exe);
   EXPECT_EQ(std::vector<std::string>(commandLine.begin() + 1, commandLine.end()), info.arguments);
   EXPECT_EQ("", info.arguments.back());
}

TEST(ProcessInfoTest, ExeIsLastComponentOfFirstArgument)
{
   // The first parameter of execl is the file to run, the second becomes argument zero. Both
   // children run the same file, so "napper" below can only have come from argument zero.
   TestChild withPath([](int) { ::execl("/bin/sleep", "/bin/sleep", "30", nullptr); });
   TestChild withoutSlash([](int) { ::execl("/bin/sleep", "napper", "30", nullptr); });
   // Until exec has happened the child still shows the test program's command line.
   ASSERT_TRUE(withPath.waitForExec());
   ASSERT_TRUE(withoutSlash.waitForExec());

   ProcessInfo info;
   ASSERT_FALSE(processInfo(withPath.pid(), &info));
   EXPECT_EQ("sleep", info.exe);
   EXPECT_EQ((std::vector<std::string>{"30", ""}), info.arguments);

   ASSERT_FALSE(processInfo(withoutSlash.pid(), &info));
   EXPECT_EQ("napper", info.exe);
}

TEST(ProcessInfoTest, ListingNarrowsByExactExeAndFilter)
{
   TestChild napper([](int) { ::execl("/bin/sleep", "napper", "30", nullptr); });
   ASSERT_TRUE(napper.waitForExec());

   struct Case
   {
      std::string name;
      std::size_t count;
   };
   // An empty name matches any process. Otherwise the whole name must agree: different case, a
   // mere prefix and a longer name find nothing.
   const Case cases[] = {{"napper", 1}, {"", 1}, {"Napper", 0}, {"nappe", 0}, {"napper2", 0}};
   for (const Case& c : cases)
   {
      // Starts with one stale entry to show that the listing replaces the vector's contents;
      // appending would make each count one too high.
      std::vector<ProcessInfo> found = {ProcessInfo()};
      ASSERT_FALSE(processInfo(c.name, &found, true, onlyPid(napper.pid())));
      EXPECT_EQ(c.count, found.size()) << c.name;
   }

   std::vector<ProcessInfo> all;
   // An empty filter admits every process, and others named "napper" may be running, so only the
   // presence of this pid is checked.
   ASSERT_FALSE(processInfo("napper", &all, true, ProcessFilter()));
   std::vector<pid_t> found = pidsOf(all);
   EXPECT_NE(found.end(), std::find(found.begin(), found.end(), napper.pid()));
}

TEST(ProcessInfoTest, ProcessWithEmptyCommandLineFailsAndListingSkipsIt)
{
   // A zombie has an empty command line, as a kernel thread does.
   pid_t zombie = ::fork();
   ASSERT_GE(zombie, 0);
   if (zombie == 0)
      ::_exit(0);
   siginfo_t exited;
   // WEXITED waits for the end and WNOWAIT leaves the child unreaped, so it stays a zombie until
   // the waitpid() at the end of the test.
   ASSERT_EQ(0, ::waitid(P_PID, zombie, &exited, WEXITED | WNOWAIT));

   ProcessInfo info;
   info.exe = "unchanged";
   // The failure must leave the caller's object untouched, which the marker in exe shows.
   EXPECT_EQ(EPROTO, processInfo(zombie, &info).getCode());
   EXPECT_EQ("unchanged", info.exe);

   std::vector<ProcessInfo> found;
   {
      // With true as third argument the skipped process is not logged as an error; with false, in
      // the next block, it is. The call succeeds either way.
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      ASSERT_FALSE(processInfo("", &found, true, onlyPid(zombie)));
      EXPECT_TRUE(capture.lines().empty());
   }
   EXPECT_TRUE(found.empty());
   {
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      ASSERT_FALSE(processInfo("", &found, false, onlyPid(zombie)));
      EXPECT_FALSE(capture.lines().empty());
   }
   EXPECT_TRUE(found.empty());

   ::waitpid(zombie, nullptr, 0);
   // Reaping has removed the /proc entry, so the error changes from EPROTO to ENOENT.
   EXPECT_EQ(ENOENT, processInfo(zombie, &info).getCode());
}

TEST(ProcessInfoTest, DescendantsAndTheirTermination)
{
   TestChild child(withGrandchild);
   pid_t grandchild = child.read();
   ASSERT_GT(grandchild, 0);

   // Unlike the listing by name, getChildProcesses appends: the default entry, with pid 0, remains
   // in front of the grandchild.
   std::vector<ProcessInfo> descendants = {ProcessInfo()};
   ASSERT_FALSE(getChildProcesses(child.pid(), &descendants));
   EXPECT_EQ((std::vector<pid_t>{0, grandchild}), pidsOf(descendants));

   descendants.clear();
   // Without a pid the search starts at the calling process. A child is followed directly by its
   // own descendants, hence the look at the next element.
   ASSERT_FALSE(getChildProcesses(&descendants));
   std::vector<pid_t> own = pidsOf(descendants);
   auto childAt = std::find(own.begin(), own.end(), child.pid());
   ASSERT_NE(own.end(), childAt);
   ASSERT_NE(own.end(), childAt + 1);
   EXPECT_EQ(grandchild, *(childAt + 1));

   // Only descendants get the signal, not the child itself, which has to survive to reap the
   // grandchild and report. SIGUSR1 also differs from the SIGKILL that the grandchild would get if
   // its parent died.
   ASSERT_FALSE(terminateChildProcesses(child.pid(), SIGUSR1));
   EXPECT_EQ(SIGUSR1, child.read());
}

TEST(ProcessInfoTest, DescendantsOfProcessWithoutChildrenOrNotRunning)
{
   TestChild child(namedInOwnGroup);
   ASSERT_EQ(1, child.read());

   std::vector<ProcessInfo> descendants;
   ASSERT_FALSE(getChildProcesses(child.pid(), &descendants));
   EXPECT_TRUE(descendants.empty());

   // Above any pid the kernel hands out.
   ASSERT_FALSE(getChildProcesses(INT_MAX, &descendants));
   EXPECT_TRUE(descendants.empty());
   // Having nothing to signal counts as success.
   ASSERT_FALSE(terminateChildProcesses(INT_MAX, SIGTERM));

   EXPECT_EQ(EINVAL, getChildProcesses(child.pid(), nullptr).getCode());
}

TEST(ProcessInfoTest, CreationTimeOfFreshChild)
{
   using namespace boost::posix_time;
   const ptime before = second_clock::universal_time();
   TestChild child(namedInOwnGroup);
   ASSERT_EQ(1, child.read());

   ProcessInfo info;
   // The pid is all that creationTime() needs from the object; the rest is read from /proc.
   info.pid = child.pid();
   ptime started;
   ASSERT_FALSE(info.creationTime(&started));
   // second_clock drops fractions of a second and the kernel gives the boot time in whole seconds,
   // so a start time may seem slightly early or late. Two seconds on each side absorb that.
   EXPECT_LE(before - seconds(2), started);
   EXPECT_GE(second_clock::universal_time() + seconds(2), started);

   info.pid = INT_MAX;
   Error error = info.creationTime(&started);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("/proc/" + std::to_string(INT_MAX) + "/stat", error.getProperty("path"));
}

TEST(ProcessInfoTest, CreationTimeNeedsBootTime)
{
   // The forked child confines the mount namespace and the bind mount, so the test process keeps
   // the real /proc/stat.
   EXPECT_TRUE(test::runInChild([] {
      // A private mount namespace lets the case put its own file over /proc/stat.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      {
         GTEST_SKIP() << "no private mount namespace";
      }
      test::TempDir dir;
      const std::string fake = dir.file("stat");
      // The source of a bind mount must exist beforehand. The temporary stream closes, and so
      // flushes, at the end of the statement.
      std::ofstream(fake) << "cpu  1 2 3\n";
      if (::mount(fake.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) != 0)
         GTEST_SKIP() << "cannot bind over /proc/stat";

      ProcessInfo info;
      info.pid = ::getpid();
      boost::posix_time::ptime started;
      // In turn: no btime line, a zero, a missing value and a value that is not a number.
      const char* const unusable[] = {"cpu  1 2 3\nintr 0\n", "btime 0\n", "btime\n", "btime x\n"};
      for (const char* contents : unusable)
      {
         // Truncates and rewrites the same file in place, so the new contents show through the
         // mount at /proc/stat.
         std::ofstream(fake) << contents;
         Error error = info.creationTime(&started);
         EXPECT_EQ(EPROTO, error.getCode()) << contents;
         EXPECT_EQ("Unable to find btime in /proc/stat", error.getProperty("description"))
            << contents;
      }

      // Pieces split at tabs too; the start ticks are added to the boot time.
      std::ofstream(fake) << "cpu 1\nbtime\t1000000000\n";
      ASSERT_FALSE(info.creationTime(&started));
      EXPECT_LE(boost::posix_time::from_time_t(1000000000), started);
   }));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
