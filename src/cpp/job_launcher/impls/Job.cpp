/*
 * Converts jobs and their nested records between JSON and C++ objects, and answers questions about
 * a job, such as whether it has finished. Each record type defined here has one static field table
 * that both its fromJson and toJson go through, so a change to a table affects both directions.
 * Reading a job follows the step numbers, and the container and list members call their own
 * record's fromJson on the way. Writing follows the order in which the fields are listed. Code
 * that wants a status snapshot takes lock() first and hands the result to lastStatusChange.
 */
#include <job_launcher/impls/Job.hpp>

#include <algorithm>
#include <cerrno>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/assert.hpp>
#include <boost/make_shared.hpp>

#include <core/DateTime.hpp>
#include <core/json/JsonRpc.hpp>

#include <job_launcher/impls/JsonFieldTable.hpp>

#include "JobJsonContext.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {

using core::json::Array;
using core::json::Object;
using core::json::Value;
using json_fields::custom;
using json_fields::field;
using json_fields::FieldTable;
using json_fields::Read;
using json_fields::Write;

// Status is held and compared as plain text, and the same text appears in the JSON. The last four
// values count as completed in isCompletedStatus; the first three do not.
const char* const Job::kPending = "Pending";
const char* const Job::kRunning = "Running";
const char* const Job::kSuspended = "Suspended";
const char* const Job::kFailed = "Failed";
const char* const Job::kFinished = "Finished";
const char* const Job::kKilled = "Killed";
const char* const Job::kCanceled = "Canceled";

namespace {

core::Error jsonRpcError(int code, const core::ErrorLocation& location)
{
   return core::Error(core::json::jsonRpcErrorCode(code), location);
}

// Builds on the overload above and stores the text under "description", the same property that
// addErrorContext later extends.
core::Error jsonRpcError(int code, const std::string& description,
                         const core::ErrorLocation& location)
{
   core::Error error = jsonRpcError(code, location);
   error.addProperty("description", description);
   return error;
}

// How an element of a list member is read and written. Elements of the
// wrong JSON type are a parameter type mismatch.
template<typename T>
struct Element
{
   // The return value reports only whether the JSON type fits. A failed fromJson still returns
   // true and leaves its failure in *error, so the caller must check both results.
   static bool read(const Value& element, T* value, core::Error* error)
   {
      if (!element.isObject())
         return false;
      *error = T::fromJson(element.getObject(), value);
      return true;
   }

   static void write(const T& value, Array* array) { array->push_back(value.toJson()); }
};

template<>
struct Element<std::string>
{
   // Never touches the error argument, so the caller has to pass one that already holds success.
   static bool read(const Value& element, std::string* value, core::Error*)
   {
      if (!element.isString())
         return false;
      *value = element.getString();
      return true;
   }

   static void write(const std::string& value, Array* array) { array->push_back(value); }
};

// An environment entry, {"name", "value"}; its read failures carry no context.
template<>
struct Element<core::system::Option>
{
   static bool read(const Value& element, core::system::Option* value, core::Error* error)
   {
      if (!element.isObject())
         return false;
      *error =
         core::json::readObject(element.getObject(), "name", value->first, "value", value->second);
      return true;
   }

