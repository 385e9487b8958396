/*
 * Turns JSON messages into typed job launcher requests, and builds such requests together with
 * their JSON. PluginRequest::fromJson picks the class from messageType, and each constructor level
 * then reads its own members from the same message: the envelope first, then the job ids, then
 * cancel, then whatever the concrete class adds. A failed read clears valid_ and no later step
 * sets it again, so a non-null request still has to be checked for validity. The building
 * constructors run in the same order, filling the typed fields and adding members to body_ level
 * by level.
 */
#include <job_launcher/plugins/PluginRequest.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

// This table and the next are inverses, so an operation added to one has to be added to the other
// under the same number: "stop" gives 2 here and 2 gives "stop" below. Both are const, so look-ups
// go through find or at; operator[] does not compile on a const map.
const std::map<std::string, int> kJobControlOperationByName = {
   {"suspend", 0}, {"resume", 1}, {"stop", 2}, {"kill", 3}, {"cancel", 4}};
const std::map<int, std::string> kJobControlOperationNames = {
   {0, "suspend"}, {1, "resume"}, {2, "stop"}, {3, "kill"}, {4, "cancel"}};
// The output types are paired in the same way: "both" maps to 2 here, and 2 maps back to "both" in
// the next table.
const std::map<std::string, int> kJobOutputTypeByName = {{"stdout", 0}, {"stderr", 1}, {"both", 2}};
const std::map<int, std::string> kJobOutputTypeNames = {{0, "stdout"}, {1, "stderr"}, {2, "both"}};

namespace {

// Reads an optional array of strings: absent, null or empty leaves the
// optional disengaged; the strings before the first non-string are taken.
template<typename Container>
core::Error readOptionalStrings(const core::json::Object& message, const std::string& name,
                                boost::optional<Container>& out)
{
   core::json::Array array;
   // The empty default array makes an absent member read as success with nothing in it. The test
   // below then covers two outcomes: a wrong type returns its error and an empty array returns
   // success, with out untouched in both.
   core::Error error = core::json::readObject(message, name, core::json::Array(), array);
   if (error || array.isEmpty())
      return error;

   Container values;
   for (core::json::Array::Iterator it = array.begin(); it != array.end(); ++it)
   {
      core::json::Value element = *it;
      // A non-string ends the loop without an error: ["a", 1, "b"] gives just "a", and [1, "a"]
      // engages the optional with an empty container.
      if (!element.isString())
         break;
      // Inserting at end() suits both container kinds. A vector appends and keeps duplicates,
      // while a set takes the position as a mere hint, so ["b", "a", "b"] becomes b, a, b in the
      // one and a, b in the other.
      values.insert(values.end(), element.getString());
   }
   out = values;
   return core::Success();
}

// Absent and empty strings have the same result, success with out left disengaged, so "startTime":
// "" counts as no start time. A wrong type is returned as an error, and the caller decides about
// logging and validity.
core::Error readOptionalString(const core::json::Object& message, const std::string& name,
                               boost::optional<std::string>& out)
{
   std::string value;
   core::Error error = core::json::readObject(message, name, std::string(), value);
   if (!error && !value.empty())
      out = value;
   return error;
}

core::json::Array toArray(const std::set<std::string>& values)
{
   // The set goes through a vector, the same type the overload below hands to the conversion, so
   // the names reach the JSON in sorted order.
   return core::json::toJsonArray(std::vector<std::string>(values.begin(), values.end()));
}

core::json::Array toArray(const std::vector<std::string>& values)
{
   return core::json::toJsonArray(values);
}

// Builds the nested object that the bootstrap message constructor reads back: 2, 0, 0 gives
// {"major": 2, "minor": 0, "patch": 0}.
core::json::Object versionObject(int major, int minor, int patch)
{
   core::json::Object version;
   version["major"] = major;
   version["minor"] = minor;
   version["patch"] = patch;
   return version;
}

} // anonymous namespace

// ---------------------------------------------------------------- envelope

PluginRequest::PluginRequest(const core::json::Object& message) : PluginMessage(message)
{
   // Both members are required, as no default is passed. Returning early on failure ends just this
   // base part; derived constructors still run and have to cope with valid_ already being false.
   core::Error error =
      core::json::readObject(message, "messageType", messageType_, "requestId", requestId_);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
      return;
   }

   // Wrong types of the user names make the request invalid without a log
   // line of their own.
   if (core::json::readObject(message, "username", std::string(), username_))
   {
      valid_ = false;
      return;
   }
   if (core::json::readObject(message, "requestUsername", std::string(), requestUsername_))
      valid_ = false;
}

