#include <shared_core/json/Json.hpp>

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
   void Flush() {}

private:
   std::string& text_;
};

template<typename Writer>
std::string writeWith(const JsonValue& value)
{
   std::string text;
   TextOutput output(text);
   Writer writer(output);
   value.Accept(writer);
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
