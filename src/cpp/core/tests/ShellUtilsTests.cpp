/*
 * Checks the text of shell commands built from words, paths and numbers, by comparing whole
 * strings. The free functions quote one word or combine finished commands. ShellCommand joins its
 * arguments into one line under a switchable escape mode, while ShellArgs keeps them as a separate
 * list.
 */
#include <core/system/ShellUtils.hpp>

#include <shared_core/FilePath.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace shell_utils {
namespace {

TEST(ShellUtilsTest, EscapeQuotesOneWord)
{
   struct Case
   {
      std::string text;
      std::string expected;
   };
   // Inside single quotes only the quote itself needs care: it closes the word, adds the quote in
   // double quotes and opens it again. For "it's" that is 4 + 3 + 3 = 10 characters.
   const Case cases[] = {
      {"it's", "'it'\"'\"'s'"},
      {"", "''"},
      {"plain text $HOME `x`", "'plain text $HOME `x`'"},
      {"''", "''\"'\"''\"'\"''"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, escape(c.text)) << c.text;
   EXPECT_EQ(10u, escape("it's").size());
   EXPECT_EQ("'/tmp/a b'", escape(FilePath("/tmp/a b")));
}

TEST(ShellUtilsTest, JoinsAndRedirections)
{
   EXPECT_EQ("a; b", joinSequentially("a", "b"));
   EXPECT_EQ("a && b", joinOnSuccess("a", "b"));
   EXPECT_EQ("(a) || (b)", joinWithFallback("a", "b"));
   EXPECT_EQ("a | b", joinWithPipe("a", "b"));
   // The parentheses make the redirection cover the whole command, even one made of several parts.
   EXPECT_EQ("(x) 2>&1", redirectStdErrToStdOut("x"));
   EXPECT_EQ("(x) > /dev/null 2>&1", discardAllOutput("x"));
   EXPECT_EQ("(x) 2> /dev/null", discardStdErr("x"));
   EXPECT_EQ("(x) < /dev/null", readStdInFromNull("x"));
   EXPECT_EQ("/dev/null", nullDevice().getAbsolutePath());
   EXPECT_EQ(&nullDevice(), &nullDevice());
}

TEST(ShellUtilsTest, CommandQuotesProgramUnlessLettersOnly)
{
   EXPECT_EQ("ls", ShellCommand("ls").string());
   EXPECT_EQ("lsof", ShellCommand("lsof").string());
   // A digit or slash is enough to have the program name quoted.
   EXPECT_EQ("'ls2'", ShellCommand("ls2").string());
   EXPECT_EQ("'/bin/ls'", ShellCommand("/bin/ls").string());
   EXPECT_EQ("''", ShellCommand("").string());
}

TEST(ShellUtilsTest, CommandArgumentsFollowEscapeMode)
{
   ShellCommand quoted("lsof");
   quoted << "-a"
          << "-p" << 42 << "-d cwd";
   EXPECT_EQ("lsof '-a' '-p' 42 '-d cwd'", quoted.string());

   ShellCommand verbatim("lsof");
   // Unquoted, "-d cwd" is two words to the shell, where the quoted form above is one.
   verbatim << EscapePathsOnly << "-a"
            << "-p" << 42 << "-d cwd";
   EXPECT_EQ("lsof -a -p 42 -d cwd", verbatim.string());

   // Paths stay quoted in either mode; numbers are never quoted.
   ShellCommand paths("cat");
   // A mode applies to what follows it, so "y z" is bare at first and quoted after
   // EscapeEverything. An empty path still yields '' and keeps its place.
   paths << EscapePathsOnly << FilePath("/tmp/it's") << FilePath() << -5
         << std::vector<std::string>{"x", "y z"} << EscapeEverything
         << std::vector<std::string>{"y z"}
         << std::vector<FilePath>{FilePath("/a"), FilePath("/b")};
   EXPECT_EQ("cat '/tmp/it'\"'\"'s' '' -5 x y z 'y z' '/a' '/b'", std::string(paths));
}

TEST(ShellUtilsTest, ArgsKeepEachArgumentWhole)
{
   ShellArgs args;
   // Nothing is quoted here, and the mode switch adds no argument of its own. The empty path stays
   // as an empty string.
   args << "-d cwd" << -5 << FilePath() << FilePath("/tmp/a b") << EscapePathsOnly << FilePath("/x")
        << std::vector<std::string>{"p", "q"} << std::vector<FilePath>{FilePath("/y")};
   EXPECT_EQ((std::vector<std::string>{"-d cwd", "-5", "", "/tmp/a b", "/x", "p", "q", "/y"}),
             args.args());
}

} // namespace
} // namespace shell_utils
} // namespace core
} // namespace tavrind
