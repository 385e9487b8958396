/*
 * Json.hpp
 *
 * The JSON layer: handles to JSON values, with parsing, writing, schema
 * checks and JSON-pointer updates. Every JSON text the system reads or writes
 * goes through these classes.
 *
 * A handle designates one value slot inside a document. A root handle (made by
 * a constructor, a copy or clone) owns a document of its own; a view (made by
 * member or element access) designates a slot inside another handle's
 * document and keeps that document alive. Copies are deep, so values are
 * passed by const reference. Adding or removing members or elements, or
 * assigning to a container, invalidates earlier views into it; iterators are
 * positions and stay usable.
 *
 * No locks: a document and every handle into it are used by one thread at a
 * time. Handles of one document may be released on different threads once no
 * thread uses the document any more.
 *
 * The typed member readers (readObject) come with this header.
 */
#ifndef SHARED_CORE_JSON_JSON_HPP
#define SHARED_CORE_JSON_JSON_HPP

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <shared_core/Error.hpp>

namespace boost {
namespace system {
class error_category;
class error_code;
} // namespace system
} // namespace boost

namespace tavrind {
namespace core {
namespace json {

enum Type
{
   ARRAY = 0,
   BOOLEAN = 1,
   INTEGER = 2,
   OBJECT = 3,
   STRING = 4,
   REAL = 5,
   NULL_TYPE = 6,
   UNKNOWN = 7
};

// "<Array>", "<Boolean>", ...; any value outside the enumeration is "<Unknown>".
std::ostream& operator<<(std::ostream& os, Type type);
std::string typeAsString(Type type);

// (name, value) pairs in order.
using StringPairList = std::vector<std::pair<std::string, std::string>>;

class Object;
class Array;

namespace detail {
class Access;
} // namespace detail

class Value
{
public:
   // The body a handle points to: the slot it designates and a share of the
   // document that holds the slot. Several handles may share one body.
   struct Impl;
   using ImplPtr = std::shared_ptr<Impl>;

   // Each makes a new root document. A C string is copied up to its NUL, a
   // std::string whole, NULs included (written back as \u0000).
   Value();
   Value(bool value);
   Value(double value);
   Value(float value);
   Value(int value);
   Value(int64_t value);
   Value(unsigned value);
   Value(uint64_t value);
   Value(const char* value);
   Value(const std::string& value);

   // A handle over an existing body, without copying.
   explicit Value(const ImplPtr& impl);

   // A new root holding a deep copy (a copy of a view is a root).
   Value(const Value& other);

   // A new root; the content of the source's slot moves in without copying
   // and the source's slot becomes null.
   Value(Value&& other); // NOLINT(performance-noexcept-move-constructor): allocates

   virtual ~Value();

   // Unless both are the same handle: the old content of this slot is
   // destroyed and a deep copy of the source stored in the same slot (inside
   // the parent document when this handle is a view).
   Value& operator=(const Value& other);

   // Unless both are the same handle: the content of a root source moves
   // into this slot and the source becomes null. A view is copied instead, so
   // that a["x"] = b["y"] stores a copy and never empties b's member.
   Value& operator=(Value&& other); // NOLINT(performance-noexcept-move-constructor): allocates

   Value& operator=(bool value);
   Value& operator=(double value);
   Value& operator=(float value);
   Value& operator=(int value);
   Value& operator=(int64_t value);
   Value& operator=(unsigned value);
   Value& operator=(uint64_t value);
   Value& operator=(const char* value);
   Value& operator=(const std::string& value);

   // A new root holding a deep copy.
   Value clone() const;

   // Handles sharing this handle's body itself (the very same slot); no type
   // check is made.
   Object getObject() const;
   Array getArray() const;

   // bool, int, int64_t, unsigned, uint64_t, double, float, std::string
   // forward to the getters below; Object and Array give a deep copy.
   template<typename T>
   T getValue() const;

   Type getType() const;
   bool isNull() const;
   bool isBool() const;
   bool isString() const;
   bool isObject() const;
   bool isArray() const;

   // Representability; all false for values that are not numbers.
   bool isDouble() const;
   bool isInt() const;
   bool isUInt() const;
   bool isInt64() const;
   bool isUInt64() const;
   bool isFloat() const;

   // true only for JSON true.
   bool getBool() const;

