/*
 * Pins down how the configuration and data directories are derived from environment variables, and
 * how existing user directories are checked and repaired. The fixture gives the tests a controlled
 * environment with a fixed home, and a test then sets just the variables it is about. Searches of
 * directory lists run on real temporary directories. The ownership tests need root to prepare
 * their files, then drop to another user in a child process, because that step cannot be undone in
 * the test runner.
 */
#include <core/system/Xdg.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <core/system/EnvironmentOptions.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace system {
namespace xdg {
namespace {

class XdgTest : public ::testing::Test
{
protected:
   // The home set here is where the default paths in the tests come from, such as
   // /home/ann/.config/tavrind.
   XdgTest() { env.isolate("/home/ann"); }

   std::string cwd() const
   {
      // getcwd returns null when the path does not fit the buffer; the empty string then makes the
      // comparison that uses it fail.
      char buffer[4096];
      return ::getcwd(buffer, sizeof(buffer)) ? buffer : "";
   }

   test::ScopedEnv env;
};

TEST_F(XdgTest, DefaultsWithNothingSet)
{
   EXPECT_EQ("/home/ann/.config/tavrind", userConfigDir().getAbsolutePath());
   EXPECT_EQ("/home/ann/.local/share/tavrind", userDataDir().getAbsolutePath());
   EXPECT_EQ("/etc/tavrind", systemConfigDir().getAbsolutePath());
   EXPECT_EQ("/etc/tavrind/logging.conf", systemConfigFile("logging.conf").getAbsolutePath());
}

TEST_F(XdgTest, ProductVariableGoesFirstAndGetsNoProductDirectory)
{
   // The product variable wins over the XDG one and is used as it stands, while an XDG value gets
   // /tavrind appended: /srv/conf against /data/tavrind.
   env.set("TAVRIND_CONFIG_HOME", "/srv/conf");
   env.set("XDG_CONFIG_HOME", "/ignored");
   env.set("TAVRIND_DATA_HOME", "");
   env.set("XDG_DATA_HOME", "/data");
   env.set("TAVRIND_CONFIG_DIR", "/opt/$USER");
   env.set("XDG_CONFIG_DIRS", "/a:/b");
   env.set("USER", "zed");
   EXPECT_EQ("/srv/conf", userConfigDir().getAbsolutePath());
   // An empty product variable counts as unset.
   EXPECT_EQ("/data/tavrind", userDataDir().getAbsolutePath());
   // Placeholders are expanded in product variables too, here with USER from the environment, and
   // XDG_CONFIG_DIRS is not consulted.
   EXPECT_EQ("/opt/zed", systemConfigDir().getAbsolutePath());
   EXPECT_EQ("/opt/zed/x.conf", systemConfigFile("x.conf").getAbsolutePath());
}

TEST_F(XdgTest, PlaceholdersAndHomeAlias)
{
   env.set("HOSTNAME", "box");
   env.set("XDG_CONFIG_HOME", "/cfg/$USER/${HOSTNAME}/$HOMEDIR");
   // The user passed in fills $USER. $HOMEDIR stays as written, because a placeholder name has to
   // match as a whole and is not read as $HOME followed by DIR.
   EXPECT_EQ("/cfg/bob/box/$HOMEDIR/tavrind", userConfigDir(std::string("bob")).getAbsolutePath());

   env.set("XDG_DATA_HOME", "~/data");
   // Both ~ and $HOME stand for the home directory passed in, not for the /home/ann of the
   // environment.
   EXPECT_EQ("/other/data/tavrind",
             userDataDir(std::nullopt, FilePath("/other")).getAbsolutePath());
   env.set("XDG_DATA_HOME", "$HOME/d");
   EXPECT_EQ("/other/d/tavrind", userDataDir(std::nullopt, FilePath("/other")).getAbsolutePath());

   env.set("XDG_CONFIG_HOME", "cfg");
   // A relative value is resolved against the current directory.
   EXPECT_EQ(cwd() + "/cfg/tavrind", userConfigDir().getAbsolutePath());
}

TEST_F(XdgTest, HostnamePlaceholderFallsBackToTheSystemName)
{
   env.set("HOSTNAME", nullptr);
   env.set("XDG_CONFIG_HOME", "/h/${HOSTNAME}");
   char host[256] = {};
   // The length is one less than the zeroed buffer, so the text stays terminated even if the name
   // is cut short.
   ASSERT_EQ(0, ::gethostname(host, 255));
   EXPECT_EQ(std::string("/h/") + host + "/tavrind", userConfigDir().getAbsolutePath());
}

TEST_F(XdgTest, ConfigDirsListIsSearchedForTheProductDirectoryAndTheFile)
{
   test::TempDir dir;
   std::string a = dir.file("a"), b = dir.file("b");
   ASSERT_EQ(0, ::mkdir(a.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(b.c_str(), 0755));
   ASSERT_EQ(0, ::mkdir((b + "/tavrind").c_str(), 0755));
   test::writeTextFile(b + "/tavrind/x.conf", "");

   env.set("XDG_CONFIG_DIRS", (a + ":" + b).c_str());
   // Only b holds a tavrind directory at this point, so the earlier entry a is passed over.
   EXPECT_EQ(b + "/tavrind", systemConfigDir().getAbsolutePath());

   // A product directory without the file does not stop the file search.
   ASSERT_EQ(0, ::mkdir((a + "/tavrind").c_str(), 0755));
   // Now a wins the directory search by its order, yet the file is still found under b: the two
   // searches run independently.
   EXPECT_EQ(a + "/tavrind", systemConfigDir().getAbsolutePath());
   EXPECT_EQ(b + "/tavrind/x.conf", systemConfigFile("x.conf").getAbsolutePath());

   // Nowhere: the file of the first entry's product directory.
   env.set("XDG_CONFIG_DIRS", (dir.file("n1") + ":" + dir.file("n2")).c_str());
   EXPECT_EQ(dir.file("n1") + "/tavrind/y.conf", systemConfigFile("y.conf").getAbsolutePath());
}

TEST_F(XdgTest, SingleConfigDirIsExpandedAndNotChecked)
{
   env.set("USER", "kim");
   env.set("XDG_CONFIG_DIRS", "/etc/$USER");
   // With a single entry there is nothing to choose between, so the expanded path is returned
   // whether or not it exists.
   EXPECT_EQ("/etc/kim/tavrind", systemConfigDir().getAbsolutePath());
}

TEST_F(XdgTest, ForwardingCopiesSetVariablesAndWarnsOnChange)
{
   env.set("XDG_DATA_HOME", "/new");
   env.set("XDG_CONFIG_HOME", "/same");
   env.set("TAVRIND_DATA_DIR", "/dd");

   // The entries cover a changed value, an equal value and a name that is not forwarded;
   // TAVRIND_DATA_DIR is missing from the list and gets appended.
   Options list = {{"XDG_DATA_HOME", "/old"}, {"XDG_CONFIG_HOME", "/same"}, {"OTHER", "1"}};
   test::ScopedLogCapture capture(log::LogLevel::WARNING);
   forwardXdgEnvVars(&list);

   Options expected = {{"XDG_DATA_HOME", "/new"},
                       {"XDG_CONFIG_HOME", "/same"},
                       {"OTHER", "1"},
                       {"TAVRIND_DATA_DIR", "/dd"}};
   EXPECT_EQ(expected, list);
   // Only the changed value warns; the equal value and the appended one are silent.
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos,
             capture.lines()[0].find("Overriding XDG_DATA_HOME: '/old' => '/new'"));
}

TEST_F(XdgTest, VerifyUserDirsLeavesMissingAndWritableDirectoriesAlone)
{
   test::TempDir home;
   env.set("HOME", home.path().c_str());
   // Capturing from DEBUG upwards means that even a minor message would fail the test. The first
   // call finds no directories, the second a writable one.
   test::ScopedLogCapture capture(log::LogLevel::DEBUG);
   verifyUserDirs();
   ASSERT_EQ(0, ::mkdir(home.file(".config").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(home.file(".config/tavrind").c_str(), 0755));
   verifyUserDirs();
   EXPECT_TRUE(capture.lines().empty());
}

TEST_F(XdgTest, VerifyUserDirsWarnsWhenItCannotRepairAnotherUsersDirectory)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to make a directory of another user";

   test::TempDir home;
   // The child runs as a different user and must be able to pass through this directory to reach
   // the one under test.
   ASSERT_EQ(0, ::chmod(home.path().c_str(), 0755));
   std::string config = home.file("config");
   // Root owns the directory and nobody has write permission, so the child can neither write to it
   // nor change its mode.
   ASSERT_EQ(0, ::mkdir(config.c_str(), 0555));
   env.set("TAVRIND_CONFIG_HOME", config.c_str());
   // The data directory does not exist and so adds no warning, which keeps the expected count at
   // one.
   env.set("TAVRIND_DATA_HOME", home.file("none").c_str());

   EXPECT_TRUE(test::runInChild([&] {
      // The group has to go first: once the user id is dropped, the process may no longer change
      // its group.
      ASSERT_EQ(0, ::setgid(65534));
      ASSERT_EQ(0, ::setuid(65534));
      test::ScopedLogCapture capture(log::LogLevel::WARNING);
      verifyUserDirs();
      ASSERT_EQ(1u, capture.lines().size());
      const std::string line = capture.lines()[0];
      EXPECT_NE(std::string::npos, line.find("Unable to access \"" + config + "\":\n  "));
      EXPECT_NE(std::string::npos, line.find("Missing write permissions to " + config +
                                             ". Some features may not work correctly."));
   }));
}

TEST_F(XdgTest, VerifyUserDirsReownsToTheRealUserWithoutFollowingLinks)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to prepare files of two users";

