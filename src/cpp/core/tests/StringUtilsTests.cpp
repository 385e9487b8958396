/*
 * Pins down the edge cases of the string helpers: case, quotes, line breaks, escapes, redaction,
 * UTF-8 repair, letter classes, subsequences, versions and random bytes. Most tests run a table of
 * inputs and expected results through one or more functions, with the input in the failure
 * message. Output arguments are often preset to a marker value, which shows whether a call wrote
 * to them or left them alone. Where a helper reports trouble through the log, a ScopedLogCapture
 * is opened before the call and its lines are counted afterwards.
 */
#include <core/StringUtils.hpp>
#include <core/UntrustedText.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/FilePath.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace string_utils {
namespace {

TEST(StringUtilsCase, MapsBytesAndJudgesTruthiness)
{
   EXPECT_EQ("ABC-1_Z", toUpper("aBc-1_z"));
   EXPECT_EQ("abc-1_z", toLower("aBc-1_Z"));
   // Bytes outside ASCII stay as they are in the C locale.
   EXPECT_EQ("\xC3\xA9", toUpper("\xC3\xA9"));

   struct Case
   {
      std::string text;
      bool defaultValue;
      bool expected;
   };
   // Only the empty text takes the default. In the other rows the default is the opposite of the
   // expected answer, so returning it by mistake fails. Just "0" and "false" in any case are
   // false; "no", "off", "00" and even "false " with a trailing space are true.
   const std::vector<Case> cases = {
      {"", true, true},        {"", false, false},     {"0", true, false},
      {"false", true, false},  {"FALSE", true, false}, {"False", true, false},
      {"false ", false, true}, {"no", false, true},    {"off", false, true},
      {"1", false, true},      {"00", false, true},    {" ", false, true},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, isTruthy(c.text, c.defaultValue)) << "'" << c.text << "'";
}

TEST(StringUtilsQuotes, StripsMatchingAndMixedQuotes)
{
   struct Case
   {
      std::string text;
      std::string stripped; // strippedOfQuotes
      std::string inPlace;  // stripQuotes
   };
   // strippedOfQuotes removes a matching pair, back quotes included, and otherwise returns the
   // text unchanged. stripQuotes treats each end on its own and leaves back quotes alone. So a
   // lone quote stays in the first form and becomes empty in the second, where the end must be
   // looked at again after the start is gone.
   const std::vector<Case> cases = {
      {"", "", ""},
      {"'", "'", ""},
      {"''", "", ""},
      {"\"a b\"", "a b", "a b"},
      {"`cmd`", "cmd", "`cmd`"},
      {"'mixed\"", "'mixed\"", "mixed"},
      {"'open", "'open", "open"},
      {"close\"", "close\"", "close"},
      {"plain", "plain", "plain"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.stripped, strippedOfQuotes(c.text)) << c.text;
      std::string text = c.text;
      stripQuotes(&text);
      EXPECT_EQ(c.inPlace, text) << c.text;
   }

   // A single back quote is kept although it stands at both ends, while two give the empty text.
   // In longer texts each end is stripped by itself, so an unpaired back quote goes too.
   EXPECT_EQ("`", strippedOfBackQuotes("`"));
   EXPECT_EQ("", strippedOfBackQuotes("``"));
   EXPECT_EQ("cmd", strippedOfBackQuotes("`cmd`"));
   EXPECT_EQ("cmd", strippedOfBackQuotes("`cmd"));
   EXPECT_EQ("cmd", strippedOfBackQuotes("cmd`"));
}

TEST(StringUtilsParts, IndentExtensionAndPrefix)
{
   EXPECT_EQ("\t  ", extractIndent("\t  x"));
   // White space counts as an indent only when something follows it, so a blank line has none.
   EXPECT_EQ("", extractIndent("   "));
   EXPECT_EQ("", extractIndent(""));
   EXPECT_EQ("", extractIndent("x  "));

   EXPECT_EQ(".gz", getExtension("archive.tar.gz"));
   // The extension starts at the last dot of the whole text, even when a slash comes after it; a
   // path has to be cut to its file name first.
   EXPECT_EQ(".d/file", getExtension("dir.d/file"));
   EXPECT_EQ("", getExtension("file"));
   EXPECT_EQ(".", getExtension("file."));

   EXPECT_TRUE(startsWith("prefix-rest", "prefix"));
   EXPECT_TRUE(startsWith("", ""));
   EXPECT_TRUE(startsWith("abc", ""));
   EXPECT_FALSE(startsWith("", "a"));
   EXPECT_FALSE(startsWith("ab", "abc"));
   EXPECT_FALSE(startsWith("xabc", "abc"));
}

TEST(StringUtilsLines, TrimLeadingLinesKeepsTheLastLines)
{
   // The cut falls at the line feed number maxLines + 1 counted from the end, and that line feed
   // is kept. Here it is the third from the end, at index 1, so only the "a" goes.
   std::string text = "a\nb\nc\nd";
   EXPECT_TRUE(trimLeadingLines(2, &text));
   EXPECT_EQ("\nb\nc\nd", text);

   // Twice maxLines at least the length: untouched.
   std::string shortText = "a\nbc";
   EXPECT_FALSE(trimLeadingLines(2, &shortText));
   EXPECT_EQ("a\nbc", shortText);

   // Not enough line feeds: untouched.
   std::string fewLines = "abcdef\nghijkl";
   EXPECT_FALSE(trimLeadingLines(2, &fewLines));
   EXPECT_EQ("abcdef\nghijkl", fewLines);

   // With maxLines 0 the cut is at the last line feed, which alone remains.
   std::string zero = "abc\ndef\n";
   EXPECT_TRUE(trimLeadingLines(0, &zero));
   EXPECT_EQ("\n", zero);
}

TEST(StringUtilsLines, CountsBreaksAndFindsTheLastOne)
{
   struct Case
   {
      std::string text;
      std::size_t count;
      std::size_t lastBreak; // npos: none
   };
   // A CR LF pair is one break and its position is that of the carriage return; a lone carriage
   // return is no break. In "a\n\r\r\n" the breaks are at 1 and 3, and the carriage return at 2 is
   // not counted.
   const std::vector<Case> cases = {
      {"", 0, std::string::npos},
      {"abc", 0, std::string::npos},
      {"a\rb", 0, std::string::npos},
      {"a\nb", 1, 1},
      {"a\r\nb\r\n", 2, 4},
      {"a\r\nb\n", 2, 4},
      {"a\n\r\r\n", 2, 3},
      {"\r\n", 1, 0},
   };
   for (const Case& c : cases)
   {
      // Widening byte by byte is enough because the table holds ASCII only.
      std::wstring wide(c.text.begin(), c.text.end());
      EXPECT_EQ(c.count, countNewlines(c.text)) << c.text;
      EXPECT_EQ(c.count, countNewlines(wide)) << c.text;
      EXPECT_EQ(c.count, countNewlines(c.text.cbegin(), c.text.cend())) << c.text;
      EXPECT_EQ(c.count, countNewlines(wide.cbegin(), wide.cend())) << c.text;

      // The preset 99 shows that the count is written even when there is no break.
      std::size_t count = 99;
      std::wstring::const_iterator last = findLastNewline(wide.cbegin(), wide.cend(), &count);
      EXPECT_EQ(c.count, count) << c.text;
      std::size_t position = static_cast<std::size_t>(last - wide.cbegin());
      // Without a break the iterator returned is the end of the range, which makes the position
      // equal to the length.
      EXPECT_EQ(c.lastBreak == std::string::npos ? wide.size() : c.lastBreak, position) << c.text;
   }
}

TEST(StringUtilsLines, ConvertsEveryKindOfBreak)
{
   // Holds CR LF, CR, LF, U+2028 and U+2029, which are all converted, and then U+202A, which is no
   // break and must stay. The literal is split because a hex escape takes every hex digit that
   // follows: "\xA8e" would be read as one escape.
   const std::string mixed = "a\r\nb\rc\nd\xE2\x80\xA8"
                             "e\xE2\x80\xA9"
                             "f\xE2\x80\xAA";
   struct Case
   {
      // An int, so that the table can also hold 7, a value that is none of the named endings and
      // must leave the text as it is.
      int type;
      std::string expected;
   };
   const std::vector<Case> cases = {
      {LineEndingWindows, "a\r\nb\r\nc\r\nd\r\ne\r\nf\xE2\x80\xAA"},
      {LineEndingPosix, "a\nb\nc\nd\ne\nf\xE2\x80\xAA"},
      {LineEndingNative, "a\nb\nc\nd\ne\nf\xE2\x80\xAA"},
      {LineEndingPassthrough, mixed},
      {7, mixed},
   };
   for (const Case& c : cases)
   {
      std::string text = mixed;
      convertLineEndings(&text, static_cast<LineEnding>(c.type));
      EXPECT_EQ(c.expected, text) << c.type;
   }

   std::string example = "a\r\nb\rc\n";
   convertLineEndings(&example, LineEndingWindows);
   EXPECT_EQ("a\r\nb\r\nc\r\n", example);

   // A carriage return before a CR LF pair is a break of its own.
   std::string doubled = "x\r\r\ny";
   convertLineEndings(&doubled, LineEndingPosix);
   EXPECT_EQ("x\n\ny", doubled);
}

TEST(StringUtilsLines, DetectsTheStyleOfTheFirstDecidingBreak)
{
   test::TempDir dir;
   struct Case
   {
      std::string contents;
      bool found;
      LineEnding type;
   };
   // The first line feed decides: with a carriage return right before it the style is Windows,
   // otherwise Posix. Lone carriage returns are passed over, so "a\rb\r\rc\nd\r\n" is Posix
   // because of the line feed after "c". A text without a line feed has no style.
   const std::vector<Case> cases = {
      {"a\r\nb\n", true, LineEndingWindows},        {"a\nb\r\n", true, LineEndingPosix},
      {"a\rb\r\rc\nd\r\n", true, LineEndingPosix},  {"\r\n", true, LineEndingWindows},
      {"no break\r", false, LineEndingPassthrough}, {"", false, LineEndingPassthrough},
   };
   // Opened before the loop, so the check for no lines further down covers the table as well as
   // the missing file.
   test::ScopedLogCapture capture;
   for (const Case& c : cases)
   {
      FilePath file(dir.file("lines.txt"));
      {
         // The inner scope releases the stream, so the contents are written out before the file is
         // read. The same file is rewritten on each round.
         std::shared_ptr<std::ostream> pStream;
         ASSERT_FALSE(file.openForWrite(pStream, true));
         *pStream << c.contents;
      }
      LineEnding type = LineEndingPassthrough;
      EXPECT_EQ(c.found, detectLineEndings(file, &type)) << c.contents;
      EXPECT_EQ(c.type, type) << c.contents;
   }

   // A missing file is an ordinary "not found": false, the output left alone and nothing logged.
   LineEnding untouched = LineEndingNative;
   EXPECT_FALSE(detectLineEndings(FilePath(dir.file("missing")), &untouched));
   EXPECT_EQ(LineEndingNative, untouched);
   EXPECT_TRUE(capture.lines().empty());

   // A directory opens but cannot be read: one warning naming it.
   EXPECT_FALSE(detectLineEndings(FilePath(dir.path()), &untouched));
   EXPECT_EQ(LineEndingNative, untouched);
   std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("WARNING I/O Error reading file " + dir.path()))
      << lines[0];
}

