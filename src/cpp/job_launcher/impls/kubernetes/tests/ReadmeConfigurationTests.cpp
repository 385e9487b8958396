/*
 * The example configuration of README.md, taken from the README itself, with
 * its placeholders filled in as the README says: it must pass --test-config,
 * so that an operator who copies it meets no error the README does not
 * mention.
 */
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <core/Base64.hpp>
#include <core/system/PosixSystem.hpp>

#include <test_support/http/TestPki.hpp>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

const char* const kExampleFirstLine = "    # /etc/tavrind/launcher.kubernetes.conf";

// The README's example configuration: the indented block that opens with the
// file's path, without its indentation.
std::string readmeExampleConfiguration()
{
   std::ifstream readme(TAVRIND_README_FILE);
   std::string line;
   while (std::getline(readme, line) && line != kExampleFirstLine)
      ;
   std::string text;
   while (std::getline(readme, line) && line.compare(0, 4, "    ") == 0)
      text += line.substr(4) + "\n";
   return text;
}

// Replaces each `key=<...>` line's value with the one given for its key; a
// placeholder without a value fails the test.
std::string fillPlaceholders(const std::string& text,
                             const std::map<std::string, std::string>& values)
{
   std::istringstream lines(text);
   std::string line;
   std::string filled;
   while (std::getline(lines, line))
   {
      const size_t equals = line.find('=');
      if (equals != std::string::npos && line.size() > equals + 1 && line[equals + 1] == '<' &&
          line.back() == '>')
      {
         const std::string key = line.substr(0, equals);
         auto value = values.find(key);
         EXPECT_NE(values.end(), value) << "no value for the placeholder of " << key;
         if (value != values.end())
            line = key + "=" + value->second;
      }
      filled += line + "\n";
   }
   return filled;
}

TEST(ReadmeConfigurationTest, TheExampleConfigurationPassesTheCheckOnceItsPlaceholdersAreFilled)
{
   // As root with the README's scratch path present, the check looks the
   // server user up: the account the README has the operator make. A machine
   // that has the path but not the account is not the one the README starts
   // from.
   if (core::system::realUserIsRoot() && ::access("/var/lib/tavrind-launcher", F_OK) == 0 &&
       ::getpwnam("tavrind-server") == nullptr)
   {
      GTEST_SKIP() << "/var/lib/tavrind-launcher exists here without the account tavrind-server";
   }

   const std::string example = readmeExampleConfiguration();
   ASSERT_NE(std::string::npos, example.find("api-url=<")) << example;
   ASSERT_NE(std::string::npos, example.find("server-user=tavrind-server")) << example;

   kubernetes::FakeKubernetesOptions tls;
   tls.tls = true;
   tls.identity = http::TestPki::shared().server();
   PluginProcess plugin(tls);
   std::string caBase64;
   ASSERT_FALSE(core::base64::encode(http::TestPki::shared().caPem(), &caBase64));
   const std::string filled =
      fillPlaceholders(example, {{"api-url", plugin.cluster.apiUrl()},
                                 {"auth-token", plugin.cluster.options().token},
                                 {"certificate-authority", caBase64}});
   ASSERT_EQ(std::string::npos, filled.find("=<")) << filled;

   plugin.config.clear();
   plugin.extraArguments = {"--test-config"};
   plugin.startPlugin(filled);
   EXPECT_EQ(0, plugin.exitCode()) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.stderrCount(" ERROR ")) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.cluster.server().requestCount());
}

} // namespace
} // namespace test
} // namespace tavrind
