/*
 * JsonParsing.hpp
 *
 * Private to the JSON layer: strict parsing of JSON text into a rapidjson
 * document with a bound on nesting. rapidjson's reader recurses once per
 * level of arrays and objects; stopping it at the limit keeps deeply nested
 * input from overflowing the stack, whichever thread parses.
 */
#ifndef SHARED_CORE_JSON_JSON_PARSING_HPP
#define SHARED_CORE_JSON_JSON_PARSING_HPP

#include <cstddef>
#include <cstdint>

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace core {
namespace json {

// Initial bytes of the stack on which a document builds parsed values.
const size_t kParseStackCapacity = 1024;

// Passes the reader's events to the document, as the document's own parse
// does, and stops the reader beyond the nesting limit.
template<typename Document>
class DepthLimitedBuilder
{
public:
   explicit DepthLimitedBuilder(Document& document) : document_(document) {}

   bool Null() { return document_.Null(); }
   bool Bool(bool value) { return document_.Bool(value); }
   bool Int(int value) { return document_.Int(value); }
   bool Uint(unsigned value) { return document_.Uint(value); }
   bool Int64(int64_t value) { return document_.Int64(value); }
   bool Uint64(uint64_t value) { return document_.Uint64(value); }
   bool Double(double value) { return document_.Double(value); }
   bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
   {
      return document_.RawNumber(text, length, copy);
   }
   bool String(const char* text, rapidjson::SizeType length, bool copy)
   {
      return document_.String(text, length, copy);
   }
   bool Key(const char* text, rapidjson::SizeType length, bool copy)
   {
      return document_.Key(text, length, copy);
   }

   bool StartObject() { return enter() && document_.StartObject(); }
   bool EndObject(rapidjson::SizeType count)
   {
      --depth_;
      return document_.EndObject(count);
   }
   bool StartArray() { return enter() && document_.StartArray(); }
   bool EndArray(rapidjson::SizeType count)
   {
      --depth_;
      return document_.EndArray(count);
   }

private:
   bool enter() { return ++depth_ <= Value::kMaxParseDepth; }

   Document& document_;
   int depth_ = 0;
};

// Parses the length bytes of text with rapidjson's default (strict) flags
// into document, whose value is replaced only on success. Nesting beyond
// Value::kMaxParseDepth fails with kParseErrorTermination at the offending
// bracket. The reader takes a NUL byte for the end of its input, so one
// before the end is caught here: whatever follows the value there is text
// after the root, as it would be without the NUL.
template<typename Document>
rapidjson::ParseResult parseDepthLimited(const char* text, size_t length, Document& document)
{
   rapidjson::ParseResult result;
   auto generator = [&](Document& target) {
      DepthLimitedBuilder<Document> builder(target);
      rapidjson::GenericReader<rapidjson::UTF8<char>, rapidjson::UTF8<char>,
                               rapidjson::CrtAllocator>
         reader;
      rapidjson::MemoryStream stream(text, length);
      result = reader.template Parse<rapidjson::kParseDefaultFlags>(stream, builder);
      if (!result.IsError() && stream.Tell() != length)
         result.Set(rapidjson::kParseErrorDocumentRootNotSingular, stream.Tell());
      return !result.IsError();
   };
   document.Populate(generator);
   return result;
}

} // namespace json
} // namespace core
} // namespace tavrind

#endif
