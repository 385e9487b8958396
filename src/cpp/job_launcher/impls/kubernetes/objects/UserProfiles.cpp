/*
 * Resolves the settings that apply to one user from an INI file of layered sections. The
 * constructor gives profile_ the section levels, the default of each key and the value checks, and
 * load() then reads the file against them. Each getter goes through getValue(), which works out
 * the user's groups and asks profile_ for the winning value. Image lists, placement constraints
 * and JSON overrides are kept as text, so their getters parse that text again on each call, with
 * the same parsers the checks use for the last two.
 */
#include "objects/UserProfiles.hpp"

#include <vector>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include <job_launcher/impls/Util.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// The spelling of a key ties together its default, its check and its getter, so all three go
// through these constants. The two image keys have a default but no check, because any text is
// accepted for them.
const char* const kContainerImages = "container-images";
const char* const kDefaultContainerImage = "default-container-image";
const char* const kAllowUnknownImages = "allow-unknown-images";
const char* const kPlacementConstraints = "placement-constraints";
const char* const kDefaultCpus = "default-cpus";
const char* const kDefaultMemMb = "default-mem-mb";
const char* const kMaxCpus = "max-cpus";
const char* const kMaxMemMb = "max-mem-mb";
const char* const kJobJsonOverrides = "job-json-overrides";
const char* const kCpuRequestRatio = "cpu-request-ratio";
const char* const kMemoryRequestRatio = "memory-request-ratio";
const char* const kDefaultNvidiaGpus = "default-nvidia-gpus";
const char* const kMaxNvidiaGpus = "max-nvidia-gpus";
const char* const kDefaultAmdGpus = "default-amd-gpus";
const char* const kMaxAmdGpus = "max-amd-gpus";

// Parses only to see whether it works and drops the result. placementConstraints() uses the same
// parser, so text accepted here is read the same way there.
bool validatePlacementConstraints(const std::string& value, std::string* pMessage)
{
   std::vector<PlacementConstraint> constraints;
   core::Error error = PlacementConstraint::arrayFromStr(value, &constraints);
   if (!error)
      return true;

   core::log::logError(error, ERROR_LOCATION);
   *pMessage = "Placement constraints must be in the form key1[:value1],key2[:value2],... where "
               "missing values represent a constraint with an open-ended value.";
   return false;
}

bool validateJobJsonOverrides(const std::string& value, std::string* pMessage)
{
   // The files are read here too, so a missing or broken one stops start-up.
   JobJsonOverrides overrides;
   core::Error error = parseJobJsonOverrides(value, &overrides);
   if (!error)
      return true;

   core::log::logError(error, ERROR_LOCATION);
   *pMessage = "Job JSON overrides must be in the form \"{json path}\":\"{json value}\",\"{json "
               "path 2}\":\"{json value 2}\",... See docs for more info";
   return false;
}

// Zero is refused and one is accepted: 0.5 and 1 pass, 0 and 1.5 do not. A nan fails too, since
// both comparisons are false for it.
bool validateRequestRatio(const std::string& value, std::string* pMessage)
{
   double ratio = 0.0;
   if (core::ConfigProfile::convertValue(value, &ratio) && ratio > 0.0 && ratio <= 1.0)
      return true;

   *pMessage =
      "Specified request ratio " + value + " is not a valid double in the range (0.0, 1.0]";
   return false;
}

// Checks the type only, so -1 passes. That is enough for the maximums; the defaults add a sign
// check on top.
bool validateGpuCount(const std::string& value, std::string* pMessage)
{
   int count = 0;
   if (core::ConfigProfile::convertValue(value, &count))
      return true;
   *pMessage = "GPU values may only be whole/integer numbers";
   return false;
}