TEST(StringUtilsLines, ExtractsTheFirstPrefixedBlock)
{
   // The result is appended, so the text already in the string stays. Blank lines before the block
   // are skipped, the carriage return before a line feed is dropped, and each line ends in a line
   // feed. The block stops at "plain", so "# later" is not taken up.
   std::string block = "kept|";
   EXPECT_TRUE(
      extractPrefixedBlock("\n  \n# one\r\n#two\n# three\nplain\n# later\n", "^# ?", &block));
   EXPECT_EQ("kept|one\ntwo\nthree\n", block);

   // The block ends at a blank line; a lone carriage return stays in its line.
   std::string withBlank;
   EXPECT_TRUE(extractPrefixedBlock("> a\r b\n\n> c", "^> ", &withBlank));
   EXPECT_EQ("a\r b\n", withBlank);

   // Only the length of the first match is removed, from the start of the line.
   std::string unanchored;
   // The match "XY" is 2 long and starts at offset 2, so the first two characters, "ab", are
   // removed and "XY" itself stays.
   EXPECT_TRUE(extractPrefixedBlock("abXYcd", "XY", &unanchored));
   EXPECT_EQ("XYcd\n", unanchored);

   // Shared by the three failing calls, none of which may append anything.
   std::string none;
   EXPECT_FALSE(extractPrefixedBlock("plain\n# later", "^#", &none));
   EXPECT_FALSE(extractPrefixedBlock("", "^#", &none));
   EXPECT_FALSE(extractPrefixedBlock(" \n\t\n", "^#", &none));
   EXPECT_EQ("", none);

   // A malformed pattern throws instead of counting as no match.
   EXPECT_ANY_THROW(extractPrefixedBlock("# x", "([", &none));
}

