/*
 * Gives a JSON value the behaviour of an ordered set of named members, each reached by name or by
 * zero-based position. Lookups go through findFirstMember and mostly hand out handles that point
 * into the stored document instead of copies. An iterator holds a pointer to its Object handle and
 * a position, and fetches the member anew on each dereference. The insert overloads end in the one
 * taking a Value, which copies its input before asking operator[] for the slot. Lookups and size
 * treat a value of another type as having no members, while operator[] turns it into an object.
 */
#include <shared_core/json/Json.hpp>

#include <cstring>

#include "JsonStorage.hpp"

namespace tavrind {
namespace core {
namespace json {

namespace {

Value::ImplPtr makeObjectRoot()
{
   JsonValue object(rapidjson::kObjectType);
   return makeRoot(object);
}

// The slot as an object to change: a handle over a value of another type
// gets an empty object first.
JsonValue& writableObject(const Value& handle)
{
   JsonValue& value = detail::Access::value(handle);
   if (!value.IsObject())
      value.SetObject();
   return value;
}

// The position of the first member named name, or -1. A value that is not an
// object has no members.
int64_t findPosition(const Value& handle, const char* name, size_t length)
{
   JsonValue& value = detail::Access::value(handle);
   if (!value.IsObject())
      return -1;
   JsonValue::MemberIterator it = findFirstMember(value, name, length);
   if (it == value.MemberEnd())
      return -1;
   return it - value.MemberBegin();
}

} // namespace

// ---------------------------------------------------------------- member

Object::Member::Member() {}

Object::Member::Member(const std::shared_ptr<Impl>& impl) : impl_(impl) {}

// Reads through impl_, so the member must come from an iterator within range; the default Member
// that dereferencing end() gives has no name to return.
const std::string& Object::Member::getName() const
{
   return impl_->name;
}

// The new handle shares the slot pointer, so no JSON is copied here; insert makes its own deep
// copy of what it is given.
Value Object::Member::getValue() const
{
   return Value(std::make_shared<Value::Impl>(Value::Impl{impl_->value, true}));
}

// ---------------------------------------------------------------- iterator

Object::Iterator::Iterator() : parent_(nullptr), position_(0) {}

// The parent is held by plain pointer, so the Object handle must outlive the iterator.
Object::Iterator::Iterator(const Object* parent, int64_t position)
   : parent_(parent), position_(position)
{}

// The limit is the parent's size at the time of the call, so stepping at the end does nothing, and
// neither does stepping a default iterator.
Object::Iterator& Object::Iterator::operator++()
{
   if (parent_ && position_ < static_cast<int64_t>(parent_->getSize()))
      ++position_;
   return *this;
}

Object::Iterator Object::Iterator::operator++(int)
{
   Iterator previous(*this);
   ++*this;
   return previous;
}

Object::Iterator& Object::Iterator::operator--()
{
   if (position_ > 0)
      --position_;
   return *this;
}

Object::Iterator Object::Iterator::operator--(int)
{
   Iterator previous(*this);
   --*this;
   return previous;
}

// Compares the addresses of the parent handles: iterators from two Object handles over the same
// JSON value are unequal even at equal positions.
bool Object::Iterator::operator==(const Iterator& other) const
{
   return parent_ == other.parent_ && position_ == other.position_;
}

Object::Member Object::Iterator::operator*() const
{
   if (!parent_ || position_ < 0 || position_ >= static_cast<int64_t>(parent_->getSize()))
      return Member();
   JsonValue& object = detail::Access::value(*parent_);
   JsonValue::Member& member = *(object.MemberBegin() + position_);
   auto impl = std::make_shared<Member::Impl>();
   // This pointer aims at the member's value but shares ownership with the parent's owner, which
   // therefore stays alive as long as the Member does. The name below is copied, the value is not.
   impl->value = std::shared_ptr<JsonValue>(detail::Access::owner(*parent_), &member.value);
   impl->name.assign(member.name.GetString(), member.name.GetStringLength());
   return Member(impl);
}

// ---------------------------------------------------------------- construction

Object::Object() : Value(makeObjectRoot()) {}

Object::Object(const ImplPtr& impl) : Value(impl) {}

Object::Object(const Object& other) : Value(static_cast<const Value&>(other)) {}

// A deep copy: the source of a move is left untouched (see the header).
// NOLINTNEXTLINE(performance-noexcept-move-constructor,performance-move-constructor-init)
Object::Object(Object&& other) : Value(static_cast<const Value&>(other)) {}

Object::~Object() = default;

Object& Object::operator=(const Object& other)
{
   Value::operator=(other);
   return *this;
}

// NOLINTNEXTLINE(performance-noexcept-move-constructor): allocates
Object& Object::operator=(Object&& other)
{
   Value::operator=(std::move(other));
   return *this;
}

// ---------------------------------------------------------------- members

size_t Object::getSize() const
{
   const JsonValue& value = detail::Access::value(*this);
   return value.IsObject() ? value.MemberCount() : 0;
}

bool Object::isEmpty() const
{
   return getSize() == 0;
}

// Returns a view on the slot, adding a null member when the name is missing, so even a read
// through this operator can change the object; memberValue adds nothing. Among duplicate names the
// first is used.
Value Object::operator[](const char* name)
{
   JsonValue& object = writableObject(*this);
   size_t length = std::strlen(name);
   JsonValue::MemberIterator it = findFirstMember(object, name, length);
   if (it == object.MemberEnd())
   {
      JsonValue key(name, static_cast<rapidjson::SizeType>(length), allocator());
      JsonValue null;
      object.AddMember(key, null, allocator());
      // AddMember appends and may move the member array, so the iterator is taken afresh: with 3
      // members before, the count is now 4 and the new member is at position 3.
      it = object.MemberBegin() + (object.MemberCount() - 1);
   }
   return Value(makeView(detail::Access::owner(*this), &it->value));
}

// Goes on as a C string, so a name with a NUL byte in it is cut there.
Value Object::operator[](const std::string& name)
{
   return (*this)[name.c_str()];
}

// Has external linkage because the typed readers in JsonReaders.cpp use it too. The returned
// pointer owns nothing; null means no such member, while a member holding JSON null gives a
// pointer to that null.
JsonValue* findMemberValue(const Value& handle, const char* name)
{
   JsonValue& value = detail::Access::value(handle);
   if (!value.IsObject())
      return nullptr;
   JsonValue::MemberIterator it = findFirstMember(value, name, std::strlen(name));
   return it == value.MemberEnd() ? nullptr : &it->value;
}

Value Object::memberValue(const char* name) const
{
   JsonValue* slot = findMemberValue(*this, name);
   if (!slot)
      return Value();
   return Value(makeView(detail::Access::owner(*this), slot));
}

Value Object::memberValue(const std::string& name) const
{
   return memberValue(name.c_str());
}

// A miss gives end() of this same handle, which is the one to compare the result with.
Object::Iterator Object::find(const char* name) const
{
   int64_t position = findPosition(*this, name, std::strlen(name));
   return position < 0 ? end() : Iterator(this, position);
}

Object::Iterator Object::find(const std::string& name) const
{
   return find(name.c_str());
}

bool Object::hasMember(const char* name) const
{
   return findPosition(*this, name, std::strlen(name)) >= 0;
}

bool Object::hasMember(const std::string& name) const
{
   return hasMember(name.c_str());
}

// Overwrites the first member of that name or appends a new one, so inserting the same name twice
// leaves one member with the later value.
void Object::insert(const std::string& name, const Value& value)
{
   // The copy is complete before this object changes, so value may be a view
   // into this very object.
   JsonValue copy(detail::Access::value(value), allocator());
   // The temporary handle ends with this statement; the reference stays usable because this object
   // still holds the document.
   JsonValue& target = detail::Access::value((*this)[name]);
   // rapidjson's assignment moves: target takes over the contents and copy is left null.
   target = copy;
}

void Object::insert(const std::string& name, bool value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, double value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, float value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, int value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, int64_t value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, unsigned value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, uint64_t value)
{
   insert(name, Value(value));
}

// Without this overload a string literal would pick the bool one, because a pointer converts to
// bool ahead of a conversion to a class.
void Object::insert(const std::string& name, const char* value)
{
   insert(name, Value(value));
}

void Object::insert(const std::string& name, const std::string& value)
{
   insert(name, Value(value));
}

// The cast selects the Value overload; without it this call would choose this same function again
// and recurse without end.
void Object::insert(const std::string& name, const Object& value)
{
   insert(name, static_cast<const Value&>(value));
}

void Object::insert(const std::string& name, const Array& value)
{
   insert(name, static_cast<const Value&>(value));
}

void Object::insert(const Member& member)
{
   insert(member.getName(), member.getValue());
}

// Uses just the iterator's position, not its parent. Later members move down by one, so the same
// index then names the next member: erasing position 1 of 3 returns position 1, the former third
// member, and erasing position 2 returns end().
Object::Iterator Object::erase(const Iterator& position)
{
   int64_t index = position.getPosition();
   if (index >= 0 && index < static_cast<int64_t>(getSize()))
   {
      JsonValue& object = detail::Access::value(*this);
      object.EraseMember(object.MemberBegin() + index);
   }
   return Iterator(this, index);
}

// Removes the first member of that name; a later duplicate stays and is what the next lookup
// finds.
bool Object::erase(const char* name)
{
   Iterator it = find(name);
   if (it == end())
      return false;
   erase(it);
   return true;
}

bool Object::erase(const std::string& name)
{
   return erase(name.c_str());
}

// A value of another type is left as it is, not replaced by an empty object.
void Object::clear()
{
   JsonValue& value = detail::Access::value(*this);
   if (value.IsObject())
      value.RemoveAllMembers();
}

Object::Iterator Object::begin() const
{
   return Iterator(this, 0);
}

// Fixed at the size of this moment, so an end iterator kept across an insertion or erasure no
// longer marks the end.
Object::Iterator Object::end() const
{
   return Iterator(this, static_cast<int64_t>(getSize()));
}

Object::ReverseIterator Object::rbegin() const
{
   return ReverseIterator(end());
}

Object::ReverseIterator Object::rend() const
{
   return ReverseIterator(begin());
}

// ---------------------------------------------------------------- conversions

bool Object::toMapVectorString(std::map<std::string, std::vector<std::string>>* out) const
{
   // out is not emptied first, and entries stored before a failing member stay in it. The failing
   // member itself adds nothing, as its strings are gathered apart.
   for (const Member& member : *this)
   {
      std::vector<std::string> strings;
      if (!member.getValue().getArray().toVectorString(&strings))
         return false;
      (*out)[member.getName()] = strings;
   }
   return true;
}

// Builds a new object and leaves both inputs unchanged. Merging {"a":1,"b":{"x":1}} with
// {"b":{"y":2},"c":3} gives {"a":1,"b":{"x":1,"y":2},"c":3}: names from base come first, then
// those found just in overlay.
Object Object::mergeObjects(const Object& base, const Object& overlay)
{
   Object result;
   for (const Member& member : base)
   {
      const std::string& name = member.getName();
      Iterator found = overlay.find(name);
      if (found == overlay.end())
      {
         result[name] = member.getValue();
         continue;
      }

      Value baseValue = member.getValue();
      Value overlayValue = (*found).getValue();
      // Two objects are merged level by level; for any other pairing the overlay wins outright, so
      // arrays are replaced, not joined, and an overlay null replaces the base value.
      if (baseValue.isObject() && overlayValue.isObject())
         result[name] = mergeObjects(baseValue.getObject(), overlayValue.getObject());
      else
         result[name] = overlayValue;
   }

   for (const Member& member : overlay)
   {
      if (!base.hasMember(member.getName()))
         result[member.getName()] = member.getValue();
   }
   return result;
}

} // namespace json
} // namespace core
} // namespace tavrind
