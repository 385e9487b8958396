#include <core/RegexUtils.hpp>

#include <stdexcept>

#include <shared_core/Error.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/StderrCapture.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace regex_utils {
namespace {

bool wholeMatch(const boost::regex& pattern, const std::string& text)
{
   boost::smatch match;
   return boost::regex_match(text, match, pattern);
}

TEST(RegexUtilsTest, WildcardMatchesAsteriskAsAnyTextAndTheRestLiterally)
{
   struct Case
   {
      std::string wildcard;
      std::string text;
      bool matches;
   };
   const Case cases[] = {
      {"a*b", "aXYZb", true},
      {"a*b", "ab", true},
      {"a*b", "aXbc", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", "notesXtxt", false},
      {"f[1]*", "f[1]x", true},
      {"f[1]*", "f1x", false},
      {"a**b", "ab", true},
      {"(x)+", "(x)+", true},
      {"(x)+", "xx", false},
      {"plain", "plain", true},
      {"plain", "plains", false},
      // A "\E" inside a piece stays literal instead of ending the quotation.
      {"a\\E.*", "a\\E.z", true},
      {"a\\E.*", "a\\EXz", false},
      {"end\\", "end\\", true},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.matches, wholeMatch(wildcardToRegex(c.wildcard), c.text))
         << c.wildcard << " against " << c.text;
}

TEST(RegexUtilsTest, RegexIfWildcardPatternIsEmptyWithoutAsterisk)
{
   EXPECT_TRUE(regexIfWildcardPattern("abc").empty());
   boost::regex pattern = regexIfWildcardPattern("a*c");
   EXPECT_FALSE(pattern.empty());
   EXPECT_TRUE(wholeMatch(pattern, "abbc"));
}

TEST(RegexUtilsTest, TextMatchesCaseAndPrefixOptions)
{
   const boost::regex lower("abc");
   EXPECT_TRUE(textMatches("xxABCxx", lower, false, false));
   EXPECT_FALSE(textMatches("xxABCxx", lower, false, true));
   EXPECT_TRUE(textMatches("xxabcxx", lower, false, true));
   EXPECT_FALSE(textMatches("xxabcxx", lower, true, true));
   EXPECT_TRUE(textMatches("ABCxx", lower, true, false));
   // Lower-casing applies to the text only.
   EXPECT_FALSE(textMatches("abc", boost::regex("ABC"), false, false));
}

TEST(RegexUtilsTest, FilterStringChainsFiltersInOrder)
{
   std::string output = "untouched";
   ASSERT_FALSE(filterString("a-b-a", std::vector<boost::iostreams::regex_filter>(), &output));
   EXPECT_EQ("a-b-a", output);

   std::vector<boost::iostreams::regex_filter> filters = {
      boost::iostreams::regex_filter(boost::regex("a"), "b"),
      boost::iostreams::regex_filter(boost::regex("b"), "c")};
   ASSERT_FALSE(filterString("a-b-x", filters, &output));
   EXPECT_EQ("c-c-x", output);

   ASSERT_FALSE(
      filterString("a-b", boost::iostreams::regex_filter(boost::regex("-"), "+"), &output));
   EXPECT_EQ("a+b", output);
}

TEST(RegexUtilsTest, FailingFilterGivesEioWithWhatAndShortenedInput)
{
   boost::iostreams::regex_filter throwing(
      boost::regex("x"),
      [](const boost::cmatch&) -> std::string { throw std::runtime_error("formatter failed"); });
   const std::string input = "x" + std::string(80, 'y');

   std::string output = "untouched";
   Error error = filterString(input, throwing, &output);
   EXPECT_EQ(5, error.getCode());
   EXPECT_EQ("system", error.getName());
   EXPECT_EQ("formatter failed", error.getProperty("what"));
   EXPECT_EQ(input.substr(0, 50), error.getProperty("input"));
   EXPECT_EQ("untouched", output);

   error = filterString("xy", throwing, &output);
   EXPECT_EQ("xy", error.getProperty("input"));
}

TEST(RegexUtilsTest, MatchThatThrowsIsReportedAndAnswersFalse)
{
   // Nested repetition that backtracks past the library's complexity bound.
   const boost::regex pattern("(x+x+)+y");
   const std::string text(40, 'x');

   test::ScopedLogCapture capture(core::log::LogLevel::WARNING);
   bool matched = true;
   std::string stderrText = test::captureStderr([&] {
      boost::smatch match;
      matched = regexMatch(text.begin(), text.end(), match, pattern);
   });

   EXPECT_FALSE(matched);
   const std::string prefix =
      "Warning: caught exception emitted by boost::regex_match() [pattern='(x+x+)+y' reason='";
   EXPECT_EQ(0u, stderrText.find(prefix)) << stderrText;
   EXPECT_NE(std::string::npos, stderrText.find("exceeded predefined bounds"));
   EXPECT_NE(std::string::npos, stderrText.find("']\nPlease report this error to "));

   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos,
             lines[0].find("caught exception emitted by boost::regex_match() [pattern='(x+x+)+y'"));

   // The search wrapper reports under its own name.
   stderrText = test::captureStderr([&] {
      boost::smatch match;
      matched = regexSearch(text.begin(), text.end(), match, pattern);
   });
   EXPECT_FALSE(matched);
   EXPECT_NE(std::string::npos, stderrText.find("emitted by boost::regex_search()"));
}

TEST(RegexUtilsTest, ReportFoldsNewlinesOfTheReason)
{
   std::runtime_error e("first\n\nsecond\nthird");
   std::string stderrText =
      test::captureStderr([&] { detail::reportException("where()", boost::regex("p+"), e); });
   EXPECT_EQ(0u, stderrText.find("Warning: caught exception emitted by where() "
                                 "[pattern='p+' reason='first second third']\n"))
      << stderrText;
}

} // anonymous namespace
} // namespace regex_utils
} // namespace core
} // namespace tavrind
