/*
 * Checks how kubernetesJobObjectToJob turns a Kubernetes Job object back into a job. One test
 * sends a job through jobToKubernetesJobObject and back, one reads the shared fixture, and the
 * others read small objects written as JSON text. For those, pod and jobObject build the text and
 * read parses it, expects success and returns the job. The helpers ending in Text flatten one part
 * of a job into a string, so that order and content are compared at once. The error cases call the
 * reader directly, since read would count their errors as failures.
 */
#include "objects/KubernetesJobObject.hpp"

#include <string>
#include <vector>

#include <boost/algorithm/string/join.hpp>
#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "objects/KubernetesConstants.hpp"
#include <test_support/LogCapture.hpp>

#include "KubernetesJobTestSupport.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::time_from_string;
using core::json::Array;
using core::json::Object;

// A Job object around the pod spec and status given as JSON members.
std::string jobObject(const std::string& podSpec, const std::string& annotations = "{}",
                      const std::string& status = "")
{
   // The arguments are pasted in as they are, so they must already be valid JSON. The annotations
   // member is written even when empty, because the reader fails without it. An empty status
   // leaves the member out altogether, which is a different input from the status "{}".
   return R"({"metadata":{"name":"job-1","uid":"u-1","creationTimestamp":"2020-05-01T12:30:00Z"},)"
          R"("spec":{"template":{"metadata":{"annotations":)" +
          annotations + R"(},"spec":)" + podSpec + "}}" +
          (status.empty() ? "" : R"(,"status":)" + status) + "}";
}

// A pod spec with one container of the given members.
std::string pod(const std::string& containerMembers, const std::string& podMembers = "")
{
   // The image comes first because the reader refuses a container without one. Members are passed
   // without a leading comma: pod("") gives {"containers":[{"image":"img"}]}, and podMembers land
   // beside the containers list, not in the container.
   return R"({"containers":[{"image":"img")" +
          (containerMembers.empty() ? "" : "," + containerMembers) + "}]" +
          (podMembers.empty() ? "" : "," + podMembers) + "}";
}

// Reads an object that is expected to be good. An error is reported with the object's text, but
// does not end the test.
JobPtr read(const std::string& text)
{
   JobPtr job;
   core::Error error = kubernetesJobObjectToJob(test::parseObject(text), &job);
   EXPECT_FALSE(error) << error.asString() << "\n" << text;
   // After a failed read an empty Job stands in, so callers can dereference the result without a
   // check of their own.
   return job ? job : boost::make_shared<Job>();
}

// The mounts as one JSON array in the job's order, with defaults such as "readOnly":false written
// out.
std::string mountsText(const Job& job)
{
   Array mounts;
   for (const Mount& mount : job.mounts)
      mounts.push_back(mount.toJson());
   return mounts.write();
}

// Joins the variables and the config entries, in that order. The separator tells the two lists
// apart: "A=1" is a variable, while "secret:creds:token:TOKEN" is a config entry named "secret"
// with the value "creds:token:TOKEN".
std::string environmentText(const Job& job)
{
   std::vector<std::string> entries;
   for (const auto& entry : job.environment)
      entries.push_back(entry.first + "=" + entry.second);
   for (const JobConfig& config : job.config)
      entries.push_back(config.name + ":" + config.value);
   return boost::algorithm::join(entries, ";");
}

// The limits as type=value in the job's order, such as "cpuCount=2;memory=2048". A limit with an
// empty value still shows, as "memory=".
std::string limitsText(const Job& job)
{
   std::vector<std::string> limits;
   for (const ResourceLimit& limit : job.resourceLimits)
      limits.push_back(limit.type + "=" + limit.value);
   return boost::algorithm::join(limits, ";");
}

