/*
 * HttpDate.hpp
 *
 * Dates in HTTP headers ("Expires", "Last-Modified", "If-Modified-Since"):
 * the fixed English form Sun, 06 Nov 1994 08:49:37 GMT, written and read
 * back as UTC times, ISO 8601 extended times, and a shape test for texts
 * that should hold an HTTP date. Not-a-date-time stands for "no time".
 *
 * Any thread may call these functions: the formatter shares one immutable
 * output facet, and every parse builds its own stream and facet.
 */
#ifndef CORE_HTTP_HTTP_DATE_HPP
#define CORE_HTTP_HTTP_DATE_HPP

#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {

// The time in the HTTP form; fractions of a second are not written. Special
// values are written by name ("not-a-date-time").
std::string httpDate(const boost::posix_time::ptime& time);

// The text read with the time input format; not-a-date-time when it cannot be
// read. Never throws.
boost::posix_time::ptime parseDate(const std::string& text, const std::string& format);

// parseDate with "%a, %d %b %Y %H:%M:%S GMT".
boost::posix_time::ptime parseHttpDate(const std::string& text);

// parseDate with "%Y-%m-%dT%H:%M:%S%F%Q".
boost::posix_time::ptime parseIsoTime(const std::string& text);

// True when an HTTP date's shape occurs anywhere in the text (case-sensitive).
// Only the shape counts: the numbers are not range-checked and the weekday
// need not agree with the date.
bool isValidHttpDate(const std::string& text);

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind

#endif
