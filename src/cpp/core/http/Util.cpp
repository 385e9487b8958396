/*
 * Encodes and decodes URL text, turns name/value fields into query strings and back, and answers
 * small questions about requests, hosts and connection errors. Both encoders run one shared byte
 * loop and differ only in which bytes they leave as they are. Query and form text goes through one
 * parser that splits first and decodes each piece afterwards; building a query encodes each piece
 * before joining. The functions share no mutable state, and results come back as values or through
 * the caller's pointer.
 */
#include <core/http/Util.hpp>

#include <cctype>
#include <sstream>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {

namespace {

bool isAsciiAlnum(unsigned char c)
{
   // The range test comes first because isalnum follows the C locale, which may count bytes above
   // 127 as letters.
   return c < 128 && std::isalnum(c);
}

// RFC 3986's unreserved set: the only bytes that mean the same in every part
// of a URI and are never decoded differently by a server or a proxy.
bool isRfc3986Unreserved(unsigned char c)
{
   return isAsciiAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Adds five marks to the RFC 3986 set, giving the bytes that JavaScript's encodeURIComponent
// leaves alone.
bool isUnreserved(unsigned char c)
{
   if (isRfc3986Unreserved(c))
      return true;
   switch (c)
   {
      case '!':
      case '*':
      case '\'':
      case '(':
      case ')':
         return true;
      default:
         return false;
   }
}

using Tokenizer = boost::tokenizer<boost::char_separator<char>>;

} // anonymous namespace

namespace {

template<typename KeepFunction>
std::string encodeBytes(const std::string& text, const KeepFunction& keep, bool spacesAsPlus)
{
   static const char kHexDigits[] = "0123456789ABCDEF";
   std::string encoded;
   encoded.reserve(text.size());
   for (char ch : text)
   {
      // Where char is signed, a byte such as 0xE9 is negative and would break the shifts and table
      // lookups below.
      unsigned char c = static_cast<unsigned char>(ch);
      if (keep(c))
      {
         encoded += ch;
      }
      else if (c == ' ' && spacesAsPlus)
      {
         encoded += '+';
      }
      else
      {
         encoded += '%';
         // High half first: 0xE9 gives 14 and 9, written as "%E9".
         encoded += kHexDigits[c >> 4];
         encoded += kHexDigits[c & 0x0F];
      }
   }
   return encoded;
}

} // anonymous namespace

std::string urlEncode(const std::string& text, bool spacesAsPlus)
{
   return encodeBytes(text, isUnreserved, spacesAsPlus);
}

// A space becomes "%20" here, and ! * ' ( ) are escaped too, unlike in urlEncode.
std::string percentEncode(const std::string& text)
{
   return encodeBytes(text, isRfc3986Unreserved, false);
}

// A literal plus sign survives a round trip because both encoders write it as "%2B"; a bare "+" is
// read as a space.
std::string urlDecode(const std::string& text)
{
   std::string decoded;
   decoded.reserve(text.size());
   for (std::string::size_type i = 0; i < text.size(); ++i)
   {
      char c = text[i];
      if (c == '+')
      {
         decoded += ' ';
      }
      else if (c == '%')
      {
         // An escape needs three characters counting the "%". In "a%4" only two remain at index 1,
         // so the whole input is returned as it came, dropping anything decoded so far.
         if (text.size() - i < 3)
            return text;

         std::istringstream digits(text.substr(i + 1, 2));
         int value = 0;
         digits >> std::hex >> value;
         if (digits.fail())
            return text;
         decoded += static_cast<char>(value & 0xFF);
         // Skips the two digits; the loop's own increment skips the "%".
         i += 2;
      }
      else
      {
         decoded += c;
      }
   }
   return decoded;
}

void buildQueryString(const Fields& fields, std::string* pQuery)
{
   pQuery->clear();
   for (const Field& field : fields)
      *pQuery += urlEncode(field.first, true) + "=" + urlEncode(field.second, true) + "&";
   // Drops the "&" after the last pair. Without fields the text is empty, and pop_back on it would
   // be undefined.
   if (!pQuery->empty())
      pQuery->pop_back();
}

// The parameter is appended as given, so the caller encodes it beforehand.
std::string addQueryParam(const std::string& uri, const std::string& param)
{
   return uri + (uri.find('?') == std::string::npos ? "?" : "&") + param;
}

// Appends to *pFields without clearing it. Empty pieces are skipped, so "a=1&&b" yields (a, 1) and
// (b, empty).
void parseFields(const std::string& text, const std::string& pairSeparators,
                 const std::string& nameValueSeparators, Fields* pFields,
                 FieldDecodeType decodeType)
{
   boost::char_separator<char> pairSeparator(pairSeparators.c_str());
   boost::char_separator<char> nameValueSeparator(nameValueSeparators.c_str());
   for (const std::string& pair : Tokenizer(text, pairSeparator))
   {
      Tokenizer parts(pair, nameValueSeparator);
      Tokenizer::iterator part = parts.begin();
      if (part == parts.end())
         continue;
      std::string name = *part;
      std::string value = ++part != parts.end() ? *part : std::string();

      if (decodeType != FieldDecodeNone)
      {
         // Decoding after the split keeps an encoded separator inside its value: "a=1%262" gives
         // "1&2", not two pairs.
         name = urlDecode(name);
         value = urlDecode(value);
      }
      if (!name.empty())
         pFields->emplace_back(std::move(name), std::move(value));
   }
}

void parseQueryString(const std::string& text, Fields* pFields)
{
   parseFields(text, "&", "=", pFields, FieldDecodeQueryString);
}

void parseForm(const std::string& text, Fields* pFields)
{
   parseFields(text, "&", "=", pFields, FieldDecodeForm);
}

// Names compare case-sensitively, and the first of several equal names wins.
Fields::const_iterator findField(const Fields& fields, const std::string& name)
{
   for (Fields::const_iterator it = fields.begin(); it != fields.end(); ++it)
      if (it->first == name)
         return it;
   return fields.end();
}

// An absent field and one with an empty value both give empty text.
std::string fieldValue(const Fields& fields, const std::string& name)
{
   Fields::const_iterator it = findField(fields, name);
   return it != fields.end() ? it->second : std::string();
}

// The size is in hexadecimal and counts data bytes only: 26 bytes start with "1a". Empty data
// gives "0" and two line ends, which is the chunk that ends a chunked body.
std::string formatChunk(const std::string& data)
{
   std::ostringstream chunk;
   chunk << std::hex << data.size() << "\r\n" << data << "\r\n";
   return chunk.str();
}

bool isWebsocketUpgradeRequest(const Request& request)
{
   // The word boundaries let the token be found in a list such as "keep-alive, Upgrade" but not
   // within "Upgraded".
   static const boost::regex upgradeWord("\\<Upgrade\\>", boost::regex::icase);
   std::string connection = request.headerValue("Connection");
   boost::smatch match;
   return regex_utils::regexSearch(connection.cbegin(), connection.cend(), match, upgradeWord);
}

bool isNetworkAddress(const std::string& host)
{
   // The context is never run, since the synchronous resolve below does its work in the calling
   // thread and blocks it until the lookup ends.
   boost::asio::io_context ioContext;
   boost::asio::ip::tcp::resolver resolver(ioContext);
   boost::system::error_code ec;
   boost::asio::ip::tcp::resolver::results_type results =
      resolver.resolve(host, std::string(), boost::asio::ip::resolver_base::address_configured, ec);
   return !ec && !results.empty();
}

std::string pathAfterPrefix(const Request& request, const std::string& prefix)
{
   // Decoding comes before cleaning, so that encoded dots cannot climb out of
   // the prefix after the check.
   std::string path = URL::normalizePath(urlDecode(request.path()));
   if (!prefix.empty())
   {
      if (!boost::algorithm::starts_with(path, prefix))
         return std::string();
      path.erase(0, prefix.size());
   }
   // Any ".." left rejects the path, even inside a name such as "a..b". The empty result is also
   // what a path equal to the prefix gives.
   if (path.find("..") != std::string::npos)
      return std::string();
   return path;
}

bool isSslShutdownError(const boost::system::error_code& ec)
{
   // OpenSSL's packed code of the TLS library's "short read".
   constexpr int kSslShortRead = 0x140000DB;
   // The value is compared only within the SSL category, as the same number in another category
   // would mean something else.
   if (ec.category() == boost::asio::error::get_ssl_category())
      return ec.value() == kSslShortRead;
   return ec == boost::asio::ssl::error::stream_truncated;
}

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