// What the API server adds to a Job object it stores: the metadata, the
// default protocol of container ports, and quantities written as text.
void asTheServerReturnsIt(Object* pObject)
{
   Object& object = *pObject;
   Object metadata = object["metadata"].getObject();
   // Differs on purpose from the job's own name, so the test can tell the id, read from here, from
   // the name kept in the annotations.
   metadata["name"] = "my-job-1q-x7k2p";
   metadata["uid"] = "0d6c-uid";
   metadata["creationTimestamp"] = "2020-05-01T12:30:00Z";
   object["metadata"] = metadata;

   Object container = object["spec"]
                         .getObject()["template"]
                         .getObject()["spec"]
                         .getObject()["containers"]
                         .getArray()[0]
                         .getObject();
   // The reader refuses a port without a protocol. One that already has its protocol, such as UDP,
   // keeps it.
   for (const core::json::Value& port : container["ports"].getArray())
   {
      Object entry = port.getObject();
      if (!entry.hasMember("protocol"))
         entry["protocol"] = "TCP";
   }
   // The reader takes a limit as text and refuses a number, so an integer 2 becomes "2" here. The
   // loop assigns to names that are already members, so nothing is added to the object while it is
   // walked.
   Object limits = container["resources"].getObject()["limits"].getObject();
   for (const Object::Member& limit : limits)
   {
      if (limit.getValue().isInt())
         limits[limit.getName()] = std::to_string(limit.getValue().getInt());
   }
}

