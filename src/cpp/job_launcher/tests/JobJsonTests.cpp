/*
 * Checks how Job and the records inside it are read from JSON, written back and queried. JSON
 * texts go through parseObject into a fromJson call, and the tests then compare the returned
 * core::Error, the members that were filled in, or the exact text from toJson().write(). Because
 * that text is compared as a whole string, member order, number format and left-out members are
 * all part of what is fixed here. Most of the edge cases sit in tables whose rows run through one
 * loop, and the tests share no state with each other.
 */
#include <job_launcher/impls/Job.hpp>

#include <string>
#include <vector>

#include <boost/date_time/posix_time/time_parsers.hpp>
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

using core::json::Object;
using test::parseObject;

TEST(JobJsonTest, ReadErrorsCarryNameCodeAndDescription)
{
   // One input and the error it must give. Name, code and description are checked together, since
   // a code only has meaning under its name: 1 under JsonReadError goes with a missing member,
   // while the jsonrpc rows use 5, 8, 9 and 10.
   struct Case
   {
      std::string json;
      // Passed on to fromJson. A new job must have a name and something to run, so
      // {"command":"ls"} fails with true and passes with false. Giving both command and exe is
      // refused even with false.
      bool isNewJob;
      std::string name; // empty: success
      int code;
      // Must match exactly, also when it is empty. Errors inside nested records name the innermost
      // object first: an empty host source gives " on object hostMount: {}" followed by " on
      // object mount: " and the whole mount. The leading space is there because no other text
      // comes before it.
      std::string description;
   };
   // Neighbouring rows differ in small ways on purpose. An empty container image counts as no
   // image (code 8), while "img" alone is enough to run. An args value that is not an array gives
   // JsonReadError 2, but an array with a wrong element, such as ["a",1], gives jsonrpc 9.
   const std::vector<Case> cases = {
      {R"({"command":"ls"})", true, "JsonReadError", 1, ""},
      {R"({"command":"ls"})", false, "", 0, ""},
      {R"({"name":"j"})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"name":"j"})", false, "", 0, ""},
      {R"({"name":"j","container":{}})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"name":"j","container":{"image":""}})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"name":"j","container":{"image":"img"}})", true, "", 0, ""},
      {R"({"name":"j","exe":"/bin/ls","container":{"image":"img"}})", true, "", 0, ""},
      {R"({"command":"ls","exe":"/bin/ls"})", false, "jsonrpc", 10,
       "Cannot specify both command and exe"},
      // The what-to-run check comes before the later members are read.
      {R"({"name":"j","args":[1]})", true, "jsonrpc", 8,
       "Must specify one of command, exe, or container.image"},
      {R"({"name":"j","exe":"x","exitCode":"1"})", true, "JsonReadError", 2, ""},
      {R"({"name":"j","exe":"x","lastUpdateTime":"yesterday"})", true, "jsonrpc", 5, ""},
      {R"({"name":"j","exe":"x","args":["a",1]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","args":"a"})", true, "JsonReadError", 2, ""},
      {R"({"name":"j","exe":"x","environment":[{"name":"A"}]})", true, "JsonReadError", 1, ""},
      {R"({"name":"j","exe":"x","environment":["A=1"]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","queues":[null]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","tags":[{}]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","mounts":[1]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","config":["a"]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","resourceLimits":[true]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","placementConstraints":[[]]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","exposedPorts":[3]})", true, "jsonrpc", 9, ""},
      {R"({"name":"j","exe":"x","container":"img"})", true, "JsonReadError", 2, ""},
      {R"({"name":"j","exe":"x","exposedPorts":[{"targetPort":"80"}]})", true, "JsonReadError", 2,
       R"( on object exposedPort: {"targetPort":"80"})"},
      {R"({"name":"j","container":{"image":"i","supplementalGroupIds":[1,"2"]}})", true, "jsonrpc",
       9,
       R"(Invalid supplementalGroupIds array on object container: {"image":"i","supplementalGroupIds":[1,"2"]})"},
      {R"({"name":"j","exe":"x","config":[{"value":"v"}]})", true, "JsonReadError", 1,
       R"( on object jobConfig: {"value":"v"})"},
      {R"({"name":"j","exe":"x","resourceLimits":[{"type":"memory"}]})", true, "JsonReadError", 1,
       R"( on object resourceLimit: {"type":"memory"})"},
      {R"({"name":"j","exe":"x","placementConstraints":[{"value":"v"}]})", true, "JsonReadError", 1,
       R"( on object placementConstraint: {"value":"v"})"},
      {R"({"name":"j","exe":"x","mounts":[{"mountPath":"/d","readOnly":"true",)"
       R"("mountSource":{"type":"host","source":{"path":"/p"}}}]})",
       true, "JsonReadError", 2,
       R"( on object mount: {"mountPath":"/d","readOnly":"true","mountSource":{"type":"host","source":{"path":"/p"}}})"},
      {R"({"name":"j","exe":"x","mounts":[{"mountPath":"/d","mountSource":{"type":"host","source":{}}}]})",
       true, "JsonReadError", 1,
       R"( on object hostMount: {} on object mount: {"mountPath":"/d","mountSource":{"type":"host","source":{}}})"},
      {R"({"name":"j","exe":"x","mounts":[{"mountPath":"/d","mountSource":{"source":{}}}]})", true,
       "JsonReadError", 1,
       R"( on object mountSource: {"source":{}} on object mount: {"mountPath":"/d","mountSource":{"source":{}}})"},
      {R"({"name":"j","exe":"x","mounts":[{"mountSource":{"type":"host","source":{"path":"/"}}}]})",
       true, "JsonReadError", 1,
       R"( on object mount: {"mountSource":{"type":"host","source":{"path":"/"}}})"},
      {R"({"name":"j","exe":"x","mounts":[{"mountPath":"/d","mountSource":{"type":"cephFs",)"
       R"("source":{"monitors":["m",2]}}}]})",
       true, "JsonReadError", 2,
       R"( on object cephFsMount: {"monitors":["m",2]} on object mount: {"mountPath":"/d",)"
       R"("mountSource":{"type":"cephFs","source":{"monitors":["m",2]}}})"},
   };

   for (const Case& c : cases)
   {
      // A fresh pointer for each row, so that a job left by an earlier row cannot satisfy the
      // check below.
      JobPtr job;
      core::Error error = Job::fromJson(parseObject(c.json), &job, c.isNewJob);
      // The job pointer must be set even when reading fails, so this comes before the split into
      // success and failure rows.
      ASSERT_TRUE(job) << c.json;
      if (c.name.empty())
      {
         EXPECT_FALSE(error) << c.json << ": " << error.asString();
         continue;
      }
      ASSERT_TRUE(error) << c.json;
      EXPECT_EQ(c.name, error.getName()) << c.json;
      EXPECT_EQ(c.code, error.getCode()) << c.json;
      EXPECT_EQ(c.description, error.getProperty("description")) << c.json;
   }
}

