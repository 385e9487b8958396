/*
 * The file of refused submissions as plugins share it: several memories on
 * one scratch path keep each other's refusals and leave each other's new
 * files alone, a write is on the disk (its new file, then the directory,
 * where its file system can flush one) before it counts, a stop during a
 * write leaves the last try to the writer, and a damaged time in the file
 * is left out at start-up instead of being computed with.
 */
#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include "objects/KubernetesConstants.hpp"
#include "watch/RefusedSubmissions.hpp"

#include "ApiFixture.hpp"
#include "HeldDirectoryLock.hpp"

namespace {
// The error this program's flock fails with, 0 to lock as usual.
std::atomic<int> g_flockFailure{0};

// What a test makes of this program's fsync; empty, it flushes as usual.
std::mutex g_fsyncMutex;
std::function<int(int fd)> g_fsyncWatch;

int flushForReal(int fd)
{
   return static_cast<int>(::syscall(SYS_fsync, fd));
}
} // namespace

// The test program's own flock, which the code under test calls instead of
// the C library's: it fails as a file system without locks makes it fail
// while a test asks for that.
extern "C" int flock(int fd, int operation) noexcept
{
   const int failure = g_flockFailure.load();
   if (failure != 0)
   {
      errno = failure;
      return -1;
   }
   return static_cast<int>(::syscall(SYS_flock, fd, operation));
}

// The test program's own fsync, likewise: a test sees each flush, and says
// what it returns, through a FlushWatch.
extern "C" int fsync(int fd)
{
   std::function<int(int)> watch;
   {
      std::lock_guard<std::mutex> lock(g_fsyncMutex);
      watch = g_fsyncWatch;
   }
   return watch ? watch(fd) : flushForReal(fd);
}

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using std::chrono::hours;
using std::chrono::minutes;

// One plugin's clocks: a steady clock of its own, and the UTC time that all
// plugins of the host share.
struct PluginClocks
{
   PluginClocks(RefusedSubmissions::SteadyTime start, ptime* shared) : steady(start), utc(shared) {}

   RefusedSubmissions::SteadyTime steady;
   ptime* utc;
   // Where its writes are retried; run only where a retry is expected.
   boost::asio::io_context io;

   std::unique_ptr<RefusedSubmissions> memory(std::size_t count = 100)
   {
      return std::unique_ptr<RefusedSubmissions>(new RefusedSubmissions(
         RefusedSubmissions::Limits{count, hours(1)}, [this] { return steady; },
         [this] { return *utc; }));
   }
};

std::string refusedFileText(const test::TempDir& dir, const std::string& name)
{
   std::ifstream in(dir.file(name));
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::string> namesInDirectory(const std::string& directory)
{
   std::set<std::string> names;
   DIR* listing = ::opendir(directory.c_str());
   if (!listing)
      return names;
   while (const struct dirent* entry = ::readdir(listing))
   {
      const std::string name = entry->d_name;
      if (name != "." && name != "..")
         names.insert(name);
   }
   ::closedir(listing);
   return names;
}

TEST(RefusedSubmissionsFileTest, TwoPluginsOnOnePathKeepEachOthersRefusals)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   // New files of other writers: under the name an earlier version used,
   // which may be that version's write under way, and under a name of this
   // one's form, which under the lock can only be a writer's that died
   // before its rename.
   dir.writeFile("refused-submissions.json.new", "another writer's");
   dir.writeFile("refused-submissions.json.new-Ab3dEf", "a dead writer's");

   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   PluginClocks first{RefusedSubmissions::SteadyTime() + hours(10), &utc};
   PluginClocks second{RefusedSubmissions::SteadyTime() + hours(500), &utc};
   std::unique_ptr<RefusedSubmissions> a = first.memory();
   std::unique_ptr<RefusedSubmissions> b = second.memory();
   // Both start before either has written.
   a->keepIn(path, first.io);
   b->keepIn(path, second.io);
   a->remember("a-1");
   b->remember("b-1");
   utc += boost::posix_time::minutes(10);
   first.steady += minutes(10);
   second.steady += minutes(10);
   a->remember("a-2");
   // Remembered by both: the later time counts.
   b->remember("a-1");
   EXPECT_FALSE(b->isRefused("a-2")) << "a plugin refuses only what it remembered itself";

   EXPECT_EQ((std::set<std::string>{"refused-submissions.json", "refused-submissions.json.new"}),
             namesInDirectory(dir.path()));
   EXPECT_EQ("another writer's", refusedFileText(dir, "refused-submissions.json.new"));

   // Restarted 55 minutes after the first refusals: every plugin's are
   // known, a-1 at the time the second plugin remembered it again.
   utc += boost::posix_time::minutes(45);
   PluginClocks restart{RefusedSubmissions::SteadyTime() + hours(3), &utc};
   std::unique_ptr<RefusedSubmissions> restarted = restart.memory();
   restarted->keepIn(path, restart.io);
   for (const char* key : {"a-1", "b-1", "a-2"})
      EXPECT_TRUE(restarted->isRefused(key)) << key;
   restart.steady += minutes(10);
   EXPECT_FALSE(restarted->isRefused("b-1")) << "65 minutes old";
   EXPECT_TRUE(restarted->isRefused("a-1")) << "55 minutes old";
   EXPECT_TRUE(restarted->isRefused("a-2"));
}