// A default is posted as the job's limit when it names none, so it cannot be
// negative; a negative maximum is kept, and refuses every GPU request.
bool validateGpuDefault(const std::string& value, std::string* pMessage)
{
   int count = 0;
   // validateGpuCount runs first because it fills in the message for text that is not an integer;
   // the second conversion is there to get the number for the sign check.
   if (!validateGpuCount(value, pMessage) || !core::ConfigProfile::convertValue(value, &count))
      return false;
   if (count >= 0)
      return true;
   *pMessage = "GPU value " + value + " may not be negative";
   return false;
}

// The largest CPU or memory amount: the megabytes whose bytes a signed
// 64-bit count holds. Kubernetes counts quantities in 64 bits; the same bound
// serves for CPUs, far beyond any cluster, and is exact as a double.
const double kMaxAmount = 9223372036854.0;
// The same bound as text for the message, so the two must change together. Times 1000000 it gives
// 9223372036854000000, just under the signed 64-bit maximum of 9223372036854775807; one megabyte
// more would pass it.
const char* const kMaxAmountText = "9223372036854";

// Keys without a check of their own are still checked for their type when
// the file is loaded, so that a value which does not convert is reported
// then instead of silently giving the default at every job. An amount must
// also be a real one: nan switched a limit off, and 1e300 was posted as a
// 300-digit quantity.
bool validateAmount(const std::string& value, std::string* pMessage)
{
   double number = 0.0;
   if (!core::ConfigProfile::convertValue(value, &number))
   {
      *pMessage = "Value " + value + " is not a number";
      return false;
   }
   // Written as what is accepted, not what is refused: nan makes both comparisons false and so
   // falls through to the message. Zero passes, which is also the registered default of these
   // keys.
   if (number >= 0.0 && number <= kMaxAmount)
      return true;
   *pMessage = "Value " + value + " is not a number from 0 to " + kMaxAmountText;
   return false;
}

bool validateBoolean(const std::string& value, std::string* pMessage)
{
   bool flag = false;
   if (core::ConfigProfile::convertValue(value, &flag))
      return true;

   *pMessage = "Value " + value + " is not a boolean (write 1 or 0)";
   return false;
}

} // anonymous namespace

UserProfiles::UserProfiles()
{
   // The number is the level and the text is the prefix of its section names. The user level has
   // an empty prefix, so its sections are named by the bare user name.
   profile_.addSections({{0, "*"}, {1, "@"}, {2, ""}});

   // Keys and defaults alternate, and each default has the type its getter asks for: 0.0 for
   // amounts, 0 for GPU counts. Unknown images are allowed unless a section says otherwise.
   profile_.addParams(kContainerImages, std::string(), kDefaultContainerImage, std::string(),
                      kAllowUnknownImages, true, kPlacementConstraints, std::string(), kDefaultCpus,
                      0.0, kDefaultMemMb, 0.0, kMaxCpus, 0.0, kMaxMemMb, 0.0, kJobJsonOverrides,
                      std::string(), kCpuRequestRatio, 1.0, kMemoryRequestRatio, 1.0,
                      kDefaultNvidiaGpus, 0, kMaxNvidiaGpus, 0, kDefaultAmdGpus, 0, kMaxAmdGpus, 0);

   // Keys and checks alternate. The GPU defaults get the stricter check, the GPU maximums the one
   // that lets negative numbers through.
   profile_.addValidators(kPlacementConstraints, validatePlacementConstraints, kJobJsonOverrides,
                          validateJobJsonOverrides, kCpuRequestRatio, validateRequestRatio,
                          kMemoryRequestRatio, validateRequestRatio, kDefaultNvidiaGpus,
                          validateGpuDefault, kMaxNvidiaGpus, validateGpuCount, kDefaultAmdGpus,
                          validateGpuDefault, kMaxAmdGpus, validateGpuCount, kAllowUnknownImages,
                          validateBoolean, kDefaultCpus, validateAmount, kDefaultMemMb,
                          validateAmount, kMaxCpus, validateAmount, kMaxMemMb, validateAmount);
}

UserProfiles::~UserProfiles() = default;

core::Error UserProfiles::load(const std::string& path)
{
   core::FilePath file(path);
   if (!file.exists())
      return core::Success();
   return profile_.load(file);
}

