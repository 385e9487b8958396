/*
 * Pins down how Error and ErrorLocation values behave and print. An Error acts as a handle on a
 * body that its copies share: adding a property gives the changed copy a body of its own, while
 * setExpected writes to the shared one. Code 0 means success and a failure converts to true, so
 * EXPECT_FALSE(error) reads as "succeeded". Causes nest as whole Error values, and the text form
 * writes them one after another, each with its own location.
 */
#include <shared_core/Error.hpp>

#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/system/error_code.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace {

ErrorLocation at(const char* function, const char* file, long line)
{
   return ErrorLocation(function, file, line);
}

TEST(ErrorTest, SuccessReadsAsAnEmptyBody)
{
   // Both ways of making a success must look alike. Its text gets no special form: name, message,
   // function and file are empty, yet the separators around them are still written.
   for (const Error& error : {Error(), Error(Success())})
   {
      EXPECT_FALSE(error);
      EXPECT_FALSE(error.isError());
      EXPECT_TRUE(!error);
      EXPECT_FALSE(error.isExpected());
      EXPECT_EQ(0, error.getCode());
      EXPECT_EQ("", error.getName());
      EXPECT_EQ("", error.getMessage());
      EXPECT_TRUE(error.getProperties().empty());
      EXPECT_FALSE(error.getCause());
      EXPECT_FALSE(error.getLocation().hasLocation());
      EXPECT_EQ(" error 0 (); OCCURRED AT  :0", error.asString());
   }
}

TEST(ErrorTest, CodeZeroIsSuccessEvenWithAName)
{
   // The code alone decides between success and failure. The name survives, so a success may still
   // carry details.
   Error error("system", 0, "nothing", at("void f()", "a.cpp", 3));
   EXPECT_FALSE(error);
   EXPECT_EQ(Success(), error);
   EXPECT_EQ("system", error.getName());
}

struct TextCase
{
   const char* what;
   Error error;
   const char* text;
};

TEST(ErrorTest, FullTextTable)
{
   // This constructor takes no message, so the text in parentheses comes from the system
   // category's wording for code 2.
   Error withCause(boost::system::error_code(2, boost::system::system_category()),
                   Error("UnknownError", 1, "bad input", at("void g()", "src/cpp/b.cpp", 40)),
                   at("void f()", "src/cpp/a.cpp", 12));
   withCause.addProperty("path", "/tmp/a");

   // Built from the inside out, because each constructor takes its cause as a finished Error.
   Error innermost("inner", 3, "deepest", at("void c()", "c.cpp", 3));
   Error middle("middle", 2, "wraps; inner", innermost, at("void b()", "b.cpp", 2));
   Error chain("outer", 1, "top", middle, at("void a()", "a.cpp", 1));

   // A semicolon separates the parts of the full text, so one inside a value is written as a
   // space. "one; two" becomes "one  two" with two spaces, since the original space stays. The
   // same holds for property keys and values, the function and the file.
   Error semicolons("semi", 7, "one; two", at("void h(int; char)", "x;y.cpp", 9));
   semicolons.addProperty("key;1", "v;1");
   semicolons.addProperty("key2", 42);

   const TextCase cases[] = {
      {"example from the documentation", withCause,
       "system error 2 (No such file or directory) [path: /tmp/a]; OCCURRED AT void f() "
       "src/cpp/a.cpp:12; CAUSED BY: UnknownError error 1 (bad input); OCCURRED AT void g() "
       "src/cpp/b.cpp:40"},
      {"two causes, each with its own location", chain,
       "outer error 1 (top); OCCURRED AT void a() a.cpp:1; CAUSED BY: middle error 2 (wraps  "
       "inner); OCCURRED AT void b() b.cpp:2; CAUSED BY: inner error 3 (deepest); OCCURRED AT "
       "void c() c.cpp:3"},
      {"semicolons in message, properties and location", semicolons,
       "semi error 7 (one  two) [key 1: v 1, key2: 42]; OCCURRED AT void h(int  char) x y.cpp:9"},
      {"a location with line 0 is still written",
       Error("zero", 5, "msg", at("void z()", "z.cpp", 0)),
       "zero error 5 (msg); OCCURRED AT void z() z.cpp:0"},
      {"no location", Error("none", 5, ErrorLocation()), "none error 5 (); OCCURRED AT  :0"},
   };

   // asString() and the stream operator must agree. Each case gets a fresh stream, or the texts
   // would pile up in it.
   for (const TextCase& c : cases)
   {
      EXPECT_EQ(c.text, c.error.asString()) << c.what;
      std::ostringstream os;
      os << c.error;
      EXPECT_EQ(c.text, os.str()) << c.what;
   }
   // The summary stops after the message: properties, location and cause are left out, although
   // withCause has all three.
   EXPECT_EQ("system error 2 (No such file or directory)", withCause.getSummary());
}