TEST(JobJsonTest, JobWithEveryFieldRoundTrips)
{
   // Members in writing order, each set to a value that is written.
   const std::string golden =
      R"({"id":"job-1","cluster":"k8s","name":"train","user":"alice","queues":["q1","q2"],)"
      R"("workingDirectory":"/home/alice","container":{"image":"img:1","runAsUserId":1000,)"
      R"("runAsGroupId":100,"supplementalGroupIds":[5,6]},"host":"node-1","status":"Running",)"
      R"("statusMessage":"started","pid":42,"exitCode":0,"command":"python train.py","exe":"",)"
      R"("stdoutFile":"/tmp/out","stderrFile":"/tmp/err","stdin":"input","args":["-v","--x"],)"
      R"("environment":[{"name":"A","value":"1"},{"name":"B","value":""}],)"
      R"("placementConstraints":[{"name":"zone","value":"east"},{"name":"ssd"}],)"
      R"("lastUpdateTime":"2020-05-01T12:30:00.250000Z","submissionTime":"2020-05-01T12:30:00Z",)"
      R"("exposedPorts":[{"targetPort":8080,"publishedPort":30080,"protocol":"UDP"}],)"
      R"("mounts":[{"mountPath":"/data","readOnly":true,"mountSource":{"type":"nfs",)"
      R"("source":{"host":"fs","path":"/export"}}}],)"
      R"("config":[{"name":"c","valueType":"int","value":"3"}],)"
      R"("resourceLimits":[{"type":"memory","value":"512"}],"tags":["t1","t2"]})";

   JobPtr job;
   // The text has both a command and an empty exe, and still reads without error: an empty exe
   // does not clash with a command the way "/bin/ls" does in the table above.
   ASSERT_FALSE(Job::fromJson(parseObject(golden), &job, true));
   // Comparing the text also fixes the time format: a quarter second is written as .250000Z, while
   // a whole second has no fraction. Environment entry B keeps its empty value, but the constraint
   // "ssd" is written without a value member.
   EXPECT_EQ(golden, job->toJson().write());

   EXPECT_EQ(42, *job->pid);
   // Zero is a real exit code, distinct from an unset one, so it has to survive both reading and
   // writing.
   EXPECT_EQ(0, *job->exitCode);
   EXPECT_EQ("input", job->standardIn);
   ASSERT_EQ(2u, job->environment.size());
   EXPECT_EQ("B", job->environment[1].first);
   EXPECT_EQ(boost::posix_time::time_from_string("2020-05-01 12:30:00.250"), job->lastUpdateTime);
   ASSERT_EQ(1u, job->mounts.size());
   // Asserted first because the next line dereferences it.
   ASSERT_TRUE(job->mounts[0].mountSource.typedSource);
   // The nfs source is expected at index 1, so reordering the source types would break this line.
   EXPECT_EQ(1, job->mounts[0].mountSource.typedSource->which());
   EXPECT_EQ(std::vector<int>({5, 6}), job->container->supplementalGroupIds);
}

