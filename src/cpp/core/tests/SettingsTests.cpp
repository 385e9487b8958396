/*
 * Checks that Settings reads a file of name=value lines, answers typed queries with a fallback,
 * and writes the file back when a value changes. Each test initializes a Settings on a path in its
 * own TempDir, then compares the file's text with what set or a batch should have written. Whether
 * a write took place is found by deleting the file and seeing if it returns.
 */
#include <core/Settings.hpp>

#include <sys/stat.h>

#include <shared_core/Error.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace {

// The framework builds a new fixture for each test, so no settings file carries over from one to
// the next.
class SettingsTest : public ::testing::Test
{
protected:
   std::string path() const { return dir.file("settings.conf"); }

   // Gives -1 if the file can't be examined, which the tests use as the sign that nothing was
   // written.
   time_t modifiedNanos() const
   {
      struct stat info;
      if (::stat(path().c_str(), &info) != 0)
         return -1;
      return info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
   }

   test::TempDir dir;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsAndTheFirstChangeCreatesIt)
{
   Settings settings;
   ASSERT_FALSE(settings.initialize(FilePath(path())));
   EXPECT_EQ(FilePath(path()), settings.filePath());
   EXPECT_FALSE(settings.contains("a"));
   EXPECT_EQ("dflt", settings.get("a", "dflt"));
   EXPECT_EQ(7, settings.getInt("a", 7));
   EXPECT_TRUE(settings.getBool("a", true));

   settings.set("a", true);
   EXPECT_EQ("a=\"1\"\n", test::readTextFile(path()));
}

TEST_F(SettingsTest, ReadsTheLineFormatAndWritesItBackNormalised)
{
   // Spaces around name and value are trimmed, lines without an equals sign are skipped, and the
   // first of two "plain" entries wins. Writing back quotes each value, so the skipped and
   // repeated lines disappear.
   test::writeTextFile(path(), "  plain =  spaced value  \n\nno equals sign\n"
                               "quoted=\"say \\\"hi\\\"\"\nplain=second\n");
   Settings settings;
   ASSERT_FALSE(settings.initialize(FilePath(path())));
   EXPECT_EQ("spaced value", settings.get("plain"));
   EXPECT_EQ("say \"hi\"", settings.get("quoted"));

   std::vector<std::string> names;
   settings.forEach([&](const std::string& name, const std::string&) { names.push_back(name); });
   EXPECT_EQ((std::vector<std::string>{"plain", "quoted"}), names);

   settings.writeSettings();
   EXPECT_EQ("plain=\"spaced value\"\nquoted=\"say \\\"hi\\\"\"\n", test::readTextFile(path()));
}

TEST_F(SettingsTest, WritesOnlyWhenAValueChanges)
{
   Settings settings;
   ASSERT_FALSE(settings.initialize(FilePath(path())));
   settings.set("name", std::string("x"));
   ASSERT_EQ("name=\"x\"\n", test::readTextFile(path()));

   ::unlink(path().c_str());
   // The file has just been deleted, so any write would bring it back.
   settings.set("name", std::string("x"));
   EXPECT_EQ(-1, modifiedNanos()) << "an unchanged value must not write the file";

   settings.set("name", std::string("y"));
   EXPECT_EQ("name=\"y\"\n", test::readTextFile(path()));
}

TEST_F(SettingsTest, BatchWritesOnceAtItsEndAndOnlyWhenChanged)
{
   Settings settings;
   ASSERT_FALSE(settings.initialize(FilePath(path())));

   settings.beginUpdate();
   settings.set("a", 1);
   settings.set("b", 1.5);
   // Still missing after two changes: inside a batch nothing is written until endUpdate.
   EXPECT_EQ(-1, modifiedNanos());
   settings.endUpdate();
   EXPECT_EQ("a=\"1\"\nb=\"1.500000\"\n", test::readTextFile(path()));

   ::unlink(path().c_str());
   // The value equals the stored one, so the batch ends with nothing to write.
   settings.beginUpdate();
   settings.set("a", 1);
   settings.endUpdate();
   EXPECT_EQ(-1, modifiedNanos());
}

TEST_F(SettingsTest, TypedQueriesFallBackToTheDefault)
{
   // Numbers must fill the whole value: the quoted " 5" keeps its space and "5x" has a tail, so
   // both give the default. Booleans go by number, so -0 is false and 001 is true, while the word
   // "true" is no number and gives the default.
   test::writeTextFile(path(), "neg=-12\nspace=\" 5\"\ntrail=5x\nword=true\nzero=-0\nlead=001\n"
                               "d=2.5e1\nempty=\n");
   Settings settings;
   ASSERT_FALSE(settings.initialize(FilePath(path())));
   EXPECT_EQ(-12, settings.getInt("neg", 0));
   EXPECT_EQ(9, settings.getInt("space", 9));
   EXPECT_EQ(9, settings.getInt("trail", 9));
   EXPECT_EQ(9, settings.getInt("empty", 9));
   EXPECT_TRUE(settings.getBool("word", true));
   EXPECT_FALSE(settings.getBool("word", false));
   EXPECT_FALSE(settings.getBool("zero", true));
   EXPECT_TRUE(settings.getBool("lead", false));
   EXPECT_DOUBLE_EQ(25.0, settings.getDouble("d", 0));
   EXPECT_DOUBLE_EQ(0.5, settings.getDouble("trail", 0.5));
}

TEST_F(SettingsTest, FailedWriteIsLoggedAndKeepsTheValues)
{
   Settings settings;
   // Initializing succeeds although the directory does not exist; only the write caused by set
   // fails. The new value stays in memory and one error is logged.
   ASSERT_FALSE(settings.initialize(FilePath(dir.file("missing-dir/settings.conf"))));
   test::ScopedLogCapture capture(log::LogLevel::ERROR);
   settings.set("a", std::string("kept"));
   EXPECT_EQ("kept", settings.get("a"));
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos, capture.lines()[0].find("writeSettings"));
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