// Writes a job as a Job object, changes that as the server would, and reads it back. Most parts
// are compared with the original; the others are spelled out because they return in another form,
// such as the command, the ports and the defaults of the mounts.
TEST(KubernetesJobObjectToJobTest, AJobSurvivesTheRoundTripThroughItsJobObject)
{
   // The input mixes the forms that are read differently: ports with and without a published port,
   // an empty variable next to a set one, a config entry that travels as a secret reference, one
   // mount for each of seven source types, and a constraint with no value.
   JobPtr original = test::jobFromJson(R"({
      "name":"My Job_1.Q!","user":"alice","workingDirectory":"/home/alice",
      "container":{"image":"r/img:1","runAsUserId":2001,"runAsGroupId":3001,
                   "supplementalGroupIds":[10,20]},
      "command":"echo","args":["a","b"],"stdin":"line 1\nline 2","tags":["t1","t2"],
      "environment":[{"name":"A","value":"1"},{"name":"EMPTY","value":""}],
      "config":[{"name":"secret","value":"creds:token:TOKEN"}],
      "exposedPorts":[{"targetPort":8787,"publishedPort":30000},{"targetPort":8080},
                      {"targetPort":53,"publishedPort":5353,"protocol":"UDP"},
                      {"targetPort":9000,"protocol":"UDP"}],
      "mounts":[
         {"mountPath":"/m0","readOnly":true,"mountSource":{"type":"host","source":{"path":"/srv"}}},
         {"mountPath":"/m1","mountSource":{"type":"nfs","source":{"host":"nfs","path":"/e"}}},
         {"mountPath":"/m2","mountSource":{"type":"cephFs","source":{"monitors":["a","b"],
                                                                      "user":"u"}}},
         {"mountPath":"/m3","mountSource":{"type":"glusterFs","source":{"endpoints":"e","path":"v"}}},
         {"mountPath":"/m4","mountSource":{"type":"azureFile",
                                           "source":{"secretName":"s","shareName":"h"}}},
         {"mountPath":"/m5","mountSource":{"type":"passthrough",
                                           "source":{"name":"x","emptyDir":{}}}},
         {"mountPath":"/m6","mountSource":{"type":"kubernetesPersistentVolumeClaim",
                                           "source":{"claimName":"c"}}}],
      "resourceLimits":[{"type":"cpuCount","value":"1.5"},{"type":"memory","value":"1024"},
                        {"type":"NVIDIA GPUs","value":"2"},{"type":"AMD GPUs","value":"1"}],
      "placementConstraints":[{"name":"zone","value":"east"},{"name":"gpu"}]})");

   Object object;
   ASSERT_FALSE(jobToKubernetesJobObject(original, 0.5, 0.5, &object));
   // Has to come before the read: without a uid and a creation time in the metadata the reader
   // returns an error and no job.
   asTheServerReturnsIt(&object);
   JobPtr job = read(object.write());

   EXPECT_EQ("my-job-1q-x7k2p", job->id);
   // The uid is held as a boost::any, so the cast must name the exact type stored: another type
   // throws, as does a missing key.
   EXPECT_EQ("0d6c-uid", boost::any_cast<std::string>(job->pluginData.at(kKubernetesUidKey)));
   EXPECT_EQ(time_from_string("2020-05-01 12:30:00"), job->submissionTime);
   EXPECT_EQ(original->name, job->name);
   EXPECT_EQ(original->user, job->user);
   EXPECT_EQ(original->standardIn, job->standardIn);
   EXPECT_EQ(original->tags, job->tags);
   EXPECT_EQ(original->workingDirectory, job->workingDirectory);
   // The shell command comes back as one command line.
   EXPECT_EQ("echo a b", job->command);
   EXPECT_EQ("", job->exe);
   EXPECT_TRUE(job->args.empty());
   // Compared as JSON, which covers the image, the user and group ids and the supplemental groups
   // in one step.
   EXPECT_EQ(original->container->toJson().write(), job->container->toJson().write());
   // The Service's ports first, then those published by the pod itself.
   EXPECT_EQ(R"([{"targetPort":8080,"protocol":"TCP"},{"targetPort":9000,"protocol":"UDP"},)"
             R"({"targetPort":8787,"publishedPort":30000,"protocol":"TCP"},)"
             R"({"targetPort":53,"publishedPort":5353,"protocol":"UDP"}])",
             test::portsText(*job));
   // The passthrough volume keeps its settings, not the name it tried to take.
   EXPECT_EQ(
      R"([{"mountPath":"/m0","readOnly":true,"mountSource":{"type":"host","source":{"path":"/srv"}}},)"
      R"({"mountPath":"/m1","readOnly":false,"mountSource":{"type":"nfs","source":{"host":"nfs","path":"/e"}}},)"
      R"({"mountPath":"/m2","readOnly":false,"mountSource":{"type":"cephFs","source":{"monitors":["a","b"],"user":"u"}}},)"
      R"({"mountPath":"/m3","readOnly":false,"mountSource":{"type":"glusterFs","source":{"endpoints":"e","path":"v"}}},)"
      R"({"mountPath":"/m4","readOnly":false,"mountSource":{"type":"azureFile","source":{"secretName":"s","shareName":"h"}}},)"
      R"({"mountPath":"/m5","readOnly":false,"mountSource":{"type":"passthrough","source":{"emptyDir":{}}}},)"
      R"({"mountPath":"/m6","readOnly":false,"mountSource":{"type":"kubernetesPersistentVolumeClaim","source":{"claimName":"c"}}}])",
      mountsText(*job));
   // "EMPTY=" shows that a variable set to nothing is kept rather than dropped. The secret comes
   // back as a config entry, not as a variable.
   EXPECT_EQ("A=1;EMPTY=;secret:creds:token:TOKEN", environmentText(*job));
   EXPECT_EQ("cpuCount=1.5;memory=1024;NVIDIA GPUs=2;AMD GPUs=1", limitsText(*job));
   ASSERT_EQ(2u, job->placementConstraints.size());
   EXPECT_EQ("zone", job->placementConstraints[0].name);
   EXPECT_EQ("east", job->placementConstraints[0].value);
   EXPECT_EQ("gpu", job->placementConstraints[1].name);
   EXPECT_EQ("", job->placementConstraints[1].value);
   // The object carries no status at all, which reads as a pending job without an update time or a
   // host.
   EXPECT_EQ("Pending", job->status);
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
   EXPECT_TRUE(job->host.empty());
}

