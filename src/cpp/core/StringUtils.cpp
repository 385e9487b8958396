/*
 * Works on byte strings: escaping for HTML, JavaScript and JSON, stripping quotes, finding and
 * converting line endings, matching subsequences and packing version numbers. The escapers share
 * one scheme: a table with an entry for every byte value, built once in a function-local static,
 * names the replacements, and escape() applies it in a single pass. The letter tests likewise
 * build a bit set from range tables on first use. Apart from such statics, which stay unchanged
 * once built, the code keeps no state of its own.
 */
#include <core/StringUtils.hpp>

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <istream>
#include <locale>
#include <memory>

#include <boost/regex.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/UntrustedText.hpp>

#include "UnicodeLetterRanges.hpp"

namespace tavrind {
namespace core {
namespace string_utils {

namespace {

// ---------------------------------------------------------------- table-driven escaping

// The replacement text of every byte value; nullptr for bytes copied as they are.
using EscapeTable = std::array<const char*, 256>;

// Copies the stretch between two replaced bytes in one go. For "a<b" with '<' listed, i = 1
// appends the run "a" and then "&lt;", runStart becomes 2, and the append after the loop adds "b".
// Inserted text is never looked up again, so the order in which a table was filled does not
// matter.
std::string escape(const std::string& text, const EscapeTable& table)
{
   std::string result;
   result.reserve(static_cast<std::size_t>(static_cast<double>(text.size()) * 1.2));

   std::size_t runStart = 0;
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      // char may be signed, and a byte from 0x80 up would then index before the table.
      const char* replacement = table[static_cast<unsigned char>(text[i])];
      if (replacement == nullptr)
         continue;
      result.append(text, runStart, i - runStart);
      result.append(replacement);
      runStart = i + 1;
   }
   // When the last byte was replaced, runStart equals text.size(), which append() accepts and adds
   // nothing for.
   result.append(text, runStart, std::string::npos);
   return result;
}

// The tables keep only the pointer, so the text has to outlive them, as string literals do.
struct Replacement
{
   char byte;
   const char* text;
};

// The table with each listed byte replaced by its text.
EscapeTable withReplacements(EscapeTable table, std::initializer_list<Replacement> replacements)
{
   for (const Replacement& replacement : replacements)
      table[static_cast<unsigned char>(replacement.byte)] = replacement.text;
   return table;
}

// The attribute table also turns CR and LF into character references, which keeps an attribute
// value on one source line; the text table leaves line breaks raw.
EscapeTable makeHtmlTable(bool isAttribute)
{
   const EscapeTable textTable = withReplacements(EscapeTable{}, {{'<', "&lt;"},
                                                                  {'>', "&gt;"},
                                                                  {'&', "&amp;"},
                                                                  {'\'', "&#x27;"},
                                                                  {'"', "&quot;"},
                                                                  {'/', "&#x2F;"}});
   if (!isAttribute)
      return textTable;
   return withReplacements(textTable, {{'\r', "&#13;"}, {'\n', "&#10;"}});
}

// Every control character is escaped: a JSON reader rejects them raw.
EscapeTable makeJsonLiteralTable()
{
   // Static because the table stores c_str() pointers into these strings, which would dangle if
   // the strings went away or were changed.
   static const std::array<std::string, 0x20> controls = [] {
      std::array<std::string, 0x20> texts;
      for (int ch = 0; ch < 0x20; ++ch)
      {
         char buffer[8];
         std::snprintf(buffer, sizeof(buffer), "\\u%04X", ch);
         texts[ch] = buffer;
      }
      texts['\b'] = "\\b";
      texts['\t'] = "\\t";
      texts['\n'] = "\\n";
      texts['\f'] = "\\f";
      texts['\r'] = "\\r";
      return texts;
   }();

   EscapeTable table{};
   for (int ch = 0; ch < 0x20; ++ch)
      table[ch] = controls[ch].c_str();
   return withReplacements(table, {{'\\', "\\\\"}, {'"', "\\\""}});
}

// jsonLiteralEscape() and jsonLiteralEscapedSize() both read this table, so the announced size and
// the real text cannot drift apart.
const EscapeTable& jsonLiteralTable()
{
   static const EscapeTable table = makeJsonLiteralTable();
   return table;
}

// ---------------------------------------------------------------- letter sets

using CodePointSet = std::bitset<0xFFFF>;

// Both ends of a range belong to it. The set has the indexes 0 to 0xFFFE and set() throws
// std::out_of_range beyond them, so a range must end at 0xFFFE or lower.
CodePointSet buildSet(const detail::CodePointRange* ranges, std::size_t count)
{
   CodePointSet set;
   for (std::size_t i = 0; i < count; ++i)
   {
      for (wchar_t cp = ranges[i].first; cp <= ranges[i].last; ++cp)
         set.set(static_cast<std::size_t>(cp));
   }
   return set;
}

// test() throws for an index outside the set, so the bounds are checked first. wchar_t can be
// negative where it is signed, and where it has 32 bits a code point such as 0x1F600 lies past the
// end; both count as non-members.
bool isMember(const CodePointSet& set, wchar_t ch)
{
   if (ch < 0 || static_cast<std::size_t>(ch) >= set.size())
      return false;
   return set.test(static_cast<std::size_t>(ch));
}

// ---------------------------------------------------------------- small helpers

template<typename Iterator>
std::size_t countLineFeeds(Iterator begin, Iterator end)
{
   // A CR LF pair holds one line feed and a lone carriage return none, so the
   // number of breaks is the number of line feeds.
   return static_cast<std::size_t>(std::count(begin, end, '\n'));
}

// One part of a version text as an unsigned 16-bit number: digits with an
// optional sign; a minus gives the complement modulo 65536.
bool parseVersionPart(const std::string& part, std::uint64_t* pValue)
{
   std::size_t pos = 0;
   bool negative = false;
   if (!part.empty() && (part[0] == '+' || part[0] == '-'))
   {
      // The sign is applied at the end: "-1" gives 0x10000 - 1 = 65535, and the mask turns the
      // 0x10000 of "-0" into 0.
      negative = part[0] == '-';
      pos = 1;
   }
   // Neither an empty part nor a lone sign is a number.
   if (pos == part.size())
      return false;

   std::uint64_t value = 0;
   for (; pos < part.size(); ++pos)
   {
      char ch = part[pos];
      if (ch < '0' || ch > '9')
         return false;
      value = value * 10 + static_cast<std::uint64_t>(ch - '0');
      // Tested after every digit, so value cannot overflow however many digits follow: "65536"
      // fails at its last digit, when 6553 * 10 + 6 passes 65535.
      if (value > 0xFFFF)
         return false;
   }
   *pValue = negative ? ((0x10000 - value) & 0xFFFF) : value;
   return true;
}

// Goes by the global C++ locale, whereas toLower() goes by the C locale. Each byte is converted in
// place, so the length stays the same.
std::string lowerWithGlobalLocale(const std::string& text)
{
   std::string lower(text);
   if (!lower.empty())
   {
      std::use_facet<std::ctype<char>>(std::locale()).tolower(&lower[0], &lower[0] + lower.size());
   }
   return lower;
}

} // anonymous namespace

// ---------------------------------------------------------------- case, truthiness, platform text

std::string toUpper(const std::string& text)
{
   std::string result(text);
   // std::toupper is undefined for negative values other than EOF, hence the cast to unsigned char
   // first; toLower() needs it too.
   for (char& ch : result)
      ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
   return result;
}

std::string toLower(const std::string& text)
{
   std::string result(text);
   for (char& ch : result)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
   return result;
}

// Only "0" and "false", in upper or lower case, are false. Any other text is true, even "no" or "
// 0", and empty text gives the default.
bool isTruthy(const std::string& text, bool defaultValue)
{
   if (text.empty())
      return defaultValue;
   std::string lower = toLower(text);
   return lower != "0" && lower != "false";
}

std::string utf8ToSystem(const std::string& text, bool)
{
   return text;
}

std::string systemToUtf8(const std::string& text, bool)
{
   return text;
}

std::string systemToUtf8(const std::string& text)
{
   return systemToUtf8(text, false);
}

// ---------------------------------------------------------------- quotes, indentation, parts

std::string strippedOfQuotes(const std::string& text)
{
   // A lone quote would be first and last character at once, but it is not a pair.
   if (text.size() < 2)
      return text;
   char first = text.front();
   if ((first == '\'' || first == '"' || first == '`') && text.back() == first)
      return text.substr(1, text.size() - 2);
   return text;
}

// Unlike strippedOfQuotes(), this treats each end on its own: 'a loses its one quote, and the two
// quotes need not be of the same kind. Back quotes stay.
void stripQuotes(std::string* pText)
{
   std::string& text = *pText;
   if (!text.empty() && (text.front() == '\'' || text.front() == '"'))
      text.erase(0, 1);
   // The step before may have emptied the text, and back() needs at least one character.
   if (!text.empty() && (text.back() == '\'' || text.back() == '"'))
      text.pop_back();
}

std::string strippedOfBackQuotes(const std::string& text)
{
   // For a lone back quote both tests below would hit the same character, and end - begin would
   // wrap around; such text is returned as it is.
   if (text.size() < 2)
      return text;
   std::size_t begin = text.front() == '`' ? 1 : 0;
   std::size_t end = text.back() == '`' ? text.size() - 1 : text.size();
   return text.substr(begin, end - begin);
}

std::string extractIndent(const std::string& text)
{
   std::size_t end = text.find_first_not_of(" \t");
   // Text of nothing but blanks counts as having no indentation.
   if (end == std::string::npos)
      return std::string();
   return text.substr(0, end);
}

// The last dot decides and belongs to the result: "a.tar.gz" gives ".gz".
std::string getExtension(const std::string& text)
{
   std::size_t dot = text.rfind('.');
   if (dot == std::string::npos)
      return std::string();
   return text.substr(dot);
}

bool startsWith(const std::string& text, const std::string& prefix)
{
   return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Counts line feeds from the end and cuts in front of the one that exceeds maxLines; that line
// feed itself stays. With maxLines = 2, "a\nb\nc\nd" meets its third line feed at i = 1 and
// becomes "\nb\nc\nd". Returns false when the text was left alone.
bool trimLeadingLines(int maxLines, std::string* pText)
{
   std::string& text = *pText;
   // Text of at most two bytes per allowed line is kept without a scan. The 64-bit arithmetic
   // keeps the doubling from overflowing int.
   if (2 * static_cast<long long>(maxLines) >= static_cast<long long>(text.size()))
      return false;

   long long lineFeeds = 0;
   for (std::size_t i = text.size(); i-- > 0;)
   {
      if (text[i] == '\n' && ++lineFeeds > maxLines)
      {
         text.erase(0, i);
         return true;
      }
   }
   return false;
}

// ---------------------------------------------------------------- line endings

std::size_t countNewlines(const std::string& text)
{
   return countLineFeeds(text.begin(), text.end());
}

std::size_t countNewlines(const std::wstring& text)
{
   return countLineFeeds(text.begin(), text.end());
}

std::size_t countNewlines(std::string::const_iterator begin, std::string::const_iterator end)
{
   return countLineFeeds(begin, end);
}

std::size_t countNewlines(std::wstring::const_iterator begin, std::wstring::const_iterator end)
{
   return countLineFeeds(begin, end);
}

// Gives end when there is no line feed. For a CR LF pair the result points to the CR, so that
// cutting there takes off the whole break: in "a\r\nb" it is index 1. *pCount receives the number
// of line feeds in the range.
std::wstring::const_iterator findLastNewline(std::wstring::const_iterator begin,
                                             std::wstring::const_iterator end, std::size_t* pCount)
{
   std::wstring::const_iterator last = end;
   std::size_t count = 0;
   for (std::wstring::const_iterator it = begin; it != end; ++it)
   {
      if (*it != L'\n')
         continue;
      ++count;
      last = (it != begin && *(it - 1) == L'\r') ? it - 1 : it;
   }
   *pCount = count;
   return last;
}

// The first line break found decides for the whole file, and nothing after it is read. *pType is
// set only when the result is true. A missing file and a file without a break give false silently;
// errors and exceptions are logged and give false too.
bool detectLineEndings(const FilePath& filePath, LineEnding* pType)
{
   try
   {
      if (!filePath.exists())
         return false;

      std::shared_ptr<std::istream> pStream;
      Error error = filePath.openForRead(pStream);
      if (error)
      {
         log::logError(error, ERROR_LOCATION);
         return false;
      }

      std::istream& stream = *pStream;
      while (true)
      {
         int ch = stream.get();
         // Reaching the end sets failbit as well, so it has to be recognised before the fail()
         // test below, which would log it as a read error.
         if (ch == std::char_traits<char>::eof() && stream.eof())
            return false;
         if (ch == '\n')
         {
            *pType = LineEndingPosix;
            return true;
         }
         // peek() leaves the next byte in the stream. A carriage return on its own is passed over
         // and the search goes on.
         if (ch == '\r' && stream.peek() == '\n')
         {
            *pType = LineEndingWindows;
            return true;
         }
         if (stream.fail() || stream.bad())
         {
            log::logWarningMessage("I/O Error reading file " + filePath.getAbsolutePath(),
                                   ERROR_LOCATION);
            return false;
         }
      }
   }
   catch (const std::exception& exception)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + exception.what(),
                           ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return false;
}

void convertLineEndings(std::string* pText, LineEnding type)
{
   const char* lineBreak;
   switch (type)
   {
      case LineEndingWindows:
         lineBreak = "\r\n";
         break;
      case LineEndingPosix:
      case LineEndingNative:
         lineBreak = "\n";
         break;
      default:
         // Any other type leaves the text untouched.
         return;
   }

   const std::string& text = *pText;
   std::string result;
   result.reserve(text.size());
   for (std::size_t i = 0; i < text.size(); ++i)
   {
      char ch = text[i];
      if (ch == '\r')
      {
         // Takes the pair as one break; otherwise "a\r\nb" would end up with two.
         if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
         result.append(lineBreak);
      }
      else if (ch == '\n')
      {
         result.append(lineBreak);
      }
      else if (ch == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      {
         // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR
         i += 2;
         result.append(lineBreak);
      }
      else
      {
         result.push_back(ch);
      }
   }
   // text refers to *pText, so the result is built apart and swapped in once reading is over.
   pText->swap(result);
}

// Skips leading blank lines, then appends to *pBlock each following line without its prefix, up to
// the first line that lacks it. With the prefix "^# " the text "\n# a\n# b\nc" appends "a\nb\n".
// When there is no line with content, or the first such line lacks the prefix, the result is false
// and *pBlock is unchanged. Existing content of *pBlock is kept.
bool extractPrefixedBlock(const std::string& text, const std::string& prefixPattern,
                          std::string* pBlock)
{
   // Lines end at CR LF or LF; a lone carriage return stays inside its line,
   // and the end of the text ends the last (possibly empty) line.
   std::vector<std::string> lines;
   std::size_t start = 0;
   while (true)
   {
      std::size_t lineFeed = text.find('\n', start);
      if (lineFeed == std::string::npos)
      {
         lines.push_back(text.substr(start));
         break;
      }
      std::size_t end = lineFeed;
      // Without end > start, an empty first line would read before the start of the text.
      if (end > start && text[end - 1] == '\r')
         --end;
      lines.push_back(text.substr(start, end - start));
      start = lineFeed + 1;
   }

   static const boost::regex blankLine("^\\s*$");
   std::size_t first = 0;
   while (first < lines.size() && boost::regex_match(lines[first], blankLine))
      ++first;
   if (first == lines.size())
      return false;

   // A malformed pattern throws boost::regex_error to the caller.
   boost::regex prefix(prefixPattern, boost::regex::perl);
   boost::smatch match;
   if (!boost::regex_search(lines[first], match, prefix))
      return false;

   for (std::size_t i = first; i < lines.size(); ++i)
   {
      // The search accepts a match anywhere in the line, while the cut below takes the match's
      // length off the front, so the pattern has to be anchored with ^.
      if (!boost::regex_search(lines[i], match, prefix))
         break;
      std::size_t length = static_cast<std::size_t>(match.length(0));
      pBlock->append(lines[i], std::min(length, lines[i].size()), std::string::npos);
      pBlock->push_back('\n');
   }
   return true;
}

// ---------------------------------------------------------------- escaping and filtering

std::string htmlEscape(const std::string& text, bool isAttribute)
{
   static const EscapeTable textTable = makeHtmlTable(false);
   static const EscapeTable attributeTable = makeHtmlTable(true);
   return escape(text, isAttribute ? attributeTable : textTable);
}

// Leaves quotes and '>' as they are, so the result suits text between tags, not attribute values;
// htmlEscape() covers those.
std::string htmlTextEscape(const std::string& text)
{
   // The ampersands go first, so the "&" of an inserted "&lt;" is not escaped again.
   static const EscapeTable table =
      withReplacements(EscapeTable{}, {{'&', "&amp;"}, {'<', "&lt;"}});
   return escape(text, table);
}

// '<' becomes an octal escape so that a "</script>" inside the literal cannot end the script
// element around it.
std::string jsLiteralEscape(const std::string& text)
{
   static const EscapeTable table = withReplacements(
      EscapeTable{},
      {{'\\', "\\\\"}, {'\'', "\\'"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}, {'<', "\\074"}});
   return escape(text, table);
}

std::string jsonLiteralEscape(const std::string& text)
{
   return escape(text, jsonLiteralTable());
}

// The sizes of a text's bytes add up to the length jsonLiteralEscape() gives: 1 for 'a', 2 for a
// line feed, 6 for byte 1.
std::size_t jsonLiteralEscapedSize(char byte)
{
   const char* replacement = jsonLiteralTable()[static_cast<unsigned char>(byte)];
   return replacement == nullptr ? 1 : std::strlen(replacement);
}

// The backslash is escaped too, since one at the end of the text would otherwise swallow the
// closing quote. The surrounding quotes are left to the caller.
std::string singleQuoteEscape(const std::string& text)
{
   static const EscapeTable table =
      withReplacements(EscapeTable{}, {{'\\', "\\\\"}, {'\'', "\\'"}});
   return escape(text, table);
}

// Expects a complete JSON string with its quotes, which jsonLiteralEscape() does not add. parse()
// returns an Error that is false on success. Text that does not parse, or parses to something else
// such as a number, is logged and returned unchanged.
std::string jsonLiteralUnescape(const std::string& text)
{
   json::Value value;
   if (!value.parse(text) && value.getType() == json::Type::STRING)
      return value.getString();

   log::logErrorMessage("Failed to unescape JS literal", ERROR_LOCATION);
   return text;
}

std::string filterControlCharacters(const std::string& text)
{
   std::string result;
   result.reserve(text.size());
   for (char ch : text)
   {
      unsigned char byte = static_cast<unsigned char>(ch);
      // Tab to carriage return (9 to 13) stay, and so do bytes from 127 up, which leaves
      // multi-byte UTF-8 sequences whole.
      if (byte <= 8 || (byte >= 14 && byte <= 31))
         continue;
      result.push_back(ch);
   }
   return result;
}

// The two-argument overload redacts secrets before it shortens, so the limit applies to the
// redacted text.
std::string quoteUntrustedText(const std::string& text)
{
   return quoteUntrustedText(text, kMaxQuotedTextBytes);
}

// ---------------------------------------------------------------- characters, subsequences, numbers

bool isLetter(wchar_t ch)
{
   static const CodePointSet letters = buildSet(detail::kLetterRanges, detail::kLetterRangesCount);
   return isMember(letters, ch);
}

bool isLetterOrDigit(wchar_t ch)
{
   static const CodePointSet lettersOrDigits =
      buildSet(detail::kLetterOrDigitRanges, detail::kLetterOrDigitRangesCount);
   return isMember(lettersOrDigits, ch);
}

// Tests whether the first n bytes of other occur in text in order, with gaps allowed. Taking the
// earliest match each time is enough, as it leaves the most text for the rest. For "settings" and
// "stgx" with n = 3, 's', 't' and 'g' match at 0, 2 and 6, so the result is true. An n past the
// end of other means the whole of it.
bool isSubsequence(const std::string& text, const std::string& other, std::size_t n)
{
   if (n == 0)
      return true;
   std::size_t m = std::min(n, other.size());
   if (text.empty() || text.size() < m)
      return false;

   std::size_t j = 0;
   for (char ch : text)
   {
      if (j < m && ch == other[j] && ++j == m)
         return true;
   }
   return false;
}

bool isSubsequence(const std::string& text, const std::string& other)
{
   return isSubsequence(text, other, other.size());
}

bool isSubsequence(const std::string& text, const std::string& other, std::size_t n,
                   bool ignoreCase)
{
   if (!ignoreCase)
      return isSubsequence(text, other, n);
   // Lowering keeps the byte count, so n still covers the same part of other.
   return isSubsequence(lowerWithGlobalLocale(text), lowerWithGlobalLocale(other), n);
}

// The type of the third argument picks the overload: a bool lands here, a std::size_t is a length.
bool isSubsequence(const std::string& text, const std::string& other, bool ignoreCase)
{
   return isSubsequence(text, other, other.size(), ignoreCase);
}

// Query characters that are not found are skipped, so the result can be shorter than the query and
// an index does not tell which character it belongs to: "axc" in "abc" gives {0, 2}.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& query)
{
   std::vector<int> indices;
   indices.reserve(query.size());
   std::size_t start = 0;
   for (char ch : query)
   {
      std::size_t pos = text.find(ch, start);
      if (pos == std::string::npos)
         continue;
      indices.push_back(static_cast<int>(pos));
      start = pos + 1;
   }
   return indices;
}

// Unlike the overload above, this gives up at the first character it cannot find. *pIndices then
// holds the positions found so far: {0} for "axc" in "abc".
bool subsequenceIndices(const std::string& text, const std::string& query,
                        std::vector<int>* pIndices)
{
   pIndices->clear();
   pIndices->reserve(query.size());
   std::size_t start = 0;
   for (char ch : query)
   {
      std::size_t pos = text.find(ch, start);
      if (pos == std::string::npos)
         return false;
      pIndices->push_back(static_cast<int>(pos));
      start = pos + 1;
   }
   return true;
}

bool parseVersion(const std::string& text, std::uint64_t* pVersion)
{
   std::uint64_t version = 0;
   std::size_t start = 0;
   for (int part = 0; part < 4; ++part)
   {
      std::size_t dot = text.find('.', start);
      std::uint64_t value = 0;
      // Without a further dot the length npos - start is still huge, and substr() cuts it to the
      // rest of the text.
      if (!parseVersionPart(text.substr(start, dot - start), &value))
         return false;
      version |= value << (48 - 16 * part);
      if (dot == std::string::npos)
         break;
      start = dot + 1;
   }

   // A null pVersion only checks the text.
   if (pVersion != nullptr)
      *pVersion = version;
   return true;
}

// The same std::srand seed repeats the same bytes. Zero bytes can occur, so the length has to come
// from size(), not from a terminator.
std::string randomByteString(std::size_t n)
{
   std::string bytes(n, '\0');
   for (char& byte : bytes)
      // Filler bytes, not secrets; no caller draws them from two threads.
      byte = static_cast<char>(std::rand() % 255); // NOLINT(concurrency-mt-unsafe)
   return bytes;
}

} // namespace string_utils
} // namespace core
} // namespace tavrind