   test::TempDir home;
   ASSERT_EQ(0, ::chmod(home.path().c_str(), 0755));
   std::string config = home.file("config");
   std::string outside = home.file("outside");
   std::string link = config + "/link";
   ASSERT_EQ(0, ::mkdir(config.c_str(), 0555));
   test::writeTextFile(outside, "x");
   ASSERT_EQ(0, ::symlink(outside.c_str(), link.c_str()));
   // lchown changes the link itself; chown would give the target away, and the target must stay
   // with root for the check at the end.
   ASSERT_EQ(0, ::lchown(link.c_str(), 65534, 65534));
   ASSERT_EQ(0, ::chown(config.c_str(), 65534, 65534));
   env.set("TAVRIND_CONFIG_HOME", config.c_str());
   env.set("TAVRIND_DATA_HOME", home.file("none").c_str());
   // USER names another account: the real user is the one that counts.
   env.set("USER", "root");

   EXPECT_TRUE(test::runInChild([&] {
      ASSERT_EQ(0, ::setgid(65534));
      ASSERT_EQ(0, ::setuid(65534));
      test::ScopedLogCapture capture(log::LogLevel::WARNING);
      verifyUserDirs();
      // Following the link, or giving the tree to USER, would fail and warn.
      EXPECT_TRUE(capture.lines().empty()) << capture.lines()[0];
   }));

   struct stat info;
   ASSERT_EQ(0, ::stat(outside.c_str(), &info));
   // The target still belongs to root, so the repair has not reached through the link.
   EXPECT_EQ(0u, info.st_uid);
}

} // anonymous namespace
} // namespace xdg
} // namespace system
} // namespace core
} // namespace tavrind
