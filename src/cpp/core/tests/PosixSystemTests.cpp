/*
 * Checks process limits, privilege changes, process control and path look-ups, mostly by comparing
 * what the wrappers set or report with direct system calls. Much of this state belongs to the
 * whole process, and some of it, such as a lowered hard limit, cannot be put back without
 * privilege, so the tests that change limits, the umask or the environment do so in a child
 * through test::runInChild. The privilege tests take their accounts from kWorkerPasswd and
 * kWorkerGroups, and those that switch accounts are skipped without root. resolved() and osLimit()
 * supply expected values without using the code under test.
 */
#include <core/system/PosixSystem.hpp>

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include <core/FileInfo.hpp>
#include <core/system/PosixSched.hpp>
#include <core/system/ProcessInfo.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/AssertionWatch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/NssWrapper.hpp>
#include <test_support/StderrCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace {

// realpath with a null buffer allocates its result, which has to be freed here. On failure it
// returns null, which becomes an empty string because a std::string may not be built from null.
std::string resolved(const std::string& path)
{
   char* text = ::realpath(path.c_str(), nullptr);
   std::string result = text ? text : "";
   ::free(text);
   return result;
}

// The stream is a temporary that closes at the end of its statement, so the content is written
// before the mode changes and a mode such as 0444 does not get in the way. chmod sets the exact
// mode, whatever the umask.
void writeFile(const std::string& path, mode_t mode)
{
   std::ofstream(path) << "content";
   ::chmod(path.c_str(), mode);
}

rlimit osLimit(int resource)
{
   rlimit limit;
   ::getrlimit(resource, &limit);
   return limit;
}

// ---------------------------------------------------------------- limits

TEST(PosixSystemLimitsTest, EveryLimitReachesItsResource)
{
   test::runInChild([] {
      struct Case
      {
         ResourceLimit limit;
         int resource;
         RLimitType value;
      };
      // Distinct values, each harmless for the rest of the child's life; each
      // is lowered to the current hard limit, which may not be raised.
      const Case cases[] = {
         {MemoryLimit, RLIMIT_AS, RLIM_INFINITY - 1},
         {FilesLimit, RLIMIT_NOFILE, 4001},
         {UserProcessesLimit, RLIMIT_NPROC, 40002},
         {StackLimit, RLIMIT_STACK, RLimitType(1) << 30},
         {CoreLimit, RLIMIT_CORE, 40004},
         {MemlockLimit, RLIMIT_MEMLOCK, 40005},
         {CpuLimit, RLIMIT_CPU, 40006},
         {NiceLimit, RLIMIT_NICE, 7},
      };
      for (const Case& c : cases)
      {
         // With a hard limit of 1024 open files, for example, 4001 becomes 1024; with an unlimited
         // one it stays 4001.
         RLimitType value = std::min(c.value, osLimit(c.resource).rlim_max);
         ASSERT_FALSE(setResourceLimit(c.limit, value)) << c.resource;
         // The form with one value sets the soft and the hard limit alike.
         EXPECT_EQ(value, osLimit(c.resource).rlim_cur) << c.resource;
         EXPECT_EQ(value, osLimit(c.resource).rlim_max) << c.resource;

         RLimitType soft = 0, hard = 0;
         ASSERT_FALSE(getResourceLimit(c.limit, &soft, &hard)) << c.resource;
         EXPECT_EQ(value, soft) << c.resource;
         EXPECT_EQ(value, hard) << c.resource;
      }

      // The form with two values takes soft before hard. It asks for less than the 4001 of the
      // loop, and lowering a limit needs no privilege.
      ASSERT_FALSE(setResourceLimit(FilesLimit, 300, 400));
      EXPECT_EQ(300u, osLimit(RLIMIT_NOFILE).rlim_cur);
      EXPECT_EQ(400u, osLimit(RLIMIT_NOFILE).rlim_max);
   });
}

TEST(PosixSystemLimitsTest, InvalidLimitFailsBeforeAnySystemCall)
{
   // Needs no child, because an invalid limit must not change anything. The 11 and 22 are still
   // there afterwards, so this failure leaves the outputs unwritten.
   for (int value : {8, 100, -1})
   {
      ResourceLimit invalid = static_cast<ResourceLimit>(value);
      RLimitType soft = 11, hard = 22;
      EXPECT_EQ(EINVAL, getResourceLimit(invalid, &soft, &hard).getCode()) << value;
      EXPECT_EQ(11u, soft);
      EXPECT_EQ(22u, hard);
      EXPECT_EQ(EINVAL, setResourceLimit(invalid, 5).getCode()) << value;
      EXPECT_EQ(EINVAL, setResourceLimit(invalid, 5, 6).getCode()) << value;
   }
}

