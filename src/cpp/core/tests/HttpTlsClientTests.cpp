/*
 * Checks the TLS side of the HTTP client against a local server: which certificates it accepts,
 * which host name it indicates in the handshake, and what a connection closed without a TLS close
 * notification means for the body. Certificates come from one shared TestPki, and tlsClient()
 * builds a client that runExchange() drives, filling an ExchangeRecord. A new server is started
 * wherever its identity, request count or queued reply must not carry over from an earlier
 * exchange.
 */
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/http/Util.hpp>

#include <boost/asio/ssl/error.hpp>

#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/TestPki.hpp>

#include "HttpClientTestSupport.hpp"

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

using test::http::Ending;
using test::http::HttpTestServer;
using test::http::Reply;
using test::http::TestPki;

const TestPki& pki()
{
   return TestPki::shared();
}

std::shared_ptr<TcpIpAsyncClientSsl> tlsClient(IoThreads& io, const HttpTestServer& server,
                                               bool verify, const std::string& certificateAuthority,
                                               const std::string& hostName = std::string())
{
   std::shared_ptr<TcpIpAsyncClientSsl> client = std::make_shared<TcpIpAsyncClientSsl>(
      io.ioContext, "127.0.0.1", std::to_string(server.port()), verify, certificateAuthority,
      boost::posix_time::pos_infin, hostName);
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/nodes");
   return client;
}

TEST(HttpTlsClientTest, VerificationAcceptsOnlyTheTrustedAuthorityAndTheRightName)
{
   struct Case
   {
      std::string name;
      test::http::TlsIdentity identity;
      bool verify;
      std::string certificateAuthority;
      bool accepted;
      // OpenSSL's reason, which the refusal names with the server's URL.
      std::string reason;
   };
   const std::string unknownIssuer = "unable to get local issuer certificate";
   // In both "two authorities" cases the authority that signed the server's certificate stands
   // second in the joined PEM text, so a client that loaded just the first certificate would fail
   // them. The last two cases show that with verification off neither an unknown issuer nor a
   // wrong name matters.
   const Case cases[] = {
      {"right authority", pki().server(), true, pki().caPem(), true, ""},
      {"other authority", pki().otherCaServer(), true, pki().caPem(), false, unknownIssuer},
      {"wrong name", pki().wrongName(), true, pki().caPem(), false, "IP address mismatch"},
      {"only the system's authorities", pki().server(), true, "", false, unknownIssuer},
      {"both of two authorities (first)", pki().otherCaServer(), true,
       pki().caPem() + pki().otherCaPem(), true, ""},
      {"both of two authorities (second)", pki().server(), true, pki().otherCaPem() + pki().caPem(),
       true, ""},
      {"verification off, unknown authority", pki().otherCaServer(), false, "", true, ""},
      {"verification off, wrong name", pki().wrongName(), false, pki().caPem(), true, ""},
   };
   IoThreads io;
   for (const Case& c : cases)
   {
      // A server for each case, since the identity is fixed at construction and the request count
      // has to start at zero.
      HttpTestServer server(c.identity);
      server.setDefaultReply(Reply::withBody(200, "{\"kind\":\"NodeList\"}"));
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(tlsClient(io, server, c.verify, c.certificateAuthority), record))
         << c.name;
      if (c.accepted)
      {
         // The streamed message is evaluated only if the expectation fails, so front() is not
         // called on an empty list.
         EXPECT_TRUE(record.errors.empty()) << c.name << ": " << record.errors.front().asString();
         EXPECT_EQ(1, record.responseCalls) << c.name;
         EXPECT_EQ("{\"kind\":\"NodeList\"}", record.body) << c.name;
         EXPECT_EQ(1u, server.requestCount()) << c.name;
      }
      else
      {
         ASSERT_EQ(1u, record.errors.size()) << c.name;
         EXPECT_EQ(boost::asio::error::get_ssl_category().name(), record.errors[0].getName())
            << c.name;
         // The port is chosen at run time, so the expected text is put together here from
         // OpenSSL's reason and the server's URL.
         EXPECT_EQ("The server's certificate was not accepted (" + c.reason +
                      ") for GET https://127.0.0.1:" + std::to_string(server.port()) +
                      "/api/v1/nodes",
                   record.errors[0].getProperty("description"))
            << c.name;
         EXPECT_EQ(0, record.responseCalls) << c.name;
         // The request was never written.
         EXPECT_EQ(0u, server.requestCount()) << c.name;
      }
   }
}