// The value argument is both the fallback and the place the result is written to, so a failed
// lookup returns whatever it holds by then. It also fixes T: passing 0 instead of 0.0 for a CPU
// key would ask for an int.
template<typename T>
T UserProfiles::getValue(const std::string& key, const core::system::User& user, T value) const
{
   core::Error error = profile_.getParam(
      key, &value, getProfileLevels(getUserGroups(profile_, user), user.getUsername()));
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   return value;
}

std::set<std::string> UserProfiles::containerImages(const core::system::User& user) const
{
   const std::string images = getValue(kContainerImages, user, std::string());
   // Splitting an empty text yields one empty part, so without this return the set would hold an
   // empty image name instead of being empty.
   if (images.empty())
      return {};

   std::vector<std::string> parts;
   boost::split(parts, images, boost::is_any_of(","));
   // The set drops repeats and the order of the file: "b,a,b" becomes a, b.
   return std::set<std::string>(parts.begin(), parts.end());
}

std::string UserProfiles::defaultContainerImage(const core::system::User& user) const
{
   return getValue(kDefaultContainerImage, user, std::string());
}

bool UserProfiles::allowUnknownImages(const core::system::User& user) const
{
   // Differs from the registered default of true on purpose of failure only: false stands when the
   // lookup fails before it sets a value, so an error does not open up unknown images.
   return getValue(kAllowUnknownImages, user, false);
}

std::set<PlacementConstraint> UserProfiles::placementConstraints(
   const core::system::User& user) const
{
   std::vector<PlacementConstraint> constraints;
   core::Error error = PlacementConstraint::arrayFromStr(
      getValue(kPlacementConstraints, user, std::string()), &constraints);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   // Constraints that compare equal collapse into one. After a parse error this holds whatever the
   // parser had stored by then.
   return std::set<PlacementConstraint>(constraints.begin(), constraints.end());
}

double UserProfiles::defaultCpu(const core::system::User& user) const
{
   return getValue(kDefaultCpus, user, 0.0);
}

double UserProfiles::defaultMemory(const core::system::User& user) const
{
   return getValue(kDefaultMemMb, user, 0.0);
}

double UserProfiles::cpuLimit(const core::system::User& user) const
{
   return getValue(kMaxCpus, user, 0.0);
}

double UserProfiles::memoryLimit(const core::system::User& user) const
{
   return getValue(kMaxMemMb, user, 0.0);
}

double UserProfiles::cpuRequestRatio(const core::system::User& user) const
{
   return getValue(kCpuRequestRatio, user, 1.0);
}

double UserProfiles::memoryRequestRatio(const core::system::User& user) const
{
   return getValue(kMemoryRequestRatio, user, 1.0);
}

// May be negative, since the load check lets a negative maximum through; callers must not treat
// the result as a plain count.
int UserProfiles::nvidiaGpuLimit(const core::system::User& user) const
{
   return getValue(kMaxNvidiaGpus, user, 0);
}

int UserProfiles::amdGpuLimit(const core::system::User& user) const
{
   return getValue(kMaxAmdGpus, user, 0);
}

// Not negative for a loaded file, because validateGpuDefault refuses such a value. It is not
// compared with the maximum here.
int UserProfiles::defaultNvidiaGpu(const core::system::User& user) const
{
   return getValue(kDefaultNvidiaGpus, user, 0);
}

int UserProfiles::defaultAmdGpu(const core::system::User& user) const
{
   return getValue(kDefaultAmdGpus, user, 0);
}

// Passing the check at load does not rule out an error here: the files are read again, and one may
// have been removed or changed since start-up.
JobJsonOverrides UserProfiles::jobJsonOverrides(const core::system::User& user) const
{
   JobJsonOverrides overrides;
   core::Error error =
      parseJobJsonOverrides(getValue(kJobJsonOverrides, user, std::string()), &overrides);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   return overrides;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
