/*
 * Checks the functions that work on an environment held as an ordered list of name and value
 * pairs, and on PATH-style strings. A list may hold the same name more than once, so most cases
 * compare whole lists to pin down which entry is replaced or removed and where a new one lands.
 * Expansion cases run a text against such a list and expect unknown references to come back
 * unchanged.
 */
#include <core/system/EnvironmentOptions.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

TEST(EnvironmentOptionsTest, SetReplacesFirstEntryInPlaceAndUnsetRemovesAll)
{
   const Options input = {{"A", "1"}, {"B", "2"}, {"A", "3"}};

   Options set = input;
   // Only the first A changes. The later {"A", "3"} stays, but a lookup that takes the first match
   // now sees 9.
   setenv(&set, "A", "9");
   EXPECT_EQ((Options{{"A", "9"}, {"B", "2"}, {"A", "3"}}), set);

   setenv(&set, "C", "4");
   EXPECT_EQ((Options{{"A", "9"}, {"B", "2"}, {"A", "3"}, {"C", "4"}}), set);

   Options unset = input;
   unsetenv(&unset, "A");
   EXPECT_EQ((Options{{"B", "2"}}), unset);
}

TEST(EnvironmentOptionsTest, GetReadsFirstEntryAndComparesWholeNames)
{
   const Options env = {{"Path", "lower"}, {"PATH", "first"}, {"PATH", "second"}, {"E", ""}};
   EXPECT_EQ("first", getenv(env, "PATH"));
   EXPECT_EQ("lower", getenv(env, "Path"));
   // "PAT" is a prefix of a stored name and "PATH " is one character longer, so either would match
   // if only part of the name were compared.
   EXPECT_EQ("", getenv(env, "PAT"));
   EXPECT_EQ("", getenv(env, "PATH "));
   // An entry with an empty value and a missing name both read as "", so a caller cannot tell them
   // apart from the result.
   EXPECT_EQ("", getenv(env, "E"));
   EXPECT_EQ("", getenv(env, "MISSING"));
}

TEST(EnvironmentOptionsTest, PathJoin)
{
   struct Case
   {
      std::string existing;
      std::string addition;
      bool prepend;
      std::string expected;
   };
   // The colon depends on the existing path alone: an empty one gives no separator, while an empty
   // addition to "/usr/bin" still leaves a trailing colon. A directory already present is added
   // again.
   const Case cases[] = {
      {"", "/opt/bin", true, "/opt/bin"},
      {"", "/opt/bin", false, "/opt/bin"},
      {"/usr/bin", "/opt/bin", true, "/opt/bin:/usr/bin"},
      {"/usr/bin", "/opt/bin", false, "/usr/bin:/opt/bin"},
      {"/usr/bin", "", false, "/usr/bin:"},
      {"/usr/bin", "/usr/bin", true, "/usr/bin:/usr/bin"},
   };
   for (const Case& c : cases)
   {
      std::string path = c.existing;
      addToPath(&path, c.addition, c.prepend);
      EXPECT_EQ(c.expected, path) << c.existing << " + " << c.addition;
   }
}

TEST(EnvironmentOptionsTest, AddToPathOfListWithoutPathAppendsEntry)
{
   Options env = {{"HOME", "/home/u"}};
   addToPath(&env, "/opt/bin", true);
   EXPECT_EQ((Options{{"HOME", "/home/u"}, {"PATH", "/opt/bin"}}), env);

   addToPath(&env, "/usr/bin", false);
   EXPECT_EQ((Options{{"HOME", "/home/u"}, {"PATH", "/opt/bin:/usr/bin"}}), env);
}

TEST(EnvironmentOptionsTest, ExpandReferences)
{
   const Options env = {{"HOME", "/home/u"}, {"X", "x"}};
   struct Case
   {
      std::string text;
      std::string expected;
   };
   // An unbraced name must not run on into a letter, digit or underscore, so $HOME.d expands while
   // $HOMEDIR, $HOME_DIR and $HOME2 stay. In $$HOME the first dollar is plain text.
   const Case cases[] = {
      {"$HOME/.config", "/home/u/.config"},
      {"${HOME}/.config", "/home/u/.config"},
      {"$HOME", "/home/u"},
      {"$HOME.d", "/home/u.d"},
      {"$HOMEDIR", "$HOMEDIR"},
      {"$HOME_DIR", "$HOME_DIR"},
      {"$HOME2", "$HOME2"},
      {"$USER", "$USER"},
      {"${HOMEDIR}", "${HOMEDIR}"},
      {"$$HOME", "$/home/u"},
      {"$X$HOME:${X}", "x/home/u:x"},
      {"no references", "no references"},
      {"", ""},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, expandEnvironmentVariables(env, c.text)) << c.text;

   EXPECT_EQ("$HOME/x", expandEnvironmentVariables(Options(), "$HOME/x"));
}

TEST(EnvironmentOptionsTest, ExpandInsertsValuesAndMatchesNamesLiterally)
{
   // Values that a regular-expression replacement would read as format syntax.
   EXPECT_EQ("a$&b/x", expandEnvironmentVariables({{"HOME", "a$&b"}}, "$HOME/x"));
   EXPECT_EQ("$1\\2/x", expandEnvironmentVariables({{"HOME", "$1\\2"}}, "${HOME}/x"));
   // A name holding pattern syntax matches only itself.
   EXPECT_EQ("v ${AXB}", expandEnvironmentVariables({{"A.B", "v"}}, "${A.B} ${AXB}"));
   // The dot must not act as a wildcard, or $AXB would expand to v as well.
   EXPECT_EQ("v:$AXB", expandEnvironmentVariables({{"A.B", "v"}}, "$A.B:$AXB"));
}

TEST(EnvironmentOptionsTest, ExpandRunsEntriesInListOrderOverCurrentText)
{
   // A reference brought in by an earlier entry's value expands when its
   // variable comes later, and stays when it came earlier.
   EXPECT_EQ("/home/u/x",
             expandEnvironmentVariables({{"CONF", "$HOME/x"}, {"HOME", "/home/u"}}, "$CONF"));
   // CONF has had its turn by the time HOME brings in $CONF, so the new reference is left as text.
   EXPECT_EQ("$CONF/x", expandEnvironmentVariables({{"CONF", "c"}, {"HOME", "$CONF/x"}}, "$HOME"));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
