/*
 * Feeds hand-built Reply values, each a status, a status message and a body, to the Kubernetes
 * reply readers and checks the parsed JSON or the error that comes back. No connection is opened,
 * so the target path serves just as text that error descriptions quote. The tests walk tables of
 * cases: single resources, creations and deletions, then how much server text an error may carry,
 * then collection pages. Expected descriptions are compared letter for letter, so rewording an
 * error message means changing these tables too.
 */
#include <string>

#include <gtest/gtest.h>

#include "client/KubernetesReplies.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

const std::string kTarget = "/api/v1/namespaces/ns/pods/p";

struct StatusCase
{
   int status;
   std::string body;
   bool accepted;
   std::string description; // "" when accepted or when a JSON read error is expected
};

TEST(KubernetesRepliesTest, ResourceReadsAcceptOnly200WithAnObject)
{
   const StatusCase cases[] = {
      {200, "{\"kind\":\"Pod\"}", true, ""},
      {404, "{\"kind\":\"Status\"}", false,
       "Error retrieving resource at " + kTarget + ": Not Found - {\"kind\":\"Status\"}"},
      {201, "{}", false, "Error retrieving resource at " + kTarget + ": Created - {}"},
      {200, "", false, "Invalid body returned from get resource at " + kTarget + ": "},
      {200, "[1]", false, "Invalid body returned from get resource at " + kTarget + ": [1]"},
      {200, "{broken", false,
       "Invalid body returned from get resource at " + kTarget + ": {broken"},
   };
   // Runs parallel to cases by index, and the loop bound comes from cases alone, so a new case
   // needs its message at the same position. Case 1, for example, pairs 404 with "Not Found",
   // which then appears in its expected description.
   const std::string messages[] = {"OK", "Not Found", "Created", "OK", "OK", "OK"};
   for (std::size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
   {
      const StatusCase& c = cases[i];
      core::json::Object object;
      core::Error error = readResourceReply(Reply{c.status, messages[i], c.body}, kTarget, object);
      // An Error converts to true when it holds a failure, so !error means the reply was accepted.
      EXPECT_EQ(c.accepted, !error) << c.status << " " << c.body;
      if (c.accepted)
      {
         // Compares serialized text, so accepted bodies in the table must be written as write()
         // prints them, without spaces.
         EXPECT_EQ(c.body, object.write());
         continue;
      }
      EXPECT_EQ(EPROTO, error.getCode());
      EXPECT_EQ(c.description, error.getProperty("description"));
      // Only a refused status tells its code, so that a missing object is known.
      EXPECT_EQ(c.status == 200 ? 0 : c.status, replyStatus(error));
   }
}

TEST(KubernetesRepliesTest, CreationsAcceptOnly201AndDeletionsAlso404)
{
   // A plain 200 or 202 is refused even with a valid object, and a 201 still needs a body that
   // parses.
   const StatusCase creations[] = {
      {201, "{\"metadata\":{\"name\":\"job-abc\"}}", true, ""},
      {200, "{}", false, "Invalid status returned from create resource at " + kTarget + ": M - {}"},
      {202, "{}", false, "Invalid status returned from create resource at " + kTarget + ": M - {}"},
      {201, "", false, "Invalid body returned from create resource at " + kTarget + ": "},
   };
   for (const StatusCase& c : creations)
   {
      core::json::Object created;
      core::Error error = readCreateReply(Reply{c.status, "M", c.body}, kTarget, created);
      EXPECT_EQ(c.accepted, !error) << c.status;
      if (c.accepted)
         EXPECT_EQ(c.body, created.write());
      else
         EXPECT_EQ(c.description, error.getProperty("description"));
   }

   // A 404 passes because the object is already gone. Its body "not json" shows that an accepted
   // deletion does not depend on the body being JSON, while a 202 counts as refused.
   const StatusCase deletions[] = {
      {200, "{}", true, ""},
      {404, "not json", true, ""},
      {202, "{}", false,
       "Invalid status retruned for delete resource from " + kTarget + ": M - {}"},
      {500, "x", false, "Invalid status retruned for delete resource from " + kTarget + ": M - x"},
   };
   for (const StatusCase& c : deletions)
   {
      core::Error error = checkDeleteReply(Reply{c.status, "M", c.body}, kTarget);
      EXPECT_EQ(c.accepted, !error) << c.status;
      if (!c.accepted)
      {
         EXPECT_EQ(EPROTO, error.getCode());
         EXPECT_EQ(c.description, error.getProperty("description"));
      }
   }
}

TEST(KubernetesRepliesTest, RefusalsNameTheStatusReasonAndMessageAndQuoteTheServerWithinBounds)
{
   // The server's words are what an operator acts on; its text, a 50 MB
   // body or one with a newline and a forged log line, stays bounded.
   const std::string status =
      R"({"kind":"Status","status":"Failure","reason":"Forbidden",)"
      R"("message":"jobs.batch is forbidden: User \"u\" cannot create\nresource","code":403})";
   const std::string huge = "{\"kind\":\"Status\",\"reason\":\"InternalError\",\"message\":\"" +
                            std::string(5 << 20, 'x') + "\"}";
   struct Case
   {
      std::string body;
      std::string reason;
      std::string message;
   };
   // In the raw string above, \n is still two characters; the JSON parser turns it into a real
   // newline, and the message property must hold it escaped again, hence \\n here. The second
   // message is 5 << 20 = 5242880 characters, cut to 1024 with the full size noted. The last two
   // bodies yield no reason or message: one is not JSON, the other has a reason but its kind is
   // not Status.
   const Case cases[] = {
      {status, "Forbidden", "jobs.batch is forbidden: User \"u\" cannot create\\nresource"},
      {huge, "InternalError", std::string(1024, 'x') + "... (5242880 bytes)"},
      {"not a Status\n12 Dec 2026 00:00:00 [x] ERROR forged", "", ""},
      {R"({"kind":"Pod","reason":"NotAStatus"})", "", ""},
   };
   for (const Case& c : cases)
   {
      const Reply reply{500, "Internal Server Error", c.body};
      core::json::Object read, created;
      // One refused reply goes through three readers, since all must attach the same reason and
      // message.
      const core::Error errors[] = {readResourceReply(reply, kTarget, read),
                                    readCreateReply(reply, kTarget, created),
                                    checkDeleteReply(reply, kTarget)};
      for (const core::Error& error : errors)
      {
         ASSERT_TRUE(error);
         EXPECT_EQ(c.reason, error.getProperty("reason"));
         EXPECT_EQ(c.message, error.getProperty("message"));
         const std::string description = error.getProperty("description");
         // Leaves room for the 1024 quoted characters plus the fixed wording, target, status
         // message and size note, which add a little over 100.
         EXPECT_LT(description.size(), 1300u);
         EXPECT_EQ(std::string::npos, description.find('\n'));
      }
   }
}

