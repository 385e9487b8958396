/*
 * Turns pieces of Kubernetes API JSON and text into plain values: statuses, times, uids, address
 * lists, multipliers and seconds. The readers that return core::Error hand a failed read on to the
 * caller, while uidOf, isBeingDeleted and controllingJobUid probe members by type and answer "" or
 * false instead. Timestamps go first through a strict digit-by-digit reader and only then through
 * the format-string parser. The four member views share one template that differs only in the
 * result type and in whether null is an error. No function needs another to have been called
 * first.
 */
#include "objects/KubernetesObjectReaders.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>

#include <boost/regex.hpp>

#include <core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include "objects/KubernetesConstants.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Only the fallback in kubernetesTimeToPTime uses this; readCanonicalKubernetesTime has the same
// layout built into its character offsets, so the two must change together.
const char* const kKubernetesTimeFormat = "%Y-%m-%dT%H:%M:%SZ";
// Stands in for a duration that does not parse, so a caller cannot tell it from a real "30s".
const int kDefaultDurationSeconds = 30;

core::Error readMetadata(const core::json::Object& object, core::json::Object* pMetadata)
{
   return core::json::readObject(object, "metadata", *pMetadata);
}

// A regex group as a 32-bit count; empty or out of range counts as 0.
int64_t groupValue(const boost::ssub_match& group)
{
   // The minutes group is optional, so for "30s" it takes no part in the match and counts as 0
   // minutes.
   if (!group.matched)
      return 0;
   return core::safe_convert::stringTo<int>(group.str(), 0);
}

} // anonymous namespace

// Compares exact, case-sensitive text, so an empty or unfamiliar phase ends up as "Pending". The
// results are string literals, which the caller must not free.
const char* podPhaseToJobStatus(const std::string& phase)
{
   if (phase == "Running")
      return "Running";
   // A failed pod's job is finished too; its exit code tells the outcome.
   if (phase == "Succeeded" || phase == "Failed")
      return "Finished";
   return "Pending";
}

namespace {

// The count digits at text[position...] as a number; false when one of them
// is not a digit.
bool readDigits(const std::string& text, std::size_t position, std::size_t count, int* pValue)
{
   // Accumulates locally so that *pValue is written only once every digit has passed. The caller
   // must have checked that position + count lies within the text, as there is no bounds check
   // here.
   int value = 0;
   for (std::size_t i = position; i < position + count; ++i)
   {
      const char c = text[i];
      if (c < '0' || c > '9')
         return false;
      // "2026" goes through 2, 20, 202 and 2026; with at most four digits asked for, the int
      // cannot overflow.
      value = value * 10 + (c - '0');
   }
   *pValue = value;
   return true;
}

// month must be 1 to 12, because it indexes the table. The caller tests the month earlier in the
// same || chain, so a bad one never gets here.
int daysInMonth(int year, int month)
{
   static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   // 2024 and 2000 are leap years, 1900 is not: it divides by 100 but not by 400.
   const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
   return month == 2 && leap ? 29 : kDays[month - 1];
}

} // anonymous namespace

bool readCanonicalKubernetesTime(const std::string& time, boost::posix_time::ptime* pTime)
{
   // YYYY-MM-DDTHH:MM:SS, then Z, or a point, digits and Z; nothing after.
   const std::size_t kSecondsEnd = 19;
   // The length test has to come first: it guarantees at least 20 characters, which makes the
   // fixed offsets here and in the digit reads below valid.
   if (time.size() < kSecondsEnd + 1 || time[4] != '-' || time[7] != '-' || time[10] != 'T' ||
       time[13] != ':' || time[16] != ':')
   {
      return false;
   }
   std::size_t end = kSecondsEnd;
   // For "2026-12-15T10:00:00.25Z" the fraction starts at 20 and end stops at 22, the Z, which is
   // the last of 23 characters.
   if (time[end] == '.')
   {
      const std::size_t fraction = ++end;
      while (end < time.size() && time[end] >= '0' && time[end] <= '9')
         ++end;
      // A point with no digit after it is not canonical.
      if (end == fraction)
         return false;
   }
   // Also rejects text that ends before any Z, since end then equals the size.
   if (end + 1 != time.size() || time[end] != 'Z')
      return false;

   // Left uninitialized on purpose of the chain below: each successful read sets its variable, and
   // the first failed one returns before any is used.
   int year, month, day, hours, minutes, seconds;
   if (!readDigits(time, 0, 4, &year) || !readDigits(time, 5, 2, &month) ||
       !readDigits(time, 8, 2, &day) || !readDigits(time, 11, 2, &hours) ||
       !readDigits(time, 14, 2, &minutes) || !readDigits(time, 17, 2, &seconds))
   {
      return false;
   }
   // The calendar's range is 1400 to 9999. Fields beyond their range (an hour
   // of 25, a leap second) are left to the general reader, which carries them
   // over into the next field.
   if (year < 1400 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) ||
       hours > 23 || minutes > 59 || seconds > 59)
   {
      return false;
   }

   // The fraction is not kept: these texts have always been read to the
   // whole second.
   *pTime = boost::posix_time::ptime(boost::gregorian::date(year, month, day),
                                     boost::posix_time::time_duration(hours, minutes, seconds));
   return true;
}