TEST(StringUtilsEscape, TablesOfTheFourEscapes)
{
   struct Case
   {
      std::string input;
      std::string html;
      std::string htmlAttribute;
      std::string js;
      std::string json;
      std::string singleQuote;
   };
   // Only the attribute form writes CR and LF as character references. The JavaScript form turns
   // "<" into an octal escape, which keeps a closing script tag out of the literal. The JSON form
   // alone escapes the other control characters, with upper case hex digits. Texts with a NUL need
   // an explicit length, or they would end there.
   const std::vector<Case> cases = {
      {"plain", "plain", "plain", "plain", "plain", "plain"},
      {"a/b", "a&#x2F;b", "a&#x2F;b", "a/b", "a/b", "a/b"},
      {"<&>", "&lt;&amp;&gt;", "&lt;&amp;&gt;", "\\074&>", "<&>", "<&>"},
      {"'\"", "&#x27;&quot;", "&#x27;&quot;", "\\'\\\"", "'\\\"", "\\'\""},
      {"\\", "\\", "\\", "\\\\", "\\\\", "\\\\"},
      {"a\r\nb", "a\r\nb", "a&#13;&#10;b", "a\\r\\nb", "a\\r\\nb", "a\r\nb"},
      {"t\tb\bf\fz", "t\tb\bf\fz", "t\tb\bf\fz", "t\tb\bf\fz", "t\\tb\\bf\\fz", "t\tb\bf\fz"},
      {std::string("\x01\x1f\0x", 4), std::string("\x01\x1f\0x", 4), std::string("\x01\x1f\0x", 4),
       std::string("\x01\x1f\0x", 4), "\\u0001\\u001F\\u0000x", std::string("\x01\x1f\0x", 4)},
      {"\xC3\xA9\x7f", "\xC3\xA9\x7f", "\xC3\xA9\x7f", "\xC3\xA9\x7f", "\xC3\xA9\x7f",
       "\xC3\xA9\x7f"},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.html, htmlEscape(c.input, false)) << c.input;
      EXPECT_EQ(c.htmlAttribute, htmlEscape(c.input, true)) << c.input;
      EXPECT_EQ(c.js, jsLiteralEscape(c.input)) << c.input;
      EXPECT_EQ(c.json, jsonLiteralEscape(c.input)) << c.input;
      EXPECT_EQ(c.singleQuote, singleQuoteEscape(c.input)) << c.input;
   }

   // The ampersand is escaped before the less-than signs: nothing twice.
   EXPECT_EQ("&amp;lt;", htmlTextEscape("&lt;"));
   // In the text form ">" is left as it is, unlike in htmlEscape.
   EXPECT_EQ("a &lt; b &amp;&amp; c > d", htmlTextEscape("a < b && c > d"));
}

