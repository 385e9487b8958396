/*
 * Turns launcher jobs, written as JSON text, into Kubernetes Job objects and compares the result
 * with exact compact JSON or with single members. Most tests go through one path: job() completes
 * a list of members to a whole job, convert() parses and converts it and expects success, and
 * containerOf() digs out the pod's container. The rejection test calls the converter directly,
 * because there an error is the wanted result. Whole objects are compared as written text, so the
 * order in which the converter adds members counts as much as their values. No state is shared
 * between the tests.
 */
#include "objects/KubernetesJobObject.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

#include "KubernetesJobTestSupport.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;

// Both ratios default to 1.0, at which the converter writes limits but no requests. A failed
// conversion is recorded as a test failure and the object is still returned as far as it was
// filled, since the fatal ASSERT macros work only in functions that return void.
Object convert(const std::string& jobJson, double cpuRatio = 1.0, double memoryRatio = 1.0)
{
   Object object;
   core::Error error =
      jobToKubernetesJobObject(test::jobFromJson(jobJson), cpuRatio, memoryRatio, &object);
   EXPECT_FALSE(error) << error.asString();
   return object;
}

// The pod's container of a converted job.
Object containerOf(const std::string& jobJson, double cpuRatio = 1.0, double memoryRatio = 1.0)
{
   Object object = convert(jobJson, cpuRatio, memoryRatio);
   // Takes for granted that the conversion went through: the first container is read without a
   // check that the array holds one.
   return object["spec"]
      .getObject()["template"]
      .getObject()["spec"]
      .getObject()["containers"]
      .getArray()[0]
      .getObject();
}

// A job of the given members with a container.
std::string job(const std::string& members)
{
   // The comma is added only for a non-empty list, so job("") gives
   // {"name":"j","container":{"image":"img"}} and stays valid JSON.
   return R"({"name":"j","container":{"image":"img"})" + (members.empty() ? "" : "," + members) +
          "}";
}

// Several members are here for what the converter drops or changes: the port without a published
// one goes to the "service_ports" annotation instead of the container's ports, the volume's own
// name "renamed" gives way to "mount5", the AMD count of 0 and the config entry "other" leave no
// trace, and of the two "zone" constraints the later, "west", wins.
const char* const kFullJob = R"({
   "name":"My Job_1.Q!","user":"alice","host":"node-1","workingDirectory":"/home/alice",
   "container":{"image":"r/img:1","runAsUserId":2001,"runAsGroupId":3001,
                "supplementalGroupIds":[10,20]},
   "command":"echo","args":["a","b"],"stdin":"input","tags":["t1","t2","t3"],
   "environment":[{"name":"A","value":"1"}],
   "config":[{"name":"secret","value":"creds:token:TOKEN"},{"name":"other","value":"x"}],
   "exposedPorts":[{"targetPort":8080},{"targetPort":8787,"publishedPort":30000},
                   {"targetPort":53,"publishedPort":5353,"protocol":"UDP"}],
   "mounts":[
      {"mountPath":"/m0","readOnly":true,"mountSource":{"type":"host","source":{"path":"/srv"}}},
      {"mountPath":"/m1","mountSource":{"type":"nfs","source":{"host":"nfs.local","path":"/export"}}},
      {"mountPath":"/m2","mountSource":{"type":"cephFs","source":{"monitors":["m1"],"path":"/c"}}},
      {"mountPath":"/m3","mountSource":{"type":"glusterFs","source":{"endpoints":"ep","path":"vol"}}},
      {"mountPath":"/m4","mountSource":{"type":"azureFile",
                                        "source":{"secretName":"s","shareName":"share"}}},
      {"mountPath":"/m5","mountSource":{"type":"passthrough",
                                        "source":{"name":"renamed","emptyDir":{"medium":"Memory"}}}},
      {"mountPath":"/m6","mountSource":{"type":"someOtherKind","source":{"x":1}}},
      {"mountPath":"/m7","mountSource":{"type":"kubernetesPersistentVolumeClaim",
                                        "source":{"claimName":"claim"}}}],
   "resourceLimits":[{"type":"cpuCount","value":"1.5"},{"type":"memory","value":"1024"},
                     {"type":"NVIDIA GPUs","value":"2.0"},{"type":"AMD GPUs","value":"0"}],
   "placementConstraints":[{"name":"zone","value":"east"},{"name":"gpu"},
                           {"name":"zone","value":"west"}]})";

