/*
 * Checks how LogOptions finds logging.conf and merges its sections. Settings start from the
 * constructor's defaults, then [*], then the section of the program, [@prog], and last the section
 * of a named logger, each stronger than the one before. A test writes the file, builds the options
 * and calls read(), whose Error is false on success, before it asks for levels and types. Files
 * live in a temporary directory, so the tests do not depend on the machine's own configuration.
 */
#include <core/LogOptions.hpp>

#include <sys/stat.h>

#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace log {
namespace {

// The directory is declared before the environment, so it is built first and destroyed last. The
// variables that point into it are thus gone before it is.
class LogOptionsTest : public ::testing::Test
{
protected:
   LogOptionsTest()
   {
      env.isolate(dir.path());
      // The system directory of the tests, so that the machine's
      // /etc/tavrind/logging.conf stays out of them.
      env.set("TAVRIND_CONFIG_DIR", dir.file("etc").c_str());
      ::mkdir(dir.file("etc").c_str(), 0755);
   }

   // A second call in one test replaces the earlier text, which the reread tests rely on.
   void writeConfig(const std::string& text) { test::writeTextFile(configPath(), text); }
   std::string configPath() const { return dir.file("etc/logging.conf"); }

   // The program name "prog" is what makes [@prog] sections apply. Callers pass a level that
   // differs from the expected one where they need to tell a default from a value read.
   LogOptions makeOptions(LogLevel level = LogLevel::INFO)
   {
      return LogOptions("prog", level, LoggerType::kSysLog, SyslogOptions());
   }

   test::TempDir dir;
   test::ScopedEnv env;
};

TEST_F(LogOptionsTest, WithoutAFileTheConstructorDefaultsApply)
{
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());
   EXPECT_EQ(LogLevel::INFO, options.getLogLevel());
   EXPECT_EQ(LoggerType::kSysLog, options.getLoggerType());
   // The options are a variant: index 1 goes with the syslog type here, and index 2 with the file
   // type in a later test.
   EXPECT_EQ(1u, options.getLoggerOptions().index());
   EXPECT_TRUE(options.getLoggers().empty());
   EXPECT_EQ(LogLevel::INFO, options.getLowestLogLevel());

   LogOptions off = makeOptions(LogLevel::OFF);
   ASSERT_FALSE(off.read());
   // With a default of OFF the two queries differ: the lowest level stays OFF while the level of
   // the program reads as WARNING.
   EXPECT_EQ(LogLevel::OFF, off.getLowestLogLevel());
   EXPECT_EQ(LogLevel::WARNING, off.getLogLevel());
}

TEST_F(LogOptionsTest, EnvironmentVariableNamesTheFileWhenItExists)
{
   std::string own = dir.file("own.conf");
   test::writeTextFile(own, "[*]\nlog-level=error\n");
   writeConfig("[*]\nlog-level=debug\n");

   env.set("TV_LOG_CONF_FILE", own.c_str());
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());
   EXPECT_EQ(LogLevel::ERROR, options.getLogLevel());

   // A variable that names a missing file is passed over without an error, and the system file
   // with its debug level is used.
   env.set("TV_LOG_CONF_FILE", dir.file("missing.conf").c_str());
   LogOptions fallback = makeOptions();
   ASSERT_FALSE(fallback.read());
   EXPECT_EQ(LogLevel::DEBUG, fallback.getLogLevel());
}

TEST_F(LogOptionsTest, ProgramSectionBeatsAllProgramsAndLoggerSectionsBeatBoth)
{
   // For prog the level goes from error (constructor) to warn to info, and [@other] has no effect.
   // The net logger ends at debug, which also makes debug the lowest level overall.
   writeConfig("[*]\nlog-level=warn\n[@prog]\nlog-level=info\n[@other]\nlog-level=error\n"
               "[net]\nlog-level=debug\nlogger-type=stderr\n");
   LogOptions options = makeOptions(LogLevel::ERROR);
   ASSERT_FALSE(options.read());
   EXPECT_EQ(LogLevel::INFO, options.getLogLevel());
   EXPECT_EQ(LogLevel::DEBUG, options.getLogLevel("net"));
   EXPECT_EQ(LoggerType::kStdErr, options.getLoggerType("net"));
   EXPECT_EQ(LoggerType::kSysLog, options.getLoggerType());
   EXPECT_EQ(std::vector<std::string>{"net"}, options.getLoggers());
   EXPECT_EQ(LogLevel::DEBUG, options.getLowestLogLevel());
}

