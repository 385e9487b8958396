/*
 * Creates throwaway certificates for TLS tests by running the openssl program: two unrelated
 * authorities and three server certificates signed by them. The authorities come first because
 * signing needs their key files. Files are written into one directory, and the PEM getters read
 * them back from there.
 */
#include <test_support/http/TestPki.hpp>

#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <test_support/RunProgram.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace test {
namespace http {

namespace {

void openssl(const std::vector<std::string>& arguments)
{
   ProgramResult result = runProgram("openssl", arguments);
   if (result.exitCode != 0)
      throw std::runtime_error("openssl " + arguments.front() + " failed: " + result.err);
}

std::string readText(const std::string& path)
{
   // A file that cannot be opened reads as an empty text, without an error.
   std::ifstream in(path);
   std::stringstream text;
   text << in.rdbuf();
   return text.str();
}

void writeText(const std::string& path, const std::string& text)
{
   std::ofstream out(path);
   out << text;
   if (!out)
      throw std::runtime_error("cannot write " + path);
}

// With -nodes the key is stored unencrypted, so a server can load it without a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

void makeAuthority(const std::string& dir, const std::string& name, const std::string& commonName)
{
   std::vector<std::string> arguments = {"req", "-x509"};
   arguments.insert(arguments.end(), kNewKey.begin(), kNewKey.end());
   arguments.insert(arguments.end(),
                    {"-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
                     "-days", "2", "-subj", "/CN=" + commonName, "-addext",
                     "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign,cRLSign"});
   openssl(arguments);
}

// Makes a key with a signing request, then lets the authority sign it. The files of `authority`
// must already be in `dir`.
void makeLeaf(const std::string& dir, const std::string& name, const std::string& authority,
              const std::string& commonName, const std::string& altNames, const std::string& serial)
{
   std::string base = dir + "/" + name;
   std::vector<std::string> request = {"req"};
   request.insert(request.end(), kNewKey.begin(), kNewKey.end());
   request.insert(request.end(),
                  {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + commonName});
   openssl(request);
   // The extensions are handed over at signing, because "x509 -req" does not copy them from the
   // request by default.
   writeText(base + ".ext", "basicConstraints=CA:FALSE\n"
                            "keyUsage=critical,digitalSignature,keyEncipherment\n"
                            "extendedKeyUsage=serverAuth\n"
                            "subjectAltName=" +
                               altNames + "\n");
   openssl({"x509", "-req", "-in", base + ".csr", "-CA", dir + "/" + authority + ".pem", "-CAkey",
            dir + "/" + authority + ".key", "-set_serial", serial, "-days", "2", "-extfile",
            base + ".ext", "-out", base + ".pem"});
}

} // namespace

TestPki::TestPki(const std::string& directory) : directory_(directory)
{
   makeAuthority(directory_, "ca", "Tavrind Test CA");
   makeAuthority(directory_, "other-ca", "Tavrind Other Test CA");
   const std::string localNames = "IP:127.0.0.1,DNS:localhost";
   // These three differ in one point each: "server" fits its address and comes from the first
   // authority, "other-server" has the same names but the other issuer, and "wrong-name" has the
   // first issuer but another name. Serials differ within an authority.
   makeLeaf(directory_, "server", "ca", "127.0.0.1", localNames, "1001");
   makeLeaf(directory_, "other-server", "other-ca", "127.0.0.1", localNames, "2001");
   makeLeaf(directory_, "wrong-name", "ca", wrongNameHost(), std::string("DNS:") + wrongNameHost(),
            "1002");
}

const TestPki& TestPki::shared()
{
   // Declared before the PKI so that it is destroyed after it. Both are made on the first call and
   // then reused, which saves running openssl for each test.
   static TempDir directory;
   static TestPki pki(directory.path());
   return pki;
}

std::string TestPki::caPem() const
{
   return readText(caFile());
}

std::string TestPki::otherCaPem() const
{
   return readText(otherCaFile());
}

} // namespace http
} // namespace test
} // namespace tavrind
