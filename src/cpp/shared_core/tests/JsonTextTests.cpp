/*
 * Checks the way from JSON text to values and back, and the operations driven by text: JSON
 * Pointer paths, schemas, string pairs and the error categories. Many tests are tables of a local
 * struct walked by one loop that names the row when it fails. An Error is true when something
 * failed, so EXPECT_TRUE around a parse expects a refusal. Tests of failing calls often start from
 * a known value and check what is left of it: a syntax error or a refused path changes nothing,
 * while text of the wrong top-level type is stored even though the call reports an error.
 */
#include <shared_core/json/Json.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>
#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace json {
namespace {

using test::parseObject;

// Depth 3 gives [[[]]]: the innermost array is empty and counts as a level.
std::string nestedArrays(int depth)
{
   return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"a":{"a":1}}: the scalar in the middle adds no level of its own.
std::string nestedObjects(int depth)
{
   std::string text;
   for (int i = 0; i < depth; ++i)
      text += "{\"a\":";
   text += "1";
   text += std::string(depth, '}');
   return text;
}

TEST(JsonParse, ErrorCodesAndOffsets)
{
   struct Case
   {
      const char* text;
      int code;
      size_t offset;
   };
   // Offsets count bytes from zero. They point at the offending character, such as the x at 3 in
   // "{} x", or at the end of a text that breaks off, such as 4 for an unclosed "abc. A bad escape
   // is reported at its backslash, offset 1, not at the digit that spoils it.
   const Case cases[] = {
      {"", 1, 0},
      {" \t\r\n", 1, 4},
      {"{} x", 2, 3},
      {"[1,]", 3, 3},
      {"nul", 3, 3},
      {"NaN", 3, 0},
      {"// comment\n1", 3, 0},
      {"{1:2}", 4, 1},
      {"{\"a\" 1}", 5, 5},
      {"{\"a\":1 \"b\":2}", 6, 7},
      {"[1 2]", 7, 3},
      {"\"\\u12x4\"", 8, 1},
      {"\"\\ud800\\u0041\"", 9, 1},
      {"\"\\q\"", 10, 1},
      {"\"abc", 11, 4},
      {"1.", 14, 2},
      {"1e", 15, 2},
   };
   for (const Case& c : cases)
   {
      Value value;
      Error error = value.parse(c.text);
      ASSERT_TRUE(error) << c.text;
      EXPECT_EQ("json-parse", error.getName()) << c.text;
      EXPECT_EQ(c.code, error.getCode()) << c.text;
      EXPECT_EQ("An error occurred while parsing json. Offset: " + std::to_string(c.offset),
                error.getMessage())
         << c.text;
      EXPECT_TRUE(error.getProperties().empty());
      EXPECT_TRUE(error.getLocation().hasLocation());
   }
}

TEST(JsonParse, TopLevelScalarsAndSurroundingWhitespace)
{
   struct Case
   {
      const char* text;
      Type type;
   };
   // 18446744073709551615 is the largest uint64_t; one more becomes a Real instead of an error. A
   // fraction or an exponent makes a Real too, even where the value is whole, as in 1e2.
   const Case cases[] = {
      {" 12 ", INTEGER},
      {"-9223372036854775808", INTEGER},
      {"18446744073709551615", INTEGER},
      {"18446744073709551616", REAL},
      {"1.0", REAL},
      {"1e2", REAL},
      {"\"s\"\n", STRING},
      {"true", BOOLEAN},
      {"false", BOOLEAN},
      {"null", NULL_TYPE},
   };
   for (const Case& c : cases)
   {
      Value value;
      // This goes through the std::string form, where the table of errors above uses the C-string
      // form.
      ASSERT_FALSE(value.parse(std::string(c.text))) << c.text;
      EXPECT_EQ(c.type, value.getType()) << c.text;
   }
}

TEST(JsonParse, FailureLeavesTheValueUnchanged)
{
   Object object = parseObject("{\"keep\":1}");
   // The text breaks off after the member name has been read, so a parser that filled the object
   // as it went would have lost the old value by then.
   EXPECT_TRUE(object.parse("{\"keep\":"));
   EXPECT_EQ("{\"keep\":1}", object.write());
}

// A string is parsed by its length: a NUL inside it is a character like any
// other, not the end of the text. The C-string form stops at its NUL.
TEST(JsonParse, EmbeddedNulIsPartOfTheText)
{
   struct NulCase
   {
      std::string text;
      int code;
      size_t offset;
   };
   // The lengths are passed because a string made from the literal alone would end at its first
   // NUL. In the second row the NUL is the last of 8 bytes and is refused at offset 7 as trailing
   // text; a lone NUL gives code 1, as empty text does.
   const std::vector<NulCase> cases = {
      {std::string("[1]\0garbage", 11), 2, 3},
      {std::string("{\"a\":1}\0", 8), 2, 7},
      {std::string("[1,\0 2]", 7), 3, 3},
      {std::string("\0", 1), 1, 0},
   };
   for (const NulCase& c : cases)
   {
      SCOPED_TRACE(c.offset);
      Value value(5);
      Error error = value.parse(c.text);
      ASSERT_TRUE(error);
      EXPECT_EQ(c.code, error.getCode());
      EXPECT_EQ("An error occurred while parsing json. Offset: " + std::to_string(c.offset),
                error.getMessage());
      EXPECT_EQ(5, value.getInt());
   }

   Object object;
   EXPECT_TRUE(object.parse(std::string("{\"a\":1}\0x", 9)));
   Array array;
   EXPECT_TRUE(array.parse(std::string("[1]\0", 4)));
   Value value;
   EXPECT_FALSE(value.parse(std::string("[1]\0garbage", 11).c_str()));
   EXPECT_EQ("[1]", value.write());
}

TEST(JsonParse, DeepNestingFailsCleanly)
{
   // Nesting this deep must end in an ordinary error that leaves the 7 in place; running out of
   // stack would take down the whole test program.
   for (const std::string& text : {nestedArrays(100000), nestedObjects(100000)})
   {
      Value value = 7;
      Error error = value.parse(text);
      ASSERT_TRUE(error);
      EXPECT_EQ("json-parse", error.getName());
      EXPECT_EQ(16, error.getCode());
      EXPECT_EQ(7, value.getInt());
   }

   Value limit;
   // The limit is inclusive: kMaxParseDepth levels parse and one more is refused.
   EXPECT_FALSE(limit.parse(nestedArrays(Value::kMaxParseDepth)));
   EXPECT_FALSE(limit.parse(nestedObjects(Value::kMaxParseDepth)));
   EXPECT_EQ(16, limit.parse(nestedArrays(Value::kMaxParseDepth + 1)).getCode());

   // Many siblings are not depth.
   std::string wide = "[";
   // With the one added after the loop this makes 5001 empty arrays, none deeper than two levels.
   // The count of open levels has to fall again when an array closes.
   for (int i = 0; i < 5000; ++i)
      wide += "[],";
   wide += "[]]";
   EXPECT_FALSE(limit.parse(wide));
}

TEST(JsonParse, ObjectAndArrayCheckTheTopLevelType)
{
   Object object;
   Error error = object.parse(std::string("[1]"));
   ASSERT_TRUE(error);
   EXPECT_EQ("json-parse", error.getName());
   EXPECT_EQ(17, error.getCode());
   EXPECT_EQ("Unspecific syntax error.", error.getMessage());
   EXPECT_EQ("#", error.getProperty("schema"));
   EXPECT_EQ("type", error.getProperty("keyword"));
   EXPECT_EQ("#", error.getProperty("document"));
   // The text is well formed, so the array has been stored despite the error. After a code 17 the
   // handle holds what was parsed and must not be taken for an object, nor for its old content.
   EXPECT_TRUE(object.isArray());

   Array array;
   error = array.parse("{\"a\":1}");
   EXPECT_EQ(17, error.getCode());
   EXPECT_TRUE(array.isObject());

   // Through the base class too.
   Value& base = array;
   // The static type is Value, yet the check for an array applies, so parse follows the dynamic
   // type of the handle. The string stored by this failed call does not hinder the next one.
   EXPECT_EQ(17, base.parse(std::string("\"s\"")).getCode());
   EXPECT_FALSE(base.parse(std::string("[]")));
}

TEST(JsonWrite, CompactAndFormatted)
{
   Object object = parseObject("{\"a\":[1,2.5,\"x\\\"y\"],\"b\":{},\"c\":[],\"d\":null}");
   EXPECT_EQ("{\"a\":[1,2.5,\"x\\\"y\"],\"b\":{},\"c\":[],\"d\":null}", object.write());
   // The formatted form indents by four spaces a level and puts a space after the colon, while
   // empty containers stay on one line.
   EXPECT_EQ("{\n"
             "    \"a\": [\n"
             "        1,\n"
             "        2.5,\n"
             "        \"x\\\"y\"\n"
             "    ],\n"
             "    \"b\": {},\n"
             "    \"c\": [],\n"
             "    \"d\": null\n"
             "}",
             object.writeFormatted());

   std::ostringstream compact;
   std::ostringstream formatted;
   // A Real keeps its ".0" when written, so that parsing the text again gives a Real and not an
   // Integer.
   Value(2.0).write(compact);
   Array().writeFormatted(formatted);
   EXPECT_EQ("2.0", compact.str());
   EXPECT_EQ("[]", formatted.str());

   // Control characters and embedded NULs come back escaped.
   Value text;
   ASSERT_FALSE(text.parse("\"a\\u0000\\t\""));
   EXPECT_EQ("\"a\\u0000\\t\"", text.write());
}

TEST(JsonWrite, LongStringsAreWrittenWhole)
{
   // Strings of a frame's size and more, plain and with escapes all along,
   // as job output comes: the text grows as it is written.
   for (const std::size_t size : {std::size_t(1), std::size_t(65536), std::size_t(1) << 20})
   {
      std::string plain(size, 'x');
      std::string escaped;
      // Newline, quote and 0x01 take turns by i modulo 3. Their escapes take 2, 2 and 6
      // characters, so three bytes of input become ten of output and the text outgrows any size
      // guessed from the string's length.
      for (std::size_t i = 0; i < size; ++i)
         escaped += i % 3 == 0 ? '\n' : (i % 3 == 1 ? '"' : '\x01');
      for (const std::string& output : {plain, escaped})
      {
         Object object;
         object["output"] = output;
         const std::string text = object.write();
         Object read;
         // Parsing the text and writing it again checks both directions without spelling out a
         // megabyte of expected output.
         ASSERT_FALSE(read.parse(text)) << size;
         EXPECT_EQ(output, read["output"].getString()) << size;
         EXPECT_EQ(text, read.write()) << size;
      }
   }
   // Short samples are compared with literal text, because a round trip alone would accept an
   // escape that writer and parser got wrong in the same way.
   Object plain;
   plain["output"] = std::string(5, 'x');
   EXPECT_EQ("{\"output\":\"xxxxx\"}", plain.write());
   Object escaped;
   escaped["output"] = std::string("\n\"\x01");
   EXPECT_EQ("{\"output\":\"\\n\\\"\\u0001\"}", escaped.write());
}

// The escape of one byte of a string: control characters, the quote and
// the backslash escaped, every other byte (those of UTF-8 sequences too) as
// it is.
std::string escapedStringByte(unsigned char c)
{
   static const char kHex[] = "0123456789ABCDEF";
   switch (c)
   {
      case '"':
         return "\\\"";
      case '\\':
         return "\\\\";
      case '\b':
         return "\\b";
      case '\f':
         return "\\f";
      case '\n':
         return "\\n";
      case '\r':
         return "\\r";
      case '\t':
         return "\\t";
      default:
         break;
   }
   // c has to be unsigned here. As a signed char, a UTF-8 byte of 0x80 or more would be negative,
   // pass this test and index kHex out of bounds. For 0x1f the two digits are 1 and F.
   if (c < 0x20)
      return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
   return std::string(1, static_cast<char>(c));
}

TEST(JsonWrite, EveryByteAtEveryOffsetOfAWord)
{
   // Plain runs are copied a word at a time: each byte value, at each place
   // of two words and the bytes after them, is written as on its own.
   const std::size_t kLength = 19;
   // The counter is an int because an unsigned char cannot reach 256, and the loop would not end.
   for (int byte = 0; byte < 256; ++byte)
   {
      const unsigned char c = static_cast<unsigned char>(byte);
      for (std::size_t at = 0; at < kLength; ++at)
      {
         std::string text(kLength, 'a');
         text[at] = static_cast<char>(c);
         // The parts are at plain bytes, the byte under test and the rest: for at = 5 that is 5
         // before it and 13 after it.
         const std::string expected = "\"" + std::string(at, 'a') + escapedStringByte(c) +
                                      std::string(kLength - at - 1, 'a') + "\"";
         // An ASSERT stops at the first mismatch instead of reporting up to 256 * 19 = 4864 of
         // them.
         ASSERT_EQ(expected, Value(text).write()) << byte << " at " << at;
      }
   }
}

TEST(JsonPointer, SetValueAtPointerPath)
{
   struct Case
   {
      const char* before;
      const char* path;
      const char* after;
   };
   // The empty path replaces the root. Missing steps are created, and a digit token makes an array
   // unless an object already stands there, where it names a member. Index 5 on two elements is
   // padded with three nulls. "01" is no index because of its leading zero. In a token ~1 stands
   // for / and ~0 for ~, and with duplicate names the first member is set.
   const Case cases[] = {
      {"{\"a\":1}", "", "\"v\""},
      {"{}", "/x/y/z", "{\"x\":{\"y\":{\"z\":\"v\"}}}"},
      {"{\"arr\":[1,2]}", "/arr/5", "{\"arr\":[1,2,null,null,null,\"v\"]}"},
      {"{\"arr\":[1,2]}", "/arr/-", "{\"arr\":[1,2,\"v\"]}"},
      {"{\"arr\":[1,2]}", "/arr/0", "{\"arr\":[\"v\",2]}"},
      {"{\"s\":\"text\"}", "/s/k", "{\"s\":{\"k\":\"v\"}}"},
      {"{\"s\":\"text\"}", "/s/0", "{\"s\":[\"v\"]}"},
      {"{\"o\":{}}", "/o/0", "{\"o\":{\"0\":\"v\"}}"},
      {"{\"arr\":[1]}", "/arr/k", "{\"arr\":{\"k\":\"v\"}}"},
      {"{\"arr\":[1]}", "/arr/01", "{\"arr\":{\"01\":\"v\"}}"},
      {"{}", "/a~1b/~0", "{\"a/b\":{\"~\":\"v\"}}"},
      {"{}", "#/a%20b", "{\"a b\":\"v\"}"},
      {"{\"a\":1,\"a\":2}", "/a", "{\"a\":\"v\",\"a\":2}"},
   };
   for (const Case& c : cases)
   {
      Value value;
      ASSERT_FALSE(value.parse(c.before));
      // A step that does not suit the value in its way replaces that value: /s/k turns "text" into
      // an object, and /arr/k drops the array with its 1. A successful call can therefore discard
      // data.
      Error error = value.setValueAtPointerPath(c.path, "v");
      EXPECT_FALSE(error) << c.path << ": " << error.asString();
      EXPECT_EQ(c.after, value.write()) << c.path;
   }
}

TEST(JsonPointer, InvalidPathsChangeNothing)
{
   struct Case
   {
      const char* path;
      int code;
      size_t offset;
   };
   // The offset counts the leading # as well. For a bad tilde escape it is the place of the
   // character after the tilde, 3 in /a~2; for a bad percent escape it is the percent sign itself.
   const Case cases[] = {
      {"a/b", 1, 0},
      {"/a~2", 2, 3},
      {"#/a%g0", 3, 3},
      {"#/a b", 4, 3},
   };
   for (const Case& c : cases)
   {
      Object object = parseObject("{\"a\":1}");
      Error error = object.setValueAtPointerPath(c.path, 2);
      ASSERT_TRUE(error) << c.path;
      EXPECT_EQ("json-pointer-parse", error.getName());
      EXPECT_EQ(c.code, error.getCode()) << c.path;
      EXPECT_EQ("Pointer parse failure - see error code", error.getMessage());
      EXPECT_EQ(std::to_string(c.offset), error.getProperty("offset")) << c.path;
      EXPECT_EQ("{\"a\":1}", object.write());
   }
}

TEST(JsonPointer, InBoundsPathsGrowAnArrayByOneElementAtMost)
{
   struct Case
   {
      const char* before;
      const char* path;
      // Empty when refused.
      const char* after;
      // Where the refused token starts in the path: in /new/1 the 1 stands at 5. It is not looked
      // at when the path is accepted.
      size_t offset;
   };
   // The length that counts is the one the array has at that step. In /a/-/1 the new element
   // starts as an empty array, and in /s/4 the string would become one, so 1 and 4 are both beyond
   // the single place that may be added.
   const Case cases[] = {
      // The length itself and "-" append; a smaller index replaces.
      {"{\"a\":[1,2]}", "/a/2", "{\"a\":[1,2,\"v\"]}", 0},
      {"{\"a\":[1,2]}", "/a/-", "{\"a\":[1,2,\"v\"]}", 0},
      {"{\"a\":[1,2]}", "/a/1", "{\"a\":[1,\"v\"]}", 0},
      {"{\"a\":[1,2]}", "/a/3", "", 3},
      {"{\"a\":[1,2]}", "/a/50000000", "", 3},
      {"{\"a\":[1,2]}", "/a/4294967294", "", 3},
      // Inside a new element, and on values that become arrays.
      {"{\"a\":[]}", "/a/0/b", "{\"a\":[{\"b\":\"v\"}]}", 0},
      {"{\"a\":[]}", "/a/-/1", "", 5},
      {"{}", "/new/0", "{\"new\":[\"v\"]}", 0},
      {"{}", "/new/1", "", 5},
      {"{\"s\":\"text\"}", "/s/4", "", 3},
      {"{\"a\":[[0]]}", "/a/0/1", "{\"a\":[[0,\"v\"]]}", 0},
      {"{\"a\":[[0]]}", "/a/0/9", "", 5},
      // On an object a digit token names a member, whatever its value.
      {"{\"o\":{}}", "/o/7", "{\"o\":{\"7\":\"v\"}}", 0},
      // The URI-fragment form counts its tokens the same way.
      {"{\"a\":[1]}", "#/a/5", "", 4},
   };
   for (const Case& c : cases)
   {
      Value value;
      ASSERT_FALSE(value.parse(c.before));
      Error error = value.setValueAtPointerPathInBounds(c.path, Value("v"));
      if (*c.after == 0)
      {
         ASSERT_TRUE(error) << c.path;
         EXPECT_EQ("generic", error.getName());
         EXPECT_EQ(EINVAL, error.getCode()) << c.path;
         EXPECT_EQ(std::to_string(c.offset), error.getProperty("offset")) << c.path;
         // In /a/-/1 and /new/1 the refusal comes at the last token, after steps that would add an
         // element or a member. Nothing of those steps may remain.
         EXPECT_EQ(c.before, value.write()) << c.path;
      }
      else
      {
         EXPECT_FALSE(error) << c.path << ": " << error.asString();
         EXPECT_EQ(c.after, value.write()) << c.path;
      }
   }

   // A path that does not parse is refused as by the unbounded form.
   Value value;
   ASSERT_FALSE(value.parse("{}"));
   EXPECT_EQ("json-pointer-parse", value.setValueAtPointerPathInBounds("a/b", Value(1)).getName());
}

TEST(JsonPointer, ValueMayBeAViewIntoTheSameDocument)
{
   Object object = parseObject("{\"orig\":{\"k\":[1,2,3]}}");
   // The value is a view into the document that the call is about to extend. It must survive the
   // growth of its own container, and the copy must hold the content from before the call.
   ASSERT_FALSE(object.setValueAtPointerPath("/copy/a/b/c/d", object["orig"]));
   EXPECT_EQ("{\"orig\":{\"k\":[1,2,3]},\"copy\":{\"a\":{\"b\":{\"c\":{\"d\":{\"k\":[1,2,3]}}}}}}",
             object.write());

   Object overlay = parseObject("{\"x\":true}");
   ASSERT_FALSE(object.setValueAtPointerPath("/orig/k/1", overlay));
   EXPECT_EQ("{\"k\":[1,{\"x\":true},3]}", object["orig"].write());
}

// Neither name is required, so {} passes. The name with a space is there to show how places are
// escaped.
const char* const kIntegerPropertySchema =
   "{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"integer\"},"
   "\"b c\":{\"type\":\"string\"}}}";

TEST(JsonSchema, ValidateReportsWhereAndWhy)
{
   EXPECT_FALSE(parseObject("{\"a\":1}").validate(kIntegerPropertySchema));

   Error error = parseObject("{\"a\":\"x\"}").validate(kIntegerPropertySchema);
   ASSERT_TRUE(error);
   EXPECT_EQ("json-parse", error.getName());
   EXPECT_EQ(17, error.getCode());
   EXPECT_EQ("Unspecific syntax error.", error.getMessage());
   // The properties have a fixed order: the place in the schema that refused, the keyword that was
   // broken, then the place in the document.
   ASSERT_EQ(3u, error.getProperties().size());
   EXPECT_EQ("schema", error.getProperties()[0].first);
   EXPECT_EQ("#/properties/a", error.getProperties()[0].second);
   EXPECT_EQ("keyword", error.getProperties()[1].first);
   EXPECT_EQ("type", error.getProperties()[1].second);
   EXPECT_EQ("document", error.getProperties()[2].first);
   EXPECT_EQ("#/a", error.getProperties()[2].second);

   // Places are written in the URI-fragment form.
   error = parseObject("{\"b c\":1}").validate(kIntegerPropertySchema);
   EXPECT_EQ("#/properties/b%20c", error.getProperty("schema"));
   EXPECT_EQ("#/b%20c", error.getProperty("document"));

   // Here the schema itself is broken. The error carries the parser's code and an offset instead
   // of the three places; 8 is the length of the text that breaks off.
   error = parseObject("{}").validate("{\"type\":");
   EXPECT_EQ("json-parse", error.getName());
   EXPECT_EQ(3, error.getCode());
   EXPECT_EQ("Invalid value.", error.getMessage());
   EXPECT_EQ("8", error.getProperty("offset"));

   Value value;
   EXPECT_FALSE(value.parseAndValidate("{\"a\":2}", kIntegerPropertySchema));
   // Both codes can come out of the one call: 17 for text that parses but breaks the schema, 2 for
   // the stray brace, which fails as text.
   EXPECT_EQ(17, value.parseAndValidate("{\"a\":2.5}", kIntegerPropertySchema).getCode());
   EXPECT_EQ(2, value.parseAndValidate("{}}", kIntegerPropertySchema).getCode());
}

TEST(JsonSchema, CoerceRemovesViolatingPlaces)
{
   Object object = parseObject("{\"a\":\"x\",\"keep\":1}");
   std::vector<std::string> violations;
   // Removing the bad member counts as success; violations tells what went. Its paths are in the
   // plain form, /a, where validate writes #/a.
   EXPECT_FALSE(object.coerce(kIntegerPropertySchema, violations));
   EXPECT_EQ(std::vector<std::string>{"/a"}, violations);
   EXPECT_EQ("{\"keep\":1}", object.write());

   Value array;
   ASSERT_FALSE(array.parse("[\"a\",1,\"b\",2]"));
   violations.clear();
   EXPECT_FALSE(array.coerce("{\"type\":\"array\",\"items\":{\"type\":\"string\"}}", violations));
   // A path refers to the array as it stands after the removals before it. Once the 1 at index 1
   // is gone, the last 2 has moved from index 3 to 2, so the second path is /2. The paths cannot
   // be used as indexes into the original array.
   EXPECT_EQ((std::vector<std::string>{"/1", "/2"}), violations);
   EXPECT_EQ("[\"a\",\"b\"]", array.write());

   // The root cannot be removed.
   Value text("s");
   violations.clear();
   // The violation comes back as the Error instead of being added to violations, and the value
   // stays as it was.
   Error error = text.coerce(kIntegerPropertySchema, violations);
   ASSERT_TRUE(error);
   EXPECT_EQ(17, error.getCode());
   EXPECT_EQ("type", error.getProperty("keyword"));
   EXPECT_EQ("#", error.getProperty("document"));
   EXPECT_EQ("", error.getProperty("schema"));
   EXPECT_TRUE(violations.empty());
   EXPECT_EQ("\"s\"", text.write());

   error = text.coerce("[", violations);
   EXPECT_EQ(3, error.getCode());
   EXPECT_EQ("1", error.getProperty("offset"));
}

TEST(JsonSchema, Defaults)
{
   struct Case
   {
      const char* schema;
      const char* defaults;
   };
   // Properties are looked at where the schema says "type":"object"; without it the result is {}.
   // A property whose schema is not an object, like c, is skipped. A nested object appears when
   // something inside it has a default, but its own default is taken whole: n stays {"d":0} and x
   // is not added.
   const Case cases[] = {
      {"{\"properties\":{\"a\":{\"default\":1}}}", "{}"},
      {"{\"type\":\"object\"}", "{}"},
      {"{\"type\":\"object\",\"properties\":{\"a\":{\"default\":1},\"b\":{\"type\":\"string\"},"
       "\"c\":5}}",
       "{\"a\":1}"},
      {"{\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"object\",\"properties\":"
       "{\"x\":{\"default\":[1]},\"y\":{\"type\":\"integer\"}}}}}",
       "{\"n\":{\"x\":[1]}}"},
      {"{\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"object\",\"properties\":"
       "{\"y\":{\"type\":\"integer\"}}}}}",
       "{}"},
      {"{\"type\":\"object\",\"properties\":{\"n\":{\"type\":\"object\",\"default\":{\"d\":0},"
       "\"properties\":{\"x\":{\"default\":1}}}}}",
       "{\"n\":{\"d\":0}}"},
   };
   for (const Case& c : cases)
   {
      // The old member has to be gone afterwards: the defaults replace the target's content and
      // are not merged into it.
      Object defaults = parseObject("{\"old\":true}");
      Error error = Object::getSchemaDefaults(c.schema, defaults);
      EXPECT_FALSE(error) << c.schema;
      EXPECT_EQ(c.defaults, defaults.write()) << c.schema;
   }

   Object defaults;
   // "[]" is valid JSON but no schema object, and gets "Invalid value."; text that does not parse
   // keeps the parser's own code and offset, as below.
   Error error = Object::getSchemaDefaults("[]", defaults);
   EXPECT_EQ("json-parse", error.getName());
   EXPECT_EQ(3, error.getCode());
   EXPECT_EQ("Invalid value.", error.getMessage());
   error = Object::getSchemaDefaults("{", defaults);
   EXPECT_EQ(4, error.getCode());
   EXPECT_EQ("An error occurred while parsing json. Offset: 1", error.getMessage());
}

TEST(JsonStringPairs, ArrayTextForm)
{
   Array array;
   // After the C++ and JSON escapes the third element is a\=b=c. The backslash keeps the first =
   // in the name and the next one splits, giving a=b and c. An = at the very start does not split.
   ASSERT_FALSE(array.parse("[\"a=b\",\"a=b=c\",\"a\\\\=b=c\",\"=a\",\"\",7,\"x\\\\=\"]"));
   // The capture has to exist before the conversion and to take DEBUG lines, or the message about
   // the skipped 7 would be missed.
   test::ScopedLogCapture capture(log::LogLevel::DEBUG);
   StringPairList pairs = array.toStringPairList();
   StringPairList expected = {{"a", "b"}, {"a", "b=c"}, {"a=b", "c"},
                              {"=a", ""}, {"", ""},     {"x=", ""}};
   EXPECT_EQ(expected, pairs);
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos,
             capture.lines()[0].find("Skipping value 7 when converting array to a list of string "
                                     "pairs because its value does not have a string type."));

