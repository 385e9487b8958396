/*
 * Header.hpp
 *
 * HTTP header lines and ordered lists of them: parsing one line or a whole
 * header block, and looking headers up by name. Names compare without regard
 * to letter case (upper-cased in the global locale); a list keeps duplicates
 * and the order of insertion, which is also the order of output.
 *
 * Stateless functions over values: any thread may call them on data it owns.
 */
#ifndef CORE_HTTP_HEADER_HPP
#define CORE_HTTP_HEADER_HPP

#include <iosfwd>
#include <string>
#include <vector>

namespace tavrind {
namespace core {
namespace http {

struct Header
{
   Header() = default;
   Header(const std::string& name, const std::string& value) : name(name), value(value) {}

   std::string name;
   std::string value;
};

using Headers = std::vector<Header>;

// True for a header whose name equals the wanted one without regard to case.
class HeaderNamePredicate
{
public:
   explicit HeaderNamePredicate(const std::string& name) : name_(name) {}
   bool operator()(const Header& header) const;

private:
   std::string name_;
};

// Splits "name: value" at the first colon followed by a space and trims both
// parts. A line without ": " is no header and leaves *pHeader untouched.
bool parseHeader(const std::string& line, Header* pHeader);

// Appends the headers of a block read line by line from the stream. The block
// ends at a line that is exactly "\r" after at least one other line, or at the
// end of the stream; lines that are no header are skipped. Bytes after the
// ending line stay in the stream.
void parseHeaders(std::istream& is, Headers* pHeaders);

Headers::const_iterator findHeader(const Headers& headers, const std::string& name);
bool containsHeader(const Headers& headers, const std::string& name);

// The value of the first header of the name; "" when there is none.
std::string headerValue(const Headers& headers, const std::string& name);

// The values of every header of the name, in order.
std::vector<std::string> headerValues(const Headers& headers, const std::string& name);

} // namespace http
} // namespace core
} // namespace tavrind

#endif
