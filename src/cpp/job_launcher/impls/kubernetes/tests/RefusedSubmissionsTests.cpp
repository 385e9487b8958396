/*
 * The memory of refused submissions: bounded in number and in steady age
 * (a stepped system clock changes nothing within a run), and kept across a
 * restart in a file that is written safely and read with caution.
 */
#include <chrono>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "watch/RefusedSubmissions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using std::chrono::hours;
using std::chrono::minutes;

// Both clocks of a run, moved by hand.
struct Clocks
{
   RefusedSubmissions::SteadyTime steady = RefusedSubmissions::SteadyTime() + hours(1000);
   ptime utc = boost::posix_time::from_iso_string("20260101T000000");

   std::unique_ptr<RefusedSubmissions> memory(std::size_t count = 10)
   {
      return std::unique_ptr<RefusedSubmissions>(new RefusedSubmissions(
         RefusedSubmissions::Limits{count, hours(1)}, [this] { return steady; },
         [this] { return utc; }));
   }
};

std::string readFile(const std::string& path)
{
   std::ifstream in(path);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(RefusedSubmissionsTest, TheMemoryIsBoundedInNumberAndInSteadyAge)
{
   Clocks clocks;
   std::unique_ptr<RefusedSubmissions> refused = clocks.memory(3);
   for (const char* id : {"a", "b", "c", "d"})
      refused->remember(id);
   // The oldest goes first.
   EXPECT_FALSE(refused->isRefused("a"));
   EXPECT_TRUE(refused->isRefused("b"));
   EXPECT_EQ(3u, refused->size());

   // The system clock stepped back a day or forward a day moves no age.
   clocks.utc -= boost::posix_time::hours(24);
   EXPECT_TRUE(refused->isRefused("b"));
   clocks.utc += boost::posix_time::hours(48);
   EXPECT_TRUE(refused->isRefused("b"));

   // Remembered again, an entry counts from then.
   clocks.steady += minutes(40);
   refused->remember("c");
   clocks.steady += minutes(30);
   EXPECT_FALSE(refused->isRefused("b"));
   EXPECT_FALSE(refused->isRefused("d"));
   EXPECT_TRUE(refused->isRefused("c"));
   EXPECT_EQ(1u, refused->size());
}

TEST(RefusedSubmissionsTest, AJobIsRefusedByItsSubmissionIdOrByItsName)
{
   Clocks clocks;
   std::unique_ptr<RefusedSubmissions> refused = clocks.memory();
   refused->remember("s1");
   refused->remember("copy-job");
   core::json::Object job;
   ASSERT_FALSE(job.parse(R"({"metadata":{"name":"j","labels":{"submission-id":"s1"}}})"));
   core::json::Object other;
   ASSERT_FALSE(other.parse(R"({"metadata":{"name":"j","labels":{"submission-id":"s2"}}})"));
   EXPECT_EQ("s1", refused->refusalOf("j", job));
   EXPECT_EQ("copy-job", refused->refusalOf("copy-job", other));
   EXPECT_EQ("", refused->refusalOf("j", other));
}

TEST(RefusedSubmissionsTest, TheNextRunKnowsTheRefusalsAndTheirAge)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   Clocks first;
   std::unique_ptr<RefusedSubmissions> refused = first.memory();
   refused->keepIn(path);
   refused->remember("old");
   first.steady += minutes(50);
   first.utc += boost::posix_time::minutes(50);
   refused->remember("new");

   struct stat status = {};
   ASSERT_EQ(0, ::lstat(path.c_str(), &status));
   EXPECT_TRUE(S_ISREG(status.st_mode));
   EXPECT_EQ(0600u, status.st_mode & 0777u);

   // The next run starts 20 minutes later, on a steady clock of its own.
   Clocks next;
   next.steady = RefusedSubmissions::SteadyTime() + hours(3);
   next.utc = first.utc + boost::posix_time::minutes(20);
   std::unique_ptr<RefusedSubmissions> restarted = next.memory();
   restarted->keepIn(path);
   EXPECT_FALSE(restarted->isRefused("old")) << "70 minutes old";
   EXPECT_TRUE(restarted->isRefused("new"));
   next.steady += minutes(41);
   EXPECT_FALSE(restarted->isRefused("new"));
}

TEST(RefusedSubmissionsTest, ADamagedOrPlantedFileIsLoggedAndNotFollowed)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   const std::string target = dir.writeFile("elsewhere", "not to be touched");
   for (const char* text : {"{\"refused\":[{\"key\":\"a\"}]}", "[1,2]", "{\"refused\":"})
   {
      SCOPED_TRACE(text);
      std::ofstream(path, std::ios::trunc) << text;
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);
      Clocks clocks;
      std::unique_ptr<RefusedSubmissions> refused = clocks.memory();
      refused->keepIn(path);
      EXPECT_EQ(0u, refused->size());
      EXPECT_TRUE(log.contains("Damaged file"));
   }

   // Symlinks planted at the file and at its new copy are not followed.
   ASSERT_EQ(0, ::unlink(path.c_str()));
   ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
   ASSERT_EQ(0, ::symlink(target.c_str(), (path + ".new").c_str()));
   Clocks clocks;
   std::unique_ptr<RefusedSubmissions> refused = clocks.memory();
   {
      test::ScopedLogCapture log(core::log::LogLevel::WARNING);
      refused->keepIn(path);
      EXPECT_TRUE(log.contains("refused submissions of the earlier run are not known"));
   }
   refused->remember("a");
   EXPECT_EQ("not to be touched", readFile(target));
   struct stat status = {};
   ASSERT_EQ(0, ::lstat(path.c_str(), &status));
   EXPECT_TRUE(S_ISREG(status.st_mode)) << "the link is replaced by the file";
   EXPECT_NE(std::string::npos, readFile(path).find("\"a\""));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
