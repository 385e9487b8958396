#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/json/JsonReaders.hpp>

#include <core/StringUtils.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/http/PieceByPieceServer.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

boost::shared_ptr<KubernetesApi> makeApi(boost::asio::io_context& ioContext, const std::string& url,
                                         bool verify = true,
                                         const std::string& certificateAuthority = "")
{
   return boost::make_shared<KubernetesApi>(ioContext, url, "secret-token", "jobs-ns", verify,
                                            certificateAuthority, 500);
}

TEST(KubernetesApiUrlTest, TheUrlGivesProtocolHostPortAndPath)
{
   struct UrlCase
   {
      std::string url;
      std::string protocol, host, port, path;
   };
   const UrlCase cases[] = {
      {"https://10.0.0.5:6443", "https", "10.0.0.5", "6443", ""},
      {"https://k8s.example", "https", "k8s.example", "443", ""},
      {"http://k8s.example/prefix/", "http", "k8s.example", "80", "/prefix/"},
      // The scheme decides encryption, so its letter case does not matter.
      {"HTTPS://k8s.example/x", "HTTPS", "k8s.example", "443", "/x"},
      {"Http://k8s.example", "Http", "k8s.example", "80", ""},
      // An empty port after the colon is the scheme's default, as no port is.
      {"http://k8s.example:/", "http", "k8s.example", "80", "/"},
      // An IPv6 address stands in brackets; the port follows them.
      {"https://[::1]:6443", "https", "::1", "6443", ""},
      {"https://[fd00::5]/k8s/", "https", "fd00::5", "443", "/k8s/"},
      {"https://[::ffff:10.0.0.5]:6443", "https", "::ffff:10.0.0.5", "6443", ""},
      {"https://[FD00:0:0:0:0:0:0:5]", "https", "FD00:0:0:0:0:0:0:5", "443", ""},
      // Host names as DNS and hosts files write them.
      {"https://k8s-api_1.example.com.:6443", "https", "k8s-api_1.example.com.", "6443", ""},
      // A path and a query may hold what a host may not.
      {"https://h/k8s/clusters/c-abc12/?x=%20!", "https", "h", "443",
       "/k8s/clusters/c-abc12/?x=%20!"},
      {"https://h:1", "https", "h", "1", ""},
      {"https://h:65535/", "https", "h", "65535", "/"},
   };
   for (const UrlCase& c : cases)
   {
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, c.url);
      core::Error error = api->initialize();
      ASSERT_FALSE(error) << c.url << ": " << error.asString();
      EXPECT_EQ(c.protocol, api->getProtocol()) << c.url;
      EXPECT_EQ(c.host, api->getHost()) << c.url;
      EXPECT_EQ(c.port, api->getPort()) << c.url;
      EXPECT_EQ(c.path, api->getPath()) << c.url;
   }
}

TEST(KubernetesApiUrlTest, OnlyHttpAndHttpsUrlsWithAHostAreTaken)
{
   for (const char* url :
        {"ftp://k8s.example/", "FILE://k8s.example/x", "ftps://h", "gopher://h/", "http:///x",
         "k8s.example:6443", " https://h", "", "ftp://h/\n2026 forged line"})
   {
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, url);
      core::Error error = api->initialize();
      ASSERT_TRUE(error) << url;
      EXPECT_EQ(EINVAL, error.getCode());
      // The value is quoted, escaped and bounded.
      EXPECT_EQ("Invalid Kubernetes URL \"" + core::string_utils::quoteUntrustedText(url) +
                   "\": api-url takes an http or https URL with a host, such as "
                   "https://k8s.example.com:6443",
                error.getProperty("description"));
      EXPECT_EQ(std::string::npos, error.getProperty("description").find('\n'));
      EXPECT_EQ("", api->getProtocol());
      EXPECT_EQ("", api->getHost());
   }
}

TEST(KubernetesApiUrlTest, AnAtSignAnywhereIsRefusedWithoutShowingTheUrl)
{
   // Where user information ends is a matter of reading: the "/", "?" or
   // "#" of a password ends the host part for the URL parser, and one
   // reader's host is "admin" where another's is "host".
   for (const char* url :
        {"https://user:pa55word@k8s.example:6443", "https://pa55word@k8s.example/",
         "http://user:pa55word@[::1]:6443/prefix/", "HTTPS://user:pa55word@h?x=@y",
         "ftp://user:pa55word@k8s.example/", "user:pa55word@k8s.example:6443",
         "https://user:pa55word@", "https://admin:pa/55word@host:6443",
         "https://admin:pa?55word@host:6443", "https://admin:pa#55word@host:6443",
         "https://k8s.example/pa55word@y?a=@b"})
   {
      SCOPED_TRACE(url);
      test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, url);
      core::Error error = api->initialize();
      ASSERT_TRUE(error);
      EXPECT_EQ(EINVAL, error.getCode());
      EXPECT_EQ("api-url may hold no user information and no \"@\" anywhere: give the token "
                "with auth-token, and write an \"@\" of the path as %40",
                error.getProperty("description"));
      EXPECT_EQ(std::string::npos, error.asString().find("pa55word"));
      EXPECT_FALSE(capture.contains("pa55word"));
      EXPECT_EQ("", api->getHost());
   }
}

