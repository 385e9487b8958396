/*
 * Implements the handles through which JSON values are built, read, assigned and compared. Each
 * handle shares a body that points at one rapidjson value, either a root of its own or a slot
 * inside another document. Assignment writes into that slot rather than replacing the body, so
 * handles sharing it see the change. Copying duplicates the content, moving takes it over where
 * that empties no other document, and getObject() and getArray() share the body. Getters do not
 * fail on a wrong type but return false, zero or empty text.
 */
#include <shared_core/json/Json.hpp>

#include <cstring>
#include <ostream>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

Value::ImplPtr makeEmptyRoot()
{
   // makeRoot takes its argument by non-const reference and empties it, hence a named local here
   // and in the helpers below.
   JsonValue empty;
   return makeRoot(empty);
}

// The length is passed on, never measured: a string read from "\u0000"
// holds a NUL, and the text after it is part of the string.
Value::ImplPtr makeStringRoot(const char* text, std::size_t length)
{
   // Given an allocator, rapidjson copies the text, so the caller's buffer need not outlive the
   // value.
   JsonValue value(text, static_cast<rapidjson::SizeType>(length), allocator());
   return makeRoot(value);
}

template<typename Number>
Value::ImplPtr makeNumberRoot(Number number)
{
   JsonValue value(number);
   return makeRoot(value);
}

// Every integer as its full 64 bits, a negative one sign-extended.
uint64_t integerBits(const JsonValue& value)
{
   // The unsigned test takes everything from zero up, leaving negatives to the second. Thus -1
   // becomes 18446744073709551615, while reals and values that are not numbers give 0.
   if (value.IsUint64())
      return value.GetUint64();
   if (value.IsInt64())
      return static_cast<uint64_t>(value.GetInt64());
   return 0;
}

} // namespace

// ---------------------------------------------------------------- storage

JsonAllocator& allocator()
{
   static JsonAllocator instance;
   return instance;
}

Value::ImplPtr makeRoot(JsonValue& value)
{
   // Assignment in rapidjson moves, so the content passes to root and value is left null.
   std::shared_ptr<JsonValue> root = std::make_shared<JsonValue>();
   *root = value;
   return std::make_shared<Value::Impl>(Value::Impl{std::move(root), false});
}

Value::ImplPtr makeView(const std::shared_ptr<JsonValue>& owner, JsonValue* slot)
{
   // The pointer addresses slot but counts as a share of owner, so the whole document lives as
   // long as the view.
   return std::make_shared<Value::Impl>(Value::Impl{std::shared_ptr<JsonValue>(owner, slot), true});
}

void moveInto(JsonValue& target, JsonValue& source)
{
   if (&target == &source)
      return;
   // If target is {"a":{"b":1}} and source is its "a", taken holds {"b":1} before the old object,
   // with source inside it, is destroyed.
   JsonValue taken;
   taken = source;
   target = taken;
}

// The object argument must really be an object. When a name occurs twice, the earlier member is
// found.
JsonValue::MemberIterator findFirstMember(JsonValue& object, const char* name, size_t length)
{
   for (JsonValue::MemberIterator it = object.MemberBegin(); it != object.MemberEnd(); ++it)
   {
      // Comparing lengths first keeps memcmp within both names.
      if (it->name.GetStringLength() == length &&
          std::memcmp(it->name.GetString(), name, length) == 0)
         return it;
   }
   return object.MemberEnd();
}

// ---------------------------------------------------------------- type texts

std::string typeAsString(Type type)
{
   switch (type)
   {
      case ARRAY:
         return "<Array>";
      case BOOLEAN:
         return "<Boolean>";
      case INTEGER:
         return "<Integer>";
      case OBJECT:
         return "<Object>";
      case STRING:
         return "<String>";
      case REAL:
         return "<Real>";
      case NULL_TYPE:
         return "<Null>";
      default:
         return "<Unknown>";
   }
}

std::ostream& operator<<(std::ostream& os, Type type)
{
   return os << typeAsString(type);
}

// ---------------------------------------------------------------- construction

Value::Value() : impl_(makeEmptyRoot()) {}

Value::Value(bool value) : impl_(makeNumberRoot(value)) {}

