/*
 * Checks the crypto functions from base64 and random bytes through AES to the password and
 * two-text helpers. An Error tests true when the call failed, so ASSERT_FALSE on a call means that
 * it succeeded. Besides round trips, the tests fix the exact output sizes, whether a call replaces
 * or appends to its output, and that refused or failed calls leave certain outputs unchanged. The
 * AES tests share one key and one IV of sixteen bytes each.
 */
#include <shared_core/system/Crypto.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/err.h>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace crypto {
namespace {

std::vector<unsigned char> bytes(const std::string& text)
{
   return std::vector<unsigned char>(text.begin(), text.end());
}

const std::vector<unsigned char> kKey = bytes("0123456789abcdef");
const std::vector<unsigned char> kIv = bytes("fedcba9876543210");

TEST(CryptoBase64, EncodesWithPaddingAndWithoutLineBreaks)
{
   struct Case
   {
      std::string plain;
      std::string encoded;
   };
   // Lengths one, two and three give two, one and no padding characters. The last case passes its
   // length because the text starts with a zero byte, at which a plain C string would end; 00 ff
   // 10 splits into the six-bit values 0, 15, 60 and 16, hence "AP8Q".
   const std::vector<Case> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {std::string("\0\xff\x10", 3), "AP8Q"},
   };
   for (const Case& c : cases)
   {
      // Starts filled to show that encoding replaces earlier content, unlike the string form of
      // base64Decode.
      std::string out = "previous";
      ASSERT_FALSE(base64Encode(bytes(c.plain), out)) << c.plain;
      EXPECT_EQ(c.encoded, out) << c.plain;

      std::vector<unsigned char> decoded;
      ASSERT_FALSE(base64Decode(c.encoded, decoded)) << c.encoded;
      EXPECT_EQ(bytes(c.plain), decoded) << c.encoded;
   }

   // Longer than any internal block of the filter: still one line, and it decodes back whole.
   std::vector<unsigned char> large(10000);
   // The cast keeps the low eight bits; as 7 is odd, all 256 byte values occur before the pattern
   // repeats.
   for (std::size_t i = 0; i < large.size(); ++i)
      large[i] = static_cast<unsigned char>(i * 7);
   std::string encoded;
   ASSERT_FALSE(base64Encode(large, encoded));
   // Each started group of three bytes gives four characters: 10000 bytes make 3334 groups and so
   // 13336 characters.
   EXPECT_EQ(4 * ((large.size() + 2) / 3), encoded.size());
   EXPECT_EQ(std::string::npos, encoded.find('\n'));
   std::vector<unsigned char> decoded;
   ASSERT_FALSE(base64Decode(encoded, decoded));
   EXPECT_EQ(large, decoded);
}

TEST(CryptoBase64, StringDecodeAppendsBehindEarlierContent)
{
   std::string out = "x";
   ASSERT_FALSE(base64Decode("YWJj", out));
   EXPECT_EQ("xabc", out);

   std::string empty;
   // Empty input counts as success with no output, whereas text without usable data is an error.
   EXPECT_FALSE(base64Decode("", empty));
   EXPECT_EQ("", empty);
}

TEST(CryptoBase64, TextWithoutBase64DataIsAnError)
{
   // The last text has valid characters around a space; it must fail as a whole, with nothing
   // appended to out.
   for (const std::string text : {"!!!!", "*", "YW J"})
   {
      std::string out = "kept";
      Error error = base64Decode(text, out);
      EXPECT_TRUE(error) << text;
      EXPECT_EQ("kept", out) << text;
   }
}

TEST(CryptoRandom, GivesTheCountAndDiffersBetweenCalls)
{
   std::vector<unsigned char> first, second;
   ASSERT_FALSE(random(32, first));
   ASSERT_FALSE(random(32, second));
   EXPECT_EQ(32u, first.size());
   // Two equal draws of 32 random bytes are so unlikely that this check does not fail by chance.
   EXPECT_NE(first, second);

   // Starts with five elements so that a request for zero bytes has something to clear.
   std::vector<unsigned char> none(5);
   ASSERT_FALSE(random(0, none));
   EXPECT_TRUE(none.empty());
}

TEST(CryptoAes, RoundTripsAndPadsToWholeBlocks)
{
   for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u})
   {
      std::vector<unsigned char> plain(size, 'p');
      std::vector<unsigned char> encrypted;
      ASSERT_FALSE(aesEncrypt(plain, kKey, kIv, encrypted)) << size;
      // Padding adds one to sixteen bytes, a full block when the text already fills its blocks: 15
      // bytes give 16, 16 give 32 and 100 give 112.
      EXPECT_EQ(16 * (size / 16 + 1), encrypted.size()) << size;

      std::vector<unsigned char> decrypted;
      ASSERT_FALSE(aesDecrypt(encrypted, kKey, kIv, decrypted)) << size;
      EXPECT_EQ(plain, decrypted) << size;
   }
}

TEST(CryptoAes, UsesOnlyTheFirstSixteenBytesOfKeyAndIv)
{
   std::vector<unsigned char> longKey = kKey;
   longKey.insert(longKey.end(), 8, 'k');
   std::vector<unsigned char> longIv = kIv;
   longIv.insert(longIv.end(), 8, 'i');

   std::vector<unsigned char> encrypted, decrypted;
   // Encrypting with 24-byte buffers and decrypting with their 16-byte beginnings works only if
   // the extra bytes are ignored.
   ASSERT_FALSE(aesEncrypt(bytes("secret"), longKey, longIv, encrypted));
   ASSERT_FALSE(aesDecrypt(encrypted, kKey, kIv, decrypted));
   EXPECT_EQ(bytes("secret"), decrypted);
}

