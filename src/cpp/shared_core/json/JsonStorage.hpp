/*
 * JsonStorage.hpp
 *
 * Private to the JSON layer: the rapidjson storage behind the handles of
 * Json.hpp and the few helpers its units share. Every value is stored with
 * one process-wide heap allocator (no pools), so storage may move from one
 * document to another without copying.
 */
#ifndef SHARED_CORE_JSON_JSON_STORAGE_HPP
#define SHARED_CORE_JSON_JSON_STORAGE_HPP

#include <memory>
#include <string>

#include <rapidjson/document.h>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace core {
namespace json {

using JsonAllocator = rapidjson::CrtAllocator;
using JsonValue = rapidjson::GenericValue<rapidjson::UTF8<char>, JsonAllocator>;
using JsonDocument =
   rapidjson::GenericDocument<rapidjson::UTF8<char>, JsonAllocator, JsonAllocator>;

// The allocator of every value; stateless, shared, owned by no document.
JsonAllocator& allocator();

struct Value::Impl
{
   // For a root: the root value, owning its storage. For a view: a slot
   // inside another document, sharing the ownership of that document.
   std::shared_ptr<JsonValue> value;

   // Whether value lies inside another handle's document. Move assignment
   // copies from a view, so that a["x"] = b["y"] never empties b's member.
   bool view = false;
};

struct Object::Member::Impl
{
   std::shared_ptr<JsonValue> value;
   std::string name;
};

namespace detail {

class Access
{
public:
   static JsonValue& value(const Value& handle) { return *handle.impl_->value; }
   static const std::shared_ptr<JsonValue>& owner(const Value& handle)
   {
      return handle.impl_->value;
   }
   static bool isView(const Value& handle) { return handle.impl_->view; }
};

} // namespace detail

// A body for a new root that takes over the content of value (left null).
Value::ImplPtr makeRoot(JsonValue& value);

// A body for a view of slot, which lies inside the document that owner shares.
Value::ImplPtr makeView(const std::shared_ptr<JsonValue>& owner, JsonValue* slot);

// Replaces target's content by source's (left null) without copying. Safe when
// source lies inside target: the content is taken before target is cleared.
void moveInto(JsonValue& target, JsonValue& source);

// The first member named name (length and bytes), or MemberEnd().
JsonValue::MemberIterator findFirstMember(JsonValue& object, const char* name, size_t length);

// The value of the first member named name (up to its first NUL) of the
// handle's value, or null when there is none or the value is no object.
JsonValue* findMemberValue(const Value& handle, const char* name);

// The type of a stored value, as Value::getType gives it.
Type typeOf(const JsonValue& value);

} // namespace json
} // namespace core
} // namespace tavrind

#endif
