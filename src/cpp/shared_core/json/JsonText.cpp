#include <shared_core/json/Json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>

#include <boost/system/error_code.hpp>

#include <rapidjson/error/error.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include "JsonParsing.hpp"
#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

// The writers' output, straight into the text that write() returns. With
// rapidjson's own string buffer the writer reserves room for every string
// as if each of its bytes were escaped (six times its length) and the text
// is copied out at the end: for a long string, such as a piece of job
// output, a block several times the text, which the heap may map afresh
// for every message. Here the text grows as it is written.
class TextOutput
{
public:
   using Ch = char;

   explicit TextOutput(std::string& text) : text_(text) {}

   void Put(char c) { text_.push_back(c); }
   void Append(const char* data, std::size_t size) { text_.append(data, size); }
   // Room for size more bytes, the text still growing geometrically.
   void Reserve(std::size_t size) { text_.reserve(text_.size() + size); }
   void Flush() {}

private:
   std::string& text_;
};

// Whether a byte goes into a JSON string as it is, with no escape and no
// check of its encoding: printable ASCII but the quote and the backslash.
bool isPlainStringByte(unsigned char c)
{
   return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether any of the eight bytes of a word is not a plain string byte. Each
// test is exact about whether some byte matches, which is all that is asked.
bool hasSpecialStringByte(std::uint64_t word)
{
   constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
   constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
   const auto hasZeroByte = [](std::uint64_t value) {
      return (value - kOnes) & ~value & kHighBits;
   };
   const std::uint64_t control = (word - 0x20 * kOnes) & ~word & kHighBits;
   return ((word & kHighBits) | control | hasZeroByte(word ^ ('"' * kOnes)) |
           hasZeroByte(word ^ ('\\' * kOnes))) != 0;
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind

namespace rapidjson {

// The writer's loop puts a string's bytes one at a time, each through its
// escape table; job output makes strings of up to a MiB. The run of plain
// bytes before the next one that needs the writer's attention (an escape, a
// byte of a multi-byte sequence) is found eight bytes at a time and goes
// into the text in one append, so the text comes out exactly as before.
// At its start a string is given room for its bytes and a sixteenth more
// for escapes at once, rather than by doubling the text as it goes.
template<>
inline bool Writer<tavrind::core::json::TextOutput>::ScanWriteUnescapedString(
   GenericStringStream<UTF8<char>>& is, size_t length)
{
   if (is.Tell() == 0)
      os_->Reserve(length + length / 16 + 1);
   const char* const begin = is.src_;
   const char* const end = is.head_ + length;
   const char* p = begin;
   std::uint64_t word = 0;
   while (end - p >= static_cast<std::ptrdiff_t>(sizeof(word)))
   {
      std::memcpy(&word, p, sizeof(word));
      if (tavrind::core::json::hasSpecialStringByte(word))
         break;
      p += sizeof(word);
   }
   while (p != end && tavrind::core::json::isPlainStringByte(static_cast<unsigned char>(*p)))
      ++p;
   os_->Append(begin, static_cast<std::size_t>(p - begin));
   is.src_ = p;
   return is.Tell() < length;
}

} // namespace rapidjson

namespace tavrind {
namespace core {
namespace json {

namespace {

template<typename Writer>
void writeWith(const JsonValue& value, std::string* pText)
{
   TextOutput output(*pText);
   Writer writer(output);
   value.Accept(writer);
}

template<typename Writer>
std::string writeWith(const JsonValue& value)
{
   std::string text;
   writeWith<Writer>(value, &text);
   return text;
}

using CompactWriter =
   rapidjson::Writer<TextOutput, rapidjson::UTF8<char>, rapidjson::UTF8<char>, JsonAllocator>;
using IndentingWriter =
   rapidjson::PrettyWriter<TextOutput, rapidjson::UTF8<char>, rapidjson::UTF8<char>, JsonAllocator>;

// The error of a value whose top-level type is not the one asked for, as
// the validator reports it for the schema { "type": ... }.
Error topLevelTypeError(const ErrorLocation& location)
{
   Error error(jsonParseErrorCode(rapidjson::kParseErrorUnspecificSyntaxError), location);
   error.addProperty("schema", "#");
   error.addProperty("keyword", "type");
   error.addProperty("document", "#");
   return error;
}

// Success when the parsed value is of the kind asked for.
Error requireTopLevel(bool isRequestedType, const ErrorLocation& location)
{
   return isRequestedType ? Error(Success()) : topLevelTypeError(location);
}

} // namespace

Error Value::parse(const char* text)
{
   return parseText(text, std::strlen(text));
}

Error Value::parse(const std::string& text)
{
   return parseText(text.data(), text.size());
}

Error Value::parseText(const char* text, size_t length)
{
   JsonDocument document(&allocator(), kParseStackCapacity, &allocator());
   rapidjson::ParseResult result = parseDepthLimited(text, length, document);
   if (result.IsError())
   {
      return Error(jsonParseErrorCode(result.Code()),
                   "An error occurred while parsing json. Offset: " +
                      std::to_string(result.Offset()),
                   ERROR_LOCATION);
   }

   moveInto(*impl_->value, document);
   return Success();
}

Error Object::parse(const char* text)
{
   Error error = Value::parse(text);
   return error ? error : requireTopLevel(isObject(), ERROR_LOCATION);
}

Error Object::parse(const std::string& text)
{
   Error error = Value::parse(text);
   return error ? error : requireTopLevel(isObject(), ERROR_LOCATION);
}

Error Array::parse(const char* text)
{
   Error error = Value::parse(text);
   return error ? error : requireTopLevel(isArray(), ERROR_LOCATION);
}

Error Array::parse(const std::string& text)
{
   Error error = Value::parse(text);
   return error ? error : requireTopLevel(isArray(), ERROR_LOCATION);
}

Error Value::parseAndValidate(const std::string& text, const std::string& schema)
{
   Error error = parse(text);
   if (error)
      return error;
   return validate(schema);
}

std::string Value::write() const
{
   return writeWith<CompactWriter>(*impl_->value);
}

void Value::write(std::string* pText) const
{
   writeWith<CompactWriter>(*impl_->value, pText);
}

void Value::write(std::ostream& os) const
{
   os << write();
}

std::string Value::writeFormatted() const
{
   return writeWith<IndentingWriter>(*impl_->value);
}

void Value::writeFormatted(std::ostream& os) const
{
   os << writeFormatted();
}

} // namespace json
} // namespace core
} // namespace tavrind
