/*
 * StrictUtf8.hpp
 *
 * A strict UTF-8 decoder for checking what the program writes: every code
 * point is decoded to its value and refused when its form is longer than
 * needed, when it is a surrogate or above U+10FFFF, or when its sequence is
 * cut short. Written apart from the program's own repair so that the two
 * check each other. Pure functions; any thread.
 */
#ifndef TEST_SUPPORT_STRICT_UTF8_HPP
#define TEST_SUPPORT_STRICT_UTF8_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavrind {
namespace test {

// The offset of the first byte of the first ill-formed sequence, or
// std::string::npos when the whole text is well-formed UTF-8.
inline std::size_t firstInvalidUtf8(const std::string& text)
{
   std::size_t i = 0;
   while (i < text.size())
   {
      const auto lead = static_cast<unsigned char>(text[i]);
      std::size_t length = 0;
      std::uint32_t value = 0;
      std::uint32_t smallest = 0;
      if (lead < 0x80)
      {
         ++i;
         continue;
      }
      if ((lead & 0xe0) == 0xc0)
      {
         length = 2;
         value = lead & 0x1f;
         smallest = 0x80;
      }
      else if ((lead & 0xf0) == 0xe0)
      {
         length = 3;
         value = lead & 0x0f;
         smallest = 0x800;
      }
      else if ((lead & 0xf8) == 0xf0)
      {
         length = 4;
         value = lead & 0x07;
         smallest = 0x10000;
      }
      else
         return i;
      if (i + length > text.size())
         return i;
      for (std::size_t k = 1; k < length; ++k)
      {
         const auto next = static_cast<unsigned char>(text[i + k]);
         if ((next & 0xc0) != 0x80)
            return i;
         value = (value << 6) | (next & 0x3f);
      }
      if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
         return i;
      i += length;
   }
   return std::string::npos;
}

inline bool isStrictUtf8(const std::string& text)
{
   return firstInvalidUtf8(text) == std::string::npos;
}

} // namespace test
} // namespace tavrind

#endif