// Reads an object that was not produced by this project's own writer in the test, so it does not
// depend on jobToKubernetesJobObject.
TEST(KubernetesJobObjectToJobTest, TheEveryFieldFixtureReads)
{
   JobPtr job;
   // Stops the test on an error, since job would then be null and the lines below dereference it.
   ASSERT_FALSE(kubernetesJobObjectToJob(test::readFixture("batch.v1.Job.json"), &job));
   EXPECT_EQ("nightly-report-8kz4d", job->id);
   EXPECT_EQ("3f6c2b1e-9a47-4d2e-b8c5-71e0d4a9f263",
             boost::any_cast<std::string>(job->pluginData.at(kKubernetesUidKey)));
   EXPECT_EQ("Nightly report", job->name);
   EXPECT_EQ(time_from_string("2026-12-15 09:58:02"), job->submissionTime);
   EXPECT_EQ((std::vector<std::string>{"nightly", "reports"}), job->tags);
   EXPECT_EQ("alice", job->user);
   EXPECT_EQ(R"({"image":"registry.example.com/analytics/report-runner:2.4.1",)"
             R"("runAsUserId":1001,"runAsGroupId":1002,"supplementalGroupIds":[2000]})",
             job->container->toJson().write());
   EXPECT_EQ("/srv/reports", job->workingDirectory);
   // This command is not a shell's "-c" call, so it comes back as exe and args.
   EXPECT_EQ("/usr/local/bin/run-report", job->exe);
   EXPECT_EQ(std::vector<std::string>{"--date=2026-12-14"}, job->args);
   EXPECT_EQ(R"([{"mountPath":"/srv/reports/output","readOnly":true,)"
             R"("mountSource":{"type":"host","source":{"path":"/srv/reports/nightly"}}}])",
             mountsText(*job));
   // Here the published port differs from the target port, so a mix-up of the two would show.
   EXPECT_EQ(R"([{"targetPort":8080,"publishedPort":18080,"protocol":"TCP"}])",
             test::portsText(*job));
   EXPECT_EQ("REPORT_DATE=2026-12-14", environmentText(*job));
   EXPECT_EQ("cpuCount=2;memory=2048", limitsText(*job));
   ASSERT_EQ(1u, job->placementConstraints.size());
   EXPECT_EQ("topology.kubernetes.io/zone", job->placementConstraints[0].name);
   EXPECT_EQ("eu-west-1a", job->placementConstraints[0].value);
   // Resumed after a suspension: the condition's message, the job not done.
   EXPECT_EQ("Pending", job->status);
   EXPECT_EQ("Job resumed", job->statusMessage);
   EXPECT_EQ(time_from_string("2026-12-15 09:59:41"), job->lastUpdateTime);
}

