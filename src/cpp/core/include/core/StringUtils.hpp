/*
 * StringUtils.hpp
 *
 * Text functions of the core library: case and truthiness, quotes and
 * indentation, line endings and line counting, escaping for HTML, JavaScript
 * and JSON string literals, Unicode letter classes, subsequence matching and
 * version numbers. Texts are byte strings holding UTF-8 unless a function
 * takes wide characters (one code point per element).
 *
 * Every function is stateless and may be called from any thread; the two
 * letter sets are built once, on first use, under the language's once-only
 * guarantee for function-local statics.
 */
#ifndef CORE_STRING_UTILS_HPP
#define CORE_STRING_UTILS_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrind {
namespace core {

class FilePath;

namespace string_utils {

// The line break that the text-file functions write. Values are stored and
// passed as integers; any value other than 0, 1 and 2 leaves text unchanged.
enum LineEnding
{
   LineEndingWindows = 0,    // carriage return + line feed
   LineEndingPosix = 1,      // line feed
   LineEndingNative = 2,     // line feed, the native style here
   LineEndingPassthrough = 3 // text stays unchanged
};

// ---------------------------------------------------------------- case, truthiness, platform text

// Each byte passed through the C library's case mapping of the current locale.
std::string toUpper(const std::string& text);
std::string toLower(const std::string& text);

// defaultValue for the empty text; false for "0" and "false" in any case;
// true for anything else.
bool isTruthy(const std::string& text, bool defaultValue = false);

// The file-system encoding of this platform is UTF-8: both return the text
// unchanged and the flag is ignored.
std::string utf8ToSystem(const std::string& text, bool escapeInvalidChars = false);
std::string systemToUtf8(const std::string& text, bool escapeInvalidChars);
std::string systemToUtf8(const std::string& text);

// ---------------------------------------------------------------- quotes, indentation, parts

// Without its first and last bytes when both are single quotes, both double
// quotes or both backquotes (and the text has at least 2 bytes).
std::string strippedOfQuotes(const std::string& text);

// Removes a leading single or double quote, then a trailing one; each end is
// judged on its own.
void stripQuotes(std::string* pText);

// Removes one leading and one trailing backquote where present; texts shorter
// than 2 bytes stay unchanged.
std::string strippedOfBackQuotes(const std::string& text);

// The leading run of spaces and tabs; "" when the text has nothing else.
std::string extractIndent(const std::string& text);

// From the last "." to the end, the dot included; "" without a dot.
std::string getExtension(const std::string& text);

bool startsWith(const std::string& text, const std::string& prefix);

// Keeps the suffix that begins at the (maxLines + 1)-th line feed counted from
// the end. True when the text was shortened; nothing happens when twice
// maxLines is at least the text's length or there are not enough line feeds.
bool trimLeadingLines(int maxLines, std::string* pText);

// ---------------------------------------------------------------- line endings

// The number of line breaks: a carriage return + line feed pair counts once,
// a lone carriage return not at all.
std::size_t countNewlines(const std::string& text);
std::size_t countNewlines(const std::wstring& text);
std::size_t countNewlines(std::string::const_iterator begin, std::string::const_iterator end);
std::size_t countNewlines(std::wstring::const_iterator begin, std::wstring::const_iterator end);

// Where the last line break begins (the carriage return of a final CR LF
// pair, else the line feed), or end when there is none. The number of line
// breaks goes to *pCount.
std::wstring::const_iterator findLastNewline(std::wstring::const_iterator begin,
                                             std::wstring::const_iterator end, std::size_t* pCount);

// The style of the file's first line break: true and *pType when there is
// one; false for a missing file, a file without line breaks and any failure
// (the failures are logged).
bool detectLineEndings(const FilePath& filePath, LineEnding* pType);

// Replaces every CR LF pair, lone line feed, lone carriage return, U+2028 and
// U+2029 with the style's break; any other style leaves the text unchanged.
void convertLineEndings(std::string* pText, LineEnding type);

// Finds the first run of lines (after leading blank lines) that contain a
// match of prefixPattern (Perl syntax) and appends each of them, without the
// length of its first match from its start, plus a line feed, to *pBlock.
// False when the first non-blank line does not match. An invalid pattern
// throws boost::regex_error.
bool extractPrefixedBlock(const std::string& text, const std::string& prefixPattern,
                          std::string* pBlock);

// ---------------------------------------------------------------- escaping and filtering

// Escapes < > & ' " / and, in attribute mode, carriage return and line feed.
std::string htmlEscape(const std::string& text, bool isAttribute = false);

// Replaces "&" by "&amp;", then "<" by "&lt;".
std::string htmlTextEscape(const std::string& text);

// For a JavaScript string literal in either quote style: backslash, both
// quotes, carriage return, line feed and "<" (as \074).
std::string jsLiteralEscape(const std::string& text);

// For the inside of a JSON string literal (no surrounding quotes): backslash,
// double quote and every character below 0x20 (\r \n \t \b \f, else \u00XX),
// so that any JSON reader takes the result back.
std::string jsonLiteralEscape(const std::string& text);
// The size of one byte in that escaped form: 1, 2 or 6.
std::size_t jsonLiteralEscapedSize(char byte);

// For a single-quoted literal: backslash and single quote.
std::string singleQuoteEscape(const std::string& text);

// The decoded string of a complete JSON string literal, quotes included. Any
// other text is logged ("Failed to unescape JS literal") and returned as is.
std::string jsonLiteralUnescape(const std::string& text);

// Without the bytes 0 to 8 and 14 to 31 (tab, line feed, vertical tab, form
// feed and carriage return stay).
std::string filterControlCharacters(const std::string& text);

// Text from outside (a peer's message, status line or body) as log lines and
// error descriptions quote it: every redacted secret replaced first
// (UntrustedText.hpp), then at most its first kMaxQuotedTextBytes, never
// cutting a UTF-8 sequence, with "... (N bytes)" after a cut; \n, \r and \t
// escaped as such and every other byte below 0x20, and 0x7f, as \u00XX, so
// that it cannot start a forged line.
constexpr std::size_t kMaxQuotedTextBytes = 1024;
std::string quoteUntrustedText(const std::string& text);

// ---------------------------------------------------------------- characters, subsequences, numbers

// Membership in the Unicode 6.0 letter set (categories Lu Ll Lt Lm Lo Nl) and
// the letter-or-digit set (the same plus Nd), within 0 to 0xFFFE; code points
// unassigned in 6.0 between two members count as members.
bool isLetter(wchar_t ch);
bool isLetterOrDigit(wchar_t ch);

// Whether the first n bytes of other occur in text in order, not necessarily
// adjacent. With ignoreCase both are lower-cased with the global locale first.
bool isSubsequence(const std::string& text, const std::string& other, std::size_t n);
bool isSubsequence(const std::string& text, const std::string& other);
bool isSubsequence(const std::string& text, const std::string& other, std::size_t n,
                   bool ignoreCase);
bool isSubsequence(const std::string& text, const std::string& other, bool ignoreCase);

// The positions in text at which the query's bytes are found in order; bytes
// that are not found are skipped.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& query);

// The same, but false at the first byte that is not found (the positions found
// so far stay in *pIndices).
bool subsequenceIndices(const std::string& text, const std::string& query,
                        std::vector<int>* pIndices);

// Up to four dot-separated unsigned 16-bit parts packed as
// part1 << 48 | part2 << 32 | part3 << 16 | part4. False (and *pVersion
// untouched) when one of the first four parts is empty, not a number or above
// 65535. pVersion may be null.
bool parseVersion(const std::string& text, std::uint64_t* pVersion);

// n bytes from rand(), each 0 to 254.
std::string randomByteString(std::size_t n);

} // namespace string_utils
} // namespace core
} // namespace tavrind

#endif
