/*
 * RegexUtils.hpp
 *
 * Helpers over Boost.Regex (Perl syntax): matching and searching that turn a
 * thrown exception into a logged warning and a plain false, wildcard patterns
 * as regular expressions, a text test with case and prefix options, and the
 * rewriting of a text through a chain of regular-expression filters.
 *
 * No state is held: the functions are as thread-safe as the regex objects
 * they are given (a compiled regex may be shared for matching).
 */
#ifndef CORE_REGEX_UTILS_HPP
#define CORE_REGEX_UTILS_HPP

#include <exception>
#include <string>
#include <vector>

#include <boost/iostreams/filter/regex.hpp>
#include <boost/regex.hpp>

namespace tavrind {
namespace core {

class Error;

namespace regex_utils {

namespace detail {

// Logs the warning "caught exception emitted by <location> [pattern='<pattern>'
// reason='<what, newlines folded to spaces>']" and writes it to standard error
// with a line asking to report the error.
void reportException(const std::string& location, const std::string& pattern,
                     const std::exception& e);

template<typename PatternType>
void reportException(const std::string& location, const PatternType& pattern, std::exception& e)
{
   reportException(location, pattern.status() == 0 ? pattern.str() : std::string(),
                   static_cast<const std::exception&>(e));
}

} // namespace detail

// regex_match of [begin, end); an exception derived from std::exception (an
// expression too complex to match, an invalid expression) is reported and
// gives false.
template<typename IteratorType, typename MatchType, typename PatternType>
bool regexMatch(
   IteratorType begin, IteratorType end, MatchType& match, const PatternType& pattern,
   boost::regex_constants::match_flag_type flags = boost::regex_constants::match_default)
{
   try
   {
      return boost::regex_match(begin, end, match, pattern, flags);
   }
   catch (std::exception& e)
   {
      detail::reportException("boost::regex_match()", pattern, e);
      return false;
   }
}

// The same around regex_search.
template<typename IteratorType, typename MatchType, typename PatternType>
bool regexSearch(
   IteratorType begin, IteratorType end, MatchType& match, const PatternType& pattern,
   boost::regex_constants::match_flag_type flags = boost::regex_constants::match_default)
{
   try
   {
      return boost::regex_search(begin, end, match, pattern, flags);
   }
   catch (std::exception& e)
   {
      detail::reportException("boost::regex_search()", pattern, e);
      return false;
   }
}

// The wildcard with every "*" standing for any text and everything else taken
// literally. Not anchored: use a whole-text match to test a whole text.
boost::regex wildcardToRegex(const std::string& wildcard);

// wildcardToRegex of text when it holds "*"; otherwise an empty regex.
boost::regex regexIfWildcardPattern(const std::string& text);

// Searches text (lower-cased first unless caseSensitive) for pattern; with
// prefixOnly the match must start at the first character. Exceptions of the
// regex library reach the caller.
bool textMatches(const std::string& text, const boost::regex& pattern, bool prefixOnly,
                 bool caseSensitive);

// Passes input through the filters in order (each sees the whole output of
// the one before) into *pOutput. An exception gives the system error EIO with
// the properties "what" and "input" (the first 50 characters of input), and
// *pOutput is left alone.
Error filterString(const std::string& input,
                   const std::vector<boost::iostreams::regex_filter>& filters,
                   std::string* pOutput);

Error filterString(const std::string& input, const boost::iostreams::regex_filter& filter,
                   std::string* pOutput);

} // namespace regex_utils
} // namespace core
} // namespace tavrind

#endif