// Covers where the status, its message and the update time come from. Conditions are used first;
// the start time counts when the conditions are an empty list or absent.
TEST(KubernetesJobObjectToJobTest, StatusFromConditionsOrStartTime)
{
   struct Case
   {
      std::string status;
      std::string expectedStatus;
      std::string message;
      std::string lastUpdate; // empty: not a date-time
   };
   // The rules behind the cases: Complete or Failed makes the job Finished, wherever it stands in
   // the list. Message and time come from the latest condition, and on equal times the first one
   // stays. So Suspended at :09 and Complete at :05 give Finished with the message "later" and
   // :09. A condition without lastTransitionTime is passed over, and the start time beside it is
   // not used either. An entry that is not an object is skipped.
   const std::vector<Case> cases = {
      {"", "Pending", "", ""},
      {"{}", "Pending", "", ""},
      {R"({"conditions":[{"type":"Failed","lastTransitionTime":"2020-01-01T00:00:05Z",)"
       R"("message":"BackoffLimitExceeded"}]})",
       "Finished", "BackoffLimitExceeded", "2020-01-01 00:00:05"},
      {R"({"conditions":[{"type":"Complete","message":"m"}],"startTime":"2020-01-01T00:00:00Z"})",
       "Pending", "", ""},
      {R"({"conditions":[{"type":"Complete","lastTransitionTime":"2020-01-01T00:00:05Z",)"
       R"("message":"first"},{"type":"Failed","lastTransitionTime":"2020-01-01T00:00:05Z",)"
       R"("message":"second"}]})",
       "Finished", "first", "2020-01-01 00:00:05"},
      {R"({"conditions":[{"type":"Suspended","lastTransitionTime":"2020-01-01T00:00:09Z",)"
       R"("message":"later"},{"type":"Complete","lastTransitionTime":"2020-01-01T00:00:05Z",)"
       R"("message":"done"},"not a condition"]})",
       "Finished", "later", "2020-01-01 00:00:09"},
      {R"({"conditions":[],"startTime":"2020-01-01T00:00:00Z"})", "Pending", "",
       "2020-01-01 00:00:00"},
      {R"({"active":1,"startTime":"2020-01-01T00:00:00Z"})", "Pending", "", "2020-01-01 00:00:00"},
   };
   for (const Case& c : cases)
   {
      JobPtr job = read(jobObject(pod(""), "{}", c.status));
      EXPECT_EQ(c.expectedStatus, job->status) << c.status;
      EXPECT_EQ(c.message, job->statusMessage) << c.status;
      // An empty string stands for "no time" in the table; it is not a time that could be parsed
      // and compared.
      if (c.lastUpdate.empty())
         EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time()) << c.status;
      else
         EXPECT_EQ(time_from_string(c.lastUpdate), job->lastUpdateTime) << c.status;
   }
}

// Unusable annotations do not fail the read: a user that is not text leaves the user empty, and
// bad ports are logged and left out while the good one is kept.
TEST(KubernetesJobObjectToJobTest, AnnotationsKeepTheJobsOwnData)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   JobPtr job = read(jobObject(
      pod(""),
      R"({"USER_TAG_0":"a","other":"x","USER_TAG_1":"b","USER_TAGz":"c","user":7,"name":"n",)"
      R"("stdin":"in","service_ports":"[3,{\"targetPort\":\"x\"},{\"targetPort\":8080}]"})"));
   // The prefix alone makes a tag, so "USER_TAGz" counts although no number follows, and "other"
   // between two tags is ignored.
   EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), job->tags);
   EXPECT_EQ("", job->user);
   EXPECT_EQ("n", job->name);
   EXPECT_EQ("in", job->standardIn);
   EXPECT_EQ(R"([{"targetPort":8080,"protocol":"TCP"}])", test::portsText(*job));
   // The two messages differ in the case of one letter. The capital K belongs to an entry that is
   // not an object, the small k to an object that cannot be read as a port.
   EXPECT_TRUE(log.contains("Could not read exposed port from Kubernetes job object: 3"));
   EXPECT_TRUE(log.contains(
      R"(Could not read exposed port from kubernetes job object: {"targetPort":"x"})"));

   // The first text does not parse at all; the second parses but is not a list. Both give the same
   // message and no ports.
   for (const std::string ports : {"not json", "{}"})
   {
      // Without this, messages from the reads before would still be there for the check below.
      log.destination().clear();
      Object annotations;
      // Setting the text through an Object leaves the quoting to the JSON writer; pasted in
      // directly, "{}" would be an object instead of an annotation's text.
      annotations[kServicePortsAnnotation] = ports;
      JobPtr other = read(jobObject(pod(""), annotations.write()));
      EXPECT_TRUE(other->exposedPorts.empty());
      EXPECT_TRUE(log.contains("Invalid service_ports annotation: " + ports)) << ports;
   }
}

