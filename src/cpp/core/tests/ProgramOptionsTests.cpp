#include <core/ProgramOptions.hpp>

#include <boost/program_options/value_semantic.hpp>

#include <sys/stat.h>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include "ConfigTestSupport.hpp"

namespace po = boost::program_options;

namespace tavrind {
namespace core {
namespace program_options {
namespace {

struct Result
{
   ProgramStatus status;
   bool help = false;
   std::string out;
   std::string err;
   std::vector<std::string> logged;
};

// A program with one option on both sources, one file-only option without a
// default and one command-line switch.
class ProgramOptionsTest : public ::testing::Test
{
protected:
   Result read(const std::vector<std::string>& args, const std::string& defaultConfigFile,
               bool configFileHasPrecedence, bool allowUnregistered = false,
               std::vector<std::string>* unrecognized = nullptr, bool requireFileOption = false)
   {
      OptionsDescription description("prog", defaultConfigFile);
      description.commandLine.add_options()("port", po::value<int>(&port)->default_value(80),
                                            "port to listen on");
      description.configFile.add_options()("port", po::value<int>(&port)->default_value(80),
                                           "port to listen on");
      description.configFile.add_options()("count", unsignedValue(&count, 1000)->default_value(7),
                                           "a bounded count");
      description.configFile.add_options()(
         "token", po::value<std::string>(&token)->default_value(std::string()), "a secret");
      description.tokenOptions.insert("token");
      if (requireFileOption)
         description.configFile.add_options()("name", po::value<std::string>(&name), "the name");

      std::vector<const char*> argv = {"prog"};
      for (const std::string& arg : args)
         argv.push_back(arg.c_str());

      Result result;
      test::ScopedLogCapture capture(log::LogLevel::DEBUG);
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      result.status = program_options::read(description, static_cast<int>(argv.size()), argv.data(),
                                            unrecognized, &result.help, allowUnregistered,
                                            configFileHasPrecedence);
      result.err = ::testing::internal::GetCapturedStderr();
      result.out = ::testing::internal::GetCapturedStdout();
      result.logged = capture.lines();
      return result;
   }

   test::TempDir dir;
   int port = 0;
   uint32_t count = 0;
   std::string token;
   std::string name;
};

TEST_F(ProgramOptionsTest, SourcePrecedenceDecidesWhichValueWins)
{
   std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "port=2000\n");

   struct Case
   {
      bool configFileHasPrecedence;
      std::vector<std::string> args;
      int expected;
   } cases[] = {
      {true, {"--port", "1000"}, 2000},
      {false, {"--port", "1000", "--config-file", file}, 1000},
      // A default counts as no value: the later source fills it.
      {false, {"--config-file", file}, 2000},
      {true, {}, 2000},
   };
   for (const Case& c : cases)
   {
      port = 0;
      Result result =
         read(c.args, c.configFileHasPrecedence ? file : "", c.configFileHasPrecedence);
      EXPECT_FALSE(result.status.exit()) << result.err;
      EXPECT_EQ(c.expected, port) << "precedence " << c.configFileHasPrecedence;
   }
}

TEST_F(ProgramOptionsTest, HelpListsTheCommandLineOptionsAndSkipsValidation)
{
   std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "port=1\n");

   Result result = read({"--help"}, file, true, false, nullptr, true);
   EXPECT_TRUE(result.status.exit());
   EXPECT_EQ(0, result.status.exitCode());
   EXPECT_TRUE(result.help);
   EXPECT_NE(std::string::npos, result.out.find("command-line options"));
   EXPECT_NE(std::string::npos, result.out.find("--port"));
   size_t general = result.out.find("general");
   ASSERT_NE(std::string::npos, general);
   EXPECT_LT(result.out.find("--port"), general);
   for (const char* option : {"--help", "--test-config", "--config-file"})
      EXPECT_NE(std::string::npos, result.out.find(option, general)) << option;
   EXPECT_NE(std::string::npos, result.out.find("test to ensure the config file is valid"));
   EXPECT_EQ(std::string::npos, result.err.find("Required option"));
}

TEST_F(ProgramOptionsTest, MissingConfigFileFailsBeforeHelp)
{
   std::string missing = dir.file("missing.conf");
   Result result = read({"--help"}, missing, true);
   EXPECT_TRUE(result.status.exit());
   EXPECT_EQ(1, result.status.exitCode());
   EXPECT_FALSE(result.help);
   EXPECT_EQ("Unable to open config file: " + missing + " (No such file or directory)\n",
             result.err);
   EXPECT_EQ("", result.out);
}

TEST_F(ProgramOptionsTest, TestConfigEndsWithSuccessAfterValidation)
{
   std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "name=x\n");
   Result valid = read({"--test-config"}, file, true, false, nullptr, true);
   EXPECT_TRUE(valid.status.exit());
   EXPECT_EQ(0, valid.status.exitCode());