   // The other getters expect a value of the matching kind; for any other
   // value they give 0, 0.0 or the empty string.
   int getInt() const;       // low 32 bits of the stored integer
   unsigned getUInt() const; // low 32 bits of the stored integer
   int64_t getInt64() const;
   uint64_t getUInt64() const; // two's complement of a negative integer
   double getDouble() const;   // any number
   float getFloat() const;
   std::string getString() const; // embedded NUL characters included

   // True for the same handle or slot; otherwise a deep comparison in which
   // member order does not count and 1 equals 1.0.
   bool operator==(const Value& other) const;
   bool operator!=(const Value& other) const { return !(*this == other); }

   // Parses strict JSON into this handle. On failure the value is unchanged
   // and the error is in the "json-parse" category. Input nested deeper than
   // kMaxParseDepth levels is refused.
   virtual Error parse(const char* text);

   // The same for the whole string, by its length: a NUL inside it is not
   // the end of the text, so what follows it makes the parse fail.
   virtual Error parse(const std::string& text);

   Error parseAndValidate(const std::string& text, const std::string& schema);

   // Compact JSON text.
   std::string write() const;
   // The compact text appended to *pText, which keeps what it held.
   void write(std::string* pText) const;
   void write(std::ostream& os) const;

   // JSON text indented by four spaces per level.
   std::string writeFormatted() const;
   void writeFormatted(std::ostream& os) const;

   // Checks this value against a JSON schema text.
   Error validate(const std::string& schema) const;

   // Removes every member or element that violates the schema, appending the
   // JSON pointer of each removed place to violations.
   Error coerce(const std::string& schema, std::vector<std::string>& violations);

   // Stores a deep copy of value at the JSON-pointer path, creating what is
   // missing on the way. An invalid path changes nothing.
   Error setValueAtPointerPath(const std::string& path, const Value& value);
   Error setValueAtPointerPath(const std::string& path, bool value);
   Error setValueAtPointerPath(const std::string& path, double value);
   Error setValueAtPointerPath(const std::string& path, float value);
   Error setValueAtPointerPath(const std::string& path, int value);
   Error setValueAtPointerPath(const std::string& path, int64_t value);
   Error setValueAtPointerPath(const std::string& path, const char* value);
   Error setValueAtPointerPath(const std::string& path, const std::string& value);
   Error setValueAtPointerPath(const std::string& path, unsigned value);
   Error setValueAtPointerPath(const std::string& path, uint64_t value);
   Error setValueAtPointerPath(const std::string& path, const Object& value);
   Error setValueAtPointerPath(const std::string& path, const Array& value);

   // The same for text from outside: an array index may be at most the
   // array's size (the size itself appends), or "-" appends, so no path makes
   // an array grow by more than one element. A larger index is a generic
   // error 22 with the token's position in the path in "offset", and nothing
   // is changed.
   Error setValueAtPointerPathInBounds(const std::string& path, const Value& value);

   // The deepest nesting of arrays and objects that parse accepts.
   static const int kMaxParseDepth = 1000;

private:
   friend class detail::Access;

   Error parseText(const char* text, size_t length);

   ImplPtr impl_;
};

class Object : public Value
{
public:
   // One member of an object: a copy of its name and a view of its value.
   // An empty Member (from dereferencing an iterator at or past the end)
   // refers to no member; getName and getValue must not be called on it.
   class Member
   {
   public:
      struct Impl;

      Member();
      explicit Member(const std::shared_ptr<Impl>& impl);

      const std::string& getName() const;
      Value getValue() const;

   private:
      std::shared_ptr<Impl> impl_;
   };

   // A position in an object: usable across insertions and removals (it then
   // denotes whatever sits there), not beyond the life of its object handle.
   class Iterator
   {
   public:
      class Arrow
      {
      public:
         explicit Arrow(Member member) : member_(std::move(member)) {}
         const Member* operator->() const { return &member_; }

      private:
         Member member_;
      };

      using iterator_category = std::bidirectional_iterator_tag;
      using value_type = Member;
      using difference_type = std::ptrdiff_t;
      using pointer = Arrow;
      using reference = Member;

      Iterator();
      Iterator(const Object* parent, int64_t position);

      Iterator& operator++();
      Iterator operator++(int);
      Iterator& operator--();
      Iterator operator--(int);

      bool operator==(const Iterator& other) const;
      bool operator!=(const Iterator& other) const { return !(*this == other); }