TEST(StringUtilsEscape, UnescapesJsonLiteralsAndLogsOtherTexts)
{
   // The argument is the whole literal, including its double quotes.
   EXPECT_EQ("a\tb", jsonLiteralUnescape("\"a\\tb\""));
   EXPECT_EQ("q\"\\/\xC3\xA9", jsonLiteralUnescape("\"q\\\"\\\\\\/\\u00e9\""));
   EXPECT_EQ("", jsonLiteralUnescape("\"\""));

   // Every escaped text reads back.
   std::string all;
   // Covers every ASCII byte but NUL, so control characters, quotes and backslashes all make the
   // round trip.
   for (int byte = 1; byte < 128; ++byte)
      all.push_back(static_cast<char>(byte));
   EXPECT_EQ(all, jsonLiteralUnescape("\"" + jsonLiteralEscape(all) + "\""));

   // Anything but a well-formed JSON string comes back unchanged with one error in the log. That
   // includes valid JSON of other types, such as null and 42, and a string with a raw tab. The
   // capture is opened anew for each text, so the count of one holds per call.
   for (const std::string text : {"no quotes", "null", "42", "\"unterminated", "\"raw\ttab\""})
   {
      test::ScopedLogCapture capture;
      EXPECT_EQ(text, jsonLiteralUnescape(text));
      std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(1u, lines.size()) << text;
      EXPECT_NE(std::string::npos, lines[0].find("ERROR Failed to unescape JS literal")) << text;
   }
}

