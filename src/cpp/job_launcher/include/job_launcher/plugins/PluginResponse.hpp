/*
 * PluginResponse.hpp
 *
 * The plugin's responses to the launcher. A writing constructor builds the
 * whole JSON body at once, its members in wire order; a reading constructor
 * reads a response back from its JSON object (the launcher's side), logging
 * what it cannot read and clearing the valid flag instead of throwing.
 *
 * A response is a short-lived value used by one thread at a time.
 */
#ifndef JOB_LAUNCHER_PLUGINS_PLUGIN_RESPONSE_HPP
#define JOB_LAUNCHER_PLUGINS_PLUGIN_RESPONSE_HPP

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <job_launcher/plugins/PluginMessage.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

// The code of an error response, by what went wrong. The values are what
// the launcher reads from "errorCode" and never change.
enum class ErrorCode : int
{
   // The cluster, or a step inside the plugin, failed.
   PluginFailure = 0,
   // No handler is registered for the request's type.
   RequestNotSupported = 1,
   // The request, or the job it submits, is not acceptable.
   InvalidRequest = 2,
   // The job does not exist for the user (a job of another user included).
   JobNotFound = 3,
   JobNotRunning = 6,
   JobOutputNotFound = 7,
   // The job's status does not allow the operation.
   InvalidJobState = 8,
   // A job-control operation was tried and failed.
   JobControlFailed = 9,
   // The launcher's protocol version is not the one the plugin speaks.
   UnsupportedVersion = 10,
};

// Writes the code's number, as test failures and logs show it.
std::ostream& operator<<(std::ostream& os, ErrorCode code);

// One subscriber of a stream response.
struct StreamSequence
{
   StreamSequence() = default;
   StreamSequence(uint64_t requestId, uint64_t seqId) : requestId(requestId), seqId(seqId) {}

   uint64_t requestId = 0;
   uint64_t seqId = 0;
};

// The summary of one job in a read job-state response.
class Job
{
public:
   explicit Job(const core::json::Object& job);

   const std::string& getId() const { return id_; }
   bool isValid() const { return valid_; }

private:
   std::string id_;
   bool valid_;
};

class PluginResponse : public PluginMessage
{
public:
   // The response of the object's type, or empty (logged) when the type is
   // missing or unknown. The result may still be invalid.
   static boost::shared_ptr<PluginResponse> fromJson(const core::json::Object& message);

   uint64_t getResponseId() const { return responseId_; }

protected:
   PluginResponse(int messageType, uint64_t requestId, uint64_t responseId);
   explicit PluginResponse(const core::json::Object& message);
   // Only the deep copy of the body: for the heartbeat's own reading.
   PluginResponse(const core::json::Object& message, bool readEnvelope);

   // Inserts every member of the object into the body by name: a new name
   // is appended, a name already present takes the new value in place.
   void insertMembers(const core::json::Object& object);

   // The same, the values moved out of the object without a copy: its
   // members are left null.
   void takeMembers(core::json::Object& object);

   uint64_t responseId_;
};

class ErrorResponse : public PluginResponse
{
public:
   static constexpr int kType = -1;

   ErrorResponse(uint64_t requestId, uint64_t responseId, ErrorCode errorCode,
                 const std::string& errorMessage);
   explicit ErrorResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   ErrorCode getErrorCode() const { return static_cast<ErrorCode>(errorCode_); }
   const std::string& getErrorMessage() const { return errorMessage_; }

private:
   int errorCode_;
   std::string errorMessage_;
};

class HeartbeatResponse : public PluginResponse
{
public:
   static constexpr int kType = 0;

   HeartbeatResponse();
   explicit HeartbeatResponse(const core::json::Object& message);

   int messageType() const override { return kType; }
};

class BootstrapResponse : public PluginResponse
{
public:
   static constexpr int kType = 1;

   BootstrapResponse(uint64_t requestId, uint64_t responseId);
   explicit BootstrapResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   int getMajorVersion() const { return major_; }
   int getMinorVersion() const { return minor_; }
   int getPatchVersion() const { return patch_; }

private:
   int major_;
   int minor_;
   int patch_;
};

class JobStateResponse : public PluginResponse
{
public:
   static constexpr int kType = 2;

   JobStateResponse(uint64_t requestId, uint64_t responseId, const core::json::Object& job);
   JobStateResponse(uint64_t requestId, uint64_t responseId, const core::json::Array& jobs);
   explicit JobStateResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   const core::json::Array& getJobs() const { return jobs_; }
   const std::vector<Job>& getJobSummaries() const { return summaries_; }

private:
   // Stores a copy of the jobs as the body's "jobs" member and returns a
   // view of that member.
   core::json::Array storeJobs(const core::json::Array& jobs);

   core::json::Array jobs_;
   std::vector<Job> summaries_;
};

class JobControlResponse : public PluginResponse
{
public:
   static constexpr int kType = 4;

   JobControlResponse(uint64_t requestId, uint64_t responseId, const std::string& statusMessage,
                      bool operationComplete);
   explicit JobControlResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   const std::string& getStatusMessage() const { return statusMessage_; }
   bool isOperationComplete() const { return operationComplete_; }

private:
   std::string statusMessage_;
   bool operationComplete_;
};

class JobOutputResponse : public PluginResponse
{
public:
   static constexpr int kType = 5;

   JobOutputResponse(uint64_t requestId, uint64_t responseId, const core::json::Object& output,
                     bool complete);
   // The same, the output's members (a piece of job output among them)
   // moved into the body rather than copied.
   JobOutputResponse(uint64_t requestId, uint64_t responseId, core::json::Object&& output,
                     bool complete);
   explicit JobOutputResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   int getSeqId() const { return seqId_; }
   const std::string& getOutput() const { return output_; }
   const std::string& getOutputType() const { return outputType_; }
   bool isComplete() const { return complete_; }

private:
   int seqId_;
   std::string output_;
   std::string outputType_;
   bool complete_;
};

class JobNetworkResponse : public PluginResponse
{
public:
   static constexpr int kType = 7;

   JobNetworkResponse(uint64_t requestId, uint64_t responseId, const std::string& host,
                      const std::vector<std::string>& ipAddresses);
   explicit JobNetworkResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   const std::string& getHost() const { return host_; }
   const std::vector<std::string>& getIpAddresses() const { return ipAddresses_; }

private:
   std::string host_;
   std::vector<std::string> ipAddresses_;
};

class ClusterInfoResponse : public PluginResponse
{
public:
   static constexpr int kType = 8;

   ClusterInfoResponse(uint64_t requestId, uint64_t responseId, bool supportsContainers,
                       const core::json::Array& queues, const core::json::Array& config,
                       const core::json::Array& resourceLimits,
                       const core::json::Array& placementConstraints);
   ClusterInfoResponse(uint64_t requestId, uint64_t responseId, bool supportsContainers,
                       const core::json::Array& queues, const core::json::Array& config,
                       const core::json::Array& resourceLimits, const core::json::Array& images,
                       const std::string& defaultImage, bool allowUnknownImages,
                       const core::json::Array& placementConstraints);
   explicit ClusterInfoResponse(const core::json::Object& message);

   int messageType() const override { return kType; }
};

// The base of the responses that answer several subscribed requests at once.
class MultiStreamResponse : public PluginResponse
{
public:
   const std::vector<StreamSequence>& getSequences() const { return sequences_; }

protected:
   MultiStreamResponse(int messageType, uint64_t responseId,
                       const std::vector<StreamSequence>& sequences);
   explicit MultiStreamResponse(const core::json::Object& message);

   std::vector<StreamSequence> sequences_;
};

class JobStatusResponse : public MultiStreamResponse
{
public:
   static constexpr int kType = 3;

   JobStatusResponse(uint64_t responseId, const std::vector<StreamSequence>& sequences,
                     const core::json::Object& status);
   explicit JobStatusResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   const std::string& getId() const { return id_; }
   const std::string& getName() const { return name_; }
   const std::string& getStatus() const { return status_; }

private:
   std::string id_;
   std::string name_;
   std::string status_;
};

class JobResourceUtilizationResponse : public MultiStreamResponse
{
public:
   static constexpr int kType = 6;

   JobResourceUtilizationResponse(uint64_t responseId, bool complete,
                                  const std::vector<StreamSequence>& sequences,
                                  const core::json::Object& data);
   explicit JobResourceUtilizationResponse(const core::json::Object& message);

   int messageType() const override { return kType; }

   bool isComplete() const { return complete_; }

private:
   bool complete_;
};

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind

#endif