   test::writeTextFile(file, "port=3\n");
   Result invalid = read({"--test-config"}, file, true, false, nullptr, true);
   EXPECT_EQ(1, invalid.status.exitCode());
   EXPECT_EQ("Required option name not specified in config file " + file + "\n", invalid.err);
}

TEST_F(ProgramOptionsTest, NoneReadsNoFileOnlyWithoutFilePrecedence)
{
   Result withoutPrecedence = read({"--config-file", "none"}, "", false, false, nullptr, true);
   EXPECT_FALSE(withoutPrecedence.status.exit()) << withoutPrecedence.err;

   // With the file taking precedence "none" is a file name like any other.
   Result withPrecedence = read({}, "none", true);
   EXPECT_EQ(1, withPrecedence.status.exitCode());
   EXPECT_NE(std::string::npos, withPrecedence.err.find("Unable to open config file: none"));
}

TEST_F(ProgramOptionsTest, CommandLineOptionWithoutValueIsRequired)
{
   OptionsDescription description("prog", "");
   std::string user;
   description.commandLine.add_options()("user", po::value<std::string>(&user), "user");
   description.configFile.add_options()("user", po::value<std::string>(&user), "user");
   const char* argv[] = {"prog"};
   bool help = true;
   ::testing::internal::CaptureStderr();
   ProgramStatus status = program_options::read(description, 1, argv, nullptr, &help, false, true);
   std::string err = ::testing::internal::GetCapturedStderr();
   EXPECT_EQ(1, status.exitCode());
   EXPECT_FALSE(help);
   // Reported by the command-line check, without a file name.
   EXPECT_EQ("Required option user not specified\n", err);
}

TEST_F(ProgramOptionsTest, UndeclaredFileKeyFailsUnlessAllowed)
{
   std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "port=1\nbogus=2\n");

   Result strict = read({}, file, true);
   EXPECT_EQ(1, strict.status.exitCode());
   EXPECT_EQ("Error reading " + file + ": line 2: unrecognised option 'bogus'\n", strict.err);

   Result lenient = read({}, file, true, true);
   EXPECT_FALSE(lenient.status.exit()) << lenient.err;
   EXPECT_EQ(1, port);
}

TEST_F(ProgramOptionsTest, UnsignedValuesOutsideTheirRangeAreRefusedWithKeyLineAndFile)
{
   struct Case
   {
      std::string value;
      uint32_t expected; // 0: refused
   };
   // A plain unsigned value takes "-5" as 4294967291.
   const Case cases[] = {{"12", 12}, {"+12", 12}, {"1000", 1000},    {"1001", 0},
                         {"-5", 0},  {"-0", 0},   {"4294967296", 0}, {"nan", 0},
                         {"inf", 0}, {"1e3", 0},  {"1.5", 0}};
   const std::string file = dir.file("prog.conf");
   for (const Case& c : cases)
   {
      test::writeTextFile(file, "count=" + c.value + "\n");
      count = 0;
      Result result = read({}, file, true);
      if (c.expected != 0)
      {
         EXPECT_FALSE(result.status.exit()) << c.value << ": " << result.err;
         EXPECT_EQ(c.expected, count) << c.value;
         continue;
      }
      EXPECT_EQ(1, result.status.exitCode()) << c.value;
      EXPECT_EQ("Error reading " + file + ": line 1: the value of option 'count' is invalid\n",
                result.err);
   }
}