// Builds the envelope. body_ is filled alongside the fields, and derived constructors add their
// own members to it once this one has finished.
PluginRequest::PluginRequest(int messageType, uint64_t requestId,
                             const std::string& requestUsername, const std::string& username)
   : PluginMessage(messageType, requestId), requestUsername_(requestUsername), username_(username)
{
   body_["messageType"] = messageType;
   body_["requestId"] = requestId;
   // An empty name is left out of the JSON instead of being written as "". Reading such a message
   // gives the empty string back through the default, so the round trip keeps the value.
   if (!requestUsername.empty())
      body_["requestUsername"] = requestUsername;
   if (!username.empty())
      body_["username"] = username;
}

// Returns null in two cases, both logged: messageType can't be read, or no class here handles it.
// A known type yields an object even if the rest of the message is bad, for example a submit
// request without "job"; the object's validity flag then carries the failure.
boost::shared_ptr<PluginRequest> PluginRequest::fromJson(const core::json::Object& message)
{
   int type = 0;
   core::Error error = core::json::readObject(message, "messageType", type);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return boost::shared_ptr<PluginRequest>();
   }

   // The labels are the classes' kType constants, so two classes sharing a number would not
   // compile. A new request class needs a case here, or its messages end in the default branch.
   switch (type)
   {
      case HeartbeatRequest::kType:
         return boost::shared_ptr<PluginRequest>(new HeartbeatRequest(message));
      case BootstrapRequest::kType:
         return boost::shared_ptr<PluginRequest>(new BootstrapRequest(message));
      case SubmitJobRequest::kType:
         return boost::shared_ptr<PluginRequest>(new SubmitJobRequest(message));
      case JobStateRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobStateRequest(message));
      case JobStatusRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobStatusRequest(message));
      case JobControlRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobControlRequest(message));
      case JobOutputRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobOutputRequest(message));
      case JobResourceUtilizationRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobResourceUtilizationRequest(message));
      case JobNetworkRequest::kType:
         return boost::shared_ptr<PluginRequest>(new JobNetworkRequest(message));
      case ClusterInfoRequest::kType:
         return boost::shared_ptr<PluginRequest>(new ClusterInfoRequest(message));
      default:
         core::log::logErrorMessage("Invalid message type received: " +
                                       core::safe_convert::numberToString(type, true),
                                    ERROR_LOCATION);
         return boost::shared_ptr<PluginRequest>();
   }
}

// ---------------------------------------------------------------- heartbeat

HeartbeatRequest::HeartbeatRequest(const core::json::Object& message) : PluginRequest(message) {}

// Request id 0 and empty user names leave a body holding just messageType and requestId.
HeartbeatRequest::HeartbeatRequest() : PluginRequest(kType, 0, std::string(), std::string()) {}

// ---------------------------------------------------------------- bootstrap

BootstrapRequest::BootstrapRequest(const core::json::Object& message)
   : PluginRequest(message), major_(0), minor_(0), patch_(0)
{
   // The version is read in two stages because its numbers sit inside a nested object. A bad
   // envelope does not skip this, so a message lacking both requestId and version logs two errors.
   core::json::Object version;
   core::Error error = core::json::readObject(message, "version", version);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
      return;
   }

   error = core::json::readObject(version, "major", major_, "minor", minor_, "patch", patch_);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
   }
}

BootstrapRequest::BootstrapRequest()
   : PluginRequest(kType, 0, std::string(), std::string()), major_(2), minor_(0), patch_(0)
{
   // The object is made from the fields set in the initialiser list, so a change to the numbers
   // there also changes the JSON.
   body_["version"] = versionObject(major_, minor_, patch_);
}

// ---------------------------------------------------------------- submit

SubmitJobRequest::SubmitJobRequest(const core::json::Object& message)
   : PluginRequest(message), job_(readJobMember(message, &valid_))
{}

// Called from the initialiser list, which works because the PluginRequest base, and valid_ with
// it, is complete by then. The flag is cleared on failure and otherwise left alone, so an envelope
// error found earlier survives.
core::json::Object SubmitJobRequest::readJobMember(const core::json::Object& message, bool* valid)
{
   // The job is the bulk of the request: a view of it in the body's document
   // spares a copy.
   core::json::Object::Iterator member = message.find("job");
   if (member != message.end())
   {
      core::json::Value job = member->getValue();
      if (job.isObject())
         return job.getObject();
   }

   // Reached when "job" is absent or not an object. readObject supplies the error to log for
   // either case, and the caller gets an empty object.
   core::json::Object job;
   core::Error error = core::json::readObject(message, "job", job);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      *valid = false;
   }
   return job;
}

