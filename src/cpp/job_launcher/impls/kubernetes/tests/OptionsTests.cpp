/*
 * Reads the launcher's options from command lines and configuration files and checks the resulting
 * values, exit status and warnings. Each test first writes its files into a temporary directory,
 * then forks a child that reads the options once and checks them there, because the singleton
 * keeps what it has read. The parent sees only whether the child passed.
 */
#include "objects/Options.hpp"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/ProgramOptions.hpp>
#include <test_support/ForkedChild.hpp>
#include <test_support/ScopedEnv.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

// Keeps the warnings as text next to the status, since the stream they were written to ends with
// readOptions().
struct Reading
{
   core::ProgramStatus status;
   std::string warnings;
};

// The one instance is process-wide and read once, so every case runs in a
// child whose system configuration directory is the test's own.
Reading readOptions(std::vector<std::string> args)
{
   // The program name takes the place of argv[0], so the arguments of a test start at index 1.
   args.insert(args.begin(), "tavrind-kubernetes-launcher");
   // The parser is given writable pointers into the strings of args, which is why args is a copy
   // of the caller's. It must not change after this loop, or the pointers would dangle.
   std::vector<char*> argv;
   for (std::string& arg : args)
      argv.push_back(&arg[0]);
   // The closing null follows the convention for argv and is not part of the count, which is taken
   // from args.
   argv.push_back(nullptr);

   std::ostringstream warnings;
   Reading reading;
   reading.status = Options::instance().read(static_cast<int>(args.size()), argv.data(), warnings);
   reading.warnings = warnings.str();
   return reading;
}

class KubernetesOptionsTest : public ::testing::Test
{
protected:
   // The environment is isolated first and the configuration directory set after it. The child
   // inherits both through the fork.
   void SetUp() override
   {
      env_.isolate(dir_.path());
      env_.set("TAVRIND_CONFIG_DIR", dir_.path().c_str());
   }

   void writeFile(const std::string& name, const std::string& text)
   {
      // The stream is a temporary, closed at the end of the statement, so the text is on disk
      // before a child reads it.
      std::ofstream(dir_.file(name)) << text;
   }

   test::TempDir dir_;
   test::ScopedEnv env_;
};

TEST_F(KubernetesOptionsTest, DefaultsAndTheMissingProfilesWarning)
{
   // An ASSERT inside the lambda leaves only the lambda; the outer EXPECT_TRUE is what carries a
   // child's failure to the parent.
   EXPECT_TRUE(test::runInChild([&] {
      Reading reading = readOptions({});
      ASSERT_FALSE(reading.status.exit());

      const Options& options = Options::instance();
      EXPECT_EQ("", options.getApiUrl());
      EXPECT_EQ("", options.getAuthToken());
      EXPECT_TRUE(options.getVerifySslCerts());
      EXPECT_EQ("", options.getCertificateAuthority());
      EXPECT_EQ(500u, options.getFetchLimit());
      EXPECT_EQ(300u, options.getWatchTimeoutSeconds());
      EXPECT_EQ("tavrind", options.getKubernetesNamespace());
      EXPECT_EQ(24u, options.getJobExpiryHours());

      // The default profiles path lies in the test's own directory, where nothing was written, so
      // the warning must appear, with the full path.
      const std::string profiles = dir_.file("launcher.kubernetes.profiles.conf");
      EXPECT_EQ(profiles, options.getProfileConfig());
      EXPECT_EQ("Specified profiles path " + profiles +
                   " does not exist. Profiles will not be loaded\n",
                reading.warnings);
   }));
}

