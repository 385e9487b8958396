/*
 * Checks how an override list, written as comma-separated pairs of a quoted JSON pointer and a
 * quoted file path, is parsed and applied to a job object. Each test writes its value files
 * through the fixture, splices their paths into the list text and has parseJobJsonOverrides load
 * them, so the files must exist before that call. The first tests compare the resulting pairs or
 * the error's properties; the later ones hand the pairs to applyJobJsonOverrides and compare the
 * whole serialized object. Parse failures come back as an error, while an override that cannot be
 * placed is logged and the rest still apply.
 */
#include "objects/JobJsonOverrides.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

#include "KubernetesFixtures.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

class JobJsonOverridesTest : public ::testing::Test
{
protected:
   // The path of a new file in the test's directory holding the text.
   std::string file(const std::string& name, const std::string& text)
   {
      // The stream is a temporary, destroyed at the end of this statement, so the text is flushed
      // and closed before the path is handed to the parser.
      std::ofstream(dir_.file(name)) << text;
      return dir_.file(name);
   }

   test::TempDir dir_;
};

TEST_F(JobJsonOverridesTest, WellFormedListsGiveTheirPairsInOrder)
{
   const std::string object = file("object.json", R"({"zone":"east"})");
   const std::string text = file("text.json", R"("plain")");
   const std::string number = file("number.json", "42");
   const std::string array = file("array.json", "[1,2]");
   // A backslash before a quote keeps the quote (and the backslash) in the path.
   const std::string odd = file("we\\\"ird.json", "true");

   struct Case
   {
      std::string text;
      std::vector<std::pair<std::string, std::string>> pairs; // pointer, compact value
   };
   // Leftover text of a single character is ignored: "x" alone gives no pairs, and a list ending
   // in "," or ",?" keeps the pair before it. The empty pointer in the third pair is valid and
   // must be kept as a key.
   const std::vector<Case> cases = {
      {"", {}},
      {"x", {}},
      {"\"/spec/template/spec/nodeSelector\":\"" + object + "\"",
       {{"/spec/template/spec/nodeSelector", R"({"zone":"east"})"}}},
      {"\"/a\":\"" + text + "\",\"/b/0\":\"" + number + "\",\"\":\"" + array + "\"",
       {{"/a", R"("plain")"}, {"/b/0", "42"}, {"", "[1,2]"}}},
      {"\"/a\":\"" + number + "\",", {{"/a", "42"}}},
      {"\"/a\":\"" + number + "\",?", {{"/a", "42"}}},
      {"\"/a\":\"" + odd + "\"", {{"/a", "true"}}},
   };
   for (const Case& c : cases)
   {
      // A new list for each case, so the size compared below counts this case's pairs alone.
      JobJsonOverrides overrides;
      core::Error error = parseJobJsonOverrides(c.text, &overrides);
      EXPECT_FALSE(error) << c.text << ": " << error.asString();
      // Fatal on a mismatch, because the loop below indexes overrides by the expected size.
      ASSERT_EQ(c.pairs.size(), overrides.size()) << c.text;
      for (size_t i = 0; i < c.pairs.size(); ++i)
      {
         EXPECT_EQ(c.pairs[i].first, overrides[i].first) << c.text;
         EXPECT_EQ(c.pairs[i].second, overrides[i].second.write()) << c.text;
      }
   }
}

