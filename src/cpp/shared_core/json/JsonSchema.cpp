/*
 * Checks stored JSON values against JSON Schema texts, strips the places that break a schema, and
 * collects the defaults a schema declares. Checking and stripping each parse the schema text into
 * a Schema, then let the stored value send its content through a rapidjson validator that refers
 * to it. Collecting defaults reads the text as plain JSON and walks nested "properties" by
 * recursion, with no validator. Failures come back as an Error, and stripping changes the value in
 * place.
 */
#include <shared_core/json/Json.hpp>

#include <boost/system/error_code.hpp>

#include <rapidjson/schema.h>
#include <rapidjson/stringbuffer.h>

#include "JsonParsing.hpp"
#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

using SchemaText = rapidjson::Document;
using SchemaDocument = rapidjson::SchemaDocument;
using SchemaValidator = rapidjson::SchemaValidator;
using SchemaPointer = SchemaValidator::PointerType;

// A schema document with the parsed schema text it was built from. Remote
// references are not resolved.
class Schema
{
public:
   // Empty when the schema text is not JSON; the error then says why.
   Error parse(const std::string& text, const ErrorLocation& location)
   {
      rapidjson::ParseResult result = parseDepthLimited(text.data(), text.size(), text_);
      if (result.IsError())
      {
         Error error(jsonParseErrorCode(result.Code()), location);
         error.addProperty("offset", std::to_string(result.Offset()));
         return error;
      }
      // document_ stays null until this point, so document() may be called only after parse() has
      // succeeded.
      document_.reset(new SchemaDocument(text_));
      return Success();
   }

   const SchemaDocument& document() const { return *document_; }

private:
   SchemaText text_;
   std::unique_ptr<SchemaDocument> document_;
};

// '#' and the tokens percent-encoded, or '/' and the tokens as they are.
std::string pointerText(const SchemaPointer& pointer, bool uriFragment)
{
   // For a member named "a b" the fragment form is "#/a%20b" and the plain form "/a b". The size
   // goes into the result because a name may hold a NUL.
   rapidjson::StringBuffer buffer;
   if (uriFragment)
      pointer.StringifyUriFragment(buffer);
   else
      pointer.Stringify(buffer);
   return std::string(buffer.GetString(), buffer.GetSize());
}

std::string invalidKeyword(const SchemaValidator& validator)
{
   // A std::string must not be built from null, which the validator gives when it has no keyword.
   const char* keyword = validator.GetInvalidSchemaKeyword();
   return keyword ? keyword : "";
}

// Removes the place the pointer designates: the first member of that name from
// an object or the element at that index from an array. Nothing is removed
// when a step on the way does not exist.
void removeAt(JsonValue& root, const SchemaPointer& pointer)
{
   const SchemaPointer::Token* tokens = pointer.GetTokens();
   size_t count = pointer.GetTokenCount();
   // No tokens means the root, which has no parent to be erased from.
   if (count == 0)
      return;

   // For "/a/2" the first pass steps to the value of "a", and the second, being the last, erases
   // element 2 of that array.
   JsonValue* current = &root;
   for (size_t i = 0; i < count; ++i)
   {
      const SchemaPointer::Token& token = tokens[i];
      bool last = i + 1 == count;
      if (current->IsObject())
      {
         JsonValue::MemberIterator member = findFirstMember(*current, token.name, token.length);
         if (member == current->MemberEnd())
            return;
         // EraseMember keeps the order of the members that remain.
         if (last)
            current->EraseMember(member);
         else
            current = &member->value;
      }
      else if (current->IsArray())
      {
         // A token that is not a number carries the invalid index, so a name never selects an
         // element.
         if (token.index == rapidjson::kPointerInvalidIndex || token.index >= current->Size())
            return;
         if (last)
            current->Erase(current->Begin() + token.index);
         else
            current = &(*current)[token.index];
      }
      else
      {
         return;
      }
   }
}