      Member operator*() const;
      Arrow operator->() const { return Arrow(**this); }

      int64_t getPosition() const { return position_; }

   private:
      const Object* parent_;
      int64_t position_;
   };

   using ReverseIterator = std::reverse_iterator<Iterator>;

   // A new root document holding an empty object.
   Object();
   explicit Object(const ImplPtr& impl);

   // One string member per pair; a later pair replaces the value of an
   // earlier one of the same name, which keeps its position.
   explicit Object(const StringPairList& pairs);

   // Both are deep copies; the source of a move is left untouched.
   Object(const Object& other);
   Object(Object&& other); // NOLINT(performance-noexcept-move-constructor): allocates
   ~Object() override;

   Object& operator=(const Object& other);
   Object& operator=(Object&& other); // NOLINT(performance-noexcept-move-constructor): allocates

   // base's members with overlay's merged in: objects on both sides merge
   // recursively, anything else from overlay replaces base's value whole.
   static Object mergeObjects(const Object& base, const Object& overlay);

   // Parses the schema and moves the object of its defaults into defaults.
   static Error getSchemaDefaults(const std::string& schema, Object& defaults);

   // Parse, then check that the top-level value is an object. When it is
   // not, the parsed value stays in this handle and a "json-parse" error of
   // code 17 is returned.
   Error parse(const char* text) override;
   Error parse(const std::string& text) override;

   size_t getSize() const;
   bool isEmpty() const;

   // A view of the first member of that name's value; a member with a null
   // value is appended first when there is none (so a read adds the member).
   Value operator[](const char* name);
   Value operator[](const std::string& name);

   // A view of the first member of that name's value, found with one look-up
   // and made without copying (its one allocation is the handle's body); a
   // new null root when there is none. Nothing is added, unlike operator[].
   Value memberValue(const char* name) const;
   Value memberValue(const std::string& name) const;

   // The first member of that name, or end(); nothing is added.
   Iterator find(const char* name) const;
   Iterator find(const std::string& name) const;
   bool hasMember(const char* name) const;
   bool hasMember(const std::string& name) const;

   // Replaces the value of the first member of that name, or appends a new
   // member; the value is stored as a deep copy.
   void insert(const std::string& name, const Value& value);
   void insert(const std::string& name, bool value);
   void insert(const std::string& name, double value);
   void insert(const std::string& name, float value);
   void insert(const std::string& name, int value);
   void insert(const std::string& name, int64_t value);
   void insert(const std::string& name, unsigned value);
   void insert(const std::string& name, uint64_t value);
   void insert(const std::string& name, const char* value);
   void insert(const std::string& name, const std::string& value);
   void insert(const std::string& name, const Object& value);
   void insert(const std::string& name, const Array& value);
   void insert(const Member& member);

   // Removes the member at the iterator's position and returns an iterator
   // at the same position, which now denotes the following member.
   Iterator erase(const Iterator& position);

   // Removes the first member of that name; false when there was none.
   bool erase(const char* name);
   bool erase(const std::string& name);

   void clear();

   Iterator begin() const;
   Iterator end() const;
   ReverseIterator rbegin() const;
   ReverseIterator rend() const;

   // For each member, its array value as strings (Array::toVectorString);
   // false at the first member that does not convert.
   bool toMapVectorString(std::map<std::string, std::vector<std::string>>* out) const;

   // (name, string) of every member whose value is a string, in order.
   StringPairList toStringPairList() const;
};

class Array : public Value
{
public:
   // A position in an array, as Object::Iterator.
   class Iterator
   {
   public:
      class Arrow
      {
      public:
         explicit Arrow(Value value) : value_(std::move(value)) {}
         const Value* operator->() const { return &value_; }

      private:
         Value value_;
      };

      using iterator_category = std::bidirectional_iterator_tag;
      using value_type = Value;
      using difference_type = std::ptrdiff_t;
      using pointer = Arrow;
      using reference = Value;

      Iterator();
      Iterator(const Array* parent, int64_t position);

      Iterator& operator++();
      Iterator operator++(int);
      Iterator& operator--();
      Iterator operator--(int);

      bool operator==(const Iterator& other) const;
      bool operator!=(const Iterator& other) const { return !(*this == other); }

      // A view of the element; at or past the end a new root holding null
      // that belongs to no array.
      Value operator*() const;
      Arrow operator->() const { return Arrow(**this); }