TEST(JobToKubernetesJobObjectTest, GoldenObjectOfAJobWithEveryField)
{
   // Must exist before convert() runs, because the lines checked at the end are logged during the
   // conversion.
   test::ScopedLogCapture log;
   Object object = convert(kFullJob, 0.5, 0.25);
   // Requests are the limits times the ratios: 1.5 * 0.5 gives "0.750000" and 1024 * 0.25 gives
   // "256.000000M", while the limits keep the job's own text. The secret "creds:token:TOKEN"
   // splits into secret name, key and environment variable. The container's name is random, so it
   // is masked before the comparison.
   EXPECT_EQ(
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"generateName":"my-job-1q-"},)"
      R"("spec":{"backoffLimit":0,"template":{"metadata":{"annotations":{"USER_TAG_0":"t1",)"
      R"("USER_TAG_1":"t2","USER_TAG_2":"t3","stdin":"input","user":"alice",)"
      R"("name":"My Job_1.Q!","service_ports":"[{\"targetPort\":8080,\"protocol\":\"TCP\"}]"},)"
      R"("generateName":"my-job-1q-"},"spec":{"nodeName":"node-1","restartPolicy":"Never",)"
      R"("volumes":[{"name":"mount0","hostPath":{"type":"Directory","path":"/srv"}},)"
      R"({"name":"mount1","nfs":{"server":"nfs.local","path":"/export"}},)"
      R"({"name":"mount2","cephfs":{"monitors":["m1"],"path":"/c"}},)"
      R"({"name":"mount3","glusterfs":{"endpoints":"ep","path":"vol"}},)"
      R"({"name":"mount4","azureFile":{"secretName":"s","shareName":"share"}},)"
      R"({"name":"mount5","emptyDir":{"medium":"Memory"}},)"
      R"({"name":"mount7","persistentVolumeClaim":{"claimName":"claim"}}],)"
      R"("containers":[{"name":"<container>","image":"r/img:1","command":["/bin/sh"],)"
      R"("stdin":true,"stdinOnce":true,"workingDir":"/home/alice","args":["-c","echo a b"],)"
      R"("env":[{"name":"A","value":"1"},)"
      R"({"name":"TOKEN","valueFrom":{"secretKeyRef":{"name":"creds","key":"token"}}}],)"
      R"("ports":[{"containerPort":8787,"hostPort":30000},)"
      R"({"containerPort":53,"hostPort":5353,"protocol":"UDP"}],)"
      R"("resources":{"requests":{"cpu":"0.750000","memory":"256.000000M"},)"
      R"("limits":{"cpu":"1.5","memory":"1024M","nvidia.com/gpu":2}},)"
      R"("volumeMounts":[{"mountPath":"/m0","name":"mount0","readOnly":true},)"
      R"({"mountPath":"/m1","name":"mount1","readOnly":false},)"
      R"({"mountPath":"/m2","name":"mount2","readOnly":false},)"
      R"({"mountPath":"/m3","name":"mount3","readOnly":false},)"
      R"({"mountPath":"/m4","name":"mount4","readOnly":false},)"
      R"({"mountPath":"/m5","name":"mount5","readOnly":false},)"
      R"({"mountPath":"/m7","name":"mount7","readOnly":false}]}],)"
      R"("nodeSelector":{"zone":"west","gpu":""},)"
      R"("securityContext":{"runAsUser":2001,"runAsGroup":3001,"supplementalGroups":[10,20]}}}}})",
      test::maskContainerName(object.write()));

   // An unknown mount type does not fail the job. It is left out of both "volumes" and
   // "volumeMounts" but still uses up its index, which is why "mount7" follows "mount5" above.
   EXPECT_TRUE(log.contains("Ignoring unknown volume type: someOtherKind"));
   EXPECT_TRUE(log.contains("Constructed kubernetes job: {\"apiVersion\":\"batch/v1\""));
}

// Empty text and empty arrays are written out, whereas "command", "requests", "nodeSelector",
// "securityContext" and the USER_TAG annotations are absent when the job gives nothing for them.
// "stdinOnce" is true even when "stdin" is false.
TEST(JobToKubernetesJobObjectTest, ASparseJobStillHasEveryAlwaysWrittenMember)
{
   EXPECT_EQ(
      R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"generateName":"j-"},)"
      R"("spec":{"backoffLimit":0,"template":{"metadata":{"annotations":{"stdin":"","user":"",)"
      R"("name":"j","service_ports":"[]"},"generateName":"j-"},"spec":{"nodeName":"",)"
      R"("restartPolicy":"Never","volumes":[],"containers":[{"name":"<container>",)"
      R"("image":"img","stdin":false,"stdinOnce":true,"workingDir":"","args":[],"env":[],)"
      R"("ports":[],"resources":{"limits":{}},"volumeMounts":[]}]}}}})",
      test::maskContainerName(convert(job("")).write()));
}