TEST(KubernetesApiUrlTest, AnEmptyHostOrABadPortIsRefusedWithoutQuotingIt)
{
   struct Refusal
   {
      std::string url;
      std::string problem;
   };
   const std::string emptyHost =
      "api-url has an empty host: name the API server, such as https://k8s.example.com:6443";
   const std::string port = "api-url has a port that is not a number from 1 to 65535";
   const std::string bracketed = "api-url has text in brackets that is not an IPv6 address";
   const std::string zone = "api-url has an IPv6 address with a zone";
   const std::string space = "api-url has a space or a control character at position ";
   const std::string hostCharacter =
      "api-url has a character that a host name cannot hold at position ";
   const Refusal refusals[] = {
      // An empty host name would be looked up as the local host.
      {"https://:6443", emptyHost},
      {"http://:6443/api", emptyHost},
      {"https://[]:6443", emptyHost},
      {"https://h:0", port},
      {"https://h:65536", port},
      {"https://h:99999999999999999999", port},
      {"https://h:-443", port},
      {"https://h:+443", port},
      {"https://h:06443", port},
      {"https://h:64x3", port},
      {"https://h:6443:1", port},
      // A password without the "@": nothing of it is repeated.
      {"https://admin:pa55word/", port},
      {"https://[::1]pa55word", "api-url has text after the \"]\" of its IPv6 address"},
      {"https://[::1:6443", "api-url has an IPv6 address without its closing \"]\""},
      // Brackets hold an IPv6 address only: the connection would look a
      // name in them up, and an IPv4 address in them is reached too.
      {"https://[evil.example.com]:6443", bracketed},
      {"https://[not-an-address]", bracketed},
      {"https://[fd00::zz]/", bracketed},
      {"http://[127.0.0.1]:6443/", bracketed},
      {"https://[fd00::5::6]:6443", bracketed},
      {"https://[v1.fd00]:6443", bracketed},
      {"https://[fe80::1%eth0]:6443", zone},
      {"https://[fe80::1%25eth0]:6443", zone},
      // What no host name holds, named by its position in the URL.
      {"https://k8s example:6443/", space + "12"},
      {"https://k8s.example\r\n:6443/", space + "20"},
      {"https://k8s.example\t/", space + "20"},
      {"https://k8s.ex%61mple/", hostCharacter + "15"},
      {"https://k8s.example!/", hostCharacter + "20"},
      {"https://k8s.ex\xc3\xa4mple:6443", hostCharacter + "15"},
      {"https://k8s.example,other:6443", hostCharacter + "20"},
      // The path goes into the request line as written.
      {"https://k8s.example/k8s\r\nX-Injected: 1/", space + "24"},
      {"https://k8s.example/k8s /", space + "24"},
      {"https://k8s.example/?a=\x7f", space + "24"},
   };
   for (const Refusal& c : refusals)
   {
      SCOPED_TRACE(c.url);
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, c.url);
      core::Error error = api->initialize();
      ASSERT_TRUE(error);
      EXPECT_EQ(EINVAL, error.getCode());
      const std::string description = error.getProperty("description");
      EXPECT_EQ(0u, description.find(c.problem)) << description;
      // A position is the whole number.
      if (std::isdigit(static_cast<unsigned char>(c.problem.back())))
      {
         EXPECT_TRUE(description.size() == c.problem.size() ||
                     !std::isdigit(static_cast<unsigned char>(description[c.problem.size()])))
            << description;
      }
      EXPECT_EQ(std::string::npos, description.find(c.url)) << description;
      EXPECT_EQ(std::string::npos, description.find("pa55word")) << description;
      EXPECT_EQ("", api->getHost());
   }
}