   static void write(const core::system::Option& value, Array* array)
   {
      Object entry;
      entry.insert("name", value.first);
      entry.insert("value", value.second);
      array->push_back(entry);
   }
};

// A list member: a missing or null member is an empty list; always written.
template<typename Record, typename T>
json_fields::Field<Record> listField(const std::string& name, std::vector<T> Record::*member,
                                     int step)
{
   return custom<Record>(
      step,
      [name, member](const Object& object, Record* record) {
         // Elements are appended as they are read, after whatever the vector already holds. For
         // ["a", 5] read into a list of strings, "a" is stored, then 5 ends the read with a type
         // mismatch.
         Array array;
         core::Error error = core::json::readObject(object, name, Array(), array);
         if (error)
            return error;
         for (const Value& item : array)
         {
            T value;
            // A false return leaves no usable error behind, so one is made here; the check that
            // follows handles an element of the right type whose content failed to read.
            if (!Element<T>::read(item, &value, &error))
               return jsonRpcError(core::json::ParameterTypeMismatch, ERROR_LOCATION);
            if (error)
               return error;
            (record->*member).push_back(value);
         }
         return core::Error(core::Success());
      },
      [name, member](const Record& record, Object* object) {
         Array array;
         for (const T& value : record.*member)
            Element<T>::write(value, &array);
         object->insert(name, array);
      });
}

// Which integers an optional integer member keeps. Written only when set.
enum class Keep
{
   NonZero,     // a missing member reads as 0, which leaves the field unset
   NonNegative, // a missing member reads as -1, which leaves the field unset
   WhenPresent  // read only when the member exists; null reads as -1
};

template<typename Record>
json_fields::Field<Record> optionalIntField(const std::string& name,
                                            boost::optional<int> Record::*member, Keep keep,
                                            int step)
{
   return custom<Record>(
      step,
      [name, member, keep](const Object& object, Record* record) {
         // The presence check has to come first: the default of -1 used below would otherwise be
         // stored for a missing member, as WhenPresent keeps any value.
         if (keep == Keep::WhenPresent && !object.hasMember(name))
            return core::Error(core::Success());
         int value = 0;
         core::Error error =
            core::json::readObject(object, name, keep == Keep::NonZero ? 0 : -1, value);
         if (error)
            return error;
         // NonZero drops 0 but keeps -5; NonNegative keeps 0 but drops -5; WhenPresent keeps both.
         // A dropped value is no error and leaves the field as it was.
         if ((keep == Keep::NonZero && value != 0) || (keep == Keep::NonNegative && value >= 0) ||
             keep == Keep::WhenPresent)
            record->*member = value;
         return core::Error(core::Success());
      },
      [name, member](const Record& record, Object* object) {
         // Tests whether the optional is set, not whether its value is nonzero, so an exitCode of
         // 0 is still written.
         if (record.*member)
            object->insert(name, *(record.*member));
      });
}

// A time as ISO-8601 text: an empty text leaves it unset; written only when set.
json_fields::Field<Job> timeField(const std::string& name, boost::posix_time::ptime Job::*member,
                                  int step)
{
   return custom<Job>(
      step,
      [name, member](const Object& object, Job* job) {
         std::string text;
         core::Error error = core::json::readObject(object, name, std::string(), text);
         if (error)
            return error;
         // The emptiness test runs first, so a missing time never reaches the parser; text that is
         // present but cannot be parsed fails the read as InvalidJson.
         if (!text.empty() &&
             !core::date_time::parseUtcTimeFromIso8601String(text, &(job->*member)))
            return jsonRpcError(core::json::InvalidJson, ERROR_LOCATION);
         return core::Error(core::Success());
      },
      [name, member](const Job& job, Object* object) {
         // A default-constructed ptime is not_a_date_time, so a time that was never set leaves no
         // member in the output.
         if (!(job.*member).is_not_a_date_time())
            object->insert(name,
                           core::date_time::format(job.*member, core::date_time::kIso8601Format));
      });
}

const FieldTable<Container>& containerFields()
{
   // Built on the first call and shared by all later reads and writes. The last argument of each
   // entry is its reading step.
   static const FieldTable<Container> table = {
      field("image", &Container::image, Write::Always, Read::Required, 1),
      optionalIntField("runAsUserId", &Container::runAsUserId, Keep::NonZero, 2),
      optionalIntField("runAsGroupId", &Container::runAsGroupId, Keep::NonZero, 3),
      custom<Container>(
         4,
         [](const Object& object, Container* container) {
            Array ids;
            core::Error error =
               core::json::readObject(object, "supplementalGroupIds", Array(), ids);
            if (error)
               return error;
            // An absent or empty array skips the conversion and leaves the vector alone. Otherwise
            // the whole array is converted in one call, and a failure gives one error for the
            // array, not one per element.
            if (!ids.isEmpty() && !ids.toVectorInt(&container->supplementalGroupIds))
               return jsonRpcError(core::json::ParameterTypeMismatch,
                                   "Invalid supplementalGroupIds array", ERROR_LOCATION);
            return core::Error(core::Success());
         },
         [](const Container& container, Object* object) {
            // Unlike the members made by listField, an empty list of groups is left out of the
            // output.
            if (!container.supplementalGroupIds.empty())
               object->insert("supplementalGroupIds",
                              core::json::toJsonArray(container.supplementalGroupIds));
         }),
   };
   return table;
}

const FieldTable<ExposedPort>& exposedPortFields()
{
   // The protocol is read before publishedPort but written after it. A publishedPort of 0 in the
   // input leaves the field unset.
   static const FieldTable<ExposedPort> table = {
      field("targetPort", &ExposedPort::targetPort, Write::Always, Read::Required, 1),
      optionalIntField("publishedPort", &ExposedPort::publishedPort, Keep::NonZero, 3),
      field("protocol", &ExposedPort::protocol, Write::Always, Read::Optional, 2),
   };
   return table;
}

const FieldTable<JobConfig>& jobConfigFields()
{
   static const FieldTable<JobConfig> table = {
      field("name", &JobConfig::name, Write::Always, Read::Required, 1),
      field("valueType", &JobConfig::valueType, Write::WhenNotEmpty, Read::Optional, 3),
      field("value", &JobConfig::value, Write::WhenNotEmpty, Read::Required, 2),
   };
   return table;
}

const FieldTable<ResourceLimit>& resourceLimitFields()
{
   // The default and maximum are output only: Read::Never keeps them from being taken from input,
   // so their step of 0 has no place in the reading order.
   static const FieldTable<ResourceLimit> table = {
      field("type", &ResourceLimit::type, Write::Always, Read::Required, 1),
      field("value", &ResourceLimit::value, Write::WhenNotEmpty, Read::Required, 2),
      field("defaultValue", &ResourceLimit::defaultValue, Write::WhenNotEmpty, Read::Never, 0),
      field("maxValue", &ResourceLimit::maxValue, Write::WhenNotEmpty, Read::Never, 0),
   };
   return table;
}

const FieldTable<PlacementConstraint>& placementConstraintFields()
{
   // Only the name is required, which lets a constraint consist of a bare name, as arrayFromStr
   // also permits.
   static const FieldTable<PlacementConstraint> table = {
      field("name", &PlacementConstraint::name, Write::Always, Read::Required, 1),
      field("value", &PlacementConstraint::value, Write::WhenNotEmpty, Read::Optional, 2),
   };
   return table;
}

// A new job must say what to run; no job may name both a command and an executable.
core::Error checkWhatToRun(const Job& job, bool isNewJob)
{
   // Without a command, an executable or a container image is enough, and a job that is not new
   // passes with none of them. A command together with a container image is accepted.
   if (job.command.empty())
   {
      if (!job.exe.empty() || (job.container && !job.container->image.empty()) || !isNewJob)
         return core::Success();
      return jsonRpcError(core::json::ParameterMissing,
                          "Must specify one of command, exe, or container.image", ERROR_LOCATION);
   }
   if (!job.exe.empty())
      return jsonRpcError(core::json::ParameterValueInvalid, "Cannot specify both command and exe",
                          ERROR_LOCATION);
   return core::Success();
}

// Writing order first; the steps give the reading order.
const FieldTable<Job>& jobFields()
{
   // Steps 1 to 28 are each used once. The check at step 12 depends on command, exe and container,
   // so those must keep lower steps (9, 10 and 11); moved after it, they would still look empty
   // and a valid new job would be refused. A new field needs a free step as well as a place in the
   // writing order.
   static const FieldTable<Job> table = {
      field("id", &Job::id, Write::Always, Read::Optional, 3),
      field("cluster", &Job::cluster, Write::WhenNotEmpty, Read::Optional, 4),
      field("name", &Job::name, Write::Always, Read::RequiredWhenNew, 1),
      field("user", &Job::user, Write::Always, Read::Optional, 2),
      listField("queues", &Job::queues, 23),
      field("workingDirectory", &Job::workingDirectory, Write::Always, Read::Optional, 21),
      custom<Job>(
         11,
         [](const Object& object, Job* job) {
            // An empty object stands for no container.
            Object container;
            core::Error error = core::json::readObject(object, "container", Object(), container);
            // For an empty object, error still holds success at this point, so one return serves
            // both cases.
            if (error || container.isEmpty())
               return error;
            // Reading into a local means job->container is set only after the whole container has
            // been read; a failure leaves it unset.
            Container value;
            error = Container::fromJson(container, &value);
            if (!error)
               job->container = value;
            return error;
         },
         [](const Job& job, Object* object) {
            if (job.container)
               object->insert("container", job.container->toJson());
         }),
      field("host", &Job::host, Write::Always, Read::Optional, 22),
      field("status", &Job::status, Write::Always, Read::Optional, 6),
      field("statusMessage", &Job::statusMessage, Write::WhenNotEmpty, Read::Optional, 7),
      optionalIntField("pid", &Job::pid, Keep::NonNegative, 8),
      optionalIntField("exitCode", &Job::exitCode, Keep::WhenPresent, 5),
      field("command", &Job::command, Write::Always, Read::Optional, 9),
      field("exe", &Job::exe, Write::Always, Read::Optional, 10),
      json_fields::check<Job>(12, &checkWhatToRun),
      field("stdoutFile", &Job::stdoutFile, Write::Always, Read::Optional, 13),
      field("stderrFile", &Job::stderrFile, Write::Always, Read::Optional, 14),
      field("stdin", &Job::standardIn, Write::Always, Read::Optional, 17),
      listField("args", &Job::args, 18),
      listField("environment", &Job::environment, 19),
      listField("placementConstraints", &Job::placementConstraints, 20),
      timeField("lastUpdateTime", &Job::lastUpdateTime, 15),
      timeField("submissionTime", &Job::submissionTime, 16),
      listField("exposedPorts", &Job::exposedPorts, 24),
      listField("mounts", &Job::mounts, 25),
      listField("config", &Job::config, 26),
      listField("resourceLimits", &Job::resourceLimits, 27),
      listField("tags", &Job::tags, 28),
   };
   return table;
}

} // anonymous namespace