TEST_F(JobJsonOverridesTest, FormatErrorsNameTheirPosition)
{
   const std::string good = file("good.json", "{}");
   const std::string missing = dir_.file("missing.json");
   struct Case
   {
      std::string text;
      int code;
      std::string message;
      int pos;
      // Pairs parsed before the error stay in the output, so a caller that gets an error may still
      // hold a partly filled list.
      size_t pairsBefore;
   };
   const std::string first = "\"/a\":\"" + good + "\"";
   // Positions in the second pair are counted from here, since the length of the temporary
   // directory's path is not fixed. For example, the seven characters ,"/b":" follow the first
   // pair, so the second file path starts at afterFirst + 7.
   const int afterFirst = static_cast<int>(first.size());
   // A position marks where the parser expected something or where the unfinished part began. In
   // "/a" :" the closing quote is at 3, so the missing colon is reported at 4, but an unclosed
   // pointer is reported at its opening quote, 0.
   const std::vector<Case> cases = {
      {"/a\":\"" + good + "\"", 22, "Could not find begining \" for JSON path", 0, 0},
      {first + ", \"/b\":\"" + good + "\"", 22, "Could not find begining \" for JSON path",
       afterFirst + 1, 1},
      {"\"/a\" :\"" + good + "\"", 22, "Could not find colon delimiter between JSON path and value",
       4, 0},
      {"\"/abc", 22, "Could not find closing \" for JSON path", 0, 0},
      {"\"/a\":" + good, 22, "Could not find beginning \" for JSON value", 5, 0},
      {"\"/a\":\"" + good, 22, "Could not find closing \" for JSON value file path", 6, 0},
      {first + "x", 22, "Could not find delimiting , character", afterFirst, 1},
      {"\"/a\":\"" + missing + "\"", 2, "Could not load JSON value file " + missing, 6, 0},
      {first + ",\"/b\":\"" + missing + "\"", 2, "Could not load JSON value file " + missing,
       afterFirst + 7, 1},
      // Two quotes in a row cannot make an empty path: it runs on to the
      // next character that precedes a quote.
      {"\"/a\":\"\",\"/b\":\"" + good + "\"", 2, "Could not load JSON value file \",", 6, 0},
   };
   for (const Case& c : cases)
   {
      JobJsonOverrides overrides;
      core::Error error = parseJobJsonOverrides(c.text, &overrides);
      EXPECT_EQ("generic", error.getName()) << c.text;
      EXPECT_EQ(c.code, error.getCode()) << c.text;
      EXPECT_EQ(c.message, error.getMessage()) << c.text;
      EXPECT_EQ(std::to_string(c.pos), error.getProperty("pos")) << c.text;
      EXPECT_EQ(c.pairsBefore, overrides.size()) << c.text;
   }
}

// Content errors differ from format errors: the reason is in the description property, and for
// broken JSON the pos property reads as empty.
TEST_F(JobJsonOverridesTest, AFileThatIsNotJsonIsDescribed)
{
   const std::string broken = file("broken.json", "{\"zone\":");
   JobJsonOverrides overrides;
   core::Error error = parseJobJsonOverrides("\"/a\":\"" + broken + "\"", &overrides);
   ASSERT_TRUE(error);
   EXPECT_EQ("JSON value file contains invalid JSON", error.getProperty("description"));
   EXPECT_EQ("", error.getProperty("pos"));
   EXPECT_TRUE(overrides.empty());

   // A directory exists but cannot be read as a file.
   error = parseJobJsonOverrides("\"/a\":\"" + dir_.path() + "\"", &overrides);
   ASSERT_TRUE(error);
   EXPECT_EQ("Could not read JSON value file " + dir_.path(), error.getProperty("description"));
}

