#include <core/DateTime.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <test_support/ForkedChild.hpp>

namespace tavrind {
namespace core {
namespace date_time {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

const ptime kEpoch(boost::gregorian::date(1970, 1, 1));

TEST(DateTimeTest, Iso8601FormatWritesAFractionOnlyWhenThereIsOne)
{
   const ptime may(boost::gregorian::date(2024, 5, 6), boost::posix_time::time_duration(7, 8, 9));
   const struct
   {
      ptime time;
      const char* text;
   } cases[] = {
      {kEpoch, "1970-01-01T00:00:00Z"},
      {kEpoch + microseconds(1250000), "1970-01-01T00:00:01.250000Z"},
      {may, "2024-05-06T07:08:09Z"},
      {may + microseconds(250000), "2024-05-06T07:08:09.250000Z"},
      {may + microseconds(1), "2024-05-06T07:08:09.000001Z"},
   };
   for (const auto& c : cases)
   {
      EXPECT_EQ(c.text, format(c.time, kIso8601Format));

      ptime parsed;
      ASSERT_TRUE(parseUtcTimeFromIso8601String(c.text, &parsed)) << c.text;
      EXPECT_EQ(c.time, parsed) << c.text;
   }
   EXPECT_EQ("2024-05-06T07:08:09Z", format(may, "%Y-%m-%dT%H:%M:%S%FZ"));
   EXPECT_EQ("9999-12-31T23:59:59.999999Z",
             format(ptime(boost::gregorian::date(9999, 12, 31),
                          boost::posix_time::time_duration(23, 59, 59) + microseconds(999999)),
                    kIso8601Format));
   // What has no calendar form is written as the stream writes it.
   EXPECT_EQ("not-a-date-time", format(ptime(), kIso8601Format));
}

TEST(DateTimeTest, Iso8601TimesReadAsTheFormatParserReadsThem)
{
   // The common whole-second form has a reader of its own; every text must
   // read as the format parser reads it, or fail as it does.
   for (const char* text :
        {"2024-05-06T07:08:09Z", "2024-02-29T23:59:59Z",   "1400-01-01T00:00:00Z",
         "9999-12-31T23:59:59Z", "2023-02-29T00:00:00Z",   "2024-04-31T12:00:00Z",
         "2024-00-10T12:00:00Z", "2024-05-00T12:00:00Z",   "2024-05-06T24:00:00Z",
         "2024-05-06T07:60:00Z", "2024-05-06T07:08:60Z",   "1399-12-31T23:59:59Z",
         "2024-05-06t07:08:09Z", "2024-05-06T07:08:09z",   "2024-05-06T07:08:09",
         "2024-5-06T07:08:09Z",  "2024-05-06T07:08:09.5Z", "2024-05-06T07:08:0xZ",
         "2024-05-06 07:08:09Z", "+024-05-06T07:08:09Z"})
   {
      const ptime unset = kEpoch + seconds(42);
      ptime expected = unset, parsed = unset;
      const bool expectedRead = parseUtcTimeFromFormatString(text, kIso8601Format, &expected);
      EXPECT_EQ(expectedRead, parseUtcTimeFromIso8601String(text, &parsed)) << text;
      EXPECT_EQ(expected, parsed) << text;
   }
}

TEST(DateTimeTest, ParsingFailuresLeaveTheTargetAlone)
{
   const ptime original = kEpoch + seconds(42);
   for (const char* text : {"", "not a time", "2024-13-45T99:00:00Z"})
   {
      ptime target = original;
      EXPECT_FALSE(parseUtcTimeFromIso8601String(text, &target)) << text;
      EXPECT_EQ(original, target) << text;
   }

   const ptime may(boost::gregorian::date(2024, 5, 6), boost::posix_time::time_duration(7, 8, 9));
   ptime target;
   ASSERT_TRUE(parseUtcTimeFromIsoString("2024-05-06 07:08:09 UTC", &target));
   EXPECT_EQ(may, target);
   ASSERT_TRUE(parseUtcTimeFromFormatString("06/05/2024 07:08", "%d/%m/%Y %H:%M", &target));
   EXPECT_EQ(ptime(boost::gregorian::date(2024, 5, 6), boost::posix_time::time_duration(7, 8, 0)),
             target);
}

TEST(DateTimeTest, ConversionsTruncateTowardZero)
{
   EXPECT_EQ(1.0, millisecondsSinceEpoch(kEpoch + microseconds(1999)));
   EXPECT_EQ(-1.0, millisecondsSinceEpoch(kEpoch - microseconds(1999)));
   EXPECT_EQ(1.5, secondsSinceEpoch(kEpoch + microseconds(1500999)));

   EXPECT_EQ(kEpoch + seconds(1), timeFromSecondsSinceEpoch(1.9));
   EXPECT_EQ(kEpoch - seconds(1), timeFromSecondsSinceEpoch(-1.9));
   EXPECT_EQ(kEpoch + microseconds(1500000), timeFromMillisecondsSinceEpoch(1500));
   EXPECT_EQ(kEpoch - microseconds(1500000), timeFromMillisecondsSinceEpoch(-1500));

   EXPECT_EQ(1000.0, millisecondsSinceEpoch(std::time_t(1)));
   EXPECT_EQ(1.0, secondsSinceEpoch(std::time_t(1)));
}

TEST(DateTimeTest, FormatMillisecondsSinceEpoch)
{
   EXPECT_EQ("01 Jan 1970 00:00:00", formatMillisecondsSinceEpoch(0.0));
   EXPECT_EQ("06 May 2024 07:08:09", formatMillisecondsSinceEpoch(1714979289999.9));
}

// The system clock in whole milliseconds, truncated as the code truncates.
// Not time(): it reads the kernel's coarse clock, which runs up to a tick
// behind, so that a reading taken after can still name the second before.
double systemClockMilliseconds()
{
   return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

TEST(DateTimeTest, CurrentTimeFollowsTheSystemClock)
{
   const double before = systemClockMilliseconds();
   const double milliseconds = millisecondsSinceEpoch();
   const double seconds = secondsSinceEpoch();
   const double after = systemClockMilliseconds();
   EXPECT_LE(before, milliseconds);
   EXPECT_LE(before / 1000.0, seconds);
   EXPECT_LE(seconds, after / 1000.0);
   EXPECT_LE(milliseconds / 1000.0, seconds);
}

TEST(DateTimeTest, UtcOffsetFollowsTheTimeZone)
{
   const struct
   {
      const char* zone;
      const char* offset;
      long seconds;
   } cases[] = {
      {"UTC0", "+00:00", 0},
      {"EST5", "-05:00", -5 * 3600},
      {"IST-5:30", "+05:30", 5 * 3600 + 1800},
   };
   for (const auto& c : cases)
   {
      test::runInChild([&c] {
         ::setenv("TZ", c.zone, 1);
         ::tzset();
         EXPECT_EQ(c.seconds, getUtcOffset().total_seconds()) << c.zone;
         EXPECT_EQ(c.offset, getUtcOffsetString()) << c.zone;
      });
   }
}

} // anonymous namespace
} // namespace date_time
} // namespace core
} // namespace tavrind