// Success passes through unchanged. For a failure described as "Invalid supplementalGroupIds
// array" and the name "container", the description becomes "Invalid supplementalGroupIds array on
// object container: " followed by the object's full JSON text.
core::Error addErrorContext(const std::string& objectName, const Object& object,
                            const core::Error& error)
{
   if (!error)
      return error;
   core::Error result = error;
   result.addOrUpdateProperty("description", error.getProperty("description") + " on object " +
                                                objectName + ": " + object.write());
   return result;
}

// The job table calls this only for a non-empty container object, so the required image is not
// demanded of a job without a container.
core::Error Container::fromJson(const Object& object, Container* container)
{
   return readRecord(containerFields(), "container", object, container);
}

Object Container::toJson() const
{
   return containerFields().write(*this);
}

// publishedPort stays unset here, so toJson omits it until a value is assigned.
ExposedPort::ExposedPort() : targetPort(0), protocol("TCP") {}

// The published port is set whatever its value, so a 0 passed here is written by toJson, whereas a
// 0 read from JSON leaves the field unset.
ExposedPort::ExposedPort(int target, int published, const std::string& protocolName)
   : targetPort(target), publishedPort(published), protocol(protocolName)
{}

core::Error ExposedPort::fromJson(const Object& object, ExposedPort* port)
{
   return readRecord(exposedPortFields(), "exposedPort", object, port);
}

