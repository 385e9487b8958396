#include "api/JobNetwork.hpp"

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"
#include "ResponseRecorder.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::kubernetes::nodeObject;
using test::kubernetes::Resource;

// A node with an external address beside its internal one and its host name.
core::json::Object nodeWithExternalAddress(const std::string& name,
                                           const std::string& internalAddress,
                                           const std::string& externalAddress)
{
   core::json::Object node = nodeObject(name, internalAddress);
   core::json::Array addresses = node["status"].getObject()["addresses"].getArray();
   core::json::Object external;
   external["type"] = "ExternalIP";
   external["address"] = externalAddress;
   addresses.push_back(external);
   EXPECT_FALSE(node.setValueAtPointerPath("/status/addresses", addresses));
   return node;
}

std::string networkText(const std::string& host, const std::string& addresses)
{
   return R"({"messageType":7,"requestId":5,"responseId":0,"host":")" + host +
          R"(","ipAddresses":)" + addresses + "}";
}

// Answers one job-network request for a job on the host.
std::string answer(test::FakeClusterFixture& fixture, const std::string& host)
{
   JobPtr job = boost::make_shared<Job>();
   job->id = "job-7x2k";
   job->host = host;
   test::ResponseRecorder responses;
   fixture.runOnThreads(2);
   answerJobNetwork(fixture.api, responses.sender(), 5, job);
   EXPECT_TRUE(responses.waitForResponses(1));
   fixture.finishThreads();
   return responses.onlyText();
}

// The node whose addresses hold the job's host gives all of its addresses
// but its host name; a host that no node reports stands for itself.
TEST(JobNetworkTest, AnswersWithTheAddressesOfTheNodeThatRunsTheJob)
{
   struct Case
   {
      const char* host;
      const char* addresses;
   };
   const std::vector<Case> cases = {
      {"127.0.0.12", R"(["127.0.0.12","127.0.0.22"])"},
      {"127.0.0.22", R"(["127.0.0.12","127.0.0.22"])"},
      {"127.0.0.11", R"(["127.0.0.11"])"},
      {"127.0.0.99", R"(["127.0.0.99"])"},
      // A job whose pod is not placed yet gets what the look-up gives for an
      // empty host.
      {"", R"([""])"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.host);
      test::FakeClusterFixture fixture;
      fixture.cluster.put(Resource::Nodes, nodeObject("node-1", "127.0.0.11"));
      fixture.cluster.put(Resource::Nodes,
                          nodeWithExternalAddress("node-2", "127.0.0.12", "127.0.0.22"));

      EXPECT_EQ(networkText(c.host, c.addresses), answer(fixture, c.host));
      EXPECT_EQ(1u, fixture.requestsTo("/api/v1/nodes?limit=500"));
   }
}

// A node list that fails is logged and gives no error response: the job's
// host stands in for its addresses, and an unplaced job gets no address.
TEST(JobNetworkTest, AFailedNodeListAnswersWithTheJobsHost)
{
   struct Case
   {
      const char* host;
      const char* addresses;
   };
   const std::vector<Case> cases = {
      {"127.0.0.12", R"(["127.0.0.12"])"},
      {"", "[]"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.host);
      test::FakeClusterFixture fixture;
      fixture.cluster.put(Resource::Nodes, nodeObject("node-2", "127.0.0.12"));
      fixture.cluster.failNext("GET", "/nodes", 403);
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);

      EXPECT_EQ(networkText(c.host, c.addresses), answer(fixture, c.host));
      EXPECT_TRUE(log.contains("Error retrieving collection at"))
         << testing::PrintToString(log.lines());
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
