/*
 * Checks the HTTP test server over TLS: which certificates a client accepts, which server name is
 * recorded, and how the end of an encrypted stream looks. The server gets its identity from a
 * shared set of test certificates, and each client is told which authority to trust. curl judges
 * certificates and complete replies, while a small asio client reports the exact error that ended
 * the stream. Replies are queued before the clients run and are used up in that order.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <test_support/RunProgram.hpp>
#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/TestPki.hpp>

namespace tavrind {
namespace test {
namespace http {
namespace {

using namespace std::chrono_literals;

// Must be expanded in the test body itself, since GTEST_SKIP returns from the function around it,
// and ahead of the first use of the test certificates.
#define REQUIRE_TOOLS()                                                                            \
   if (!haveProgram("curl") || !haveProgram("openssl"))                                            \
   GTEST_SKIP() << "curl or openssl is not installed (scripts/install-deps)"

// curl over TLS to "localhost" (resolved to 127.0.0.1, so that the server
// name indication is sent), trusting only the given authority.
ProgramResult curlTls(const HttpTestServer& server, const std::string& caFile,
                      const std::string& path = "/")
{
   // --resolve needs the port as well as the name, and the server's port is known only at run
   // time. curl's limit of 20 s again lies below runProgram's 30 s.
   std::string port = std::to_string(server.port());
   return runProgram("curl",
                     {"--silent", "--show-error", "--max-time", "20", "--cacert", caFile,
                      "--resolve", "localhost:" + port + ":127.0.0.1",
                      "https://localhost:" + port + path},
                     30s);
}

struct TlsRead
{
   std::string bytes;
   boost::system::error_code end; // what ended the read
};

// A minimal verifying TLS client: sends the request, reads to the end, and
// tells how the stream ended.
TlsRead readAllOverTls(const HttpTestServer& server, const std::string& caFile,
                       const std::string& request)
{
   namespace asio = boost::asio;
   asio::io_context io;
   asio::ssl::context context(asio::ssl::context::tls_client);
   // Just this file is loaded and not the system's authorities, so the outcome does not depend on
   // the machine.
   context.load_verify_file(caFile);
   // Without this the client would go through the handshake with any certificate.
   context.set_verify_mode(asio::ssl::verify_peer);
   asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
   // The TCP connection is made on the inner socket first; the handshake then runs over it. Both
   // throw on failure, so the caller gets a result only after a verified handshake.
   stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
   stream.handshake(asio::ssl::stream_base::client);
   asio::write(stream, asio::buffer(request));
   TlsRead result;
   // Reads until an error and stores it instead of throwing, since that error is the answer
   // sought: eof after a close_notify, stream_truncated without one.
   asio::read(stream, asio::dynamic_buffer(result.bytes), result.end);
   return result;
}

TEST(TlsTestServerTest, VerifiedExchangeRecordsTheServerName)
{
   REQUIRE_TOOLS();
   const TestPki& pki = TestPki::shared();
   HttpTestServer server(pki.server());
   EXPECT_TRUE(server.isTls());
   // The server names itself by address, which is why curlTls builds its own URL with "localhost".
   EXPECT_EQ(0u, server.url("/x").find("https://127.0.0.1:"));
   server.enqueue(Reply::withBody(200, "secret-free body"));

   ProgramResult result = curlTls(server, pki.caFile(), "/api?x=1");
   ASSERT_EQ(0, result.exitCode) << result.err;
   EXPECT_EQ("secret-free body", result.out);
   ASSERT_EQ(1u, server.requestCount());
   // This is the name the client sent in the handshake, not the Host header.
   EXPECT_EQ("localhost", server.requests()[0].serverName);
   EXPECT_EQ("/api?x=1", server.requests()[0].target);

   // By address: the certificate names 127.0.0.1 too.
   server.enqueue(Reply::withBody(200, "by address"));
   ProgramResult byAddress =
      runProgram("curl", {"--silent", "--show-error", "--cacert", pki.caFile(), server.url("/")});
   EXPECT_EQ("by address", byAddress.out) << byAddress.err;
}

TEST(TlsTestServerTest, CertificatesFailVerificationWhereTheyShould)
{
   REQUIRE_TOOLS();
   const TestPki& pki = TestPki::shared();
   // Pairs the certificate the server shows with the authority the client trusts.
   struct Case
   {
      const char* name;
      TlsIdentity identity;
      std::string trusted;
      bool accepted;
   };
   // The fourth case shows that the other authority's certificate works where it is trusted, so
   // the two refusals before it come from the mismatch. In the last case the authority is the
   // trusted one and the name alone is wrong.
   std::vector<Case> cases = {
      {"signed by the trusted authority", pki.server(), pki.caFile(), true},
      {"signed by the other authority", pki.otherCaServer(), pki.caFile(), false},
      {"trusting only the other authority", pki.server(), pki.otherCaFile(), false},
      {"the other authority trusted for its own server", pki.otherCaServer(), pki.otherCaFile(),
       true},
      {"a certificate for another name", pki.wrongName(), pki.caFile(), false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      HttpTestServer server(c.identity);
      // A default reply rather than a queued one, because a refused client never gets to use it.
      server.setDefaultReply(Reply::withBody(200, "ok"));
      ProgramResult result = curlTls(server, c.trusted);
      if (c.accepted)
      {
         EXPECT_EQ(0, result.exitCode) << result.err;
      }
      else
      {
         // 60: the peer's certificate cannot be authenticated (51 on older curl for names).
         EXPECT_TRUE(result.exitCode == 60 || result.exitCode == 51)
            << result.exitCode << " " << result.err;
         // The client gives up during the handshake, before it sends a request, so nothing may
         // have been recorded.
         EXPECT_EQ(0u, server.requestCount());
      }
   }
}

TEST(TlsTestServerTest, CloseWithoutNotifyIsATruncatedStream)
{
   REQUIRE_TOOLS();
   const TestPki& pki = TestPki::shared();
   HttpTestServer server(pki.server());
   // A body that runs to the end of the stream: with close_notify the stream
   // ends cleanly, without it the client sees the stream cut.
   server.enqueue(Reply::headOnly(200).write("to the end").end(Ending::Close));
   // The three replies belong to the three clients below by order alone, so moving a client means
   // moving its reply too.
   server.enqueue(Reply::headOnly(200).write("to the end").end(Ending::CloseWithoutNotify));
   server.enqueue(
      Reply::chunked(200).chunk("a").chunk("b", 50ms).last().end(Ending::CloseWithoutNotify));
   const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

   TlsRead clean = readAllOverTls(server, pki.caFile(), request);
   EXPECT_EQ(boost::asio::error::eof, clean.end) << clean.end.message();
   // The body has ten characters and ends the stream, so the last ten bytes are compared and the
   // head is left aside.
   EXPECT_EQ("to the end", clean.bytes.substr(clean.bytes.size() - 10));

   TlsRead cut = readAllOverTls(server, pki.caFile(), request);
   // The same bytes arrive as before. Only the error tells the cut stream from the complete one,
   // which matters for a body that has no length of its own.
   EXPECT_EQ(boost::asio::ssl::error::stream_truncated, cut.end) << cut.end.message();
   EXPECT_EQ("to the end", cut.bytes.substr(cut.bytes.size() - 10));

   // curl takes a chunked body whose last chunk came as complete, with or
   // without close_notify.
   ProgramResult chunked = curlTls(server, pki.caFile());
   EXPECT_EQ(0, chunked.exitCode) << chunked.err;
   EXPECT_EQ("ab", chunked.out);
   // Two connections from the asio client and one from curl.
   EXPECT_TRUE(server.waitForClosedConnections(3));
}

} // namespace
} // namespace http
} // namespace test
} // namespace tavrind
