#include <core/ConfigProfile.hpp>

#include <limits>

#include <shared_core/FilePath.hpp>
#include <test_support/TempDir.hpp>

#include "ConfigTestSupport.hpp"

namespace tavrind {
namespace core {
namespace {

// The three-level layout of the profile users: "*", "@" + name, other names.
ConfigProfile layeredProfile()
{
   ConfigProfile profile;
   profile.addSections({{0, "*"}, {1, "@"}, {2, ""}});
   profile.addParams("max-cpus", 1.0, "count", 3, "enabled", false, "image", "default");
   return profile;
}

std::string description(const Error& error)
{
   return error.getProperty("description");
}

TEST(ConfigProfileTest, SectionsGoToTheLowestLevelWhosePrefixBeginsTheirName)
{
   ConfigProfile profile = layeredProfile();
   ASSERT_FALSE(profile.parseString("[*]\ncount=1\n[@staff]\ncount=2\n[alice]\ncount=3\n"
                                    "[@]\ncount=4\n[*x]\ncount=5\n"));
   EXPECT_EQ((std::vector<std::string>{"", "x"}), profile.getLevelNames(0));
   EXPECT_EQ((std::vector<std::string>{"staff", ""}), profile.getLevelNames(1));
   EXPECT_EQ((std::vector<std::string>{"alice"}), profile.getLevelNames(2));

   int value = 0;
   ASSERT_FALSE(profile.getParam("count", &value, {{1, "staff"}}));
   EXPECT_EQ(2, value);
   ASSERT_FALSE(profile.getParam("count", &value, {{0, "x"}}));
   EXPECT_EQ(5, value);
}

TEST(ConfigProfileTest, ParseErrorsNameTheFirstProblem)
{
   ConfigProfile twoLevels;
   twoLevels.addSections({{0, "*"}, {1, "@"}});
   twoLevels.addParams("max-cpus", 1.0);

   struct Case
   {
      const char* text;
      const char* description;
   } cases[] = {
      {"[alice]\nmax-cpus=2\n", "Invalid config section alice"},
      {"x = 1\n[*]\nmax-cpus=2\n", "Invalid config section x"},
      {"[*]\nmax-cpu=2\n", "Unknown param max-cpu specified"},
      {"[*]\nmax-cpus=2\n[*]\nmax-cpus=3\n",
       "Could not parse config profile: duplicate section name"},
      {"[*]\nmax-cpus=2\nmax-cpus=3\n", "Could not parse config profile: duplicate key name"},
      {"[*]\nmax-cpus\n", "Could not parse config profile: '=' character not found in line"},
      {"[*]\n=2\n", "Could not parse config profile: key expected"},
      {"[*\nmax-cpus=2\n", "Could not parse config profile: unmatched '['"},
      // The syntax error comes before the section test, whatever the order.
      {"[alice]\nmax-cpus=1\n[*\n", "Could not parse config profile: unmatched '['"},
   };
   for (const Case& c : cases)
   {
      Error error = twoLevels.parseString(c.text);
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ(EPROTO, error.getCode());
      EXPECT_EQ("system", error.getName());
      EXPECT_EQ(c.description, description(error)) << c.text;
   }
}

TEST(ConfigProfileTest, LoadAppendsTheFileToParseErrors)
{
   test::TempDir dir;
   std::string path = dir.file("profiles.conf");
   test::writeTextFile(path, "[*]\nmax-cpu=4\n");

   ConfigProfile profile = layeredProfile();
   Error error = profile.load(FilePath(path));
   ASSERT_TRUE(error);
   EXPECT_EQ("Unknown param max-cpu specified in file " + path, description(error));

   Error missing = profile.load(FilePath(dir.file("missing.conf")));
   ASSERT_TRUE(missing);
   EXPECT_EQ(2, missing.getCode());
}

TEST(ConfigProfileTest, SuccessfulParseReplacesEntriesAndFailedParseKeepsThem)
{
   ConfigProfile profile = layeredProfile();
   ASSERT_FALSE(profile.parseString("[*]\ncount=7\n"));
   ASSERT_TRUE(profile.parseString("[*]\ncount=8\nbogus=1\n"));

   int value = 0;
   ASSERT_FALSE(profile.getParam("count", &value, {{0, ""}}));
   EXPECT_EQ(7, value);

   ASSERT_FALSE(profile.parseString("; only a comment\n# and another\n\n"));
   ASSERT_FALSE(profile.getParam("count", &value, {{0, ""}}));
   EXPECT_EQ(3, value);
   EXPECT_TRUE(profile.getLevelNames(0).empty());
}

TEST(ConfigProfileTest, EmptySectionsAndLeadingKeys)
{
   ConfigProfile profile = layeredProfile();
   // A section without keys leaves no entry and may be given again.
   ASSERT_FALSE(profile.parseString("[a]\n[b]\ncount=1\n[a]\n"));
   EXPECT_EQ(std::vector<std::string>{"b"}, profile.getLevelNames(2));

   // A key before the first header becomes a section of that name without values.
   ASSERT_FALSE(profile.parseString("x = 1\n[*]\ncount=2\n"));
   EXPECT_EQ(std::vector<std::string>{"x"}, profile.getLevelNames(2));
}

TEST(ConfigProfileTest, ValuesKeepEqualsSignsAndMayBeEmpty)
{
   ConfigProfile profile = layeredProfile();
   ASSERT_FALSE(profile.parseString("[*]\nimage = a=b ; not a comment\r\n[bob]\nimage=\n"));
   std::string image;
   ASSERT_FALSE(profile.getParam("image", &image, {{0, ""}}));
   EXPECT_EQ("a=b ; not a comment", image);
   ASSERT_FALSE(profile.getParam("image", &image, {{0, ""}, {2, "bob"}}));
   EXPECT_EQ("", image);
}

TEST(ConfigProfileTest, HigherLevelAndLaterSectionWinWhateverTheRequestOrder)
{
   ConfigProfile profile = layeredProfile();
   ASSERT_FALSE(profile.parseString("[alice]\nmax-cpus=0.8\n[@b]\nmax-cpus=0.7\n"
                                    "[@a]\nmax-cpus=0.6\n[*]\nmax-cpus=0.5\n"));
   struct Case
   {
      ConfigProfile::LevelValues levels;
      double expected;
   } cases[] = {
      {{{0, ""}, {2, "alice"}}, 0.8},
      {{{2, "alice"}, {0, ""}}, 0.8},
      {{{0, ""}}, 0.5},
      {{}, 1.0},
      {{{0, ""}, {2, "nobody"}}, 0.5},
      // Two groups of one user: the section later in the text wins.
      {{{1, "a"}, {1, "b"}, {0, ""}}, 0.6},
   };
   for (const Case& c : cases)
   {
      double value = 0;
      ASSERT_FALSE(profile.getParam("max-cpus", &value, c.levels));
      EXPECT_DOUBLE_EQ(c.expected, value);
   }
}

TEST(ConfigProfileTest, ValueConversions)
{
   struct Case
   {
      const char* param;
      const char* text;
      bool converts;
   } cases[] = {
      {"enabled", "1", true},          {"enabled", "+1", true},    {"enabled", "01", true},
      {"enabled", "-0", true},         {"enabled", "-1", false},   {"enabled", "true", false},
      {"enabled", "2", false},         {"count", "4.0", false},    {"count", "-12", true},
      {"count", "99999999999", false}, {"max-cpus", "-inf", true}, {"max-cpus", "NaN", true},
      {"max-cpus", "1e3", true},       {"max-cpus", "1e", false},  {"max-cpus", "1.5x", false},
      {"max-cpus", "", false},
   };
   for (const Case& c : cases)
   {
      ConfigProfile profile = layeredProfile();
      ASSERT_FALSE(profile.parseString(std::string("[*]\n") + c.param + "=" + c.text + "\n"));
      Error error;
      if (std::string(c.param) == "enabled")
      {
         bool value = false;
         error = profile.getParam(c.param, &value, {{0, ""}});
      }
      else if (std::string(c.param) == "count")
      {
         int value = 0;
         error = profile.getParam(c.param, &value, {{0, ""}});
      }
      else
      {
         double value = 0;
         error = profile.getParam(c.param, &value, {{0, ""}});
      }
      EXPECT_EQ(c.converts, !error) << c.param << "=" << c.text;
      if (error)
      {
         EXPECT_EQ(std::string("Invalid type requested for param ") + c.param, description(error));
      }
   }
}

TEST(ConfigProfileTest, FailedConversionKeepsEarlierValuesAndStopsThere)
{
   ConfigProfile profile = layeredProfile();
   ASSERT_FALSE(profile.parseString("[*]\ncount=5\n[@g]\ncount=4.0\n[u]\ncount=9\n"));
   int value = 0;
   Error error = profile.getParam("count", &value, {{0, ""}, {1, "g"}, {2, "u"}});
   ASSERT_TRUE(error);
   EXPECT_EQ(EINVAL, error.getCode());
   EXPECT_EQ(5, value);
}

TEST(ConfigProfileTest, UnknownParameterLeavesTheValueAlone)
{
   ConfigProfile profile = layeredProfile();
   int value = 42;
   Error error = profile.getParam("nothing", &value, {});
   ASSERT_TRUE(error);
   EXPECT_EQ(EINVAL, error.getCode());
   EXPECT_EQ("Parameter not found", description(error));
   EXPECT_EQ(42, value);
}

TEST(ConfigProfileTest, ValidatorsRunOnEverySection)
{
   ConfigProfile profile = layeredProfile();
   profile.addValidators("max-cpus", [](const std::string& value, std::string* message) {
      if (value.find('-') == std::string::npos)
         return true;
      *message = "must not be negative";
      return false;
   });

   EXPECT_FALSE(profile.validateParam("max-cpus", "2"));
   EXPECT_FALSE(profile.validateParam("count", "-2"));

   Error error = profile.parseString("[*]\nmax-cpus=1\n[someone-else]\nmax-cpus=-1\n");
   ASSERT_TRUE(error);
   EXPECT_EQ(EPROTO, error.getCode());
   EXPECT_EQ("Param max-cpus is not valid: must not be negative", description(error));
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
