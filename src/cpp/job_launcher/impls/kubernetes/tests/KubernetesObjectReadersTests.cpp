/*
 * Checks the functions that turn Kubernetes JSON and text into launcher values: job statuses,
 * times, metadata, node addresses, quantities, durations and object names. No cluster is involved;
 * input comes from tables, fixture files and a seeded generator. The time tests work as a chain:
 * the generator makes a valid text, a test may damage it, and one helper then reads it three ways
 * and compares the results. The rest are mostly tables of input and expected result, with the
 * input or a case name printed on failure. The tests share no state, so their order does not
 * matter.
 */
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/ObjectNames.hpp"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/time_parsers.hpp>

#include <gtest/gtest.h>

#include <core/DateTime.hpp>
#include <shared_core/Logger.hpp>
#include <test_support/LogCapture.hpp>

#include "KubernetesFixtures.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

TEST(KubernetesObjectReadersTest, PodPhasesBecomeJobStatuses)
{
   // Matching is by exact, case-sensitive name: "running" is not "Running" and falls to "Pending",
   // as do an empty phase and the unlisted "Evicted". Succeeded and Failed both give "Finished",
   // so the status alone does not tell success from failure.
   const std::vector<std::pair<std::string, std::string>> cases = {
      {"Pending", "Pending"},    {"Unknown", "Pending"}, {"Running", "Running"},
      {"Succeeded", "Finished"}, {"Failed", "Finished"}, {"", "Pending"},
      {"running", "Pending"},    {"Evicted", "Pending"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, podPhaseToJobStatus(c.first)) << c.first;
}

TEST(KubernetesObjectReadersTest, TimestampsAreReadAsUtcOrLeftAlone)
{
   // One variable serves the whole test on purpose: the good read sets it to noon, and the refused
   // texts below must leave that value in place.
   ptime time;
   ASSERT_FALSE(kubernetesTimeToPTime("2019-05-01T12:00:00Z", &time));
   EXPECT_EQ(time_from_string("2019-05-01 12:00:00"), time);

   for (const std::string text : {"", "yesterday", "2019-13-01T12:00:00Z"})
   {
      core::Error error = kubernetesTimeToPTime(text, &time);
      // A refusal is a system error with EINVAL, whether the text is empty, is no time at all, or
      // has the right shape with a month of 13.
      EXPECT_EQ("system", error.getName()) << text;
      EXPECT_EQ(EINVAL, error.getCode()) << text;
      EXPECT_EQ(time_from_string("2019-05-01 12:00:00"), time) << text;
   }
}

// A deterministic stream of numbers for generated cases.
class CaseGenerator
{
public:
   // A number in [low, high].
   int next(int low, int high)
   {
      // Unsigned arithmetic wraps modulo 2^64, which the language defines, so the sequence is the
      // same on each platform.
      state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
      // The upper 31 bits are used because the low bits of such a generator repeat after short
      // periods. For next(-3, 9) the remainder is taken by 13, giving 0 to 12, and so -3 to 9. The
      // caller must keep low <= high: high = low - 1 would divide by zero.
      return low + static_cast<int>((state_ >> 33) % static_cast<uint64_t>(high - low + 1));
   }

private:
   // The fixed start makes each new generator repeat the same numbers, so a failing case comes
   // back on the next run.
   uint64_t state_ = 0x5eed;
};

// Holds for 0 to 99 only: 7 gives '0' + 0 and '0' + 7, so "07", while 100 would give a character
// past '9'.
std::string twoDigits(int value)
{
   return std::string(1, static_cast<char>('0' + value / 10)) + static_cast<char>('0' + value % 10);
}

// A valid time in the API server's form, sometimes with a fraction.
std::string generatedTime(CaseGenerator& generator)
{
   // Years stay within the range Boost dates can hold, and all have four digits, so they need no
   // padding.
   const int year = generator.next(1400, 9999);
   const int month = generator.next(1, 12);
   // February stops at 28 and the other months at 30, so the date exists whatever the year. Day 31
   // and 29 February therefore never come from here; the fixed lists in the tests supply them.
   const int day = generator.next(1, 28 + (month == 2 ? 0 : 2));
   std::string text = std::to_string(year) + "-" + twoDigits(month) + "-" + twoDigits(day) + "T" +
                      twoDigits(generator.next(0, 23)) + ":" + twoDigits(generator.next(0, 59)) +
                      ":" + twoDigits(generator.next(0, 59));
   // Of the 13 possible values, the four from -3 to 0 add no fraction, so roughly a third of the
   // texts have none; the others get one to nine digits.
   const int fractionDigits = generator.next(-3, 9);
   if (fractionDigits > 0)
   {
      text += '.';
      for (int i = 0; i < fractionDigits; ++i)
         text += static_cast<char>('0' + generator.next(0, 9));
   }
   return text + "Z";
}

// What the general (stream) reader makes of the text.
bool readByStream(const std::string& text, ptime* pTime)
{
   return core::date_time::parseUtcTimeFromFormatString(text, "%Y-%m-%dT%H:%M:%SZ", pTime);
}

// Reads the text with the stream reader, with kubernetesTimeToPTime and with the fast reader. The
// stream's answer is the reference: the second must match it in both success and value, while the
// fast one may decline.
void expectBothReadersAgree(const std::string& text)
{
   // All three results start from the same real time, so a reader that fails but still writes to
   // its output shows up as a difference.
   const ptime untouched = time_from_string("2001-02-03 04:05:06");
   ptime byStream = untouched, read = untouched, canonical = untouched;
   const bool streamRead = readByStream(text, &byStream);
   const core::Error error = kubernetesTimeToPTime(text, &read);
   EXPECT_EQ(streamRead, !error) << text;
   EXPECT_EQ(byStream, read) << text;
   // The fast reader either gives the same time or leaves the text alone.
   const bool canonicalRead = readCanonicalKubernetesTime(text, &canonical);
   EXPECT_EQ(canonicalRead ? byStream : untouched, canonical) << text;
}

TEST(KubernetesObjectReadersTest, CanonicalTimesReadAsTheStreamReadsThem)
{
   CaseGenerator generator;
   for (int i = 0; i < 20000; ++i)
   {
      const std::string text = generatedTime(generator);
      ptime canonical;
      // Agreement alone would also hold if the fast reader declined everything, so valid texts
      // must be shown to be taken by it.
      ASSERT_TRUE(readCanonicalKubernetesTime(text, &canonical)) << text;
      expectBothReadersAgree(text);
   }

   // Leap days and the calendar's edges.
   for (const char* text : {"2024-02-29T00:00:00Z", "2000-02-29T23:59:59Z", "1400-01-01T00:00:00Z",
                            "9999-12-31T23:59:59.999999Z", "2026-12-15T10:00:00Z"})
   {
      // These are dates the generator cannot make, such as 29 February in 2000, a century year
      // that is a leap year, and the first and last days Boost accepts.
      ptime canonical;
      EXPECT_TRUE(readCanonicalKubernetesTime(text, &canonical)) << text;
      expectBothReadersAgree(text);
   }
}

TEST(KubernetesObjectReadersTest, OtherTimesReadAsTheStreamReadsThem)
{
   // Out of range, other shapes, and texts the stream reads leniently: the
   // result (a time or an error) is the same whichever reader takes them.
   for (const char* text : {"",
                            "Z",
                            "yesterday",
                            "2023-02-29T00:00:00Z",
                            "1900-02-29T00:00:00Z",
                            "2026-04-31T00:00:00Z",
                            "2026-00-10T00:00:00Z",
                            "2026-12-00T00:00:00Z",
                            "2026-13-01T00:00:00Z",
                            "1399-12-31T23:59:59Z",
                            "0000-01-01T00:00:00Z",
                            "2026-12-15T24:00:00Z",
                            "2026-12-15T99:99:99Z",
                            "2026-12-15T10:60:00Z",
                            "2026-12-15T10:00:60Z",
                            "2026-12-15T10:00:00",
                            "2026-12-15T10:00:00.Z",
                            "2026-12-15T10:00:00ZZ",
                            "2026-12-15T10:00:00+01:00",
                            "2026-12-15t10:00:00z",
                            "2026x12x15T10:00:00Z",
                            " 2026-12-15T10:00:00Z",
                            "2026-1-5T1:2:3Z",
                            "2026-12-15T10:00Z",
                            "2026-12-15 10:00:00Z",
                            "+026-12-15T10:00:00Z",
                            "2026-12-15T10:00:00.5",
                            "20261215T100000Z"})
   {
      // Nothing here says whether a text should be read or refused, only that the readers give one
      // answer. A change in what the stream accepts would not fail this list by itself.
      expectBothReadersAgree(text);
   }

   // Valid times with one character replaced, removed or added, or cut short.
   const std::string alphabet = "0123456789-T:.Z +xz";
   CaseGenerator generator;
   for (int i = 0; i < 20000; ++i)
   {
      std::string text = generatedTime(generator);
      // The shortest generated text has 20 characters, so the position always names an existing
      // one. An insertion goes in front of it, never after the final Z.
      const std::size_t at = static_cast<std::size_t>(generator.next(0, int(text.size()) - 1));
      const char c =
         alphabet[static_cast<std::size_t>(generator.next(0, int(alphabet.size()) - 1))];
      switch (generator.next(0, 3))
      {
         case 0:
            // The drawn character may equal the one it replaces; the text then stays valid, which
            // is fine because only agreement is checked.
            text[at] = c;
            break;
         case 1:
            text.erase(at, 1);
            break;
         case 2:
            text.insert(at, 1, c);
            break;
         default:
            // Drops the character at the position and all that follow: 19 in a 20-character text
            // removes just the Z, and 0 leaves an empty text.
            text.resize(at);
            break;
      }
      expectBothReadersAgree(text);
   }
}

TEST(KubernetesObjectReadersTest, MetadataOfEveryFieldFixture)
{
   struct Case
   {
      const char* file;
      const char* name;
      const char* uid;
      const char* created;
   };
   // The job's pod and Service carry the label that names the job, as does
   // the job itself, whose labels the server copies from its pod template.
   const Case cases[] = {
      {"core.v1.Pod.json", "nightly-report-8kz4d-q7w2n", "b2d94e07-5c1a-4f8b-9e36-0a7d2c8f4b15",
       "2026-12-15 09:58:03"},
      {"batch.v1.Job.json", "nightly-report-8kz4d", "3f6c2b1e-9a47-4d2e-b8c5-71e0d4a9f263",
       "2026-12-15 09:58:02"},
      {"core.v1.Service.json", "service-3f6c2b1e-9a47-4d2e-b8c5-71e0d4a9f263",
       "7a0e3d92-4b6f-4e15-8c21-d5f9b8a06e34", "2026-12-15 09:58:03"},
   };
   for (const Case& c : cases)
   {
      core::json::Object object = test::readFixture(c.file);
      std::string objectName, uid;
      ptime created;
      ASSERT_FALSE(readObjectMetadata(object, &objectName, &uid, &created)) << c.file;
      EXPECT_EQ(c.name, objectName);
      EXPECT_EQ(c.uid, uid);
      EXPECT_EQ(time_from_string(c.created), created) << c.file;

      std::string plainName;
      ASSERT_FALSE(getObjectName(object, &plainName));
      EXPECT_EQ(c.name, plainName);

      std::string jobName;
      ASSERT_FALSE(getJobNameLabel(object, &jobName)) << c.file;
      EXPECT_EQ("nightly-report-8kz4d", jobName) << c.file;
   }

   // A node is no job's.
   std::string jobName;
   // Code 1 is the answer for a missing member, the same code the error table in the next test
   // expects when labels are absent.
   EXPECT_EQ(1, getJobNameLabel(test::readFixture("core.v1.Node.json"), &jobName).getCode());
   ASSERT_FALSE(
      getJobNameLabel(test::readFixture("metrics.k8s.io.v1beta1.PodMetrics.json"), &jobName));
   EXPECT_EQ("nightly-report-8kz4d", jobName);
}

TEST(KubernetesObjectReadersTest, MetadataReadErrors)
{
   struct Case
   {
      const char* what;
      const char* object;
      int metadataCode;
      int labelCode;
   };
   // Code 1 stands for a member that is absent or null, 2 for one of another type. In the last
   // case name and uid are good strings, so reading reaches the timestamp and fails with 22, which
   // is EINVAL on Linux; its empty labels give 1 separately.
   const Case cases[] = {
      {"no metadata", R"({"kind":"Pod"})", 1, 1},
      {"null metadata", R"({"metadata":null})", 1, 1},
      {"metadata of another type", R"({"metadata":[]})", 2, 2},
      {"no labels, no uid", R"({"metadata":{"name":"p"}})", 1, 1},
      {"a numeric label and uid", R"({"metadata":{"name":"p","uid":7,"labels":{"job-name":3}}})", 2,
       2},
      {"a bad creation time",
       R"({"metadata":{"name":"p","uid":"u","creationTimestamp":"soon","labels":{}}})", 22, 1},
   };
   for (const Case& c : cases)
   {
      core::json::Object object = test::parseObject(c.object);
      std::string name = "before", uid = "before", jobName = "before";
      ptime created;
      core::Error error = readObjectMetadata(object, &name, &uid, &created);
      EXPECT_EQ(c.metadataCode, error.getCode()) << c.what;
      // A default-constructed ptime is not a date, so this shows that a failed read sets no
      // creation time. The test expects nothing about name and uid after a failure.
      EXPECT_TRUE(created.is_not_a_date_time()) << c.what;
      EXPECT_EQ(c.labelCode, getJobNameLabel(object, &jobName).getCode()) << c.what;
      EXPECT_EQ("before", jobName) << c.what;
   }
}

// The text must be a JSON array; it is wrapped in an object because the parsing helper takes
// objects.
core::json::Array nodes(const std::string& text)
{
   return test::parseObject(R"({"items":)" + text + "}")["items"].getArray();
}

TEST(KubernetesObjectReadersTest, AddressesOfTheNodeThatReportsTheAddress)
{
   const std::string twoNodes = R"([
      {"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.1"}]}},
      {"status":{"addresses":[
         {"type":"Hostname","address":"node-b"},
         {"type":"InternalIP","address":"10.0.0.2"},
         {"type":"ExternalIP","address":"192.0.2.2"},
         {"type":"InternalDNS"},
         7]}}])";
   EXPECT_EQ((std::vector<std::string>{"10.0.0.2", "192.0.2.2"}),
             getIpAddressesForNode(nodes(twoNodes), "10.0.0.2"));
   // Asking by host name returns just that name, not the node's IP addresses.
   EXPECT_EQ(std::vector<std::string>{"node-b"}, getIpAddressesForNode(nodes(twoNodes), "node-b"));
   // With no node to match, the result is the address that was asked for, so the caller still has
   // one to use.
   EXPECT_EQ(std::vector<std::string>{"10.9.9.9"}, getIpAddressesForNode(nodes("[]"), "10.9.9.9"));

   core::json::Object node = test::readFixture("core.v1.Node.json");
   core::json::Array fixtureNodes;
   fixtureNodes.push_back(node);
   // The fixture node also reports its host name, which is no IP address.
   EXPECT_EQ(std::vector<std::string>{"10.40.0.12"},
             getIpAddressesForNode(fixtureNodes, "10.40.0.12"));
}

