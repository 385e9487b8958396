/*
 * PluginRequest.hpp
 *
 * The launcher's requests: the envelope shared by all (request id, user
 * names), one class per request type 0 to 9 with its members, the factory
 * that reads a received JSON object into the right class, and the writing
 * constructors of the launcher's side.
 *
 * A received request is made and validated on one thread and is read-only
 * afterwards; handlers may keep it (boost::shared_ptr) and read it from any
 * thread. It keeps a handle on the received object's document instead of a
 * copy: whoever hands an object to fromJson or a reading constructor gives
 * it up and changes it no more.
 */
#ifndef JOB_LAUNCHER_PLUGINS_PLUGIN_REQUEST_HPP
#define JOB_LAUNCHER_PLUGINS_PLUGIN_REQUEST_HPP

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <job_launcher/plugins/PluginMessage.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {

enum class JobControlOperation : int
{
   SUSPEND = 0,
   RESUME = 1,
   STOP = 2,
   KILL = 3,
   CANCEL = 4
};

enum class JobOutputType : int
{
   STDOUT = 0,
   STDERR = 1,
   BOTH = 2
};

// Names of the two enumerations, in both directions.
extern const std::map<std::string, int> kJobControlOperationByName;
extern const std::map<int, std::string> kJobControlOperationNames;
extern const std::map<std::string, int> kJobOutputTypeByName;
extern const std::map<int, std::string> kJobOutputTypeNames;

class PluginRequest : public PluginMessage
{
public:
   // The request of the object's type, or empty (logged) when the type is
   // missing, not an integer or not 0 to 9. The result may still be invalid.
   static boost::shared_ptr<PluginRequest> fromJson(const core::json::Object& message);

   const std::string& getRequestUsername() const { return requestUsername_; }
   const std::string& getUsername() const { return username_; }

protected:
   explicit PluginRequest(const core::json::Object& message);
   PluginRequest(int messageType, uint64_t requestId, const std::string& requestUsername,
                 const std::string& username);

   std::string requestUsername_;
   std::string username_;
};

class HeartbeatRequest : public PluginRequest
{
public:
   static constexpr int kType = 0;

   explicit HeartbeatRequest(const core::json::Object& message);
   HeartbeatRequest();

   int messageType() const override { return kType; }
};

class BootstrapRequest : public PluginRequest
{
public:
   static constexpr int kType = 1;

   explicit BootstrapRequest(const core::json::Object& message);
   BootstrapRequest();

   int messageType() const override { return kType; }

   int getMajorVersion() const { return major_; }
   int getMinorVersion() const { return minor_; }
   int getPatchVersion() const { return patch_; }

private:
   int major_;
   int minor_;
   int patch_;
};

class SubmitJobRequest : public PluginRequest
{
public:
   static constexpr int kType = 2;

   explicit SubmitJobRequest(const core::json::Object& message);
   SubmitJobRequest(uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const core::json::Object& job);

   int messageType() const override { return kType; }

   const core::json::Object& getJobObject() const { return job_; }

private:
   // The "job" member of the message; when it cannot be read the error is
   // logged, *valid cleared and an empty object returned.
   static core::json::Object readJobMember(const core::json::Object& message, bool* valid);

   core::json::Object job_;
};

// The members of the requests that address one job.
class JobIdRequest : public PluginRequest
{
public:
   const std::string& getEncodedJobId() const { return encodedJobId_; }
   const std::string& getJobId() const { return jobId_; }

protected:
   // Reads "encodedJobId" and "jobId"; a failure is logged and clears the
   // valid flag, and jobIdsRead_ tells the subclass whether to read on.
   explicit JobIdRequest(const core::json::Object& message);
   JobIdRequest(int messageType, uint64_t requestId, const std::string& requestUsername,
                const std::string& username, const std::string& encodedJobId,
                const std::string& jobId);

   bool jobIdsRead_;

private:
   std::string encodedJobId_;
   std::string jobId_;
};

class JobStateRequest : public JobIdRequest
{
public:
   static constexpr int kType = 3;

   explicit JobStateRequest(const core::json::Object& message);
   JobStateRequest(uint64_t requestId, const std::string& requestUsername,
                   const std::string& username, const std::string& encodedJobId,
                   const std::string& jobId, const boost::optional<std::set<std::string>>& fields,
                   const boost::optional<std::vector<std::string>>& tags,
                   const boost::optional<std::string>& startTime,
                   const boost::optional<std::string>& endTime,
                   const boost::optional<std::vector<std::string>>& statuses);

   int messageType() const override { return kType; }

   const boost::optional<std::set<std::string>>& getFieldSet() const { return fields_; }
   const boost::optional<std::vector<std::string>>& getTags() const { return tags_; }
   const boost::optional<std::string>& getStartTime() const { return startTime_; }
   const boost::optional<std::string>& getEndTime() const { return endTime_; }
   const boost::optional<std::vector<std::string>>& getStatuses() const { return statuses_; }

private:
   boost::optional<std::set<std::string>> fields_;
   boost::optional<std::vector<std::string>> tags_;
   boost::optional<std::string> startTime_;
   boost::optional<std::string> endTime_;
   boost::optional<std::vector<std::string>> statuses_;
};

// The requests about one job that the launcher may cancel: they carry the
// "cancel" member right after the job ids.
class CancellableJobRequest : public JobIdRequest
{
public:
   bool isCancelRequest() const { return cancel_; }

protected:
   // Reads "cancel" once the job ids are read; a failure is logged, clears
   // the valid flag, and leaves cancelRead_ false so the subclass stops.
   explicit CancellableJobRequest(const core::json::Object& message);
   CancellableJobRequest(int messageType, uint64_t requestId, const std::string& requestUsername,
                         const std::string& username, const std::string& encodedJobId,
                         const std::string& jobId, bool cancel);

   bool cancelRead_;

private:
   bool cancel_;
};

class JobStatusRequest : public CancellableJobRequest
{
public:
   static constexpr int kType = 4;

   explicit JobStatusRequest(const core::json::Object& message);
   JobStatusRequest(uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const std::string& encodedJobId,
                    const std::string& jobId, bool cancel);

   int messageType() const override { return kType; }
};

class JobControlRequest : public JobIdRequest
{
public:
   static constexpr int kType = 5;

   explicit JobControlRequest(const core::json::Object& message);
   JobControlRequest(uint64_t requestId, const std::string& requestUsername,
                     const std::string& username, const std::string& encodedJobId,
                     const std::string& jobId, JobControlOperation operation);

   int messageType() const override { return kType; }

   // Not checked against the enumeration: the control handler judges it.
   JobControlOperation getOperation() const { return static_cast<JobControlOperation>(operation_); }

private:
   int operation_;
};

class JobOutputRequest : public CancellableJobRequest
{
public:
   static constexpr int kType = 6;

   explicit JobOutputRequest(const core::json::Object& message);
   // The cancelling form: no "outputType" is written.
   JobOutputRequest(uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const std::string& encodedJobId,
                    const std::string& jobId, bool cancel);
   JobOutputRequest(uint64_t requestId, const std::string& requestUsername,
                    const std::string& username, const std::string& encodedJobId,
                    const std::string& jobId, JobOutputType outputType);

   int messageType() const override { return kType; }

   JobOutputType getOutputType() const { return static_cast<JobOutputType>(outputType_); }

private:
   int outputType_;
};

class JobResourceUtilizationRequest : public CancellableJobRequest
{
public:
   static constexpr int kType = 7;

   explicit JobResourceUtilizationRequest(const core::json::Object& message);
   JobResourceUtilizationRequest(uint64_t requestId, const std::string& requestUsername,
                                 const std::string& username, const std::string& encodedJobId,
                                 const std::string& jobId, bool cancel);

   int messageType() const override { return kType; }
};

class JobNetworkRequest : public JobIdRequest
{
public:
   static constexpr int kType = 8;

   explicit JobNetworkRequest(const core::json::Object& message);
   JobNetworkRequest(uint64_t requestId, const std::string& requestUsername,
                     const std::string& username, const std::string& encodedJobId,
                     const std::string& jobId);

   int messageType() const override { return kType; }
};

class ClusterInfoRequest : public PluginRequest
{
public:
   static constexpr int kType = 9;

   explicit ClusterInfoRequest(const core::json::Object& message);
   ClusterInfoRequest(uint64_t requestId, const std::string& requestUsername,
                      const std::string& username);

   int messageType() const override { return kType; }
};

} // namespace plugins
} // namespace job_launcher
} // namespace tavrind

#endif
