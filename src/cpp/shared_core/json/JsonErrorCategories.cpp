#include <shared_core/json/Json.hpp>

#include <boost/system/error_code.hpp>

#include <rapidjson/error/en.h>

namespace tavrind {
namespace core {
namespace json {

// rapidjson's parse-error codes with its English texts; the schema checks
// report with this category too.
class JsonParseErrorCategory : public boost::system::error_category
{
public:
   const char* name() const noexcept override { return "json-parse"; }

   std::string message(int code) const override
   {
      return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
   }
};

// rapidjson's JSON-pointer parse-error codes; the code carries the detail.
class JsonPointerParseErrorCategory : public boost::system::error_category
{
public:
   const char* name() const noexcept override { return "json-pointer-parse"; }

   std::string message(int) const override { return "Pointer parse failure - see error code"; }
};

const boost::system::error_category& jsonParseCategory()
{
   static const JsonParseErrorCategory category;
   return category;
}

boost::system::error_code jsonParseErrorCode(int code)
{
   return boost::system::error_code(code, jsonParseCategory());
}

const boost::system::error_category& jsonPointerParseCategory()
{
   static const JsonPointerParseErrorCategory category;
   return category;
}

} // namespace json
} // namespace core
} // namespace tavrind