TEST_F(LogOptionsTest, LevelAndTypeWordsAreExact)
{
   struct Case
   {
      const char* level;
      LogLevel expected;
   } levels[] = {{"error", LogLevel::ERROR},   {"warn", LogLevel::WARNING},
                 {"info", LogLevel::INFO},     {"debug", LogLevel::DEBUG},
                 {"DEBUG", LogLevel::WARNING}, {"warning", LogLevel::WARNING}};
   // Unknown words such as "DEBUG" give WARNING and not the constructor's ERROR, so a misspelt
   // level does change the setting. The type word "File" matches nothing because of its capital,
   // and the syslog default stays.
   for (const Case& c : levels)
   {
      writeConfig(std::string("[*]\nlog-level=") + c.level + "\nlogger-type=File\n");
      LogOptions options = makeOptions(LogLevel::ERROR);
      ASSERT_FALSE(options.read());
      EXPECT_EQ(c.expected, options.getLogLevel()) << c.level;
      EXPECT_EQ(LoggerType::kSysLog, options.getLoggerType());
   }
}

TEST_F(LogOptionsTest, FileLoggerOptionsDefaultsAndOverrides)
{
   writeConfig("[*]\nlogger-type=file\n[@prog]\nmax-size-mb=0.5\nrotate=0\n[bad]\nrotate=yes\n"
               "max-size-mb=2MB\n");
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());

   LoggerOptions programOptions = options.getLoggerOptions();
   // Has to be an ASSERT, since std::get throws when the variant holds another type.
   ASSERT_EQ(2u, programOptions.index());
   const FileLogOptions& file = std::get<FileLogOptions>(programOptions);
   EXPECT_EQ("/var/log/tavrind-server", file.getDirectory().getAbsolutePath());
   EXPECT_EQ("666", file.getFileMode());
   EXPECT_DOUBLE_EQ(0.5, file.getMaxSizeMb());
   EXPECT_FALSE(file.getRotate());
   EXPECT_FALSE(file.getIncludePid());

   // Values that do not convert keep the weaker sections' values.
   const FileLogOptions bad = std::get<FileLogOptions>(options.getLoggerOptions("bad"));
   EXPECT_DOUBLE_EQ(0.5, bad.getMaxSizeMb());
   EXPECT_FALSE(bad.getRotate());
}

TEST_F(LogOptionsTest, InvalidFileKeepsTheSettingsInForce)
{
   writeConfig("[*]\nlog-level=debug\n");
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());

   // One unknown key makes read() fail as a whole, and the debug level from the earlier read stays
   // in force.
   writeConfig("[*]\nlog-levle=error\n");
   Error error = options.read();
   ASSERT_TRUE(error);
   EXPECT_EQ("Unknown param log-levle specified in file " + configPath(),
             error.getProperty("description"));
   EXPECT_EQ(LogLevel::DEBUG, options.getLogLevel());
   EXPECT_EQ(LogLevel::DEBUG, options.getLowestLogLevel());
}

TEST_F(LogOptionsTest, RereadReplacesValuesAndADeletedFileKeepsThem)
{
   writeConfig("[*]\nlog-level=debug\n[net]\nlog-level=error\n");
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());

   // The new file sets no level and has no [net], so the level returns to the constructor's INFO,
   // not the earlier debug, and the logger disappears.
   writeConfig("[@prog]\nlogger-type=stderr\n");
   ASSERT_FALSE(options.read());
   EXPECT_EQ(LogLevel::INFO, options.getLogLevel());
   EXPECT_EQ(LoggerType::kStdErr, options.getLoggerType());
   EXPECT_TRUE(options.getLoggers().empty());
   EXPECT_EQ(LogLevel::INFO, options.getLowestLogLevel());

   ::unlink(configPath().c_str());
   // A missing file is no error on a reread. Stderr stays although the constructor's default is
   // syslog.
   ASSERT_FALSE(options.read());
   EXPECT_EQ(LoggerType::kStdErr, options.getLoggerType());
}

TEST_F(LogOptionsTest, KeyBeforeTheFirstSectionMakesAnEmptyLogger)
{
   writeConfig("log-level = debug\n[*]\nlog-level=error\n");
   LogOptions options = makeOptions();
   ASSERT_FALSE(options.read());
   // The stray line is taken as a logger named after its key, and its value debug does not reach
   // the program's level, which comes from [*].
   EXPECT_EQ(std::vector<std::string>{"log-level"}, options.getLoggers());
   EXPECT_EQ(LogLevel::ERROR, options.getLogLevel());
}

} // anonymous namespace
} // namespace log
} // namespace core
} // namespace tavrind