TEST(PosixSystemLimitsTest, CoreDumpReportShowsUnlimitedAndRestrictedSettings)
{
   if (osLimit(RLIMIT_CORE).rlim_max != RLIM_INFINITY)
      GTEST_SKIP() << "the hard core limit is not unlimited here and may not be raised";
   test::runInChild([] {
      ASSERT_FALSE(setResourceLimit(CoreLimit, RLIM_INFINITY));
      ASSERT_FALSE(enableCoreDumps());

      RLimitType soft = 0, hard = 0;
      ASSERT_FALSE(getResourceLimit(CoreLimit, &soft, &hard));
      // RLIM_INFINITY is the largest 64-bit value, 2^64 - 1, and the report prints it as a plain
      // number. Only exactly this value counts as unlimited; the one just below it does not.
      EXPECT_EQ(18446744073709551615ull, soft);
      EXPECT_EQ(18446744073709551615ull, hard);
      EXPECT_TRUE(isUnlimited(soft));
      EXPECT_FALSE(isUnlimited(0));
      EXPECT_FALSE(isUnlimited(RLIM_INFINITY - 1));

      EXPECT_EQ("Core Dumpable (before)\n"
                "  soft limit: 18446744073709551615\n"
                "  hard limit: 18446744073709551615\n"
                "  pr_get_dumpable: 1\n",
                test::captureStderr([] { printCoreDumpable("before"); }));

      // Comes last because a hard limit lowered to 0 cannot be raised again without privilege. The
      // dumpable flag goes to 0 along with the two limits.
      ASSERT_FALSE(restrictCoreDumps());
      EXPECT_EQ("Core Dumpable (after)\n"
                "  soft limit: 0\n"
                "  hard limit: 0\n"
                "  pr_get_dumpable: 0\n",
                test::captureStderr([] { printCoreDumpable("after"); }));
   });
}

TEST(PosixSystemLimitsTest, ProcessLimitsOfZeroChangeNothing)
{
   test::runInChild([] {
      // The same eight resources that EveryLimitReachesItsResource sets. They are read from the
      // system before and after, so a 0 taken at its word would show, for example as a CPU limit
      // of 0 seconds.
      const int resources[] = {RLIMIT_AS,   RLIMIT_NOFILE,  RLIMIT_NPROC, RLIMIT_STACK,
                               RLIMIT_CORE, RLIMIT_MEMLOCK, RLIMIT_CPU,   RLIMIT_NICE};
      std::vector<rlimit> before;
      for (int resource : resources)
         before.push_back(osLimit(resource));
      errno = 0;
      int priority = ::getpriority(PRIO_PROCESS, 0);
      CpuAffinity affinity;
      ASSERT_FALSE(getCpuAffinity(&affinity));

      test::ScopedLogCapture logs;
      setProcessLimits(ProcessLimits());

      for (std::size_t i = 0; i < before.size(); ++i)
      {
         EXPECT_EQ(before[i].rlim_cur, osLimit(resources[i]).rlim_cur) << resources[i];
         EXPECT_EQ(before[i].rlim_max, osLimit(resources[i]).rlim_max) << resources[i];
      }
      EXPECT_EQ(priority, ::getpriority(PRIO_PROCESS, 0));
      CpuAffinity after;
      ASSERT_FALSE(getCpuAffinity(&after));
      EXPECT_EQ(affinity, after);
      // The empty log shows in addition that no setting was tried and reported as failing.
      EXPECT_TRUE(logs.lines().empty());
   });
}

