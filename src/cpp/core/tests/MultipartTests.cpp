/*
 * Feeds hand-built form bodies to parseMultipartForm and checks which parts end up as name-value
 * fields and which as files. The bodies come from part(), which writes one section behind the
 * --XyZ delimiter that kContentType announces; a test joins such sections and adds the closing
 * --XyZ-- itself. Each call gets fresh, empty Fields and Files, so sizes and counts reflect that
 * one parse.
 */
#include <core/http/Multipart.hpp>

#include <string>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace http {
namespace util {
namespace {

const char* const kContentType = "multipart/form-data; boundary=XyZ";

// An extraHeader has to bring its own line break, because the empty line that ends the headers is
// written straight after it. The \r\n after the body belongs to the delimiter that follows, not to
// the body.
std::string part(const std::string& disposition, const std::string& body,
                 const std::string& extraHeader = std::string())
{
   return "--XyZ\r\nContent-Disposition: " + disposition + "\r\n" + extraHeader + "\r\n" + body +
          "\r\n";
}

TEST(MultipartForm, SplitsFieldsAndFiles)
{
   const std::string body = part("form-data; name=\"a\"", "1") +
                            part("form-data; name=\"f\"; filename=\"x.txt\"", "hello\r\n",
                                 "Content-Type: text/plain\r\n") +
                            "--XyZ--\r\n";
   Fields fields;
   Files files;
   parseMultipartForm(kContentType, body, &fields, &files);

   ASSERT_EQ(1u, fields.size());
   EXPECT_EQ("a", fields[0].first);
   EXPECT_EQ("1", fields[0].second);
   ASSERT_EQ(1u, files.count("f"));
   EXPECT_EQ("x.txt", files["f"].name);
   EXPECT_EQ("text/plain", files["f"].contentType);
   // The line break of the last content line stays; the one before the
   // delimiter is cut.
   EXPECT_EQ("hello\r\n", files["f"].contents);
}

TEST(MultipartForm, TrimsFieldValuesButNotFileContents)
{
   // The field loses its blanks and line break at both ends, while the file keeps two blanks on
   // each side. Without a Content-Type header the file reports application/octet-stream.
   const std::string body = part("form-data; name=\"a\"", " 1 \r\n") +
                            part("form-data; name=\"f\"; filename=\"x\"", "  two  ") + "--XyZ--";
   Fields fields;
   Files files;
   parseMultipartForm(kContentType, body, &fields, &files);
   ASSERT_EQ(1u, fields.size());
   EXPECT_EQ("1", fields[0].second);
   EXPECT_EQ("  two  ", files["f"].contents);
   EXPECT_EQ("application/octet-stream", files["f"].contentType);
}

TEST(MultipartForm, SkipsPartsWithoutAUsableDisposition)
{
   // Text before the first delimiter and after the closing one is ignored. Four sections are
   // dropped for one reason each: an unquoted name, no blank after the semicolon, no
   // Content-Disposition header, and a disposition other than form-data. That d still arrives
   // shows that a dropped section does not stop the parse.
   const std::string body = "preamble\r\n" + part("form-data; name=a", "unquoted") +
                            part("form-data;name=\"b\"", "no blank") +
                            "--XyZ\r\nContent-Type: text/plain\r\n\r\nno disposition\r\n" +
                            part("attachment; name=\"c\"", "other kind") +
                            part("form-data; name=\"d\"", "kept") + "--XyZ--\r\nepilogue";
   Fields fields;
   Files files;
   parseMultipartForm(kContentType, body, &fields, &files);
   ASSERT_EQ(1u, fields.size());
   EXPECT_EQ("d", fields[0].first);
   EXPECT_TRUE(files.empty());
}

TEST(MultipartForm, KeepsTheFirstFileAndEveryFieldOfAName)
{
   // The second f is dropped, so one wins over two; fields are an ordered list that keeps both
   // entries of a, x before y.
   const std::string body = part("form-data; name=\"f\"; filename=\"one\"", "1") +
                            part("form-data; name=\"f\"; filename=\"two\"", "2") +
                            part("form-data; name=\"a\"", "x") +
                            part("form-data; name=\"a\"", "y") + "--XyZ--";
   Fields fields;
   Files files;
   parseMultipartForm(kContentType, body, &fields, &files);
   EXPECT_EQ("one", files["f"].name);
   ASSERT_EQ(2u, fields.size());
   EXPECT_EQ("x", fields[0].second);
   EXPECT_EQ("y", fields[1].second);
}

TEST(MultipartForm, BoundariesThatDoNotDelimitTheBodyYieldNothing)
{
   const std::string body = part("form-data; name=\"a\"", "1") + "--XyZ--";
   // None of these matches the --XyZ in the body: quotes are not stripped and a trailing parameter
   // is not cut off.
   for (const char* contentType :
        {"multipart/form-data; boundary=\"XyZ\"", "multipart/form-data; boundary=Other",
         "multipart/form-data; boundary=XyZ; charset=utf-8"})
   {
      Fields fields;
      Files files;
      parseMultipartForm(contentType, body, &fields, &files);
      EXPECT_TRUE(fields.empty()) << contentType;
      EXPECT_TRUE(files.empty()) << contentType;
   }

   // Without a boundary parameter every line is a part of its own.
   Fields fields;
   Files files;
   parseMultipartForm("multipart/form-data", "Content-Disposition: form-data; name=\"a\"\r\nx\r\n",
                      &fields, &files);
   // The header line becomes a part with an empty value, and the line x, having no disposition,
   // adds nothing.
   ASSERT_EQ(1u, fields.size());
   EXPECT_EQ("", fields[0].second);
}

} // namespace
} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