// Any line may hold the token, which is known to be a secret only once the
// file has parsed: a refusal names the line, and a key only when it is
// declared or looks like an option name, never a value.
TEST_F(ProgramOptionsTest, AFileErrorNamesTheLineAndAnOptionLikeKeyButNoValue)
{
   // As tokens are: mixed case, with "." and "_", or the id and secret of
   // a cluster manager's proxy.
   const std::string secret = "q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0YXZyaW5kIn0.c2lnbmF0dXJl";
   const std::string proxy = "kubeconfig-u-h7x2k.c-m-9qzt4:" + secret;
   struct Case
   {
      std::string text;
      std::string problem;
   };
   const Case cases[] = {
      // No "=".
      {"port=1\ncount  " + secret + "\n", "line 2: option 'count' has no '=' before its value"},
      {"# comment\n\nport=1 # note\ntoken:" + secret + "\n",
       "line 4: option 'token' has no '=' before its value"},
      {"port=1\n  " + jwt + "\n", "line 2: the line is not key=value"},
      {"[section]\ncount " + secret + "\n", "line 2: the line is not key=value"},
      // A colon for the "=", before a value that has one.
      {"token: " + secret + "==\n", "line 1: option 'token' has no '=' before its value"},
      {"token:" + proxy + "==\n", "line 1: option 'token' has no '=' before its value"},
      // A secret alone on a line, and a token wrapped onto the next line.
      {"port=1\n" + secret + "==\n", "line 2: the line is not an option of this file"},
      {"port=1\n" + proxy + "\n", "line 2: the line is not key=value"},
      {"token=" + jwt.substr(0, 20) + "\n" + jwt.substr(20) + "==\n",
       "line 2: the line is not an option of this file"},
      {"token=kubeconfig-u-h7x2k\n.c-m-9qzt4:" + secret + "=\n",
       "line 2: the line is not an option of this file"},
      // A key with spaces, a key in capitals, and a long one.
      {"auth token=" + secret + "\n", "line 1: the line is not an option of this file"},
      {"Token=" + secret + "\n", "line 1: the line is not an option of this file"},
      {std::string(65, 'a') + "=" + secret + "\n",
       "line 1: the line is not an option of this file"},
      {"[" + secret + "]\nx=1\n", "line 2: the line is not an option of this file"},
      // Keys that look like options' are named.
      {"port=1\n[other]\nx=1\n", "line 3: unrecognised option 'other.x'"},
      {"bogus-2=" + secret + "\n", "line 1: unrecognised option 'bogus-2'"},
      {std::string(64, 'a') + "=" + secret + "\n",
       "line 1: unrecognised option '" + std::string(64, 'a') + "'"},
      // A bad value, a value too long for its type, and a repeated key.
      {"count=" + secret + "\n", "line 1: the value of option 'count' is invalid"},
      {"count=1" + std::string(40, '0') + "\n", "line 1: the value of option 'count' is invalid"},
      {"port=" + std::string(100000, 'x') + secret + "\n",
       "line 1: the value of option 'port' is invalid"},
      {"port=1\ncount=2\nport = " + secret + "\n",
       "line 3: option 'port' cannot be specified more than once"},
      {"token=" + secret + "\nport=2\ntoken = " + secret + "\n",
       "line 3: option 'token' cannot be specified more than once"},
   };
   const std::string file = dir.file("prog.conf");
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.problem);
      test::writeTextFile(file, c.text);
      Result result = read({}, file, true);
      EXPECT_EQ(1, result.status.exitCode());
      EXPECT_EQ("Error reading " + file + ": " + c.problem + "\n", result.err);
      std::string all = result.err + result.out;
      for (const std::string& line : result.logged)
         all += line + "\n";
      for (const std::string& text : {secret, jwt.substr(20), std::string("h7x2k")})
      {
         for (std::size_t at = 0; at + 5 <= text.size(); ++at)
            EXPECT_EQ(std::string::npos, all.find(text.substr(at, 5))) << all;
      }
   }
}

// The comment rule would cut a token at its "#", unseen by any later check:
// that line is refused by its number and option, without a piece of the
// token. A comment after the token and white space, a comment line, and a
// "#" on another option's line keep the rule.
TEST_F(ProgramOptionsTest, ATokenThatACommentWouldCutIsRefusedAndOtherCommentsStay)
{
   const std::string secret = "q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   const std::string cut = "option 'token' has a '#' in or at the start of its value, where "
                           "this file's comments begin";
   struct Case
   {
      std::string text;
      std::string problem; // empty: the file is read
      std::string token;
      int port;
   };
   const Case cases[] = {
      {"port=1\ntoken=" + secret.substr(0, 10) + "#" + secret.substr(10) + "\n", "line 2: " + cut,
       "", 0},
      {"token=" + secret + "#\n", "line 1: " + cut, "", 0},
      {"token=#" + secret + "\n", "line 1: " + cut, "", 0},
      // Spaces may stand around the "=": the token may begin after them.
      {"token = #" + secret + "\n", "line 1: " + cut, "", 0},
      {"token\t=\t" + secret.substr(0, 20) + "#" + secret.substr(20) + " # note\n",
       "line 1: " + cut, "", 0},
      {"token=" + secret + " # the plugin's account\nport=2\n", "", secret, 2},
      {"token=" + secret + "\t#\n", "", secret, 80},
      {"# token=" + secret.substr(0, 10) + "#" + secret.substr(10) + "\nport=3#x\n", "", "", 3},
   };
   const std::string file = dir.file("prog.conf");
   for (std::size_t index = 0; index < sizeof(cases) / sizeof(cases[0]); ++index)
   {
      const Case& c = cases[index];
      SCOPED_TRACE("case " + std::to_string(index));
      test::writeTextFile(file, c.text);
      token.clear();
      port = 0;
      Result result = read({}, file, true);
      if (c.problem.empty())
      {
         EXPECT_FALSE(result.status.exit()) << result.err;
         EXPECT_EQ(c.token, token);
         EXPECT_EQ(c.port, port);
         continue;
      }
      EXPECT_EQ(1, result.status.exitCode());
      EXPECT_EQ(0u, result.err.find("Error reading " + file + ": " + c.problem)) << result.err;
      EXPECT_NE(std::string::npos, result.err.find("use a token without one")) << result.err;
      std::string all = result.err + result.out;
      for (const std::string& line : result.logged)
         all += line + "\n";
      for (std::size_t at = 0; at + 5 <= secret.size(); ++at)
         EXPECT_EQ(std::string::npos, all.find(secret.substr(at, 5))) << all;
   }
}

