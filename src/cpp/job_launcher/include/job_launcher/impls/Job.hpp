/*
 * Job.hpp
 *
 * The launcher's job record that every part of a plugin shares through a
 * JobPtr: built from a submit request or rebuilt by the back end, kept by the
 * repository, changed by the status notifier, written back in job-state
 * responses. Its sub-records are plain values copied into and out of it.
 *
 * Threads: a job that other threads can reach (stored in the repository or
 * held by a callback) is read and changed only under its own mutex, taken
 * with lock(); operations that need that lock take the caller's lock and
 * check that it is held. A job that no other thread sees yet (while fromJson
 * or a back end fills it) needs no lock. The job's lock guards only the job.
 */
#ifndef JOB_LAUNCHER_IMPLS_JOB_HPP
#define JOB_LAUNCHER_IMPLS_JOB_HPP

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/any.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

#include <core/system/EnvironmentOptions.hpp>

#include <job_launcher/impls/MountSource.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

struct Container
{
   static core::Error fromJson(const core::json::Object& object, Container* container);
   core::json::Object toJson() const;

   std::string image;
   boost::optional<int> runAsUserId;
   boost::optional<int> runAsGroupId;
   std::vector<int> supplementalGroupIds;
};

struct ExposedPort
{
   ExposedPort();
   ExposedPort(int targetPort, int publishedPort, const std::string& protocol);

   static core::Error fromJson(const core::json::Object& object, ExposedPort* port);
   core::json::Object toJson() const;

   int targetPort;
   boost::optional<int> publishedPort;
   std::string protocol;
};

// Amounts stay text; whoever uses them converts them.
struct ResourceLimit
{
   ResourceLimit() = default;
   ResourceLimit(const std::string& type, const std::string& value);

   // A limit as a cluster offers it: no requested value, a maximum and a default.
   ResourceLimit(const std::string& type, const std::string& maxValue,
                 const std::string& defaultValue);

   // Reads "type" and "value"; the maximum and the default are never read.
   static core::Error fromJson(const core::json::Object& object, ResourceLimit* limit);
   core::json::Object toJson() const;

   std::string type;
   std::string value;
   std::string maxValue;
   std::string defaultValue;
};

struct JobConfig
{
   static core::Error fromJson(const core::json::Object& object, JobConfig* config);
   core::json::Object toJson() const;

   std::string name;
   std::string valueType;
   std::string value;
};

struct PlacementConstraint
{
   PlacementConstraint() = default;
   explicit PlacementConstraint(const std::string& name, const std::string& value = std::string());

   // Appends the constraints of a comma-separated "name[:value]" list. A part
   // that ends in its first colon fails; the constraints before it stay.
   static core::Error arrayFromStr(const std::string& text,
                                   std::vector<PlacementConstraint>* constraints);

   static core::Error fromJson(const core::json::Object& object, PlacementConstraint* constraint);
   core::json::Object toJson() const;

   // By name, then by value, both byte-wise.
   bool operator<(const PlacementConstraint& other) const;

   std::string name;
   std::string value;
};

// A job's status as one change left it, taken under the job's lock: what
// the status notifier hands its subscribers and the status stream sends.
struct JobStatusChange
{
   std::string jobId;
   std::string status;
   std::string statusMessage;
   boost::posix_time::ptime time;
   // The number of the job's notified changes up to this one: a later change
   // of the same job has a higher one.
   uint64_t revision = 0;
};

struct Job;
typedef boost::shared_ptr<Job> JobPtr;

typedef boost::unique_lock<boost::mutex> JobLock;

struct Job : boost::noncopyable
{
   // The status texts; the last four are the completed ones.
   static const char* const kPending;
   static const char* const kRunning;
   static const char* const kSuspended;
   static const char* const kFailed;
   static const char* const kFinished;
   static const char* const kKilled;
   static const char* const kCanceled;

   Job();

   // A lock that owns the job's mutex.
   JobLock lock();

   // True for "*" or the job's own user, compared exactly.
   bool matchesUser(const std::string& user) const;

   // True when every requested tag is one of the job's tags.
   bool containsAllTags(const std::vector<std::string>& tags) const;

   // The value of the first configuration entry of that name.
   bool getConfigValue(const std::string& name, std::string* value) const;

   // The job's status as its last change left it (revision 0 before any).
   JobStatusChange lastStatusChange(const JobLock& jobLock) const;

   // Whether the status is one of the completed ones.
   bool isCompleted() const;
   static bool isCompletedStatus(const std::string& status);

   // Replaces *job with a new job read from the object. A new job (one the
   // launcher submits) needs a name and something to run. On failure *job
   // holds the partly read job, which callers discard.
   static core::Error fromJson(const core::json::Object& object, JobPtr* job, bool isNewJob);

   // The job's JSON form; the caller holds the job's lock when other threads
   // can reach the job.
   core::json::Object toJson() const;

   std::string id;
   std::string cluster;
   std::string name;
   std::string user;
   std::vector<std::string> queues;
   std::string workingDirectory;
   boost::optional<Container> container;
   std::string host;
   std::vector<PlacementConstraint> placementConstraints;
   std::vector<ExposedPort> exposedPorts;
   std::vector<Mount> mounts;
   std::vector<JobConfig> config;
   std::vector<ResourceLimit> resourceLimits;
   std::string status;
   std::string statusMessage;
   boost::optional<int> pid;
   boost::optional<int> exitCode;
   std::string command;
   std::string exe;
   std::vector<std::string> args;
   std::string standardIn;
   std::vector<std::string> tags;
   core::system::Options environment;
   std::string stdoutFile;
   std::string stderrFile;
   boost::posix_time::ptime lastUpdateTime;
   boost::posix_time::ptime submissionTime;

   // Values a back end attaches to the job; never part of its JSON form.
   std::map<std::string, boost::any> pluginData;

   // The status notifier's: the number of the job's notified changes, the
   // changes not yet told to its subscribers, and whether a thread is
   // telling them. Never part of its JSON form.
   uint64_t statusRevision = 0;
   std::list<JobStatusChange> untoldStatusChanges;
   bool statusChangesBeingTold = false;

   boost::mutex mutex;
};

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