TEST(KubernetesApiUrlTest, StartWarnsOfAPlainTokenAndOfAnUncheckedCertificate)
{
   struct WarningCase
   {
      std::string url;
      bool verify;
      bool plainWarning;
      bool verifyWarning;
   };
   const WarningCase cases[] = {
      {"https://h", true, false, false},
      {"HTTPS://h", false, false, true},
      {"http://h", true, true, false},
   };
   for (const WarningCase& c : cases)
   {
      test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
      boost::asio::io_context ioContext;
      ASSERT_FALSE(makeApi(ioContext, c.url, c.verify)->initialize());
      EXPECT_EQ(c.plainWarning, capture.contains("travels unencrypted")) << c.url;
      EXPECT_EQ(c.verifyWarning, capture.contains("is not checked")) << c.url;
      EXPECT_FALSE(capture.contains("auth-token is empty")) << c.url;
      EXPECT_FALSE(capture.contains("secret-token"));
   }

   // Without a token the cluster is called anonymously: said once.
   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   boost::asio::io_context ioContext;
   ASSERT_FALSE(boost::make_shared<KubernetesApi>(ioContext, "https://h", "", "ns", true, "", 500)
                   ->initialize());
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_TRUE(capture.contains("WARNING auth-token is empty: the plugin calls the Kubernetes API "
                                "without credentials"));
}

TEST(KubernetesApiUrlTest, RequestTargetsKeepAPrefixOnlyWhenItEndsInASlash)
{
   struct TargetCase
   {
      std::string apiUrl;
      std::string relative;
      std::string uri;
      std::string url;
   };
   const TargetCase cases[] = {
      {"https://h:6443", "api/v1/nodes", "/api/v1/nodes", "https://h:6443/api/v1/nodes"},
      {"https://h/k8s/", "api/v1/nodes", "/k8s/api/v1/nodes", "https://h/k8s/api/v1/nodes"},
      {"https://h/k8s", "api/v1/nodes", "/api/v1/nodes", "https://h/api/v1/nodes"},
      {"https://h", "api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1",
       "/api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1",
       "https://h/api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1"},
   };
   for (const TargetCase& c : cases)
   {
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, c.apiUrl);
      ASSERT_FALSE(api->initialize());
      EXPECT_EQ(c.uri, api->buildUri(c.relative)) << c.apiUrl;
      EXPECT_EQ(c.url, api->buildUrl(c.relative)) << c.apiUrl;
   }
}

// A cluster manager's proxy names the cluster in the last segment of the
// URL, often without a final "/": the requests keep going where they always
// went (stored configurations may rely on it), and start says which segment
// they drop and how to keep it, without the query.
TEST(KubernetesApiUrlTest, ALastSegmentWithoutItsSlashIsDroppedAndWarnedOf)
{
   struct PrefixCase
   {
      std::string apiUrl;
      std::string uri;     // of api/v1/nodes
      std::string warning; // empty: none
   };
   const PrefixCase cases[] = {
      {"https://h/k8s/clusters/c-abc12", "/k8s/clusters/api/v1/nodes",
       "WARNING api-url ends in \"c-abc12\" without a final \"/\", so every request path drops "
       "that segment (/k8s/clusters/api/... rather than /k8s/clusters/c-abc12/api/...): write "
       "api-url as https://h/k8s/clusters/c-abc12/ to keep it"},
      {"https://h/k8s/clusters/c-abc12/", "/k8s/clusters/c-abc12/api/v1/nodes", ""},
      {"HTTP://[fd00::5]:6443/k8s?token=s3cr3tq&b=c", "/api/v1/nodes",
       "WARNING api-url ends in \"k8s\" without a final \"/\", so every request path drops that "
       "segment (/api/... rather than /k8s/api/...): write api-url as HTTP://[fd00::5]:6443/k8s/ "
       "to keep it"},
      {"https://h/k8s#s3cr3tq", "/api/v1/nodes",
       "WARNING api-url ends in \"k8s\" without a final \"/\""},
      {"https://h/k8s/?s3cr3tq/x", "/k8s/api/v1/nodes", ""},
      {"https://h", "/api/v1/nodes", ""},
      {"https://h/", "/api/v1/nodes", ""},
      {"https://h?s3cr3tq", "/api/v1/nodes", ""},
   };
   for (const PrefixCase& c : cases)
   {
      SCOPED_TRACE(c.apiUrl);
      test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, c.apiUrl);
      ASSERT_FALSE(api->initialize());
      EXPECT_EQ(c.uri, api->buildUri("api/v1/nodes"));
      std::vector<std::string> warnings;
      for (const std::string& line : capture.lines())
      {
         if (line.find("without a final") != std::string::npos)
            warnings.push_back(line);
         EXPECT_EQ(std::string::npos, line.find("s3cr3t")) << line;
      }
      if (c.warning.empty())
      {
         EXPECT_TRUE(warnings.empty()) << warnings.front();
         continue;
      }
      ASSERT_EQ(1u, warnings.size());
      EXPECT_NE(std::string::npos, warnings[0].find(c.warning)) << warnings[0];
   }

   // A check of the settings alone says nothing.
   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   boost::asio::io_context ioContext;
   ASSERT_FALSE(makeApi(ioContext, "https://h/k8s")->checkSettings());
   EXPECT_TRUE(capture.lines().empty());
}

