/*
 * Builds the JSON of job launcher responses and reads such JSON back into typed objects. Building
 * constructors let PluginResponse write the envelope and then add their own members to body_;
 * reading constructors start from a base that assigns the message to body_, and
 * PluginResponse::fromJson chooses the class by messageType. Failed reads go through checkRead,
 * which can clear valid_ but not set it, so an early failure outlasts later successes. Stream
 * responses are built with request id 0 and list the requests they serve in "sequences" instead.
 */
#include <job_launcher/plugins/PluginResponse.hpp>

#include <utility>

#include <boost/system/error_code.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/json/JsonRpc.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

namespace {

// Logs a failed read, clears the valid flag it is given, and tells whether
// the read succeeded.
bool checkRead(const core::Error& error, const core::ErrorLocation& location, bool& valid)
{
   // The flag is left alone on success, so several calls can follow each other and one failure
   // among them is enough. The location is a parameter because ERROR_LOCATION has to be expanded
   // at the read itself; expanded here, it would point at this helper for each failure.
   if (!error)
      return true;
   core::log::logError(error, location);
   valid = false;
   return false;
}

} // anonymous namespace

// ---------------------------------------------------------------- job summary

Job::Job(const core::json::Object& job) : valid_(true)
{
   // The id is the one member a summary needs to count as valid. JobStateResponse uses the outcome
   // to decide where its list of summaries ends.
   checkRead(core::json::readObject(job, "id", id_), ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- envelope

PluginResponse::PluginResponse(int messageType, uint64_t requestId, uint64_t responseId)
   : PluginMessage(messageType, requestId), responseId_(responseId)
{
   // These members are in body_ before a derived constructor adds anything of its own.
   body_["messageType"] = messageType;
   body_["requestId"] = requestId;
   body_["responseId"] = responseId;
}

PluginResponse::PluginResponse(const core::json::Object& message) : responseId_(0)
{
   body_ = message;

   core::Error error =
      core::json::readObject(message, "messageType", messageType_, "responseId", responseId_);
   // requestId is optional and falls back to 0, while messageType and responseId above are
   // required. The cast makes the default a uint64_t; a bare 0 would be an int.
   core::Error requestIdError =
      core::json::readObject(message, "requestId", static_cast<uint64_t>(0), requestId_);
   // Both reads have run by now, but one error at most is reported: if both failed, the one for
   // the required members wins.
   if (!error)
      error = requestIdError;
   checkRead(error, ERROR_LOCATION, valid_);
}

// The unnamed bool serves to select this overload, which sets body_ but reads and checks nothing.
// HeartbeatResponse uses it and reads messageType itself, so a heartbeat without a responseId is
// accepted.
PluginResponse::PluginResponse(const core::json::Object& message, bool) : responseId_(0)
{
   body_ = message;
}

// Puts the members at the top level of the body, beside the envelope and not under a key of their
// own: {"output": "x"} ends up as the body's own "output" member.
void PluginResponse::insertMembers(const core::json::Object& object)
{
   for (core::json::Object::Iterator it = object.begin(); it != object.end(); ++it)
      body_.insert(*it);
}

// Moves the values out of object, so the caller must treat it as spent afterwards. Each value is
// assigned under its own name at the top level, so a name already present in body_ gets the new
// value.
void PluginResponse::takeMembers(core::json::Object& object)
{
   for (core::json::Object::Iterator it = object.begin(); it != object.end(); ++it)
   {
      const core::json::Object::Member member = *it;
      // A handle on the member's own slot, whose content the new root takes.
      core::json::Value slot = member.getValue();
      body_[member.getName()] = core::json::Value(std::move(slot));
   }
}

// Returns null, after logging, if messageType can't be read or has no case below. Otherwise the
// object may still be invalid: a message holding nothing but the job control type gives a
// JobControlResponse whose valid_ is false, because responseId is missing.
boost::shared_ptr<PluginResponse> PluginResponse::fromJson(const core::json::Object& message)
{
   int type = 0;
   core::Error error = core::json::readObject(message, "messageType", type);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return boost::shared_ptr<PluginResponse>();
   }

   // The two stream responses are listed under their own types; their shared base,
   // MultiStreamResponse, has no case. A new response class must be added here to be readable.
   switch (type)
   {
      case ErrorResponse::kType:
         return boost::shared_ptr<PluginResponse>(new ErrorResponse(message));
      case HeartbeatResponse::kType:
         return boost::shared_ptr<PluginResponse>(new HeartbeatResponse(message));
      case BootstrapResponse::kType:
         return boost::shared_ptr<PluginResponse>(new BootstrapResponse(message));
      case JobStateResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobStateResponse(message));
      case JobStatusResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobStatusResponse(message));
      case JobControlResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobControlResponse(message));
      case JobOutputResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobOutputResponse(message));
      case JobResourceUtilizationResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobResourceUtilizationResponse(message));
      case JobNetworkResponse::kType:
         return boost::shared_ptr<PluginResponse>(new JobNetworkResponse(message));
      case ClusterInfoResponse::kType:
         return boost::shared_ptr<PluginResponse>(new ClusterInfoResponse(message));
      default:
         core::log::logErrorMessage("Invalid message type received: " +
                                       core::safe_convert::numberToString(type, true),
                                    ERROR_LOCATION);
         return boost::shared_ptr<PluginResponse>();
   }
}