// Mounts follow the order of the volumes' names as text, and a volume without a matching volume
// mount still gives a mount.
TEST(KubernetesJobObjectToJobTest, VolumesBecomeMountsInNameOrder)
{
   std::string volumes, volumeMounts;
   // Eleven volumes are needed to tell text order from number order: "mount10" sorts between
   // "mount1" and "mount2".
   for (int i = 0; i <= 10; ++i)
   {
      const std::string name = "mount" + std::to_string(i);
      volumes += std::string(i ? "," : "") + R"({"name":")" + name + R"(","hostPath":{"path":"/p)" +
                 std::to_string(i) + "\"}}";
      // Volume 3 gets no volume mount, so its mount must appear with an empty path, in the fifth
      // place after /m10 and /m2.
      if (i != 3)
         volumeMounts += std::string(i ? "," : "") + R"({"name":")" + name +
                         R"(","mountPath":"/m)" + std::to_string(i) + "\"}";
   }
   // The extra volume mount "nowhere" names no volume and must leave no trace in the result.
   JobPtr job = read(jobObject(
      pod(R"("volumeMounts":[)" + volumeMounts + R"(,{"name":"nowhere","mountPath":"/x"}])",
          R"("volumes":[)" + volumes + "]")));
   std::vector<std::string> paths;
   for (const Mount& mount : job->mounts)
      paths.push_back(mount.mountPath);
   EXPECT_EQ((std::vector<std::string>{"/m0", "/m1", "/m10", "/m2", "", "/m4", "/m5", "/m6", "/m7",
                                       "/m8", "/m9"}),
             paths);

   // An empty object of a known kind counts as absent; an unknown kind is
   // kept as it is; a volume of no kind at all gives no mount.
   job = read(jobObject(pod(
      "", R"("volumes":[{"name":"a","hostPath":{},"emptyDir":{"medium":"Memory"},"configMap":{}},)"
          R"({"name":"b","readOnly":true},{"name":"c","secret":{"secretName":"s"}},7])")));
   // The paths are empty because the container has no volume mounts here. Volume b has a readOnly
   // member but no kind, and the 7 is not an object, so neither shows up.
   EXPECT_EQ(
      R"([{"mountPath":"","readOnly":false,"mountSource":{"type":"passthrough","source":{"emptyDir":{"medium":"Memory"}}}},)"
      R"({"mountPath":"","readOnly":false,"mountSource":{"type":"passthrough","source":{"secret":{"secretName":"s"}}}}])",
      mountsText(*job));
}

