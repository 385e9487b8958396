/*
 * Splits header lines into names and values and finds them again by name, ignoring ASCII case.
 * parseHeaders reads from a stream up to the blank line and leaves the stream at the body, which
 * callers can then read on. The look-up functions share HeaderNamePredicate, so they agree on what
 * counts as the same name.
 */
#include <core/http/Header.hpp>

#include <algorithm>
#include <istream>
#include <locale>

#include <boost/algorithm/string/trim.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

char lowerAscii(char c)
{
   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

} // anonymous namespace

// The sizes must be compared first: std::equal takes its length from the header's name and would
// read past the end of a shorter name_.
bool HeaderNamePredicate::operator()(const Header& header) const
{
   // Header names are ASCII tokens: folding only A-Z needs no locale, which
   // every look-up of a header would otherwise copy and consult per letter.
   return header.name.size() == name_.size() &&
          std::equal(header.name.begin(), header.name.end(), name_.begin(),
                     [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
}

// Returns false and leaves pHeader untouched when the line has no ": ".
bool parseHeader(const std::string& line, Header* pHeader)
{
   // The first separator counts, so a value may contain ": " itself: "X: a: b" gives the name "X"
   // and the value "a: b".
   std::string::size_type separator = line.find(": ");
   if (separator == std::string::npos)
      return false;

   pHeader->name = boost::algorithm::trim_copy(line.substr(0, separator));
   // Trimming also removes the '\r' that getline leaves at the end of the line.
   pHeader->value = boost::algorithm::trim_copy(line.substr(separator + 2));
   return true;
}

// Blank lines before the first header are skipped; the first one after it ends the headers. Lines
// that parseHeader refuses are dropped without notice. Headers are appended, so those already in
// pHeaders stay.
void parseHeaders(std::istream& is, Headers* pHeaders)
{
   bool readOtherLine = false;
   std::string line;
   while (std::getline(is, line))
   {
      if (line == "\r")
      {
         if (readOtherLine)
            break;
         continue;
      }
      readOtherLine = true;

      Header header;
      if (parseHeader(line, &header))
         pHeaders->push_back(std::move(header));
   }
}

Headers::const_iterator findHeader(const Headers& headers, const std::string& name)
{
   return std::find_if(headers.begin(), headers.end(), HeaderNamePredicate(name));
}

bool containsHeader(const Headers& headers, const std::string& name)
{
   return findHeader(headers, name) != headers.end();
}

// A missing header and one with an empty value both give an empty string; containsHeader tells
// them apart. Of repeated headers the first one counts.
std::string headerValue(const Headers& headers, const std::string& name)
{
   Headers::const_iterator it = findHeader(headers, name);
   return it != headers.end() ? it->value : std::string();
}

// Keeps the order in which the headers stand, for names that may occur more than once.
std::vector<std::string> headerValues(const Headers& headers, const std::string& name)
{
   std::vector<std::string> values;
   HeaderNamePredicate matches(name);
   for (const Header& header : headers)
      if (matches(header))
         values.push_back(header.value);
   return values;
}

} // namespace http
} // namespace core
} // namespace tavrind
