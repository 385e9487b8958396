/*
 * Writes texts, string maps and string vectors to real files and reads them back, checking both
 * the values and the exact bytes on disk. The writeRaw and readRaw helpers go through plain
 * FilePath streams, so a reader and a writer that share the same mistake cannot hide it from each
 * other. Beside the round trips, the tests fix how loosely formed lines are read, how line endings
 * and line windows are applied, and which error comes back when a file cannot be opened or read.
 */
#include <core/FileSerializer.hpp>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace {

using string_utils::LineEndingPassthrough;
using string_utils::LineEndingPosix;
using string_utils::LineEndingWindows;

class FileSerializerTest : public ::testing::Test
{
protected:
   FilePath file(const std::string& name = "file.txt") const { return FilePath(dir_.file(name)); }

   // Writes the bytes exactly, without going through the functions under test.
   void writeRaw(const FilePath& path, const std::string& contents) const
   {
      // The stream is local, so it is flushed and closed when the method returns, and a read
      // straight afterwards sees every byte. The ASSERT macros return from the function they stand
      // in, so this method has to be void.
      std::shared_ptr<std::ostream> pStream;
      ASSERT_FALSE(path.openForWrite(pStream, true));
      pStream->write(contents.data(), static_cast<std::streamsize>(contents.size()));
   }

   std::string readRaw(const FilePath& path) const
   {
      std::shared_ptr<std::istream> pStream;
      // EXPECT and not ASSERT, because this method returns a value. The test therefore goes on
      // after a failed open, and the null check below is needed.
      EXPECT_FALSE(path.openForRead(pStream));
      if (!pStream)
         return std::string();
      return std::string(std::istreambuf_iterator<char>(*pStream),
                         std::istreambuf_iterator<char>());
   }

   test::TempDir dir_;
};

TEST_F(FileSerializerTest, StringMapRoundTripsEveryAwkwardValue)
{
   // The map is sorted by key, which fixes the order of the lines in the file. The control
   // characters are given with an explicit length of 4.
   const std::map<std::string, std::string> map = {
      {"a", "1"},
      {"b", "x\"y"},
      {"backslash", "C:\\dir\\"},
      {"break", "one\ntwo\r\nthree"},
      {"tab", "col1\tcol2"},
      {"controls", std::string("\x01\x1f\b\f", 4)},
      {"empty", ""},
      {"quoted", "\"already quoted\""},
      {"spaces", "  padded  "},
      {"utf8", "\xC3\xA9t\xC3\xA9"},
   };
   ASSERT_FALSE(writeStringMapToFile(file(), map));

   std::map<std::string, std::string> read;
   ASSERT_FALSE(readStringMapFromFile(file(), &read));
   EXPECT_EQ(map, read);

   const std::string raw = readRaw(file());
   // Position 0 shows that nothing stands before the first entry. Values are quoted and escaped,
   // so x"y is stored as "x\"y" and each backslash is doubled.
   EXPECT_EQ(0u, raw.find("a=\"1\"\nb=\"x\\\"y\"\nbackslash=\"C:\\\\dir\\\\\"\n"));
   EXPECT_NE(std::string::npos, raw.find("\nbreak=\"one\\ntwo\\r\\nthree\"\n"));
   EXPECT_NE(std::string::npos, raw.find("\ntab=\"col1\\tcol2\"\n"));
   // Ten entries must give ten line feeds. The value of "break" holds two of its own, and writing
   // them unescaped would raise the count to twelve.
   EXPECT_EQ(map.size(), static_cast<std::size_t>(std::count(raw.begin(), raw.end(), '\n')));
}

