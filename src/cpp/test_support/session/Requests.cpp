/*
 * Builds the JSON requests that the session script sends to the plugin, one free function for each
 * kind. Requests made for a user start from envelope(), and those about one job go on through
 * jobRequest(), before a function adds members of its own. Nothing is kept between calls, and each
 * call returns a fresh object.
 */
#include "Requests.hpp"

#include <cstdint>

namespace tavrind {
namespace test {
namespace session {

namespace {

// Numbers of the requests only. Answers have their own: the script expects 2 for a job-state
// request (3) and 8 for a cluster-information request (9).
enum RequestType
{
   kBootstrap = 1,
   kSubmitJob = 2,
   kJobState = 3,
   kJobStatus = 4,
   kJobControl = 5,
   kJobOutput = 6,
   kJobNetwork = 8,
   kClusterInfo = 9
};

const int kBothOutputs = 2;

core::json::Object envelope(RequestType type, const std::string& user)
{
   core::json::Object request;
   request["messageType"] = static_cast<int>(type);
   request["requestId"] = static_cast<uint64_t>(0);
   request["username"] = user;
   request["requestUsername"] = user;
   return request;
}

// The launcher sends an encoded form beside the id; the plugin keeps it but
// reads only the id, so the id serves as both.
core::json::Object jobRequest(RequestType type, const std::string& user, const std::string& jobId)
{
   // The common members go in first and the callers append theirs afterwards, which keeps the
   // member order that the header promises.
   core::json::Object request = envelope(type, user);
   request["encodedJobId"] = jobId;
   request["jobId"] = jobId;
   return request;
}

} // anonymous namespace

core::json::Object bootstrapRequest()
{
   // Built by hand and not through envelope(), because a bootstrap carries no user names.
   core::json::Object request;
   request["messageType"] = static_cast<int>(kBootstrap);
   request["requestId"] = static_cast<uint64_t>(0);
   core::json::Object version;
   version["major"] = 2;
   version["minor"] = 0;
   version["patch"] = 0;
   request["version"] = version;
   return request;
}

core::json::Object clusterInfoRequest(const std::string& user)
{
   return envelope(kClusterInfo, user);
}

core::json::Object submitJobRequest(const std::string& user, const core::json::Object& job)
{
   core::json::Object request = envelope(kSubmitJob, user);
   request["job"] = job;
   return request;
}

core::json::Object jobStateRequest(const std::string& user, const std::string& jobId)
{
   return jobRequest(kJobState, user, jobId);
}

core::json::Object jobStatusRequest(const std::string& user, const std::string& jobId, bool cancel)
{
   core::json::Object request = jobRequest(kJobStatus, user, jobId);
   // To end a stream, the same user and job id are sent again with true, under the request id that
   // opened it.
   request["cancel"] = cancel;
   return request;
}

core::json::Object jobControlRequest(const std::string& user, const std::string& jobId,
                                     Control operation)
{
   core::json::Object request = jobRequest(kJobControl, user, jobId);
   request["operation"] = static_cast<int>(operation);
   return request;
}

core::json::Object jobOutputRequest(const std::string& user, const std::string& jobId)
{
   core::json::Object request = jobRequest(kJobOutput, user, jobId);
   request["cancel"] = false;
   request["outputType"] = kBothOutputs;
   return request;
}

core::json::Object jobNetworkRequest(const std::string& user, const std::string& jobId)
{
   return jobRequest(kJobNetwork, user, jobId);
}

} // namespace session
} // namespace test
} // namespace tavrind