TEST(JobJsonTest, DefaultsAndMembersLeftOut)
{
   JobPtr job;
   // A negative pid is read as no pid, and a member the job does not know is ignored; neither is
   // an error.
   ASSERT_FALSE(Job::fromJson(parseObject(R"({"name":"n","command":"ls","pid":-5,"unknown":1})"),
                              &job, true));
   EXPECT_EQ("ls", job->command);
   EXPECT_TRUE(job->user.empty() && job->id.empty() && job->status.empty());
   EXPECT_FALSE(job->container);
   EXPECT_FALSE(job->pid);
   EXPECT_FALSE(job->exitCode);
   EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
   EXPECT_TRUE(job->submissionTime.is_not_a_date_time());
   // Empty strings and arrays are mostly written out, but cluster, container, statusMessage, pid,
   // exitCode and both times are absent when unset.
   EXPECT_EQ(
      R"({"id":"","name":"n","user":"","queues":[],"workingDirectory":"","host":"","status":"",)"
      R"("command":"ls","exe":"","stdoutFile":"","stderrFile":"","stdin":"","args":[],)"
      R"("environment":[],"placementConstraints":[],"exposedPorts":[],"mounts":[],"config":[],)"
      R"("resourceLimits":[],"tags":[]})",
      job->toJson().write());

   struct Case
   {
      std::string json;
      boost::optional<int> pid;
      boost::optional<int> exitCode;
   };
   // Null and absent differ for exitCode: null reads as -1, absent leaves it unset. For pid both
   // leave it unset. A pid of 0 is kept, unlike the -5 above, and a negative exit code such as -3
   // is kept too.
   const std::vector<Case> cases = {
      {R"({"pid":0})", 0, boost::none},
      {R"({"pid":null,"exitCode":null})", boost::none, -1},
      {R"({"exitCode":-3})", boost::none, -3},
      {R"({"lastUpdateTime":""})", boost::none, boost::none},
      {R"({"args":null})", boost::none, boost::none},
   };
   for (const Case& c : cases)
   {
      // The same pointer is reused for all rows, so each read must also drop earlier values: the
      // second row expects no pid right after the first one read 0. The flag is false because
      // these texts have no name or command.
      ASSERT_FALSE(Job::fromJson(parseObject(c.json), &job, false)) << c.json;
      EXPECT_EQ(c.pid, job->pid) << c.json;
      EXPECT_EQ(c.exitCode, job->exitCode) << c.json;
      // An empty time reads as not set, whereas unparsable text such as "yesterday" is an error.
      EXPECT_TRUE(job->lastUpdateTime.is_not_a_date_time());
      EXPECT_TRUE(job->args.empty());
   }
}

