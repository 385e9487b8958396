#include <core/DateTime.hpp>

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

TEST(DateTimeTest, CurrentTimeFollowsTheSystemClock)
{
   const double before = static_cast<double>(std::time(nullptr));
   const double now = secondsSinceEpoch();
   const double after = static_cast<double>(std::time(nullptr)) + 1.0;
   EXPECT_LE(before, now);
   EXPECT_GE(after, now);
   EXPECT_NEAR(millisecondsSinceEpoch() / 1000.0, now, 5.0);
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
