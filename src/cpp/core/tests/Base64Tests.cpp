/*
 * Checks Base64 encoding and decoding with fixed texts, with all byte values and with a file on
 * disk. The decoder's cases are split into what it refuses, namely wrong lengths and foreign
 * characters, and what it lets pass, namely odd padding and leftover bits. Failing calls must
 * leave the output string as it was, while successful ones replace it.
 */
#include <core/Base64.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/FileSerializer.hpp>
#include <shared_core/FilePath.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace base64 {
namespace {

TEST(Base64, EncodesAndDecodesCanonicalTexts)
{
   struct Case
   {
      std::string plain;
      std::string encoded;
   };
   // One example by hand: "a" is 0x61, bits 01100001, split into 011000 (24, "Y") and 010000 (16,
   // "Q"), with "==" filling the group. The last case gives its length because the text begins
   // with a zero byte.
   const std::vector<Case> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"AB", "QUI="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe\x80", 4), "AP/+gA=="},
   };
   for (const Case& c : cases)
   {
      std::string encoded = "previous";
      ASSERT_FALSE(encode(c.plain, &encoded));
      EXPECT_EQ(c.encoded, encoded) << c.encoded;

      std::string fromPointer;
      ASSERT_FALSE(encode(c.plain.data(), c.plain.size(), &fromPointer));
      EXPECT_EQ(c.encoded, fromPointer);

      std::string decoded = "previous";
      ASSERT_FALSE(decode(c.encoded, &decoded)) << c.encoded;
      EXPECT_EQ(c.plain, decoded) << c.encoded;
   }

   // Every byte value survives a round trip, and encoding adds no line breaks.
   std::string all;
   for (int byte = 0; byte < 256; ++byte)
      all.push_back(static_cast<char>(byte));
   // 256 leaves a remainder of 1 when divided by 3, so in the second copy each value falls on a
   // different place within its three-byte group.
   all += all;
   std::string encoded, decoded;
   ASSERT_FALSE(encode(all, &encoded));
   EXPECT_EQ(std::string::npos, encoded.find('\n'));
   ASSERT_FALSE(decode(encoded.data(), encoded.size(), &decoded));
   EXPECT_EQ(all, decoded);
}

TEST(Base64, StrictAboutLengthAndAlphabet)
{
   struct Case
   {
      std::string input;
      std::string reason;
   };
   // The length is judged before the characters: "YWJj\n" is refused for its 5 characters, not for
   // the line break. "YW-_" shows that the URL variant of the alphabet is not accepted.
   const std::vector<Case> cases = {
      {"YWJj\n", "string length 5 is not a multiple of 4"},
      {"YWJ", "string length 3 is not a multiple of 4"},
      {"Y*==", "invalid byte '*'"},
      {"Zm9v!mFy", "invalid byte '!'"},
      {"YW\nJ", "invalid byte '\n'"},
      {"YW-_", "invalid byte '-'"},
      {std::string("YW\0j", 4), std::string("invalid byte '\0'", 16)},
   };
   for (const Case& c : cases)
   {
      std::string output = "untouched";
      Error error = decode(c.input, &output);
      ASSERT_TRUE(error) << c.input;
      EXPECT_EQ(EILSEQ, error.getCode());
      EXPECT_EQ("system", error.getName());
      EXPECT_EQ(c.reason, error.getProperty("reason"));
      EXPECT_EQ("untouched", output);
   }
}

TEST(Base64, LenientAboutPadding)
{
   struct Case
   {
      std::string input;
      std::string decoded;
   };
   // "QQ==QUJD" gives the values 16, 16, 64, 64 for its first group. The bytes are 16<<2 | 16>>4 =
   // 0x41, then (16<<4 | 64>>2) cut to 8 bits = 0x10, then (64<<6 | 64) cut to 8 bits = 0x40.
   const std::vector<Case> cases = {
      // A "=" in the third place of the last group ends the data; the fourth is not looked at.
      {"QQ=*", "A"},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      // A "=" inside an earlier group counts as 64.
      {"QQ==QUJD", std::string("\x41\x10\x40\x41\x42\x43", 6)},
      // Bits left over in the last character are dropped.
      {"QR==", "A"},
   };
   for (const Case& c : cases)
   {
      std::string output;
      ASSERT_FALSE(decode(c.input, &output)) << c.input;
      EXPECT_EQ(c.decoded, output) << c.input;
   }
}

TEST(Base64, EncodesAFileByteForByte)
{
   test::TempDir dir;
   FilePath file(dir.file("data.bin"));
   const std::string contents("line\r\nnext\0\xff", 12);
   // Passthrough keeps the "\r\n" as it is, so the file holds exactly the 12 bytes of contents.
   ASSERT_FALSE(writeStringToFile(file, contents, string_utils::LineEndingPassthrough, true, 0));

   std::string encoded;
   ASSERT_FALSE(encode(file, &encoded));
   std::string expected;
   ASSERT_FALSE(encode(contents, &expected));
   EXPECT_EQ(expected, encoded);

   std::string untouched = "untouched";
   Error error = encode(FilePath(dir.file("missing")), &untouched);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ("untouched", untouched);
}

} // namespace
} // namespace base64
} // namespace core
} // namespace tavrind
