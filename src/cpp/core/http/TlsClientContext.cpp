/*
 * Sets up OpenSSL for outgoing TLS connections. configureTlsClientContext fixes the protocol
 * floor, the verify mode and the certificate sources for a context; configureTlsClientStream and
 * checkPeerHost then name the expected server on one connection, before its handshake.
 * certificateRefusal is for afterwards and tells why a certificate was rejected. Failed OpenSSL
 * calls that are checked here are logged and not returned, so callers see no error from the setup.
 */
#include <core/http/TlsClientContext.hpp>

#include <memory>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

Error lastSslError(const ErrorLocation& location)
{
   return Error(boost::system::error_code(static_cast<int>(::ERR_get_error()),
                                          boost::asio::error::get_ssl_category()),
                location);
}

void addCertificateAuthority(boost::asio::ssl::context& context, const std::string& pem)
{
   // The BIO reads straight from pem's memory without copying it, so the text must stay unchanged
   // while the BIO exists.
   std::unique_ptr<BIO, decltype(&::BIO_free)> bio(
      ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &::BIO_free);
   if (!bio)
   {
      log::logError(lastSslError(ERROR_LOCATION));
      return;
   }

   X509_STORE* store = ::SSL_CTX_get_cert_store(context.native_handle());
   // The text may hold several certificates. If one cannot be added, those before it stay in the
   // store.
   while (X509* certificate = ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
   {
      // The store takes its own reference, so this one is released whether or not the call
      // succeeded.
      int added = ::X509_STORE_add_cert(store, certificate);
      ::X509_free(certificate);
      if (!added)
      {
         log::logError(lastSslError(ERROR_LOCATION));
         return;
      }
   }
   // Reading stops with "no start line" at the end of the text.
   ::ERR_clear_error();
}

} // anonymous namespace

void configureTlsClientContext(boost::asio::ssl::context& context, bool verify,
                               const std::string& certificateAuthority)
{
   ::SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
   // The TLS 1.2 minimum above applies in this case too, but no certificate sources are loaded.
   if (!verify)
   {
      context.set_verify_mode(boost::asio::ssl::verify_none);
      return;
   }

   context.set_default_verify_paths();
   context.set_verify_mode(boost::asio::ssl::verify_peer);
   // The given authority is added to the system's default ones and does not replace them.
   if (!certificateAuthority.empty())
      addCertificateAuthority(context, certificateAuthority);
}

void configureTlsClientStream(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>& stream,
                              bool verify, const std::string& host, const std::string& serverName)
{
   if (!::SSL_set_tlsext_host_name(stream.native_handle(), serverName.c_str()))
      log::logError(lastSslError(ERROR_LOCATION));
   if (verify)
      checkPeerHost(stream.native_handle(), host);
}

void checkPeerHost(SSL* ssl, const std::string& host)
{
   // An IPv6 address is written in brackets in a URL, and checked without.
   std::string name = host;
   // "[::1]" becomes "::1"; the size test leaves "[]" as it is.
   if (name.size() > 2 && name.front() == '[' && name.back() == ']')
      name = name.substr(1, name.size() - 2);

   // The address form answers 0 for a text that is not an address.
   if (::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl), name.c_str()) == 1)
      return;
   ::ERR_clear_error();
   if (::SSL_set1_host(ssl, name.c_str()) != 1)
      log::logError(lastSslError(ERROR_LOCATION));
}

std::string certificateRefusal(const SSL* ssl)
{
   const long result = ::SSL_get_verify_result(ssl);
   if (result == X509_V_OK)
      return std::string();
   return ::X509_verify_cert_error_string(result);
}

} // namespace http
} // namespace core
} // namespace tavrind
