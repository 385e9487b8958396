/*
 * ApiFixture.hpp
 *
 * The Kubernetes Api as the program runs it, on the fake API server: built
 * and initialised (its watches open), with the framework's fake
 * communicator on the launcher side, whose three pool threads run the
 * Api's I/O context, and user profiles read from a file written for the
 * test. Requests go in as JSON text; every response is recorded. The job
 * status notifier and repository are reachable, so that a test can move a
 * job's status itself. Used from the test's thread; the destructor stops
 * the pool before anything is torn down.
 */
#ifndef KUBERNETES_TESTS_API_FIXTURE_HPP
#define KUBERNETES_TESTS_API_FIXTURE_HPP

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/Api.hpp>
#include <job_launcher/impls/kubernetes/UserProfiles.hpp>

#include <test_support/TempDir.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>

#include "FakeCommunicator.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// The Api with the framework's state open to the test.
class InspectableApi : public Api
{
public:
   using Api::Api;
   using ApiBase::jobRepository_;
   using ApiBase::jobStatusNotifier_;
};

// The account the tests run as: the profiles' "*" section applies to it.
inline std::string currentUserName()
{
   const struct passwd* entry = ::getpwuid(::geteuid());
   return entry ? entry->pw_name : std::string();
}

// True once the condition holds, checked every few milliseconds for at
// most the time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   while (!condition())
   {
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   return true;
}

class ApiFixture
{
public:
   // Without an API URL the Api talks to the fake.
   explicit ApiFixture(const std::string& profiles = std::string(),
                       const std::string& apiUrl = std::string(),
                       const boost::posix_time::time_duration& jobExpiry = boost::posix_time::hours(24))
      : communicator(boost::make_shared<FakeCommunicator>()), userProfiles(boost::make_shared<UserProfiles>())
   {
      const std::string profilesFile = dir.file("launcher.kubernetes.profiles.conf");
      std::ofstream(profilesFile) << profiles;
      core::Error error = userProfiles->load(profilesFile);
      EXPECT_FALSE(error) << error.asString();

      api = boost::make_shared<InspectableApi>(apiUrl.empty() ? cluster.apiUrl() : apiUrl,
                                               cluster.options().token,
                                               cluster.options().namespaceName,
                                               true,
                                               "",
                                               500,
                                               300,
                                               jobExpiry,
                                               boost::posix_time::hours(1),
                                               userProfiles,
                                               communicator);
   }

   ~ApiFixture()
   {
      communicator->stop();
      communicator->wait();
   }

   // Initialises the Api and starts the pool; false when init failed.
   core::Error start()
   {
      core::Error error = api->init();
      if (!error)
         error = communicator->start();
      return error;
   }

   // Starts and expects it to work.
   void started()
   {
      core::Error error = start();
      ASSERT_FALSE(error) << error.asString();
   }

   // Submits the job (JSON text) for the user and returns the first
   // response sent after it.
   core::json::Object submit(const std::string& job, const std::string& user = currentUserName())
   {
      communicator->take();
      communicator->call(makeRequest<plugins::SubmitJobRequest>(
         R"({"messageType":2,"requestId":)" + std::to_string(++requestId_) + R"(,"username":")" + user +
         R"(","job":)" + job + "}"));
      std::vector<core::json::Object> responses = communicator->waitForResponses(1);
      EXPECT_EQ(1u, responses.size()) << job;
      return responses.empty() ? core::json::Object() : responses[0];
   }

   // The job the Api keeps under the id, or none.
   JobPtr job(const std::string& id) const { return api->jobRepository_->getJob(id, "*"); }

   size_t jobCount() const { return api->jobRepository_->getJobs("*").size(); }

   void setStatus(const JobPtr& job, const std::string& status, const std::string& message = std::string())
   {
      JobLock lock = job->lock();
      api->jobStatusNotifier_->updateJobStatus(lock, job, status, message,
                                               boost::posix_time::microsec_clock::universal_time());
   }

   // Requests to the fake API server of the method whose target holds the text.
   size_t requestsTo(const std::string& method, const std::string& text)
   {
      size_t count = 0;
      for (const test::http::RecordedRequest& request : cluster.server().requests())
         count += request.method == method && request.target.find(text) != std::string::npos;
      return count;
   }

   test::TempDir dir;
   test::kubernetes::FakeKubernetesApi cluster;
   boost::shared_ptr<FakeCommunicator> communicator;
   boost::shared_ptr<UserProfiles> userProfiles;
   boost::shared_ptr<InspectableApi> api;

private:
   uint64_t requestId_ = 0;
};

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

inline int errorCode(core::json::Object response)
{
   return response["errorCode"].isInt() ? response["errorCode"].getInt() : -1;
}

inline std::string errorMessage(core::json::Object response)
{
   return response["errorMessage"].isString() ? response["errorMessage"].getString() : std::string();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
