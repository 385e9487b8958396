#include "streams/OutputTextSplitter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <core/StringUtils.hpp>
#include <core/UntrustedText.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// U+FFFD in UTF-8, which stands for an ill-formed part in the frame.
constexpr std::size_t kReplacementSize = 3;
// The most that one character takes in the frame: a control character as
// \u00XX.
constexpr std::size_t kLargestCharacterSize = 6;

bool isContinuationByte(char c)
{
   return (static_cast<unsigned char>(c) & 0xc0) == 0x80;
}

// The length a UTF-8 sequence announces by its first byte; 1 for ASCII and
// for a byte that starts no sequence.
std::size_t sequenceLength(char c)
{
   const unsigned char byte = static_cast<unsigned char>(c);
   if (byte >= 0xf0 && byte <= 0xf7)
      return 4;
   if (byte >= 0xe0)
      return byte <= 0xef ? 3 : 1;
   if (byte >= 0xc0)
      return 2;
   return 1;
}

// Where an incomplete UTF-8 sequence at the end of the text begins; the
// text's size when its end is complete (or no sequence at all).
std::size_t incompleteTail(const std::string& text)
{
   const std::size_t size = text.size();
   const std::size_t lookBack = std::min<std::size_t>(3, size);
   for (std::size_t back = 1; back <= lookBack; ++back)
   {
      const char c = text[size - back];
      if (isContinuationByte(c))
         continue;
      return sequenceLength(c) > back ? size - back : size;
   }
   return size;
}

// The size in the frame of each ASCII byte, looked up once: a long piece
// is measured byte by byte.
using AsciiFrameSizes = std::array<std::uint8_t, 0x80>;

const AsciiFrameSizes& asciiFrameSizes()
{
   static const AsciiFrameSizes sizes = [] {
      AsciiFrameSizes table{};
      for (std::size_t c = 0; c < table.size(); ++c)
         table[c] = static_cast<std::uint8_t>(
            core::string_utils::jsonLiteralEscapedSize(static_cast<char>(c)));
      return table;
   }();
   return sizes;
}

// The size in the frame of the character at text[at] (an ASCII byte, a
// well-formed sequence or an ill-formed part), and its length in the text.
std::size_t frameSize(const std::string& text, std::size_t at, const AsciiFrameSizes& ascii,
                      std::size_t* pLength)
{
   const unsigned char byte = static_cast<unsigned char>(text[at]);
   if (byte < 0x80)
   {
      *pLength = 1;
      return ascii[byte];
   }
   std::size_t illFormed = 0;
   const std::size_t length = core::string_utils::wellFormedUtf8Length(text, at, &illFormed);
   if (length > 0)
   {
      *pLength = length;
      return length;
   }
   *pLength = illFormed;
   return kReplacementSize;
}

} // anonymous namespace

OutputTextSplitter::OutputTextSplitter(std::size_t maxMessageSize)
   : maxMessageSize_(std::max(maxMessageSize, kLargestCharacterSize))
{}

std::size_t OutputTextSplitter::fittingLength(const std::string& text, std::size_t from,
                                              std::size_t end) const
{
   if (end - from <= maxMessageSize_ / kLargestCharacterSize)
      return end - from;
   const AsciiFrameSizes& ascii = asciiFrameSizes();
   std::size_t size = 0;
   std::size_t at = from;
   while (at < end)
   {
      std::size_t length = 0;
      const std::size_t characterSize = frameSize(text, at, ascii, &length);
      if (size + characterSize > maxMessageSize_)
         break;
      size += characterSize;
      at += std::min(length, end - at);
   }
   return at - from;
}

void OutputTextSplitter::add(const std::string& text, const Emit& emit)
{
   if (text.empty())
      return;

   // The common piece (nothing held, within the limit, ending whole) goes
   // out without a copy.
   if (held_.empty() && incompleteTail(text) == text.size() &&
       fittingLength(text, 0, text.size()) == text.size())
   {
      emit(text);
      return;
   }

   std::string pending;
   pending.swap(held_);
   pending += text;
   const std::size_t ready = incompleteTail(pending);
   std::size_t from = 0;
   while (from < ready)
   {
      const std::size_t fitting = fittingLength(pending, from, ready);
      std::size_t cut = from + fitting;
      if (cut < ready)
      {
         // A run too long for one message ends after its last line end.
         const std::size_t lineEnd = pending.rfind('\n', cut - 1);
         if (lineEnd != std::string::npos && lineEnd >= from)
            cut = lineEnd + 1;
      }
      emit(pending.substr(from, cut - from));
      from = cut;
   }
   held_.assign(pending, ready, std::string::npos);
}

void OutputTextSplitter::flush(const Emit& emit)
{
   if (held_.empty())
      return;
   std::string rest;
   rest.swap(held_);
   emit(rest);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
