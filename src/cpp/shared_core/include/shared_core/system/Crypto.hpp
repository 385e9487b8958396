/*
 * Crypto.hpp
 *
 * Cryptographic helpers over OpenSSL's libcrypto: the error of the pending
 * OpenSSL failure, base64 through OpenSSL's filter chains (standard
 * alphabet, "=" padding, no line breaks), random bytes, AES-128-CBC with
 * PKCS#7 padding, and two ways of turning encrypted data into storable text:
 * a password blob (base64 of a 32-byte IV field and the ciphertext) and
 * separate base64 texts for an IV and a ciphertext.
 *
 * No key is built in: every key and IV comes from the caller. The functions
 * keep no state and may run on any thread; OpenSSL's error queue belongs to
 * the calling thread. Text outputs are written only on success; vector
 * outputs are sized before the calls that can fail.
 */
#ifndef SHARED_CORE_SYSTEM_CRYPTO_HPP
#define SHARED_CORE_SYSTEM_CRYPTO_HPP

#include <cstdint>
#include <string>
#include <vector>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace crypto {

// Takes the oldest error off the calling thread's OpenSSL error queue: a
// system error EBADMSG described by OpenSSL's text. With an empty queue it
// logs a warning and returns EOPNOTSUPP.
Error getLastCryptoError(const ErrorLocation& location);

// out is replaced by the base64 text of the bytes.
Error base64Encode(const unsigned char* data, int length, std::string& out);
Error base64Encode(const std::vector<unsigned char>& data, std::string& out);

// Decodes one line of base64 text. The vector form replaces out; the string
// form appends the decoded bytes to out. A non-empty text from which nothing
// decodes is an error.
Error base64Decode(const std::string& text, std::vector<unsigned char>& out);
Error base64Decode(const std::string& text, std::string& out);

// out becomes byteCount random bytes.
Error random(std::uint32_t byteCount, std::vector<unsigned char>& out);

// AES-128-CBC with the first 16 bytes of key and iv; a key or IV shorter
// than 16 bytes is EINVAL. The ciphertext of n bytes is 16 * (n / 16 + 1)
// bytes long. A wrong key normally fails the decryption with OpenSSL's text.
Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out);
Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out);

// The key is the raw bytes of the key text. password holds the plain text on
// entry and the blob on success (encryptPassword), or the reverse.
Error encryptPassword(const std::string& key, std::string& password);
Error decryptPassword(const std::string& key, std::string& password);

// Encrypts data under a fresh 256-byte random IV (the cipher uses its first
// 16 bytes) and gives the IV and the ciphertext as base64 texts.
Error encryptAndBase64Encode(const std::string& data, const std::string& key, std::string& ivBase64,
                             std::string& encryptedBase64);

// The reverse; the plain bytes are appended to out.
Error decryptAndBase64Decode(const std::string& encryptedBase64, const std::string& key,
                             const std::string& ivBase64, std::string& out);

} // namespace crypto
} // namespace system
} // namespace core
} // namespace tavrind

#endif