TEST(JobJsonTest, RecordsWriteWhatIsSetAndReadWhatIsWritten)
{
   ExposedPort port;
   ASSERT_FALSE(
      ExposedPort::fromJson(parseObject(R"({"targetPort":8080,"publishedPort":0})"), &port));
   EXPECT_EQ(8080, port.targetPort);
   EXPECT_EQ("TCP", port.protocol);
   // A published port of 0 means none, so it is left out when the port is written again.
   EXPECT_FALSE(port.publishedPort);
   EXPECT_EQ(R"({"targetPort":8080,"protocol":"TCP"})", port.toJson().write());
   EXPECT_EQ(R"({"targetPort":80,"publishedPort":30000,"protocol":"TCP"})",
             ExposedPort(80, 30000, "TCP").toJson().write());

   Container container;
   ASSERT_FALSE(Container::fromJson(parseObject(R"({"image":"i","runAsUserId":0})"), &container));
   // User id 0 is likewise read as unset and does not come back in the output.
   EXPECT_FALSE(container.runAsUserId);
   EXPECT_EQ(R"({"image":"i"})", container.toJson().write());

   // An empty value is read but not written, and what is written cannot be read again.
   JobConfig config;
   ASSERT_FALSE(JobConfig::fromJson(parseObject(R"({"name":"n","value":""})"), &config));
   EXPECT_EQ(R"({"name":"n"})", config.toJson().write());
   EXPECT_TRUE(JobConfig::fromJson(config.toJson(), &config));

   // The second argument is the maximum and the third the default, the reverse of the order in
   // which they are written.
   ResourceLimit limit("cpuCount", "8", "2");
   EXPECT_EQ(R"({"type":"cpuCount","defaultValue":"2","maxValue":"8"})", limit.toJson().write());
   ResourceLimit read;
   ASSERT_FALSE(ResourceLimit::fromJson(
      parseObject(R"({"type":"memory","value":"1","maxValue":"9"})"), &read));
   // The maxValue in the input is not taken over, so writing the limit again gives only type and
   // value.
   EXPECT_TRUE(read.maxValue.empty());
   EXPECT_EQ(R"({"type":"memory","value":"1"})", read.toJson().write());
}