TEST(PosixSystemLimitsTest, FailingLimitIsLoggedAndTheOthersStillApply)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to set up a process that may not raise its limits";
   test::runInChild([] {
      // A process that may not raise its address-space limit again (to a
      // limit that no sanitiser's reservations can reach).
      const RLimitType memoryLimit = RLIM_INFINITY - 1;
      rlimit memory = {memoryLimit, memoryLimit};
      ASSERT_EQ(0, ::setrlimit(RLIMIT_AS, &memory));
      // The groups go first and the user id last: once the user id is no longer 0, the process may
      // not change its groups. Real, effective and saved ids are all replaced, so no root id is
      // left to return to.
      ASSERT_EQ(0, ::setgroups(0, nullptr));
      ASSERT_EQ(0, ::setresgid(65534, 65534, 65534));
      ASSERT_EQ(0, ::setresuid(65534, 65534, 65534));

      CpuAffinity current;
      ASSERT_FALSE(getCpuAffinity(&current));
      CpuAffinity firstCpu(current.size(), false);
      // Picks the first CPU the process may use: with {false, true, true} the search stops at
      // index 1 and only that flag is set.
      firstCpu[std::find(current.begin(), current.end(), true) - current.begin()] = true;

      ProcessLimits limits;
      // One above the hard limit set earlier, so this raise is refused with EPERM.
      limits.memoryLimitBytes = RLIM_INFINITY;
      limits.stackLimitBytes = 1 << 24;
      limits.filesLimit = 64;
      // A higher nice value means a lower priority, which an ordinary user may ask for.
      limits.priority = 5;
      limits.cpuAffinity = firstCpu;

      test::ScopedLogCapture logs(log::LogLevel::ERROR);
      setProcessLimits(limits);

      // The single line belongs to the memory limit; the checks that follow show that the other
      // settings took effect all the same.
      ASSERT_EQ(1u, logs.lines().size());
      EXPECT_NE(std::string::npos, logs.lines()[0].find("Operation not permitted"))
         << logs.lines()[0];
      EXPECT_EQ(memoryLimit, osLimit(RLIMIT_AS).rlim_max);
      EXPECT_EQ(RLimitType(1) << 24, osLimit(RLIMIT_STACK).rlim_cur);
      EXPECT_EQ(64u, osLimit(RLIMIT_NOFILE).rlim_cur);
      EXPECT_EQ(5, ::getpriority(PRIO_PROCESS, 0));
      CpuAffinity applied;
      ASSERT_FALSE(getCpuAffinity(&applied));
      EXPECT_EQ(firstCpu, applied);
   });
}

// ------------------------------------------------------------ privileges

const std::string kWorkerPasswd = "root:x:0:0:root:/root:/bin/sh\n"
                                  "worker:x:2001:3001::/home/worker:/bin/sh\n";
// The primary group 3001 of worker comes from the passwd text and lists no members, while 3005
// names worker as a member. A full switch therefore has to end with exactly these two groups.
const std::string kWorkerGroups = "root:x:0:\n"
                                  "workers:x:3001:\n"
                                  "extra:x:3005:worker\n";

TEST(PosixSystemPrivilegesTest, PermanentDropSetsEveryIdAndCannotBeUndone)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "changing to another account needs root";
   TAVRIND_RUN_WITH_NSS_WRAPPER(kWorkerPasswd, kWorkerGroups);

   ASSERT_FALSE(permanentlyDropPriv("worker"));

   // The saved id counts as much as the others: if it stayed 0, the process could make itself root
   // again with seteuid.
   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   ASSERT_EQ(0, ::getresuid(&ruid, &euid, &suid));
   ASSERT_EQ(0, ::getresgid(&rgid, &egid, &sgid));
   EXPECT_EQ(std::vector<uid_t>({2001, 2001, 2001}), std::vector<uid_t>({ruid, euid, suid}));
   EXPECT_EQ(std::vector<gid_t>({3001, 3001, 3001}), std::vector<gid_t>({rgid, egid, sgid}));
   EXPECT_FALSE(realUserIsRoot());
   EXPECT_FALSE(effectiveUserIsRoot());

   // A size of 0 makes getgroups return just the count, which sizes the array for the second call.
   // The list is sorted because its order is not fixed.
   std::vector<gid_t> groups(::getgroups(0, nullptr));
   groups.resize(::getgroups(groups.size(), groups.data()));
   std::sort(groups.begin(), groups.end());
   EXPECT_EQ(std::vector<gid_t>({3001, 3005}), groups);

   // None of the three user ids is 0 any more, so the kernel refuses the way back and the
   // effective id stays 2001.
   Error error = restoreRoot();
   EXPECT_EQ(EPERM, error.getCode());
   EXPECT_EQ(2001u, ::geteuid());
}

