/*
 * Pins down how numberToString and stringTo convert between values and text. The first takes a
 * flag that picks the classic locale over the global one, and answers a throwing stream operator
 * with a log line and empty text. The second accepts a text only if the whole of it is a number
 * that fits the type, and otherwise returns the caller's default.
 */
#include <shared_core/SafeConvert.hpp>

#include <climits>
#include <cmath>
#include <limits>
#include <locale>
#include <new>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace safe_convert {
namespace {

TEST(SafeConvertTest, DoublesUseFixedNotationWithSixDecimals)
{
   // Six decimals are fixed, so 1.23456789 rounds to 1.234568 and 1e20 is written out in full
   // without an exponent; negative zero keeps its sign.
   const struct
   {
      double value;
      const char* text;
   } cases[] = {
      {2.5, "2.500000"},
      {3.0, "3.000000"},
      {0.1, "0.100000"},
      {-0.0, "-0.000000"},
      {1e20, "100000000000000000000.000000"},
      {1.23456789, "1.234568"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.text, numberToString(c.value, true)) << c.text;
}

TEST(SafeConvertTest, IntegersBoolsAndTextsUseDefaultFormatting)
{
   EXPECT_EQ("18446744073709551615", numberToString(ULONG_MAX, true));
   EXPECT_EQ("-9223372036854775808", numberToString(LONG_MIN, true));
   EXPECT_EQ("-42", numberToString(-42, true));
   EXPECT_EQ("4294967295", numberToString(UINT_MAX, true));
   EXPECT_EQ("1", numberToString(true, true));
   EXPECT_EQ("0", numberToString(false, true));
   EXPECT_EQ("a b", numberToString(std::string("a b"), true));
   EXPECT_EQ("", numberToString("", true));
}

TEST(SafeConvertTest, NullCStringGivesEmptyTextWithoutLogging)
{
   test::ScopedLogCapture capture;
   // The standard leaves inserting a null char pointer into a stream undefined, so null needs an
   // answer of its own.
   const char* text = nullptr;
   EXPECT_EQ("", numberToString(text, true));
   EXPECT_TRUE(capture.lines().empty());
}

// A numpunct that groups by threes with "," and uses "," as decimal point.
struct GroupingPunct : std::numpunct<char>
{
   char do_decimal_point() const override { return ','; }
   char do_thousands_sep() const override { return '.'; }
   // The byte value 3, not the digit: groups of three counted from the right, repeated, so 1234567
   // splits into 1, 234 and 567.
   std::string do_grouping() const override { return "\3"; }
};

TEST(SafeConvertTest, ClassicLocaleIgnoresTheGlobalLocale)
{
   // The new locale owns the facet and deletes it. The global locale is process-wide, so the old
   // one is kept and put back at the end for the tests that follow.
   const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct()));

   EXPECT_EQ("1234567", numberToString(1234567, true));
   EXPECT_EQ("2.500000", numberToString(2.5, true));
   // Without the flag the global locale of the moment is used.
   EXPECT_EQ("1.234.567", numberToString(1234567, false));
   EXPECT_EQ("2,500000", numberToString(2.5, false));

   std::locale::global(previous);
}

struct ThrowingValue
{};

std::ostream& operator<<(std::ostream& stream, const ThrowingValue&)
{
   throw std::bad_alloc();
}

struct ThrowingUnknown
{};

std::ostream& operator<<(std::ostream& stream, const ThrowingUnknown&)
{
   throw 42;
}

TEST(SafeConvertTest, ExceptionsAreLoggedOnceAndGiveEmptyText)
{
   test::ScopedLogCapture capture;

   EXPECT_EQ("", numberToString(ThrowingValue(), true));
   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("ERROR Unexpected exception: std::bad_alloc"))
      << lines[0];
   EXPECT_NE(std::string::npos, lines[0].find("LOGGED FROM: ")) << lines[0];

   // Empties the capture so that the next count of one covers the second call alone.
   capture.destination().clear();
   EXPECT_EQ("", numberToString(ThrowingUnknown(), true));
   lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("ERROR Unknown exception")) << lines[0];
}

TEST(SafeConvertTest, StringToReadsWholeNumbersOrGivesTheDefault)
{
   const struct
   {
      const char* text;
      double expected;
   } doubles[] = {
      {"2", 2.0},         {"250", 250.0}, {"-1.5", -1.5}, {"1e3", 1000.0},
      {"", -7.0},         {"250m", -7.0}, {" 1", -7.0},   {"1 ", -7.0},
      {"1500000n", -7.0}, {"abc", -7.0},  {"1,5", -7.0},
   };
   // The default -7 is not the value of any text here, so getting it back means the text was
   // refused: an empty text, a space at either end, a unit such as m or n, or a decimal comma.
   for (const auto& c : doubles)
      EXPECT_EQ(c.expected, stringTo(c.text, -7.0)) << "'" << c.text << "'";

   EXPECT_EQ(42, stringTo(std::string("42"), 0));
   EXPECT_EQ(0, stringTo(std::string("42x"), 0));
   EXPECT_EQ(9, stringTo(std::string("99999999999"), 9)); // does not fit an int
   EXPECT_EQ(5u, stringTo(std::string("-1"), 5u));        // negative for an unsigned type
   EXPECT_EQ(18446744073709551615ul, stringTo(std::string("18446744073709551615"), 0ul));
}

} // anonymous namespace
} // namespace safe_convert
} // namespace core
} // namespace tavrind