TEST(KubernetesObjectReadersTest, UnreadableNodesAreLoggedAndSkipped)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   // The readable node comes last, so finding it proves that the bad entries before it did not end
   // the search. Three entries are unreadable but two log lines are expected: not each skipped
   // entry gets its own.
   const std::string list = R"([
      "not a node",
      {"metadata":{"name":"no-status"}},
      {"status":{"addresses":"none"}},
      {"status":{"addresses":[{"type":"InternalIP","address":"10.0.0.3"}]}}])";
   EXPECT_EQ(std::vector<std::string>{"10.0.0.3"}, getIpAddressesForNode(nodes(list), "10.0.0.3"));
   ASSERT_EQ(2u, log.lines().size());
   EXPECT_TRUE(log.contains("Member status does not exist"));
   EXPECT_TRUE(log.contains("getIpAddressesForNode"));
}

TEST(KubernetesObjectReadersTest, QuantitySuffixes)
{
   // Suffixes are case-sensitive and must match whole: "k" and "Kib" give 0. An empty suffix gives
   // 0 too, so a caller with a plain number must not multiply by this result. The values are
   // exactly representable as doubles, which is why plain equality works.
   const std::vector<std::pair<std::string, double>> cases = {
      {"K", 1e3},
      {"M", 1e6},
      {"G", 1e9},
      {"T", 1e12},
      {"P", 1e15},
      {"E", 1e18},
      {"Ki", 1024},
      {"Mi", std::ldexp(1.0, 20)},
      {"Gi", std::ldexp(1.0, 30)},
      {"Ti", std::ldexp(1.0, 40)},
      {"Pi", std::ldexp(1.0, 50)},
      {"Ei", std::ldexp(1.0, 60)},
      {"k", 0.0},
      {"m", 0.0},
      {"", 0.0},
      {"Kib", 0.0},
      {"n", 0.0},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, quantityMultiplier(c.first)) << c.first;
}