TEST(PosixSystemPrivilegesTest, TemporaryDropIsUndoneByRestorePriv)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "changing to another account needs root";
   TAVRIND_RUN_WITH_NSS_WRAPPER(kWorkerPasswd, kWorkerGroups);

   ASSERT_FALSE(temporarilyDropPriv("worker"));
   // The effective id changes while the real one stays root, which leaves the way back that
   // restorePriv() takes.
   EXPECT_EQ(2001u, effectiveUserId());
   EXPECT_TRUE(realUserIsRoot());
   EXPECT_FALSE(effectiveUserIsRoot());
   // With the effective id 2001 the answer is yes for 2002 and no for 2001, so the argument works
   // as an exclusive bound, and the real root id does not count.
   EXPECT_TRUE(currentUserIsPrivileged(2002));
   EXPECT_FALSE(currentUserIsPrivileged(2001));

   ASSERT_FALSE(restorePriv());
   EXPECT_TRUE(effectiveUserIsRoot());
   EXPECT_EQ(0u, ::getegid());
}

TEST(PosixSystemPrivilegesTest, UnknownAccountIsTheLookUpsErrorAndChangesNothing)
{
   TAVRIND_RUN_WITH_NSS_WRAPPER(kWorkerPasswd, kWorkerGroups);

   uid_t euid = ::geteuid();
   // Needs no root, because the look-up fails before any id is changed. Both calls are made while
   // the list is built, before the loop body first runs.
   for (Error error : {temporarilyDropPriv("no-such-user"), permanentlyDropPriv("no-such-user")})
   {
      EXPECT_EQ(ENOENT, error.getCode());
      EXPECT_EQ("User not found.", error.getProperty("description"));
      EXPECT_EQ("no-such-user", error.getProperty("user-value"));
   }
   EXPECT_EQ(euid, ::geteuid());
}

TEST(PosixSystemPrivilegesTest, UsernameIsTheUserVariable)
{
   // Works in a child so that the test program keeps its own USER. An unset variable gives an
   // empty name, not an error.
   test::runInChild([] {
      ::setenv("USER", "someone", 1);
      EXPECT_EQ("someone", username());
      ::unsetenv("USER");
      EXPECT_EQ("", username());
   });
}

// -------------------------------------------------------------- processes

pid_t forkPausedChild()
{
   // The child sleeps until a signal ends it, so the caller has to kill it and wait for it. _exit
   // leaves without running the test program's exit handlers or flushing its copied buffers. A
   // failed fork returns -1, which the caller has to check.
   pid_t pid = ::fork();
   if (pid == 0)
   {
      ::pause();
      ::_exit(0);
   }
   return pid;
}

TEST(PosixSystemProcessTest, KilledChildStopsRunning)
{
   pid_t child = forkPausedChild();
   ASSERT_GT(child, 0);
   EXPECT_TRUE(isProcessRunning(child));
   EXPECT_TRUE(isProcessRunning(currentProcessId()));

   ASSERT_FALSE(killProcess(child));
   int status = 0;
   // Until it is waited for, a killed child stays as a zombie that still accepts signals, so the
   // ESRCH below needs this wait first.
   ASSERT_EQ(child, ::waitpid(child, &status, 0));
   EXPECT_TRUE(WIFSIGNALED(status));
   // killProcess without a signal argument sends SIGTERM.
   EXPECT_EQ(SIGTERM, WTERMSIG(status));

   EXPECT_FALSE(isProcessRunning(child));
   EXPECT_EQ(ESRCH, killProcess(child, SIGKILL).getCode());
}

TEST(PosixSystemProcessTest, ProcessThatMayNotBeSignalledCountsAsNotRunning)
{
   test::runAsUnprivilegedUser([] {
      // Process 1 belongs to root and exists in every pid namespace.
      EXPECT_FALSE(isProcessRunning(1));
      // Signal 0 delivers nothing and only checks existence and permission; EPERM means that the
      // process is there but may not be signalled. isProcessRunning answers false all the same, so
      // false does not prove that a process is gone.
      EXPECT_EQ(EPERM, killProcess(1, 0).getCode());
   });
}

TEST(PosixSystemProcessTest, WaitingEndsWithTheChildAndSucceedsForNonChildren)
{
   pid_t child = ::fork();
   ASSERT_GE(child, 0);
   if (child == 0)
      ::_exit(3);

   // The exit code 3 is no failure of the wait itself. The wait also reaps the child, so the look
   // that follows finds no process.
   EXPECT_FALSE(waitForProcessExit(child));
   EXPECT_FALSE(isProcessRunning(child));

   // Already reaped, never a child, and a pid that does not exist.
   EXPECT_FALSE(waitForProcessExit(child));
   EXPECT_FALSE(waitForProcessExit(::getppid()));
   EXPECT_FALSE(waitForProcessExit(INT_MAX));
}