TEST(KubernetesApiUrlTest, AnIpv6ServerIsReachedAtItsPortAndNamedInBracketsInTheHostHeader)
{
   std::unique_ptr<test::http::PieceByPieceServer> server;
   try
   {
      server.reset(new test::http::PieceByPieceServer(true));
   }
   catch (const std::exception& e)
   {
      GTEST_SKIP() << "the IPv6 loopback address ::1 cannot be bound on this host: " << e.what();
   }
   const std::string body = "{\"kind\":\"Pod\",\"metadata\":{\"name\":\"p\"}}";
   server->setPieces({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body});
   const std::string port = std::to_string(server->port());

   boost::asio::io_context ioContext;
   boost::shared_ptr<KubernetesApi> api = makeApi(ioContext, "http://[::1]:" + port + "/");
   ASSERT_FALSE(api->initialize());
   EXPECT_EQ("::1", api->getHost());
   EXPECT_EQ(port, api->getPort());

   std::string kind;
   core::Error failure;
   api->getResourceSync(
      "api/v1/namespaces/jobs-ns/pods/p",
      [&](const core::json::Object& object) {
         EXPECT_FALSE(core::json::readObject(object, "kind", kind));
      },
      [&](const core::Error& error) { failure = error; });
   EXPECT_FALSE(failure) << failure.asString();
   EXPECT_EQ("Pod", kind);
   const std::vector<std::string> heads = server->requestHeads();
   ASSERT_EQ(1u, heads.size());
   EXPECT_NE(std::string::npos, heads[0].find("\r\nHost: [::1]:" + port + "\r\n")) << heads[0];
}

TEST(KubernetesApiUrlTest, TheCertificateAuthorityIsDecodedOrRefused)
{
   boost::asio::io_context ioContext;
   boost::shared_ptr<KubernetesApi> none = makeApi(ioContext, "https://h");
   EXPECT_FALSE(none->initialize());
   EXPECT_EQ("", none->getCertificateAuthority());

   const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
   boost::shared_ptr<KubernetesApi> valid =
      makeApi(ioContext, "https://h", true,
              "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCk1JSUIKLS0tLS1FTkQgQ0VSVElGSUNBVEUtLS0tLQo=");
   EXPECT_FALSE(valid->initialize());
   EXPECT_EQ(pem, valid->getCertificateAuthority());

   // Each refusal is one error that says what the option takes.
   const std::string hint =
      ": the option takes the base64 text of the authority's PEM file, as base64 -w0 ca.crt "
      "prints it";
   struct Refusal
   {
      std::string value;
      std::string description;
   };
   const Refusal refusals[] = {
      {"not*base64", "Could not base64 decode certificate-authority" + hint},
      {"aGVsbG8K", "certificate-authority does not decode to a PEM certificate (no BEGIN "
                   "CERTIFICATE line)" +
                      hint},
      // A path that is no base64, and one that happens to be.
      {"/etc/kubernetes/pki/ca.crt",
       "certificate-authority \"/etc/kubernetes/pki/ca.crt\" looks like a file path" + hint},
      {"/root/ca", "certificate-authority \"/root/ca\" looks like a file path" + hint},
      {"./ca.crt", "certificate-authority \"./ca.crt\" looks like a file path" + hint},
   };
   for (const Refusal& c : refusals)
   {
      test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
      boost::shared_ptr<KubernetesApi> invalid =
         makeApi(ioContext, "https://h:6443", true, c.value);
      core::Error error = invalid->initialize();
      ASSERT_TRUE(error) << c.value;
      EXPECT_EQ(EINVAL, error.getCode()) << c.value;
      EXPECT_EQ(c.description, error.getProperty("description"));
      // Said once, by whoever reports the error.
      EXPECT_TRUE(capture.lines().empty()) << capture.lines().front();
      EXPECT_EQ(c.value, invalid->getCertificateAuthority());
      EXPECT_EQ("h", invalid->getHost());
      EXPECT_EQ("6443", invalid->getPort());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
