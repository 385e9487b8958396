/*
 * Checks JSON values in memory: how Value, Object and Array are made, read, copied, moved,
 * compared, iterated, merged and converted. Much of it turns on one difference. A root handle
 * stands for a whole document, while a view from operator[], memberValue, getObject or getArray
 * shares a slot with its parent, so a write through it shows in the parent. Copy construction and
 * getValue give independent values, and moves treat roots and views differently. The tests
 * therefore tend to change one handle and then write out the other.
 */
#include <shared_core/json/Json.hpp>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/ParsedJson.hpp>

namespace tavrind {
namespace core {
namespace json {
namespace {

using test::parseArray;
using test::parseObject;

TEST(JsonValue, DefaultHandlesAndNumberTypesFollowHowTheyWereMade)
{
   EXPECT_EQ(NULL_TYPE, Value().getType());
   EXPECT_TRUE(Value().isNull());
   EXPECT_EQ("{}", Object().write());
   EXPECT_EQ("[]", Array().write());

   EXPECT_EQ(REAL, Value(2.0).getType());
   EXPECT_EQ(REAL, Value(2.0f).getType());
   EXPECT_EQ(INTEGER, Value(2).getType());
   EXPECT_EQ(INTEGER, Value(uint64_t(2)).getType());
   EXPECT_EQ(BOOLEAN, Value(false).getType());
   EXPECT_EQ(STRING, Value("x").getType());
   EXPECT_EQ(3.0, Value(3).getDouble());
   // Equality goes by numeric value, not by type, so these two are equal although they have
   // different types and are written differently below.
   EXPECT_TRUE(Value(2.0) == Value(2));
   EXPECT_EQ("2.0", Value(2.0).write());
   EXPECT_EQ("2", Value(2).write());

   Value value;
   value = 2.0;
   EXPECT_EQ(REAL, value.getType());
   value = int64_t(-7);
   EXPECT_EQ(INTEGER, value.getType());
   EXPECT_EQ(-7, value.getInt64());
}

TEST(JsonValue, IntegerAccessorsUseTheFull64Bits)
{
   // 4294967301 is 2^32 + 5. The 32-bit accessors return the low 32 bits, here 5, and report
   // nothing, so a caller that cares about the range has to ask isInt or isUInt first.
   Value big(int64_t(4294967301LL));
   EXPECT_EQ(5, big.getInt());
   EXPECT_EQ(5u, big.getUInt());
   EXPECT_EQ(std::numeric_limits<uint64_t>::max(), Value(-1).getUInt64());
   EXPECT_EQ(-1, Value(unsigned(4294967295u)).getInt());

   // One more than the largest int. The predicates go by range and not by the C++ type the value
   // was made from, so three of them hold at once.
   Value edge(int64_t(2147483648LL));
   EXPECT_FALSE(edge.isInt());
   EXPECT_TRUE(edge.isUInt());
   EXPECT_TRUE(edge.isInt64());
   EXPECT_TRUE(edge.isUInt64());
   EXPECT_FALSE(edge.isDouble());

   // 1e39 is beyond the largest float, about 3.4e38. Being in range is not enough either: the
   // integer 1 is not a float.
   EXPECT_FALSE(Value(1e39).isFloat());
   EXPECT_TRUE(Value(1.5).isFloat());
   EXPECT_FALSE(Value(1).isFloat());
   EXPECT_FALSE(Value("1").isInt());
}

TEST(JsonValue, GetBoolIsTrueOnlyForTrue)
{
   // There is no conversion to a boolean: 1, "true" and null all give false, so false does not
   // prove that the value is a boolean.
   EXPECT_TRUE(Value(true).getBool());
   EXPECT_FALSE(Value("true").getBool());
   EXPECT_FALSE(Value(1).getBool());
   EXPECT_FALSE(Value().getBool());
}

TEST(JsonValue, StringsKeepTheirNulsAndCStringsStopAtTheirEnd)
{
   // The length is passed so that the NUL and what follows it belong to the string.
   const std::string withNul("ab\0cd", 5);
   EXPECT_EQ(withNul, Value(withNul).getString());
   EXPECT_EQ("ab", Value(withNul.c_str()).getString());

   // A string read from the server's text keeps its NUL when it is copied into
   // another document and written again, so nothing after it is lost.
   Value parsed;
   ASSERT_FALSE(parsed.parse("\"ab\\u0000cd\""));
   EXPECT_EQ(withNul, parsed.getString());

   Object object;
   object["s"] = parsed.getString();
   EXPECT_EQ(withNul, object["s"].getString());
   object["t"] = "ab";
   EXPECT_EQ("{\"s\":\"ab\\u0000cd\",\"t\":\"ab\"}", object.write());
   object["t"] = withNul.c_str();
   EXPECT_EQ("ab", object["t"].getString());
}

TEST(JsonValue, TypeTexts)
{
   EXPECT_EQ("<Real>", typeAsString(REAL));
   EXPECT_EQ("<Null>", typeAsString(NULL_TYPE));
   std::ostringstream os;
   // 9 is not one of the type values and must still print a text.
   os << ARRAY << static_cast<Type>(9);
   EXPECT_EQ("<Array><Unknown>", os.str());
}

TEST(JsonObject, AssigningThroughTheViewWritesTheMember)
{
   Object object;
   object["a"] = 1;
   // The second assignment finds the existing member and may change its type; no second a is
   // added.
   object["a"] = "text";
   EXPECT_EQ(1u, object.getSize());
   EXPECT_EQ("{\"a\":\"text\"}", object.write());

   // A read through operator[] adds the member; find and hasMember do not.
   EXPECT_TRUE(object["missing"].isNull());
   EXPECT_TRUE(object.hasMember("missing"));
   EXPECT_TRUE(object.find("other") == object.end());
   EXPECT_FALSE(object.hasMember("other"));
   EXPECT_EQ(2u, object.getSize());
}

TEST(JsonObject, DuplicateNamesConcernTheFirstMember)
{
   Object object = parseObject("{\"a\":1,\"b\":2,\"a\":3}");
   EXPECT_EQ(1, (*object.find("a")).getValue().getInt());
   EXPECT_EQ(1, object["a"].getInt());

   // Erasing takes away the first a alone, which uncovers the 3 behind it. Code that wants the
   // name gone has to repeat the call until it returns false.
   EXPECT_TRUE(object.erase("a"));
   EXPECT_EQ(3, object["a"].getInt());
   EXPECT_EQ("{\"b\":2,\"a\":3}", object.write());
   EXPECT_TRUE(object.erase("a"));
   EXPECT_FALSE(object.erase("a"));
}

TEST(JsonObject, MemberValueIsAViewOfTheFirstMemberAndAddsNothing)
{
   Object object = parseObject("{\"a\":{\"x\":1},\"b\":2,\"a\":3}");
   object.memberValue("a").getObject()["x"] = 5;
   EXPECT_EQ("{\"a\":{\"x\":5},\"b\":2,\"a\":3}", object.write());
   // Names stop at their first NUL, as everywhere else.
   EXPECT_EQ(2, object.memberValue(std::string("b\0c", 3)).getInt());

   // A missing member and one that holds null look the same here; hasMember tells them apart.
   EXPECT_TRUE(object.memberValue("missing").isNull());
   // On a value that is not an object the lookup gives null as well, with no error.
   EXPECT_TRUE(Value(5).getObject().memberValue("a").isNull());
   EXPECT_EQ(3u, object.getSize());

   // The view keeps its document alive.
   Value kept = parseObject("{\"k\":\"v\"}").memberValue("k");
   EXPECT_EQ("v", kept.getString());
}

TEST(JsonObject, CopiesAreIndependentAndViewsShareTheParent)
{
   Object parent = parseObject("{\"a\":{\"x\":1}}");

   Value view = parent["a"];
   // The copy is independent even though its source is a view, so the 2 must not reach the parent,
   // while the 3 written through view itself does.
   Value copy(view);
   copy.getObject()["x"] = 2;
   EXPECT_EQ(1, parent["a"].getObject()["x"].getInt());

   view.getObject()["x"] = 3;
   EXPECT_EQ(3, parent["a"].getObject()["x"].getInt());

   // getObject shares the slot; getValue<Object> is a deep copy.
   Object shared = parent["a"].getObject();
   shared["y"] = true;
   Object detached = parent["a"].getValue<Object>();
   detached["z"] = true;
   EXPECT_EQ("{\"a\":{\"x\":3,\"y\":true}}", parent.write());

   // A view keeps its document alive after the root handle is gone.
   Value survivor;
   {
      Object temporary = parseObject("{\"k\":\"v\"}");
      survivor = std::move(temporary);
   }
   EXPECT_EQ("{\"k\":\"v\"}", survivor.write());
}

TEST(JsonObject, MovesFromViewsAndRoots)
{
   Object parent = parseObject("{\"a\":[1,2],\"b\":5}");
   // Construction from a moved view takes the content out of the parent. The member stays behind
   // with the value null.
   Value moved(std::move(parent["a"]));
   EXPECT_EQ("[1,2]", moved.write());
   EXPECT_TRUE(parent["a"].isNull());

   // Moving an Object copies; the source stays intact.
   Object source = parseObject("{\"k\":1}");
   // An Object differs from a Value here: code must not rely on the source being emptied by the
   // move.
   Object target(std::move(source));
   EXPECT_EQ("{\"k\":1}", source.write());
   EXPECT_EQ("{\"k\":1}", target.write());

   // Move assignment from a root takes its content.
   Value root = Object();
   Value taker;
   taker = std::move(root);
   EXPECT_TRUE(root.isNull());
   EXPECT_TRUE(taker.isObject());
}

TEST(JsonObject, AssigningAMemberOfAnotherObjectCopiesIt)
{
   // The right-hand view is a temporary; storing it must not empty the source.
   Object source = parseObject("{\"name\":\"pod\",\"spec\":{\"n\":1}}");
   Object target;
   // Assignment from a temporary view copies, whereas constructing a Value from a moved view
   // empties the slot, as the previous test shows.
   target["name"] = source["name"];
   target["spec"] = source["spec"];
   EXPECT_EQ("{\"name\":\"pod\",\"spec\":{\"n\":1}}", source.write());
   EXPECT_EQ(source, target);
}

TEST(JsonObject, ContainerCanReceiveCopiesOfItsOwnParts)
{
   Object object = parseObject("{\"a\":{\"x\":1}}");
   object.insert("b", object["a"]);
   // The copy is made of the object as it is before the insertion, so self holds a and b but not
   // another self.
   object.insert("self", object);
   EXPECT_EQ("{\"a\":{\"x\":1},\"b\":{\"x\":1},\"self\":{\"a\":{\"x\":1},\"b\":{\"x\":1}}}",
             object.write());

   // An ancestor receiving one of its own descendants.
   Value nested = parseObject("{\"outer\":{\"inner\":[1,2]}}");
   Value innerView = nested.getObject()["outer"].getObject()["inner"];
   // The view lies inside the value being overwritten. Its content has to be secured before the
   // old tree is given up.
   nested = std::move(innerView);
   EXPECT_EQ("[1,2]", nested.write());

   Array array = parseArray("[[1],2]");
   array.push_back(array[0]);
   // The array has three elements by now, [1], 2 and [1], and the fourth is a copy of those three.
   array.push_back(array);
   EXPECT_EQ("[[1],2,[1],[[1],2,[1]]]", array.write());
}

TEST(JsonObject, IteratorsArePositionsThatStopAtTheEnds)
{
   Object object = parseObject("{\"a\":1,\"b\":2,\"c\":3}");
   Object::Iterator it = object.end();
   ++it;
   EXPECT_TRUE(it == object.end());
   Object::Iterator first = object.begin();
   --first;
   EXPECT_TRUE(first == object.begin());

   // Dereferencing the end is permitted here, unlike with standard containers; the test only
   // requires that it does no harm.
   Object::Member past = *object.end();
   Object::Member member = *object.begin();
   EXPECT_EQ("a", member.getName());
   EXPECT_EQ("a", object.begin()->getName());

   std::string reversed;
   for (Object::ReverseIterator r = object.rbegin(); r != object.rend(); ++r)
      reversed += (*r).getName();
   EXPECT_EQ("cba", reversed);

   // Erasing returns the same position, which now denotes the next member.
   Object::Iterator next = object.erase(object.find("b"));
   EXPECT_EQ("c", (*next).getName());
   EXPECT_EQ("{\"a\":1,\"c\":3}", object.write());

   // Insert through an iterator's Member copies name and value.
   Object other;
   other.insert(*object.begin());
   EXPECT_EQ("{\"a\":1}", other.write());
   object.clear();
   EXPECT_TRUE(object.isEmpty());
}

TEST(JsonArray, ElementsIteratorsAndErase)
{
   Array array = parseArray("[1,2,3,4]");
   EXPECT_EQ(1, array.getFront().getInt());
   EXPECT_EQ(4, array.getBack().getInt());
   EXPECT_EQ(3, array[2].getInt());

   // The dereferenced end is a null root that belongs to no array.
   Value past = *array.end();
   EXPECT_TRUE(past.isNull());
   past = 9;
   EXPECT_EQ("[1,2,3,4]", array.write());

   Array::Iterator it = array.erase(array.begin());
   EXPECT_EQ(2, (*it).getInt());
   Array::Iterator first = array.begin();
   Array::Iterator last = array.begin();
   ++last;
   ++last;
   // The range excludes its end: first is at 0 and last at 2, so 2 and 3 go and the 4 remains.
   it = array.erase(first, last);
   EXPECT_EQ(0, it.getPosition());
   EXPECT_EQ("[4]", array.write());

   Array empty;
   // On an empty array begin equals end, and erasing there is a no-op, not an error.
   EXPECT_TRUE(empty.erase(empty.begin()) == empty.begin());
   EXPECT_TRUE(empty.erase(empty.begin(), empty.end()) == empty.begin());

   array[0] = "x";
   EXPECT_EQ("[\"x\"]", array.write());
   array.clear();
   EXPECT_TRUE(array.isEmpty());

   int sum = 0;
   for (const Value& element : parseArray("[1,2,3]"))
      sum += element.getInt();
   EXPECT_EQ(6, sum);
}

TEST(JsonArray, AppendTakesARootsElementsAndCopiesAViews)
{
   Array list = parseArray("[0]");
   Array page = parseArray("[{\"a\":1},[2]]");
   // page is a root, so its elements are handed over and it is left as an empty array, not as
   // null.
   list.append(std::move(page));
   EXPECT_EQ("[0,{\"a\":1},[2]]", list.write());
   EXPECT_EQ("[]", page.write());

   // A view's document keeps its elements.
   Object reply = parseObject("{\"items\":[3,4]}");
   list.append(reply["items"].getArray());
   EXPECT_EQ("[0,{\"a\":1},[2],3,4]", list.write());
   EXPECT_EQ("{\"items\":[3,4]}", reply.write());

   // Taken out of its document first, the same member moves without a copy.
   Value taken(std::move(reply["items"]));
   list.append(taken.getArray());
   EXPECT_EQ("[0,{\"a\":1},[2],3,4,3,4]", list.write());
   EXPECT_EQ("[]", taken.write());

   // The array itself is copied; what is not an array adds nothing; a
   // handle of another type becomes an array.
   Array self = parseArray("[1,2]");
   Array sameBody = self.getArray();
   // sameBody shares the slot of self, so taking its elements would empty the very array that is
   // growing. Copying them turns 1,2 into 1,2,1,2.
   self.append(std::move(sameBody));
   EXPECT_EQ("[1,2,1,2]", self.write());
   Value number(5);
   self.append(number.getArray());
   EXPECT_EQ("[1,2,1,2]", self.write());
   Value text("x");
   Array becomes = text.getArray();
   becomes.append(parseArray("[7]"));
   EXPECT_EQ("[7]", text.write());
}

TEST(JsonArray, ConstructionFromContainers)
{
   std::vector<Value> values{Value(1), Value("a"), Value()};
   EXPECT_EQ("[1,\"a\",null]", Array(values).write());
   std::vector<Object> objects{parseObject("{\"a\":1}"), Object()};
   EXPECT_EQ("[{\"a\":1},{}]", Array(objects).write());
   // toJsonArray serves vectors of plain C++ types, where the constructor above is given vectors
   // of Value and Object.
   EXPECT_EQ("[1,2]", toJsonArray(std::vector<int>{1, 2}).write());
   EXPECT_EQ("[\"a\",\"b\"]", toJsonArray(std::vector<std::string>{"a", "b"}).write());
}

TEST(JsonValue, Equality)
{
   struct Case
   {
      const char* left;
      const char* right;
      bool equal;
   };
   // The order of members does not matter but that of elements does. Numbers compare by value
   // across Integer and Real, yet 0 and false differ in type. Strings compare with their full
   // length, so a trailing NUL makes a difference.
   const Case cases[] = {
      {"{\"a\":1,\"b\":2}", "{\"b\":2,\"a\":1}", true},
      {"[1,2]", "[2,1]", false},
      {"true", "false", false},
      {"{}", "{}", true},
      {"1", "1.0", true},
      {"null", "null", true},
      {"\"a\"", "\"a\\u0000\"", false},
      {"{\"a\":1}", "{\"a\":1,\"b\":1}", false},
      {"{\"a\":[1,{\"b\":null}]}", "{\"a\":[1,{\"b\":null}]}", true},
      {"0", "false", false},
   };
   for (const Case& c : cases)
   {
      Value left;
      Value right;
      ASSERT_FALSE(left.parse(c.left));
      ASSERT_FALSE(right.parse(c.right));
      EXPECT_EQ(c.equal, left == right) << c.left << " vs " << c.right;
      EXPECT_EQ(!c.equal, left != right) << c.left << " vs " << c.right;
   }
}

TEST(JsonArray, ConversionsStopAtTheFirstWrongElement)
{
   std::vector<int> ints;
   // 2.0 is a Real and ends the conversion although it is whole. The 1 stored before it stays, so
   // a false result can come with a partly filled vector.
   EXPECT_FALSE(parseArray("[1,2.0,3]").toVectorInt(&ints));
   EXPECT_EQ(std::vector<int>{1}, ints);

   std::vector<std::string> strings{"kept"};
   // The conversion appends to what the vector already held, and the b after the null is not
   // reached.
   EXPECT_FALSE(parseArray("[\"a\",null,\"b\"]").toVectorString(&strings));
   EXPECT_EQ((std::vector<std::string>{"kept", "a"}), strings);

   std::set<std::string> set;
   // A set takes the repeated b once, and that counts as success.
   EXPECT_TRUE(parseArray("[\"b\",\"a\",\"b\"]").toSetString(&set));
   EXPECT_EQ((std::set<std::string>{"a", "b"}), set);

   std::map<std::string, std::vector<std::string>> map;
   EXPECT_TRUE(parseObject("{\"x\":[\"1\"],\"y\":[]}").toMapVectorString(&map));
   EXPECT_EQ((std::vector<std::string>{"1"}), map["x"]);
   EXPECT_TRUE(map["y"].empty());
   // One element that is not a string makes the whole conversion report failure.
   EXPECT_FALSE(parseObject("{\"x\":[1]}").toMapVectorString(&map));
}

TEST(JsonObject, MergeObjects)
{
   // Objects present on both sides are merged member by member, with the second argument winning:
   // y becomes 3 and x stays. Arrays are not merged, so b is [2], and new names such as c come
   // last.
   Object merged = Object::mergeObjects(parseObject("{\"a\":{\"x\":1,\"y\":2},\"b\":[1]}"),
                                        parseObject("{\"a\":{\"y\":3},\"b\":[2],\"c\":true}"));
   EXPECT_EQ("{\"a\":{\"x\":1,\"y\":3},\"b\":[2],\"c\":true}", merged.write());

   // A name twice in base ends as one member with the later occurrence's outcome.
   Object duplicates = Object::mergeObjects(parseObject("{\"a\":1,\"a\":2}"), Object());
   EXPECT_EQ("{\"a\":2}", duplicates.write());

   // An object replaced by a scalar and the other way round.
   Object replaced = Object::mergeObjects(parseObject("{\"a\":{\"x\":1},\"b\":1}"),
                                          parseObject("{\"a\":5,\"b\":{\"y\":2}}"));
   EXPECT_EQ("{\"a\":5,\"b\":{\"y\":2}}", replaced.write());
}

} // namespace
} // namespace json
} // namespace core
} // namespace tavrind