   // Writing is the reverse: an = in the name gets a backslash, and an empty value drops the
   // separator, so {"k", ""} becomes just k.
   EXPECT_EQ("[\"a\\\\=b\"]", Array(StringPairList{{"a=b", ""}}).write());
   EXPECT_EQ("[\"a=b\",\"k\"]", Array(StringPairList{{"a", "b"}, {"k", ""}}).write());

   // The = in the value 1=2 needs no escape since the split happens before it, and a backslash
   // that does not precede an = is kept as it is.
   StringPairList roundTrip = {{"x=y", "1=2"}, {"p", ""}, {"back\\slash", "v"}};
   EXPECT_EQ(roundTrip, Array(roundTrip).toStringPairList());
}

TEST(JsonStringPairs, ObjectForm)
{
   // With a repeated name the last value wins but the member keeps its first place, so a is 3 and
   // still precedes b.
   Object object(StringPairList{{"a", "1"}, {"b", "2"}, {"a", "3"}});
   EXPECT_EQ("{\"a\":\"3\",\"b\":\"2\"}", object.write());

   object["n"] = 5;
   test::ScopedLogCapture capture(log::LogLevel::DEBUG);
   StringPairList expected = {{"a", "3"}, {"b", "2"}};
   EXPECT_EQ(expected, object.toStringPairList());
   ASSERT_EQ(1u, capture.lines().size());
   EXPECT_NE(std::string::npos, capture.lines()[0].find("Skipping member n when converting"));
}

