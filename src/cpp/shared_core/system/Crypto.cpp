/*
 * Encrypts and decrypts with AES-128-CBC through OpenSSL, makes random bytes, and converts between
 * bytes and base64 text. Encryption draws a fresh initialization vector for each call, and
 * decryption needs that same vector back. The password functions put vector and encrypted bytes
 * into one base64 text, while the other pair of functions handles them as two. OpenSSL failures
 * are turned into an Error from its error queue.
 */
#include <shared_core/system/Crypto.hpp>

#include <cerrno>
#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace crypto {

namespace {

// Also the length of an AES-128 key and of the vector the cipher reads; bytes past the first 16 of
// either have no effect.
const std::size_t kAesBlockSize = 16;
// All 32 bytes are stored in front of the encrypted password, and decryptPassword() skips as many.
// A different size would make passwords already stored unreadable.
const std::size_t kPasswordIvSize = 32;
const std::uint32_t kEncodeIvSize = 256;

// Frees the given BIO and all those pushed behind it, so owning the head of a chain is enough.
void freeBio(BIO* pBio)
{
   try
   {
      BIO_free_all(pBio);
   }
   catch (...)
   {}
}

using BioChain = std::unique_ptr<BIO, decltype(&freeBio)>;

struct CipherContextDeleter
{
   void operator()(EVP_CIPHER_CTX* pContext) const { EVP_CIPHER_CTX_free(pContext); }
};

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// Takes the characters as they are, so a key text must itself have at least 16 bytes.
std::vector<unsigned char> bytesOf(const std::string& text)
{
   return std::vector<unsigned char>(text.begin(), text.end());
}

// OpenSSL reads 16 bytes of each; a shorter buffer would be read past its end.
Error checkKeyAndIv(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                    const ErrorLocation& location)
{
   if (key.size() < kAesBlockSize)
      return systemError(EINVAL, "The AES key is shorter than 16 bytes", location);
   if (iv.size() < kAesBlockSize)
      return systemError(EINVAL, "The AES initialization vector is shorter than 16 bytes",
                         location);
   return Success();
}

// Runs data through AES-128-CBC into out, cut to the bytes written. A key or
// initialization vector too short to read is refused at the caller's location.
Error runCipher(bool encrypt, const std::vector<unsigned char>& data,
                const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                std::vector<unsigned char>& out, const ErrorLocation& location)
{
   // The out vector must not be the data vector, since it is resized before data is read. After a
   // later failure it keeps its working size and holds no usable result.
   Error error = checkKeyAndIv(key, iv, location);
   if (error)
      return error;
   // Encryption needs room for the padding it adds.
   out.resize(encrypt ? data.size() + 2 * kAesBlockSize : data.size());

   CipherContext pContext(EVP_CIPHER_CTX_new());
   if (!pContext)
      return getLastCryptoError(ERROR_LOCATION);

   if (EVP_CipherInit_ex(pContext.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                         encrypt ? 1 : 0) != 1)
   {
      return getLastCryptoError(ERROR_LOCATION);
   }

   // Encrypting 20 bytes writes 16 here and 16 at the final step. Decrypting those 32 holds the
   // last block back, writes 16 here and 4 at the end, once the padding is known.
   int updateLength = 0;
   if (EVP_CipherUpdate(pContext.get(), out.data(), &updateLength, data.data(),
                        static_cast<int>(data.size())) != 1)
   {
      return getLastCryptoError(ERROR_LOCATION);
   }

   int finalLength = 0;
   // The last block goes right behind what the update wrote. When decrypting, wrong padding or a
   // length that is no multiple of 16 fails here.
   if (EVP_CipherFinal_ex(pContext.get(), out.data() + updateLength, &finalLength) != 1)
      return getLastCryptoError(ERROR_LOCATION);

   out.resize(static_cast<std::size_t>(updateLength) + static_cast<std::size_t>(finalLength));
   return Success();
}

// Encrypts text under key with a fresh random initialization vector of
// ivSize bytes, which is given back with the encrypted bytes.
Error encryptWithFreshIv(const std::string& text, const std::string& key, std::uint32_t ivSize,
                         std::vector<unsigned char>& iv, std::vector<unsigned char>& encrypted)
{
   Error error = random(ivSize, iv);
   if (error)
      return error;
   return aesEncrypt(bytesOf(text), bytesOf(key), iv, encrypted);
}

} // anonymous namespace