      int64_t getPosition() const { return position_; }

   private:
      const Array* parent_;
      int64_t position_;
   };

   using ReverseIterator = std::reverse_iterator<Iterator>;

   // A new root document holding an empty array.
   Array();
   explicit Array(const ImplPtr& impl);

   // Deep copies of the items, in the container's order.
   explicit Array(const std::vector<Value>& values);
   explicit Array(const std::vector<Object>& values);
   explicit Array(const std::vector<Array>& values);
   explicit Array(const std::set<Value>& values);
   explicit Array(const std::set<Object>& values);
   explicit Array(const std::set<Array>& values);

   // One string per pair: the name, and '=' with the value when the value is
   // not empty; every '=' inside either is written as "\=".
   explicit Array(const StringPairList& pairs);

   // Both are deep copies; the source of a move is left untouched.
   Array(const Array& other);
   Array(Array&& other); // NOLINT(performance-noexcept-move-constructor): allocates
   ~Array() override;

   Array& operator=(const Array& other);
   Array& operator=(Array&& other); // NOLINT(performance-noexcept-move-constructor): allocates

   // Parse, then check that the top-level value is an array (as Object::parse).
   Error parse(const char* text) override;
   Error parse(const std::string& text) override;

   size_t getSize() const;
   bool isEmpty() const;

   // Views of an element. The index must be below getSize() and the front
   // and back need a non-empty array; otherwise the result is a null root
   // that belongs to no array.
   Value operator[](unsigned index) const;
   Value getValueAt(unsigned index) const;
   Value getFront() const;
   Value getBack() const;

   // Appends a deep copy; the copy is complete before the array changes, so a
   // view of one of this array's own elements may be appended.
   void push_back(const Value& value);
   void push_back(bool value);
   void push_back(double value);
   void push_back(float value);
   void push_back(int value);
   void push_back(int64_t value);
   void push_back(unsigned value);
   void push_back(uint64_t value);
   void push_back(const char* value);
   void push_back(const std::string& value);
   void push_back(const Object& value);
   void push_back(const Array& value);

   // Appends every element of other in order. The elements of a root move
   // in without copying and other is left an empty array; those of a view
   // (or of this array itself) are copied, as move assignment does, so that
   // no other document loses its content.
   void append(Array&& other);

   // Remove one element, or those from first up to but not including last,
   // and return an iterator at the (first) position. On an empty array
   // nothing changes and begin() is returned.
   Iterator erase(const Iterator& position);
   Iterator erase(const Iterator& first, const Iterator& last);

   void clear();

   Iterator begin() const;
   Iterator end() const;
   ReverseIterator rbegin() const;
   ReverseIterator rend() const;

   // Append the elements' strings (or integers) in order; false at the first
   // element of another type (or an integer outside the int range), keeping
   // what was appended before it. The output is not cleared first.
   bool toVectorString(std::vector<std::string>* out) const;
   bool toSetString(std::set<std::string>* out) const;
   bool toVectorInt(std::vector<int>* out) const;

   // One pair per string element, split at the first '=' that does not
   // follow a backslash; "\=" becomes '=' in both parts.
   StringPairList toStringPairList() const;
};

template<>
bool Value::getValue<bool>() const;
template<>
int Value::getValue<int>() const;
template<>
int64_t Value::getValue<int64_t>() const;
template<>
unsigned Value::getValue<unsigned>() const;
template<>
uint64_t Value::getValue<uint64_t>() const;
template<>
double Value::getValue<double>() const;
template<>
float Value::getValue<float>() const;
template<>
std::string Value::getValue<std::string>() const;
template<>
Object Value::getValue<Object>() const;
template<>
Array Value::getValue<Array>() const;

// Arrays of the values in order.
Array toJsonArray(const std::vector<int>& values);
Array toJsonArray(const std::vector<std::string>& values);

// True for the member readers' missing-member error ("JsonReadError", code 1).
bool isMissingMemberError(const Error& error);

// "json-parse": rapidjson's parse-error codes with their English texts.
const boost::system::error_category& jsonParseCategory();
boost::system::error_code jsonParseErrorCode(int code);

// "json-pointer-parse": rapidjson's JSON-pointer parse-error codes.
const boost::system::error_category& jsonPointerParseCategory();

} // namespace json
} // namespace core
} // namespace tavrind

#include <shared_core/json/JsonReaders.hpp>

#endif