TEST(ErrorTest, ErrorCodeConstructorsTakeNameAndMessageFromTheCategory)
{
   // The expectations below are taken from ec itself, so they do not depend on the platform's
   // number or wording for this error.
   const boost::system::error_code ec =
      boost::system::errc::make_error_code(boost::system::errc::permission_denied);
   const Error cause("inner", 9, ErrorLocation());
   const ErrorLocation location = at("void f()", "f.cpp", 1);

   Error plain(ec, location);
   Error withMessage(ec, "custom", location);
   Error withCause(ec, cause, location);
   Error withBoth(ec, "custom", cause, location);

   for (const Error* error : {&plain, &withMessage, &withCause, &withBoth})
   {
      EXPECT_EQ(ec.value(), error->getCode());
      EXPECT_EQ(ec.category().name(), error->getName());
      EXPECT_EQ(location, error->getLocation());
      EXPECT_FALSE(error->isExpected());
   }
   EXPECT_EQ(ec.message(), plain.getMessage());
   EXPECT_EQ("custom", withMessage.getMessage());
   EXPECT_EQ(ec.message(), withCause.getMessage());
   EXPECT_EQ("custom", withBoth.getMessage());
   EXPECT_FALSE(plain.getCause());
   // This compares code and name only, as Error equality does, so it would not notice a changed
   // message in the stored cause.
   EXPECT_EQ(cause, withCause.getCause());
   EXPECT_EQ(cause, withBoth.getCause());
}

TEST(ErrorTest, EqualityComparesCodeAndNameOnly)
{
   // a and b differ in message, location, cause, properties and expected flag, and share just the
   // code 4 and the name "cat".
   Error a("cat", 4, "one message", at("void a()", "a.cpp", 1));
   Error b("cat", 4, "another", Error("x", 1, ErrorLocation()), at("void b()", "b.cpp", 2));
   b.addProperty("p", "v");
   b.setExpected();

   EXPECT_EQ(a, b);
   // From here one compared field changes at a time: first the name, then the code.
   EXPECT_NE(a, Error("dog", 4, ErrorLocation()));
   EXPECT_NE(a, Error("cat", 5, ErrorLocation()));
   EXPECT_NE(a, Success());
   EXPECT_NE(Success(), a);
   EXPECT_EQ(Success(), Error());
}

TEST(ErrorTest, EqualityAgainstLibraryCodes)
{
   // Value 0 equals success whatever its category, but for value 2 the category counts: system 2
   // and generic 2 are different errors.
   const boost::system::error_code systemZero(0, boost::system::system_category());
   const boost::system::error_code genericZero(0, boost::system::generic_category());
   const boost::system::error_code systemTwo(2, boost::system::system_category());
   const boost::system::error_code genericTwo(2, boost::system::generic_category());

   EXPECT_TRUE(Success() == systemZero);
   EXPECT_TRUE(Success() == genericZero);
   EXPECT_TRUE(Success() != systemTwo);

   Error error(systemTwo, ErrorLocation());
   EXPECT_TRUE(error == systemTwo);
   EXPECT_TRUE(error != genericTwo);
   EXPECT_TRUE(error != systemZero);
}

TEST(ErrorTest, PropertiesKeepOrderAndDuplicates)
{
   Error error("cat", 1, ErrorLocation());
   error.addProperty("name", "first");
   error.addProperty("other", "x");
   // addProperty appends without looking for the key, so "name" is now stored twice and
   // getProperty answers with the first entry.
   error.addProperty("name", "second");
   EXPECT_EQ("first", error.getProperty("name"));
   EXPECT_EQ("", error.getProperty("missing"));

   // An update changes the first match in place and leaves the later duplicate alone. A key that
   // is not there yet, such as "fresh", is appended at the end.
   error.addOrUpdateProperty("name", "updated");
   error.addOrUpdateProperty("fresh", 7);
   const Error::Properties expected = {
      {"name", "updated"}, {"other", "x"}, {"name", "second"}, {"fresh", "7"}};
   EXPECT_EQ(expected, error.getProperties());
}

// Digit grouping in the global locale must not reach property values.
struct GroupingPunct : std::numpunct<char>
{
   char do_thousands_sep() const override { return ','; }
   // The character with value 3 asks for groups of three digits, so a stream using this locale
   // would print 1234567 as 1,234,567.
   std::string do_grouping() const override { return "\3"; }
};

TEST(ErrorTest, NumberPropertiesIgnoreTheGlobalLocale)
{
   // The new locale takes ownership of the facet, so nothing here deletes it. The global locale
   // belongs to the whole process, hence the saved value that is put back below.
   const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new GroupingPunct()));
   Error error("cat", 1, ErrorLocation());
   error.addProperty("added", 1234567);
   error.addOrUpdateProperty("updated", -7654321);
   std::locale::global(previous);

   EXPECT_EQ("1234567", error.getProperty("added"));
   EXPECT_EQ("-7654321", error.getProperty("updated"));
}

