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

bool parseUtcTimeFromIso8601String(const std::string& text, ptime* pTime)
{
   return parseUtcTimeFromFormatString(text, kIso8601Format, pTime);
}

bool parseUtcTimeFromIsoString(const std::string& text, ptime* pTime)
{
   return parseUtcTimeFromFormatString(text, "%Y-%m-%d %H:%M:%S %ZP", pTime);
}

std::string format(const ptime& time, const std::string& format)
{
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