TEST(RefusedSubmissionsFileTest, AWriteKeepsOnlyWhatIsWithinTheAgeAndTheCount)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   PluginClocks first{RefusedSubmissions::SteadyTime() + hours(10), &utc};
   PluginClocks second{RefusedSubmissions::SteadyTime() + hours(20), &utc};
   std::unique_ptr<RefusedSubmissions> a = first.memory(3);
   std::unique_ptr<RefusedSubmissions> b = second.memory(3);
   a->keepIn(path, first.io);
   b->keepIn(path, second.io);
   a->remember("expired");
   utc += boost::posix_time::minutes(61);
   second.steady += minutes(61);
   for (const char* key : {"b-1", "b-2"})
      b->remember(key);
   const std::string text = refusedFileText(dir, "refused-submissions.json");
   EXPECT_EQ(std::string::npos, text.find("expired")) << text;
   // Over the count, the oldest go.
   for (const char* key : {"b-3", "b-4"})
      b->remember(key);
   PluginClocks restart{RefusedSubmissions::SteadyTime() + hours(3), &utc};
   std::unique_ptr<RefusedSubmissions> restarted = restart.memory(10);
   restarted->keepIn(path, restart.io);
   EXPECT_EQ(3u, restarted->size());
   EXPECT_FALSE(restarted->isRefused("b-1"));
   EXPECT_TRUE(restarted->isRefused("b-4"));
}

TEST(RefusedSubmissionsFileTest, WritesOfTwoPluginsAtOnceLoseNoEntry)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   constexpr int kEach = 40;
   std::vector<std::thread> plugins;
   for (const char* prefix : {"a-", "b-"})
   {
      plugins.emplace_back([&utc, &path, prefix] {
         PluginClocks clocks{RefusedSubmissions::SteadyTime() + hours(10), &utc};
         std::unique_ptr<RefusedSubmissions> memory = clocks.memory();
         memory->keepIn(path, clocks.io);
         for (int i = 0; i < kEach; ++i)
            memory->remember(prefix + std::to_string(i));
         // A write that met the other's lock is retried until the file
         // holds everything: then no retry is left to run.
         clocks.io.run();
      });
   }
   for (std::thread& plugin : plugins)
      plugin.join();

   PluginClocks restart{RefusedSubmissions::SteadyTime() + hours(3), &utc};
   std::unique_ptr<RefusedSubmissions> restarted = restart.memory();
   restarted->keepIn(path, restart.io);
   EXPECT_EQ(2u * kEach, restarted->size());
   EXPECT_EQ(1u, namesInDirectory(dir.path()).size()) << "the file only";
}

const RetryBackoff kQuickRetries{std::chrono::milliseconds(1), std::chrono::milliseconds(20)};

// One plugin's memory, kept in the file of a directory of its own and
// retried quickly.
struct KeptMemory
{
   KeptMemory()
      : clocks(RefusedSubmissions::SteadyTime() + hours(10), &utc), memory(clocks.memory())
   {
      memory->keepIn(path, clocks.io, kQuickRetries);
   }

   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   PluginClocks clocks;
   std::unique_ptr<RefusedSubmissions> memory;
};

