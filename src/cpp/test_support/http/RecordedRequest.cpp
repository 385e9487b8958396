/*
 * Answers questions about a recorded request: header lookups scan the header list, while query
 * lookups cut the target at its first "?" and search the pairs behind it. Header names ignore
 * case, query names do not, and the first match wins in both.
 */
#include <test_support/http/HttpTestServer.hpp>

#include <strings.h>

namespace tavrind {
namespace test {
namespace http {

namespace {

int hexValue(char c)
{
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}

// Query decoding as web servers do it: "%XX" escapes, and "+" for a space.
std::string decodeQueryText(const std::string& text)
{
   std::string decoded;
   for (size_t i = 0; i < text.size(); ++i)
   {
      // "a%2Bb+c" becomes "a+b c". An escape that is cut short or has a non-hex digit stays as it
      // is, so "100%" is unchanged.
      if (text[i] == '+')
         decoded += ' ';
      else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
               hexValue(text[i + 2]) >= 0)
      {
         decoded += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
         i += 2;
      }
      else
         decoded += text[i];
   }
   return decoded;
}

// Calls `found` with each decoded (name, value) pair of the query until it
// answers true.
template<typename Found>
bool findQuery(const std::string& query, const std::string& name, Found found)
{
   size_t start = 0;
   while (!query.empty() && start <= query.size())
   {
      size_t end = query.find('&', start);
      if (end == std::string::npos)
         end = query.size();
      std::string pair = query.substr(start, end - start);
      size_t equals = pair.find('=');
      // Decoding comes after the split, so an escaped "&" or "=" inside a name or value does not
      // separate anything.
      std::string key = decodeQueryText(pair.substr(0, equals));
      if (key == name)
      {
         found(equals == std::string::npos ? std::string()
                                           : decodeQueryText(pair.substr(equals + 1)));
         return true;
      }
      start = end + 1;
   }
   return false;
}

} // namespace

// An absent header and one with an empty value both give an empty string; hasHeader() tells them
// apart.
std::string RecordedRequest::header(const std::string& name) const
{
   for (const Header& h : headers)
      if (::strcasecmp(h.name.c_str(), name.c_str()) == 0)
         return h.value;
   return {};
}

bool RecordedRequest::hasHeader(const std::string& name) const
{
   for (const Header& h : headers)
      if (::strcasecmp(h.name.c_str(), name.c_str()) == 0)
         return true;
   return false;
}

std::string RecordedRequest::path() const
{
   // Without a "?" find gives npos and the whole target is the path. "/a?b=1?c" has the path "/a"
   // and the query "b=1?c".
   return target.substr(0, target.find('?'));
}

std::string RecordedRequest::query() const
{
   size_t mark = target.find('?');
   return mark == std::string::npos ? std::string() : target.substr(mark + 1);
}

// "a", "a=" and a missing "a" give the same empty result; hasQuery() is true for the first two.
std::string RecordedRequest::queryValue(const std::string& name) const
{
   std::string value;
   findQuery(query(), name, [&](const std::string& found) { value = found; });
   return value;
}

bool RecordedRequest::hasQuery(const std::string& name) const
{
   return findQuery(query(), name, [](const std::string&) {});
}

} // namespace http
} // namespace test
} // namespace tavrind
