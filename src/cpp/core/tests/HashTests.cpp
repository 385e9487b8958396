#include <core/Hash.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace hash {
namespace {

TEST(HashTest, Crc32OfKnownTexts)
{
   struct Case
   {
      std::string content;
      std::string decimal;
      std::string hex;
   };
   const Case cases[] = {
      {"123456789", "3421780262", "CBF43926"},
      {"", "0", "00000000"},
      {"a", "3904355907", "E8B7BE43"},
      // Leading zeros of the hexadecimal form are kept.
      {"aa", "126491095", "078A19D7"},
      {std::string("\0\xff", 2), "1826356594", "6CDBFD72"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.decimal, crc32Hash(c.content)) << c.content;
      EXPECT_EQ(c.hex, crc32HexHash(c.content)) << c.content;
   }
}

} // anonymous namespace
} // namespace hash
} // namespace core
} // namespace tavrind
