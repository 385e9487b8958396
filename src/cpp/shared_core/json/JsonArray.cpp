/*
 * Implements the array kind of JSON value as a typed handle over a rapidjson value, together with
 * its iterator and conversions to and from standard containers. Reads go through the size check,
 * so a handle over a value of another type behaves as an empty array, while adding elements first
 * turns that value into an array. Elements go in as deep copies, except where append can take over
 * the other array's storage. Iterators hold only a pointer to the array handle and a position, so
 * the handle must outlive them.
 */
#include <shared_core/json/Json.hpp>

#include <algorithm>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

Value::ImplPtr makeArrayRoot()
{
   JsonValue array(rapidjson::kArrayType);
   return makeRoot(array);
}

// The slot as an array to change: a handle over a value of another type gets
// an empty array first.
JsonValue& writableArray(const Value& handle)
{
   JsonValue& value = detail::Access::value(handle);
   if (!value.IsArray())
      value.SetArray();
   return value;
}

// The cast sends every element kind through the one overload that copies. The array gets the
// container's own order, which for a set is its sort order.
template<typename Container>
void appendAll(Array& array, const Container& values)
{
   for (const auto& value : values)
      array.push_back(static_cast<const Value&>(value));
}

} // namespace

// ---------------------------------------------------------------- iterator

Array::Iterator::Iterator() : parent_(nullptr), position_(0) {}

Array::Iterator::Iterator(const Array* parent, int64_t position)
   : parent_(parent), position_(position)
{}

// Stops at the array's present size, read afresh at each step, so stepping past the end stays at
// the end. A default-made iterator has no parent and never moves.
Array::Iterator& Array::Iterator::operator++()
{
   if (parent_ && position_ < static_cast<int64_t>(parent_->getSize()))
      ++position_;
   return *this;
}

Array::Iterator Array::Iterator::operator++(int)
{
   Iterator previous(*this);
   ++*this;
   return previous;
}

Array::Iterator& Array::Iterator::operator--()
{
   if (position_ > 0)
      --position_;
   return *this;
}

Array::Iterator Array::Iterator::operator--(int)
{
   Iterator previous(*this);
   --*this;
   return previous;
}

// Compares the handle's address, not the array behind it: iterators from two handles over one
// array are unequal.
bool Array::Iterator::operator==(const Iterator& other) const
{
   return parent_ == other.parent_ && position_ == other.position_;
}

Value Array::Iterator::operator*() const
{
   if (!parent_ || position_ < 0)
      return Value();
   return parent_->getValueAt(static_cast<unsigned>(position_));
}

// ---------------------------------------------------------------- construction

Array::Array() : Value(makeArrayRoot()) {}

// Nothing checks here that the storage holds an array; the methods cope with another type
// themselves.
Array::Array(const ImplPtr& impl) : Value(impl) {}

Array::Array(const std::vector<Value>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const std::vector<Object>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const std::vector<Array>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const std::set<Value>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const std::set<Object>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const std::set<Array>& values) : Array()
{
   appendAll(*this, values);
}

Array::Array(const Array& other) : Value(static_cast<const Value&>(other)) {}

// A deep copy: the source of a move is left untouched (see the header).
// NOLINTNEXTLINE(performance-noexcept-move-constructor,performance-move-constructor-init)
Array::Array(Array&& other) : Value(static_cast<const Value&>(other)) {}

Array::~Array() = default;

Array& Array::operator=(const Array& other)
{
   Value::operator=(other);
   return *this;
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor): allocates
Array& Array::operator=(Array&& other)
{
   Value::operator=(std::move(other));
   return *this;
}

// ---------------------------------------------------------------- elements

size_t Array::getSize() const
{
   const JsonValue& value = detail::Access::value(*this);
   return value.IsArray() ? value.Size() : 0;
}

bool Array::isEmpty() const
{
   return getSize() == 0;
}

Value Array::operator[](unsigned index) const
{
   return getValueAt(index);
}

// An index at or past the size gives a default-made Value rather than an error. Otherwise the
// result is a view made from the element's own slot and the array's owner, not a copy of the
// element.
Value Array::getValueAt(unsigned index) const
{
   if (index >= getSize())
      return Value();
   JsonValue& array = detail::Access::value(*this);
   return Value(makeView(detail::Access::owner(*this), &array[index]));
}

Value Array::getFront() const
{
   return getValueAt(0);
}

Value Array::getBack() const
{
   size_t size = getSize();
   // The size is unsigned, so 0 - 1 would wrap round; an empty array is answered first.
   return size == 0 ? Value() : getValueAt(static_cast<unsigned>(size - 1));
}

void Array::push_back(const Value& value)
{
   // Copied before the target is touched, because value may be this array or lie inside it:
   // pushing [1,2] onto itself gives [1,2,[1,2]].
   JsonValue copy(detail::Access::value(value), allocator());
   writableArray(*this).PushBack(copy, allocator());
}