TEST(KubernetesObjectReadersTest, Durations)
{
   // Minutes are optional but seconds are required: "1m30s" is 60 + 30 = 90, while "2m" and "1h"
   // fall back to 30. Fractions are cut, not rounded, so "2m0.9s" is 120. A seconds figure too
   // large for an int gives 0 instead of the fallback. The last case lands exactly on the largest
   // int: 35791394 * 60 + 7 = 2147483647.
   const std::vector<std::pair<std::string, int>> cases = {
      {"30s", 30},   {"1m30s", 90},   {"0m5s", 5},         {"20.055s", 20},
      {"1.5s", 1},   {"2m0.9s", 120}, {"2m", 30},          {"1h", 30},
      {"500ms", 30}, {"", 30},        {".5s", 30},         {"1.s", 30},
      {"5s ", 30},   {"-5s", 30},     {"99999999999s", 0}, {"35791394m7s", 2147483647},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, parseKubernetesDuration(c.first)) << c.first;

   core::json::Object metrics = test::readFixture("metrics.k8s.io.v1beta1.PodMetrics.json");
   EXPECT_EQ(15, parseKubernetesDuration(metrics["window"].getString()));
}

TEST(ObjectNamesTest, OnlyNamesKubernetesGivesPassAndARefusalQuotesTheNameWithinBounds)
{
   // The subdomain answer is the one expected for pods and jobs, the label answer the one for
   // services.
   struct NameCase
   {
      std::string name;
      bool subdomain;
      bool label;
   };
   // 63 characters is the longest DNS label, so one more "a" below fails as a label yet still
   // passes as a subdomain.
   const std::string label63(63, 'a');
   // The total length limit is met exactly by three labels of 63, three dots and 61 more: 189 + 3
   // + 61 = 253. With 62 it is 254 and refused. The name with a NUL is built with an explicit
   // length of 3; without it the string would end at the NUL and become the valid name "a".
   const NameCase cases[] = {
      {"job-1", true, true},
      {"a", true, true},
      {"web-0.pod.local", true, false},
      {label63, true, true},
      {label63 + "a", true, false},
      {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true, false},
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false, false},
      // A service name must begin with a letter; a job or pod name need not.
      {"0abc", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"a.", false, false},
      {"-a", false, false},
      {"a-", false, false},
      {"Job", false, false},
      {"a_b", false, false},
      {"a/b", false, false},
      {"a%2Fb", false, false},
      {"a b", false, false},
      {"a?b", false, false},
      {"a#b", false, false},
      {"a\r\nb", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xC3\xA9", false, false},
   };
   for (const NameCase& c : cases)
   {
      EXPECT_EQ(c.subdomain, isValidObjectName(c.name, NameRule::DNS_SUBDOMAIN)) << c.name;
      EXPECT_EQ(c.label, isValidObjectName(c.name, NameRule::DNS_LABEL)) << c.name;
      EXPECT_EQ(c.subdomain, !checkObjectName("pod", c.name)) << c.name;
      EXPECT_EQ(c.subdomain, !checkObjectName("job", c.name)) << c.name;
      EXPECT_EQ(c.label, !checkObjectName("service", c.name)) << c.name;
   }

   // The name has 1 + 2 + 5000 = 5003 bytes, the count the message must report. Its line ends must
   // appear as the visible text \r\n, so a refused name cannot break a log line, and the cut keeps
   // the description under 400 characters.
   const core::Error error = checkObjectName("pod", "p\r\n" + std::string(5000, 'x'));
   ASSERT_TRUE(error);
   EXPECT_EQ(EINVAL, error.getCode());
   const std::string description = error.getProperty("description");
   EXPECT_EQ(0u, description.find("Invalid Kubernetes pod name: \"p\\r\\nxxx"));
   EXPECT_NE(std::string::npos, description.find("... (5003 bytes)\""));
   EXPECT_LT(description.size(), 400u);

   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   EXPECT_TRUE(acceptObjectName("job", "job-1"));
   EXPECT_FALSE(acceptObjectName("job", "../x"));
   // One line for two calls shows that the accepted name logs nothing and the refused one logs a
   // single warning.
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_TRUE(capture.contains("Invalid Kubernetes job name: \"../x\"; skipping it"));
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
