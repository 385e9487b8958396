/*
 * JsonFieldTable.hpp
 *
 * One table per record type says how the record's members map to JSON: the
 * member name, how and in which step it is read, and whether it is written
 * always or only when it holds something. One generic reader and one generic
 * writer walk a table, so the rules of a member live in one line of it.
 *
 * Tables are built once (function-local statics) and are read-only
 * afterwards; any thread may read and write records through them. A table
 * holds no record; the reader and writer touch only the record they are given.
 */
#ifndef JOB_LAUNCHER_IMPLS_JSON_FIELD_TABLE_HPP
#define JOB_LAUNCHER_IMPLS_JSON_FIELD_TABLE_HPP

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/optional.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace json_fields {

enum class Write
{
   Always,
   WhenNotEmpty
};

enum class Read
{
   Required,
   // Required when a new record is read (one an outside party creates);
   // otherwise as Optional.
   RequiredWhenNew,
   // A missing or null member leaves the field as the record's constructor set it.
   Optional,
   Never
};

// One line of a table. The step orders the reads (lower first, which decides
// which of several faults is reported); 0 means the member is not read.
template<typename Record>
struct Field
{
   int step;
   boost::function<core::Error(const core::json::Object&, Record*, bool isNew)> read;
   boost::function<void(const Record&, core::json::Object*)> write;
};

template<typename Record>
using ReadFunction = boost::function<core::Error(const core::json::Object&, Record*)>;
template<typename Record>
using WriteFunction = boost::function<void(const Record&, core::json::Object*)>;

template<typename Record>
class FieldTable
{
public:
   // The lines in writing order.
   FieldTable(std::initializer_list<Field<Record>> fields) : fields_(fields)
   {
      for (const Field<Record>& field : fields_)
         if (field.step > 0 && field.read)
            readOrder_.push_back(&field);
      std::stable_sort(
         readOrder_.begin(), readOrder_.end(),
         [](const Field<Record>* a, const Field<Record>* b) { return a->step < b->step; });
   }

   FieldTable(const FieldTable&) = delete;
   FieldTable& operator=(const FieldTable&) = delete;

   // Reads in step order and stops at the first failure, which it returns.
   core::Error read(const core::json::Object& object, Record* record, bool isNew = false) const
   {
      for (const Field<Record>* field : readOrder_)
      {
         core::Error error = field->read(object, record, isNew);
         if (error)
            return error;
      }
      return core::Success();
   }

   core::json::Object write(const Record& record) const
   {
      core::json::Object object;
      for (const Field<Record>& field : fields_)
         if (field.write)
            field.write(record, &object);
      return object;
   }

private:
   std::vector<Field<Record>> fields_;
   std::vector<const Field<Record>*> readOrder_;
};

// How a value of one C++ type is taken from and given to JSON. Specialised
// below for the plain types that core::json::readObject reads.
template<typename T>
struct Codec
{
   static bool isEmpty(const T& value) { return value.empty(); }
   static core::json::Value toJson(const T& value) { return core::json::Value(value); }
};

template<>
struct Codec<bool>
{
   static bool isEmpty(bool) { return false; }
   static core::json::Value toJson(bool value) { return core::json::Value(value); }
};

template<>
struct Codec<int>
{
   static bool isEmpty(int) { return false; }
   static core::json::Value toJson(int value) { return core::json::Value(value); }
};

template<>
struct Codec<std::vector<std::string>>
{
   static bool isEmpty(const std::vector<std::string>& value) { return value.empty(); }
   static core::json::Value toJson(const std::vector<std::string>& value)
   {
      return core::json::toJsonArray(value);
   }
};

namespace detail {

inline bool isMissing(const core::json::Object& object, const std::string& name)
{
   core::json::Object::Iterator member = object.find(name);
   return member == object.end() || member->getValue().isNull();
}

template<typename T>
void writeMember(core::json::Object* object, const std::string& name, Write write, const T& value)
{
   if (write == Write::WhenNotEmpty && Codec<T>::isEmpty(value))
      return;
   object->insert(name, Codec<T>::toJson(value));
}

} // namespace detail

// A member read with core::json::readObject (string, bool, int, or a list of
// strings whose elements must all be strings).
template<typename Record, typename T>
Field<Record> field(const std::string& name, T Record::*member, Write write, Read read, int step)
{
   Field<Record> result;
   result.step = read == Read::Never ? 0 : step;
   if (read != Read::Never)
   {
      result.read = [name, member, read](const core::json::Object& object, Record* record,
                                         bool isNew) {
         // A missing or null member is an error only when it is required.
         const bool required = read == Read::Required || (read == Read::RequiredWhenNew && isNew);
         if (!required && detail::isMissing(object, name))
            return core::Error(core::Success());
         return core::json::readObject(object, name, record->*member);
      };
   }
   result.write = [name, member, write](const Record& record, core::json::Object* object) {
      detail::writeMember(object, name, write, record.*member);
   };
   return result;
}

// A step of reading that reads no member of its own: a check across members,
// run at its place in the reading order.
template<typename Record>
Field<Record> check(int step, boost::function<core::Error(const Record&, bool isNew)> test)
{
   Field<Record> result;
   result.step = step;
   result.read = [test](const core::json::Object&, Record* record, bool isNew) {
      return test(*record, isNew);
   };
   return result;
}

// A line whose reading and writing are given whole, for members with rules of
// their own. Either function may be empty.
template<typename Record>
Field<Record> custom(int step, ReadFunction<Record> read, WriteFunction<Record> write)
{
   Field<Record> result;
   result.step = read ? step : 0;
   if (read)
      result.read = [read](const core::json::Object& object, Record* record, bool) {
         return read(object, record);
      };
   result.write = std::move(write);
   return result;
}

} // namespace json_fields
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
