/*
 * Moves text between files and strings, whole or by a window of lines, and gives vectors and maps
 * of strings a line-based file form. Reading and writing open a stream through FilePath, turn on
 * stream exceptions and translate a thrown std::exception into an Error that carries the path.
 * Line endings are converted in memory, after reading and before writing. The collection functions
 * at the end pair a per-line parser or formatter with the shared collection templates.
 */
#include <core/FileSerializer.hpp>

#include <algorithm>

#include <boost/algorithm/string/trim.hpp>

#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {

namespace {

const std::size_t kBlockSize = 4096;

// A failed open is logged here and also returned, so callers need only pass the error on.
Error openFileForWritingWithRetry(const FilePath& filePath, bool truncate,
                                  int /* maxOpenRetrySeconds: the open is tried once */,
                                  std::shared_ptr<std::ostream>* pStream)
{
   Error error = filePath.openForWrite(*pStream, truncate);
   if (error)
      log::logError(error, ERROR_LOCATION);
   return error;
}

// Every byte of the stream, in blocks. Reads through the buffer, so reaching
// the end sets no stream state, while a failed read throws.
std::string readWholeStream(std::istream& stream)
{
   std::string contents;
   char buffer[kBlockSize];
   std::streamsize count;
   while ((count = stream.rdbuf()->sgetn(buffer, kBlockSize)) > 0)
      contents.append(buffer, static_cast<std::size_t>(count));
   return contents;
}

// Lines and characters count from 1, and both ends are included. With startLine 2, endLine 3,
// startCharacter 3 and endCharacter 4, the lines "abcdef" and "ghijkl" give "cdef", a newline and
// "ghij". The last line gets no newline.
std::string readLineWindow(std::istream& stream, int startLine, int endLine, int startCharacter,
                           int endCharacter)
{
   std::size_t startOffset = startCharacter > 1 ? static_cast<std::size_t>(startCharacter - 1) : 0;
   std::string contents;
   std::string line;
   for (int lineNumber = 1; lineNumber <= endLine && !stream.eof(); ++lineNumber)
   {
      std::getline(stream, line);
      if (lineNumber < startLine)
         continue;

      if (lineNumber == endLine)
      {
         // The one-based inclusive end column equals the number of characters to keep, and append
         // stops at the end of a shorter line. Without the clamp a negative column would become a
         // huge count and keep the whole line.
         contents.append(line, 0, static_cast<std::size_t>(std::max(endCharacter, 0)));
         break;
      }

      // The start column applies to the first line only. The offset is limited to the line's
      // length because append throws when the position lies past the end.
      if (lineNumber == startLine)
         contents.append(line, std::min(startOffset, line.size()), std::string::npos);
      else
         contents.append(line);
      contents.push_back('\n');
   }
   return contents;
}

} // anonymous namespace

namespace detail {

void trimWhitespace(std::string* pText)
{
   boost::algorithm::trim(*pText);
}

// The text of the exception and the path travel as properties, since EIO alone says nothing about
// which file failed or why.
Error streamExceptionError(const std::exception& exception, const FilePath& filePath,
                           const ErrorLocation& location)
{
   Error error = systemError(EIO, location);
   error.addProperty("what", exception.what());
   error.addProperty("path", filePath);
   return error;
}

} // namespace detail

// The contents reach *pContents only after reading and conversion have both succeeded; on an error
// the caller's string is left as it was.
Error readStringFromFile(const FilePath& filePath, std::string* pContents,
                         string_utils::LineEnding lineEnding, int startLine, int endLine,
                         int startCharacter, int endCharacter)
{
   std::shared_ptr<std::istream> pStream;
   Error error = filePath.openForRead(pStream);
   if (error)
      return error;

   try
   {
      std::string contents;
      // A window needs endLine greater than startLine. Any other pair, equal numbers included,
      // reads the whole file and ignores the character bounds.
      if (endLine <= startLine)
      {
         pStream->exceptions(std::istream::failbit | std::istream::badbit);
         contents = readWholeStream(*pStream);
      }
      else
      {
         // failbit must stay out of the mask here: getline sets it when it meets the end without
         // extracting anything, and a window reaching past the last line would then throw instead
         // of stopping.
         pStream->exceptions(std::istream::badbit);
         contents = readLineWindow(*pStream, startLine, endLine, startCharacter, endCharacter);
      }
      string_utils::convertLineEndings(&contents, lineEnding);
      pContents->swap(contents);
   }
   catch (const std::exception& exception)
   {
      return detail::streamExceptionError(exception, filePath, ERROR_LOCATION);
   }
   return Success();
}