// Covers the parts read from the first container, and the ids of the pod's security context.
TEST(KubernetesJobObjectToJobTest, TheContainersCommandPortsEnvironmentAndLimits)
{
   struct CommandCase
   {
      std::string members;
      std::string command;
      std::string exe;
      std::vector<std::string> args;
   };
   // A shell command is recognised when "/bin/sh" is the whole command and the args hold "-c" and
   // a text. With all three in the command, the first becomes exe and the others are dropped; with
   // "-c" alone it stays an exe with one argument. Entries that are not text are taken out first,
   // so ["-c",5,"run"] still gives "run". Without a usable command the args are not kept.
   const std::vector<CommandCase> commands = {
      {R"("command":["/bin/sh"],"args":["-c","run it"])", "run it", "", {}},
      {R"("command":["/bin/sh","-c","run it"])", "", "/bin/sh", {}},
      {R"("command":["/bin/sh"],"args":["-c"])", "", "/bin/sh", {"-c"}},
      {R"("command":["/bin/sh"],"args":["-c",5,"run"])", "run", "", {}},
      {R"("command":["/bin/tool"],"args":["-v",1,"x"])", "", "/bin/tool", {"-v", "x"}},
      {R"("command":[3],"args":["x"])", "", "", {}},
      {R"("args":["x"])", "", "", {}},
   };
   for (const CommandCase& c : commands)
   {
      JobPtr job = read(jobObject(pod(c.members)));
      EXPECT_EQ(c.command, job->command) << c.members;
      EXPECT_EQ(c.exe, job->exe) << c.members;
      EXPECT_EQ(c.args, job->args) << c.members;
   }

   JobPtr job = read(jobObject(pod(
      R"("ports":[{"containerPort":8787,"protocol":"TCP"},"x",)"
      R"({"containerPort":8788,"hostPort":30001,"protocol":"UDP"}],)"
      R"("env":[{"name":"A","value":"1"},{"name":"B"},{"name":"C","value":"","valueFrom":null},)"
      R"({"name":"S","valueFrom":{"secretKeyRef":{"name":"sec","key":"k"}}}],)"
      R"("resources":{"limits":{"cpu":"500m","memory":"1024MM","nvidia.com/gpu":"1"}})",
      R"("securityContext":{"runAsUser":0,"runAsGroup":1000,"supplementalGroups":[10,"x",20]})")));
   // A port without a hostPort is published under its own number, so 8787 appears twice, while
   // 8788 keeps its host port 30001. The entry "x" is skipped.
   EXPECT_EQ(R"([{"targetPort":8787,"publishedPort":8787,"protocol":"TCP"},)"
             R"({"targetPort":8788,"publishedPort":30001,"protocol":"UDP"}])",
             test::portsText(*job));
   // A missing value reads as an empty one, and a null valueFrom counts as absent. The secret
   // reference becomes a config entry put together from secret name, key and variable name:
   // sec:k:S.
   EXPECT_EQ("A=1;B=;C=;secret:sec:k:S", environmentText(*job));
   // The cpu text is kept as it is, while the trailing letters M are cut from memory: "1024MM"
   // gives 1024.
   EXPECT_EQ("cpuCount=500m;memory=1024;NVIDIA GPUs=1", limitsText(*job));
   // A runAsUser of 0 does not appear in the container's JSON. The group list ends at its first
   // entry that is not a number, so 10 is kept and the 20 behind "x" is not.
   EXPECT_EQ(R"({"image":"img","runAsGroupId":1000,"supplementalGroupIds":[10]})",
             job->container->toJson().write());

   // Cutting applies to a trailing M and nothing else: "1Gi" stays whole, "512M" gives 512, and
   // "M" leaves an empty value, though the limit itself is still listed.
   for (const std::pair<std::string, std::string> memory :
        {std::make_pair("1Gi", "1Gi"), std::make_pair("M", ""), std::make_pair("512M", "512")})
   {
      JobPtr limited =
         read(jobObject(pod(R"("resources":{"limits":{"memory":")" + memory.first + "\"}}")));
      EXPECT_EQ("memory=" + memory.second, limitsText(*limited)) << memory.first;
   }
}