TEST(CryptoAes, WrongKeyFailsWithOpenSslText)
{
   std::vector<unsigned char> encrypted;
   ASSERT_FALSE(aesEncrypt(bytes("some plain text"), kKey, kIv, encrypted));

   // A wrong key yields valid padding about once in 256 keys; these two do not.
   std::vector<unsigned char> decrypted;
   Error error = aesDecrypt(encrypted, bytes("another key 1234"), kIv, decrypted);
   ASSERT_TRUE(error);
   EXPECT_EQ(EBADMSG, error.getCode());
   EXPECT_NE(std::string::npos, errorDescription(error).find("bad decrypt"))
      << errorDescription(error);
   // OpenSSL queues errors per thread; one left behind here could be reported as the cause of a
   // later, unrelated failure.
   EXPECT_EQ(0u, ERR_peek_error());

   // Ciphertext that is not a whole number of blocks fails too.
   std::vector<unsigned char> damaged(encrypted.begin(), encrypted.end() - 3);
   // The 15-byte text was encrypted to one block of 16, so 13 bytes remain here.
   error = aesDecrypt(damaged, kKey, kIv, decrypted);
   EXPECT_TRUE(error);
   EXPECT_EQ(EBADMSG, error.getCode());
}

TEST(CryptoAes, ShortKeyOrIvIsRefused)
{
   const std::vector<unsigned char> shortBuffer = bytes("only fifteen by");
   // Guards the literal: one character more would make it a valid key and void the test.
   ASSERT_EQ(15u, shortBuffer.size());

   std::vector<unsigned char> out = bytes("untouched");
   for (bool encrypt : {true, false})
   {
      auto run = encrypt ? aesEncrypt : aesDecrypt;
      // The input is one whole block, so in the decrypting pass its length cannot be the cause of
      // the refusal.
      Error keyError = run(std::vector<unsigned char>(16, 'd'), shortBuffer, kIv, out);
      Error ivError = run(std::vector<unsigned char>(16, 'd'), kKey, shortBuffer, out);
      EXPECT_EQ(EINVAL, keyError.getCode());
      EXPECT_EQ("system", keyError.getName());
      EXPECT_EQ(EINVAL, ivError.getCode());
      EXPECT_EQ(bytes("untouched"), out);
   }

   std::string password = "secret";
   EXPECT_EQ(EINVAL, encryptPassword("short key", password).getCode());
   EXPECT_EQ("secret", password);
}

TEST(CryptoPassword, BlobHoldsIvFieldAndCiphertextAndRoundTrips)
{
   const std::string key = "a key of 16 byte";
   for (const std::string plain : {"", "pw", "exactly 16 bytes", "a somewhat longer password!"})
   {
      std::string password = plain;
      ASSERT_FALSE(encryptPassword(key, password)) << plain;
      EXPECT_NE(plain, password);

      std::vector<unsigned char> blob;
      ASSERT_FALSE(base64Decode(password, blob));
      // 32 bytes stand before the padded ciphertext: "pw" gives 32 + 16 = 48, the password of 16
      // bytes gives 32 + 32 = 64.
      EXPECT_EQ(32 + 16 * (plain.size() / 16 + 1), blob.size()) << plain;

      // The same string is input and output: it holds the blob before the call and the plain text
      // after it.
      ASSERT_FALSE(decryptPassword(key, password)) << plain;
      EXPECT_EQ(plain, password);
   }
}

TEST(CryptoPassword, BlobOfThirtyTwoBytesIsTooShort)
{
   std::string password;
   // Even an empty password makes a blob of 48 bytes, so 32 bytes leave no room for any
   // ciphertext.
   ASSERT_FALSE(base64Encode(std::vector<unsigned char>(32, 1), password));
   const std::string blob = password;

   Error error = decryptPassword("a key of 16 byte", password);
   ASSERT_TRUE(error);
   EXPECT_EQ("encryption", error.getName());
   EXPECT_EQ(1, error.getCode());
   EXPECT_EQ("The encrypted password is too short", error.getMessage());
   EXPECT_EQ(blob, password);
}

TEST(CryptoEncryptAndEncode, RoundTripsThroughTwoTexts)
{
   const std::string key = "another 16B key!";
   // The explicit length keeps the zero byte and what follows it in the data.
   const std::string data("binary\0data", 11);
   std::string iv, encrypted;
   ASSERT_FALSE(encryptAndBase64Encode(data, key, iv, encrypted));

   std::vector<unsigned char> ivBytes;
   ASSERT_FALSE(base64Decode(iv, ivBytes));
   EXPECT_EQ(256u, ivBytes.size());

   // The marker shows that decrypted text is appended, and further down that a failed call adds
   // nothing.
   std::string out = ">";
   ASSERT_FALSE(decryptAndBase64Decode(encrypted, key, iv, out));
   EXPECT_EQ(">" + data, out);

   std::string untouched = ">";
   EXPECT_TRUE(decryptAndBase64Decode(encrypted, "wrong key wrong!", iv, untouched));
   EXPECT_EQ(">", untouched);
}

TEST(CryptoErrors, EmptyQueueLogsOneWarningAndGivesNotSupported)
{
   // An error left in this thread's queue by earlier work would be returned instead of the
   // empty-queue answer.
   ERR_clear_error();
   test::ScopedLogCapture capture;
   Error error = getLastCryptoError(ERROR_LOCATION);
   EXPECT_EQ(EOPNOTSUPP, error.getCode());
   EXPECT_EQ("getLastCryptoError called with no pending error", errorDescription(error));

   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos,
             lines[0].find("WARNING getLastCryptoError called with no pending error"))
      << lines[0];
}

} // namespace
} // namespace crypto
} // namespace system
} // namespace core
} // namespace tavrind