TEST_F(FileSerializerTest, StringMapReaderAcceptsLooseLines)
{
   // Each line is split at its first "=", so eq=a=b gives the value a=b. Blanks around the key and
   // the value go, those inside a key stay, and lines without a separator are skipped.
   writeRaw(file(), "  key one  =  unquoted value  \n"
                    "no separator here\n"
                    "\n"
                    "   \t\n"
                    "crlf=\"v\"\r\n"
                    "#comment=kept as entry\n"
                    "eq=a=b\n"
                    "bad=\"not \\x json\"\n"
                    "dup=first\n"
                    "dup=second\n"
                    "old=from file\n"
                    "last=no final line feed");

   std::map<std::string, std::string> map = {{"old", "before"}};
   test::ScopedLogCapture capture;
   ASSERT_FALSE(readStringMapFromFile(file(), &map));

   // An entry that is already there wins, be it from an earlier line, as with dup, or from the
   // caller's map, as with old. A quoted value that cannot be unescaped is kept as it stands,
   // quotes included, and causes the only log line.
   const std::map<std::string, std::string> expected = {
      {"key one", "unquoted value"},
      {"crlf", "v"},
      {"#comment", "kept as entry"},
      {"eq", "a=b"},
      {"bad", "\"not \\x json\""},
      {"dup", "first"},
      {"old", "before"},
      {"last", "no final line feed"},
   };
   EXPECT_EQ(expected, map);
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos, capture.lines()[0].find("Failed to unescape JS literal"));
}

TEST_F(FileSerializerTest, StringVectorKeepsOrTrimsBlankLines)
{
   writeRaw(file(), "  one  \n\n\ttwo\n   \nthree\n");

   std::vector<std::string> raw = {"existing"};
   ASSERT_FALSE(readStringVectorFromFile(file(), &raw, false));
   // The lines are placed in front of what the vector already held, in file order. The final line
   // feed ends "three" and adds no empty sixth line.
   EXPECT_EQ((std::vector<std::string>{"  one  ", "", "\ttwo", "   ", "three", "existing"}), raw);

   std::vector<std::string> trimmed;
   ASSERT_FALSE(readStringVectorFromFile(file(), &trimmed, true));
   // With trimming on, a line of blanks counts as empty and is dropped like the truly empty ones.
   EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), trimmed);

   const std::vector<std::string> lines = {"a", "", "b c"};
   ASSERT_FALSE(writeStringVectorToFile(file("out.txt"), lines));
   // Each element ends with a line feed, the last one included, so an empty element becomes an
   // empty line and survives the way back.
   EXPECT_EQ("a\n\nb c\n", readRaw(file("out.txt")));
   std::vector<std::string> back;
   ASSERT_FALSE(readStringVectorFromFile(file("out.txt"), &back, false));
   EXPECT_EQ(lines, back);
}

TEST_F(FileSerializerTest, ParserCanIgnoreAndTerminate)
{
   writeRaw(file(), "keep 1\nskip\nkeep 2\nstop\nkeep 3\n");
   std::vector<std::string> lines;
   // The parser decides line by line. An ignored line is dropped and reading goes on, while the
   // terminating line is itself left out and ends the reading, so "keep 3" is not reached.
   Error error = readCollectionFromFile<std::vector<std::string>>(
      file(), &lines,
      [](const std::string& line, std::string* pLine) {
         if (line == "skip")
            return ReadCollectionIgnoreLine;
         if (line == "stop")
            return ReadCollectionTerminate;
         *pLine = line;
         return ReadCollectionAddLine;
      },
      true);
   ASSERT_FALSE(error);
   EXPECT_EQ((std::vector<std::string>{"keep 1", "keep 2"}), lines);
}

TEST_F(FileSerializerTest, MissingFileGivesTheOpenErrorFromEveryReader)
{
   // The parent directory is missing as well. With only the file missing, the write below would
   // create it and there would be no error to check.
   const FilePath missing = file("missing/file.txt");
   std::string text = "untouched";
   std::vector<std::string> vector;
   std::map<std::string, std::string> map;
   EXPECT_EQ(ENOENT, readStringFromFile(missing, &text).getCode());
   EXPECT_EQ(ENOENT, readStringVectorFromFile(missing, &vector).getCode());
   EXPECT_EQ(ENOENT, readStringMapFromFile(missing, &map).getCode());
   EXPECT_EQ(ENOENT, writeStringMapToFile(missing, map).getCode());
   // A failed read leaves the caller's text as it was.
   EXPECT_EQ("untouched", text);
}

