/*
 * FileSerializer.hpp
 *
 * Reading and writing small text files in three shapes: a whole text, a list
 * of strings with one element per line, and a map of strings with one
 * key="value" entry per line (the value escaped as the inside of a JSON
 * string literal). The generic engines readCollectionFromFile and
 * writeCollectionToFile take any collection with a per-line parse or
 * stringify function.
 *
 * Nothing is shared between calls: every function may run on any thread, and
 * each call opens, finishes with and closes its file. Two writers of one file
 * at the same time are not coordinated.
 */
#ifndef CORE_FILE_SERIALIZER_HPP
#define CORE_FILE_SERIALIZER_HPP

#include <cerrno>
#include <exception>
#include <functional>
#include <istream>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <core/StringUtils.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {

// The answer of a line parser to the reading loop.
enum ReadCollectionAction
{
   ReadCollectionAddLine = 0,    // insert the parsed element and read on
   ReadCollectionIgnoreLine = 1, // drop the line and read on
   ReadCollectionTerminate = 2   // drop the line and stop; the result is success
};

namespace detail {

// The element a line parser fills: the collection's element type, with a
// map's const key made writable.
template<typename T>
struct ParsedElement
{
   using type = T;
};

template<typename K, typename V>
struct ParsedElement<std::pair<const K, V>>
{
   using type = std::pair<K, V>;
};

// Removes leading and trailing white space (the space class of the global locale).
void trimWhitespace(std::string* pText);

// EIO with the properties "what" (the exception's text) and "path".
Error streamExceptionError(const std::exception& exception, const FilePath& filePath,
                           const ErrorLocation& location);

} // namespace detail

// The whole file when endLine is not greater than startLine; otherwise the
// lines startLine to endLine (numbered from 1), the first from startCharacter
// (numbered from 1) and the last up to endCharacter. The line endings of the
// result are converted to lineEnding. An open failure is returned unchanged;
// a read failure is EIO with "what" and "path". *pContents is written only on
// success.
Error readStringFromFile(const FilePath& filePath, std::string* pContents,
                         string_utils::LineEnding lineEnding = string_utils::LineEndingPassthrough,
                         int startLine = 0, int endLine = 0, int startCharacter = 0,
                         int endCharacter = 0);

// Writes the text with its line endings converted, replacing the file's
// content (truncate) or appending to it. The open is tried once:
// maxOpenRetrySeconds has no effect. An open failure is logged and returned.
Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding = string_utils::LineEndingPassthrough,
                        bool truncate = true, int maxOpenRetrySeconds = 0);

// Replaces the file with one line (plus a line feed) per element, in
// iteration order, flushing after each.
template<typename CollectionType>
Error writeCollectionToFile(
   const FilePath& filePath, const CollectionType& collection,
   const std::function<std::string(const typename CollectionType::value_type&)>& stringifyFunction)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.openForWrite(pStream, true);
   if (error)
      return error;

   try
   {
      for (const auto& element : collection)
      {
         *pStream << stringifyFunction(element) << '\n';
         pStream->flush();
         if (pStream->fail())
            return systemError(EIO, ERROR_LOCATION);
      }
   }
   catch (const std::exception& exception)
   {
      return detail::streamExceptionError(exception, filePath, ERROR_LOCATION);
   }
   return Success();
}

// Reads the file line by line (the last line with or without its line feed)
// and inserts the parsed elements at the front of the collection, in file
// order: a vector keeps its earlier elements behind them; a map keeps the
// values of keys it already holds, and the first occurrence of a key in the
// file wins. With trimAndIgnoreBlankLines each line is trimmed of white space
// and blank lines are skipped.
template<typename CollectionType>
Error readCollectionFromFile(
   const FilePath& filePath, CollectionType* pCollection,
   const std::function<ReadCollectionAction(
      const std::string& line,
      typename detail::ParsedElement<typename CollectionType::value_type>::type* pElement)>&
      parseFunction,
   bool trimAndIgnoreBlankLines = true)
{
   using Element = typename detail::ParsedElement<typename CollectionType::value_type>::type;

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.openForRead(pStream);
   if (error)
      return error;

   try
   {
      std::insert_iterator<CollectionType> insertAt(*pCollection, pCollection->begin());
      std::string line;
      while (true)
      {
         std::getline(*pStream, line);
         if (pStream->eof() && line.empty())
            break;
         if (pStream->bad() || (pStream->fail() && !pStream->eof()))
            return systemError(EIO, ERROR_LOCATION);

         if (trimAndIgnoreBlankLines)
         {
            detail::trimWhitespace(&line);
            if (line.empty())
               continue;
         }

         Element element;
         ReadCollectionAction action = parseFunction(line, &element);
         if (action == ReadCollectionAddLine)
            *insertAt++ = std::move(element);
         else if (action == ReadCollectionTerminate)
            break;

         if (pStream->eof())
            break;
      }
   }
   catch (const std::exception& exception)
   {
      return detail::streamExceptionError(exception, filePath, ERROR_LOCATION);
   }
   return Success();
}

// Stores the line unchanged.
ReadCollectionAction parseString(const std::string& line, std::string* pStr);

// The string unchanged.
std::string stringifyString(const std::string& str);

// key="value" with the value escaped by string_utils::jsonLiteralEscape. The
// key is written as it is: a key holding "=" or a line break does not read
// back as written.
std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair);

// Splits the line at its first "=" and trims both sides; a value in double
// quotes is decoded as a JSON string literal. A line without "=" is ignored.
ReadCollectionAction parseStringPair(const std::string& line,
                                     std::pair<std::string, std::string>* pPair);

Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector);
Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map);

Error readStringVectorFromFile(const FilePath& filePath, std::vector<std::string>* pVector,
                               bool trimAndIgnoreBlankLines = true);
Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap);

// Removes a leading UTF-8 (EF BB BF) or UTF-16 (FF FE, FE FF) byte-order mark;
// true when there was one.
bool stripBOM(std::string* pText);

} // namespace core
} // namespace tavrind

#endif