// Tries the cheap reader first and falls back on any refusal, not just on odd layouts.
// "2026-12-15T25:00:00Z" has the right shape but is refused for its hour, so the format parser
// decides its value.
core::Error kubernetesTimeToPTime(const std::string& time, boost::posix_time::ptime* pTime)
{
   if (readCanonicalKubernetesTime(time, pTime))
      return core::Success();
   if (!core::date_time::parseUtcTimeFromFormatString(time, kKubernetesTimeFormat, pTime))
      return core::systemError(EINVAL, ERROR_LOCATION);
   return core::Success();
}

namespace {

// The unnamed pointer is only a tag: its type picks the overload for memberView, and its null
// value is never used. The value must already be known to hold an object.
core::json::Object viewOf(const core::json::Value& value, const core::json::Object*)
{
   return value.getObject();
}

core::json::Array viewOf(const core::json::Value& value, const core::json::Array*)
{
   return value.getArray();
}

// Every result is returned as a prvalue, so the view is never copied into
// another handle (assigning one handle to another copies the content). The
// member is looked up once; a view shares the object's document.
template<typename T>
T memberView(const core::json::Object& object, const std::string& name, bool required,
             core::Error* pError)
{
   // The type test comes before the null test, so a well-formed member takes the same path whether
   // it is required or optional.
   const core::json::Value member = object.memberValue(name);
   if (core::json::isType<T>(member))
      return viewOf(member, static_cast<const T*>(nullptr));
   if (member.isNull() && !required)
      return T();
   // Reads again only to obtain readObject's own error; the content of unread is dropped. *pError
   // is assigned nowhere else, so the caller must pass it in holding no error for a later test to
   // mean anything.
   T unread;
   *pError = core::json::readObject(object, name, unread);
   return T();
}

} // anonymous namespace

// Passing true makes a null member an error; the optional readers below pass false, yet a member
// of the wrong type is an error for them too.
core::json::Object objectMemberView(const core::json::Object& object, const std::string& name,
                                    core::Error* pError)
{
   return memberView<core::json::Object>(object, name, true, pError);
}

core::json::Array arrayMemberView(const core::json::Object& object, const std::string& name,
                                  core::Error* pError)
{
   return memberView<core::json::Array>(object, name, true, pError);
}

core::json::Object optionalObjectMemberView(const core::json::Object& object,
                                            const std::string& name, core::Error* pError)
{
   return memberView<core::json::Object>(object, name, false, pError);
}

core::json::Array optionalArrayMemberView(const core::json::Object& object, const std::string& name,
                                          core::Error* pError)
{
   return memberView<core::json::Array>(object, name, false, pError);
}

core::Error getObjectName(const core::json::Object& object, std::string* pName)
{
   core::json::Object metadata;
   core::Error error = readMetadata(object, &metadata);
   if (error)
      return error;
   return core::json::readObject(metadata, "name", *pName);
}

// Metadata, labels and the label itself are all required here, whereas controllingJobUid treats
// absent labels as no answer and looks further.
core::Error getJobNameLabel(const core::json::Object& object, std::string* pJobName)
{
   core::json::Object metadata;
   core::Error error = readMetadata(object, &metadata);
   if (error)
      return error;

   core::json::Object labels;
   error = core::json::readObject(metadata, "labels", labels);
   if (error)
      return error;
   return core::json::readObject(labels, "job-name", *pJobName);
}

namespace {

// Takes a Value rather than an Object so that a lookup result can be passed unchecked: a
// non-object, a missing member and a non-string all give "".
std::string stringMemberOf(const core::json::Value& object, const char* name)
{
   if (!object.isObject())
      return std::string();
   const core::json::Value member = object.getObject().memberValue(name);
   return member.isString() ? member.getString() : std::string();
}

} // anonymous namespace

std::string uidOf(const core::json::Object& object)
{
   return stringMemberOf(object.memberValue("metadata"), "uid");
}

// Expects the metadata itself, not the whole object that uidOf takes. A timestamp that is empty or
// not a string counts as not being deleted.
bool isBeingDeleted(const core::json::Object& metadata)
{
   const core::json::Value deletion = metadata.memberValue("deletionTimestamp");
   return deletion.isString() && !deletion.getString().empty();
}