// ---------------------------------------------------------------- error

std::ostream& operator<<(std::ostream& os, ErrorCode code)
{
   // Prints the number, not a name. The cast also matters for termination: streaming code itself
   // would call this operator again without end.
   return os << static_cast<int>(code);
}

ErrorResponse::ErrorResponse(uint64_t requestId, uint64_t responseId, ErrorCode errorCode,
                             const std::string& errorMessage)
   : PluginResponse(kType, requestId, responseId), errorCode_(static_cast<int>(errorCode)),
     errorMessage_(errorMessage)
{
   body_["errorCode"] = errorCode_;
   body_["errorMessage"] = errorMessage;
}

// The code is kept as an int, so a received number is stored unchanged even if ErrorCode has no
// enumerator for it. It stays 0 if the read fails.
ErrorResponse::ErrorResponse(const core::json::Object& message)
   : PluginResponse(message), errorCode_(0)
{
   checkRead(
      core::json::readObject(message, "errorCode", errorCode_, "errorMessage", errorMessage_),
      ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- heartbeat

HeartbeatResponse::HeartbeatResponse() : PluginResponse(kType, 0, 0) {}

// Uses the base overload that checks nothing, so messageType is the one required member and
// responseId_ stays 0 whatever the message holds.
HeartbeatResponse::HeartbeatResponse(const core::json::Object& message)
   : PluginResponse(message, false)
{
   checkRead(core::json::readObject(message, "messageType", messageType_), ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- bootstrap

BootstrapResponse::BootstrapResponse(uint64_t requestId, uint64_t responseId)
   : PluginResponse(kType, requestId, responseId), major_(2), minor_(0), patch_(0)
{
   // Filled from the fields set in the initialiser list, so the JSON and the object report the
   // same version, here 2.0.0.
   core::json::Object version;
   version["major"] = major_;
   version["minor"] = minor_;
   version["patch"] = patch_;
   body_["version"] = version;
}

BootstrapResponse::BootstrapResponse(const core::json::Object& message)
   : PluginResponse(message), major_(0), minor_(0), patch_(0)
{
   core::json::Object version;
   // Going on after a failure would look for the numbers in an empty object and log a second error
   // for the same cause. The three fields stay 0 in that case.
   if (!checkRead(core::json::readObject(message, "version", version), ERROR_LOCATION, valid_))
      return;
   checkRead(core::json::readObject(version, "major", major_, "minor", minor_, "patch", patch_),
             ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- job state

// The job list is built once, in the body, and jobs_ is a view of it: the
// body is never changed afterwards.
JobStateResponse::JobStateResponse(uint64_t requestId, uint64_t responseId,
                                   const core::json::Object& job)
   : PluginResponse(kType, requestId, responseId), jobs_(storeJobs(core::json::Array()))
{
   // jobs_ refers to the array inside body_, so this one call also adds the job to the JSON. If
   // jobs_ were a detached copy, the body would keep its empty list.
   jobs_.push_back(job);
}

// summaries_ stays empty in a built response; the reading constructor is what fills it.
JobStateResponse::JobStateResponse(uint64_t requestId, uint64_t responseId,
                                   const core::json::Array& jobs)
   : PluginResponse(kType, requestId, responseId), jobs_(storeJobs(jobs))
{}

// Runs in the initialiser list, when the base and its body_ are ready but members of this class
// declared after jobs_ are not yet constructed. It must therefore keep to base state.
core::json::Array JobStateResponse::storeJobs(const core::json::Array& jobs)
{
   body_["jobs"] = jobs;
   // Fetched back from body_ instead of returning the parameter, so that the result refers to the
   // stored list.
   return body_["jobs"].getArray();
}

JobStateResponse::JobStateResponse(const core::json::Object& message) : PluginResponse(message)
{
   if (!checkRead(core::json::readObject(message, "jobs", jobs_), ERROR_LOCATION, valid_))
      return;

   for (core::json::Array::Iterator it = jobs_.begin(); it != jobs_.end(); ++it)
   {
      core::json::Value element = *it;
      // An element that isn't an object invalidates the whole response, unlike an object whose id
      // can't be read. Summaries collected before it remain in place.
      if (!element.isObject())
      {
         core::log::logErrorMessage("Received invalid job object array", ERROR_LOCATION);
         valid_ = false;
         return;
      }

      // An unreadable job ends the list; the response itself stays valid.
      Job job(element.getObject());
      // Job has already logged the cause. If the second of three jobs has no id, summaries_ ends
      // with one entry while jobs_ still holds all three.
      if (!job.isValid())
         return;
      summaries_.push_back(job);
   }
}

// ---------------------------------------------------------------- job control

JobControlResponse::JobControlResponse(uint64_t requestId, uint64_t responseId,
                                       const std::string& statusMessage, bool operationComplete)
   : PluginResponse(kType, requestId, responseId), statusMessage_(statusMessage),
     operationComplete_(operationComplete)
{
   body_["statusMessage"] = statusMessage;
   body_["operationComplete"] = operationComplete;
}

JobControlResponse::JobControlResponse(const core::json::Object& message)
   : PluginResponse(message), operationComplete_(false)
{
   // Both members are required. operationComplete_ starts as false, so a message lacking them does
   // not pass for a finished operation.
   checkRead(core::json::readObject(message, "statusMessage", statusMessage_, "operationComplete",
                                    operationComplete_),
             ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- job output

JobOutputResponse::JobOutputResponse(uint64_t requestId, uint64_t responseId,
                                     const core::json::Object& output, bool complete)
   : PluginResponse(kType, requestId, responseId), seqId_(0), complete_(complete)
{
   body_["complete"] = complete;
   // The output's members land at the top level, where the reading constructor looks for seqId,
   // output and outputType. They go to the body alone: seqId_ stays 0 in a built response,
   // whatever the output object holds.
   insertMembers(output);
}

// For callers that no longer need output, whose values are moved into the body. Inside the
// constructor the named parameter is an lvalue, so it binds to the plain reference of takeMembers
// without std::move.
JobOutputResponse::JobOutputResponse(uint64_t requestId, uint64_t responseId,
                                     core::json::Object&& output, bool complete)
   : PluginResponse(kType, requestId, responseId), seqId_(0), complete_(complete)
{
   body_["complete"] = complete;
   takeMembers(output);
}

JobOutputResponse::JobOutputResponse(const core::json::Object& message)
   : PluginResponse(message), seqId_(0), complete_(false)
{
   // Three independent reads: each failure is logged on its own.
   checkRead(core::json::readObject(message, "seqId", seqId_, "complete", complete_),
             ERROR_LOCATION, valid_);
   // Both strings default to empty, so a message with just seqId and complete beside its envelope
   // is valid, for instance one that ends a stream without more text.
   checkRead(core::json::readObject(message, "output", std::string(), output_), ERROR_LOCATION,
             valid_);
   checkRead(core::json::readObject(message, "outputType", std::string(), outputType_),
             ERROR_LOCATION, valid_);
}

// ---------------------------------------------------------------- network

JobNetworkResponse::JobNetworkResponse(uint64_t requestId, uint64_t responseId,
                                       const std::string& host,
                                       const std::vector<std::string>& ipAddresses)
   : PluginResponse(kType, requestId, responseId), host_(host), ipAddresses_(ipAddresses)
{
   body_["host"] = host;
   body_["ipAddresses"] = core::json::toJsonArray(ipAddresses);
}

JobNetworkResponse::JobNetworkResponse(const core::json::Object& message) : PluginResponse(message)
{
   core::json::Array addresses;
   if (!checkRead(core::json::readObject(message, "ipAddresses", addresses, "host", host_),
                  ERROR_LOCATION, valid_))
      return;

   // Each element is checked before the conversion, so ipAddresses_ stays empty if one of them
   // isn't a string: ["a", 5] fails at the 5 and "a" is not kept.
   for (core::json::Array::Iterator it = addresses.begin(); it != addresses.end(); ++it)
   {
      if (!(*it).isString())
      {
         core::log::logError(
            core::Error(boost::system::error_code(9, core::json::jsonRpcCategory()),
                        ERROR_LOCATION),
            ERROR_LOCATION);
         valid_ = false;
         return;
      }
   }

   // A conversion that still fails is logged with code 10 where the loop above uses 9, so the log
   // tells the two failures apart.
   if (!addresses.toVectorString(&ipAddresses_))
   {
      core::log::logError(
         core::Error(boost::system::error_code(10, core::json::jsonRpcCategory()), ERROR_LOCATION),
         ERROR_LOCATION);
      valid_ = false;
   }
}

// ---------------------------------------------------------------- cluster info

ClusterInfoResponse::ClusterInfoResponse(uint64_t requestId, uint64_t responseId,
                                         bool supportsContainers, const core::json::Array& queues,
                                         const core::json::Array& config,
                                         const core::json::Array& resourceLimits,
                                         const core::json::Array& placementConstraints)
   : PluginResponse(kType, requestId, responseId)
{
   // Written without conditions, so empty lists appear as "queues": [] and the like. The
   // constructor below drops an empty queue list instead.
   body_["supportsContainers"] = supportsContainers;
   body_["queues"] = queues;
   body_["config"] = config;
   body_["resourceLimits"] = resourceLimits;
   body_["placementConstraints"] = placementConstraints;
}

ClusterInfoResponse::ClusterInfoResponse(uint64_t requestId, uint64_t responseId,
                                         bool supportsContainers, const core::json::Array& queues,
                                         const core::json::Array& config,
                                         const core::json::Array& resourceLimits,
                                         const core::json::Array& images,
                                         const std::string& defaultImage, bool allowUnknownImages,
                                         const core::json::Array& placementConstraints)
   : PluginResponse(kType, requestId, responseId)
{
   body_["supportsContainers"] = supportsContainers;
   // queues, images and defaultImage are left out when empty, while the other members are written
   // regardless. With no images and no default image, the body still has "allowUnknownImages", so
   // a receiver can't take that member as a sign that images are listed.
   if (!queues.isEmpty())
      body_["queues"] = queues;
   body_["config"] = config;
   body_["resourceLimits"] = resourceLimits;
   body_["placementConstraints"] = placementConstraints;
   if (!images.isEmpty())
      body_["images"] = images;
   if (!defaultImage.empty())
      body_["defaultImage"] = defaultImage;
   body_["allowUnknownImages"] = allowUnknownImages;
}

// Reads and checks just the envelope. The cluster members get no typed fields here and are found
// in body_, which the base assigned from the message.
ClusterInfoResponse::ClusterInfoResponse(const core::json::Object& message)
   : PluginResponse(message)
{}

// ---------------------------------------------------------------- stream responses

MultiStreamResponse::MultiStreamResponse(int messageType, uint64_t responseId,
                                         const std::vector<StreamSequence>& sequences)
   : PluginResponse(messageType, 0, responseId), sequences_(sequences)
{
   // Each entry pairs a request with its own sequence number, so one response can serve several
   // requests: request 7 at 3 and request 9 at 1 give [{"seqId": 3, "requestId": 7}, {"seqId": 1,
   // "requestId": 9}]. An empty vector gives an empty list, not an absent member.
   core::json::Array array;
   for (const StreamSequence& sequence : sequences)
   {
      core::json::Object object;
      object["seqId"] = sequence.seqId;
      object["requestId"] = sequence.requestId;
      array.push_back(object);
   }
   body_["sequences"] = array;
}

MultiStreamResponse::MultiStreamResponse(const core::json::Object& message)
   : PluginResponse(message)
{
   core::json::Array array;
   // The list is required, though it may be empty. On failure sequences_ stays empty, and the
   // constructors of derived classes still go on to read their own members.
   if (!checkRead(core::json::readObject(message, "sequences", array), ERROR_LOCATION, valid_))
      return;

   for (core::json::Array::Iterator it = array.begin(); it != array.end(); ++it)
   {
      core::json::Value element = *it;
      if (!element.isObject())
      {
         core::log::logErrorMessage("Received invalid stream sequence object", ERROR_LOCATION);
         valid_ = false;
         return;
      }

      StreamSequence sequence;
      // Reading stops at the first bad entry, and the response becomes invalid. Entries before it
      // stay in sequences_, so its size alone doesn't show that the list was complete.
      if (!checkRead(core::json::readObject(element.getObject(), "requestId", sequence.requestId,
                                            "seqId", sequence.seqId),
                     ERROR_LOCATION, valid_))
         return;
      sequences_.push_back(sequence);
   }
}

JobStatusResponse::JobStatusResponse(uint64_t responseId,
                                     const std::vector<StreamSequence>& sequences,
                                     const core::json::Object& status)
   : MultiStreamResponse(kType, responseId, sequences)
{
   // The status members join the envelope at the top level, where the reading constructor expects
   // id, name and status. The typed fields id_, name_ and status_ are not filled from them.
   insertMembers(status);
}

JobStatusResponse::JobStatusResponse(const core::json::Object& message)
   : MultiStreamResponse(message)
{
   // Runs even if the sequences could not be read, so one message can log a failure for each. All
   // three members are required.
   checkRead(core::json::readObject(message, "id", id_, "name", name_, "status", status_),
             ERROR_LOCATION, valid_);
}

JobResourceUtilizationResponse::JobResourceUtilizationResponse(
   uint64_t responseId, bool complete, const std::vector<StreamSequence>& sequences,
   const core::json::Object& data)
   : MultiStreamResponse(kType, responseId, sequences), complete_(complete)
{
   body_["complete"] = complete;
   // The data's members are merged beside "complete" and "sequences". They have no typed fields in
   // this constructor, which sets complete_ alone.
   insertMembers(data);
}

JobResourceUtilizationResponse::JobResourceUtilizationResponse(const core::json::Object& message)
   : MultiStreamResponse(message), complete_(false)
{
   // Only complete is checked here. The utilisation values are not read into fields and remain
   // reachable through body_.
   checkRead(core::json::readObject(message, "complete", complete_), ERROR_LOCATION, valid_);
}

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