TEST_F(FileSerializerTest, ReadsWholeTextsAndLineWindows)
{
   // The length is given because the text holds a NUL, at which a plain literal would end.
   const std::string binary("a\r\nb\rc\n\0\xff", 9);
   writeRaw(file(), binary);

   std::string text;
   ASSERT_FALSE(readStringFromFile(file(), &text, LineEndingPassthrough, 0, 0, 0, 0));
   EXPECT_EQ(binary, text);
   // Both \r\n and a single \r become \n. Only the pair shrinks, so nine bytes turn into eight,
   // and the NUL and the byte 0xff pass through.
   ASSERT_FALSE(readStringFromFile(file(), &text, LineEndingPosix, 0, 0, 0, 0));
   EXPECT_EQ(std::string("a\nb\nc\n\0\xff", 8), text);

   // Larger than one copy block.
   std::string large(10000, 'x');
   writeRaw(file("large.txt"), large);
   ASSERT_FALSE(readStringFromFile(file("large.txt"), &text));
   EXPECT_EQ(large, text);

   writeRaw(file(), "abc\ndef\nghi\n");
   struct Case
   {
      int startLine, endLine, startCharacter, endCharacter;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {2, 3, 2, 1, "ef\ng"},   {1, 2, 0, 0, "abc\n"}, {1, 3, 10, 10, "\ndef\nghi"},
      {3, 5, 1, 3, "ghi\n\n"}, {0, 1, 0, 2, "ab"},
   };
   for (const Case& c : cases)
   {
      ASSERT_FALSE(readStringFromFile(file(), &text, LineEndingPassthrough, c.startLine, c.endLine,
                                      c.startCharacter, c.endCharacter));
      EXPECT_EQ(c.expected, text) << c.startLine << "-" << c.endLine;
   }
}

TEST_F(FileSerializerTest, WritesTruncatingAppendingAndConverting)
{
   ASSERT_FALSE(writeStringToFile(file(), "one\n", LineEndingPassthrough, true, 0));
   // With false the text is appended, and the conversion touches only the new text: the "one"
   // already in the file keeps its plain line feed.
   ASSERT_FALSE(writeStringToFile(file(), "two\n", LineEndingWindows, false, 0));
   EXPECT_EQ("one\ntwo\r\n", readRaw(file()));

   ASSERT_FALSE(writeStringToFile(file(), "", LineEndingPassthrough, true, 0));
   EXPECT_EQ("", readRaw(file()));
   std::string text = "untouched";
   // An empty file is a successful read, so the old text must be replaced by an empty one, unlike
   // after a failure.
   ASSERT_FALSE(readStringFromFile(file(), &text));
   EXPECT_EQ("", text);

   // The open is tried once and its failure logged once.
   test::ScopedLogCapture capture;
   Error error = writeStringToFile(file("missing/file.txt"), "x", LineEndingPassthrough, true, 10);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(1u, capture.lines().size());
}

TEST_F(FileSerializerTest, ReadingADirectoryFailsWithIoError)
{
   std::string text = "untouched";
   // On Linux a directory can be opened for reading and fails only at the first read. This reaches
   // the error path behind the open, which reports EIO with the path and a reason, and leaves the
   // text alone.
   Error error = readStringFromFile(FilePath(dir_.path()), &text);
   ASSERT_TRUE(error);
   EXPECT_EQ(EIO, error.getCode());
   EXPECT_EQ(dir_.path(), error.getProperty("path"));
   EXPECT_NE("", error.getProperty("what"));
   EXPECT_EQ("untouched", text);
}

TEST(FileSerializer, StripsByteOrderMarks)
{
   struct Case
   {
      std::string text;
      bool stripped;
      std::string rest;
   };
   // Only a complete mark at the very start is removed. The letter after a mark must not be a
   // hexadecimal digit: in "\xBFx" the escape ends before the x, but an "a" there would become
   // part of it.
   const std::vector<Case> cases = {
      {"\xEF\xBB\xBFx", true, "x"},
      {"\xEF\xBB", false, "\xEF\xBB"},
      {"\xFF\xFEx", true, "x"},
      {"\xFE\xFFx", true, "x"},
      {"\xFE", false, "\xFE"},
      {"", false, ""},
      {"x\xEF\xBB\xBF", false, "x\xEF\xBB\xBF"},
   };
   for (const Case& c : cases)
   {
      std::string text = c.text;
      EXPECT_EQ(c.stripped, stripBOM(&text));
      EXPECT_EQ(c.rest, text);
   }
}

} // namespace
} // namespace core
} // namespace tavrind
