/*
 * Turns '*' wildcards into regular expressions, searches text with them and runs text through
 * chains of Boost regex filters. Wildcard pieces are quoted so that only '*' has a special
 * meaning. Filter failures come back as an Error, while reportException serves callers that want a
 * caught exception both logged and shown on standard error.
 */
#include <core/RegexUtils.hpp>

#include <iostream>
#include <sstream>

#include <boost/format.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filtering_stream.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

namespace tavrind {
namespace core {
namespace regex_utils {

namespace {

// Where users are asked to report regular-expression failures.
const char* const kSupportAddress = "https://www.tavrind.com/support";

// Wraps a piece of a wildcard so that the expression reads it literally. A
// "\E" inside the piece would end the quotation early, so the piece is split
// there and the backslash is escaped on its own.
std::string quoteLiteral(const std::string& piece)
{
   std::string quoted = "\\Q";
   std::string::size_type start = 0;
   std::string::size_type pos;
   while ((pos = piece.find("\\E", start)) != std::string::npos)
   {
      // For the piece a\Eb this appends "a", closes the quotation, adds an escaped backslash and
      // reopens it. Moving on by one character leaves the E for the next part, so the result is
      // \Qa\E\\\QEb\E.
      quoted.append(piece, start, pos - start);
      quoted.append("\\E\\\\\\Q");
      start = pos + 1;
   }
   quoted.append(piece, start, std::string::npos);
   quoted.append("\\E");
   return quoted;
}

} // anonymous namespace

namespace detail {

void reportException(const std::string& location, const std::string& pattern,
                     const std::exception& e)
{
   // Runs of newlines become one space so that the warning stays on a single line.
   std::string reason = boost::regex_replace(std::string(e.what()), boost::regex("\n+"), " ");
   std::string message =
      boost::str(boost::format("caught exception emitted by %1% [pattern='%2%' reason='%3%']") %
                 location % pattern % reason);

   log::logWarningMessage(message, ERROR_LOCATION);

   std::cerr << "Warning: " << message << std::endl;
   std::cerr << "Please report this error to " << kSupportAddress << std::endl;
}

} // namespace detail

// "*.txt" becomes \Q\E.*\Q.txt\E. No anchors are added, so the matching call decides whether the
// whole text has to fit.
boost::regex wildcardToRegex(const std::string& wildcard)
{
   std::string expression;
   std::string::size_type start = 0;
   for (;;)
   {
      std::string::size_type pos = wildcard.find('*', start);
      // When no '*' is left, pos is npos and the count is far larger than the rest, which substr
      // cuts to the end. A trailing '*' leaves start equal to the length, which substr accepts and
      // answers with an empty piece.
      expression.append(quoteLiteral(wildcard.substr(start, pos - start)));
      if (pos == std::string::npos)
         break;
      expression.append(".*");
      start = pos + 1;
   }
   return boost::regex(expression);
}

// Text without '*' gives a default-constructed expression, which callers can recognise with
// empty().
boost::regex regexIfWildcardPattern(const std::string& text)
{
   if (text.find('*') != std::string::npos)
      return wildcardToRegex(text);
   return boost::regex();
}

bool textMatches(const std::string& text, const boost::regex& pattern, bool prefixOnly,
                 bool caseSensitive)
{
   // Only the text is lowered, so for a search that ignores case the pattern must already be in
   // lower case.
   const std::string subject = caseSensitive ? text : string_utils::toLower(text);
   boost::smatch match;
   // match_continuous ties the match to the start of the text but does not require it to reach the
   // end.
   return boost::regex_search(subject, match, pattern,
                              prefixOnly ? boost::regex_constants::match_continuous
                                         : boost::regex_constants::match_default);
}

// Filters act in the order of the vector, each one working on the output of the one before.
// *pOutput is assigned only on success.
Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters, std::string* pOutput)
{
   try
   {
      std::istringstream inputStream(input);
      std::ostringstream outputStream;

      boost::iostreams::filtering_ostream filteringStream;
      for (const boost::iostreams::regex_filter& filter : filters)
         filteringStream.push(filter);
      // The destination must be pushed last, because it completes the chain.
      filteringStream.push(outputStream);

      // copy() closes the chain, so every filter has seen the whole text.
      boost::iostreams::copy(inputStream, filteringStream);

      *pOutput = outputStream.str();
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error = systemError(EIO, ERROR_LOCATION);
      error.addProperty("what", e.what());
      // Only the first 50 characters are attached, which keeps the error short for large inputs.
      error.addProperty("input", input.substr(0, 50));
      return error;
   }
}

Error filterString(const std::string& input, const boost::iostreams::regex_filter& filter,
                   std::string* pOutput)
{
   return filterString(input, std::vector<boost::iostreams::regex_filter>(1, filter), pOutput);
}

} // namespace regex_utils
} // namespace core
} // namespace tavrind