TEST(KubernetesRepliesTest, PagesGiveTheirItemsAndTheNextToken)
{
   struct PageCase
   {
      std::string body;
      std::string items; // after the one already gathered
      std::string token;
   };
   const PageCase cases[] = {
      {"{\"kind\":\"PodList\",\"metadata\":{},\"items\":[{\"a\":1},{\"b\":[2]}]}",
       "{\"a\":1},{\"b\":[2]}", ""},
      {"{\"metadata\":{\"continue\":\"\"},\"items\":[]}", "", ""},
      {"{\"metadata\":{\"continue\":null},\"items\":[{}]}", "{}", ""},
      {"{\"metadata\":{\"continue\":\"tok+/=\"},\"items\":[{}]}", "{}", "tok+/="},
   };
   for (const PageCase& c : cases)
   {
      core::json::Array items;
      core::json::Object gathered;
      // Stands for an item from an earlier page: the reader must append to the array, not replace
      // it.
      gathered.insert("x", 0);
      items.push_back(gathered);
      // Must be overwritten even on the last page, where a missing, empty or null continue all
      // give an empty token; a leftover value would look like another page to fetch.
      std::string token = "stale";
      core::Error error = readCollectionPage(Reply{200, "OK", c.body}, kTarget, items, token);
      ASSERT_FALSE(error) << c.body << error.asString();
      // The comma is added just when the page has items: an empty page gives [{"x":0}], and a page
      // with {} gives [{"x":0},{}].
      EXPECT_EQ("[{\"x\":0}" + (c.items.empty() ? "" : "," + c.items) + "]", items.write())
         << c.body;
      EXPECT_EQ(c.token, token) << c.body;
   }
}