TEST(StringUtilsEscape, FiltersControlCharactersButKeepsWhiteSpace)
{
   std::string all;
   // Goes two past the last control character, to the space (32) and "!" (33). Of the bytes below
   // 32 only 9 to 13 stay. 0x7F and 0xFF stay as well; where char is signed, a plain comparison
   // with 32 would lose 0xFF.
   for (int byte = 0; byte < 34; ++byte)
      all.push_back(static_cast<char>(byte));
   all += "\x7f\xff";
   EXPECT_EQ(std::string("\t\n\v\f\r !\x7f\xff"), filterControlCharacters(all));
}

TEST(StringUtilsEscape, QuotedTextsNeverShowARedactedSecret)
{
   const std::string token = "quoted-test-token-7d1e";
   addRedactedText(token);
   // An empty text is found at every position, so registering it must not put marks into the
   // quoted output below.
   addRedactedText("");
   const std::string echoed =
      "GET / HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\n\r\n" + token;
   EXPECT_EQ("GET / HTTP/1.1\\r\\nAuthorization: Bearer [REDACTED]\\r\\n\\r\\n[REDACTED]",
             quoteUntrustedText(echoed));
   // Redacted before the cut, so that no part of a secret is left at the end.
   const std::string padded = std::string(kMaxQuotedTextBytes - 4, 'x') + token;
   const std::string quoted = quoteUntrustedText(padded);
   EXPECT_EQ(std::string::npos, quoted.find(token.substr(0, 4)));
   EXPECT_EQ(std::string::npos, quoteUntrustedText(padded, 1 << 16).find(token));
   EXPECT_EQ("a [REDACTED]", redactSecrets("a " + token));
   // Only the whole registered text is replaced; its beginning alone is ordinary text.
   EXPECT_EQ("quoted-test", redactSecrets("quoted-test"));
}

TEST(StringUtilsUtf8, EachIllFormedSequenceBecomesOneReplacementCharacter)
{
   const std::string fffd = "\xEF\xBF\xBD";
   // The number of replacements depends on how far a sequence was valid. E2 82 is a proper start
   // of a three-byte sequence, so cut short it gives one. After ED the second byte may be at most
   // 9F, so in ED A0 80 the lead byte already fails alone and the two bytes left over fail one by
   // one, which gives three.
   const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xFF\xFE", fffd + fffd},
      // Overlong forms: the lead bytes C0 and C1 are never valid, E0 and F0
      // need a second byte above the overlong range.
      {"\xC0\xAF", fffd + fffd},
      {"\xE0\x80\xAF", fffd + fffd + fffd},
      {"\xF0\x80\x80\xAF", fffd + fffd + fffd + fffd},
      // An encoded surrogate, and a code point above U+10FFFF.
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      // Sequences cut short, in the middle and at the end: one each.
      {"\xE2\x82x", fffd + "x"},
      {"x\xF0\x9F\x98", "x" + fffd},
      {"\xC3", fffd},
      {"\x80\xBF", fffd + fffd},
      {"ok\xC3\xA9\xFFok", "ok\xC3\xA9" + fffd + "ok"},
   };
   for (const auto& c : cases)
   {
      EXPECT_EQ(c.second, repairUtf8(c.first)) << quoteUntrustedText(c.first);
      EXPECT_EQ(c.second, repairUtf8(c.second)) << "repairing is idempotent";
   }
}

