#include <chrono>
#include <string>
#include <vector>

#include <boost/any.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "ApiFixture.hpp"
#include "ReusedJobName.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::eventually;
using test::requestCount;
using test::respondedJob;
using test::runnableJob;
using test::kubernetes::podObject;
using test::kubernetes::PodStreamRecord;
using test::kubernetes::Resource;

// Long enough for a request that a status change wrongly started to reach
// the fake API server.
const std::chrono::milliseconds kQuietTime(300);

class ApiFollowUpTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_FALSE(fixture_.start());
      // The watches open once their lists are in: only then is the cluster
      // quiet.
      for (Resource resource : {Resource::Pods, Resource::Events, Resource::Services})
         ASSERT_TRUE(fixture_.cluster.waitForWatches(resource, 1));
   }

   // Submits the job and returns the Api's job.
   JobPtr submit(const std::string& members)
   {
      Object response = fixture_.submit(runnableJob(members));
      std::string id = respondedJob(response)["id"].getString();
      EXPECT_FALSE(id.empty()) << response.write();
      return fixture_.job(id);
   }

   std::string idOf(const JobPtr& job)
   {
      JobLock lock = job->lock();
      return job->id;
   }

   // Expects that the cluster hears nothing more for a while.
   void expectNoFurtherRequests()
   {
      const size_t before = fixture_.cluster.server().requestCount();
      EXPECT_FALSE(fixture_.cluster.server().waitForRequests(before + 1, kQuietTime))
         << fixture_.cluster.server().requests().back().target;
   }

   test::ApiFixture fixture_;
};

TEST_F(ApiFollowUpTest, StandardInputIsWrittenOnceWhenThePodFirstRunsAndNoServiceIsMade)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   JobPtr job = submit(R"("stdin":"hello\nworld")");
   ASSERT_TRUE(job);
   const std::string id = idOf(job);

   // Through the pod watch: a pending pod changes nothing, a running one
   // starts the follow-up.
   fixture_.cluster.put(Resource::Pods, podObject(id + "-p", id, "Pending"));
   fixture_.cluster.put(Resource::Pods, podObject(id + "-p", id, "Running"));
   ASSERT_TRUE(fixture_.cluster.waitForPodStreamClosed(0));
   std::vector<PodStreamRecord> streams = fixture_.cluster.podStreams();
   ASSERT_EQ(1u, streams.size());
   EXPECT_EQ(id + "-p", streams[0].pod);
   EXPECT_EQ("attach", streams[0].subresource);
   EXPECT_EQ(std::vector<std::string>{std::string(1, '\0') + "hello\nworld\n"},
             streams[0].received);

   // Later changes of a running job write nothing more.
   fixture_.setStatus(job, Job::kRunning, "still running");
   expectNoFurtherRequests();
   EXPECT_EQ(1u, fixture_.cluster.podStreams().size());
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));
   EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

// A job whose Job was deleted and whose name now is another Job's, with a
// running pod listed first: the standard input goes to the pod that the
// job's own Job left, once that pod runs.
TEST_F(ApiFollowUpTest, StandardInputGoesToAPodOfTheJobsOwnKubernetesJob)
{
   JobPtr job = submit(R"("stdin":"hello")");
   ASSERT_TRUE(job);
   const std::string id = idOf(job);
   fixture_.cluster.put(Resource::Pods, podObject(id + "-p", id, "Pending"));
   test::reuseJobName(fixture_.cluster, id, id + "-a");

   fixture_.cluster.put(Resource::Pods, podObject(id + "-p", id, "Running"));
   ASSERT_TRUE(fixture_.cluster.waitForPodStreamClosed(0));
   std::vector<PodStreamRecord> streams = fixture_.cluster.podStreams();
   ASSERT_EQ(1u, streams.size());
   EXPECT_EQ(id + "-p", streams[0].pod);
}

TEST_F(ApiFollowUpTest, AServiceIsMadeForTheUnpublishedPortsAndReadBack)
{
   JobPtr job =
      submit(R"("exposedPorts":[{"targetPort":8080},{"targetPort":9090,"publishedPort":30090}])");
   ASSERT_TRUE(job);
   const std::string id = idOf(job);
   const std::string uid = boost::any_cast<std::string>(job->pluginData.at("kubernetes-uid"));

   fixture_.setStatus(job, Job::kRunning);
   ASSERT_TRUE(eventually([&] {
      JobLock lock = job->lock();
      return job->exposedPorts.at(0).publishedPort.has_value();
   }));

   // The cluster gave the one unpublished port its node port.
   std::vector<Object> services = fixture_.cluster.list(Resource::Services);
   ASSERT_EQ(1u, services.size());
   EXPECT_NE(std::string::npos, services[0]["metadata"].getObject()["name"].getString().find(uid))
      << services[0].write();
   Object spec = services[0]["spec"].getObject();
   EXPECT_EQ("NodePort", spec["type"].getString());
   EXPECT_EQ(id, spec["selector"].getObject()["job-name"].getString());
   ASSERT_EQ(1u, spec["ports"].getArray().getSize());
   Object port = spec["ports"].getArray()[0].getObject();
   EXPECT_EQ(8080, port["targetPort"].getInt());

   JobLock lock = job->lock();
   EXPECT_TRUE(job->exposedPorts.at(0).publishedPort == port["nodePort"].getInt());
   EXPECT_TRUE(job->exposedPorts.at(1).publishedPort == 30090);
   EXPECT_EQ(Job::kRunning, job->status);
   EXPECT_EQ(0u, fixture_.cluster.podStreams().size());
}