void Array::append(Array&& other)
{
   JsonValue& target = writableArray(*this);
   // The elements of a view belong to a larger document and must stay there, and an array cannot
   // be emptied into itself while it is being walked. Both cases append a deep copy instead and
   // leave other as it was, so [1,2] appended to itself gives [1,2,1,2].
   if (detail::Access::isView(other) || &detail::Access::value(other) == &target)
   {
      Array copy(static_cast<const Array&>(other));
      append(std::move(copy));
      return;
   }
   JsonValue& source = detail::Access::value(other);
   // By now the target has become an array even if nothing is appended.
   if (!source.IsArray())
      return;
   // Room for the total is made once, so the loop never regrows the storage: 2 elements plus 3
   // reserve 5.
   target.Reserve(target.Size() + source.Size(), allocator());
   // PushBack takes each element over and leaves a null in its place.
   for (JsonValue& element : source.GetArray())
      target.PushBack(element, allocator());
   // Drops the nulls left by the loop, so other ends as an empty array.
   source.SetArray();
}

// Every scalar goes in as the value it makes.
#define TAVRIND_PUSH_BACK_AS_VALUE(Type)                                                           \
   void Array::push_back(Type value)                                                               \
   {                                                                                               \
      push_back(Value(value));                                                                     \
   }

// The const char* form matters: without it a text constant would convert to bool, which the
// language prefers to building a std::string.
TAVRIND_PUSH_BACK_AS_VALUE(bool)
TAVRIND_PUSH_BACK_AS_VALUE(double)
TAVRIND_PUSH_BACK_AS_VALUE(float)
TAVRIND_PUSH_BACK_AS_VALUE(int)
TAVRIND_PUSH_BACK_AS_VALUE(int64_t)
TAVRIND_PUSH_BACK_AS_VALUE(unsigned)
TAVRIND_PUSH_BACK_AS_VALUE(uint64_t)
TAVRIND_PUSH_BACK_AS_VALUE(const char*)
TAVRIND_PUSH_BACK_AS_VALUE(const std::string&)

#undef TAVRIND_PUSH_BACK_AS_VALUE

void Array::push_back(const Object& value)
{
   // Without the cast this overload would call itself forever.
   push_back(static_cast<const Value&>(value));
}

void Array::push_back(const Array& value)
{
   push_back(static_cast<const Value&>(value));
}

// At the end position the increment does not move, so the range is empty and nothing is erased.
Array::Iterator Array::erase(const Iterator& position)
{
   Iterator next(position);
   return erase(position, ++next);
}

Array::Iterator Array::erase(const Iterator& first, const Iterator& last)
{
   int64_t size = static_cast<int64_t>(getSize());
   if (size == 0)
      return begin();

   int64_t from = first.getPosition();
   // A last position beyond the end is cut to the size: with 5 elements, erasing from 1 to 9
   // removes positions 1 to 4 and returns position 1, now the end. A reversed or empty range
   // removes nothing.
   int64_t to = std::min(last.getPosition(), size);
   if (from >= 0 && from < to)
   {
      JsonValue& array = detail::Access::value(*this);
      array.Erase(array.Begin() + from, array.Begin() + to);
   }
   return Iterator(this, from);
}

// A value of another type is left as it is, not turned into an array.
void Array::clear()
{
   JsonValue& value = detail::Access::value(*this);
   if (value.IsArray())
      value.Clear();
}

Array::Iterator Array::begin() const
{
   return Iterator(this, 0);
}

// The position is fixed at the call, so an end kept across push_back or erase no longer marks the
// end.
Array::Iterator Array::end() const
{
   return Iterator(this, static_cast<int64_t>(getSize()));
}

Array::ReverseIterator Array::rbegin() const
{
   return ReverseIterator(end());
}

Array::ReverseIterator Array::rend() const
{
   return ReverseIterator(begin());
}

// ---------------------------------------------------------------- conversions

bool Array::toVectorString(std::vector<std::string>* out) const
{
   // Strings are added to what out already holds, and those before a wrong element stay there when
   // false is returned. Passing the length keeps text with embedded zero bytes whole.
   const JsonValue& array = detail::Access::value(*this);
   if (!array.IsArray())
      return false;
   for (const JsonValue& element : array.GetArray())
   {
      if (!element.IsString())
         return false;
      out->emplace_back(element.GetString(), element.GetStringLength());
   }
   return true;
}

bool Array::toSetString(std::set<std::string>* out) const
{
   const JsonValue& array = detail::Access::value(*this);
   if (!array.IsArray())
      return false;
   for (const JsonValue& element : array.GetArray())
   {
      if (!element.IsString())
         return false;
      out->emplace(element.GetString(), element.GetStringLength());
   }
   return true;
}

// [1, 3000000000, 2] adds 1 and returns false. A value that is not an array runs the loop zero
// times, so the final isArray is what tells it from an empty array.
bool Array::toVectorInt(std::vector<int>* out) const
{
   for (const Value& element : *this)
   {
      // An integer outside the int range stops it like any other wrong type.
      if (element.getType() != INTEGER || !element.isInt())
         return false;
      out->push_back(element.getInt());
   }
   return isArray();
}

Array toJsonArray(const std::vector<int>& values)
{
   Array array;
   for (int value : values)
      array.push_back(value);
   return array;
}

Array toJsonArray(const std::vector<std::string>& values)
{
   Array array;
   for (const std::string& value : values)
      array.push_back(value);
   return array;
}

} // namespace json
} // namespace core
} // namespace tavrind
