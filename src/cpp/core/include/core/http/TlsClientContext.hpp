/*
 * TlsClientContext.hpp
 *
 * The one way in which this program's TLS clients judge a server: TLS 1.2
 * or later and, with verification on, a certificate that chains to the
 * system's trusted certificates or to one of the PEM certificates given as
 * extra authorities, and that names the host connected to. Every TLS client
 * of the program (HTTP and websocket) makes its streams over such a context,
 * so that they cannot drift apart.
 *
 * Building a context loads and parses the system's trusted certificates,
 * which costs far more than a handshake and is serialised on the TLS
 * library's locks: a program builds one per server it talks to and shares
 * it with every connection.
 *
 * Threads: built on one thread; afterwards it does not change, and any
 * thread may make streams over it and configure them at the same time.
 * Ownership: held by shared pointers; whoever owns a stream made over the
 * context keeps a share of it for the stream's life.
 */
#ifndef CORE_HTTP_TLS_CLIENT_CONTEXT_HPP
#define CORE_HTTP_TLS_CLIENT_CONTEXT_HPP

#include <string>

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace tavrind {
namespace core {
namespace http {

class TlsClientContext
{
public:
   // Sets the lowest protocol version and, with verify, the trusted
   // certificates and peer verification; without verify, no check at all.
   // Certificates of certificateAuthority that cannot be read are logged; the
   // ones read before stay trusted. Throws boost::system::system_error when
   // the context cannot be made or the system's trusted certificates cannot
   // be loaded.
   TlsClientContext(bool verify, const std::string& certificateAuthority);

   TlsClientContext(const TlsClientContext&) = delete;
   TlsClientContext& operator=(const TlsClientContext&) = delete;

   // What streams are made over.
   boost::asio::ssl::context& context() { return context_; }

   bool verify() const { return verify_; }

   // Per connection: the server name indication. A failure to set it is
   // logged.
   void setServerName(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                      const std::string& serverName) const;

   // Per connection, with verify: the check that the certificate names the
   // host. Nothing without verify.
   void verifyHostName(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                       const std::string& host) const;

private:
   boost::asio::ssl::context context_;
   const bool verify_;
};

// Has OpenSSL itself check, during the handshake, that the peer's
// certificate names the host (a DNS name, or an IPv4 or IPv6 address), so
// that a mismatch is reported as its verification result like every other
// refusal.
void checkPeerHost(SSL* ssl, const std::string& host);

// OpenSSL's reason for refusing the peer's certificate in the handshake
// ("self-signed certificate in certificate chain", "IP address mismatch"),
// or empty when it did not refuse it.
std::string certificateRefusal(const SSL* ssl);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