SubmitJobRequest::SubmitJobRequest(uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const core::json::Object& job)
   : PluginRequest(kType, requestId, requestUsername, username), job_(job)
{
   body_["job"] = job;
}

// ---------------------------------------------------------------- job ids

JobIdRequest::JobIdRequest(const core::json::Object& message)
   : PluginRequest(message), jobIdsRead_(false)
{
   core::Error error =
      core::json::readObject(message, "encodedJobId", encodedJobId_, "jobId", jobId_);
   // jobIdsRead_ stays false on this path, and derived constructors test it instead of valid_. A
   // wrongly typed username clears valid_ but still lets them read their members, while missing
   // ids stop them, so that one cause does not produce a series of log lines.
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
      return;
   }
   jobIdsRead_ = true;
}

// Nothing is read here, so jobIdsRead_ is true from the start. The ids are written even when
// empty, because the reading constructor requires both members.
JobIdRequest::JobIdRequest(int messageType, uint64_t requestId, const std::string& requestUsername,
                           const std::string& username, const std::string& encodedJobId,
                           const std::string& jobId)
   : PluginRequest(messageType, requestId, requestUsername, username), jobIdsRead_(true),
     encodedJobId_(encodedJobId), jobId_(jobId)
{
   body_["encodedJobId"] = encodedJobId;
   body_["jobId"] = jobId;
}

// ---------------------------------------------------------------- job state

JobStateRequest::JobStateRequest(const core::json::Object& message) : JobIdRequest(message)
{
   if (!jobIdsRead_)
      return;

   // The optional members make the request invalid on a wrong type, without
   // a log line; the members after a failing one are not read.
   core::Error error = readOptionalStrings(message, "fields", fields_);
   if (!error)
      error = readOptionalStrings(message, "tags", tags_);
   if (!error)
      error = readOptionalString(message, "startTime", startTime_);
   if (!error)
      error = readOptionalString(message, "endTime", endTime_);
   if (!error)
      error = readOptionalStrings(message, "statuses", statuses_);
   // error holds the first failure, since each later read runs only while there is none. With a
   // numeric startTime, for example, fields_ and tags_ may be filled, but endTime_ and statuses_
   // stay disengaged.
   if (error)
      valid_ = false;
}

JobStateRequest::JobStateRequest(uint64_t requestId, const std::string& requestUsername,
                                 const std::string& username, const std::string& encodedJobId,
                                 const std::string& jobId,
                                 const boost::optional<std::set<std::string>>& fields,
                                 const boost::optional<std::vector<std::string>>& tags,
                                 const boost::optional<std::string>& startTime,
                                 const boost::optional<std::string>& endTime,
                                 const boost::optional<std::vector<std::string>>& statuses)
   : JobIdRequest(kType, requestId, requestUsername, username, encodedJobId, jobId),
     fields_(fields), tags_(tags), startTime_(startTime), endTime_(endTime), statuses_(statuses)
{
   // A disengaged optional is left out of the JSON, and the reading side takes absence as
   // disengaged. An engaged but empty container is written as [], which also reads back as
   // disengaged.
   if (fields)
      body_["fields"] = toArray(*fields);
   if (tags)
      body_["tags"] = toArray(*tags);
   if (startTime)
      body_["startTime"] = *startTime;
   if (endTime)
      body_["endTime"] = *endTime;
   if (statuses)
      body_["statuses"] = toArray(*statuses);
}

// ---------------------------------------------------------------- cancellable

CancellableJobRequest::CancellableJobRequest(const core::json::Object& message)
   : JobIdRequest(message), cancelRead_(false), cancel_(false)
{
   if (!jobIdsRead_)
      return;

   // cancel has no default, so a message without it is invalid, unlike one without the optional
   // members of a job state request.
   core::Error error = core::json::readObject(message, "cancel", cancel_);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
      return;
   }
   // Set last, so true means that both ids and cancel were read. JobOutputRequest depends on this
   // before it reads further.
   cancelRead_ = true;
}

CancellableJobRequest::CancellableJobRequest(int messageType, uint64_t requestId,
                                             const std::string& requestUsername,
                                             const std::string& username,
                                             const std::string& encodedJobId,
                                             const std::string& jobId, bool cancel)
   : JobIdRequest(messageType, requestId, requestUsername, username, encodedJobId, jobId),
     cancelRead_(true), cancel_(cancel)
{
   body_["cancel"] = cancel;
}

