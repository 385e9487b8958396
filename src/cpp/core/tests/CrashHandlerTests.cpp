#include <core/CrashHandler.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <base/FilePath.hpp>
#include <crashpad/CrashReportDatabase.hpp>
#include <crashpad/CrashpadClient.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"
#include "RecordingCrashpad.hpp"

namespace tavrind {
namespace core {
namespace crash_handler {
namespace {

std::string executableDirectory()
{
   char buffer[4096] = {};
   ssize_t size = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
   std::string path(buffer, size > 0 ? size : 0);
   return path.substr(0, path.rfind('/'));
}

mode_t modeOf(const std::string& path)
{
   struct stat info;
   return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class CrashHandlerTest : public ::testing::Test
{
protected:
   CrashHandlerTest()
   {
      env.isolate(home.path());
      env.set("TAVRIND_CONFIG_DIR", etc.path().c_str());
      env.set("TMPDIR", tmp.path().c_str());
      env.set("TMP", nullptr);
   }

   void writeSystemFile(const std::string& text)
   {
      test::writeTextFile(etc.file("crash-handler.conf"), text);
   }

   std::string defaultDatabase() const { return tmp.file("crashpad_database"); }

   test::TempDir home;
   test::TempDir etc;
   test::TempDir tmp;
   test::ScopedEnv env;
   test::RecordingCrashpad crashpad;
};

TEST_F(CrashHandlerTest, WithoutOptionsNothingIsRegistered)
{
   ASSERT_FALSE(initialize(ProgramMode::Server));
   EXPECT_FALSE(isCrashHandlingEnabled());
   EXPECT_EQ(ConfigSource::Default, configSource());
   EXPECT_TRUE(crashpad.databases.empty());
   EXPECT_TRUE(crashpad.registrations.empty());
   EXPECT_FALSE(FilePath(defaultDatabase()).exists());
}

TEST_F(CrashHandlerTest, EnabledServerModeUsesAPrivateDatabaseAndNoBuiltInUploads)
{
   writeSystemFile("crash-handling-enabled=\"1\"\n");
   test::ScopedLogCapture capture(log::LogLevel::INFO);
   ASSERT_FALSE(initialize(ProgramMode::Server));
   EXPECT_EQ(ConfigSource::System, configSource());
   EXPECT_TRUE(isCrashHandlingEnabled());

   EXPECT_EQ(0700u, modeOf(defaultDatabase()));
   EXPECT_EQ(std::vector<std::string>{defaultDatabase()}, crashpad.databases);
   EXPECT_EQ(std::vector<bool>{false}, crashpad.uploadsEnabled);

   ASSERT_EQ(1u, crashpad.registrations.size());
   const auto& registration = crashpad.registrations[0];
   EXPECT_EQ(executableDirectory() + "/crash-handler-proxy", registration.handler);
   EXPECT_EQ(defaultDatabase(), registration.database);
   EXPECT_EQ("", registration.metricsDir);
   EXPECT_EQ("", registration.url);
   EXPECT_EQ(1u, registration.annotations.count("sentry[release]"));
   EXPECT_EQ(std::vector<std::string>{"--no-rate-limit"}, registration.arguments);

   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(
      std::string::npos,
      capture.lines()[0].find("Initializing crashpad client: handlerPath=" + registration.handler +
                              " databasePath=" + defaultDatabase() + " uploadUrl="));
}

TEST_F(CrashHandlerTest, UploadSettings)
{
   struct Case
   {
      const char* options;
      bool uploads;
   } cases[] = {
      {"upload-url=\"https://u:secret@crash.example/upload?key=abc\"\n", true},
      {"upload-url=\"https://crash.example/upload\"\nuploads-enabled=\"0\"\n", false},
      {"upload-url=\"\"\nuploads-enabled=\"1\"\n", false},
   };
   for (const Case& c : cases)
   {
      writeSystemFile(std::string("crash-handling-enabled=\"1\"\n") + c.options);
      crashpad.uploadsEnabled.clear();
      test::ScopedLogCapture capture(log::LogLevel::INFO);
      ASSERT_FALSE(initialize(ProgramMode::Server)) << c.options;
      EXPECT_EQ(std::vector<bool>{c.uploads}, crashpad.uploadsEnabled) << c.options;
      for (const std::string& line : capture.lines())
      {
         EXPECT_EQ(std::string::npos, line.find("secret"));
         EXPECT_EQ(std::string::npos, line.find("key=abc"));
      }
   }
   EXPECT_EQ("https://u:secret@crash.example/upload?key=abc", crashpad.registrations[0].url);
}

TEST_F(CrashHandlerTest, ProxyAndHandlerPathComeFromTheEnvironmentAndOptions)
{
   writeSystemFile("crash-handling-enabled=\"1\"\nupload-proxy=\"http://proxy:3128\"\n");
   env.set("TV_CRASH_HANDLER_PATH", "/opt/handler");
   ASSERT_FALSE(initialize(ProgramMode::PerUser));
   EXPECT_STREQ("http://proxy:3128", ::getenv("ALL_PROXY"));
   ASSERT_EQ(1u, crashpad.registrations.size());
   EXPECT_EQ("/opt/handler", crashpad.registrations[0].handler);
}

TEST_F(CrashHandlerTest, ConfiguredDatabasePathIsCreatedPrivateWhenMissing)
{
   std::string configured = tmp.file("db/reports");
   writeSystemFile("crash-handling-enabled=\"1\"\ncrash-db-path=\"" + configured + "\"\n");
   ASSERT_FALSE(initialize(ProgramMode::Server));
   EXPECT_EQ(0700u, modeOf(configured));
   EXPECT_EQ(configured, crashpad.registrations.at(0).database);

   // An existing configured directory is used as it is.
   ASSERT_EQ(0, ::chmod(configured.c_str(), 0750));
   ASSERT_FALSE(initialize(ProgramMode::Server));
   EXPECT_EQ(0750u, modeOf(configured));
}

TEST_F(CrashHandlerTest, DefaultDatabaseThatIsALinkIsRefused)
{
   writeSystemFile("crash-handling-enabled=\"1\"\n");
   ASSERT_EQ(0, ::symlink(home.path().c_str(), defaultDatabase().c_str()));
   Error error = initialize(ProgramMode::Server);
   ASSERT_TRUE(error);
   EXPECT_EQ(ELOOP, error.getCode());
   EXPECT_TRUE(crashpad.registrations.empty());
}

TEST_F(CrashHandlerTest, DefaultDatabaseOfAnotherUserIsRefused)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "needs root to make a directory of another user";
   writeSystemFile("crash-handling-enabled=\"1\"\n");
   ASSERT_EQ(0, ::mkdir(defaultDatabase().c_str(), 0777));
   ASSERT_EQ(0, ::chown(defaultDatabase().c_str(), 65534, 65534));
   Error error = initialize(ProgramMode::Server);
   ASSERT_TRUE(error);
   EXPECT_EQ(EPERM, error.getCode());
   EXPECT_TRUE(crashpad.registrations.empty());
}

TEST_F(CrashHandlerTest, ClientAnswersBecomeErrors)
{
   writeSystemFile("crash-handling-enabled=\"1\"\n");

   crashpad.databaseOpens = false;
   EXPECT_EQ(ENOENT, initialize(ProgramMode::Server).getCode());

   crashpad.databaseOpens = true;
   crashpad.databaseHasSettings = false;
   EXPECT_EQ(ENOENT, initialize(ProgramMode::Server).getCode());

   crashpad.databaseHasSettings = true;
   crashpad.handlerStarts = false;
   EXPECT_EQ(EINVAL, initialize(ProgramMode::Server).getCode());
   EXPECT_EQ(1u, crashpad.registrations.size());
}

TEST_F(CrashHandlerTest, PerUserModeCopiesTheLegacyFile)
{
   std::string legacyDir = home.file(".tavrind");
   ASSERT_EQ(0, ::mkdir(legacyDir.c_str(), 0755));
   test::writeTextFile(legacyDir + "/crash-handler.conf", "crash-handling-enabled=\"1\"\n");
   ASSERT_EQ(0, ::mkdir(home.file(".config").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(home.file(".config/tavrind").c_str(), 0755));

   ASSERT_FALSE(initialize(ProgramMode::PerUser));
   EXPECT_EQ(ConfigSource::User, configSource());
   EXPECT_TRUE(isCrashHandlingEnabled());
   EXPECT_TRUE(FilePath(legacyDir + "/crash-handler.conf").exists());

   // The user's choice goes to the user's file.
   ASSERT_FALSE(setUserCrashHandlingEnabled(false));
   EXPECT_EQ("crash-handling-enabled=\"0\"\n",
             test::readTextFile(home.file(".config/tavrind/crash-handler.conf")));
}

TEST_F(CrashHandlerTest, PerUserModeWithoutAnyFileCreatesAnEmptyUserFile)
{
   ASSERT_FALSE(initialize(ProgramMode::PerUser));
   EXPECT_EQ(ConfigSource::User, configSource());
   EXPECT_EQ("", test::readTextFile(home.file(".config/tavrind/crash-handler.conf")));

   // Server mode never looks at the user's file.
   ASSERT_FALSE(initialize(ProgramMode::Server));
   EXPECT_EQ(ConfigSource::Default, configSource());
}

TEST_F(CrashHandlerTest, UserEnablingFollowsTheOptionsInForce)
{
   writeSystemFile("crash-handling-enabled=\"0\"\n");
   ASSERT_FALSE(initialize(ProgramMode::Server));
   ASSERT_FALSE(setUserCrashHandlingEnabled(true));
   EXPECT_FALSE(FilePath(home.file(".config/tavrind/crash-handler.conf")).exists());

   ::unlink(etc.file("crash-handler.conf").c_str());
   ASSERT_FALSE(initialize(ProgramMode::Server));
   ASSERT_EQ(0, ::mkdir(home.file(".config").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(home.file(".config/tavrind").c_str(), 0755));
   ASSERT_FALSE(setUserCrashHandlingEnabled(true));
   EXPECT_EQ("crash-handling-enabled=\"1\"\n",
             test::readTextFile(home.file(".config/tavrind/crash-handler.conf")));
   // Not in force before the next reading.
   EXPECT_FALSE(isCrashHandlingEnabled());
}

TEST_F(CrashHandlerTest, PermissionMarker)
{
   ASSERT_EQ(0, ::mkdir(home.file(".local").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(home.file(".local/share").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(home.file(".local/share/tavrind").c_str(), 0755));
   EXPECT_EQ(home.file(".local/share/tavrind/crash-handler-permission"),
             permissionFile().getAbsolutePath());
   EXPECT_FALSE(hasUserBeenPromptedForPermission());
   ASSERT_FALSE(setUserHasBeenPromptedForPermission());
   EXPECT_TRUE(hasUserBeenPromptedForPermission());
}

TEST(CrashpadStandInTest, RegistrationNeedsAnExecutableHandlerAndTheDatabase)
{
   test::TempDir dir;
   std::string database = dir.file("db");
   auto opened = crashpad::CrashReportDatabase::Initialize(base::FilePath(database));
   ASSERT_TRUE(opened);
   ASSERT_TRUE(opened->GetSettings());
   EXPECT_EQ(0700u, modeOf(database));
   EXPECT_FALSE(crashpad::CrashReportDatabase::Initialize(base::FilePath(dir.file("x/y"))));

   std::string handler = dir.file("handler");
   test::writeTextFile(handler, "#!/bin/sh\n");
   crashpad::CrashpadClient client;
   auto start = [&](const std::string& db) {
      return client.StartHandler(base::FilePath(handler), base::FilePath(db), base::FilePath(), "",
                                 {}, {}, true, false);
   };
   EXPECT_FALSE(start(database));
   ASSERT_EQ(0, ::chmod(handler.c_str(), 0755));
   EXPECT_TRUE(start(database));
   EXPECT_FALSE(start(dir.file("missing")));
}

} // anonymous namespace
} // namespace crash_handler
} // namespace core
} // namespace tavrind
