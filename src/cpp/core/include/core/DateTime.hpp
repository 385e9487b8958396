/*
 * DateTime.hpp
 *
 * Conversions between UTC times (boost::posix_time::ptime, microsecond
 * resolution, no time zone) and numbers of seconds or milliseconds since
 * 1970-01-01, parsing and formatting with date-time format strings, and the
 * local offset from UTC. Stateless: any thread may call them.
 */
#ifndef CORE_DATE_TIME_HPP
#define CORE_DATE_TIME_HPP

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace tavrind {
namespace core {
namespace date_time {

// "%Y-%m-%dT%H:%M:%S%FZ": the fraction of a second is written only when it
// is not zero (2024-05-06T07:08:09Z, 2024-05-06T07:08:09.250000Z).
extern const std::string kIso8601Format;

double millisecondsSinceEpoch(std::time_t time);
double secondsSinceEpoch(std::time_t time);

// Whole milliseconds, truncated toward zero.
double millisecondsSinceEpoch(const boost::posix_time::ptime& time);
double secondsSinceEpoch(const boost::posix_time::ptime& time);

// The current time from the system clock.
double millisecondsSinceEpoch();
double secondsSinceEpoch();

boost::posix_time::ptime timeFromMillisecondsSinceEpoch(std::int64_t milliseconds);

// The fraction of the seconds is dropped (truncated toward zero).
boost::posix_time::ptime timeFromSecondsSinceEpoch(double seconds);

// Parse the text with the format; on failure answer false and leave *pTime
// as it was. Text after the parsed part is not examined.
bool parseUtcTimeFromFormatString(const std::string& text, const std::string& format,
                                  boost::posix_time::ptime* pTime);
bool parseUtcTimeFromIso8601String(const std::string& text, boost::posix_time::ptime* pTime);

// The format "%Y-%m-%d %H:%M:%S %ZP".
bool parseUtcTimeFromIsoString(const std::string& text, boost::posix_time::ptime* pTime);

std::string format(const boost::posix_time::ptime& time, const std::string& format);

// The milliseconds, truncated, as "%d %b %Y %H:%M:%S" (06 May 2024 07:08:09).
std::string formatMillisecondsSinceEpoch(double milliseconds);

// Local time minus UTC for the current second; positive east of Greenwich.
boost::posix_time::time_duration getUtcOffset();

// The offset as "%+%H:%M", for example +02:00 or -05:00.
std::string getUtcOffsetString();

} // namespace date_time
} // namespace core
} // namespace tavrind

#endif