TEST(KubernetesRepliesTest, BadPagesFailWithoutTouchingTheItems)
{
   struct BadPage
   {
      int status;
      std::string body;
      int code;
      std::string description;
   };
   // Code 71 is EPROTO on Linux. The JSON read errors give 1 for a member that is missing or null
   // and 2 for one of the wrong type, such as a numeric continue, and carry no description.
   const BadPage cases[] = {
      {404, "{}", 71, "Error retrieving collection at " + kTarget + ": M - {}"},
      {200, "[]", 71, "Invalid body returned from get collection at " + kTarget + ": []"},
      {200, "{\"metadata\":{}}", 1, ""},
      {200, "{\"metadata\":{},\"items\":null}", 1, ""},
      {200, "{\"items\":[]}", 1, ""},
      {200, "{\"metadata\":{},\"items\":{}}", 2, ""},
      {200, "{\"metadata\":{\"continue\":5},\"items\":[]}", 2, ""},
      {200, "{\"metadata\":{},\"items\":[{},3]}", 71,
       "Invalid body returned from get resource at " + kTarget +
          ": {\"metadata\":{},\"items\":[{},3]}"},
   };
   for (const BadPage& c : cases)
   {
      core::json::Array items;
      std::string token = "kept";
      core::Error error = readCollectionPage(Reply{c.status, "M", c.body}, kTarget, items, token);
      ASSERT_TRUE(error) << c.body;
      EXPECT_EQ(c.code, error.getCode()) << c.body;
      EXPECT_EQ(c.description, error.getProperty("description")) << c.body;
      // Zero even for the 404 page: unlike a refused resource read, a refused collection does not
      // report its status here.
      EXPECT_EQ(0, replyStatus(error));
      // Matters most for [{},3], where the first item is good: nothing may be appended until the
      // whole page has proved valid.
      EXPECT_EQ(0u, items.getSize());
      EXPECT_EQ("kept", token);
   }
}

TEST(KubernetesRepliesTest, AnswerTextIsQuotedBoundedAndEscaped)
{
   // A body that would forge a log line of its own, and one of 50 kB.
   const std::string forged = "denied\n[2026-01-01 00:00:00] ERROR forged line\r\x07";
   const std::string huge(50000, 'x');
   struct Case
   {
      std::string message;
      std::string body;
      std::string quoted;
   };
   const Case cases[] = {
      {"Forbidden", forged,
       "Forbidden - denied\\n[2026-01-01 00:00:00] ERROR forged line\\r\\u0007"},
      {"Internal Server Error", huge,
       "Internal Server Error - " + std::string(1024, 'x') + "... (50000 bytes)"},
      {"Bad\tGateway", "{}", "Bad\\tGateway - {}"},
   };
   for (const Case& c : cases)
   {
      core::json::Object object;
      core::Error error = readResourceReply(Reply{500, c.message, c.body}, kTarget, object);
      EXPECT_EQ("Error retrieving resource at " + kTarget + ": " + c.quoted,
                error.getProperty("description"));
      // The reader's description must end in exactly the text describeAnswer builds, which keeps
      // the two in step.
      EXPECT_EQ(c.quoted, describeAnswer(c.message, c.body));
   }
   core::json::Object object;
   // With a 200 the failure is the body itself, so the description leaves out the status message
   // but keeps the same 1024 character limit.
   core::Error invalid = readResourceReply(Reply{200, "OK", huge}, kTarget, object);
   EXPECT_EQ("Invalid body returned from get resource at " + kTarget + ": " +
                std::string(1024, 'x') + "... (50000 bytes)",
             invalid.getProperty("description"));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