TEST_F(KubernetesOptionsTest, TheDefaultFileWinsOverTheCommandLine)
{
   // The profiles file has to exist, or its missing-file warning would break the check for empty
   // warnings at the end.
   writeFile("profiles.conf", "[*]\n");
   writeFile("launcher.kubernetes.conf",
             "kubernetes-namespace=from-file\nfetch-limit=20\nverify-ssl-certs=0\n"
             "api-url=https://127.0.0.1:6443\njob-expiry-hours=3\nprofile-config=" +
                dir_.file("profiles.conf") + "\n");
   EXPECT_TRUE(test::runInChild([&] {
      // Only the namespace is given in both places, and the file's value is kept. The other two
      // are absent from the file, so they come from the command line.
      Reading reading = readOptions({"--kubernetes-namespace=from-cli", "--watch-timeout-seconds=9",
                                     "--certificate-authority=Q0E="});
      ASSERT_FALSE(reading.status.exit());

      const Options& options = Options::instance();
      EXPECT_EQ("from-file", options.getKubernetesNamespace());
      EXPECT_EQ(20u, options.getFetchLimit());
      EXPECT_FALSE(options.getVerifySslCerts());
      EXPECT_EQ("https://127.0.0.1:6443", options.getApiUrl());
      EXPECT_EQ(3u, options.getJobExpiryHours());
      EXPECT_EQ(9u, options.getWatchTimeoutSeconds());
      EXPECT_EQ("Q0E=", options.getCertificateAuthority());
      EXPECT_EQ("", reading.warnings);
   }));
}

TEST_F(KubernetesOptionsTest, TheBareProfilesFileNameIsNotChecked)
{
   EXPECT_TRUE(test::runInChild([&] {
      // The same file name as the default but without a directory: it is kept as given, and
      // although no such file was written, no warning follows.
      Reading reading = readOptions({"--profile-config=launcher.kubernetes.profiles.conf"});
      ASSERT_FALSE(reading.status.exit());
      EXPECT_EQ("launcher.kubernetes.profiles.conf", Options::instance().getProfileConfig());
      EXPECT_EQ("", reading.warnings);
   }));
}

TEST_F(KubernetesOptionsTest, AnUndeclaredKeyInTheFileEndsTheReading)
{
   // A valid key comes first, so it is the unknown one that ends the reading. That shows in the
   // status, exit code 1, and not in the warnings.
   writeFile("other.conf", "kubernetes-namespace=x\nno-such-key=1\n");
   EXPECT_TRUE(test::runInChild([&] {
      Reading reading = readOptions({"--config-file=" + dir_.file("other.conf")});
      EXPECT_TRUE(reading.status.exit());
      EXPECT_EQ(1, reading.status.exitCode());
      EXPECT_EQ("", reading.warnings);
   }));
}

TEST_F(KubernetesOptionsTest, ATokenOnTheCommandLineWarnsWithoutItsValue)
{
   // An empty profiles file is enough, since only its existence is checked for the warning.
   writeFile("profiles.conf", "");
   writeFile("token.conf", "auth-token=file-secret-0123456789\nprofile-config=" +
                              dir_.file("profiles.conf") + "\n");
   struct Case
   {
      std::vector<std::string> args;
      std::string token;
      bool warned;
   };
   const std::string profiles = "--profile-config=" + dir_.file("profiles.conf");
   // Both spellings of the option are covered, joined by "=" and as two arguments. With a token in
   // both places the file's wins, yet the warning still comes, because the other token was given
   // on the command line all the same.
   const std::vector<Case> cases = {
      {{"--auth-token=cli-secret-0123456789", profiles}, "cli-secret-0123456789", true},
      {{"--auth-token", "cli-secret-0123456789", profiles}, "cli-secret-0123456789", true},
      {{"--config-file=" + dir_.file("token.conf")}, "file-secret-0123456789", false},
      {{"--config-file=" + dir_.file("token.conf"), "--auth-token=cli-secret-0123456789"},
       "file-secret-0123456789",
       true},
      {{profiles}, "", false},
   };
   for (const Case& c : cases)
   {
      EXPECT_TRUE(test::runInChild([&] {
         Reading reading = readOptions(c.args);
         ASSERT_FALSE(reading.status.exit());
         EXPECT_EQ(c.token, Options::instance().getAuthToken());
         EXPECT_EQ(c.warned, reading.warnings.find("auth-token was given on the command line") !=
                                std::string::npos)
            << reading.warnings;
         // Both tokens contain "secret", so this one search finds either of them if a warning
         // repeats a value.
         EXPECT_EQ(std::string::npos, reading.warnings.find("secret")) << reading.warnings;
      })) << c.args.front();
   }
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
