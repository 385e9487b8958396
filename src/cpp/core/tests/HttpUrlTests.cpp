/*
 * Checks how URLs are split, joined and cleaned purely as text, with no network access. Each test
 * walks a table of inputs and expected results, with the input as the failure message. The tables
 * also fix the less usual results, such as what an invalid URL gives and where cleaning stops, on
 * which callers may depend.
 */
#include <core/http/URL.hpp>

#include <sstream>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace {

TEST(HttpUrlTest, PatternSplitsProtocolHostAndPath)
{
   struct Case
   {
      std::string text;
      bool valid;
      std::string protocol;
      std::string host;
      std::string path;
   };
   // The protocol keeps its case, the host part keeps user and port, and the path takes the rest,
   // query and fragment included, even across a line break. Text that does not match from its
   // first character, or has no host, leaves the three parts empty, but text() still returns it.
   const Case cases[] = {
      {"HTTP://Host:80/a", true, "HTTP", "Host:80", "/a"},
      {"https://h:6443/api/v1/pods?watch=1#f", true, "https", "h:6443", "/api/v1/pods?watch=1#f"},
      {"https://h", true, "https", "h", ""},
      {"https://h/", true, "https", "h", "/"},
      {"https://h#top", true, "https", "h", "#top"},
      {"http://h?q=1", true, "http", "h", "?q=1"},
      {"ftp://user:pw@h/x", true, "ftp", "user:pw@h", "/x"},
      {"FiLe://h/x\ny", true, "FiLe", "h", "/x\ny"},
      {"gopher://h/", false, "", "", ""},
      {"http:/h", false, "", "", ""},
      {"http:///x", false, "", "", ""},
      {" http://h/", false, "", "", ""},
      {"", false, "", "", ""},
   };
   for (const Case& c : cases)
   {
      URL url(c.text);
      EXPECT_EQ(c.valid, url.isValid()) << c.text;
      EXPECT_EQ(c.text, url.text()) << c.text;
      EXPECT_EQ(c.protocol, url.protocol()) << c.text;
      EXPECT_EQ(c.host, url.host()) << c.text;
      EXPECT_EQ(c.path, url.path()) << c.text;
   }

   std::ostringstream out;
   out << URL("gopher://kept");
   EXPECT_EQ("gopher://kept", out.str());
}

TEST(HttpUrlTest, HostPartSplitsIntoHostNameAndPortWithIpv6InBrackets)
{
   struct Case
   {
      std::string text;
      std::string hostName;
      std::string port;
   };
   // Brackets mark where an IPv6 address ends, and a port counts only directly after them, so
   // "[::1]x:1" has none. Without brackets, several colons make the whole text the name. The
   // escape %25 is not decoded.
   const Case cases[] = {
      {"https://[::1]:6443/api", "::1", "6443"},
      {"https://[fe80::1%25eth0]/api", "fe80::1%25eth0", ""},
      {"https://[::1]/", "::1", ""},
      {"https://[::1]x:1/", "::1", ""},
      {"http://h:80/a", "h", "80"},
      {"http://h/a", "h", ""},
      {"http://h:/a", "h", ""},
      {"http://::1/a", "::1", ""},
   };
   for (const Case& c : cases)
   {
      URL url(c.text);
      EXPECT_EQ(c.hostName, url.hostName()) << c.text;
      EXPECT_EQ(c.port, url.port()) << c.text;
   }

   // The reverse direction: a name with colons gets its brackets back, and an empty port adds no
   // colon.
   EXPECT_EQ("[::1]:6443", URL::hostPart("::1", "6443"));
   EXPECT_EQ("[::1]", URL::hostPart("::1", ""));
   EXPECT_EQ("h:80", URL::hostPart("h", "80"));
   EXPECT_EQ("h", URL::hostPart("h", ""));
}