TEST(PosixSystemProcessTest, SystemInformationCountsCoresAndLoads)
{
   SysInfo info;
   // An impossible count, so the check below shows that the field was written.
   info.cores = -5;
   ASSERT_FALSE(systemInformation(&info));
   EXPECT_EQ(::sysconf(_SC_NPROCESSORS_ONLN), info.cores);
   for (double load : {info.load1, info.load5, info.load15})
   {
      EXPECT_TRUE(std::isfinite(load));
      EXPECT_GE(load, 0.0);
   }
}

TEST(PosixSystemProcessTest, UMaskIsSetForKnownValuesOnly)
{
   test::runInChild([] {
      setUMask(UMaskOthersReadOnly);
      // umask returns the old mask while setting a new one, so this reads the result and also
      // resets the mask to 0 before the next case.
      EXPECT_EQ(022u, ::umask(0));
      setUMask(UMaskOthersNoAccess);
      EXPECT_EQ(027u, ::umask(0));

      ::umask(077);
      test::ScopedLogCapture logs(log::LogLevel::WARNING);
      test::ExpectedAssertions expected;
      // 2 is not a known value: one failed assertion is logged and the mask stays 077. Both logs
      // and expected have to be in place before this call, which triggers the assertion.
      setUMask(static_cast<UMask>(2));
      EXPECT_EQ(077u, ::umask(077));
      ASSERT_EQ(1u, logs.lines().size());
      EXPECT_NE(std::string::npos, logs.lines()[0].find("ASSERTION FAILED: false"))
         << logs.lines()[0];
   });
}

TEST(PosixSystemProcessTest, PermissionDeniedIsTheSystemErrorEacces)
{
   EXPECT_TRUE(isPermissionDeniedError(systemError(EACCES, ERROR_LOCATION)));
   EXPECT_TRUE(isPermissionDeniedError(systemError(EACCES, "with a description", ERROR_LOCATION)));
   // Code and category both have to match: this one fails on the code, the next on the name other.
   EXPECT_FALSE(isPermissionDeniedError(systemError(EPERM, ERROR_LOCATION)));
   EXPECT_FALSE(isPermissionDeniedError(Error("other", EACCES, ERROR_LOCATION)));
   EXPECT_FALSE(isPermissionDeniedError(Success()));
}

TEST(PosixSystemProcessTest, ProcessInfoPrintsPidAndOwner)
{
   ProcessInfo info;
   info.pid = 1234;
   info.username = "alice";
   std::ostringstream os;
   os << info;
   EXPECT_EQ("1234 - alice", os.str());
}

// ------------------------------------------------------------------ paths

TEST(PosixSystemPathsTest, RealPathFollowsEveryLink)
{
   test::TempDir dir;
   writeFile(dir.file("target"), 0644);
   ASSERT_EQ(0, ::symlink(dir.file("target").c_str(), dir.file("second").c_str()));
   // A relative link is resolved from the directory that holds it, so first leads to second and on
   // through an absolute link to target.
   ASSERT_EQ(0, ::symlink("second", dir.file("first").c_str()));
   // The temporary directory may itself lie behind a link, so the expected path is resolved too.
   std::string expected = resolved(dir.file("target"));

   FilePath fromPath, fromText;
   ASSERT_FALSE(realPath(FilePath(dir.file("first")), &fromPath));
   ASSERT_FALSE(realPath(dir.file("first"), &fromText));
   EXPECT_EQ(expected, fromPath.getAbsolutePath());
   EXPECT_EQ(expected, fromText.getAbsolutePath());
}

TEST(PosixSystemPathsTest, RealPathOfAMissingComponentFailsWithThePath)
{
   test::TempDir dir;
   std::string missing = dir.file("missing/file");
   // Holds a path from the start, so that an output touched on failure would show.
   FilePath out("/unchanged");

   Error error = realPath(FilePath(missing), &out);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(missing, error.getProperty("path"));

   error = realPath(missing, &out);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(missing, error.getProperty("path"));
   EXPECT_EQ("/unchanged", out.getAbsolutePath());
}