TEST(JobToKubernetesJobObjectTest, NamesAreSanitised)
{
   const std::string hundred(100, 'A');
   // Letters are lower-cased, spaces and underscores become "-", and tabs, dots, "!" and non-ASCII
   // bytes vanish. Runs of "-" are not merged, and those at either end stay. The literal is split
   // before "d" because a hex escape takes in every hex digit that follows it.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Job_1.Q!", "my-job-1q"},
      {hundred, std::string(62, 'a')},
      {"", ""},
      {"a\tb.c\xc3\xa9"
       "d",
       "abcd"},
      {"a - b", "a---b"},
      {"-lead-and-trail-", "-lead-and-trail-"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, toKubernetesName(c.first, 62)) << c.first;
   EXPECT_EQ("abc", toKubernetesName("ABCDEF", 3));

   // The API server refuses a name that starts with "-" or is only the suffix.
   const std::vector<std::pair<std::string, std::string>> prefixes = {
      {"", "job-"},
      {"!!!", "job-"},
      {"-x", "job-x-"},
      {"_x_", "job-x--"},
      {"9 lives", "9-lives-"},
      {"-" + std::string(70, 'b'), "job-" + std::string(58, 'b') + "-"},
   };
   // "job" is put in front when the sanitised name is empty or starts with "-", and a "-" is added
   // at the end: "_x_" becomes "-x-", then "job-x-", then "job-x--". The 70 "b" case shows that
   // the cut to 62 characters also covers the prefix: "job-" and 58 letters make 62, and the last
   // "-" brings the whole to 63, the longest DNS label.
   for (const auto& c : prefixes)
   {
      // The name is pasted into the JSON as it is, so a case may not hold a quote, a backslash or
      // a control character.
      Object object = convert(R"({"container":{"image":"i"},"name":")" + c.first + "\"}");
      EXPECT_EQ(c.second, object["metadata"].getObject()["generateName"].getString()) << c.first;
   }
}

TEST(JobToKubernetesJobObjectTest, CommandAndArguments)
{
   struct Case
   {
      std::string members;
      std::string command; // compact JSON, empty for no member
      std::string args;
   };
   // A "command" is run by the shell, with its arguments joined by spaces into the one string
   // after "-c"; an empty argument adds no trailing space. An "exe" is started directly and keeps
   // its arguments apart, so "a b" stays one argument. With neither, no "command" is written and
   // Kubernetes runs the image's own entry point.
   const std::vector<Case> cases = {
      {R"("command":"run it","args":["x","y"])", R"(["/bin/sh"])", R"(["-c","run it x y"])"},
      {R"("command":"run")", R"(["/bin/sh"])", R"(["-c","run"])"},
      {R"("command":"run","args":[""])", R"(["/bin/sh"])", R"(["-c","run"])"},
      {R"("exe":"/bin/tool","args":["-v","a b"])", R"(["/bin/tool"])", R"(["-v","a b"])"},
      {R"("args":["--flag"])", "", R"(["--flag"])"},
   };
   for (const Case& c : cases)
   {
      Object container = containerOf(job(c.members));
      // Membership is asked first, since reading a missing member would add it. The empty string
      // can stand for "absent" because no JSON value is written as empty text.
      EXPECT_EQ(c.command, container.hasMember("command") ? container["command"].write() : "")
         << c.members;
      EXPECT_EQ(c.args, container["args"].write()) << c.members;
   }
}