TEST(HttpTlsClientTest, ServerNameIndicationCarriesTheHostNameOrTheAddress)
{
   IoThreads io;
   HttpTestServer server(pki().server());
   server.setDefaultReply(Reply::withBody(200, "ok"));

   ExchangeRecord byAddress;
   ASSERT_TRUE(runExchange(tlsClient(io, server, true, pki().caPem()), byAddress));
   // The name is still checked against the address, not the indicated name.
   ExchangeRecord byName;
   ASSERT_TRUE(runExchange(tlsClient(io, server, true, pki().caPem(), "localhost"), byName));
   EXPECT_TRUE(byName.errors.empty());

   // The exchanges ran one after the other, so entry 0 is the one by address and entry 1 the one
   // by name. The count is asserted first because both entries are indexed below.
   ASSERT_EQ(2u, server.requestCount());
   EXPECT_EQ("127.0.0.1", server.requests()[0].serverName);
   EXPECT_EQ("localhost", server.requests()[1].serverName);
   EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), server.requests()[0].header("Host"));
}

TEST(HttpTlsClientTest, CloseWithoutNotifyEndsABodyToItsEndButCutsAHeldChunkedOne)
{
   IoThreads io;
   {
      HttpTestServer server(pki().server());
      // This body is ended by the close of the connection itself, so a missing notification takes
      // nothing from it and the answer counts as complete.
      server.enqueue(Reply::headOnly(200).write("to the end").end(Ending::CloseWithoutNotify));
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(tlsClient(io, server, true, pki().caPem()), record));
      EXPECT_TRUE(record.errors.empty());
      EXPECT_EQ("to the end", record.body);
   }
   {
      HttpTestServer server(pki().server());
      // In a streamed exchange the chunks have been handed on by the time the connection closes.
      // The close is then reported as the end of the body, once and without an error, although no
      // last chunk came.
      server.enqueue(Reply::chunked(200).chunk("a").chunk("b").end(Ending::CloseWithoutNotify));
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(tlsClient(io, server, true, pki().caPem()), record, true));
      EXPECT_TRUE(record.errors.empty());
      // The extra parentheses keep the macro from taking the comma inside the braces as one
      // between its arguments.
      EXPECT_EQ((std::vector<std::string>{"a", "b"}), record.chunks);
      EXPECT_EQ(1, record.endOfBodyCalls);
   }
   {
      // A body held whole is cut by the truncation: an error, not an answer.
      HttpTestServer server(pki().server());
      server.enqueue(Reply::chunked(201).chunk("{}").end(Ending::CloseWithoutNotify));
      ExchangeRecord record;
      ASSERT_TRUE(runExchange(tlsClient(io, server, true, pki().caPem()), record));
      EXPECT_EQ(0, record.responseCalls);
      ASSERT_EQ(1u, record.errors.size());
      EXPECT_EQ(EPROTO, record.errors[0].getCode());
      EXPECT_NE(std::string::npos,
                record.errors[0].getProperty("description").find("ended before its last chunk"));
   }
}

TEST(HttpTlsClientTest, TruncatedStreamIsTheShutdownError)
{
   // Within the SSL category the value decides: 0x140000DB counts as a shutdown, its neighbour
   // 0x140000DC does not. A plain end of file and a success code must not count either.
   EXPECT_TRUE(util::isSslShutdownError(boost::asio::ssl::error::stream_truncated));
   EXPECT_TRUE(util::isSslShutdownError(
      boost::system::error_code(0x140000DB, boost::asio::error::get_ssl_category())));
   EXPECT_FALSE(util::isSslShutdownError(
      boost::system::error_code(0x140000DC, boost::asio::error::get_ssl_category())));
   EXPECT_FALSE(util::isSslShutdownError(boost::asio::error::eof));
   EXPECT_FALSE(util::isSslShutdownError(boost::system::error_code()));
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