size_t linesWith(const test::ScopedLogCapture& log, const std::string& text)
{
   const std::vector<std::string> lines = log.lines();
   return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST(RefusedSubmissionsFileTest, ALockHeldElsewhereDelaysTheFileAndNeitherTheRefusalNorItsCaller)
{
   KeptMemory kept;
   test::ScopedLogCapture log(core::log::LogLevel::INFO);

   test::HeldDirectoryLock held(kept.dir.path());
   // Each call tries the lock once and returns: a wait here would hold
   // this thread until the lock is let go, which it never is meanwhile.
   kept.memory->remember("s-1");
   kept.memory->rememberJob("copy", "uid-of-the-copy");
   EXPECT_TRUE(kept.memory->isRefused("s-1")) << "the memory is what is true";
   // The retries meet the lock too.
   kept.clocks.io.run_for(std::chrono::milliseconds(100));
   EXPECT_NE(0, ::access(kept.path.c_str(), F_OK));

   held.release();
   kept.clocks.io.restart();
   kept.clocks.io.run(); // until a retry has written everything
   const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
   EXPECT_NE(std::string::npos, text.find("\"s-1\"")) << text;
   EXPECT_NE(std::string::npos, text.find("uid-of-the-copy")) << text;
   EXPECT_EQ(0u, linesWith(log, "could not be kept"));
}

TEST(RefusedSubmissionsFileTest, AStopWithRefusalsUnwrittenEndsAtOnceAndSaysSoOnce)
{
   KeptMemory kept;
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);

   test::HeldDirectoryLock held(kept.dir.path());
   kept.memory->remember("s-1");
   kept.memory->stopKeeping();
   kept.memory->stopKeeping();
   EXPECT_EQ(1u, linesWith(log, "The refused submissions could not be kept in " + kept.path));

   // The retry armed before the stop writes nothing after it.
   held.release();
   kept.clocks.io.run();
   EXPECT_NE(0, ::access(kept.path.c_str(), F_OK));

   // A refusal after the stop makes a last try of its own, which says what
   // is lost when it fails and writes everything when it can.
   {
      test::HeldDirectoryLock again(kept.dir.path());
      kept.memory->remember("s-2");
      EXPECT_EQ(2u, linesWith(log, "The refused submissions could not be kept in " + kept.path));
   }
   kept.memory->remember("s-3");
   const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
   for (const char* id : {"\"s-1\"", "\"s-2\"", "\"s-3\""})
      EXPECT_NE(std::string::npos, text.find(id)) << text;
   EXPECT_EQ(2u, linesWith(log, "could not be kept"));
}

TEST(RefusedSubmissionsFileTest, AWriteThatFailsIsSaidOnceAndTheRetryThatWritesIsSaidToo)
{
   KeptMemory kept;
   test::ScopedLogCapture log(core::log::LogLevel::INFO);

   // A directory where the file belongs: no write can move the file there.
   ASSERT_EQ(0, ::mkdir(kept.path.c_str(), 0700));
   kept.memory->remember("s-1");
   kept.memory->remember("s-2");
   kept.clocks.io.run_for(std::chrono::milliseconds(100));
   EXPECT_EQ(1u, linesWith(log, "The refused submissions are not in " + kept.path + " yet"));
   EXPECT_EQ(0u, linesWith(log, "are in " + kept.path + " now"));

   ASSERT_EQ(0, ::rmdir(kept.path.c_str()));
   kept.clocks.io.restart();
   kept.clocks.io.run();
   EXPECT_EQ(1u, linesWith(log, "The refused submissions are in " + kept.path + " now"));
   const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
   EXPECT_NE(std::string::npos, text.find("\"s-2\"")) << text;
   EXPECT_EQ(0u, linesWith(log, "could not be kept"));
}

// What a flush in a watched directory is of.
enum class Flushed
{
   NewFile,
   Directory
};

// While it stands, each flush of the directory or of a file in it goes to
// the test's function, which returns what the flush returns (flushForReal
// flushes); other flushes go on as usual. The test's thread makes it and
// ends it once no write is under way; the function runs on the writer's.
class FlushWatch
{
public:
   typedef std::function<int(Flushed what, int fd)> Flush;

   FlushWatch(const std::string& directory, const Flush& flush)
   {
      char* real = ::realpath(directory.c_str(), nullptr);
      EXPECT_NE(nullptr, real) << directory;
      const std::string watched = real ? real : directory;
      std::free(real);
      std::lock_guard<std::mutex> lock(g_fsyncMutex);
      g_fsyncWatch = [watched, flush](int fd) {
         const std::string path = pathOf(fd);
         if (path == watched)
            return flush(Flushed::Directory, fd);
         if (path.compare(0, watched.size() + 1, watched + "/") == 0)
            return flush(Flushed::NewFile, fd);
         return flushForReal(fd);
      };
   }
   ~FlushWatch()
   {
      std::lock_guard<std::mutex> lock(g_fsyncMutex);
      g_fsyncWatch = nullptr;
   }
   FlushWatch(const FlushWatch&) = delete;
   FlushWatch& operator=(const FlushWatch&) = delete;

private:
   static std::string pathOf(int fd)
   {
      char path[PATH_MAX];
      const ssize_t size =
         ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof(path));
      return size < 0 ? std::string() : std::string(path, static_cast<std::size_t>(size));
   }
};

int failFlush(int failure)
{
   errno = failure;
   return -1;
}

// A write's flushes in order, each with what the file's name held when it
// came: the new file's data goes to the disk before its rename, and the
// directory after it, with locks or without them.
TEST(RefusedSubmissionsFileTest, AWriteFlushesItsNewFileAndThenTheDirectoryThatNamesIt)
{
   for (int failure : {0, ENOLCK})
   {
      SCOPED_TRACE(failure);
      KeptMemory kept;
      std::vector<std::string> flushes;
      FlushWatch watch(kept.dir.path(), [&](Flushed what, int fd) {
         const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
         flushes.push_back(std::string(what == Flushed::Directory ? "directory" : "new file") +
                           (text.find("\"s-1\"") != std::string::npos ? " after s-1" : " before"));
         return flushForReal(fd);
      });
      g_flockFailure = failure;
      kept.memory->remember("s-1");
      g_flockFailure = 0;
      EXPECT_EQ((std::vector<std::string>{"new file before", "directory after s-1"}), flushes);
   }
}

// A flush that fails is a write that failed: said once, tried again, and
// said again once a retry has written. EINVAL too, for the new file: only
// the directory's flush may be one that the file system cannot do.
TEST(RefusedSubmissionsFileTest, AFlushThatFailsIsAFailedWriteThatIsRetried)
{
   const struct
   {
      Flushed failing;
      int failure;
   } cases[] = {{Flushed::NewFile, EIO}, {Flushed::Directory, EIO}, {Flushed::NewFile, EINVAL}};
   for (const auto& entry : cases)
   {
      const Flushed failing = entry.failing;
      SCOPED_TRACE(
         std::string(failing == Flushed::Directory ? "the directory, " : "the new file, ") +
         std::to_string(entry.failure));
      KeptMemory kept;
      test::ScopedLogCapture log(core::log::LogLevel::INFO);
      std::atomic<bool> fail{true};
      FlushWatch watch(kept.dir.path(), [&](Flushed what, int fd) {
         return what == failing && fail ? failFlush(entry.failure) : flushForReal(fd);
      });
      kept.memory->remember("s-1");
      EXPECT_EQ(1u, linesWith(log, "The refused submissions are not in " + kept.path + " yet"));
      EXPECT_EQ(1u, linesWith(log, "Could not flush the"));

      fail = false;
      kept.clocks.io.run(); // until a retry has written everything
      EXPECT_EQ(1u, linesWith(log, "The refused submissions are in " + kept.path + " now"));
      const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
      EXPECT_NE(std::string::npos, text.find("\"s-1\"")) << text;
      EXPECT_EQ(1u, namesInDirectory(kept.dir.path()).size()) << "the file only";
   }
}

// A file system that cannot flush a directory answers its fsync with
// EINVAL, at every try: the file is in place, so the write is done, and
// that is said once however many writes meet it.
TEST(RefusedSubmissionsFileTest, ADirectoryThatCannotBeFlushedCountsTheWriteAsDoneAndSaysSoOnce)
{
   KeptMemory kept;
   test::ScopedLogCapture log(core::log::LogLevel::INFO);
   std::atomic<int> directoryFlushes{0};
   FlushWatch watch(kept.dir.path(), [&](Flushed what, int fd) {
      if (what != Flushed::Directory)
         return flushForReal(fd);
      ++directoryFlushes;
      return failFlush(EINVAL);
   });
   kept.memory->remember("s-1");
   kept.memory->remember("s-2");
   // A retry, armed, would come within the time.
   EXPECT_EQ(0u, kept.clocks.io.run_for(std::chrono::milliseconds(50))) << "nothing is retried";
   EXPECT_EQ(2, directoryFlushes.load());
   EXPECT_EQ(1u, linesWith(log, "The file system of " + kept.dir.path() +
                                   " cannot flush a directory: the refusals file is written "
                                   "without it"));
   EXPECT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
   const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
   EXPECT_NE(std::string::npos, text.find("\"s-2\"")) << text;

   // The stop finds everything written.
   kept.memory->stopKeeping();
   EXPECT_EQ(0u, linesWith(log, "could not be kept"));
   EXPECT_EQ(2, directoryFlushes.load());
}

// The stop comes while a write on another thread is held in its flush,
// finds the writer busy and returns; the write then fails, and the writer
// makes the stop's last try, which says what is lost only if it fails too.
TEST(RefusedSubmissionsFileTest, AStopDuringAWriteThatFailsLeavesTheLastTryToTheWriter)
{
   const struct
   {
      const char* name;
      bool lastTryFails;
   } cases[] = {{"the last try writes", false}, {"the last try fails too", true}};
   for (const auto& entry : cases)
   {
      SCOPED_TRACE(entry.name);
      KeptMemory kept;
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);
      test::Latch flushing(1);
      test::Latch stopped(1);
      std::atomic<int> fileFlushes{0};
      FlushWatch watch(kept.dir.path(), [&](Flushed what, int fd) {
         if (what == Flushed::Directory)
            return flushForReal(fd);
         if (fileFlushes++ == 0)
         {
            flushing.countDown();
            stopped.waitFor();
            return failFlush(EIO);
         }
         return entry.lastTryFails ? failFlush(EIO) : flushForReal(fd);
      });

      std::thread writer([&] { kept.memory->remember("s-1"); });
      const bool held = flushing.waitFor();
      kept.memory->stopKeeping();
      stopped.countDown();
      writer.join();
      ASSERT_TRUE(held);

      EXPECT_EQ(2, fileFlushes.load()) << "the write, then the last try";
      EXPECT_EQ(entry.lastTryFails ? 1u : 0u,
                linesWith(log, "The refused submissions could not be kept in " + kept.path));
      EXPECT_EQ(0u, linesWith(log, "yet: writing them is tried again"));
      const std::string text = refusedFileText(kept.dir, "refused-submissions.json");
      EXPECT_EQ(!entry.lastTryFails, text.find("\"s-1\"") != std::string::npos) << text;
   }
}

TEST(RefusedSubmissionsFileTest, AFileSystemWithoutLocksKeepsTheRefusalsAcrossARestartAndSaysSoOnce)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   for (int failure : {ENOLCK, EOPNOTSUPP, ENOSYS})
   {
      SCOPED_TRACE(failure);
      g_flockFailure = failure;
      PluginClocks clocks{RefusedSubmissions::SteadyTime() + hours(10), &utc};
      std::unique_ptr<RefusedSubmissions> memory = clocks.memory();
      memory->keepIn(path, clocks.io);
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);
      const std::string id = std::to_string(failure);
      memory->remember("s-" + id);
      memory->rememberJob("copy-" + id, "uid-" + id);
      memory->remember("t-" + id);
      g_flockFailure = 0;
      EXPECT_EQ(1u, linesWith(log, "has no file locks"));
      EXPECT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());

      PluginClocks restart{RefusedSubmissions::SteadyTime() + hours(3), &utc};
      std::unique_ptr<RefusedSubmissions> restarted = restart.memory();
      restarted->keepIn(path, restart.io);
      EXPECT_TRUE(restarted->isRefused("s-" + id));
      EXPECT_TRUE(restarted->isRefused("t-" + id));
      EXPECT_TRUE(restarted->isRefused(RefusedSubmissions::Refusal{"", "uid-" + id}));
   }
}

TEST(RefusedSubmissionsFileTest, AWriterRunningAsRootGivesTheFileToTheOwnerOfItsDirectory)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "Only root writes in a directory of another account";
   test::TempDir dir;
   ASSERT_EQ(0, ::chown(dir.path().c_str(), test::kUnprivilegedUserId, test::kUnprivilegedGroupId));
   const std::string path = dir.file("refused-submissions.json");
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");
   PluginClocks clocks{RefusedSubmissions::SteadyTime() + hours(10), &utc};
   std::unique_ptr<RefusedSubmissions> memory = clocks.memory();
   memory->keepIn(path, clocks.io);
   memory->remember("s-1");
   struct stat status = {};
   ASSERT_EQ(0, ::lstat(path.c_str(), &status));
   EXPECT_EQ(test::kUnprivilegedUserId, status.st_uid);
   EXPECT_EQ(test::kUnprivilegedGroupId, status.st_gid);
   EXPECT_EQ(0600u, status.st_mode & 0777u);
}

// Damaged times in the file that an earlier run left: each is left out at
// start-up with one WARNING, the entry beside it is kept, and start-up is
// answered.
TEST(RefusedSubmissionsFileTest, ADamagedTimeIsLeftOutAtStartUp)
{
   const int64_t now = (boost::posix_time::second_clock::universal_time() -
                        ptime(boost::gregorian::date(1970, 1, 1)))
                          .total_seconds();
   const struct
   {
      const char* name;
      std::string since;
   } damagedTimes[] = {
      {"far in the future", "100000000000000"},
      {"far in the future, as a real number", "1e14"},
      {"negative", "-86400"},
      {"beyond 64 bits", "100000000000000000000"},
      {"year 10000", "253402300800"},
      {"a day and an hour ahead", std::to_string(now + 25 * 3600)},
   };
   for (const auto& damaged : damagedTimes)
   {
      SCOPED_TRACE(damaged.name);
      test::ApiFixture fixture;
      fixture.dir.writeFile("refused-submissions.json",
                            R"({"refused":[{"key":"refused-earlier","since":)" +
                               std::to_string(now - 60) + R"(},{"key":"damaged","since":)" +
                               damaged.since + "}]}");
      for (const std::string submission : {"refused-earlier", "damaged"})
      {
         core::json::Object job = fixture.putClusterJob(submission + "-job");
         core::json::Object metadata = job["metadata"].getObject();
         core::json::Object labels;
         labels[kSubmissionIdLabel] = submission;
         metadata["labels"] = labels;
         job["metadata"] = metadata;
         fixture.cluster.put(test::kubernetes::Resource::Jobs, job);
      }

      test::ScopedLogCapture log(core::log::LogLevel::WARNING);
      core::Error error = fixture.start();
      ASSERT_FALSE(error) << error.asString();
      fixture.communicator->take();
      fixture.send<plugins::BootstrapRequest>(
         R"({"messageType":1,"requestId":1,"version":{"major":2,"minor":0,"patch":0}})");
      std::vector<core::json::Object> answers = fixture.waitForResponses(1);
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(plugins::BootstrapResponse::kType, answers[0]["messageType"].getInt());

      const std::vector<std::string> lines = log.lines();
      EXPECT_EQ(1, std::count_if(
                      lines.begin(), lines.end(),
                      [](const std::string& line) {
                         return line.find("Ignoring 1 entries of the refused submissions file") !=
                                std::string::npos;
                      }))
         << testing::PrintToString(lines);
      EXPECT_FALSE(log.contains("Damaged file"));
      EXPECT_TRUE(fixture.api->refusedSubmissions()->isRefused("refused-earlier"));
      EXPECT_FALSE(fixture.api->refusedSubmissions()->isRefused("damaged"));
      EXPECT_TRUE(test::eventually([&] {
         return test::requestCount(fixture.cluster, "DELETE", "/jobs/refused-earlier-job") == 1;
      }));
      EXPECT_TRUE(static_cast<bool>(fixture.job("damaged-job")));
      EXPECT_EQ(0u, test::requestCount(fixture.cluster, "DELETE", "/jobs/damaged-job"));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