// With "a" declaring default 1, and "b" of type "object" whose property "c" declares default 2,
// the result is {"a":1,"b":{"c":2}}. A schema whose "type" is missing, or is a list rather than
// the text "object", gives an empty object.
Object schemaDefaults(const Object& schema)
{
   Object defaults;
   Object::Iterator type = schema.find("type");
   if (type == schema.end() || (*type).getValue().getType() != STRING ||
       (*type).getValue().getString() != "object")
      return defaults;

   Object::Iterator properties = schema.find("properties");
   if (properties == schema.end() || !(*properties).getValue().isObject())
      return defaults;

   for (const Object::Member& property : (*properties).getValue().getObject())
   {
      Value propertySchema = property.getValue();
      if (!propertySchema.isObject())
         continue;

      Object propertyObject = propertySchema.getObject();
      // A property's own default wins over those nested in it, and a default of null counts as
      // one.
      Object::Iterator defaultValue = propertyObject.find("default");
      if (defaultValue != propertyObject.end())
      {
         defaults[property.getName()] = (*defaultValue).getValue();
         continue;
      }

      // Nested defaults are added only when there are some, so the result holds no empty object
      // that no schema asked for.
      Object nested = schemaDefaults(propertyObject);
      if (!nested.isEmpty())
         defaults[property.getName()] = static_cast<Value&&>(nested);
   }
   return defaults;
}

} // namespace

Error Value::validate(const std::string& schema) const
{
   Schema parsed;
   Error error = parsed.parse(schema, ERROR_LOCATION);
   if (error)
      return error;

   // The validator refers to the schema document, so parsed is declared first and outlives it.
   SchemaValidator validator(parsed.document());
   // Accept stops at the first violation, so the error describes that one alone.
   if (impl_->value->Accept(validator))
      return Success();

   Error invalid(jsonParseErrorCode(rapidjson::kParseErrorUnspecificSyntaxError), ERROR_LOCATION);
   invalid.addProperty("schema", pointerText(validator.GetInvalidSchemaPointer(), true));
   invalid.addProperty("keyword", invalidKeyword(validator));
   invalid.addProperty("document", pointerText(validator.GetInvalidDocumentPointer(), true));
   return invalid;
}

// Takes {"a":"x","b":1} under a schema wanting an integer "a" and a text "b" to {}, with "/a" and
// "/b" added to violations. If "a" is also required, {"a":"x"} loses "a", then the root fails
// twice and the error is returned. Removals and recorded violations stay in place on that error.
Error Value::coerce(const std::string& schema, std::vector<std::string>& violations)
{
   Schema parsed;
   Error error = parsed.parse(schema, ERROR_LOCATION);
   if (error)
      return error;

   SchemaValidator validator(parsed.document());
   // A default pointer designates the root.
   SchemaPointer previous;
   while (!impl_->value->Accept(validator))
   {
      SchemaPointer failed = validator.GetInvalidDocumentPointer();

      // The same place failing again cannot be mended by removing it; this
      // also stops at once when the root fails first.
      if (failed == previous)
      {
         Error stuck(jsonParseErrorCode(rapidjson::kParseErrorUnspecificSyntaxError),
                     ERROR_LOCATION);
         stuck.addProperty("keyword", invalidKeyword(validator));
         stuck.addProperty("document", pointerText(failed, true));
         return stuck;
      }

      previous = failed;
      violations.push_back(pointerText(failed, false));
      removeAt(*impl_->value, failed);
      // A validator that has failed refuses further input until it is reset.
      validator.Reset();
   }
   return Success();
}

// The defaults are replaced on success and left alone on an error. The text must hold a JSON
// object, but is not checked as a schema.
Error Object::getSchemaDefaults(const std::string& schema, Object& defaults)
{
   Value parsed;
   Error error = parsed.parse(schema);
   if (error)
      return error;
   if (!parsed.isObject())
      return Error(jsonParseErrorCode(rapidjson::kParseErrorValueInvalid), ERROR_LOCATION);

   defaults = schemaDefaults(parsed.getObject());
   return Success();
}

} // namespace json
} // namespace core
} // namespace tavrind