TEST(JobModelTest, DefaultJobAndQueries)
{
   Job job;
   EXPECT_TRUE(job.status.empty());
   EXPECT_FALSE(job.container || job.pid || job.exitCode);
   EXPECT_TRUE(job.lastUpdateTime.is_not_a_date_time() && job.submissionTime.is_not_a_date_time());
   EXPECT_EQ("TCP", ExposedPort().protocol);
   EXPECT_EQ(0, ExposedPort().targetPort);
   EXPECT_FALSE(ExposedPort().publishedPort);

   EXPECT_TRUE(job.matchesUser("*"));
   // An empty name matches here only because the job has no user yet; once the user is "Alice" it
   // no longer does. Only "*" matches in both states, and case counts.
   EXPECT_TRUE(job.matchesUser(""));
   job.user = "Alice";
   EXPECT_TRUE(job.matchesUser("*"));
   EXPECT_TRUE(job.matchesUser("Alice"));
   EXPECT_FALSE(job.matchesUser("alice"));
   EXPECT_FALSE(job.matchesUser(""));

   struct TagCase
   {
      std::vector<std::string> jobTags;
      std::vector<std::string> requested;
      bool expected;
   };
   // A request with more entries than the job has tags fails even if it merely repeats one: {"a"}
   // does not contain {"a","a"}, but {"a","b"} does. Otherwise repeats and order do not matter.
   const std::vector<TagCase> tagCases = {
      {{}, {}, true},
      {{}, {"a"}, false},
      {{"a"}, {"a", "a"}, false},
      {{"a", "b"}, {"a", "a"}, true},
      {{"a", "b"}, {"b"}, true},
      {{"a", "b"}, {"c"}, false},
   };
   for (const TagCase& c : tagCases)
   {
      job.tags = c.jobTags;
      EXPECT_EQ(c.expected, job.containsAllTags(c.requested));
   }

   // Two entries share a name to show that the first one wins.
   job.config = {JobConfig{"k", "", "first"}, JobConfig{"k", "", "second"}};
   std::string value = "untouched";
   EXPECT_FALSE(job.getConfigValue("missing", &value));
   // A failed lookup leaves the caller's value as it was.
   EXPECT_EQ("untouched", value);
   EXPECT_TRUE(job.getConfigValue("k", &value));
   EXPECT_EQ("first", value);

   // Status names are compared with case, so "Failed" is completed and "failed" is not. Empty and
   // unknown names count as not completed.
   for (const char* status : {"Failed", "Finished", "Killed", "Canceled"})
      EXPECT_TRUE(Job::isCompletedStatus(status)) << status;
   for (const char* status : {"Pending", "Running", "Suspended", "", "Unknown", "failed"})
      EXPECT_FALSE(Job::isCompletedStatus(status)) << status;

   // Declared after job, so it is destroyed first and gives up the lock while the job still
   // exists.
   JobLock lock = job.lock();
   EXPECT_TRUE(lock.owns_lock());
}

TEST(JobModelTest, ConstraintListText)
{
   struct Case
   {
      std::string text;
      std::vector<std::pair<std::string, std::string>> appended;
      std::string failure; // the description, empty on success
   };
   // Only the first colon splits, so "zone:east:1" has the value "east:1", and spaces are kept. An
   // empty item between commas is skipped, but a leading comma yields an entry with an empty name.
   // A name without a colon is fine, while a colon with nothing after it fails.
   const std::vector<Case> cases = {
      {"", {}, ""},
      {"a,,b", {{"a", ""}, {"b", ""}}, ""},
      {",a", {{"", ""}, {"a", ""}}, ""},
      {"zone:east:1", {{"zone", "east:1"}}, ""},
      {":x", {{"", "x"}}, ""},
      {" a : b ", {{" a ", " b "}}, ""},
      {"a,b:", {{"a", ""}}, "Constraint b: missing value"},
      {":", {}, "Constraint : missing value"},
   };
   for (const Case& c : cases)
   {
      std::vector<PlacementConstraint> constraints;
      core::Error error = PlacementConstraint::arrayFromStr(c.text, &constraints);
      std::vector<std::pair<std::string, std::string>> appended;
      for (const PlacementConstraint& constraint : constraints)
         appended.emplace_back(constraint.name, constraint.value);
      // Checked for failing rows too: "a,b:" stops at b, but the entry for a stays in the list.
      EXPECT_EQ(c.appended, appended) << c.text;
      if (c.failure.empty())
         EXPECT_FALSE(error) << c.text;
      else
      {
         EXPECT_EQ("system", error.getName()) << c.text;
         EXPECT_EQ(EINVAL, error.getCode()) << c.text;
         EXPECT_EQ(c.failure, error.getProperty("description")) << c.text;
      }
   }
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