Value::Value(double value) : impl_(makeNumberRoot(value)) {}

Value::Value(float value) : impl_(makeNumberRoot(static_cast<double>(value))) {}

Value::Value(int value) : impl_(makeNumberRoot(value)) {}

Value::Value(int64_t value) : impl_(makeNumberRoot(value)) {}

Value::Value(unsigned value) : impl_(makeNumberRoot(value)) {}

Value::Value(uint64_t value) : impl_(makeNumberRoot(value)) {}

// The text must not be null and ends at its first NUL, unlike that of the std::string constructor.
Value::Value(const char* value) : impl_(makeStringRoot(value, std::strlen(value))) {}

Value::Value(const std::string& value) : impl_(makeStringRoot(value.data(), value.size())) {}

// Shares the body instead of copying, so a write through either handle shows in the other.
Value::Value(const ImplPtr& impl) : impl_(impl) {}

Value::Value(const Value& other)
{
   // A copy of a view is a root of its own, detached from the document the view lies in.
   JsonValue copy(*other.impl_->value, allocator());
   impl_ = makeRoot(copy);
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor): allocates
Value::Value(Value&& other) : impl_(makeRoot(*other.impl_->value)) {}

Value::~Value() = default;

// ---------------------------------------------------------------- assignment

Value& Value::operator=(const Value& other)
{
   if (this != &other)
   {
      // The copy is finished before the slot changes, because other may lie inside it.
      JsonValue copy(*other.impl_->value, allocator());
      *impl_->value = copy;
   }
   return *this;
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor): allocates
Value& Value::operator=(Value&& other)
{
   if (this == &other)
      return *this;
   // Moving out of a view would leave a null in a document that someone else still holds.
   if (other.impl_->view)
      return *this = static_cast<const Value&>(other);
   // Two handles may share one slot without being the same handle; moveInto leaves the value alone
   // then.
   moveInto(*impl_->value, *other.impl_->value);
   return *this;
}

// Like the number assignments below, this frees whatever the slot held and changes its type.
Value& Value::operator=(bool value)
{
   impl_->value->SetBool(value);
   return *this;
}

Value& Value::operator=(double value)
{
   impl_->value->SetDouble(value);
   return *this;
}

Value& Value::operator=(float value)
{
   impl_->value->SetDouble(static_cast<double>(value));
   return *this;
}

Value& Value::operator=(int value)
{
   impl_->value->SetInt(value);
   return *this;
}

Value& Value::operator=(int64_t value)
{
   impl_->value->SetInt64(value);
   return *this;
}

Value& Value::operator=(unsigned value)
{
   impl_->value->SetUint(value);
   return *this;
}

Value& Value::operator=(uint64_t value)
{
   impl_->value->SetUint64(value);
   return *this;
}

Value& Value::operator=(const char* value)
{
   // The text may lie inside this very slot; copy it before the slot changes.
   JsonValue copy(value, static_cast<rapidjson::SizeType>(std::strlen(value)), allocator());
   *impl_->value = copy;
   return *this;
}

Value& Value::operator=(const std::string& value)
{
   // The whole string by its length, as the constructor takes it: a NUL read
   // from "\u0000" is part of the string and written back as such.
   JsonValue copy(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator());
   *impl_->value = copy;
   return *this;
}

// ---------------------------------------------------------------- handles

Value Value::clone() const
{
   return Value(*this);
}

// The type is not checked here. Changes made through the result reach this value, whereas
// getValue<Object>() returns an independent copy.
Object Value::getObject() const
{
   return Object(impl_);
}

Array Value::getArray() const
{
   return Array(impl_);
}

// ---------------------------------------------------------------- type queries

Type Value::getType() const
{
   return typeOf(*impl_->value);
}

Type typeOf(const JsonValue& value)
{
   switch (value.GetType())
   {
      case rapidjson::kNullType:
         return NULL_TYPE;
      case rapidjson::kFalseType:
      case rapidjson::kTrueType:
         return BOOLEAN;
      case rapidjson::kObjectType:
         return OBJECT;
      case rapidjson::kArrayType:
         return ARRAY;
      case rapidjson::kStringType:
         return STRING;
      case rapidjson::kNumberType:
         // The stored form decides: 1 is INTEGER and 1.0 is REAL.
         return value.IsDouble() ? REAL : INTEGER;
   }
   return UNKNOWN;
}

