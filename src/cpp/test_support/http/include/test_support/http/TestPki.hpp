/*
 * TestPki.hpp
 *
 * Certificates for TLS tests, made at test time with the openssl command
 * (EC P-256 keys, valid for two days): a certificate authority, a server
 * certificate it signed for 127.0.0.1 and localhost, a second authority with
 * a server certificate of its own for the same names, and a certificate from
 * the first authority for another name only. Nothing is kept in the source
 * tree.
 *
 * Made once (the constructor runs openssl and throws when it fails); then
 * read-only, so any thread may use it. shared() makes one set per test
 * process in a temporary directory removed at exit.
 *
 * Link: tavrind_test_http.
 */
#ifndef TEST_SUPPORT_HTTP_TEST_PKI_HPP
#define TEST_SUPPORT_HTTP_TEST_PKI_HPP

#include <string>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {
namespace http {

class TestPki
{
public:
   // Writes every file into the directory, which must exist.
   explicit TestPki(const std::string& directory);

   static const TestPki& shared();

   // The first authority: file and PEM text.
   std::string caFile() const { return file("ca.pem"); }
   std::string caPem() const;

   // The second authority, which signed none of the first one's certificates.
   std::string otherCaFile() const { return file("other-ca.pem"); }
   std::string otherCaPem() const;

   // Signed by the first authority for IP 127.0.0.1 and DNS localhost.
   TlsIdentity server() const { return {file("server.pem"), file("server.key")}; }

   // Signed by the second authority for the same names.
   TlsIdentity otherCaServer() const
   {
      return {file("other-server.pem"), file("other-server.key")};
   }

   // Signed by the first authority for "wrong-name.invalid" only.
   TlsIdentity wrongName() const { return {file("wrong-name.pem"), file("wrong-name.key")}; }

   // The name in wrongName()'s certificate.
   static const char* wrongNameHost() { return "wrong-name.invalid"; }

private:
   std::string file(const std::string& name) const { return directory_ + "/" + name; }

   std::string directory_;
};

} // namespace http
} // namespace test
} // namespace tavrind

#endif