Object ExposedPort::toJson() const
{
   return exposedPortFields().write(*this);
}

// Describes a limit by its value alone; the maximum and default stay empty and are therefore not
// written.
ResourceLimit::ResourceLimit(const std::string& limitType, const std::string& limitValue)
   : type(limitType), value(limitValue)
{}

// Describes the allowed range of a limit instead of a chosen value, so value stays empty and is
// not written. The maximum comes before the default in the argument list.
ResourceLimit::ResourceLimit(const std::string& limitType, const std::string& maximum,
                             const std::string& defaultAmount)
   : type(limitType), maxValue(maximum), defaultValue(defaultAmount)
{}

core::Error ResourceLimit::fromJson(const Object& object, ResourceLimit* limit)
{
   return readRecord(resourceLimitFields(), "resourceLimit", object, limit);
}

Object ResourceLimit::toJson() const
{
   return resourceLimitFields().write(*this);
}

core::Error JobConfig::fromJson(const Object& object, JobConfig* config)
{
   return readRecord(jobConfigFields(), "jobConfig", object, config);
}

Object JobConfig::toJson() const
{
   return jobConfigFields().write(*this);
}

PlacementConstraint::PlacementConstraint(const std::string& constraintName,
                                         const std::string& constraintValue)
   : name(constraintName), value(constraintValue)
{}