TEST(HttpUrlTest, CompleteJoinsTargetToTheBaseDirectory)
{
   struct Case
   {
      std::string base;
      std::string target;
      std::string expected;
   };
   const Case cases[] = {
      {"http://h/a/b", "../c", "http://h/c"},
      {"http://h/a/", "./", "http://h/a/"},
      {"http://h", "", "http://h/"},
      {"http://h/x", "/../y", "http://h/y"},
      {"http://h/x", "y/..", "http://h/y/.."},
      {"http://h/a?p=/q/", "b", "http://h/b"},
      {"http://h/a/b", "?x=1", "http://h/a/?x=1"},
      {"http://h/a", "//other/x", "http://h/other/x"},
      {"http://h/a", "ftp://other/z/../y", "ftp://other/z/../y"},
      {"", "a/./b", "a/b"},
      {"dir/file", "x", "dir/x"},
      {"foo", "x", "foox"},
      // What the Kubernetes client relies on.
      {"https://h:6443", "namespaces/ns/pods?watch=true",
       "https://h:6443/namespaces/ns/pods?watch=true"},
      {"https://h/k8s/", "api/v1", "https://h/k8s/api/v1"},
      {"https://h/k8s", "api/v1", "https://h/api/v1"},
      {"HTTPS://H:1/", "x", "HTTPS://H:1/x"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, URL::complete(c.base, c.target)) << c.base << " + " << c.target;

   URL completed(URL::complete("https://h:6443", "namespaces/ns/pods?watch=true&x=/a/../b"));
   EXPECT_EQ("https", completed.protocol());
   EXPECT_EQ("h:6443", completed.host());
   EXPECT_EQ("/namespaces/ns/pods?watch=true&x=/a/../b", completed.path());
}

TEST(HttpUrlTest, NormalizePathCleansDirectoriesButNotFileOrSuffix)
{
   struct Case
   {
      std::string path;
      std::string expected;
   };
   // Only segments followed by a slash are cleaned, so a final ".." stays. Steps above the top are
   // dropped. The suffix starts at the first "?" or, if there is none, at the first "#": in
   // "/x/../a#b/../c?d" the "#" therefore belongs to the path, and "a#b" is removed by the ".."
   // after it.
   const Case cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"/a//b/", "/a/b/"},
      {"a/../../b?x=/../", "b?x=/../"},
      {"/", "/"},
      {"", ""},
      {"/a/b/..", "/a/b/.."},
      {"/../../x", "/x"},
      {"/a/b/c?x=../y#f", "/a/b/c?x=../y#f"},
      {"/a/../b#c/../d", "/b#c/../d"},
      {"/a#b?c", "/a#b?c"},
      {"/x/../a#b/../c?d", "/c?d"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, URL::normalizePath(c.path)) << c.path;
}

TEST(HttpUrlTest, MakeRelativeClimbsFromTheBaseDirectory)
{
   struct Case
   {
      std::string base;
      std::string target;
      std::string expected;
   };
   // From "/a/b/c" the base directory is "/a/b/". It shares "/a/" with "/a/d/e?x", so one step up
   // gives "../d/e?x". If base or target does not start with a slash, the target comes back
   // unchanged.
   const Case cases[] = {
      {"/a/b/c", "/a/d/e?x", "../d/e?x"}, {"/a/b/c", "/a/b/d", "d"}, {"/a/b/", "/a/b/", ""},
      {"/a/b/c?q=/z/", "/x", "../../x"},  {"/a/b/c", "d/e", "d/e"},  {"http://h/a", "/b", "/b"},
      {"rel/base", "/b?q", "/b"},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.expected, URL::makeRelative(c.base, c.target)) << c.base << " -> " << c.target;
}

TEST(HttpUrlTest, SplitLeavesOutputsAloneWhenThereIsNothingForThem)
{
   struct Case
   {
      std::string url;
      std::string path;
      std::string query;
   };
   const Case cases[] = {
      {"", "old-path", "old-query"},
      {"/a", "/a", "old-query"},
      {"/a?", "/a", "old-query"},
      {"/a?b=1?c", "/a", "b=1?c"},
   };
   for (const Case& c : cases)
   {
      // Marker values show whether split() wrote to an output. The cut is at the first "?", and
      // "/a?" has nothing after it, so the query keeps its marker.
      std::string path = "old-path";
      std::string query = "old-query";
      URL::split(c.url, &path, &query);
      EXPECT_EQ(c.path, path) << c.url;
      EXPECT_EQ(c.query, query) << c.url;
   }
}

} // namespace
} // namespace http
} // namespace core
} // namespace tavrind
