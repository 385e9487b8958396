#include <core/UntrustedText.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tavrind {
namespace core {
namespace string_utils {

std::string quoteUntrustedText(const std::string& input, std::size_t maxBytes)
{
   const std::string text = redactSecrets(input);
   std::size_t end = text.size();
   if (end > maxBytes)
   {
      end = maxBytes;
      while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80)
         --end;
   }

   std::string quoted;
   quoted.reserve(end + 32);
   for (std::size_t i = 0; i < end; ++i)
   {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c == '\n')
         quoted += "\\n";
      else if (c == '\r')
         quoted += "\\r";
      else if (c == '\t')
         quoted += "\\t";
      else if (c < 0x20 || c == 0x7f)
      {
         char escaped[8];
         std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
         quoted += escaped;
      }
      else
         quoted += static_cast<char>(c);
   }
   if (end < text.size())
      quoted += "... (" + std::to_string(text.size()) + " bytes)";
   return quoted;
}

namespace {

// The range the byte after a lead byte must fall in, which is where overlong
// forms, surrogates and code points above U+10FFFF are told apart; the bytes
// after that one are plain continuation bytes.
struct Utf8Lead
{
   std::size_t length;
   unsigned char secondLow;
   unsigned char secondHigh;
};

Utf8Lead utf8Lead(unsigned char c)
{
   if (c < 0x80)
      return {1, 0, 0};
   if (c >= 0xc2 && c <= 0xdf)
      return {2, 0x80, 0xbf};
   if (c == 0xe0)
      return {3, 0xa0, 0xbf};
   if (c == 0xed)
      return {3, 0x80, 0x9f};
   if (c >= 0xe1 && c <= 0xef)
      return {3, 0x80, 0xbf};
   if (c == 0xf0)
      return {4, 0x90, 0xbf};
   if (c >= 0xf1 && c <= 0xf3)
      return {4, 0x80, 0xbf};
   if (c == 0xf4)
      return {4, 0x80, 0x8f};
   return {0, 0, 0};
}

// The length of the well-formed sequence at i, or 0 with *pBad holding how
// many bytes make up the ill-formed part that one U+FFFD replaces.
std::size_t wellFormedLength(const std::string& text, std::size_t i, std::size_t* pBad)
{
   const Utf8Lead lead = utf8Lead(static_cast<unsigned char>(text[i]));
   *pBad = 1;
   if (lead.length == 0)
      return 0;
   for (std::size_t k = 1; k < lead.length; ++k)
   {
      if (i + k >= text.size())
         return 0;
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      const unsigned char low = k == 1 ? lead.secondLow : 0x80;
      const unsigned char high = k == 1 ? lead.secondHigh : 0xbf;
      if (c < low || c > high)
         return 0;
      *pBad = k + 1;
   }
   return lead.length;
}

// The end of the run of ASCII bytes that starts at i: most text is ASCII
// throughout, so it is tested 32 bytes at a time, then 8, then byte by byte.
std::size_t asciiRunEnd(const char* data, std::size_t i, std::size_t size)
{
   constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
   std::uint64_t words[4];
   while (size - i >= sizeof(words))
   {
      std::memcpy(words, data + i, sizeof(words));
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0)
         break;
      i += sizeof(words);
   }
   while (size - i >= sizeof(words[0]))
   {
      std::memcpy(words, data + i, sizeof(words[0]));
      if ((words[0] & kHighBits) != 0)
         break;
      i += sizeof(words[0]);
   }
   while (i < size && static_cast<unsigned char>(data[i]) < 0x80)
      ++i;
   return i;
}

} // anonymous namespace

std::size_t findIllFormedUtf8(const std::string& text, std::size_t from)
{
   const std::size_t size = text.size();
   std::size_t i = asciiRunEnd(text.data(), from, size);
   while (i < size)
   {
      std::size_t bad = 0;
      const std::size_t length = wellFormedLength(text, i, &bad);
      if (length == 0)
         return i;
      i = asciiRunEnd(text.data(), i + length, size);
   }
   return std::string::npos;
}

void appendRepairedUtf8(const std::string& text, std::string* pOut)
{
   static const char kReplacement[] = "\xef\xbf\xbd";
   std::size_t copied = 0;
   for (std::size_t at = findIllFormedUtf8(text, 0); at != std::string::npos;
        at = findIllFormedUtf8(text, copied))
   {
      std::size_t bad = 0;
      static_cast<void>(wellFormedLength(text, at, &bad));
      pOut->append(text, copied, at - copied);
      pOut->append(kReplacement);
      copied = at + bad;
   }
   pOut->append(text, copied, std::string::npos);
}

std::string repairUtf8(const std::string& text)
{
   std::string repaired;
   repaired.reserve(text.size());
   appendRepairedUtf8(text, &repaired);
   return repaired;
}

std::size_t wellFormedUtf8Length(const std::string& text, std::size_t at, std::size_t* pIllFormed)
{
   return wellFormedLength(text, at, pIllFormed);
}

} // namespace string_utils
} // namespace core
} // namespace tavrind