// An empty containers list, or one whose entry is not an object, is no error, unlike a pod spec
// without the list. What hangs on the container is skipped, the volume included, while user, tags
// and service ports still come from the annotations.
TEST(KubernetesJobObjectToJobTest, AJobWithoutAContainerKeepsItsAnnotations)
{
   for (const std::string containers : {"[]", "[\"not a container\"]"})
   {
      JobPtr job = read(
         jobObject(R"({"containers":)" + containers +
                      R"(,"volumes":[{"name":"v","hostPath":{"path":"/p"}}]})",
                   R"({"user":"alice","USER_TAG_0":"t","service_ports":"[{\"targetPort\":80}]"})"));
      // The container must exist even here, with an empty image; the next line dereferences it.
      ASSERT_TRUE(job->container) << containers;
      EXPECT_EQ("", job->container->image);
      EXPECT_TRUE(job->mounts.empty());
      EXPECT_TRUE(job->resourceLimits.empty());
      EXPECT_EQ("alice", job->user);
      EXPECT_EQ(std::vector<std::string>{"t"}, job->tags);
      EXPECT_EQ(R"([{"targetPort":80,"protocol":"TCP"}])", test::portsText(*job));
   }
}

// An object that cannot be read gives an error and leaves the caller's pointer null, never a
// partly filled job.
TEST(KubernetesJobObjectToJobTest, ReadErrorsLeaveNoJob)
{
   struct Case
   {
      std::string what;
      std::string object;
      std::string name;
      int code;
   };
   const std::string meta =
      R"("metadata":{"name":"j","uid":"u","creationTimestamp":"2020-05-01T12:30:00Z"})";
   // Code 1 goes with a member that is missing, or null as in the pod template, and code 2 with a
   // member of the wrong type; a time that does not parse gives "system" 22. A known volume kind
   // of the wrong type is an error even when another kind beside it is good, and a status with
   // members but neither conditions nor a start time is one too, although "{}" is accepted.
   const std::vector<Case> cases = {
      {"no metadata", R"({"spec":{}})", "JsonReadError", 1},
      {"no uid", R"({"metadata":{"name":"j","creationTimestamp":"2020-05-01T12:30:00Z"}})",
       "JsonReadError", 1},
      {"a bad creation time", R"({"metadata":{"name":"j","uid":"u","creationTimestamp":"x"}})",
       "system", 22},
      {"no annotations", "{" + meta + R"(,"spec":{"template":{"metadata":{},"spec":{}}}})",
       "JsonReadError", 1},
      {"no pod spec", "{" + meta + R"(,"spec":{"template":{"metadata":{"annotations":{}}}}})",
       "JsonReadError", 1},
      {"a spec that is not an object", "{" + meta + R"(,"spec":5})", "JsonReadError", 2},
      {"a null pod template", "{" + meta + R"(,"spec":{"template":null}})", "JsonReadError", 1},
      {"containers that are not a list", jobObject(R"({"containers":{}})"), "JsonReadError", 2},
      {"no containers", jobObject("{}"), "JsonReadError", 1},
      {"no image", jobObject(R"({"containers":[{}]})"), "JsonReadError", 1},
      {"a limit as a number", jobObject(pod(R"("resources":{"limits":{"cpu":2}})")),
       "JsonReadError", 2},
      {"a volume without a name", jobObject(pod("", R"("volumes":[{"hostPath":{"path":"/p"}}])")),
       "JsonReadError", 1},
      {"a wrong kind next to the one in use",
       jobObject(pod("", R"("volumes":[{"name":"v","hostPath":{"path":"/p"},"nfs":"x"}])")),
       "JsonReadError", 2},
      {"a host path without its path",
       jobObject(pod("", R"("volumes":[{"name":"v","hostPath":{"type":"Directory"}}])")),
       "JsonReadError", 1},
      {"cephfs monitors that are not text",
       jobObject(pod("", R"("volumes":[{"name":"v","cephfs":{"monitors":[1]}}])")), "JsonReadError",
       2},
      {"a port without a protocol", jobObject(pod(R"("ports":[{"containerPort":80}])")),
       "JsonReadError", 1},
      {"a volume mount without a path", jobObject(pod(R"("volumeMounts":[{"name":"v"}])")),
       "JsonReadError", 1},
      {"a secret without its key",
       jobObject(pod(R"("env":[{"name":"S","valueFrom":{"secretKeyRef":{"name":"s"}}}])")),
       "JsonReadError", 1},
      {"a value taken from a config map",
       jobObject(pod(R"("env":[{"name":"S","valueFrom":{"configMapKeyRef":{"name":"c"}}}])")),
       "JsonReadError", 1},
      {"a condition without a type",
       jobObject(pod(""), "{}",
                 R"({"conditions":[{"lastTransitionTime":"2020-01-01T00:00:00Z"}]})"),
       "JsonReadError", 1},
      {"a status without conditions or start time", jobObject(pod(""), "{}", R"({"active":1})"),
       "JsonReadError", 1},
      {"a bad condition time",
       jobObject(pod(""), "{}", R"({"conditions":[{"type":"Complete","lastTransitionTime":"x"}]})"),
       "system", 22},
   };
   for (const Case& c : cases)
   {
      // A new pointer for each case, so the check for null below speaks of this read and not of an
      // earlier one.
      JobPtr job;
      core::Error error = kubernetesJobObjectToJob(test::parseObject(c.object), &job);
      EXPECT_EQ(c.name, error.getName()) << c.what;
      EXPECT_EQ(c.code, error.getCode()) << c.what;
      EXPECT_FALSE(job) << c.what;
   }
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
