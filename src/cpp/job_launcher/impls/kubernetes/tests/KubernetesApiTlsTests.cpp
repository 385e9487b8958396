#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <core/Base64.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/TestPki.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::http::TestPki;

struct TlsCase
{
   std::string name;
   test::http::TlsIdentity identity;
   std::string scheme;
   bool verify;
   std::string certificateAuthority; // PEM text
   bool succeeds;
};

TEST(KubernetesApiTlsTest, HttpsUrlsInAnyCaseUseTlsWithTheConfiguredAuthority)
{
   const TestPki& pki = TestPki::shared();
   const TlsCase cases[] = {
      {"trusted through the configured authority", pki.server(), "https", true, pki.caPem(), true},
      {"the scheme in capitals still gets TLS", pki.server(), "HTTPS", true, pki.caPem(), true},
      {"signed by another authority", pki.otherCaServer(), "https", true, pki.caPem(), false},
      {"for another name", pki.wrongName(), "https", true, pki.caPem(), false},
      {"unchecked when verification is off", pki.otherCaServer(), "https", false, "", true},
   };
   for (const TlsCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Several exchanges at once, over the one context that the client
      // builds at initialisation: each is judged alike.
      const int kRequests = 3;
      test::http::HttpTestServer server(c.identity);
      for (int i = 0; i < kRequests; ++i)
         server.enqueue(test::http::Reply::json(200, "{\"kind\":\"Job\"}"));
      std::string url = server.url("/");
      boost::algorithm::replace_first(url, "https", c.scheme);

      std::string encoded;
      ASSERT_FALSE(core::base64::encode(c.certificateAuthority, &encoded));
      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(
         ioContext, url, "tls-test-token-5d1e", "jobs-ns", c.verify, encoded, 500);
      ASSERT_FALSE(api->initialize());
      EXPECT_EQ(std::to_string(server.port()), api->getPort());

      int results = 0;
      std::vector<core::Error> errors;
      for (int i = 0; i < kRequests; ++i)
      {
         api->getJob(
            "job-1", [&](const core::json::Object&) { ++results; },
            [&](const core::Error& error) { errors.push_back(error); });
      }
      ioContext.run();

      EXPECT_EQ(c.succeeds ? kRequests : 0, results);
      EXPECT_EQ(c.succeeds ? 0u : size_t(kRequests), errors.size());
      // A refused server never sees a request, so the token stays with us.
      EXPECT_EQ(c.succeeds ? size_t(kRequests) : 0u, server.requestCount());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
