/*
 * Checks how a requested path is turned into a file below one directory, and how a whole request
 * for such a file is answered. The fixture builds a fresh www directory for each test, with a file
 * beside it that must stay out of reach. One test calls requestedFile directly and looks at the
 * resulting path and the log. The others pass a Request through handleFileRequest with the prefix
 * "/static/" and look at the Response.
 */
#include <core/http/FileRequest.hpp>

#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <core/StringUtils.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {
namespace {

class FileRequestTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      www_ = root_.file("www");
      ASSERT_EQ(0, ::mkdir(www_.c_str(), 0700));
      ASSERT_EQ(0, ::mkdir((www_ + "/css").c_str(), 0700));
      write(www_ + "/index.htm", "<p>index</p>");
      write(www_ + "/a.css", "a {}");
      // The name on disk holds the three characters %20 and no space. The request for
      // /static/a%20b.css finds it only while the path is used undecoded.
      write(www_ + "/a%20b.css", "encoded name");
      write(www_ + "/css/b.css", "b {}");
      write(root_.file("secret.txt"), "outside");
      // The link gives the outside file a name without any "..", so only a check of the resolved
      // path can refuse it. The second link stays inside www and shows that links as such are
      // allowed.
      ASSERT_EQ(0, ::symlink(root_.file("secret.txt").c_str(), (www_ + "/escape.txt").c_str()));
      ASSERT_EQ(0, ::symlink((www_ + "/a.css").c_str(), (www_ + "/inner.css").c_str()));
   }

   static void write(const std::string& path, const std::string& content)
   {
      std::ofstream(path, std::ios::binary) << content;
   }

   // Resolves links, because the temporary directory may itself lie below one while the results
   // are compared as resolved paths. A path that cannot be resolved gives an empty string.
   std::string real(const std::string& path) const
   {
      char buffer[PATH_MAX];
      return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
   }

   test::TempDir root_;
   std::string www_;
};

TEST_F(FileRequestTest, RequestedFilesStayInsideTheDirectory)
{
   struct Case
   {
      const char* relative;
      const char* expected; // relative to www; nullptr: refused
      const char* logged;   // a text the log holds; nullptr: nothing logged
   };
   // Both "" and "." mean www itself, and inner.css comes back as its target, a.css. A plain
   // missing name is refused silently, while a.css/x, which treats a regular file as a directory,
   // is refused with a log line.
   const Case cases[] = {
      {"a.css", "/a.css", nullptr},
      {"css/b.css", "/css/b.css", nullptr},
      {"", "", nullptr},
      {".", "", nullptr},
      {"inner.css", "/a.css", nullptr},
      {"../secret.txt", nullptr, nullptr},
      {"/etc/passwd", nullptr, nullptr},
      {"a..b", nullptr, nullptr},
      {"missing.css", nullptr, nullptr},
      {"escape.txt", nullptr, "Non www-local-path URI requested: escape.txt"},
      {"a.css/x", nullptr, "requested-path"},
   };
   for (const Case& c : cases)
   {
      // A new capture for each case keeps the log lines of one case from deciding the next.
      test::ScopedLogCapture capture(log::LogLevel::WARNING);
      const FilePath file = requestedFile(www_, c.relative);
      if (c.expected)
         EXPECT_EQ(real(www_) + c.expected, file.getAbsolutePath()) << c.relative;
      else
         EXPECT_TRUE(file.isEmpty()) << c.relative;
      if (c.logged)
         EXPECT_TRUE(capture.contains(c.logged)) << c.relative;
      else
         EXPECT_TRUE(capture.lines().empty()) << c.relative;
   }

   test::ScopedLogCapture capture(log::LogLevel::WARNING);
   // When the directory itself is missing, even a harmless name gives an empty path, and one line
   // is logged.
   EXPECT_TRUE(requestedFile(root_.file("no-www"), "a.css").isEmpty());
   EXPECT_EQ(1u, capture.lines().size());
}

TEST_F(FileRequestTest, RequestsBelowThePrefixAreServed)
{
   struct Case
   {
      const char* uri;
      int status;
      const char* body;
   };
   // The prefix alone serves index.htm, and a query such as ?v=2 plays no part in finding the
   // file. A null body marks the cases that must end in 404.
   const Case cases[] = {
      {"/static/", 200, "<p>index</p>"},       {"/static/a.css?v=2", 200, "a {}"},
      {"/static/css/b.css", 200, "b {}"},      {"/static/a%20b.css", 200, "encoded name"},
      {"/static/../secret.txt", 404, nullptr}, {"/static/escape.txt", 404, nullptr},
      {"/static/missing.css", 404, nullptr},   {"/other/a.css", 404, nullptr},
   };
   for (const Case& c : cases)
   {
      Request request;
      request.setUri(c.uri);
      request.addHeader("Host", "h");
      Response response;
      handleFileRequest(www_, "/static/", request, &response);
      EXPECT_EQ(c.status, response.statusCode()) << c.uri;
      if (c.body)
      {
         EXPECT_EQ(c.body, response.body()) << c.uri;
         EXPECT_EQ("public, max-age=0, must-revalidate", response.headerValue("Cache-Control"))
            << c.uri;
         EXPECT_TRUE(response.containsHeader("Last-Modified")) << c.uri;
      }
      else
      {
         // The 404 text repeats the URI of the request, so it is compared in its escaped form.
         EXPECT_EQ(string_utils::htmlEscape(std::string(c.uri) + " not found"), response.body())
            << c.uri;
      }
   }
}

TEST_F(FileRequestTest, ThePrefixWithoutItsSlashRedirects)
{
   Request request;
   request.setUri("/static?x=1");
   request.addHeader("Host", "h");
   Response response;
   handleFileRequest(www_, "/static/", request, &response);
   EXPECT_EQ(301, response.statusCode());
   // The address is absolute, built from the Host header set above, and the query x=1 is dropped.
   EXPECT_EQ("http://h/static/", response.headerValue("Location"));
}

TEST_F(FileRequestTest, AnUnchangedFileIsNotModified)
{
   Request first;
   first.setUri("/static/a.css");
   Response full;
   handleFileRequest(www_, "/static/", first, &full);
   ASSERT_EQ(200, full.statusCode());

   Request again;
   again.setUri("/static/a.css");
   // The date goes back exactly as the first answer gave it. The file has not changed in between,
   // so the answer is 304 with an empty body.
   again.addHeader("If-Modified-Since", full.headerValue("Last-Modified"));
   Response notModified;
   handleFileRequest(www_, "/static/", again, &notModified);
   EXPECT_EQ(304, notModified.statusCode());
   EXPECT_EQ("", notModified.body());
}

} // namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
