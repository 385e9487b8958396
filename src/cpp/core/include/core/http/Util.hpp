/*
 * Util.hpp
 *
 * Text functions of the HTTP layer: percent-encoding, query strings and form
 * fields as ordered name/value lists, the query-parameter appender, chunk
 * formatting, the websocket-upgrade test, a host-name resolution test and the
 * decoded path of a request below a prefix.
 *
 * No state is kept between calls: any thread may call any function.
 * isNetworkAddress blocks its caller until the system resolver answers.
 */
#ifndef CORE_HTTP_UTIL_HPP
#define CORE_HTTP_UTIL_HPP

#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request;

// Ordered (name, value) pairs; duplicates allowed, look-ups take the first.
using Field = std::pair<std::string, std::string>;
using Fields = std::vector<Field>;

namespace util {

// Letters, digits and -_.!~*'() stay; a space becomes "+" (spacesAsPlus) or
// %20; every other byte becomes "%" and two upper-case hexadecimal digits.
std::string urlEncode(const std::string& text, bool spacesAsPlus = false);

// Text as one path segment or one query value: only RFC 3986's unreserved
// bytes (ASCII letters and digits, -._~) stay, every other byte becomes "%"
// and two upper-case hexadecimal digits, so that no "/", "?", "#", "&", "%",
// space or control character of the text can change the request it goes into.
// "." and ".." stay as they are: a caller that puts a whole segment from
// outside into a path refuses those first.
std::string percentEncode(const std::string& text);

// "+" becomes a space and "%XX" its byte. A "%" that is not followed by two
// characters, or by something readable as a hexadecimal number, makes the
// whole input come back unchanged.
std::string urlDecode(const std::string& text);

// name=value pairs, each part encoded with spaces as "+", joined by "&".
void buildQueryString(const Fields& fields, std::string* pQuery);

// The uri with the parameter (already encoded) after "?", or after "&" when
// the uri has a "?" already.
std::string addQueryParam(const std::string& uri, const std::string& param);

enum FieldDecodeType
{
   FieldDecodeNone = 0,
   FieldDecodeForm = 1,
   FieldDecodeQueryString = 2
};

// Cuts the text into pairs at any character of pairSeparators and each pair
// at any character of nameValueSeparators (empty pieces dropped), decodes
// unless told not to, and appends the pairs whose name is not empty.
void parseFields(const std::string& text, const std::string& pairSeparators,
                 const std::string& nameValueSeparators, Fields* pFields,
                 FieldDecodeType decodeType);

void parseQueryString(const std::string& text, Fields* pFields);
void parseForm(const std::string& text, Fields* pFields);

// The first pair of exactly that name (case-sensitive).
Fields::const_iterator findField(const Fields& fields, const std::string& name);
std::string fieldValue(const Fields& fields, const std::string& name);

// One chunk of the chunked transfer coding: hexadecimal length, CRLF, data,
// CRLF.
std::string formatChunk(const std::string& data);

// True when the request's first "Connection" header holds the word
// "Upgrade" in any letter case.
bool isWebsocketUpgradeRequest(const Request& request);

// True when the host resolves to at least one address of a configured
// family. Blocks the calling thread.
bool isNetworkAddress(const std::string& host);

// The decoded path of the request's uri below the prefix, without the query.
// A path that would climb out of the prefix, or that holds "..", gives "".
std::string pathAfterPrefix(const Request& request, const std::string& prefix);

// True for the error of a TLS read whose peer closed the TCP connection
// without a TLS close notification: OpenSSL's short read, or the
// networking library's truncated stream.
bool isSslShutdownError(const boost::system::error_code& ec);

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind

#endif
