/*
 * TlsClientContext.hpp
 *
 * The one way in which this program's TLS clients judge a server: TLS 1.2
 * or later and, with verification on, a certificate that chains to the
 * system's trusted certificates or to one of the PEM certificates given as
 * extra authorities, and that names the host connected to. Every TLS client
 * of the program (HTTP and websocket) sets its context up through here, so
 * that they cannot drift apart.
 *
 * Pure functions over a context or stream that the caller owns; any thread.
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

// Sets the lowest protocol version and, with verify, the trusted
// certificates and peer verification; without verify, no check at all.
// Certificates of certificateAuthority that cannot be read are logged; the
// ones read before stay trusted. Throws boost::system::system_error when the
// system's trusted certificates cannot be loaded.
void configureTlsClientContext(boost::asio::ssl::context& context, bool verify,
                               const std::string& certificateAuthority);

// Per connection: the server name indication, and with verify the check
// that the certificate names the host. A failure to set the server name is
// logged.
void configureTlsClientStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                              bool verify, const std::string& host, const std::string& serverName);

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