bool Value::isNull() const
{
   return impl_->value->IsNull();
}

bool Value::isBool() const
{
   return impl_->value->IsBool();
}

bool Value::isString() const
{
   return impl_->value->IsString();
}

bool Value::isObject() const
{
   return impl_->value->IsObject();
}

bool Value::isArray() const
{
   return impl_->value->IsArray();
}

bool Value::isDouble() const
{
   return impl_->value->IsDouble();
}

// The integer tests ask whether the number fits, so several can hold at once: 5 passes all four,
// -5 only the signed ones, and 3000000000 all but this one.
bool Value::isInt() const
{
   return impl_->value->IsInt();
}

bool Value::isUInt() const
{
   return impl_->value->IsUint();
}

bool Value::isInt64() const
{
   return impl_->value->IsInt64();
}

bool Value::isUInt64() const
{
   return impl_->value->IsUint64();
}

// Tests the range only, not precision: 0.1 passes and 1e39 does not. Integers are refused, though
// getFloat() converts them.
bool Value::isFloat() const
{
   const JsonValue& value = *impl_->value;
   if (!value.IsDouble())
      return false;
   double number = value.GetDouble();
   return number >= -3.4028234e38 && number <= 3.4028234e38;
}

// ---------------------------------------------------------------- getters

bool Value::getBool() const
{
   return impl_->value->IsTrue();
}

int Value::getInt() const
{
   // Keeps the low 32 bits: 4294967297 gives 1 and 4294967295 gives -1.
   return static_cast<int>(static_cast<uint32_t>(integerBits(*impl_->value)));
}

unsigned Value::getUInt() const
{
   return static_cast<uint32_t>(integerBits(*impl_->value));
}

int64_t Value::getInt64() const
{
   // Numbers above the signed range wrap, so 18446744073709551615 gives -1.
   return static_cast<int64_t>(integerBits(*impl_->value));
}

uint64_t Value::getUInt64() const
{
   return integerBits(*impl_->value);
}

double Value::getDouble() const
{
   const JsonValue& value = *impl_->value;
   // Integers are converted; the type test comes first because GetDouble requires a number.
   return value.IsNumber() ? value.GetDouble() : 0.0;
}

float Value::getFloat() const
{
   return static_cast<float>(getDouble());
}

std::string Value::getString() const
{
   const JsonValue& value = *impl_->value;
   if (!value.IsString())
      return std::string();
   // The length keeps any NUL and the text after it.
   return std::string(value.GetString(), value.GetStringLength());
}

template<>
bool Value::getValue<bool>() const
{
   return getBool();
}

template<>
int Value::getValue<int>() const
{
   return getInt();
}

template<>
int64_t Value::getValue<int64_t>() const
{
   return getInt64();
}

template<>
unsigned Value::getValue<unsigned>() const
{
   return getUInt();
}

template<>
uint64_t Value::getValue<uint64_t>() const
{
   return getUInt64();
}

template<>
double Value::getValue<double>() const
{
   return getDouble();
}

template<>
float Value::getValue<float>() const
{
   return getFloat();
}

template<>
std::string Value::getValue<std::string>() const
{
   return getString();
}

template<>
Object Value::getValue<Object>() const
{
   // Copied into a new root, so changes to the result do not reach this value. The Array form
   // below does the same.
   JsonValue copy(*impl_->value, allocator());
   return Object(makeRoot(copy));
}

template<>
Array Value::getValue<Array>() const
{
   JsonValue copy(*impl_->value, allocator());
   return Array(makeRoot(copy));
}

// ---------------------------------------------------------------- equality

bool Value::operator==(const Value& other) const
{
   if (this == &other || impl_->value.get() == other.impl_->value.get())
      return true;
   // Objects are equal whatever the order of their members, and 1 equals 1.0.
   return *impl_->value == *other.impl_->value;
}

} // namespace json
} // namespace core
} // namespace tavrind
