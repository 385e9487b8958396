/*
 * Checks the conversions between ptime values and HTTP or ISO date text, and the looser test for
 * whether a text contains an HTTP date. Unparsable text is expected to give not_a_date_time, not
 * an exception.
 */
#include <core/http/HttpDate.hpp>

#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace util {
namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// The quarter second is dropped, and a ptime without a value yields Boost's own text for it.
TEST(HttpDate, FormatsInTheFixedEnglishFormWithoutFractions)
{
   EXPECT_EQ("Sun, 06 Nov 1994 08:49:37 GMT", httpDate(time_from_string("1994-11-06 08:49:37.25")));
   EXPECT_EQ("Thu, 01 Jan 1970 00:00:00 GMT", httpDate(time_from_string("1970-01-01 00:00:00")));
   EXPECT_EQ("not-a-date-time", httpDate(ptime()));
}

// The refused texts include one lacking weekday and zone and one with an unknown month.
TEST(HttpDate, ParsesHttpDatesAndRefusesOtherText)
{
   EXPECT_EQ(time_from_string("1994-11-06 08:49:37"),
             parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"));
   for (const char* text :
        {"", "yesterday", "06 Nov 1994 08:49:37", "Sun, 06 Xyz 1994 08:49:37 GMT"})
      EXPECT_TRUE(parseHttpDate(text).is_not_a_date_time()) << text;
}

// Fractions are cut, not rounded: 23:59:59.999 on a leap day must come back as 23:59:59, not as
// midnight of 1 March. The 2038 time lies one second past the signed 32-bit range.
TEST(HttpDate, RoundTripsToTheSecond)
{
   const ptime times[] = {time_from_string("2020-02-29 23:59:59.999"),
                          time_from_string("2038-01-19 03:14:08"),
                          time_from_string("1999-12-31 00:00:01")};
   for (const ptime& time : times)
   {
      ptime whole(time.date(), boost::posix_time::seconds(time.time_of_day().total_seconds()));
      EXPECT_EQ(whole, parseHttpDate(httpDate(time))) << time;
   }
}

// The fraction is read as a decimal, so ".25" is 250 milliseconds.
TEST(HttpDate, ParsesIsoTimes)
{
   EXPECT_EQ(time_from_string("2024-05-06 07:08:09"), parseIsoTime("2024-05-06T07:08:09Z"));
   EXPECT_EQ(time_from_string("2024-05-06 07:08:09.250"), parseIsoTime("2024-05-06T07:08:09.25Z"));
   EXPECT_TRUE(parseIsoTime("06/05/2024").is_not_a_date_time());
}

// Digits are matched by count, not by range: day 99 and 25:61:61 pass, a one-digit day does not.
// Letter case matters, and surrounding words do not, so a true result does not promise a date that
// exists.
TEST(HttpDate, ValidityIsASearchForTheShape)
{
   struct Case
   {
      const char* text;
      bool valid;
   };
   const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Date: Sun, 06 Nov 1994 08:49:37 GMT; and more words", true},
      {"Mon, 99 Feb 2000 25:61:61 GMT", true},
      {"sun, 06 Nov 1994 08:49:37 GMT", false},
      {"Sun, 6 Nov 1994 08:49:37 GMT", false},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.valid, isValidHttpDate(c.text)) << c.text;
}

} // namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