// A command line can be seen by other local users, but what the reader
// says of one goes to the log too: it names an option, never a value.
TEST_F(ProgramOptionsTest, ACommandLineErrorNamesTheOptionButNoValue)
{
   const std::string secret = "q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   struct Case
   {
      std::vector<std::string> args;
      std::string problem;
   };
   const Case cases[] = {
      {{"--port", secret}, "the value of option '--port' is invalid"},
      {{"--port=" + secret}, "the value of option '--port' is invalid"},
      {{"--nope=" + secret}, "unrecognised option '--nope'"},
      {{"--" + secret + "=1"}, "an argument of the command line is not an option of this program"},
      {{"-" + secret}, "an argument of the command line is not an option of this program"},
      {{"--help=" + secret}, "option '--help' does not take any arguments"},
      {{"--port"}, "the required argument for option '--port' is missing"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.problem);
      Result result = read(c.args, "", true);
      EXPECT_EQ(1, result.status.exitCode());
      EXPECT_EQ(c.problem + "\n", result.err);
      std::string all = result.err + result.out;
      for (const std::string& line : result.logged)
         all += line + "\n";
      for (std::size_t at = 0; at + 5 <= secret.size(); ++at)
         EXPECT_EQ(std::string::npos, all.find(secret.substr(at, 5))) << all;
   }
}

// The error is the open's own: an operator told "no such file" looks for a
// missing file rather than at its owner and mode.
TEST_F(ProgramOptionsTest, AnUnreadableFileIsSaidToBeUnreadable)
{
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   const std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "port=1\n");
   ASSERT_EQ(0, ::chmod(file.c_str(), 0600));
   test::runAsUnprivilegedUser([&] {
      Result result = read({}, file, true);
      EXPECT_EQ(1, result.status.exitCode());
      EXPECT_EQ("Unable to open config file: " + file + " (Permission denied)\n", result.err);
      std::size_t said = 0;
      for (const std::string& line : result.logged)
         said += line.find("system error 13 (Permission denied)") != std::string::npos ? 1 : 0;
      EXPECT_EQ(1u, said);
   });
}

TEST_F(ProgramOptionsTest, CommandLineErrorNamesTheConfigFileWhenItTakesPrecedence)
{
   std::string file = dir.file("prog.conf");
   test::writeTextFile(file, "\n");

   Result result = read({"--port", "abc"}, file, true);
   EXPECT_EQ(1, result.status.exitCode());
   EXPECT_EQ("the value of option '--port' is invalid in config file " + file + "\n", result.err);

   Result unknown = read({"--nope"}, "", true);
   EXPECT_EQ(1, unknown.status.exitCode());
   EXPECT_EQ("unrecognised option '--nope'\n", unknown.err);
}

TEST_F(ProgramOptionsTest, UnrecognizedListCollectsUnknownOptionsButNotPositionalWords)
{
   std::vector<std::string> unrecognized;
   Result result = read({"--foo=bar", "--port", "5"}, "", true, false, &unrecognized);
   EXPECT_FALSE(result.status.exit()) << result.err;
   EXPECT_EQ(std::vector<std::string>{"--foo=bar"}, unrecognized);
   EXPECT_EQ(5, port);

   Result positional = read({"word"}, "", true, false, &unrecognized);
   EXPECT_EQ(1, positional.status.exitCode());
   EXPECT_NE(std::string::npos, positional.err.find("too many positional options"));
}

TEST(ProgramOptionsReportTest, ReportsGoToTheLogWhenStderrIsNoTerminal)
{
   if (::isatty(2))
      GTEST_SKIP() << "standard error is a terminal";
   test::ScopedLogCapture capture(log::LogLevel::DEBUG);

   ::testing::internal::CaptureStderr();
   reportWarnings("careful", ERROR_LOCATION);
   reportError("bad thing", ERROR_LOCATION);
   EXPECT_EQ("", ::testing::internal::GetCapturedStderr());

   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(2u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("WARNING careful"));
   EXPECT_NE(std::string::npos, lines[1].find("ERROR bad thing"));

   ::testing::internal::CaptureStderr();
   reportError("forced", ERROR_LOCATION, true);
   EXPECT_EQ("forced\n", ::testing::internal::GetCapturedStderr());
}

} // anonymous namespace
} // namespace program_options
} // namespace core
} // namespace tavrind