TEST(PosixSystemPathsTest, ExecutableAndInstallPathsComeFromProcSelfExe)
{
   std::string expected = resolved("/proc/self/exe");

   FilePath executable;
   // Neither the path here nor the argv below names the running program, yet both forms find it,
   // so the arguments do not decide the result.
   ASSERT_FALSE(executablePath("/not/the/program", &executable));
   EXPECT_EQ(expected, executable.getAbsolutePath());

   const char* argv[] = {"bogus-name", nullptr};
   FilePath fromArgs;
   ASSERT_FALSE(executablePath(1, argv, &fromArgs));
   EXPECT_EQ(expected, fromArgs.getAbsolutePath());

   FilePath install;
   // The relative path is applied to the directory of the executable: for /x/bin/tests it gives
   // /x. The expected side is resolved because the result no longer contains the two dots.
   ASSERT_FALSE(installPath("..", "ignored", &install));
   EXPECT_EQ(resolved(executable.getParent().getAbsolutePath() + "/.."), install.getAbsolutePath());

   EXPECT_EQ(ENOENT, installPath("no-such-directory", nullptr, &install).getCode());
}

TEST(PosixSystemPathsTest, SettingsPathIsTheLowerCasedDotNameInTheHome)
{
   // With false as the last argument nothing is created, so the home need not exist.
   EXPECT_EQ("/home/u/.myapp",
             userSettingsPath(FilePath("/home/u"), "MyApp", false).getAbsolutePath());

   test::TempDir dir;
   FilePath created = userSettingsPath(FilePath(dir.path()), "Tool", true);
   EXPECT_EQ(dir.file(".tool"), created.getAbsolutePath());
   EXPECT_TRUE(created.isDirectory());

   // Lives to the end of the test, so the counts add up: 1 after the name that leads outside, 2
   // after the failed creation.
   test::ScopedLogCapture logs(log::LogLevel::ERROR);
   // A name that leads outside the home directory gives the home itself.
   EXPECT_EQ(dir.path(), userSettingsPath(FilePath(dir.path()), "./../x", false).getAbsolutePath());
   EXPECT_EQ(1u, logs.lines().size());

   // A directory that cannot be created is logged and the path still given.
   writeFile(dir.file("file"), 0644);
   // The given home is a plain file, so not even root can create a directory below it.
   EXPECT_EQ(dir.file("file/.app"),
             userSettingsPath(FilePath(dir.file("file")), "App", true).getAbsolutePath());
   EXPECT_EQ(2u, logs.lines().size());
}

TEST(PosixSystemPathsTest, HiddenFilesHaveANameStartingWithADot)
{
   struct Case
   {
      const char* path;
      bool hidden;
   };
   // A trailing slash counts as hidden although b has no dot, and so do . and .. as last elements,
   // while the root and an empty path do not. A dot later in the name makes no difference.
   const Case cases[] = {
      {"/a/.", true},         {"/a/..", true}, {".profile", true}, {"/home/u/.config", true},
      {"/a/b/", true},        {"", false},     {"/", false},       {"/a/b.c", false},
      {"archive.tar", false},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.hidden, isHiddenFile(FilePath(c.path))) << c.path;
      EXPECT_EQ(c.hidden, isHiddenFile(FileInfo(c.path, false, false))) << c.path;
   }
}

TEST(PosixSystemPathsTest, MissingPathIsNotReadOnlyAndIsLogged)
{
   test::TempDir dir;
   test::ScopedLogCapture logs(log::LogLevel::ERROR);
   // The false answer does not mean that the path is writable; the log line is what tells a failed
   // check from a real no.
   EXPECT_FALSE(isReadOnly(FilePath(dir.file("missing"))));
   ASSERT_EQ(1u, logs.lines().size());
   EXPECT_NE(std::string::npos, logs.lines()[0].find(dir.file("missing"))) << logs.lines()[0];
}

TEST(PosixSystemPathsTest, FileWithoutWritePermissionIsReadOnly)
{
   test::TempDir dir;
   ::chmod(dir.path().c_str(), 0755);
   writeFile(dir.file("locked"), 0444);
   writeFile(dir.file("open"), 0666);
   // Permission bits do not hold root back, so the check runs as an ordinary user. That user has
   // to get through the directory to reach the files, which is why its mode is 0755.
   test::runAsUnprivilegedUser([&dir] {
      EXPECT_TRUE(isReadOnly(FilePath(dir.file("locked"))));
      EXPECT_FALSE(isReadOnly(FilePath(dir.file("open"))));
   });
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