// Appends to the vector without clearing it. A bad part stops the parsing, and the constraints
// from earlier parts stay in the vector.
core::Error PlacementConstraint::arrayFromStr(const std::string& text,
                                              std::vector<PlacementConstraint>* constraints)
{
   if (text.empty())
      return core::Success();

   // Adjacent commas count as one separator; a leading or trailing one still
   // leaves an empty part.
   std::vector<std::string> parts;
   boost::split(parts, text, boost::is_any_of(","), boost::token_compress_on);
   for (const std::string& part : parts)
   {
      // Only the first colon separates: "a:b:c" gives the name "a" and the value "b:c". A part
      // such as "gpu" is a name alone, while "gpu:" fails with EINVAL. Once a colon has been found
      // the part has at least one character, so size() - 1 cannot wrap around.
      std::string::size_type colon = part.find(':');
      if (colon == std::string::npos)
         constraints->emplace_back(part);
      else if (colon == part.size() - 1)
         return core::systemError(EINVAL, "Constraint " + part + " missing value", ERROR_LOCATION);
      else
         constraints->emplace_back(part.substr(0, colon), part.substr(colon + 1));
   }
   return core::Success();
}

core::Error PlacementConstraint::fromJson(const Object& object, PlacementConstraint* constraint)
{
   return readRecord(placementConstraintFields(), "placementConstraint", object, constraint);
}

Object PlacementConstraint::toJson() const
{
   return placementConstraintFields().write(*this);
}

bool PlacementConstraint::operator<(const PlacementConstraint& other) const
{
   // Orders by name first and looks at the value only when the names are equal, so ("a", "z")
   // sorts before ("b", "a"). Two equal constraints are not less than each other, as ordered
   // containers require.
   return name < other.name || (name == other.name && value < other.value);
}

Job::Job() = default;

// The caller must keep the returned lock for as long as it works with the job's shared state;
// lastStatusChange asks for it as proof.
JobLock Job::lock()
{
   return JobLock(mutex);
}

bool Job::matchesUser(const std::string& userName) const
{
   // A requested name of "*" matches every job; any other name must equal the job's user exactly,
   // including case.
   return userName == "*" || userName == user;
}

// An empty request matches every job. With tags {x, y}, the request {x, x} passes because each
// name is found, but {x, x, x} fails on the size check before any lookup.
bool Job::containsAllTags(const std::vector<std::string>& requested) const
{
   // A request naming a tag twice can need more tags than the job has.
   if (requested.size() > tags.size())
      return false;
   for (const std::string& tag : requested)
      if (std::find(tags.begin(), tags.end(), tag) == tags.end())
         return false;
   return true;
}

// The first entry with the name wins if there are several. When none matches, *configValue is left
// untouched, so callers must check the result before using it.
bool Job::getConfigValue(const std::string& configName, std::string* configValue) const
{
   for (const JobConfig& entry : config)
   {
      if (entry.name == configName)
      {
         *configValue = entry.value;
         return true;
      }
   }
   return false;
}

JobStatusChange Job::lastStatusChange(const JobLock& jobLock) const
{
   // The lock must come from this job's own lock(): the assertion only checks that the lock is
   // held, not which mutex it holds. Gathering all the fields under one lock keeps the status,
   // message, time and revision consistent with each other.
   BOOST_ASSERT(jobLock.owns_lock());
   JobStatusChange change;
   change.jobId = id;
   change.status = status;
   change.statusMessage = statusMessage;
   change.time = lastUpdateTime;
   change.revision = statusRevision;
   return change;
}

// The comparison is exact, so an empty or unknown status counts as not completed.
bool Job::isCompletedStatus(const std::string& jobStatus)
{
   return jobStatus == kFailed || jobStatus == kFinished || jobStatus == kKilled ||
          jobStatus == kCanceled;
}

bool Job::isCompleted() const
{
   return isCompletedStatus(status);
}

// *job is replaced before anything is read, so after a failure it points to a new, possibly
// half-filled job, not to the previous one. Use it only when success is returned.
core::Error Job::fromJson(const Object& object, JobPtr* job, bool isNewJob)
{
   *job = boost::make_shared<Job>();
   // isNewJob reaches both the name field, which is required only for a new job, and
   // checkWhatToRun, which insists on something to run only then.
   return jobFields().read(object, job->get(), isNewJob);
}

// Takes no lock itself. Lists are written even when empty, while unset optionals and unset times
// are omitted.
Object Job::toJson() const
{
   return jobFields().write(*this);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