TEST(StringUtilsUtf8, ABadByteIsFoundAtEveryOffsetOfAsciiText)
{
   // ASCII is scanned 32 and 8 bytes at a time: a bad byte at any place in
   // or after those blocks, and a sequence across their edges, must still
   // count.
   const std::string fffd = "\xEF\xBF\xBD";
   // 72 is two blocks of 32 and one of 8, so the sizes cover full blocks, every remainder and the
   // bytes after them.
   for (std::size_t size = 1; size <= 72; ++size)
   {
      for (std::size_t at = 0; at < size; ++at)
      {
         std::string text(size, 'a');
         text[at] = '\xFF';
         std::string expected(size, 'a');
         expected.replace(at, 1, fffd);
         EXPECT_EQ(expected, repairUtf8(text)) << size << " " << at;

         std::string sequence(size, 'a');
         // The three bytes are inserted, not written over, so the text grows to size + 3 and the
         // sequence crosses each block edge at some offset.
         sequence.insert(at, "\xE2\x82\xAC");
         EXPECT_EQ(sequence, repairUtf8(sequence)) << size << " " << at;
      }
   }

   std::string out = "kept ";
   appendRepairedUtf8("ok\xFF", &out);
   appendRepairedUtf8("", &out);
   appendRepairedUtf8(" whole \xC3\xA9", &out);
   EXPECT_EQ("kept ok" + fffd + " whole \xC3\xA9", out);
}

TEST(StringUtilsLetters, UnicodeSixLetterSets)
{
   struct Case
   {
      wchar_t ch;
      bool letter;
      bool letterOrDigit;
   };
   // Several rows come in pairs on both sides of a range's end, such as 0x02C1 and 0x02C2, or
   // 0xD7FB and 0xD7FC. Digits outside ASCII (0x0660, 0xFF10) count as digits, and the Roman
   // numeral 0x2160 as a letter. The rows 0x10000 and -1 compile only where wchar_t is signed and
   // wider than 16 bits.
   const std::vector<Case> cases = {
      {L'A', true, true},
      {L'z', true, true},
      {L'5', false, true},
      {L'_', false, false},
      {L' ', false, false},
      {0x00AA, true, true},
      {0x00D7, false, false},
      {0x00F8, true, true},
      {0x02C1, true, true},
      {0x02C2, false, false},
      {0x0378, true, true},
      {0x0660, false, true},
      {0x2160, true, true},
      {0x4E00, true, true},
      {0x9FCC, true, true},
      {0xA48C, true, true},
      {0xA48D, false, false},
      {0xAC00, true, true},
      {0xD7FB, true, true},
      {0xD7FC, false, false},
      {0xFF10, false, true},
      {0xFFDC, true, true},
      {0xFFDD, false, false},
      {0xFFFE, false, false},
      {0xFFFF, false, false},
      {0x10000, false, false},
      {-1, false, false},
      // Categories as they stood in 6.0, not as later versions changed them.
      {0x1885, true, true},
      {0x19B0, false, false},
      {0x19C1, true, true},
   };
   for (const Case& c : cases)
   {
      EXPECT_EQ(c.letter, isLetter(c.ch)) << std::hex << static_cast<long>(c.ch);
      EXPECT_EQ(c.letterOrDigit, isLetterOrDigit(c.ch)) << std::hex << static_cast<long>(c.ch);
   }
}