TEST(JobToKubernetesJobObjectTest, ResourceLimitsAndRequests)
{
   struct Case
   {
      std::string limits;
      double cpuRatio;
      double memoryRatio;
      std::string resources;
   };
   // A request appears only for a ratio other than 1.0 and a numeric limit: "lots" is kept as the
   // limit but gives no request. Of two limits of one type the later counts. GPU counts are
   // written as integers, so "2.0" becomes 2, while "0", "1.5" and "many" are dropped, as is the
   // unknown type "disk".
   const std::vector<Case> cases = {
      {R"([{"type":"cpuCount","value":"2"},{"type":"memory","value":"1024"}])", 1.0, 1.0,
       R"({"limits":{"cpu":"2","memory":"1024M"}})"},
      {R"([{"type":"cpuCount","value":"2"},{"type":"memory","value":"1024"}])", 0.5, 0.25,
       R"({"requests":{"cpu":"1.000000","memory":"256.000000M"},"limits":{"cpu":"2","memory":"1024M"}})"},
      {R"([{"type":"cpuCount","value":"lots"}])", 0.5, 1.0, R"({"limits":{"cpu":"lots"}})"},
      {R"([{"type":"cpuCount","value":"1"},{"type":"cpuCount","value":"3"}])", 1.0, 1.0,
       R"({"limits":{"cpu":"3"}})"},
      {R"([{"type":"NVIDIA GPUs","value":"2"},{"type":"AMD GPUs","value":"2.0"}])", 1.0, 1.0,
       R"({"limits":{"nvidia.com/gpu":2,"amd.com/gpu":2}})"},
      {R"([{"type":"NVIDIA GPUs","value":"0"},{"type":"AMD GPUs","value":"1.5"}])", 1.0, 1.0,
       R"({"limits":{}})"},
      {R"([{"type":"NVIDIA GPUs","value":"many"},{"type":"disk","value":"9"}])", 1.0, 1.0,
       R"({"limits":{}})"},
   };
   for (const Case& c : cases)
   {
      Object container =
         containerOf(job(R"("resourceLimits":)" + c.limits), c.cpuRatio, c.memoryRatio);
      EXPECT_EQ(c.resources, container["resources"].write()) << c.limits;
   }
}

TEST(JobToKubernetesJobObjectTest, SecurityContextOnlyWithIds)
{
   // Each id is written by itself, without a default for the others, and a container with no ids
   // gives no "securityContext" at all, not an empty one.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"image":"i","supplementalGroupIds":[5]})", R"({"supplementalGroups":[5]})"},
      {R"({"image":"i","runAsGroupId":7})", R"({"runAsGroup":7})"},
      {R"({"image":"i"})", ""},
   };
   for (const auto& c : cases)
   {
      Object object = convert(R"({"name":"j","container":)" + c.first + "}");
      Object pod = object["spec"].getObject()["template"].getObject()["spec"].getObject();
      EXPECT_EQ(c.second, pod.hasMember("securityContext") ? pod["securityContext"].write() : "")
         << c.first;
      // None of these jobs has placement constraints, so the selector has to be absent too.
      EXPECT_FALSE(pod.hasMember("nodeSelector"));
   }
}

TEST(JobToKubernetesJobObjectTest, ContainerNamesAreRandomHex)
{
   // The same text is converted twice, so a difference between the names cannot come from the job.
   const std::string text = job("");
   std::string first = containerOf(text)["name"].getString();
   std::string second = containerOf(text)["name"].getString();
   // 16 bytes make 24 base64 characters, and each of those makes two hex digits: 48.
   EXPECT_EQ(48u, first.size());
   EXPECT_NE(first, second);
   // The base64 text of 16 bytes ends in "==", written as hex.
   EXPECT_EQ("3d3d", first.substr(44));
}

TEST(JobToKubernetesJobObjectTest, UnwritableMountsAndSecretsRejectTheJob)
{
   struct Case
   {
      std::string members;
      std::string description;
   };
   // A claim name has to be present and a string, and a secret needs all three parts: "name:key"
   // lacks the environment variable that "creds:token:TOKEN" has.
   const std::vector<Case> cases = {
      {R"("mounts":[{"mountPath":"/m","mountSource":{"type":"kubernetesPersistentVolumeClaim",)"
       R"("source":{"claim":"c"}}}])",
       "Invalid KubernetesPersistentVolumeClaim mountSource"},
      {R"("mounts":[{"mountPath":"/m","mountSource":{"type":"kubernetesPersistentVolumeClaim",)"
       R"("source":{"claimName":3}}}])",
       "Invalid KubernetesPersistentVolumeClaim mountSource"},
      {R"("config":[{"name":"secret","value":"name:key"}])",
       "Invalid secret configuration value name:key"},
   };
   for (const Case& c : cases)
   {
      Object object;
      core::Error error =
         jobToKubernetesJobObject(test::jobFromJson(job(c.members)), 1.0, 1.0, &object);
      // Fatal, unlike the checks below it, which read the error and mean nothing without one.
      ASSERT_TRUE(error) << c.members;
      EXPECT_EQ(c.description, error.getProperty("description")) << c.members;
      // A rejected job leaves a partly filled object: the header members are there but "spec" is
      // not. Callers have to look at the error before they use the object.
      EXPECT_EQ(R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"generateName":"j-"}})",
                object.write());
   }

   // A job without a container is refused as well, even though it names something to run.
   Object object;
   EXPECT_TRUE(
      jobToKubernetesJobObject(test::jobFromJson(R"({"name":"j","exe":"x"})"), 1.0, 1.0, &object));
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