Error getLastCryptoError(const ErrorLocation& location)
{
   // Takes the oldest entry off the queue, so a second call does not report the same error again.
   unsigned long code = ERR_get_error();
   if (code == 0)
   {
      const char* message = "getLastCryptoError called with no pending error";
      log::logWarningMessage(message, location);
      return systemError(EOPNOTSUPP, message, location);
   }

   char text[250];
   // Cuts a long message to fit and always ends it with a NUL.
   ERR_error_string_n(code, text, sizeof(text));
   return systemError(EBADMSG, text, location);
}

Error base64Encode(const unsigned char* data, int length, std::string& out)
{
   BIO* pBase64 = BIO_new(BIO_f_base64());
   if (pBase64 == nullptr)
      return getLastCryptoError(ERROR_LOCATION);
   BioChain pChain(pBase64, freeBio);
   // Keeps the output on one line, which the length computed below relies on.
   BIO_set_flags(pBase64, BIO_FLAGS_BASE64_NO_NL);

   BIO* pMemory = BIO_new(BIO_s_mem());
   if (pMemory == nullptr)
      return getLastCryptoError(ERROR_LOCATION);
   // From here the chain owns the memory BIO too, and bytes written to the filter arrive there
   // encoded.
   BIO_push(pBase64, pMemory);

   if (length > 0 && BIO_write(pBase64, data, length) != length)
      return getLastCryptoError(ERROR_LOCATION);
   // The filter holds back an incomplete group of three bytes until the flush, which writes it
   // with its '=' padding.
   if (BIO_flush(pBase64) < 1)
      return getLastCryptoError(ERROR_LOCATION);
   if (BIO_seek(pMemory, 0) == -1)
      return getLastCryptoError(ERROR_LOCATION);

   // Every three bytes started make four characters: 5 bytes give 4 * (7 / 3) = 8, and none give
   // 0. A negative length counts as zero.
   std::string encoded(4 * ((static_cast<std::size_t>(length > 0 ? length : 0) + 2) / 3), '\0');
   if (!encoded.empty())
   {
      int count = BIO_read(pMemory, &encoded[0], static_cast<int>(encoded.size()));
      if (count < 0)
         return getLastCryptoError(ERROR_LOCATION);
      encoded.resize(static_cast<std::size_t>(count));
   }

   out = encoded;
   return Success();
}

Error base64Encode(const std::vector<unsigned char>& data, std::string& out)
{
   return base64Encode(data.data(), static_cast<int>(data.size()), out);
}

Error base64Decode(const std::string& text, std::vector<unsigned char>& out)
{
   BIO* pBase64 = BIO_new(BIO_f_base64());
   if (pBase64 == nullptr)
      return getLastCryptoError(ERROR_LOCATION);
   BioChain pChain(pBase64, freeBio);
   BIO_set_flags(pBase64, BIO_FLAGS_BASE64_NO_NL);

   // Reads straight from text without copying it, so text must outlive the chain.
   BIO* pMemory = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
   if (pMemory == nullptr)
      return getLastCryptoError(ERROR_LOCATION);
   BIO_push(pBase64, pMemory);

   // Decoding yields at most three bytes for four characters, so the size of the text is room
   // enough.
   out.assign(text.size(), 0);
   if (text.empty())
      return Success();

   int count = BIO_read(pBase64, out.data(), static_cast<int>(out.size()));
   // Peeking leaves the error queued for getLastCryptoError(), which would otherwise warn that
   // none is pending.
   if (count < 0 && ERR_peek_error() != 0)
      return getLastCryptoError(ERROR_LOCATION);
   if (count <= 0)
   {
      // The filter reports text that holds no base64 data as an empty read,
      // which must not pass for the decoding of an empty text.
      return systemError(EBADMSG, "The text holds no base64 data", ERROR_LOCATION);
   }

   out.resize(static_cast<std::size_t>(count));
   return Success();
}

