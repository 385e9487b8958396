/*
 * Checks both directions between a job's exposed ports and its Kubernetes Service. One way, a job
 * becomes the Service JSON that asks for node ports for its unpublished ports; the other way, the
 * node ports in a Service are written back into the job as published ports. The tests compare the
 * written JSON text, so the order of members and ports counts too.
 */
#include "objects/KubernetesServiceObject.hpp"

#include <string>

#include <gtest/gtest.h>

#include "objects/KubernetesConstants.hpp"
#include <test_support/LogCapture.hpp>

#include "KubernetesJobTestSupport.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Array;
using core::json::Object;

// Both arguments are pasted into the JSON unescaped: ports must be a complete JSON array, and id
// may hold no quote or backslash.
JobPtr jobWithPorts(const std::string& ports, const std::string& id = "my-job-x7k2p")
{
   JobPtr job =
      test::jobFromJson(R"({"id":")" + id + R"(","exe":"x","exposedPorts":)" + ports + "}");
   return job;
}

TEST(KubernetesServiceObjectTest, GoldenServiceOfTheUnpublishedPorts)
{
   // The second port is already published, so the Service leaves it out. The names keep the place
   // in the job's list, which is why port2 follows port0 with no port1.
   JobPtr job = jobWithPorts(R"([{"targetPort":8080},{"targetPort":8787,"publishedPort":30000},)"
                             R"({"targetPort":9000,"protocol":"UDP"}])");
   job->pluginData[kKubernetesUidKey] = std::string("0d6c-uid");

   Object service;
   jobToKubernetesServiceObject(job, &service);
   EXPECT_EQ(R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"service-0d6c-uid",)"
             R"("labels":{"job-name":"my-job-x7k2p"}},"spec":{"ports":[)"
             R"({"name":"port0","protocol":"TCP","port":8080,"targetPort":8080},)"
             R"({"name":"port2","protocol":"UDP","port":9000,"targetPort":9000}],)"
             R"("selector":{"job-name":"my-job-x7k2p"},"clusterIP":"","type":"NodePort"}})",
             service.write());

   // With no ports at all, or only published ones, the member stays as an empty array instead of
   // being left out.
   for (const std::string ports : {"[]", R"([{"targetPort":1,"publishedPort":2}])"})
   {
      Object other;
      jobToKubernetesServiceObject(jobWithPorts(ports), &other);
      EXPECT_EQ("[]", other["spec"].getObject()["ports"].write()) << ports;
   }
}

TEST(KubernetesServiceObjectTest, WithoutTheUidTheNameComesFromTheJobId)
{
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);
   // Four characters and 60 more make 64. Lowercased and prefixed with "service-" the name would
   // have 72, so it is cut to 63, the limit for a Service name: 8 for the prefix, 4 for "job-" and
   // 51 letters. Spaces and underscores become hyphens.
   const std::string longId = "Job_" + std::string(60, 'A');
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Job_1", "service-my-job-1"},
      {longId, "service-job-" + std::string(51, 'a')},
   };
   for (const auto& c : cases)
   {
      Object service;
      jobToKubernetesServiceObject(jobWithPorts("[]", c.first), &service);
      EXPECT_EQ(c.second, service["metadata"].getObject()["name"].getString()) << c.first;
      EXPECT_TRUE(log.contains("Missing Kubernetes UID for job " + c.first +
                               " - falling back to non-unique service name generation based on "
                               "job name"));
   }
}

TEST(KubernetesServiceObjectTest, NodePortsBecomePublishedPorts)
{
   JobPtr job = jobWithPorts(R"([{"targetPort":8080},{"targetPort":8787,"publishedPort":30000},)"
                             R"({"targetPort":8080,"protocol":"UDP"}])");
   // Ports are matched by target port alone, so 31001 overwrites 31000 and the job's UDP entry
   // stays unpublished. The array elements that are no objects, 7 and "port", are skipped without
   // an error. Target port 7 matches nothing in the job and is appended as a new port.
   ASSERT_FALSE(readServicePorts(
      job, test::parseObject(
              R"({"spec":{"type":"NodePort","ports":[)"
              R"({"name":"port0","protocol":"TCP","port":8080,"targetPort":8080,"nodePort":31000},)"
              R"(7,"port",)"
              R"({"name":"port2","protocol":"UDP","port":8080,"targetPort":8080,"nodePort":31001},)"
              R"({"name":"x","protocol":"SCTP","port":7,"targetPort":7,"nodePort":31002}]}})")));
   // Both Service ports of 8080 update the first exposed port of 8080.
   EXPECT_EQ(R"([{"targetPort":8080,"publishedPort":31001,"protocol":"TCP"},)"
             R"({"targetPort":8787,"publishedPort":30000,"protocol":"TCP"},)"
             R"({"targetPort":8080,"protocol":"UDP"},)"
             R"({"targetPort":7,"publishedPort":31002,"protocol":"SCTP"}])",
             test::portsText(*job));
}

TEST(KubernetesServiceObjectTest, APortThatDoesNotReadStopsTheReading)
{
   JobPtr job = jobWithPorts(R"([{"targetPort":80},{"targetPort":81}])");
   // The second port has no nodePort, which ends the reading with code 1, a missing member. The
   // first port was already applied and is not rolled back, so a failed call can leave the job
   // partly updated.
   core::Error error = readServicePorts(
      job, test::parseObject(R"({"spec":{"ports":[{"targetPort":80,"nodePort":30080,)"
                             R"("protocol":"TCP"},{"targetPort":81,"protocol":"TCP"}]}})"));
   EXPECT_EQ("JsonReadError", error.getName());
   EXPECT_EQ(1, error.getCode());
   EXPECT_EQ(R"([{"targetPort":80,"publishedPort":30080,"protocol":"TCP"},)"
             R"({"targetPort":81,"protocol":"TCP"}])",
             test::portsText(*job));

   // The every-field fixture names its target port, which is not a number.
   EXPECT_EQ(2, readServicePorts(job, test::readFixture("core.v1.Service.json")).getCode());
   // A missing ports list and a missing spec are errors too, with the same code as a missing
   // nodePort; code 2 above stands for a member of the wrong type.
   EXPECT_EQ(1, readServicePorts(job, test::parseObject(R"({"spec":{}})")).getCode());
   EXPECT_EQ(1, readServicePorts(job, test::parseObject("{}")).getCode());
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