TEST(JsonErrors, CategoriesAndMissingMemberTest)
{
   EXPECT_STREQ("json-parse", jsonParseCategory().name());
   EXPECT_EQ("No error.", jsonParseCategory().message(0));
   EXPECT_EQ("Terminate parsing due to Handler error.", jsonParseCategory().message(16));
   EXPECT_EQ("Unknown error.", jsonParseCategory().message(99));
   EXPECT_EQ(jsonParseErrorCode(2).category(), jsonParseCategory());
   EXPECT_STREQ("json-pointer-parse", jsonPointerParseCategory().name());
   EXPECT_EQ("Pointer parse failure - see error code", jsonPointerParseCategory().message(4));

   EXPECT_TRUE(isMissingMemberError(jsonReadError(1, "m", ERROR_LOCATION)));
   EXPECT_FALSE(isMissingMemberError(jsonReadError(2, "m", ERROR_LOCATION)));
   // Code 1 is not enough: the error's name has to match too, as other kinds of error use the same
   // numbers.
   EXPECT_FALSE(isMissingMemberError(Error("OtherError", 1, ERROR_LOCATION)));
   // Code 0 makes an Error that counts as success, whatever its name and message.
   EXPECT_FALSE(jsonReadError(0, "m", ERROR_LOCATION));
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind
