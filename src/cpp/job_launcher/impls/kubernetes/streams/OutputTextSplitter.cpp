#include "streams/OutputTextSplitter.hpp"

#include <algorithm>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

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

} // anonymous namespace

OutputTextSplitter::OutputTextSplitter(std::size_t maxMessageSize)
   : maxMessageSize_(std::max<std::size_t>(maxMessageSize, 4))
{}

std::size_t OutputTextSplitter::cutPoint(const std::string& text, std::size_t from) const
{
   const std::size_t limit = from + maxMessageSize_;
   const std::size_t lineEnd = text.rfind('\n', limit - 1);
   if (lineEnd != std::string::npos && lineEnd >= from)
      return lineEnd + 1;
   // No line end within the limit: the cut steps back over at most three
   // continuation bytes, so a sequence stays whole unless it is no sequence.
   std::size_t cut = limit;
   while (cut > limit - 3 && isContinuationByte(text[cut]))
      --cut;
   return isContinuationByte(text[cut]) ? limit : cut;
}

void OutputTextSplitter::add(const std::string& text, const Emit& emit)
{
   if (text.empty())
      return;

   // The common piece (nothing held, within the limit, ending whole) goes
   // out without a copy.
   if (held_.empty() && text.size() <= maxMessageSize_ && incompleteTail(text) == text.size())
   {
      emit(text);
      return;
   }

   std::string pending;
   pending.swap(held_);
   pending += text;
   const std::size_t ready = incompleteTail(pending);
   std::size_t from = 0;
   while (ready - from > maxMessageSize_)
   {
      const std::size_t cut = cutPoint(pending, from);
      emit(pending.substr(from, cut - from));
      from = cut;
   }
   if (ready > from)
      emit(pending.substr(from, ready - from));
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