std::string controllingJobUid(const core::json::Object& metadata)
{
   const core::json::Value labels = metadata.memberValue("labels");
   // Labels win over owner references, and the first non-empty one ends the search. If labels is
   // missing, both lookups give "" and the owners are tried.
   for (const char* label : {kControllerUidLabel, kBatchControllerUidLabel})
   {
      std::string uid = stringMemberOf(labels, label);
      if (!uid.empty())
         return uid;
   }
   const core::json::Value owners = metadata.memberValue("ownerReferences");
   if (!owners.isArray())
      return std::string();
   for (const core::json::Value& owner : owners.getArray())
   {
      if (!owner.isObject() || stringMemberOf(owner, "kind") != "Job")
         continue;
      // An object can have several owners but only one controller, so a Job entry without a true
      // controller flag is passed over.
      const core::json::Value controller = owner.getObject().memberValue("controller");
      if (controller.isBool() && controller.getBool())
         return stringMemberOf(owner, "uid");
   }
   return std::string();
}

core::Error readObjectMetadata(const core::json::Object& object, std::string* pName,
                               std::string* pUid, boost::posix_time::ptime* pCreationTime)
{
   core::json::Object metadata;
   core::Error error = readMetadata(object, &metadata);
   if (error)
      return error;

   std::string creationTimestamp;
   error = core::json::readObject(metadata, "name", *pName, "uid", *pUid, "creationTimestamp",
                                  creationTimestamp);
   if (error)
      return error;
   // Reached only after all three strings have been read, so a bad timestamp leaves the name and
   // uid already filled in.
   return kubernetesTimeToPTime(creationTimestamp, pCreationTime);
}

// Gathers one node's addresses at a time and returns the first list that contains nodeAddress. For
// a node listing A, B and a host name, asking for B gives A and B, in the node's order.
std::vector<std::string> getIpAddressesForNode(const core::json::Array& nodes,
                                               const std::string& nodeAddress)
{
   for (const core::json::Value& node : nodes)
   {
      if (!node.isObject())
         continue;

      core::json::Object status;
      core::Error error = core::json::readObject(node.getObject(), "status", status);
      if (error)
      {
         // A malformed node is logged and skipped, so that it does not hide a match further down
         // the list.
         core::log::logError(error, ERROR_LOCATION);
         continue;
      }
      core::json::Array addresses;
      error = core::json::readObject(status, "addresses", addresses);
      if (error)
      {
         core::log::logError(error, ERROR_LOCATION);
         continue;
      }

      std::vector<std::string> nodeAddresses;
      bool matched = false;
      // Runs to the end even after a match, because the addresses that follow belong in the result
      // as well.
      for (const core::json::Value& entry : addresses)
      {
         if (!entry.isObject())
            continue;
         std::string type, address;
         if (core::json::readObject(entry.getObject(), "type", type, "address", address))
            continue;
         // A host name is not an address to connect to, nor one to match.
         if (type == "Hostname")
            continue;
         nodeAddresses.push_back(address);
         if (address == nodeAddress)
            matched = true;
      }
      if (matched)
         return nodeAddresses;
   }
   // Keeps the result from ever being empty: the caller gets back at least the address it asked
   // about.
   return {nodeAddress};
}

double quantityMultiplier(const std::string& suffix)
{
   // Built on the first call and only read afterwards. Lookup is exact and case-sensitive, and an
   // empty suffix is not in the table, so a plain number needs handling by the caller.
   static const std::map<std::string, double> multipliers = {
      {"K", 1e3},
      {"M", 1e6},
      {"G", 1e9},
      {"T", 1e12},
      {"P", 1e15},
      {"E", 1e18},
      {"Ki", 1024.0},
      {"Mi", 1048576.0},
      {"Gi", 1073741824.0},
      {"Ti", 1099511627776.0},
      {"Pi", 1125899906842624.0},
      {"Ei", 1152921504606846976.0},
   };
   auto found = multipliers.find(suffix);
   return found == multipliers.end() ? 0.0 : found->second;
}

// "2m5.9s" gives 2 * 60 + 5 = 125. The seconds part is mandatory, so "5m" alone does not match and
// gives the default.
int parseKubernetesDuration(const std::string& duration)
{
   // The metrics API writes windows with a fraction of a second ("20.055s").
   static const boost::regex pattern("^(?:([\\d]+)[m])?(?:([\\d]+)(?:\\.[\\d]+)?[s]){1}$");

   boost::smatch match;
   if (!boost::regex_match(duration, match, pattern))
      return kDefaultDurationSeconds;

   // Minutes beyond what any window can be saturate instead of wrapping.
   int64_t seconds = groupValue(match[1]) * 60 + groupValue(match[2]);
   // Each group fits an int, so the 64-bit sum cannot overflow. "40000000m0s" comes to 2400000000,
   // above 2147483647, and is capped.
   if (seconds > std::numeric_limits<int>::max())
      return std::numeric_limits<int>::max();
   return static_cast<int>(seconds);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
