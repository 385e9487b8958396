/*
 * The settings of clusters behind a cluster manager's proxy, through the
 * real program with --test-config and at start: bearer tokens of any
 * visible ASCII character taken and sent as written, others refused; a URL
 * whose last segment lacks its "/" taken with a warning; brackets that hold
 * no IPv6 address and hosts that are no host names refused; and lines of the
 * configuration file that do not parse, or whose token a "#" would cut,
 * reported without any piece of what they hold, on standard output, standard
 * error or in the log.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "PluginProcessFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using kubernetes::Resource;

// A cluster manager's proxy token ("<id>:<secret>") and a service account's
// JWT.
const char* const kProxyToken = "kubeconfig-u-h7x2k.c-m-9qzt4:q8Zr2mVb7Kx4pLw9sT3nQe6yHjRfA";
const char* const kServiceAccountToken =
   "eyJhbGciOiJSUzI1NiIsImtpZCI6IjRfdEhOIn0.eyJpc3MiOiJrdWJlcm5ldGVzL3NlcnZpY2VhY2NvdW50In0."
   "Zm9vYmFyYmF6cXV4-_0123456789";
// Every visible ASCII character but "#", which starts a comment in the file.
const char* const kEveryVisibleCharacter =
   "!\"$%&'()*+,-./"
   "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

// The first piece of the secret, of the length, that the text holds; empty
// when it holds none. The word that opens a proxy token's id is in the
// log's own words ("config"): only the rest of a token is its secret.
std::string configurationSecretPieceIn(const std::string& text, std::string secret,
                                       std::size_t length = 6)
{
   const std::string word = "kubeconfig-u-";
   const std::size_t wordAt = secret.find(word);
   if (wordAt != std::string::npos)
      secret.erase(wordAt, word.size());
   for (std::size_t at = 0; at + length <= secret.size(); ++at)
   {
      if (text.find(secret.substr(at, length)) != std::string::npos)
         return secret.substr(at, length);
   }
   return std::string();
}

// The plugin logs to standard error at debug level (the fixture's logging
// set-up): its whole output is that and the frames it wrote.
void expectNoPieceOfTheSecret(PluginProcess& plugin, const std::string& secret)
{
   EXPECT_EQ("", configurationSecretPieceIn(plugin.stderrText(), secret)) << plugin.stderrText();
   EXPECT_EQ(0u, plugin.launcher.pendingMessages());
}

// Starts the plugin with --test-config, or as the launcher does.
void startChecking(PluginProcess& plugin, bool testConfig, const std::string& extraText = "")
{
   if (testConfig)
      plugin.extraArguments.push_back("--test-config");
   plugin.startPlugin(extraText);
}

const char* modeName(bool testConfig)
{
   return testConfig ? "test-config" : "start";
}

TEST(PluginConfigurationTest, TokensOfVisibleAsciiAreTakenAndOthersRefusedWithoutShowingThem)
{
   const std::string badAt = "auth-token has a character that a bearer token cannot hold at "
                             "position ";
   struct TokenCase
   {
      const char* name;
      std::string token;
      std::string reason; // empty: taken
   };
   const std::string secret = "q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   const std::vector<TokenCase> cases = {
      {"proxy token", kProxyToken, ""},
      {"service-account JWT", kServiceAccountToken, ""},
      {"every visible character", kEveryVisibleCharacter, ""},
      {"space", secret.substr(0, 10) + " " + secret.substr(10), badAt + "11 "},
      {"tab", secret.substr(0, 10) + "\t" + secret.substr(10), badAt + "11 "},
      {"byte above 0x7E", secret.substr(0, 10) + "\xc3\xa9" + secret.substr(10), badAt + "11 "},
      {"delete", secret.substr(0, 10) + "\x7f" + secret.substr(10), badAt + "11 "},
      {"quote pair", "\"" + secret + "\"",
       "auth-token begins and ends with a quote (positions 1 and 28)"},
      {"single quote pair", "'" + std::string(kProxyToken) + "'",
       "auth-token begins and ends with a quote (positions 1 and "},
   };
   for (const TokenCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      PluginProcess plugin;
      plugin.config["auth-token"] = c.token;
      startChecking(plugin, true);
      const bool taken = c.reason.empty();
      EXPECT_EQ(taken ? 0 : 1, plugin.exitCode());
      EXPECT_EQ(taken ? 0u : 1u, plugin.stderrCount(" ERROR ")) << plugin.stderrText();
      if (!taken)
      {
         EXPECT_EQ(1u, plugin.stderrCount(c.reason)) << plugin.stderrText();
      }
      expectNoPieceOfTheSecret(plugin, c.token);
      EXPECT_EQ(0u, plugin.cluster.server().requestCount());
   }
}

// The server receives the token exactly as written, and no line shows it.
TEST(PluginConfigurationTest, AProxyTokenAJwtAndAnyVisibleCharacterReachTheServerAsWritten)
{
   for (const char* token : {kProxyToken, kServiceAccountToken, kEveryVisibleCharacter})
   {
      SCOPED_TRACE(token);
      kubernetes::FakeKubernetesOptions options;
      options.token = token;
      PluginProcess plugin(options);
      plugin.startAndBootstrap();
      ASSERT_FALSE(::testing::Test::HasFatalFailure()) << plugin.stderrText();
      EXPECT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 1));
      plugin.terminate();
      const std::vector<http::RecordedRequest> requests = plugin.cluster.server().requests();
      EXPECT_FALSE(requests.empty());
      for (const http::RecordedRequest& request : requests)
         EXPECT_EQ(std::string("Bearer ") + token, request.header("Authorization"))
            << request.target;
      EXPECT_EQ(0u, plugin.stderrCount(" ERROR ")) << plugin.stderrText();
      EXPECT_EQ("", configurationSecretPieceIn(plugin.stderrText(), token, 8))
         << plugin.stderrText();
   }
}

// A cluster manager's kubeconfig names its cluster in the last segment of
// the URL, without a final "/": the requests drop that segment, as they
// always have, and both the check and start say so, with the URL that keeps
// it.
TEST(PluginConfigurationTest, AProxyUrlWithoutItsFinalSlashIsTakenWithAWarningNamingTheSegment)
{
   kubernetes::FakeKubernetesOptions underPrefix;
   underPrefix.pathPrefix = "/k8s/clusters/c-abc12";
   const std::string warning = "WARNING api-url ends in \"c-abc12\" without a final \"/\", so "
                               "every request path drops that segment (/k8s/clusters/api/... "
                               "rather than /k8s/clusters/c-abc12/api/...): write api-url as ";

   for (bool testConfig : {true, false})
   {
      SCOPED_TRACE(modeName(testConfig));
      PluginProcess plugin(underPrefix);
      const std::string withSlash = plugin.cluster.apiUrl();
      ASSERT_EQ('/', withSlash.back());
      plugin.config["api-url"] = withSlash.substr(0, withSlash.size() - 1);
      startChecking(plugin, testConfig);
      // Start then fails: the server has nothing outside its prefix.
      EXPECT_EQ(testConfig ? 0 : 1, plugin.exitCode());
      EXPECT_EQ(1u, plugin.stderrCount(warning + withSlash + " to keep it")) << plugin.stderrText();
      for (const http::RecordedRequest& request : plugin.cluster.server().requests())
         EXPECT_EQ(0u, request.target.find("/k8s/clusters/api")) << request.target;
      EXPECT_EQ(0u, plugin.launcher.pendingMessages());
   }

   // With its "/" the URL reaches the cluster under the prefix.
   PluginProcess plugin(underPrefix);
   plugin.startAndBootstrap();
   ASSERT_FALSE(::testing::Test::HasFatalFailure()) << plugin.stderrText();
   EXPECT_TRUE(plugin.cluster.waitForWatches(Resource::Pods, 1));
   plugin.terminate();
   for (const http::RecordedRequest& request : plugin.cluster.server().requests())
      EXPECT_EQ(0u, request.target.find("/k8s/clusters/c-abc12/")) << request.target;
   EXPECT_EQ(0u, plugin.stderrCount("without a final")) << plugin.stderrText();
}

TEST(PluginConfigurationTest, BracketsWithoutAnIpv6AddressAndHostsThatAreNoNamesAreRefused)
{
   const std::string bracketed = "api-url has text in brackets that is not an IPv6 address";
   const std::string hostCharacter =
      "api-url has a character that a host name cannot hold at position ";
   const std::string space = "api-url has a space or a control character at position ";
   struct UrlCase
   {
      std::function<std::string(PluginProcess&)> url;
      std::string reason;
      // A line break cannot be written in the file; the command line gives
      // the URL then.
      bool onTheCommandLine;
   };
   const auto literal = [](const std::string& url) {
      return [url](PluginProcess&) { return url; };
   };
   const std::vector<UrlCase> cases = {
      // The cluster's own address in brackets: it would be reached.
      {[](PluginProcess& p) {
          const std::string url = p.cluster.apiUrl();
          const std::size_t host = url.find("127.0.0.1");
          return url.substr(0, host) + "[127.0.0.1]" + url.substr(host + 9);
       },
       bracketed, false},
      {literal("https://[evil.example.com]:6443"), bracketed, false},
      {literal("https://[not-an-address]/"), bracketed, false},
      {literal("https://[fd00::zz]:6443/"), bracketed, false},
      {literal("https://[fe80::1%eth0]:6443/"), "api-url has an IPv6 address with a zone", false},
      {literal("https://k8s example:6443/"), space + "12,", false},
      {literal("https://k8s.ex%61mple:6443/"), hostCharacter + "15 ", false},
      {literal("https://k8s.example\r\n:6443/"), space + "20,", true},
      {literal("https://k8s.example/\r\nX-Injected: 1/"), space + "21,", true},
   };
   for (bool testConfig : {true, false})
   {
      for (const UrlCase& c : cases)
      {
         PluginProcess plugin;
         const std::string url = c.url(plugin);
         SCOPED_TRACE(std::string(modeName(testConfig)) + " " + url);
         if (c.onTheCommandLine)
         {
            plugin.config.erase("api-url");
            plugin.extraArguments = {"--api-url=" + url};
         }
         else
         {
            plugin.config["api-url"] = url;
         }
         startChecking(plugin, testConfig);
         EXPECT_EQ(1, plugin.exitCode());
         EXPECT_EQ(1u, plugin.stderrCount(c.reason)) << plugin.stderrText();
         EXPECT_EQ(0u, plugin.cluster.server().requestCount());
         EXPECT_EQ(0u, plugin.launcher.pendingMessages());
      }
   }
}

// Any line may hold the token: pasted alone, wrapped onto the next line, or
// written with a colon. The error names the file and line, and a key only
// when it looks like an option name.
TEST(PluginConfigurationTest, AMalformedLineIsReportedWithoutAnyPieceOfItsText)
{
   const std::string secret = "h7x2k.c-m-9qzt4:q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   const std::string token = "kubeconfig-u-" + secret;
   struct LineCase
   {
      const char* name;
      std::string text;
      bool replacesTheToken; // the text gives auth-token itself
      int line;              // of the text's lines, from 1
      std::string problem;
   };
   const std::string notAnOption = "the line is not an option of this file";
   const std::string noEquals = "option 'auth-token' has no '=' before its value";
   // The token would be cut at its "#", which begins a comment in the file.
   const std::string cutByAComment = "option 'auth-token' has a '#' in or at the start of its "
                                     "value, where this file's comments begin, so the token "
                                     "would be cut there; no place takes a token with a '#' "
                                     "safely";
   const std::vector<LineCase> cases = {
      {"no =", "auth-token " + token + "\n", true, 1, noEquals},
      {"a colon", "auth-token: " + token + "==\n", true, 1, noEquals},
      {"a key with spaces", "auth token = " + token + "\n", true, 1, notAnOption},
      {"a repeated key", "auth-token=" + token + "\n", false, 1,
       "option 'auth-token' cannot be specified more than once"},
      {"a value too long", "fetch-limit=5" + std::string(30, '0') + "\n", false, 1,
       "the value of option 'fetch-limit' is invalid"},
      {"a value of another type", "fetch-limit=" + token + "\n", false, 1,
       "the value of option 'fetch-limit' is invalid"},
      {"a secret alone", token + "==\n", false, 1, notAnOption},
      {"a wrapped token", "auth-token=" + token.substr(0, 20) + "\n" + token.substr(20) + "\n",
       true, 2, "the line is not key=value"},
      {"a wrapped padded token",
       "auth-token=" + token.substr(0, 20) + "\n" + token.substr(20) + "==\n", true, 2,
       notAnOption},
      {"a misspelt key", "auth-tokn=" + token + "\n", true, 1, "unrecognised option 'auth-tokn'"},
      {"a '#' in the token",
       "auth-token=" + token.substr(0, 20) + "#" + token.substr(20) + " # the account\n", true, 1,
       cutByAComment},
      {"a '#' that begins the token", "# the plugin's account\nauth-token = #" + token + "\n", true,
       2, cutByAComment},
   };
   for (bool testConfig : {true, false})
   {
      for (const LineCase& c : cases)
      {
         SCOPED_TRACE(std::string(modeName(testConfig)) + " " + c.name);
         PluginProcess plugin;
         if (c.replacesTheToken)
            plugin.config.erase("auth-token");
         const std::size_t line = plugin.config.size() + static_cast<std::size_t>(c.line);
         startChecking(plugin, testConfig, c.text);
         EXPECT_EQ(1, plugin.exitCode());
         EXPECT_EQ(1u, plugin.stderrCount("Error reading " +
                                          plugin.dir.file("launcher.kubernetes.conf") + ": line " +
                                          std::to_string(line) + ": " + c.problem))
            << plugin.stderrText();
         expectNoPieceOfTheSecret(plugin, secret);
         EXPECT_EQ(0u, plugin.cluster.server().requestCount());
      }
   }
}

} // namespace
} // namespace test
} // namespace tavrind
