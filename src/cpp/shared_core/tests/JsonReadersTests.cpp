/*
 * Checks reading typed members out of a JSON object with readObject, in its plain, default,
 * optional, string-list and name-and-target-pairs forms, along with isType and one array
 * conversion. A test parses a literal with parseObject, reads into a variable that already holds a
 * recognisable value, then checks the returned Error and, in many cases, that variable, so a
 * failed read that wrote its target would show. An Error is true when something failed, so
 * EXPECT_FALSE around a read expects success. Most failures go through expectReadError, which pins
 * name, code and message together.
 */
#include <shared_core/json/Json.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>

namespace tavrind {
namespace core {
namespace json {
namespace {

using test::parseObject;

// The mangled name of std::string under the libstdc++ C++11 ABI, which the errors quote as the
// requested type. The expected messages hold where the compiler and library mangle types this way;
// likewise m stands for a uint64_t that is an unsigned long.
const std::string kStringTypeName = "NSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";

// The ASSERT returns from this helper, not from the calling test: a missing error skips the field
// checks below, and the test then goes on with its next statement.
void expectReadError(const Error& error, int code, const std::string& message)
{
   ASSERT_TRUE(error);
   EXPECT_EQ("JsonReadError", error.getName());
   EXPECT_EQ(code, error.getCode());
   EXPECT_EQ(message, error.getMessage());
   EXPECT_TRUE(error.getProperties().empty());
   EXPECT_TRUE(error.getLocation().hasLocation());
}

TEST(JsonReaders, NullCountsAsMissingInEveryForm)
{
   Object object = parseObject("{\"a\":null}");
   const std::string missing = "Member a does not exist in the specified JSON object.";

   int value = 3;
   expectReadError(readObject(object, "a", value), MISSING_MEMBER, missing);
   expectReadError(readObject(object, "absent", value), MISSING_MEMBER,
                   "Member absent does not exist in the specified JSON object.");
   EXPECT_EQ(3, value);

   boost::optional<int> optional = 9;
   // A missing member is a success in this form and leaves the optional as it was, here with its
   // 9. A caller that reuses an optional must reset it first to tell missing from read.
   EXPECT_FALSE(readObject(object, "a", optional));
   EXPECT_EQ(9, *optional);
   boost::optional<int> empty;
   EXPECT_FALSE(readObject(object, "absent", empty));
   EXPECT_FALSE(empty);

   // The third argument is the default and the fourth the target, so value goes from 3 to 7.
   EXPECT_FALSE(readObject(object, "a", 7, value));
   EXPECT_EQ(7, value);
   EXPECT_EQ(1u, object.getSize());
}

TEST(JsonReaders, WrongTypeMessages)
{
   Object object = parseObject("{\"i\":5,\"r\":5.0,\"b\":true,\"s\":\"x\",\"o\":{},\"a\":[]}");
   struct Case
   {
      Error error;
      std::string message;
   };
   std::string text;
   int number = 0;
   uint64_t unsignedNumber = 0;
   bool flag = false;
   Object member;
   Array list;
   // The reads run while this table is being built, and the loop afterwards checks the stored
   // errors. Member r holds 5.0, a whole number, and is still refused as an integer because its
   // text made it a Real.
   const Case cases[] = {
      {readObject(object, "i", text),
       "Member i has type <Integer> which is not compatible with requested type " +
          kStringTypeName + "."},
      {readObject(object, "r", number),
       "Member r has type <Real> which is not compatible with requested type i."},
      {readObject(object, "b", number),
       "Member b has type <Boolean> which is not compatible with requested type i."},
      {readObject(object, "r", unsignedNumber),
       "Member r has type <Real> which is not compatible with requested type m."},
      {readObject(object, "s", flag),
       "Member s has type <String> which is not compatible with requested type b."},
      {readObject(object, "a", member),
       "Member a has type <Array> which is not compatible with requested type "
       "N7tavrind4core4json6ObjectE."},
      {readObject(object, "o", list),
       "Member o has type <Object> which is not compatible with requested type "
       "N7tavrind4core4json5ArrayE."},
   };
   for (const Case& c : cases)
      expectReadError(c.error, INVALID_TYPE, c.message);

   // A wrong type is not a missing member: neither the default nor the
   // optional form applies.
   number = 1;
   expectReadError(readObject(object, "s", 7, number), INVALID_TYPE,
                   "Member s has type <String> which is not compatible with requested type i.");
   // The target was set to 1 so that a default applied by mistake would show up as 7.
   EXPECT_EQ(1, number);
   boost::optional<int> optional;
   EXPECT_EQ(INVALID_TYPE, readObject(object, "s", optional).getCode());
   EXPECT_FALSE(optional);
}

TEST(JsonReaders, ValuesAreTaken)
{
   // The names a and A differ in case alone and must stay two members. 4294967297 is 2^32 + 1, so
   // a read cut to 32 bits would give 1.
   Object object = parseObject("{\"big\":4294967297,\"s\":\"text\",\"t\":true,"
                               "\"o\":{\"k\":1},\"a\":[1],\"A\":2}");
   int number = 0;
   ASSERT_FALSE(readObject(object, "A", number));
   EXPECT_EQ(2, number);

   bool flag = false;
   ASSERT_FALSE(readObject(object, "t", flag));
   EXPECT_TRUE(flag);
   boost::optional<std::string> text;
   ASSERT_FALSE(readObject(object, "s", text));
   EXPECT_EQ("text", *text);
   uint64_t withDefault = 5;
   // The default is an int while the target is a uint64_t; the two types may differ.
   ASSERT_FALSE(readObject(object, "big", 0, withDefault));
   EXPECT_EQ(4294967297ULL, withDefault);

   // Objects and arrays are deep copies, not views of the source.
   Object member;
   ASSERT_FALSE(readObject(object, "o", member));
   member["k"] = 2;
   Array list;
   ASSERT_FALSE(readObject(object, "a", list));
   list.push_back(2);
   EXPECT_EQ("{\"k\":1}", object["o"].write());
   EXPECT_EQ("[1]", object["a"].write());

   // Reading a member into a handle whose slot holds it stores the copy.
   Object nested = parseObject("{\"n\":{\"n\":{\"k\":1}}}");
   // inner shares the slot of the outer n, and the value read lies inside that slot. It has to be
   // copied before the slot is overwritten; the document then loses one level.
   Object inner = nested.memberValue("n").getObject();
   ASSERT_FALSE(readObject(inner, "n", inner));
   EXPECT_EQ("{\"n\":{\"k\":1}}", nested.write());
}

// An integer that the target type cannot hold is a wrong type, not a
// value cut to its low bits, in every form.
TEST(JsonReaders, IntegersOutsideTheTargetRangeAreTypeErrors)
{
   struct RangeCase
   {
      const char* json;
      bool fitsInt;
      bool fitsUInt64;
   };
   // The rows lie on and just beyond the limits of int and on the largest uint64_t. Cut to 32
   // bits, 4294967297 would pass as 1 and -2147483649 as 2147483647.
   const std::vector<RangeCase> cases = {
      {"2147483647", true, true},
      {"-2147483648", true, false},
      {"2147483648", false, true},
      {"-2147483649", false, false},
      {"4294967297", false, true},
      {"-1", true, false},
      {"18446744073709551615", false, true},
      {"-9223372036854775808", false, false},
   };
   for (const RangeCase& c : cases)
   {
      SCOPED_TRACE(c.json);
      Object object = parseObject(std::string("{\"n\":") + c.json + "}");
      int number = 7;
      Error error = readObject(object, "n", number);
      if (c.fitsInt)
      {
         EXPECT_FALSE(error);
         // Converting inside this branch matters: std::stoll throws on 18446744073709551615, a row
         // that does not fit an int.
         EXPECT_EQ(std::stoll(c.json), number);
      }
      else
      {
         expectReadError(error, INVALID_TYPE,
                         "Member n has type <Integer> which is not compatible with requested "
                         "type i.");
         EXPECT_EQ(7, number);
         EXPECT_EQ(INVALID_TYPE, readObject(object, "n", 0, number).getCode());
         boost::optional<int> optional;
         EXPECT_EQ(INVALID_TYPE, readObject(object, "n", optional).getCode());
         EXPECT_FALSE(optional);
      }
      // isType has to agree with readObject on the same value, so that testing first and reading
      // afterwards cannot disagree.
      EXPECT_EQ(c.fitsInt, isType<int>(object["n"]));

      uint64_t unsignedNumber = 7;
      error = readObject(object, "n", unsignedNumber);
      if (c.fitsUInt64)
      {
         EXPECT_FALSE(error);
         // std::stoull would turn "-1" into the largest value instead of refusing it, so the
         // negative rows must not get here.
         EXPECT_EQ(std::stoull(c.json), unsignedNumber);
      }
      else
      {
         expectReadError(error, INVALID_TYPE,
                         "Member n has type <Integer> which is not compatible with requested "
                         "type m.");
         EXPECT_EQ(7u, unsignedNumber);
      }
      EXPECT_EQ(c.fitsUInt64, isType<uint64_t>(object["n"]));
   }

   std::vector<int> ints;
   Array array;
   ASSERT_FALSE(array.parse("[1,4294967297,3]"));
   // Here false means failure, the reverse of an Error. The 1 is already stored when 4294967297
   // stops the conversion, and the 3 is not reached.
   EXPECT_FALSE(array.toVectorInt(&ints));
   EXPECT_EQ(std::vector<int>{1}, ints);
}

TEST(JsonReaders, ListOfStrings)
{
   Object object =
      parseObject("{\"e\":[],\"s\":\"x\",\"m\":[\"x\",3],\"n\":[null],\"ok\":[\"a\",\"b\"]}");
   std::vector<std::string> values{"p"};
   // The list form appends, so an empty array adds nothing and the earlier p stays.
   EXPECT_FALSE(readObject(object, "e", values));
   EXPECT_EQ(std::vector<std::string>{"p"}, values);

   expectReadError(readObject(object, "s", values), INVALID_TYPE, "Member s is not an array.");
   expectReadError(readObject(object, "none", values), MISSING_MEMBER,
                   "Member none does not exist in the specified JSON object.");
   // Elements are stored as they are checked: x goes in before the 3 fails, so a failed read can
   // leave the vector longer than it was.
   expectReadError(readObject(object, "m", values), INVALID_TYPE,
                   "Element 1 of member m is of type <Integer> which is not compatible with the "
                   "requested type " +
                      kStringTypeName + ".");
   EXPECT_EQ((std::vector<std::string>{"p", "x"}), values);
   // A null element is a wrong type, although a null member counts as missing.
   expectReadError(readObject(object, "n", values), INVALID_TYPE,
                   "Element 0 of member n is of type <Null> which is not compatible with the "
                   "requested type " +
                      kStringTypeName + ".");

   values.clear();
   EXPECT_FALSE(readObject(object, "ok", values));
   EXPECT_EQ((std::vector<std::string>{"a", "b"}), values);
}

TEST(JsonReaders, ListFormStopsAtTheFirstFailure)
{
   Object object = parseObject("{\"a\":\"x\",\"c\":[\"l\"],\"d\":4}");
   std::string a;
   int b = 11;
   // Names and targets alternate and are read from left to right, so a is stored before the
   // missing b ends the call with the same message a single read of b gives.
   Error error = readObject(object, "a", a, "b", b);
   Error plain = readObject(object, "b", b);
   expectReadError(error, MISSING_MEMBER, plain.getMessage());
   EXPECT_EQ("x", a);
   EXPECT_EQ(11, b);

   std::vector<std::string> c;
   int d = 0;
   a.clear();
   const std::string dName = "d";
   EXPECT_FALSE(readObject(object, "a", a, "c", c, dName, d));
   EXPECT_EQ("x", a);
   EXPECT_EQ(std::vector<std::string>{"l"}, c);
   EXPECT_EQ(4, d);
}

TEST(JsonReaders, IsType)
{
   Object object = parseObject("{\"n\":null,\"i\":1,\"r\":1.5,\"s\":\"\"}");
   EXPECT_FALSE(isType<int>(object["n"]));
   EXPECT_FALSE(isType<std::string>(object["n"]));
   EXPECT_TRUE(isType<int>(object["i"]));
   // The value 1 fits both integer types, so isType holds for both: it asks whether a value can be
   // read as a type.
   EXPECT_TRUE(isType<uint64_t>(object["i"]));
   EXPECT_FALSE(isType<int>(object["r"]));
   EXPECT_TRUE(isType<std::string>(object["s"]));
   EXPECT_TRUE(isType<Object>(object));
   EXPECT_FALSE(isType<Array>(object));
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind
