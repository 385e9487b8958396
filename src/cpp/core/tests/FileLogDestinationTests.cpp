#include <core/FileLogDestination.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <shared_core/Logger.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace core {
namespace log {
namespace {

using test::Latch;
using test::TempDir;

constexpr double kBytesPerMegabyte = 1048576.0;

bool exists(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0;
}

std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   std::ostringstream content;
   content << in.rdbuf();
   return content.str();
}

void writeFile(const std::string& path, const std::string& content)
{
   std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

FileLogOptions optionsWithLimit(const std::string& directory, double bytes, bool rotate = true)
{
   return FileLogOptions(FilePath(directory), "666", bytes / kBytesPerMegabyte, rotate, false);
}

TEST(FileLogDestinationTest, RotatesAtExactlyTheLimitAndNotOneByteBelow)
{
   struct Case
   {
      std::size_t existing;
      bool rotated;
   };
   for (const Case& c : {Case{100, true}, Case{99, false}, Case{101, true}})
   {
      TempDir dir;
      const std::string earlier(c.existing, 'x');
      writeFile(dir.file("prog.log"), earlier);
      FileLogDestination destination(7, LogLevel::DEBUG, "prog", optionsWithLimit(dir.path(), 100));
      destination.writeLog(LogLevel::INFO, "new line\n");

      if (c.rotated)
      {
         EXPECT_TRUE(earlier == readFile(dir.file("prog.old.log"))) << c.existing;
         EXPECT_EQ("new line\n", readFile(dir.file("prog.log"))) << c.existing;
      }
      else
      {
         EXPECT_FALSE(exists(dir.file("prog.old.log"))) << c.existing;
         EXPECT_TRUE(earlier + "new line\n" == readFile(dir.file("prog.log"))) << c.existing;
      }
   }
}

mode_t modeOf(const std::string& path)
{
   struct stat info;
   if (::stat(path.c_str(), &info) != 0)
      return 0;
   return info.st_mode & 07777;
}

TEST(FileLogDestinationTest, LogFilesAreCreatedForTheirOwnerOnlyWhateverTheUmask)
{
   // Under the usual umask a plain creation gives 0644: every local user
   // could read job environments in a debug log.
   for (mode_t umask : {mode_t(022), mode_t(0), mode_t(0177)})
   {
      SCOPED_TRACE(umask);
      TempDir dir;
      const mode_t before = ::umask(umask);
      {
         FileLogDestination destination(3, LogLevel::INFO, "launcher",
                                        optionsWithLimit(dir.path(), 30));
         destination.writeLog(LogLevel::INFO, "first line, long enough to rotate\n");
         destination.writeLog(LogLevel::INFO, "second line, rotated\n");
      }
      ::umask(before);
      EXPECT_EQ(0600u, modeOf(dir.file("launcher.log")));
      EXPECT_EQ(0600u, modeOf(dir.file("launcher.old.log")));
      EXPECT_EQ("second line, rotated\n", readFile(dir.file("launcher.log")));
   }

   // A file that is already there keeps the mode its owner gave it.
   TempDir dir;
   writeFile(dir.file("launcher.log"), "kept\n");
   ASSERT_EQ(0, ::chmod(dir.file("launcher.log").c_str(), 0640));
   FileLogDestination destination(3, LogLevel::INFO, "launcher",
                                  FileLogOptions(FilePath(dir.path())));
   destination.writeLog(LogLevel::INFO, "appended\n");
   EXPECT_EQ(0640u, modeOf(dir.file("launcher.log")));
   EXPECT_EQ("kept\nappended\n", readFile(dir.file("launcher.log")));
}

TEST(FileLogDestinationTest, DefaultLimitRotatesTwoMegabytesReplacingTheOldGeneration)
{
   TempDir dir;
   const std::string earlier(2097152, 'e');
   writeFile(dir.file("launcher.log"), earlier);
   writeFile(dir.file("launcher.old.log"), "previous generation\n");

   FileLogDestination destination(3, LogLevel::INFO, "launcher",
                                  FileLogOptions(FilePath(dir.path())));
   EXPECT_EQ(3u, destination.getId());
   destination.writeLog(LogLevel::ERROR, "after rotation\n");
   destination.writeLog(LogLevel::WARNING, "and another\n");

   EXPECT_TRUE(earlier == readFile(dir.file("launcher.old.log")));
   EXPECT_EQ("after rotation\nand another\n", readFile(dir.file("launcher.log")));
}

TEST(FileLogDestinationTest, WithoutRotationTheFileGrowsPastTheLimit)
{
   TempDir dir;
   FileLogDestination destination(3, LogLevel::DEBUG, "p",
                                  optionsWithLimit(dir.path(), 4, /*rotate=*/false));
   for (const char* line : {"first line\n", "second line\n", "third line\n"})
      destination.writeLog(LogLevel::DEBUG, line);
   EXPECT_EQ("first line\nsecond line\nthird line\n", readFile(dir.file("p.log")));
   EXPECT_FALSE(exists(dir.file("p.old.log")));
}

TEST(FileLogDestinationTest, ALimitOfZeroDropsEveryLineButCreatesTheFile)
{
   TempDir dir;
   FileLogDestination destination(3, LogLevel::DEBUG, "p", optionsWithLimit(dir.path(), 0));
   destination.writeLog(LogLevel::INFO, "dropped\n");
   destination.writeLog(LogLevel::INFO, "dropped too\n");
   ASSERT_TRUE(exists(dir.file("p.log")));
   EXPECT_EQ("", readFile(dir.file("p.log")));
   EXPECT_EQ("", readFile(dir.file("p.old.log")));
}

TEST(FileLogDestinationTest, LinesAboveTheLevelTouchNothing)
{
   TempDir dir;
   FileLogDestination destination(3, LogLevel::WARNING, "p", FileLogOptions(FilePath(dir.path())));
   destination.writeLog(LogLevel::INFO, "too detailed\n");
   destination.writeLog(LogLevel::DEBUG, "too detailed\n");
   EXPECT_FALSE(exists(dir.file("p.log")));
}

TEST(FileLogDestinationTest, CreatesItsDirectoryAndRecreatesARemovedFile)
{
   TempDir dir;
   const std::string logDir = dir.file("nested/logs");
   FileLogDestination destination(3, LogLevel::DEBUG, "p", FileLogOptions(FilePath(logDir)));
   EXPECT_TRUE(exists(logDir));

   destination.writeLog(LogLevel::INFO, "one\n");
   ASSERT_EQ(0, ::unlink((logDir + "/p.log").c_str()));
   destination.writeLog(LogLevel::INFO, "two\n");
   EXPECT_EQ("two\n", readFile(logDir + "/p.log"));

   // Another process moving the file aside does not keep lines going there.
   ASSERT_EQ(0, ::rename((logDir + "/p.log").c_str(), (logDir + "/moved.log").c_str()));
   destination.writeLog(LogLevel::INFO, "three\n");
   destination.refresh();
   destination.writeLog(LogLevel::INFO, "four\n");
   EXPECT_EQ("two\n", readFile(logDir + "/moved.log"));
   EXPECT_EQ("three\nfour\n", readFile(logDir + "/p.log"));
}

// Runs the writes with no descriptor left to open: the process's limit is
// lowered to its lowest free descriptor, so every open fails with EMFILE,
// and raised again right after. Nothing else runs in that window, since the
// sanitizers need descriptors too (UBSan's type check probes memory through
// a pipe and, given none, reports a fault that is not there). True when the
// window really had no descriptor left.
bool withNoDescriptorLeft(const std::function<void()>& writes)
{
   rlimit before;
   if (::getrlimit(RLIMIT_NOFILE, &before) != 0)
      return false;
   const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
   if (lowestFree < 0)
      return false;
   ::close(lowestFree);
   rlimit exhausted = before;
   exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
   if (::setrlimit(RLIMIT_NOFILE, &exhausted) != 0)
      return false;

   writes();
   const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
   const bool noneLeft = probe < 0 && errno == EMFILE;

   ::setrlimit(RLIMIT_NOFILE, &before);
   if (probe >= 0)
      ::close(probe);
   return noneLeft;
}

TEST(FileLogDestinationTest, WithNoDescriptorLeftLinesGoToTheStreamStillOpen)
{
   struct Case
   {
      const char* name;
      double limitBytes;
      // Run with descriptors to spare, before the lines written without.
      std::function<void(FileLogDestination&, const TempDir&)> before;
      std::vector<std::pair<std::string, std::string>> files;
   };
   const Case cases[] = {
      {"lines after a first one",
       1e6,
       [](FileLogDestination& d, const TempDir&) { d.writeLog(LogLevel::INFO, "first\n"); },
       {{"p.log", "first\nsecond\nthird\nlast\n"}, {"p.old.log", ""}}},
      // No fresh file to go on in: the full one takes the lines past the
      // limit and is rotated by the first line that can open a new one.
      {"a full file",
       20,
       [](FileLogDestination& d, const TempDir&) {
          d.writeLog(LogLevel::INFO, "first, at the limit\n");
       },
       {{"p.old.log", "first, at the limit\nsecond\nthird\n"}, {"p.log", "last\n"}}},
      // The open stream follows the file that was moved away; the reopen
      // that can succeed again makes a new one.
      {"a file moved away",
       1e6,
       [](FileLogDestination& d, const TempDir& dir) {
          d.writeLog(LogLevel::INFO, "first\n");
          ASSERT_EQ(0, ::rename(dir.file("p.log").c_str(), dir.file("moved.log").c_str()));
       },
       {{"moved.log", "first\nsecond\nthird\n"}, {"p.log", "last\n"}}},
      // With no stream to go to the lines are lost, and nothing else is.
      {"no stream ever open",
       1e6,
       [](FileLogDestination&, const TempDir&) {},
       {{"p.log", "last\n"}}},
   };

   EXPECT_TRUE(test::runInChild([&] {
      {
         // UBSan checks each dynamic type once and then remembers it, and
         // that first check needs a descriptor. Two lines written here, the
         // second replacing the first one's stream, meet every type that
         // the writes without a descriptor meet.
         TempDir dir;
         FileLogDestination destination(3, LogLevel::DEBUG, "p",
                                        FileLogOptions(FilePath(dir.path())));
         destination.writeLog(LogLevel::INFO, "one\n");
         destination.writeLog(LogLevel::INFO, "two\n");
      }
      for (const Case& c : cases)
      {
         SCOPED_TRACE(c.name);
         TempDir dir;
         FileLogDestination destination(3, LogLevel::DEBUG, "p",
                                        optionsWithLimit(dir.path(), c.limitBytes));
         c.before(destination, dir);
         EXPECT_TRUE(withNoDescriptorLeft([&] {
            destination.writeLog(LogLevel::INFO, "second\n");
            destination.writeLog(LogLevel::INFO, "third\n");
         }));
         destination.writeLog(LogLevel::INFO, "last\n");
         for (const auto& file : c.files)
            EXPECT_EQ(file.second, readFile(dir.file(file.first))) << file.first;
      }
   }));
}

// Lines of the form "<thread> <index> <padding>", one per write.
std::string numberedLine(int thread, int index)
{
   return "thread " + std::to_string(thread) + " line " + std::to_string(index) + " " +
          std::string(40, 'a' + thread) + "\n";
}

TEST(FileLogDestinationTest, ConcurrentLinesAreNeitherTornNorLost)
{
   TempDir dir;
   const std::string section = "file-concurrent";
   auto destination = std::make_shared<FileLogDestination>(2001, LogLevel::DEBUG, "concurrent",
                                                           FileLogOptions(FilePath(dir.path())));
   addLogDestination(destination, section);

   constexpr int kThreads = 8;
   constexpr int kLines = 1000;
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back([t, &section] {
         for (int i = 0; i < kLines; ++i)
            logInfoMessage(numberedLine(t, i).substr(0, numberedLine(t, i).size() - 1), section);
      });
   }
   for (std::thread& thread : threads)
      thread.join();
   removeLogDestination(2001, section);

   std::istringstream content(readFile(dir.file("concurrent.log")));
   std::set<std::string> seen;
   std::string line;
   int count = 0;
   while (std::getline(content, line))
   {
      ++count;
      const std::string::size_type start = line.find(" INFO thread ");
      ASSERT_NE(std::string::npos, start) << line;
      const std::string message = line.substr(start + 6) + "\n";
      int thread = -1, index = -1;
      ASSERT_EQ(2, std::sscanf(message.c_str(), "thread %d line %d", &thread, &index)) << line;
      EXPECT_EQ(numberedLine(thread, index), message) << line;
      seen.insert(message);
   }
   EXPECT_EQ(kThreads * kLines, count);
   EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), seen.size());
}

// Takes the directory away in one step: removing it entry by entry would
// race with a writer that re-creates its file between the entries, leaving
// the directory in place.
void removeDirectoryAtOnce(const std::string& dir)
{
   const std::string moved = dir + ".removed";
   ASSERT_EQ(0, ::rename(dir.c_str(), moved.c_str()));
   std::error_code ignored;
   std::filesystem::remove_all(moved, ignored);
}

// Eight threads log through the logger while the directory goes away under
// them. Every call must return, the file destination must drop what it
// cannot write, and nothing may be reported from inside it (a report would
// re-enter the logger and the destination).
void logWhileTheDirectoryBreaks(const std::string& logDir, const std::function<void()>& breakIt)
{
   const std::string section = "file-broken";
   auto file = std::make_shared<FileLogDestination>(2002, LogLevel::DEBUG, "broken",
                                                    FileLogOptions(FilePath(logDir)));
   test::ScopedLogCapture capture(LogLevel::DEBUG, 2003, section);
   addLogDestination(file, section);

   constexpr int kThreads = 8;
   constexpr int kLines = 1000;
   Latch started(kThreads);
   Latch finished(kThreads);
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; ++t)
   {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kLines; ++i)
         {
            if (i == 100)
               started.countDown();
            logInfoMessage("line " + std::to_string(t) + " " + std::to_string(i), section);
         }
         finished.countDown();
      });
   }
   ASSERT_TRUE(started.waitFor());
   breakIt();
   const bool allReturned = finished.waitFor(std::chrono::seconds(60));
   if (!allReturned)
   {
      // Threads stuck inside the logger cannot be joined; fail loudly.
      for (std::thread& thread : threads)
         thread.detach();
      FAIL() << "logging threads did not return";
   }
   for (std::thread& thread : threads)
      thread.join();
   removeLogDestination(2002, section);

   // The other destination of the section got every line and nothing else.
   EXPECT_EQ(static_cast<std::size_t>(kThreads * kLines), capture.lines().size());
   for (const std::string& line : capture.lines())
      ASSERT_NE(std::string::npos, line.find("] INFO line ")) << line;

   // Later lines are dropped quietly too.
   file->writeLog(LogLevel::ERROR, "after\n");
}

TEST(FileLogDestinationTest, ADirectoryRemovedWhileThreadsLogDropsLines)
{
   TempDir dir;
   const std::string logDir = dir.file("logs");
   logWhileTheDirectoryBreaks(logDir, [&] { removeDirectoryAtOnce(logDir); });
   EXPECT_FALSE(exists(logDir + "/broken.log"));
}

TEST(FileLogDestinationTest, ADirectoryReplacedByAFileWhileThreadsLogDropsLines)
{
   TempDir dir;
   const std::string logDir = dir.file("logs");
   logWhileTheDirectoryBreaks(logDir, [&] {
      removeDirectoryAtOnce(logDir);
      writeFile(logDir, "not a directory\n");
   });
   EXPECT_EQ("not a directory\n", readFile(logDir));
}

TEST(FileLogDestinationTest, AnUnwritableDirectoryDropsLinesWithoutHanging)
{
   TempDir dir;
   const std::string logDir = dir.file("logs");
   ASSERT_EQ(0, ::mkdir(logDir.c_str(), 0777));
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0711));
   ASSERT_EQ(0, ::chown(logDir.c_str(), test::kUnprivilegedUserId, test::kUnprivilegedGroupId));

   const bool passed = test::runAsUnprivilegedUser(
      [&] {
         logWhileTheDirectoryBreaks(logDir, [&] {
            ::chmod((logDir + "/broken.log").c_str(), 0444);
            ::chmod(logDir.c_str(), 0555);
         });
         FileLogDestination fresh(9, LogLevel::DEBUG, "fresh", FileLogOptions(FilePath(logDir)));
         fresh.writeLog(LogLevel::INFO, "cannot create\n");
         EXPECT_FALSE(exists(logDir + "/fresh.log"));
      },
      std::chrono::seconds(120));
   EXPECT_TRUE(passed);
}

} // anonymous namespace
} // namespace log
} // namespace core
} // namespace tavrind
