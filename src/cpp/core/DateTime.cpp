#include <core/DateTime.hpp>

#include <cmath>
#include <locale>
#include <map>
#include <sstream>

#include <boost/date_time/c_local_time_adjustor.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace tavrind {
namespace core {
namespace date_time {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

const std::string kIso8601Format = "%Y-%m-%dT%H:%M:%S%FZ";

namespace {

const ptime& epoch()
{
   static const ptime kEpoch(boost::gregorian::date(1970, 1, 1));
   return kEpoch;
}

} // anonymous namespace

double millisecondsSinceEpoch(std::time_t time)
{
   return std::difftime(time, 0) * 1000.0;
}

double secondsSinceEpoch(std::time_t time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

double millisecondsSinceEpoch(const ptime& time)
{
   // Integer division truncates toward zero on both sides of the epoch.
   // NOLINTNEXTLINE(bugprone-integer-division): the truncation is the point
   return static_cast<double>((time - epoch()).total_microseconds() / 1000);
}

double secondsSinceEpoch(const ptime& time)
{
   return millisecondsSinceEpoch(time) / 1000.0;
}

double millisecondsSinceEpoch()
{
   return millisecondsSinceEpoch(boost::posix_time::microsec_clock::universal_time());
}

double secondsSinceEpoch()
{
   return millisecondsSinceEpoch() / 1000.0;
}

ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds)
{
   return epoch() + boost::posix_time::milliseconds(milliseconds);
}

ptime timeFromSecondsSinceEpoch(double seconds)
{
   return epoch() + boost::posix_time::seconds(static_cast<long>(std::trunc(seconds)));
}

namespace {

// Building an input facet builds its month and weekday parse trees, which
// costs far more than the parse itself, and watch streams parse several times
// per object: each thread keeps one locale per format. The locale owns the
// facet.
const std::locale& parsingLocale(const std::string& format)
{
   thread_local std::map<std::string, std::locale> locales;
   auto found = locales.find(format);
   if (found == locales.end())
   {
      found = locales
                 .emplace(format, std::locale(std::locale(),
                                              new boost::posix_time::time_input_facet(format)))
                 .first;
   }
   return found->second;
}

} // anonymous namespace

bool parseUtcTimeFromFormatString(const std::string& text, const std::string& format, ptime* pTime)
{
   std::stringstream stream(text, std::ios_base::in | std::ios_base::out);
   stream.imbue(parsingLocale(format));

   ptime time;
   stream >> time;
   if (stream.fail() || stream.bad())
      return false;

   *pTime = time;
   return true;
}

namespace {

// The number that the digits at text[at, at + count) spell; -1 when one of
// them is not a digit.
int digitsAt(const std::string& text, std::size_t at, std::size_t count)
{
   int value = 0;
   for (std::size_t i = at; i < at + count; ++i)
   {
      if (text[i] < '0' || text[i] > '9')
         return -1;
      value = value * 10 + (text[i] - '0');
   }
   return value;
}

// The common form of an ISO 8601 time, "2024-05-06T07:08:09Z", read without
// a stream (API servers write every time so); false for any other text,
// which the format parser then reads as before.
bool parseWholeSecondsIso8601(const std::string& text, ptime* pTime)
{
   if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
       text[13] != ':' || text[16] != ':' || text[19] != 'Z')
      return false;
   const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
   const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2),
             second = digitsAt(text, 17, 2);
   if (year < 1400 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
       minute > 59 || second < 0 || second > 59)
      return false;
   using Calendar = boost::gregorian::gregorian_calendar;
   if (day > Calendar::end_of_month_day(static_cast<unsigned short>(year),
                                        static_cast<unsigned short>(month)))
      return false;
   *pTime = ptime(boost::gregorian::date(static_cast<unsigned short>(year),
                                         static_cast<unsigned short>(month),
                                         static_cast<unsigned short>(day)),
                  time_duration(hour, minute, second));
   return true;
}

void appendDigits(long value, int count, std::string* pText)
{
   char digits[16];
   for (int i = count - 1; i >= 0; --i, value /= 10)
      digits[i] = static_cast<char>('0' + value % 10);
   pText->append(digits, static_cast<std::size_t>(count));
}

// kIso8601Format written without a stream; false for a time it does not
// cover (a special value, a year of other than four digits).
bool formatIso8601(const ptime& time, std::string* pText)
{
   if (time.is_special() || time.date().year() > 9999)
      return false;
   const boost::gregorian::date date = time.date();
   const time_duration day = time.time_of_day();
   std::string text;
   text.reserve(27);
   appendDigits(date.year(), 4, &text);
   text += '-';
   appendDigits(date.month(), 2, &text);
   text += '-';
   appendDigits(date.day(), 2, &text);
   text += 'T';
   appendDigits(day.hours(), 2, &text);
   text += ':';
   appendDigits(day.minutes(), 2, &text);
   text += ':';
   appendDigits(day.seconds(), 2, &text);
   const long fraction = static_cast<long>(day.fractional_seconds());
   if (fraction != 0)
   {
      text += '.';
      appendDigits(fraction, time_duration::num_fractional_digits(), &text);
   }
   text += 'Z';
   *pText = std::move(text);
   return true;
}

} // anonymous namespace

bool parseUtcTimeFromIso8601String(const std::string& text, ptime* pTime)
{
   return parseWholeSecondsIso8601(text, pTime) ||
          parseUtcTimeFromFormatString(text, kIso8601Format, pTime);
}

bool parseUtcTimeFromIsoString(const std::string& text, ptime* pTime)
{
   return parseUtcTimeFromFormatString(text, "%Y-%m-%d %H:%M:%S %ZP", pTime);
}

std::string format(const ptime& time, const std::string& format)
{
   std::string text;
   if (format == kIso8601Format && formatIso8601(time, &text))
      return text;

   // A reference count of 1 keeps the locale from deleting the facet, which
   // lives on this stack frame until the stream is gone.
   boost::posix_time::time_facet facet(1);
   facet.format(format.c_str());

   std::ostringstream stream;
   stream.imbue(std::locale(stream.getloc(), &facet));
   stream << time;
   return stream.str();
}

std::string formatMillisecondsSinceEpoch(double milliseconds)
{
   return format(
      timeFromMillisecondsSinceEpoch(static_cast<std::int64_t>(std::trunc(milliseconds))),
      "%d %b %Y %H:%M:%S");
}

time_duration getUtcOffset()
{
   using LocalAdjustor = boost::date_time::c_local_adjustor<ptime>;

   std::time_t now = std::time(nullptr);
   std::tm utcParts{};
   ::gmtime_r(&now, &utcParts);
   ptime utc = boost::posix_time::ptime_from_tm(utcParts);
   ptime local = LocalAdjustor::utc_to_local(utc);
   return local - utc;
}

std::string getUtcOffsetString()
{
   auto* facet = new boost::posix_time::time_facet();
   facet->time_duration_format("%+%H:%M");

   std::ostringstream stream;
   stream.imbue(std::locale(stream.getloc(), facet));
   stream << getUtcOffset();
   return stream.str();
}

} // namespace date_time
} // namespace core
} // namespace tavrind