// Appends to out rather than replacing it, and leaves it alone on an error.
Error base64Decode(const std::string& text, std::string& out)
{
   std::vector<unsigned char> decoded;
   Error error = base64Decode(text, decoded);
   if (error)
      return error;
   out.append(decoded.begin(), decoded.end());
   return Success();
}

Error random(std::uint32_t byteCount, std::vector<unsigned char>& out)
{
   out.resize(byteCount);
   if (byteCount == 0)
      return Success();
   if (RAND_bytes(out.data(), static_cast<int>(byteCount)) != 1)
      return getLastCryptoError(ERROR_LOCATION);
   return Success();
}

Error aesEncrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out)
{
   return runCipher(true, data, key, iv, out, ERROR_LOCATION);
}

Error aesDecrypt(const std::vector<unsigned char>& data, const std::vector<unsigned char>& key,
                 const std::vector<unsigned char>& iv, std::vector<unsigned char>& out)
{
   return runCipher(false, data, key, iv, out, ERROR_LOCATION);
}

// Replaces the password in place, or leaves it unchanged on an error. Ten characters encrypt to 16
// bytes, which with the 32 of the vector make 48 bytes, or 64 base64 characters.
Error encryptPassword(const std::string& key, std::string& password)
{
   std::vector<unsigned char> blob;
   std::vector<unsigned char> encrypted;
   Error error = encryptWithFreshIv(password, key, kPasswordIvSize, blob, encrypted);
   if (error)
      return error;

   // The vector must come first, where decryptPassword() looks for it.
   blob.insert(blob.end(), encrypted.begin(), encrypted.end());
   std::string encoded;
   error = base64Encode(blob, encoded);
   if (error)
      return error;

   password = encoded;
   return Success();
}

Error decryptPassword(const std::string& key, std::string& password)
{
   std::string decoded;
   Error error = base64Decode(password, decoded);
   if (error)
      return error;

   // Exactly 32 bytes is too short as well, since padding makes even an empty password encrypt to
   // 16 bytes.
   if (decoded.size() <= kPasswordIvSize)
      return Error("encryption", 1, "The encrypted password is too short", ERROR_LOCATION);

   std::vector<unsigned char> iv(decoded.begin(), decoded.begin() + kPasswordIvSize);
   std::vector<unsigned char> encrypted(decoded.begin() + kPasswordIvSize, decoded.end());
   std::vector<unsigned char> plain;
   error = aesDecrypt(encrypted, bytesOf(key), iv, plain);
   if (error)
      return error;

   // Only now is the encrypted text overwritten, so a failed decryption keeps it.
   password.assign(plain.begin(), plain.end());
   return Success();
}

Error encryptAndBase64Encode(const std::string& data, const std::string& key, std::string& ivBase64,
                             std::string& encryptedBase64)
{
   std::vector<unsigned char> iv;
   std::vector<unsigned char> encrypted;
   Error error = encryptWithFreshIv(data, key, kEncodeIvSize, iv, encrypted);
   if (error)
      return error;

   std::string ivText;
   error = base64Encode(iv, ivText);
   if (error)
      return error;

   std::string encryptedText;
   error = base64Encode(encrypted, encryptedText);
   if (error)
      return error;

   // Both results are set together at the end, so no failure leaves a vector without its matching
   // data.
   ivBase64 = ivText;
   encryptedBase64 = encryptedText;
   return Success();
}

// All inputs are strings, so swapped arguments still compile: the encrypted text comes first and
// the vector last, the reverse of the order in which encryptAndBase64Encode() returns them. The
// plain text is appended to out.
Error decryptAndBase64Decode(const std::string& encryptedBase64, const std::string& key,
                             const std::string& ivBase64, std::string& out)
{
   std::vector<unsigned char> iv;
   Error error = base64Decode(ivBase64, iv);
   if (error)
      return error;

   std::vector<unsigned char> encrypted;
   error = base64Decode(encryptedBase64, encrypted);
   if (error)
      return error;

   std::vector<unsigned char> plain;
   error = aesDecrypt(encrypted, bytesOf(key), iv, plain);
   if (error)
      return error;

   out.append(plain.begin(), plain.end());
   return Success();
}

} // namespace crypto
} // namespace system
} // namespace core
} // namespace tavrind
