/*
 * ApiFixture.hpp
 *
 * A Kubernetes Api as the program runs it: on a fake communicator and the
 * fake API server, with the profiles a test loads. start() runs init (and
 * with it the rebuild from the cluster) on the test's thread, then starts
 * the communicator's pool, as the program does. Requests go through the
 * framework's handlers as the launcher's would; the communicator records
 * the responses. The process's own account is the requesting user.
 *
 * Jobs can be put into the cluster as an earlier run of the plugin left
 * them (a batch Job made from a launcher job, its pods, its Service), or
 * submitted; the repository and notifier are reachable for the checks, and
 * a test may move a job's status itself.
 *
 * Used from the test's thread. The destructor stops and joins the pool
 * before the Api goes, so no handler runs while it is torn down.
 */
#ifndef KUBERNETES_TESTS_API_FIXTURE_HPP
#define KUBERNETES_TESTS_API_FIXTURE_HPP

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

#include "api/Api.hpp"
#include "objects/KubernetesJobObject.hpp"
#include "objects/UserProfiles.hpp"

#include "Eventually.hpp"
#include "KubernetesJobTestSupport.hpp"

#include <test_support/FakeCommunicator.hpp>
#include <test_support/Latch.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace test {

// The Api with its repository and notifier in reach of the test.
class TestedKubernetesApi : public job_launcher::impls::kubernetes::Api
{
public:
   using Api::Api;

   const job_launcher::impls::JobRepositoryPtr& repository() const { return jobRepository_; }
   const job_launcher::impls::JobStatusNotifierPtr& notifier() const { return jobStatusNotifier_; }
   using Api::kubernetesApi;
   using Api::refusedSubmissions;
   using Api::setCreationSettling;
   using Api::setDeletionRetries;
};

class ApiFixture
{
public:
   ApiFixture() : communicator(boost::make_shared<FakeCommunicator>())
   {
      core::system::User account;
      core::Error error = core::system::User::getCurrentUser(account);
      EXPECT_FALSE(error) << error.asString();
      userName = account.getUsername();
   }

   ~ApiFixture()
   {
      communicator->stop();
      communicator->wait();
      api.reset();
   }

   // Before start: the profiles file's text.
   void loadProfiles(const std::string& text)
   {
      const std::string path = dir.file("launcher.kubernetes.profiles.conf");
      std::ofstream(path) << text;
      core::Error error = profiles->load(path);
      EXPECT_FALSE(error) << error.asString();
   }

   // Builds the Api, on the fake's URL unless another is given; nothing
   // runs yet.
   void create(const boost::posix_time::time_duration& jobExpiry = boost::posix_time::hours(24),
               const std::string& apiUrl = std::string())
   {
      api = boost::make_shared<TestedKubernetesApi>(
         apiUrl.empty() ? cluster.apiUrl() : apiUrl, cluster.options().token,
         cluster.options().namespaceName, true, "", 500, 0, jobExpiry, boost::posix_time::hours(1),
         profiles, communicator);
      // A creation of unknown outcome is looked for again within
      // milliseconds, not a minute, and so is a refused Job or a left
      // Service whose deletion failed.
      api->setCreationSettling(settling);
      api->setDeletionRetries({std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
      api->keepRefusedSubmissionsIn(refusedFile());
   }

   // Where the Api keeps the refused submissions across a restart.
   std::string refusedFile() const { return dir.file("refused-submissions.json"); }

   // init, and the pool once it has succeeded.
   core::Error start(
      const boost::posix_time::time_duration& jobExpiry = boost::posix_time::hours(24))
   {
      create(jobExpiry);
      core::Error error = api->init();
      if (!error)
         error = communicator->start();
      return error;
   }

   // A batch Job as an earlier run submitted it, named `name`, from the
   // members of a launcher job's JSON form (the user is the test's).
   core::json::Object putClusterJob(const std::string& name, const std::string& members = "")
   {
      std::string json = R"({"name":")" + name + R"(","user":")" + userName +
                         R"(","command":"sleep","container":{"image":"img"})";
      if (!members.empty())
         json += "," + members;
      json += "}";
      core::json::Object object;
      core::Error error = job_launcher::impls::kubernetes::jobToKubernetesJobObject(
         jobFromJson(json), 1.0, 1.0, &object);
      EXPECT_FALSE(error) << error.asString();
      core::json::Object metadata = object["metadata"].getObject();
      (void)metadata.erase("generateName"); // the name is the one the cluster gave
      metadata["name"] = name;
      object["metadata"] = metadata;
      return cluster.put(kubernetes::Resource::Jobs, object);
   }

   core::json::Object putPod(const std::string& name, const std::string& jobName,
                             const std::string& phase)
   {
      return cluster.put(kubernetes::Resource::Pods, kubernetes::podObject(name, jobName, phase));
   }

   // The request's JSON text with the members every request has.
   std::string request(int type, uint64_t requestId, const std::string& members = "") const
   {
      std::string json = R"({"messageType":)" + std::to_string(type) + R"(,"requestId":)" +
                         std::to_string(requestId) + R"(,"username":")" + userName +
                         R"(","requestUsername":")" + userName + "\"";
      if (!members.empty())
         json += "," + members;
      return json + "}";
   }

   // A request that names the job.
   std::string jobRequest(int type, uint64_t requestId, const std::string& jobId,
                          const std::string& members = "") const
   {
      return request(type, requestId,
                     R"("encodedJobId":"e","jobId":")" + jobId + "\"" +
                        (members.empty() ? "" : "," + members));
   }

   template<typename Request>
   void send(const std::string& json)
   {
      communicator->call(makeRequest<Request>(json));
   }

   // The responses so far, once there are at least `count`.
   std::vector<core::json::Object> waitForResponses(size_t count)
   {
      std::vector<core::json::Object> responses = communicator->waitForResponses(count);
      EXPECT_GE(responses.size(), count);
      return responses;
   }

   job_launcher::impls::JobPtr job(const std::string& id) const
   {
      return api->repository()->getJob(id, "*");
   }

   // Submits the job (its JSON text) for the user (the test's by default)
   // and returns the first response sent after it.
   core::json::Object submit(const std::string& job, const std::string& user = std::string())
   {
      communicator->take();
      const std::string name = user.empty() ? userName : user;
      send<job_launcher::plugins::SubmitJobRequest>(
         R"({"messageType":2,"requestId":)" + std::to_string(++submissions_) + R"(,"username":")" +
         name + R"(","job":)" + job + "}");
      std::vector<core::json::Object> responses = waitForResponses(1);
      return responses.empty() ? core::json::Object() : responses[0];
   }

   // Moves the job to the status as the watcher would.
   void setStatus(const job_launcher::impls::JobPtr& job, const std::string& status,
                  const std::string& message = std::string())
   {
      job_launcher::impls::JobLock lock = job->lock();
      api->notifier()->updateJobStatus(lock, job, status, message,
                                       boost::posix_time::microsec_clock::universal_time());
   }

   // True once the job has the status (bounded).
   bool waitForStatus(const std::string& id, const std::string& status)
   {
      job_launcher::impls::JobPtr found = job(id);
      if (!found)
         return false;
      // Shared with the callback, which may still run on a pool thread
      // while the subscription ends.
      auto reached = std::make_shared<Latch>(1);
      job_launcher::impls::JobStatusNotifier::SubscriptionPtr subscription =
         api->notifier()->subscribe(
            id, [reached, status](const job_launcher::impls::JobPtr&,
                                  const job_launcher::impls::JobStatusChange& change) {
               if (change.status == status)
                  reached->countDown();
            });
      {
         job_launcher::impls::JobLock lock = found->lock();
         if (found->status == status)
            return true;
      }
      return reached->waitFor();
   }

   kubernetes::FakeKubernetesApi cluster;
   // Before create: when the look-ups of a creation of unknown outcome run.
   job_launcher::impls::kubernetes::CreationSettling settling{
      {boost::posix_time::milliseconds(0), boost::posix_time::milliseconds(30),
       boost::posix_time::milliseconds(80)}};
   TempDir dir;
   boost::shared_ptr<job_launcher::impls::kubernetes::UserProfiles> profiles =
      boost::make_shared<job_launcher::impls::kubernetes::UserProfiles>();
   boost::shared_ptr<FakeCommunicator> communicator;
   boost::shared_ptr<TestedKubernetesApi> api;
   std::string userName;

private:
   uint64_t submissions_ = 0;
};

inline size_t requestCount(kubernetes::FakeKubernetesApi& cluster, const std::string& method,
                           const std::string& targetPart)
{
   size_t count = 0;
   for (const http::RecordedRequest& request : cluster.server().requests())
      count += request.method == method && request.target.find(targetPart) != std::string::npos;
   return count;
}

// A runnable job with an image, and further members (JSON text).
inline std::string runnableJob(const std::string& members = std::string())
{
   return R"({"name":"j","command":"ls","container":{"image":"img"})" +
          (members.empty() ? std::string() : "," + members) + "}";
}

// The one job of a job-state response (empty otherwise), and the code and
// message of an error response (-1 and empty otherwise).
inline core::json::Object respondedJob(core::json::Object response)
{
   if (!response["jobs"].isArray() || response["jobs"].getArray().getSize() != 1)
      return core::json::Object();
   return response["jobs"].getArray()[0].getObject();
}

// What errorCode gives for a response that is not an error response.
constexpr job_launcher::plugins::ErrorCode kNoErrorCode =
   static_cast<job_launcher::plugins::ErrorCode>(-1);

inline job_launcher::plugins::ErrorCode errorCode(core::json::Object response)
{
   return response["errorCode"].isInt()
             ? static_cast<job_launcher::plugins::ErrorCode>(response["errorCode"].getInt())
             : kNoErrorCode;
}

inline std::string errorMessage(core::json::Object response)
{
   return response["errorMessage"].isString() ? response["errorMessage"].getString()
                                              : std::string();
}

} // namespace test
} // namespace tavrind

#endif