// ---------------------------------------------------------------- job status

JobStatusRequest::JobStatusRequest(const core::json::Object& message)
   : CancellableJobRequest(message)
{}

JobStatusRequest::JobStatusRequest(uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, bool cancel)
   : CancellableJobRequest(kType, requestId, requestUsername, username, encodedJobId, jobId, cancel)
{}

// ---------------------------------------------------------------- job control

JobControlRequest::JobControlRequest(const core::json::Object& message)
   : JobIdRequest(message), operation_(0)
{
   if (!jobIdsRead_)
      return;

   // operation_ is 0 until this read succeeds, and 0 is also the number of "suspend". The field
   // alone can't tell a failed read from a suspend, so validity has to be checked before it is
   // used.
   core::Error error = core::json::readObject(message, "operation", operation_);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
   }
}

JobControlRequest::JobControlRequest(uint64_t requestId, const std::string& requestUsername,
                                     const std::string& username, const std::string& encodedJobId,
                                     const std::string& jobId, JobControlOperation operation)
   : JobIdRequest(kType, requestId, requestUsername, username, encodedJobId, jobId),
     operation_(static_cast<int>(operation))
{
   // Written as a number, the form the reading constructor expects, and not as a name from the
   // tables above.
   body_["operation"] = operation_;
}

// ---------------------------------------------------------------- job output

JobOutputRequest::JobOutputRequest(const core::json::Object& message)
   : CancellableJobRequest(message), outputType_(static_cast<int>(JobOutputType::BOTH))
{
   // A false cancelRead_ means a base constructor has already logged the failure and cleared
   // valid_; outputType_ then keeps BOTH.
   if (!cancelRead_)
      return;

   // BOTH is also the default for an absent member, so a message built by the constructor below,
   // which writes no outputType, reads back with the same value.
   core::Error error = core::json::readObject(message, "outputType",
                                              static_cast<int>(JobOutputType::BOTH), outputType_);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      valid_ = false;
   }
}

JobOutputRequest::JobOutputRequest(uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, bool cancel)
   : CancellableJobRequest(kType, requestId, requestUsername, username, encodedJobId, jobId,
                           cancel),
     outputType_(static_cast<int>(JobOutputType::BOTH))
{}

// Passes false for cancel, so choosing an output type and cancelling go through different
// constructors. The base still writes "cancel": false, which the reading side requires.
JobOutputRequest::JobOutputRequest(uint64_t requestId, const std::string& requestUsername,
                                   const std::string& username, const std::string& encodedJobId,
                                   const std::string& jobId, JobOutputType outputType)
   : CancellableJobRequest(kType, requestId, requestUsername, username, encodedJobId, jobId, false),
     outputType_(static_cast<int>(outputType))
{
   body_["outputType"] = outputType_;
}

// ---------------------------------------------------------------- resource utilisation

JobResourceUtilizationRequest::JobResourceUtilizationRequest(const core::json::Object& message)
   : CancellableJobRequest(message)
{}

// The message is complete after the base constructors. It has the same members as a job status
// request, so kType is what tells the two apart.
JobResourceUtilizationRequest::JobResourceUtilizationRequest(uint64_t requestId,
                                                             const std::string& requestUsername,
                                                             const std::string& username,
                                                             const std::string& encodedJobId,
                                                             const std::string& jobId, bool cancel)
   : CancellableJobRequest(kType, requestId, requestUsername, username, encodedJobId, jobId, cancel)
{}

// ---------------------------------------------------------------- network

JobNetworkRequest::JobNetworkRequest(const core::json::Object& message) : JobIdRequest(message) {}

JobNetworkRequest::JobNetworkRequest(uint64_t requestId, const std::string& requestUsername,
                                     const std::string& username, const std::string& encodedJobId,
                                     const std::string& jobId)
   : JobIdRequest(kType, requestId, requestUsername, username, encodedJobId, jobId)
{}

// ---------------------------------------------------------------- cluster info

ClusterInfoRequest::ClusterInfoRequest(const core::json::Object& message) : PluginRequest(message)
{}

// Adds nothing to the envelope, so body_ is complete once the base has run.
ClusterInfoRequest::ClusterInfoRequest(uint64_t requestId, const std::string& requestUsername,
                                       const std::string& username)
   : PluginRequest(kType, requestId, requestUsername, username)
{}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