Error writeStringToFile(const FilePath& filePath, const std::string& contents,
                        string_utils::LineEnding lineEnding, bool truncate, int maxOpenRetrySeconds)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = openFileForWritingWithRetry(filePath, truncate, maxOpenRetrySeconds, &pStream);
   if (error)
      return error;

   try
   {
      pStream->exceptions(std::ostream::failbit | std::ostream::badbit);
      // Conversion works in place, so it needs a copy of the const argument.
      std::string converted(contents);
      string_utils::convertLineEndings(&converted, lineEnding);
      for (std::size_t offset = 0; offset < converted.size(); offset += kBlockSize)
      {
         // The last block is whatever remains: 10000 bytes go out as 4096, 4096 and 1808. Empty
         // contents skip the loop altogether.
         std::size_t count = std::min(kBlockSize, converted.size() - offset);
         pStream->write(converted.data() + offset, static_cast<std::streamsize>(count));
      }
      // Flushing inside the try block lets a failure to write buffered data throw here and be
      // returned; the stream's destructor would not report it.
      pStream->flush();
   }
   catch (const std::exception& exception)
   {
      return detail::streamExceptionError(exception, filePath, ERROR_LOCATION);
   }
   return Success();
}

ReadCollectionAction parseString(const std::string& line, std::string* pStr)
{
   *pStr = line;
   return ReadCollectionAddLine;
}

std::string stringifyString(const std::string& str)
{
   return str;
}

// Forms the line key="value". Only the value is escaped; the key is written as it stands.
std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair)
{
   return pair.first + "=\"" + string_utils::jsonLiteralEscape(pair.second) + "\"";
}

ReadCollectionAction parseStringPair(const std::string& line,
                                     std::pair<std::string, std::string>* pPair)
{
   // The first '=' separates key from value, so "a = b=c" gives the key "a" and the value "b=c". A
   // line without one is skipped rather than treated as an error.
   std::size_t separator = line.find('=');
   if (separator == std::string::npos)
      return ReadCollectionIgnoreLine;

   std::string key = line.substr(0, separator);
   std::string value = line.substr(separator + 1);
   detail::trimWhitespace(&key);
   detail::trimWhitespace(&value);

   // Trimming has to come first, or blanks around the quotes would hide them. The length test
   // keeps a lone quote from counting as both the opening and the closing one, and protects
   // front() and back() from an empty value.
   if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = string_utils::jsonLiteralUnescape(value);

   pPair->first = std::move(key);
   pPair->second = std::move(value);
   return ReadCollectionAddLine;
}

Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector)
{
   return writeCollectionToFile<std::vector<std::string>>(filePath, vector, stringifyString);
}

Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map)
{
   return writeCollectionToFile<std::map<std::string, std::string>>(filePath, map,
                                                                    stringifyStringPair);
}

Error readStringVectorFromFile(const FilePath& filePath, std::vector<std::string>* pVector,
                               bool trimAndIgnoreBlankLines)
{
   return readCollectionFromFile<std::vector<std::string>>(filePath, pVector, parseString,
                                                           trimAndIgnoreBlankLines);
}

// Blank lines are always dropped for maps, while the vector reader leaves that choice to its
// caller.
Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap)
{
   return readCollectionFromFile<std::map<std::string, std::string>>(filePath, pMap,
                                                                     parseStringPair, true);
}

// Removes at most one byte order mark and tells whether there was one. The remaining bytes are not
// converted to another encoding. Text shorter than a mark, even empty text, simply compares
// unequal.
bool stripBOM(std::string* pText)
{
   std::string& text = *pText;
   if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
   {
      text.erase(0, 3);
      return true;
   }
   // These are the two UTF-16 marks, little-endian and big-endian.
   if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0)
   {
      text.erase(0, 2);
      return true;
   }
   return false;
}

} // namespace core
} // namespace tavrind