TEST(ErrorTest, PropertyChangesCloneASharedBody)
{
   Error original("cat", 1, "msg", Error("cause", 2, ErrorLocation()), at("void f()", "f.cpp", 3));
   original.addProperty("kept", "1");
   // Set before the copy is made, so that the flag is part of the body that the later property
   // change has to clone.
   original.setExpected();

   Error copy = original;
   // The first change separates copy from original. Without the clone, both edits would show up in
   // original too.
   copy.addProperty("added", "2");
   copy.addOrUpdateProperty("kept", "changed");

   EXPECT_EQ("", original.getProperty("added"));
   EXPECT_EQ("1", original.getProperty("kept"));
   EXPECT_EQ("changed", copy.getProperty("kept"));
   EXPECT_EQ("2", copy.getProperty("added"));

   // The clone keeps everything else of the body, the expected flag included.
   EXPECT_EQ("msg", copy.getMessage());
   EXPECT_EQ(original.getCause(), copy.getCause());
   EXPECT_EQ(original.getLocation(), copy.getLocation());
   EXPECT_TRUE(copy.isExpected());
}

TEST(ErrorTest, SetExpectedMarksEveryCopy)
{
   Error original("cat", 1, ErrorLocation());
   Error copy = original;
   // Unlike a property change, this does not clone: the flag set through copy is seen through
   // original.
   copy.setExpected();
   EXPECT_TRUE(original.isExpected());
   EXPECT_TRUE(copy.isExpected());

   // Equal code and name are not enough to share the flag, because this Error has a body of its
   // own.
   Error unrelated("cat", 1, ErrorLocation());
   EXPECT_FALSE(unrelated.isExpected());
}

TEST(ErrorTest, MessageAndDescriptionFallBack)
{
   // With no message, errorMessage turns to the "category" property and then to the name.
   // errorDescription prefers the "description" property, then the message, and ends at the name
   // when nothing else is set.
   Error named("name", 1, ErrorLocation());
   EXPECT_EQ("name", errorMessage(named));
   EXPECT_EQ("name", errorDescription(named));

   named.addProperty("category", "the category");
   EXPECT_EQ("the category", errorMessage(named));

   Error withMessage("name", 1, "the message", ErrorLocation());
   withMessage.addProperty("category", "the category");
   EXPECT_EQ("the message", errorMessage(withMessage));
   EXPECT_EQ("the message", errorDescription(withMessage));

   withMessage.addProperty("description", "the description");
   EXPECT_EQ("the description", errorDescription(withMessage));
}

TEST(ErrorLocationTest, CopiesAreDeepAndMovesEmptyTheSource)
{
   ErrorLocation source("void f()", "f.cpp", 12);
   ErrorLocation copy(source);
   ErrorLocation assigned;
   assigned = source;
   EXPECT_EQ(source, copy);
   EXPECT_EQ(source, assigned);

   ErrorLocation moved(std::move(source));
   EXPECT_EQ("void f()", moved.getFunction());
   EXPECT_EQ("f.cpp", moved.getFile());
   EXPECT_EQ(12, moved.getLine());
   // Reading the moved-from object is intended: a move must leave it equal to an empty location,
   // not merely in some valid state.
   EXPECT_EQ("", source.getFunction());
   EXPECT_EQ("", source.getFile());
   EXPECT_EQ(0, source.getLine());
   EXPECT_EQ(" :0", source.asString());

   // The copy did not share the moved record.
   EXPECT_EQ("void f() f.cpp:12", copy.asString());
}

TEST(ErrorLocationTest, PresenceAndEquality)
{
   EXPECT_TRUE(ErrorLocation("f", "a", 1).hasLocation());
   // A line above 0 is what makes a location present. Function and file do not count, even when
   // both are filled in.
   EXPECT_FALSE(ErrorLocation("f", "a", 0).hasLocation());
   EXPECT_FALSE(ErrorLocation("f", "a", -3).hasLocation());
   EXPECT_FALSE(ErrorLocation().hasLocation());

   EXPECT_NE(ErrorLocation("f", "a", 1), ErrorLocation("g", "a", 1));
   EXPECT_NE(ErrorLocation("f", "a", 1), ErrorLocation("f", "b", 1));
   EXPECT_NE(ErrorLocation("f", "a", 1), ErrorLocation("f", "a", 2));

   EXPECT_THROW(ErrorLocation(nullptr, "a", 1), std::logic_error);
   EXPECT_THROW(ErrorLocation("f", nullptr, 1), std::logic_error);
}

TEST(ErrorLocationTest, MacroNamesTheCallingPlace)
{
   // The macro has to stay on the very next line, because the expected number is this line plus
   // one.
   const long line = __LINE__ + 1;
   const ErrorLocation location = ERROR_LOCATION;
   EXPECT_EQ(line, location.getLine());
   EXPECT_EQ(__FILE__, location.getFile());
   // GoogleTest puts the body of a test into a method called TestBody. A search is used because
   // compilers decorate the function name differently.
   EXPECT_NE(std::string::npos, location.getFunction().find("TestBody"));
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