// The job's own Service may be there already when its creation is posted:
// another plugin process that follows the job too made it first, and the
// creation is answered 409 AlreadyExists. Its ports are then read from it;
// any other refusal, and a Service that is gone before it is read, is
// logged as an error and leaves the port unpublished.
TEST_F(ApiFollowUpTest, AServiceCreationThatMeetsTheJobsOwnServiceReadsItsPorts)
{
   struct Case
   {
      const char* name;
      int madeByTheOther; // Services stored by the creation that is refused
      int refusal;        // its answer
      const char* logged; // at INFO or above
      bool isError;
   };
   const std::vector<Case> cases = {
      {"made by another process", 1, 409, " exists already: its ports are read from it", false},
      {"refused otherwise", 0, 403, "Could not create kubernetes service for job: ", true},
      {"gone before it is read", 0, 409, "Could not read kubernetes service for job: ", true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      JobPtr job = submit(R"("exposedPorts":[{"targetPort":8080}])");
      ASSERT_TRUE(job);
      const std::string id = idOf(job);
      const std::string service =
         "service-" + boost::any_cast<std::string>(job->pluginData.at("kubernetes-uid"));
      test::kubernetes::FakeKubernetesApi::CreationScript script;
      script.copies = c.madeByTheOther;
      const int refusal = c.refusal;
      script.answer = [refusal](const Object&) {
         return test::http::Reply::json(
            refusal, test::kubernetes::FakeKubernetesApi::status(
                        refusal, refusal == 409 ? "AlreadyExists" : "Forbidden", "scripted")
                        .write());
      };
      fixture_.cluster.scriptCreations(Resource::Services, script);
      test::ScopedLogCapture log(core::log::LogLevel::INFO);
      test::ScopedLogCapture errors(core::log::LogLevel::ERROR, 1001);

      fixture_.setStatus(job, Job::kRunning);
      const std::string line =
         c.isError ? c.logged + id : "Service " + service + " of job " + id + c.logged;
      // The service watch may publish the other's port before the read is
      // sent: the read is waited for too.
      ASSERT_TRUE(eventually([&] {
         JobLock lock = job->lock();
         return log.contains(line) &&
                (c.isError || (job->exposedPorts.at(0).publishedPort.has_value() &&
                               requestCount(fixture_.cluster, "GET", "/services/" + service) > 0));
      })) << testing::PrintToString(log.lines());

      EXPECT_EQ(c.refusal == 409 ? 1u : 0u,
                requestCount(fixture_.cluster, "GET", "/services/" + service));
      JobLock lock = job->lock();
      if (c.isError)
      {
         EXPECT_FALSE(job->exposedPorts.at(0).publishedPort.has_value());
         continue;
      }
      Object made = fixture_.cluster.get(Resource::Services, service);
      EXPECT_TRUE(job->exposedPorts.at(0).publishedPort ==
                  made["spec"].getObject()["ports"].getArray()[0].getObject()["nodePort"].getInt())
         << made.write();
      EXPECT_TRUE(errors.lines().empty()) << testing::PrintToString(errors.lines());
   }
   EXPECT_EQ(1u, fixture_.cluster.list(Resource::Services).size());
}

TEST_F(ApiFollowUpTest, AJobWithNothingToFollowUpGetsNeither)
{
   JobPtr job = submit(R"("exposedPorts":[{"targetPort":8080,"publishedPort":30080}])");
   ASSERT_TRUE(job);
   fixture_.setStatus(job, Job::kRunning);
   expectNoFurtherRequests();
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));
   EXPECT_TRUE(fixture_.cluster.podStreams().empty());
}

TEST_F(ApiFollowUpTest, AJobThatFailsWhilePendingIsDroppedWithoutEitherStep)
{
   JobPtr job = submit(R"("stdin":"never","exposedPorts":[{"targetPort":8080}])");
   ASSERT_TRUE(job);
   fixture_.setStatus(job, Job::kFailed, "image not found");
   // Had the follow-up stayed subscribed, this would start both steps.
   fixture_.setStatus(job, Job::kRunning);
   expectNoFurtherRequests();
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "POST", "/services"));
   EXPECT_EQ(0u, requestCount(fixture_.cluster, "GET", "/pods?labelSelector=job-name"));
   EXPECT_TRUE(fixture_.cluster.podStreams().empty());
}

TEST_F(ApiFollowUpTest, InputGivenAfterSubmissionIsStillWritten)
{
   // The unpublished port keeps the job followed; its input is read only
   // once it runs.
   JobPtr job = submit(R"("exposedPorts":[{"targetPort":8080}])");
   ASSERT_TRUE(job);
   const std::string id = idOf(job);
   {
      JobLock lock = job->lock();
      job->standardIn = "late";
   }
   fixture_.cluster.put(Resource::Pods, podObject(id + "-p", id, "Running"));
   ASSERT_TRUE(fixture_.cluster.waitForPodStreamClosed(0));
   EXPECT_EQ(std::vector<std::string>{std::string(1, '\0') + "late\n"},
             fixture_.cluster.podStreams()[0].received);
}

TEST_F(ApiFollowUpTest, InputThatFindsNoRunningPodIsLogged)
{
   JobPtr job = submit(R"("stdin":"text")");
   ASSERT_TRUE(job);
   const std::string id = idOf(job);

   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   fixture_.setStatus(job, Job::kRunning);
   // The failure and its cause are two log lines, the cause logged last.
   ASSERT_TRUE(eventually([&] { return log.contains("No pod of job " + id + " is running"); }));
   EXPECT_TRUE(log.contains("Could not write stdin for job: " + id));
   EXPECT_TRUE(fixture_.cluster.podStreams().empty());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
