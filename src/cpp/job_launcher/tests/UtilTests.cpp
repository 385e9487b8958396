/*
 * Checks job id encoding and decoding, and the debug log helpers. The encoding cases make a round
 * trip and also compare the encoded text itself, so a change of format fails even if both
 * directions agree. The logging cases read back what a scoped capture collected, which makes the
 * scope and level of each capture part of the test.
 */
#include <job_launcher/Util.hpp>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <shared_core/Error.hpp>

#include <job_launcher/RoutingConnectionContext.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace util {
namespace {

TEST(UtilTest, JobIdsEncodeAndDecode)
{
   struct Case
   {
      std::string id;
      std::string name;
      std::string encoded;
      std::string decodedId;
      std::string decodedName;
   };
   // The id and name are joined by a colon and then encoded: "a" and "b" give "a:b", hence "YTpi".
   // In the second row '-' stands where standard Base64 has '/'.
   const std::vector<Case> cases = {
      {"a", "b", "YTpi", "a", "b"},
      {"aa?", "a", "YWE-OmE=", "aa?", "a"},
      {"", "", "Og==", "", ""},
      // The id ends at the first colon.
      {"a:b", "c", "YTpiOmM=", "a", "b:c"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.id + ":" + c.name);
      std::string encoded;
      ASSERT_TRUE(encodeJobId(c.id, c.name, &encoded));
      EXPECT_EQ(c.encoded, encoded);
      // Preset text makes the empty row prove that the decoder writes empty results.
      std::string id = "unset", name = "unset";
      ASSERT_TRUE(decodeJobId(encoded, &id, &name));
      EXPECT_EQ(c.decodedId, id);
      EXPECT_EQ(c.decodedName, name);
   }
}

TEST(UtilTest, DecodedTextWithoutColonIsRefused)
{
   test::ScopedLogCapture capture;
   std::string id = "id", name = "name";
   // "YWJj" decodes to "abc"; the refusal must leave both outputs as they were.
   EXPECT_FALSE(decodeJobId("YWJj", &id, &name));
   EXPECT_EQ("id", id);
   EXPECT_EQ("name", name);
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos, capture.lines()[0].find("Decoded Job ID is invalid: abc"));
}

TEST(UtilTest, DebugLogRunsTheActionAtEveryCall)
{
   int runs = 0;
   {
      // No destination takes DEBUG lines: the action still runs.
      test::ScopedLogCapture capture(core::log::LogLevel::INFO);
      debugLog([&runs]() {
         ++runs;
         return std::string("quiet");
      });
      EXPECT_TRUE(capture.lines().empty());
   }
   EXPECT_EQ(1, runs);

   test::ScopedLogCapture capture;
   debugLog([]() { return std::string("x"); });

   boost::shared_ptr<RoutingConnectionContext> context =
      boost::make_shared<RoutingConnectionContext>();
   // The id and peer name must show up as the "[7][s]" prefix.
   context->connectionId = 7;
   context->peerName = "s";
   debugLog(context, []() { return std::string("x"); });

   debugLogError(core::Error("TestError", 3, "failed", ERROR_LOCATION));

   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(3u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("DEBUG x\n")) << lines[0];
   EXPECT_EQ(std::string::npos, lines[0].find("LOGGED FROM")) << lines[0];
   EXPECT_NE(std::string::npos, lines[1].find("DEBUG [7][s] x\n")) << lines[1];
   EXPECT_NE(std::string::npos, lines[2].find("TestError error 3 (failed)")) << lines[2];
}

} // anonymous namespace
} // namespace util
} // namespace job_launcher
} // namespace tavrind
