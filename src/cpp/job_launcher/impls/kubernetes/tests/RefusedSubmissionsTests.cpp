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

#include <boost/asio/io_context.hpp>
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
   // Where the file's writes would be retried: nothing else holds its lock
   // here, so it is never run.
   boost::asio::io_context io;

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

// A Job object with the name, uid and submission label.
core::json::Object jobWith(const std::string& name, const std::string& uid,
                           const std::string& submissionId)
{
   core::json::Object job;
   EXPECT_FALSE(job.parse(R"({"metadata":{"name":")" + name + R"(","uid":")" + uid +
                          R"(","labels":{"submission-id":")" + submissionId + R"("}}})"));
   return job;
}

TEST(RefusedSubmissionsTest, AJobIsRefusedByItsSubmissionIdOrByItsUidNeverByItsNameAlone)
{
   Clocks clocks;
   std::unique_ptr<RefusedSubmissions> refused = clocks.memory();
   refused->remember("s1");
   refused->rememberJob("copy-job", "uid-of-the-copy");
   struct Case
   {
      const char* what;
      core::json::Object job;
      std::string submissionId; // of the refusal, "" for none
      std::string jobUid;       // of the refusal, "" for none
   };
   const Case cases[] = {
      {"a refused submission's Job", jobWith("j", "u1", "s1"), "s1", ""},
      {"the refused copy", jobWith("copy-job", "uid-of-the-copy", "s2"), "", "uid-of-the-copy"},
      {"a later Job given the copy's name", jobWith("copy-job", "u3", "s2"), "", ""},
      {"the copy's uid under another name", jobWith("renamed", "uid-of-the-copy", "s2"), "",
       "uid-of-the-copy"},
      {"a Job whose label is the copy's name", jobWith("k", "u4", "copy-job"), "", ""},
      {"an accepted submission's Job", jobWith("j", "u5", "s2"), "", ""},
   };
   for (const Case& item : cases)
   {
      SCOPED_TRACE(item.what);
      const RefusedSubmissions::Refusal refusal = refused->refusalOf(item.job);
      EXPECT_EQ(item.submissionId, refusal.submissionId);
      EXPECT_EQ(item.jobUid, refusal.jobUid);
      EXPECT_EQ(!refusal.empty(), refused->isRefused(refusal));
   }
   EXPECT_FALSE(refused->isRefused("copy-job"));

   // A copy without a uid could not be told from a later Job of its name.
   refused->rememberJob("no-uid", "");
   EXPECT_TRUE(refused->refusalOf(jobWith("no-uid", "", "s3")).empty());
   EXPECT_EQ(2u, refused->size());
}

TEST(RefusedSubmissionsTest, ACopysUidIsKeptAndAnEarlierFilesNameIsTakenAsASubmissionId)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   Clocks first;
   std::unique_ptr<RefusedSubmissions> refused = first.memory();
   refused->keepIn(path, first.io);
   refused->remember("s1");
   refused->rememberJob("copy-job", "uid-of-the-copy");
   EXPECT_NE(std::string::npos, readFile(path).find("\"uid\":\"uid-of-the-copy\""));

   Clocks next;
   next.utc = first.utc + boost::posix_time::minutes(1);
   std::unique_ptr<RefusedSubmissions> restarted = next.memory();
   restarted->keepIn(path, next.io);
   EXPECT_TRUE(restarted->isRefused("s1"));
   EXPECT_EQ("uid-of-the-copy",
             restarted->refusalOf(jobWith("copy-job", "uid-of-the-copy", "s2")).jobUid);
   EXPECT_TRUE(restarted->refusalOf(jobWith("copy-job", "u3", "s2")).empty());

   // An earlier version wrote a copy's bare name: it refuses no Job of that
   // name, while its submission ids keep refusing.
   const long since =
      (first.utc - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_seconds();
   std::ofstream(path, std::ios::trunc) << R"({"refused":[{"key":"old-copy","since":)" << since
                                        << R"(},{"key":"s4","since":)" << since << "}]}";
   std::unique_ptr<RefusedSubmissions> upgraded = next.memory();
   upgraded->keepIn(path, next.io);
   EXPECT_EQ(2u, upgraded->size());
   EXPECT_TRUE(upgraded->refusalOf(jobWith("old-copy", "u6", "s2")).empty());
   EXPECT_EQ("s4", upgraded->refusalOf(jobWith("j", "u7", "s4")).submissionId);

   // A uid that is not text is damage.
   std::ofstream(path, std::ios::trunc)
      << R"({"refused":[{"key":"copy-job","since":)" << since << R"(,"uid":7}]})";
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);
   std::unique_ptr<RefusedSubmissions> damaged = next.memory();
   damaged->keepIn(path, next.io);
   EXPECT_EQ(0u, damaged->size());
   EXPECT_TRUE(log.contains("Damaged file"));
}

TEST(RefusedSubmissionsTest, TheNextRunKnowsTheRefusalsAndTheirAge)
{
   test::TempDir dir;
   const std::string path = dir.file("refused-submissions.json");
   Clocks first;
   std::unique_ptr<RefusedSubmissions> refused = first.memory();
   refused->keepIn(path, first.io);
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
   restarted->keepIn(path, next.io);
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
      refused->keepIn(path, clocks.io);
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
      refused->keepIn(path, clocks.io);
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
