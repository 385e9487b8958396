#include <core/http/HttpDate.hpp>

#include <locale>
#include <sstream>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include <core/DateTime.hpp>
#include <core/RegexUtils.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {

using boost::posix_time::ptime;

namespace {

const char* const kHttpDateFormat = "%a, %d %b %Y %H:%M:%S GMT";

// Built before main and shared by every httpDate call. Its reference count of
// one keeps the locales that point at it from ever deleting it; it is destroyed
// with the other statics at exit.
const boost::posix_time::time_facet httpDateFacet(
   kHttpDateFormat, boost::posix_time::time_facet::period_formatter_type(),
   boost::posix_time::time_facet::special_values_formatter_type(),
   boost::posix_time::time_facet::date_gen_formatter_type(), 1);

} // anonymous namespace

std::string httpDate(const ptime& time)
{
   std::ostringstream stream;
   stream.imbue(std::locale(stream.getloc(), &httpDateFacet));
   stream << time;
   return stream.str();
}

ptime parseDate(const std::string& text, const std::string& format)
{
   ptime result(boost::posix_time::not_a_date_time);
   try
   {
      // A failed read leaves the result as it was.
      date_time::parseUtcTimeFromFormatString(text, format, &result);
   }
   catch (...)
   {
      // A date that cannot be read is no date; callers only test for that.
   }
   return result;
}

ptime parseHttpDate(const std::string& text)
{
   return parseDate(text, kHttpDateFormat);
}

ptime parseIsoTime(const std::string& text)
{
   return parseDate(text, "%Y-%m-%dT%H:%M:%S%F%Q");
}

bool isValidHttpDate(const std::string& text)
{
   static const boost::regex pattern("(Mon|Tue|Wed|Thu|Fri|Sat|Sun),\\s\\d{2}\\s"
                                     "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\\s\\d{4}\\s"
                                     "\\d{2}:\\d{2}:\\d{2}\\sGMT");
   return regex_utils::textMatches(text, pattern, false, true);
}

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