TEST(StringUtilsSubsequence, MatchesInOrderWithOptionalCase)
{
   EXPECT_TRUE(isSubsequence("hello", "hlo"));
   EXPECT_FALSE(isSubsequence("hello", "hol"));
   EXPECT_FALSE(isSubsequence("hello", "HLO"));
   EXPECT_TRUE(isSubsequence("HeLLo", "hlo", true));
   EXPECT_TRUE(isSubsequence("hello", "HLO", true));
   EXPECT_FALSE(isSubsequence("HeLLo", "hlo", false));
   // With a count only that many leading characters of the second text must match: 1 checks just
   // "h", 0 nothing, and 10 is more than there are, so all three. The cast is needed because a
   // plain int would fit the bool and the size overload equally well.
   EXPECT_TRUE(isSubsequence("hello", "hxz", std::size_t(1)));
   EXPECT_TRUE(isSubsequence("hello", "hxz", std::size_t(0)));
   EXPECT_TRUE(isSubsequence("hello", "HL", std::size_t(2), true));
   EXPECT_TRUE(isSubsequence("hello", "hlo", std::size_t(10)));
   EXPECT_FALSE(isSubsequence("", "a"));
   EXPECT_FALSE(isSubsequence("ab", "abc"));
   // An empty other with n above 0 is no match.
   EXPECT_FALSE(isSubsequence("abc", "", std::size_t(1)));

   // This form passes over characters it cannot find: "z" is missing, yet "o" is still reported at
   // 4. Each search starts after the previous hit, so "ll" gives 2 and 3.
   EXPECT_EQ((std::vector<int>{0, 4}), subsequenceIndices("hello", "hzo"));
   EXPECT_EQ((std::vector<int>{0, 2, 3}), subsequenceIndices("hello", "hll"));
   // The form with an output argument first drops the old contents and stops at the first
   // character it cannot find, keeping the indices up to there.
   std::vector<int> indices{9, 9};
   EXPECT_FALSE(subsequenceIndices("hello", "hzo", &indices));
   EXPECT_EQ((std::vector<int>{0}), indices);
   EXPECT_TRUE(subsequenceIndices("hello", "elo", &indices));
   EXPECT_EQ((std::vector<int>{1, 2, 4}), indices);
   EXPECT_TRUE(subsequenceIndices("hello", "", &indices));
   EXPECT_TRUE(indices.empty());
}

TEST(StringUtilsVersion, PacksUpToFourSixteenBitParts)
{
   struct Case
   {
      std::string text;
      bool ok;
      std::uint64_t version;
   };
   // The first part goes into the top 16 bits and missing parts are 0, so 1.2 is 1 << 48 | 2 <<
   // 32. Whatever follows the fourth part is ignored, even "x". A sign is accepted and -1 wraps to
   // FFFF, while 65536 does not fit and fails, as do empty parts and spaces.
   const std::vector<Case> cases = {
      {"1.2", true, 0x0001000200000000ULL},
      {"1.2.3.4", true, 0x0001000200030004ULL},
      {"1.2.3.4.x", true, 0x0001000200030004ULL},
      {"65535", true, 0xFFFF000000000000ULL},
      {"+7.-1", true, 0x0007FFFF00000000ULL},
      {"1..2", false, 0},
      {"", false, 0},
      {"1.", false, 0},
      {"1.65536", false, 0},
      {"1.a", false, 0},
      {"1. 2", false, 0},
      {"-", false, 0},
   };
   for (const Case& c : cases)
   {
      // A failed parse must leave this 42 in place.
      std::uint64_t version = 42;
      EXPECT_EQ(c.ok, parseVersion(c.text, &version)) << c.text;
      EXPECT_EQ(c.ok ? c.version : 42, version) << c.text;
      // A null output is allowed and only checks the text.
      EXPECT_EQ(c.ok, parseVersion(c.text, nullptr)) << c.text;
   }
}

TEST(StringUtilsRandom, NeverYieldsByte255)
{
   // Were all 256 values equally likely, about 78 of 20000 bytes would be 255, so finding none is
   // no accident.
   std::string bytes = randomByteString(20000);
   ASSERT_EQ(20000u, bytes.size());
   EXPECT_EQ(std::string::npos, bytes.find('\xff'));
   EXPECT_TRUE(randomByteString(0).empty());
}

} // namespace
} // namespace string_utils
} // namespace core
} // namespace tavrind