TEST_F(JobJsonOverridesTest, ValuesAreSetAtPathsIntoObjectsAndArrays)
{
   const std::string selector = file("selector.json", R"({"zone":"east"})");
   const std::string image = file("image.json", R"("registry.local/tools:2")");
   const std::string first = file("first.json", "1");
   const std::string second = file("second.json", "2");

   JobJsonOverrides overrides;
   // The list covers one rule per pair: an existing object is replaced rather than merged, index 0
   // reaches into an array, a pointer without a leading slash changes nothing, a repeated pointer
   // takes its last value (1, then 2), and the missing labels object is created on the way to
   // team.
   ASSERT_FALSE(parseJobJsonOverrides(
      "\"/spec/template/spec/nodeSelector\":\"" + selector +
         "\",\"/spec/template/spec/containers/0/image\":\"" + image + "\",\"no-slash\":\"" + first +
         "\",\"/spec/backoffLimit\":\"" + first + "\",\"/spec/backoffLimit\":\"" + second +
         "\",\"/metadata/labels/team\":\"" + image + "\"",
      &overrides));

   core::json::Object job = test::parseObject(
      R"({"metadata":{"generateName":"j-"},"spec":{"backoffLimit":0,"template":{"spec":{)"
      R"("nodeSelector":{"old":"x"},"containers":[{"name":"c","image":"i"}]}}}})");
   // The capture has to be in place before the overrides are applied, or their log lines would be
   // missed.
   test::ScopedLogCapture log;
   applyJobJsonOverrides(overrides, &job);

   // Compared as text, so member order counts too: labels is added after generateName, and
   // replaced members keep their places.
   EXPECT_EQ(R"({"metadata":{"generateName":"j-","labels":{"team":"registry.local/tools:2"}},)"
             R"("spec":{"backoffLimit":2,"template":{"spec":{"nodeSelector":{"zone":"east"},)"
             R"("containers":[{"name":"c","image":"registry.local/tools:2"}]}}}})",
             job.write());
   EXPECT_TRUE(log.contains("Applying job json override: /spec/template/spec/nodeSelector"));
   // The unusable pointer is still announced in the log, although the object shows no trace of it.
   EXPECT_TRUE(log.contains("Applying job json override: no-slash"));
}

TEST_F(JobJsonOverridesTest, AnArrayIndexBeyondTheEndIsRefusedAndTheRestApplied)
{
   // Filling the containers array up to index 50,000,000 took 1.5 GB.
   const std::string value = file("value.json", R"({"name":"extra"})");
   JobJsonOverrides overrides;
   ASSERT_FALSE(parseJobJsonOverrides("\"/spec/template/spec/containers/50000000\":\"" + value +
                                         "\",\"/spec/template/spec/containers/1\":\"" + value +
                                         "\",\"/spec/template/spec/volumes/-\":\"" + value + "\"",
                                      &overrides));

   core::json::Object job =
      test::parseObject(R"({"spec":{"template":{"spec":{"containers":[{"name":"c"}],)"
                        R"("volumes":[{"name":"v"}]}}}})");
   test::ScopedLogCapture log;
   applyJobJsonOverrides(overrides, &job);

   // Index 1 equals the size of the one-element containers array, so it appends, as "-" does for
   // volumes. Only an index past that point is refused.
   EXPECT_EQ(R"({"spec":{"template":{"spec":{"containers":[{"name":"c"},{"name":"extra"}],)"
             R"("volumes":[{"name":"v"},{"name":"extra"}]}}}})",
             job.write());
   EXPECT_TRUE(log.contains("Array index 50000000 is beyond the end of an array of 1 elements"));
   // The offset is counted within the pointer: /spec/template/spec/containers takes 30 characters
   // and the next slash is at 30, so the refused index starts at 31.
   EXPECT_TRUE(log.contains("offset: 31"));
   EXPECT_TRUE(
      log.contains("Job JSON override /spec/template/spec/containers/50000000 not applied"));
}

// An empty JSON pointer names the document root, so the old members are dropped, not merged: spec
// is gone from the result.
TEST_F(JobJsonOverridesTest, AnEmptyPointerReplacesTheWholeObject)
{
   JobJsonOverrides overrides;
   ASSERT_FALSE(parseJobJsonOverrides("\"\":\"" + file("all.json", R"({"kind":"Other"})") + "\"",
                                      &overrides));
   core::json::Object job = test::parseObject(R"({"kind":"Job","spec":{}})");
   applyJobJsonOverrides(overrides, &job);
   EXPECT_EQ(R"({"kind":"Other"})", job.write());
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
