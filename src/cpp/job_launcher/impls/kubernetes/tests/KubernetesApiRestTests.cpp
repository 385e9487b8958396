/*
 * Runs a Kubernetes client's single requests, lists and composite deletions against a loopback
 * HTTP server and checks both what the client reports and what it sent. A test queues replies, or
 * installs a handler that answers by path, and then makes a call whose handlers write into an
 * Outcome. Asynchronous calls need the fixture's I/O context run before the Outcome is read, while
 * synchronous ones have filled it by the time they return. Queued replies go out in the order
 * requests arrive, so tests that need a given reply for a given call finish one call before
 * starting the next. The recorded requests then show targets, headers, bodies, order and count.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <core/StringUtils.hpp>
#include <core/UntrustedText.hpp>
#include <core/http/Util.hpp>

#include "client/KubernetesReplies.hpp"

#include <test_support/LogCapture.hpp>
#include <test_support/http/Listeners.hpp>

#include "KubernetesApiFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::KubernetesApiFixture;
using HttpReply = test::http::Reply;

// What one call ended with.
struct Outcome
{
   // A count and not a flag, so that a result handler called twice shows up as 2 and fails the
   // checks for exactly one result.
   int results = 0;
   std::string result;  // the object or array written as JSON
   std::string version; // a list's resourceVersion
   // All errors are kept in order of arrival, so a call that reports its failure twice is seen by
   // the size and not hidden by an overwrite.
   std::vector<core::Error> errors;
};

// The handler holds a reference to the outcome, so the Outcome must outlive the run of the I/O
// context that calls it. The object is kept as its JSON text, which lets a test compare a whole
// result with one string.
KubernetesApi::GetResourceHandler recordObject(Outcome& outcome)
{
   return [&outcome](const core::json::Object& object) {
      ++outcome.results;
      outcome.result = object.write();
   };
}

// The counterpart of recordObject for calls that end with a whole array. Written as JSON, the text
// shows the order of the items as well as their content, which the tests of paged lists rely on.
KubernetesApi::GetCollectionHandler recordArray(Outcome& outcome)
{
   return [&outcome](const core::json::Array& array) {
      ++outcome.results;
      outcome.result = array.write();
   };
}

// Builds an array handler and calls it on the spot, so the list counts as one result in the same
// way as recordArray's, and then adds the version that list handlers get besides the items.
KubernetesApi::GetListHandler recordList(Outcome& outcome)
{
   return [&outcome](const core::json::Array& items, const std::string& version) {
      recordArray(outcome)(items);
      outcome.version = version;
   };
}

// A deletion hands over no object, so a success moves the count alone and leaves the result text
// empty.
KubernetesApi::DeleteHandler recordDone(Outcome& outcome)
{
   return [&outcome]() { ++outcome.results; };
}

// Leaves the result count alone: a call that wrongly reported both a result and an error would
// show in both fields.
KubernetesApi::ErrorHandler recordError(Outcome& outcome)
{
   return [&outcome](const core::Error& error) { outcome.errors.push_back(error); };
}

// Writes one page of a list reply. The items are JSON text put between the brackets as they are,
// separated by commas, and the token goes in unescaped, so a caller with special characters must
// escape it first. An empty token leaves the "continue" member out, which marks the last page:
// page("{\"n\":1}", "") ends a list, while page("{\"n\":1}", "tok-a") promises another page.
std::string page(const std::string& items, const std::string& continueToken,
                 const std::string& version = "9")
{
   return "{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"" +
          version + "\"" +
          (continueToken.empty() ? std::string() : ",\"continue\":\"" + continueToken + "\"") +
          "},\"items\":[" + items + "]}";
}

// Runs a table of operations, each against a server of its own, and compares the complete request:
// method, target with its query, headers and, for a creation, the body.
TEST(KubernetesApiRestTest, EachOperationSendsItsMethodTargetAndHeaders)
{
   struct OperationCase
   {
      // Takes the client and the outcome as arguments because neither exists yet when the table is
      // built: the loop makes both afresh for each case.
      std::function<void(KubernetesApi&, Outcome&)> call;
      std::string method;
      std::string target;
      HttpReply reply;
   };
   core::json::Object job;
   job["kind"] = "Job";
   // The replies are chosen to count as success: 201 for the creations, and 404 for the pod's
   // deletion, since a pod that is gone already is a deletion done. The "limit=500" of the lists
   // is the last argument the fixture gives the client.
   const OperationCase cases[] = {
      {[](KubernetesApi& api, Outcome& o) { api.getJob("job-1", recordObject(o), recordError(o)); },
       "GET", "/apis/batch/v1/namespaces/jobs-ns/jobs/job-1",
       HttpReply::json(200, "{\"kind\":\"Job\"}")},
      {[](KubernetesApi& api, Outcome& o) {
          api.getService("service-1", recordObject(o), recordError(o));
       },
       "GET", "/api/v1/namespaces/jobs-ns/services/service-1", HttpReply::json(200, "{}")},
      {[](KubernetesApi& api, Outcome& o) {
          api.getPodMetrics("p", recordObject(o), recordError(o));
       },
       "GET", "/apis/metrics.k8s.io/v1beta1/namespaces/jobs-ns/pods/p", HttpReply::json(200, "{}")},
      {[job](KubernetesApi& api, Outcome& o) {
          api.createJob(job, recordObject(o), recordError(o));
       },
       "POST", "/apis/batch/v1/namespaces/jobs-ns/jobs",
       HttpReply::json(201, "{\"kind\":\"Job\"}")},
      {[job](KubernetesApi& api, Outcome& o) {
          api.createService(job, recordObject(o), recordError(o));
       },
       "POST", "/api/v1/namespaces/jobs-ns/services", HttpReply::json(201, "{}")},
      {[](KubernetesApi& api, Outcome& o) {
          api.deleteJob("job-1", recordDone(o), recordError(o));
       },
       "DELETE", "/apis/batch/v1/namespaces/jobs-ns/jobs/job-1", HttpReply::json(200, "{}")},
      {[](KubernetesApi& api, Outcome& o) { api.deletePod("p", recordDone(o), recordError(o)); },
       "DELETE", "/api/v1/namespaces/jobs-ns/pods/p?gracePeriodSeconds=0",
       HttpReply::json(404, "{}")},
      {[](KubernetesApi& api, Outcome& o) {
          api.deleteService("s", recordDone(o), recordError(o));
       },
       "DELETE", "/api/v1/namespaces/jobs-ns/services/s?gracePeriodSeconds=0",
       HttpReply::json(200, "{}")},
      {[](KubernetesApi& api, Outcome& o) { api.getNodes(recordArray(o), recordError(o)); }, "GET",
       "/api/v1/nodes?limit=500", HttpReply::json(200, page("", ""))},
      {[](KubernetesApi& api, Outcome& o) {
          api.getJobPods("job-1", recordArray(o), recordError(o));
       },
       "GET", "/api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1&limit=500",
       HttpReply::json(200, page("", ""))},
   };
   for (const OperationCase& c : cases)
   {
      // A new fixture per case means the request count starts at zero, so exactly one request and
      // the first one recorded both belong to this operation.
      KubernetesApiFixture fixture;
      fixture.server.enqueue(c.reply);
      Outcome outcome;
      c.call(*fixture.api, outcome);
      // The call above starts the work; its handlers run in here, so the outcome must not be read
      // earlier.
      fixture.runUntilDone();

      EXPECT_EQ(1, outcome.results) << c.target;
      EXPECT_TRUE(outcome.errors.empty()) << c.target;
      ASSERT_EQ(1u, fixture.server.requestCount()) << c.target;
      const test::http::RecordedRequest request = fixture.server.requests()[0];
      EXPECT_EQ(c.method, request.method);
      EXPECT_EQ(c.target, request.target);
      EXPECT_EQ("application/json", request.header("Content-Type")) << c.target;
      EXPECT_EQ(std::string("Bearer ") + test::kTestToken, request.header("Authorization"));
      // The Host header carries the port too, as the test server listens on a port of its own and
      // not on HTTP's default one.
      EXPECT_EQ("127.0.0.1:" + std::to_string(fixture.server.port()), request.header("Host"));
      EXPECT_EQ("close", request.header("Connection"));
      // Both creations in the table are given the same object, so one expected body serves for
      // them. It must arrive as written, with nothing added.
      if (c.method == "POST")
      {
         EXPECT_EQ("{\"kind\":\"Job\"}", request.body);
      }
   }
}

// After a failed creation the caller has to know whether a job may exist all the same. Each case
// plays one bad ending and checks which side of that line the error falls on.
TEST(KubernetesApiRestTest, ACreationIsUnknownWheneverTheServerMayHaveCreatedTheJob)
{
   const std::string job = R"({"kind":"Job","metadata":{"name":"j"}})";
   // Builds a Kubernetes Status reply: status(504, "Timeout") is an HTTP 504 with the body
   // {"kind":"Status","reason":"Timeout","code":504}. Code and reason are separate arguments
   // because the reason can decide a case that the code leaves open.
   auto status = [](int code, const std::string& reason) {
      return HttpReply::json(code, R"({"kind":"Status","reason":")" + reason + R"(","code":)" +
                                      std::to_string(code) + "}");
   };
   struct Case
   {
      const char* name;
      HttpReply reply;
      // none
      bool unknown;
   };
   // A 201 whose body is cut or unreadable is unknown, because the server has announced the
   // creation. The chunked body stops after 9 bytes, at {"kind":", and the other one delivers 38
   // of its promised 100 bytes. The two 409 cases show that the status code alone does not decide:
   // with the reason "ServerTimeout" the outcome is unknown, with "AlreadyExists" it is a plain
   // refusal.
   const Case cases[] = {
      {"reset after the write", HttpReply().end(test::http::Ending::Reset), true},
      {"201 cut in a chunked body",
       HttpReply::chunked(201).chunk(job.substr(0, 9)).end(test::http::Ending::Close), true},
      {"201 cut in a Content-Length body",
       HttpReply::raw("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n" + job), true},
      {"201 that is no object", HttpReply::json(201, "[]"), true},
      {"201 that is no JSON", HttpReply::json(201, "{\"kind\":"), true},
      {"200", HttpReply::json(200, "{}"), true},
      {"500", status(500, "InternalError"), true},
      {"502 from a gateway", HttpReply::json(502, "bad gateway"), true},
      {"503", status(503, "ServiceUnavailable"), true},
      {"504 Timeout", status(504, "Timeout"), true},
      {"a 4xx Status that says the server timed out", status(409, "ServerTimeout"), true},
      {"400", status(400, "BadRequest"), false},
      {"403", status(403, "Forbidden"), false},
      {"409", status(409, "AlreadyExists"), false},
      {"422", status(422, "Invalid"), false},
      {"429", status(429, "TooManyRequests"), false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      KubernetesApiFixture fixture;
      fixture.server.enqueue(c.reply);
      Outcome create;
      fixture.api->createJob(core::json::Object(), recordObject(create), recordError(create));
      fixture.runUntilDone();
      // Even the replies with status 201 or 200 must not reach the result handler, since none of
      // them brings a created job that can be read.
      EXPECT_EQ(0, create.results);
      ASSERT_EQ(1u, create.errors.size());
      EXPECT_EQ(c.unknown, isAnswerLost(create.errors[0])) << create.errors[0].asString();
   }

   // Refused before anything was written: the server cannot have acted.
   test::http::RefusingListener refusing;
   // The fixture cannot be used here, because it points its client at its own server, which
   // accepts connections. This client gets a context of its own and the port of a listener that
   // refuses them.
   boost::asio::io_context ioContext;
   boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(
      ioContext, "http://127.0.0.1:" + std::to_string(refusing.port()) + "/", test::kTestToken,
      "ns", true, "", 500);
   // An Error that tests false means success, so this asserts that the client was set up properly
   // and that the failure below comes from the connection.
   ASSERT_FALSE(api->initialize());
   Outcome create;
   api->createJob(core::json::Object(), recordObject(create), recordError(create));
   // Returns as soon as the context has no work left; the ten seconds are a bound for a call that
   // never ends.
   ioContext.run_for(std::chrono::seconds(10));
   ASSERT_EQ(1u, create.errors.size());
   EXPECT_FALSE(isAnswerLost(create.errors[0])) << create.errors[0].asString();
}

// Covers one refusal each for a read, a creation, a deletion and a list. Two of the replies are
// 2xx codes: 200 is not accepted for a creation, nor 202 for a deletion, so these end as errors
// just like the 404 and the 403.
TEST(KubernetesApiRestTest, RefusedStatusesReachTheErrorHandlerOnce)
{
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(404, "{\"kind\":\"Status\",\"code\":404}"));
   fixture.server.enqueue(HttpReply::json(200, "{}"));
   fixture.server.enqueue(HttpReply::json(202, "{}"));
   fixture.server.enqueue(HttpReply::json(403, "{}"));

   Outcome get, create, remove, list;
   fixture.api->getJob("gone", recordObject(get), recordError(get));
   // Each call is run to its end before the next one starts, which ties the four queued replies to
   // get, create, remove and list in that order.
   fixture.runUntilDone();
   fixture.api->createJob(core::json::Object(), recordObject(create), recordError(create));
   fixture.runUntilDone();
   fixture.api->deleteJob("j", recordDone(remove), recordError(remove));
   fixture.runUntilDone();
   fixture.api->getPodsAsync(recordList(list), recordError(list));
   fixture.runUntilDone();

   for (const Outcome* outcome : {&get, &create, &remove, &list})
   {
      EXPECT_EQ(0, outcome->results);
      ASSERT_EQ(1u, outcome->errors.size());
      EXPECT_EQ(EPROTO, outcome->errors[0].getCode());
   }
   // A missing object can be told from other failures by the error itself, although its code is
   // the same EPROTO as that of the other three.
   EXPECT_TRUE(isNotFound(get.errors[0]));
   EXPECT_EQ(
      "Error retrieving resource at /apis/batch/v1/namespaces/jobs-ns/jobs/gone: Not Found - "
      "{\"kind\":\"Status\",\"code\":404}",
      get.errors[0].getProperty("description"));
   // The list's error carries no reply status, even though the server sent 403; callers find the
   // refusal in the description instead. The target quoted there includes the query with the page
   // limit.
   EXPECT_EQ(0, replyStatus(list.errors[0]));
   EXPECT_EQ(
      "Error retrieving collection at /api/v1/namespaces/jobs-ns/pods?limit=500: Forbidden - {}",
      list.errors[0].getProperty("description"));
}

// Checks that the pages are joined in order and that each follow-up target is made from the list's
// first target. Were it made from the previous one, the third request would carry both tok-a and
// tok-b.
TEST(KubernetesApiRestTest, ListsFollowContinueTokensFromTheirOwnTarget)
{
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1},{\"n\":2}", "tok-a")));
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":3}", "tok-b")));
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":4}", "")));

   Outcome outcome;
   fixture.api->getJobPods("job-1", recordArray(outcome), recordError(outcome));
   fixture.runUntilDone();

   // Three pages, but one result: the handler is called once, after the page without a token.
   EXPECT_EQ(1, outcome.results);
   EXPECT_TRUE(outcome.errors.empty());
   EXPECT_EQ("[{\"n\":1},{\"n\":2},{\"n\":3},{\"n\":4}]", outcome.result);
   const std::string base =
      "/api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1&limit=500";
   const std::vector<test::http::RecordedRequest> requests = fixture.server.requests();
   ASSERT_EQ(3u, requests.size());
   EXPECT_EQ(base, requests[0].target);
   EXPECT_EQ(base + "&continue=tok-a", requests[1].target);
   EXPECT_EQ(base + "&continue=tok-b", requests[2].target);
}

// A list read page by page hands each page on as it comes and holds none:
// the result brings only the first page's version.
TEST(KubernetesApiRestTest, AListByPageHandsOnEachPageAndEndsWithItsVersionAlone)
{
   KubernetesApiFixture fixture;
   // The three pages give the versions 7, 8 and 9, all different, so that the check at the end can
   // tell which page the reported version came from.
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1},{\"n\":2}", "tok-a", "7")));
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":3}", "tok-b", "8")));
   fixture.server.enqueue(HttpReply::json(200, page("", "", "9")));

   std::vector<std::string> pages;
   Outcome outcome;
   // The third argument takes the pages as they arrive. With it the result handler still marks the
   // end of the list, but the items it gets are an empty array.
   fixture.api->getPodsAsync(
      recordList(outcome), recordError(outcome),
      [&pages](const core::json::Array& items) { pages.push_back(items.write()); });
   fixture.runUntilDone();

   // The last page has no items and is handed on all the same, as "[]", so a page handler must
   // accept an empty array.
   EXPECT_EQ((std::vector<std::string>{"[{\"n\":1},{\"n\":2}]", "[{\"n\":3}]", "[]"}), pages);
   EXPECT_EQ(1, outcome.results);
   EXPECT_EQ("[]", outcome.result);
   EXPECT_EQ("7", outcome.version);
   EXPECT_TRUE(outcome.errors.empty());
}

// A list is all or nothing: the item of the good first page is not handed over as a partial result
// when the second page fails.
TEST(KubernetesApiRestTest, AFailingPageEndsTheListWithOneError)
{
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1}", "tok-a")));
   // A null in place of the items is a read error and not an empty list. Taking it for an empty
   // page would make a broken answer look like a complete list.
   fixture.server.enqueue(HttpReply::json(200, "{\"metadata\":{},\"items\":null}"));

   Outcome outcome;
   fixture.api->getServicesAsync(recordList(outcome), recordError(outcome));
   fixture.runUntilDone();

   EXPECT_EQ(0, outcome.results);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ("JsonReadError", outcome.errors[0].getName());
   // The failing page is not asked for again, and nothing is requested after it.
   EXPECT_EQ(2u, fixture.server.requestCount());
}

// There is no run of the fixture's context in this test: the synchronous calls do their own
// waiting, and their outcome is complete on return.
TEST(KubernetesApiRestTest, SynchronousListsReturnAfterTheirLastPageOnTheCallingThread)
{
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1}", "next", "41")));
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":2}", "", "42")));

   // Kept to show that the result handler runs on the thread that made the call, so a caller needs
   // no locking around what its handler touches on that thread.
   const std::thread::id caller = std::this_thread::get_id();
   Outcome outcome;
   fixture.api->getJobs(
      [&](const core::json::Array& items, const std::string& version) {
         EXPECT_EQ(caller, std::this_thread::get_id());
         recordList(outcome)(items, version);
      },
      recordError(outcome));
   // The pages of one list are read at its first page's version.
   EXPECT_EQ("41", outcome.version);

   EXPECT_EQ(1, outcome.results);
   EXPECT_EQ("[{\"n\":1},{\"n\":2}]", outcome.result);
   // The second recorded request is the follow-up page; a synchronous list follows continue tokens
   // with the same targets as an asynchronous one.
   EXPECT_EQ("/apis/batch/v1/namespaces/jobs-ns/jobs?limit=500&continue=next",
             fixture.server.requests().at(1).target);

   // A connection failure of a synchronous call reaches its error handler.
   fixture.server.setDefaultReply(HttpReply::raw("").end(test::http::Ending::Reset));
   Outcome failed;
   // The two queued replies are used up by now, so this list's first request gets the default
   // reply, a reset connection, and the list ends with an error instead of waiting on.
   fixture.api->getPods(recordList(failed), recordError(failed));
   EXPECT_EQ(0, failed.results);
   ASSERT_EQ(1u, failed.errors.size());
   // The watcher tells an outage from a server that answers badly by this.
   EXPECT_TRUE(isNoAnswer(failed.errors[0])) << failed.errors[0].asString();
}

// Interrupts the synchronous calls from inside a result handler, the moment when a call could end
// twice: once with its answer and once as cancelled. The answer has already come, so it must be
// the only ending.
TEST(KubernetesApiRestTest, AStopAfterTheAnswerOfASynchronousListCallsOnlyItsResultHandler)
{
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1}", "")));

   Outcome outcome;
   // Captures from the ERROR level up and before the call is made, so that any complaint about the
   // interrupted list would be in here.
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   fixture.api->getJobs(
      [&](const core::json::Array& items, const std::string& version) {
         // The outcome is recorded before the stop is asked for, so the result is already counted
         // when the interruption takes effect.
         recordList(outcome)(items, version);
         // The stop arrives while the answer is being handled.
         fixture.api->interruptSyncCalls();
      },
      recordError(outcome));
   EXPECT_EQ(1, outcome.results);
   EXPECT_TRUE(outcome.errors.empty());
   // Nor is the stop logged as a failure of the list: the next call hears it.
   EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());

   // Later synchronous lists are refused, each with one error.
   Outcome refused;
   // The interruption lasts beyond the call it arrived in. This list ends with ECANCELED without
   // reaching the server, which is why the request count below is still 1.
   fixture.api->getPods(recordList(refused), recordError(refused));
   EXPECT_EQ(0, refused.results);
   ASSERT_EQ(1u, refused.errors.size());
   EXPECT_EQ(ECANCELED, refused.errors[0].getCode());
   EXPECT_EQ(1u, fixture.server.requestCount());
}

// A list whose server never gives its last page, or gives a page larger
// than the page limit, ends with one error that says which list and why.
TEST(KubernetesApiRestTest, ListsThatDoNotEndOrHaveOversizedPagesFailOnceWithinTheirLimits)
{
   // Besides the way the server misbehaves, a case gives the exact number of requests: it shows
   // that the client stopped at the page where the trouble could first be known, neither earlier
   // nor later.
   struct Case
   {
      const char* name;
      std::function<void(test::http::HttpTestServer&)> serve;
      std::size_t requests;
      int code;
      std::string description;
   };
   const std::string jobs = "/apis/batch/v1/namespaces/jobs-ns/jobs";
   // One item takes 40,971 bytes and fits within the 65,536 set below. Two of them take more than
   // 81,942, so the page is too large although neither item is.
   const std::string bigItem = "{\"data\":\"" + std::string(40 * 1024, 'x') + "\"}";
   const std::string bigPage = page(bigItem + "," + bigItem, "");
   // The text is compared in full. It names the list by its path, the limit in bytes and the
   // setting to change, together with its present value of 500.
   const std::string tooLarge = "A page of the jobs list at " + jobs +
                                " is larger than the page limit of 65536 bytes; a smaller "
                                "fetch-limit (now 500) makes smaller pages";
   // The first two cases are lists without an end, caught by a repeated token or by the number of
   // pages; the last two are single pages over the size limit, with and without a length announced
   // in advance.
   const std::vector<Case> cases = {
      {"the same token again",
       [](test::http::HttpTestServer& server) {
          // The tokens run tok-a, tok-b, tok-a. The repeat on page 3 is not the token of the page
          // just before, so it is found only by comparing with all earlier tokens, and the list
          // stops after 3 requests.
          server.enqueue(HttpReply::json(200, page("{\"n\":1}", "tok-a")));
          server.enqueue(HttpReply::json(200, page("{\"n\":2}", "tok-b")));
          server.setDefaultReply(HttpReply::json(200, page("{\"n\":3}", "tok-a")));
       },
       3, EPROTO,
       "The jobs list at " + jobs +
          " does not end: page 3 gave a continue token that an earlier page gave"},
      {"a fresh token on every page",
       [](test::http::HttpTestServer& server) {
          // Each request comes on a connection of its own, so the connection's number makes a
          // token that no earlier page gave. The check for repeats then never applies, and the
          // limit of 8 pages has to end the list.
          server.setHandler([](const test::http::RecordedRequest& request,
                               const std::shared_ptr<test::http::ResponseStream>& stream) {
             stream->play(HttpReply::json(
                200, page("{\"n\":1}", "tok-" + std::to_string(request.connection))));
          });
       },
       8, EPROTO,
       "The jobs list at " + jobs +
          " did not end within 8 pages: each of them gave a continue "
          "token"},
      {"a page over the limit by its length",
       [&](test::http::HttpTestServer& server) {
          // The first page is small and the second too large, which shows that the limit holds for
          // each page and that later pages are measured too.
          server.enqueue(HttpReply::json(200, page("{\"n\":1}", "tok-a")));
          server.enqueue(HttpReply::json(200, bigPage));
       },
       2, EMSGSIZE, tooLarge},
      {"a chunked page over the limit",
       [&](test::http::HttpTestServer& server) {
          // A chunked reply announces no total length, so the limit must be applied to the bytes
          // as they come. The first 50,000 are still within 65,536; the second chunk goes past it.
          server.enqueue(HttpReply::chunked(200)
                            .chunk(bigPage.substr(0, 50000))
                            .chunk(bigPage.substr(50000))
                            .last());
       },
       1, EMSGSIZE, tooLarge},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      KubernetesApiFixture fixture;
      KubernetesApi::ListLimits limits;
      // Far below the defaults checked at the end, so that the cases reach both limits with small
      // replies. They are set before the call, so that the list is read under them from its first
      // page.
      limits.pageBodySize = 64 * 1024;
      limits.pages = 8;
      fixture.api->setListLimits(limits);
      c.serve(fixture.server);

      Outcome outcome;
      fixture.api->getJobs(recordList(outcome), recordError(outcome));

      EXPECT_EQ(0, outcome.results);
      ASSERT_EQ(1u, outcome.errors.size());
      EXPECT_EQ(c.code, outcome.errors[0].getCode()) << outcome.errors[0].asString();
      EXPECT_EQ(c.description, outcome.errors[0].getProperty("description"));
      // A list that fails by its own fault is no outage of the server.
      EXPECT_FALSE(isNoAnswer(outcome.errors[0]));
      EXPECT_EQ(c.requests, fixture.server.requestCount());
   }

   // The default limits: 64 MiB a page and 10,000 pages.
   KubernetesApiFixture fixture;
   EXPECT_EQ(64u * 1024 * 1024, fixture.api->getListLimits().pageBodySize);
   EXPECT_EQ(10000u, fixture.api->getListLimits().pages);
}

// The service lookup is a list by label reduced to one object, so "no service" is an ordinary
// result and not an error.
TEST(KubernetesApiRestTest, JobServicesAreTheFirstMatchOrAnEmptyObject)
{
   KubernetesApiFixture fixture;
   // Two services match here; the first is handed over and {"x":2} is dropped without an error.
   fixture.server.enqueue(
      HttpReply::json(200, page("{\"metadata\":{\"name\":\"s1\"}},{\"x\":2}", "")));
   fixture.server.enqueue(HttpReply::json(200, page("", "")));

   Outcome found, none;
   fixture.api->getJobServiceSync("job-1", recordObject(found), recordError(found));
   fixture.api->getJobServiceSync("job-2", recordObject(none), recordError(none));

   EXPECT_EQ("{\"metadata\":{\"name\":\"s1\"}}", found.result);
   // An empty object stands for no match. Callers must look inside the object to learn whether
   // there is a service, as the result handler is called either way.
   EXPECT_EQ("{}", none.result);
   EXPECT_EQ("/api/v1/namespaces/jobs-ns/services?labelSelector=job-name=job-2&limit=500",
             fixture.server.requests().at(1).target);
}

// Answers a job's composite deletion: the batch Job's deletion, the service
// list, the pod list and each pod's deletion, by target.
void serveDeletion(KubernetesApiFixture& fixture, int jobStatus, const std::string& services,
                   const std::string& pods, const std::set<std::string>& failingPods)
{
   // Captures by value because the handler runs later, when requests arrive: the texts and the set
   // passed in as temporaries are gone by then.
   fixture.server.setHandler([=](const test::http::RecordedRequest& request,
                                 const std::shared_ptr<test::http::ResponseStream>& stream) {
      // Works on the path without the query, so selectors, limits and grace periods in a target do
      // not affect which answer is chosen.
      const std::string path = request.path();
      if (path == "/apis/batch/v1/namespaces/jobs-ns/jobs/job-1")
         stream->play(HttpReply::json(jobStatus, "{}"));
      else if (path == "/api/v1/namespaces/jobs-ns/services" && request.method == "GET")
         stream->play(HttpReply::json(200, page(services, "")));
      else if (path == "/api/v1/namespaces/jobs-ns/pods" && request.method == "GET")
         stream->play(HttpReply::json(200, page(pods, "")));
      else
      {
         // What is left are deletions by name. The last segment is the name, so ".../pods/p1"
         // gives "p1", which is answered 500 if it is in the failing set. A service's deletion
         // comes here as well and succeeds unless its name is listed.
         const std::string name = path.substr(path.rfind('/') + 1);
         stream->play(HttpReply::json(failingPods.count(name) ? 500 : 200, "{}"));
      }
   });
}

// Gives the requests in the order the server recorded them, as method and path without the query,
// for instance "DELETE /api/v1/namespaces/jobs-ns/pods/p1". Tests that care about the query look
// at the target itself.
std::vector<std::string> targetsOf(const KubernetesApiFixture& fixture)
{
   std::vector<std::string> targets;
   for (const test::http::RecordedRequest& request : fixture.server.requests())
      targets.push_back(request.method + " " + request.path());
   return targets;
}

// The body of the recorded deletion of the batch Job.
core::json::Object jobDeletionOptions(const KubernetesApiFixture& fixture)
{
   // Stays empty if no such deletion was recorded, and the callers' checks of its members then
   // fail.
   core::json::Object options;
   for (const test::http::RecordedRequest& request : fixture.server.requests())
   {
      // The slashes on both sides matter: the namespace "jobs-ns" is in every one of these paths,
      // but "/jobs-ns/" does not contain "/jobs/", so deletions of pods and services are passed
      // over.
      if (request.method == "DELETE" && request.path().find("/jobs/") != std::string::npos)
      {
         EXPECT_FALSE(options.parse(request.body)) << request.body;
      }
   }
   return options;
}

// Follows a deletion by name alone. Without a uid the client has to list the services to find the
// one to delete, and then lists the pods and deletes each of them.
TEST(KubernetesApiRestTest, AFullDeletionRemovesJobServiceAndEveryPod)
{
   const std::string pods = "{\"metadata\":{\"name\":\"p1\"}},{\"metadata\":{\"name\":\"p2\"}},"
                            "{\"metadata\":{\"name\":\"p3\"}}";
   KubernetesApiFixture fixture;
   // The batch Job is gone already: its service and pods still go.
   serveDeletion(fixture, 404, "{\"metadata\":{\"name\":\"svc-1\"}}", pods, {});

   Outcome outcome;
   fixture.api->fullyDeleteJob("job-1", recordDone(outcome), recordError(outcome));
   fixture.runUntilDone();

   EXPECT_EQ(1, outcome.results);
   EXPECT_TRUE(outcome.errors.empty());
   std::vector<std::string> targets = targetsOf(fixture);
   // Seven requests: the Job's deletion, the service list, the service's deletion, the pod list
   // and three pod deletions.
   ASSERT_EQ(7u, targets.size());
   EXPECT_EQ("DELETE /apis/batch/v1/namespaces/jobs-ns/jobs/job-1", targets[0]);
   EXPECT_EQ("GET /api/v1/namespaces/jobs-ns/services", targets[1]);
   EXPECT_EQ("DELETE /api/v1/namespaces/jobs-ns/services/svc-1", targets[2]);
   EXPECT_EQ("GET /api/v1/namespaces/jobs-ns/pods", targets[3]);
   // The first four requests depend on one another and have a fixed order. The pod deletions may
   // arrive in any order, so just that part is sorted before it is compared.
   std::sort(targets.begin() + 4, targets.end());
   EXPECT_EQ("DELETE /api/v1/namespaces/jobs-ns/pods/p1", targets[4]);
   EXPECT_EQ("DELETE /api/v1/namespaces/jobs-ns/pods/p3", targets[6]);
   // Without a uid, no precondition; the pods are asked to go with the Job
   // all the same, which for batch/v1 the server's default would leave.
   core::json::Object options = jobDeletionOptions(fixture);
   EXPECT_EQ("DeleteOptions", options["kind"].getString());
   EXPECT_EQ("v1", options["apiVersion"].getString());
   EXPECT_EQ("Background", options["propagationPolicy"].getString());
   EXPECT_FALSE(options.hasMember("preconditions")) << options.write();
}

// With the Kubernetes job's uid, the Job, its Service and its pods are those
// of that uid, also when the name is another Job's by now (409): that Job is
// left alone and the deletion completes.
TEST(KubernetesApiRestTest, AFullDeletionByUidChoosesWhatThatJobOwns)
{
   // Accepted, already gone, and refused because the uid does not match: all three mean that the
   // Job with this uid needs no further deletion, so all must lead to the same four requests.
   const int statuses[] = {200, 404, 409};
   for (int status : statuses)
   {
      SCOPED_TRACE(status);
      test::ScopedLogCapture capture(core::log::LogLevel::INFO);
      KubernetesApiFixture fixture;
      // The service list is left empty on purpose: with a uid the service's name is made from it,
      // "service-u-1", and no list is asked for. That is why there are four requests and not five.
      serveDeletion(fixture, status, "", "{\"metadata\":{\"name\":\"p1\"}}", {});
      Outcome outcome;
      fixture.api->fullyDeleteJob("job-1", recordDone(outcome), recordError(outcome),
                                  KubernetesApi::Order(), "u-1");
      fixture.runUntilDone();

      EXPECT_EQ(1, outcome.results);
      EXPECT_TRUE(outcome.errors.empty());
      const std::vector<test::http::RecordedRequest> requests = fixture.server.requests();
      ASSERT_EQ(4u, requests.size());
      EXPECT_EQ("DELETE /apis/batch/v1/namespaces/jobs-ns/jobs/job-1",
                requests[0].method + " " + requests[0].path());
      EXPECT_EQ("DELETE /api/v1/namespaces/jobs-ns/services/service-u-1?gracePeriodSeconds=0",
                requests[1].method + " " + requests[1].target);
      // The pods are selected by the uid of their controller and not by the job's name, so the
      // pods of a newer Job with the same name are not among them.
      EXPECT_EQ("GET /api/v1/namespaces/jobs-ns/pods?labelSelector=controller-uid=u-1&limit=500",
                requests[2].method + " " + requests[2].target);
      EXPECT_EQ("DELETE /api/v1/namespaces/jobs-ns/pods/p1",
                requests[3].method + " " + requests[3].path());
      core::json::Object options = jobDeletionOptions(fixture);
      // The uid goes out as a precondition of the deletion, which makes the server answer 409
      // instead of deleting another Job that has taken the name.
      EXPECT_EQ("u-1", options["preconditions"].getObject()["uid"].getString()) << options.write();
      EXPECT_EQ("Background", options["propagationPolicy"].getString());
      // Compares two truths, so the line must be logged for 409 and must be absent for 200 and
      // 404.
      EXPECT_EQ(status == 409, capture.contains("Job job-1 is gone: a Job of that name now is "
                                                "another one, which is left alone"));
   }

   // A refusal deletes nothing else.
   KubernetesApiFixture fixture;
   // A 403 leaves the Job in place, so its service and pods must stay too: the one request
   // recorded is the refused deletion.
   serveDeletion(fixture, 403, "", "{\"metadata\":{\"name\":\"p1\"}}", {});
   Outcome outcome;
   fixture.api->fullyDeleteJob("job-1", recordDone(outcome), recordError(outcome),
                               KubernetesApi::Order(), "u-1");
   fixture.runUntilDone();
   EXPECT_EQ(0, outcome.results);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(1u, fixture.server.requestCount());
}

// A Job deletion answered as timed out (or with any answer that the server
// may still act on) is sent again as it was, and the second answer settles
// it: taken, gone, or the name another Job's is done; a second failure
// leaves it unsettled.
TEST(KubernetesApiRestTest, AJobDeletionWhoseAnswerIsLostIsSettledByTheSameDeletionSentAgain)
{
   // The answer to the first deletion in all cases: the server gave up waiting, and the Job may or
   // may not be deleted.
   const HttpReply timedOut = HttpReply::json(
      504, R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
           R"("reason":"Timeout","message":"request did not complete","code":504})");
   struct Case
   {
      const char* name;
      // The answer to the repeated deletion. It decides the case, since the first answer is the
      // same throughout.
      HttpReply second;
      bool taken;
      const char* logged; // at INFO, when taken
   };
   // The two expected log texts that end in "(" are beginnings, followed in the log by details
   // that the test leaves open. For an unsettled deletion the text is empty, and its absence is
   // checked separately.
   const std::vector<Case> cases = {
      {"taken", HttpReply::json(200, R"({"kind":"Status","status":"Success"})"), true,
       "Job job-1 is gone or being deleted: the answer to its deletion was lost ("},
      {"gone", HttpReply::json(404, R"({"kind":"Status","reason":"NotFound","code":404})"), true,
       "Job job-1 is gone or being deleted: the answer to its deletion was lost ("},
      {"the name is another Job's",
       HttpReply::json(409, R"({"kind":"Status","reason":"Conflict","code":409})"), true,
       "and a Job of that name now is another one, which is left alone"},
      {"timed out too", timedOut, false, ""},
      {"refused", HttpReply::json(403, R"({"kind":"Status","reason":"Forbidden","code":403})"),
       false, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::ScopedLogCapture capture(core::log::LogLevel::INFO);
      KubernetesApiFixture fixture;
      // Shared with the handler because this variable is declared after the fixture and so
      // destroyed before it. The handler's own share keeps the count alive for as long as the
      // server holds the handler.
      auto jobDeletions = std::make_shared<std::atomic<int>>(0);
      // Counts deletions of the Job alone, so the first gets the timeout and a later one the
      // case's own answer, whatever other requests come between. Pod lists are empty, which leaves
      // no pods to delete.
      fixture.server.setHandler(
         [&c, &timedOut, jobDeletions](const test::http::RecordedRequest& request,
                                       const std::shared_ptr<test::http::ResponseStream>& stream) {
            const std::string path = request.path();
            if (path == "/apis/batch/v1/namespaces/jobs-ns/jobs/job-1")
               stream->play(++*jobDeletions == 1 ? timedOut : c.second);
            else if (request.method == "GET")
               stream->play(HttpReply::json(200, page("", "")));
            else
               stream->play(HttpReply::json(200, "{}"));
         });
      Outcome outcome;
      fixture.api->fullyDeleteJob("job-1", recordDone(outcome), recordError(outcome),
                                  KubernetesApi::Order(), "u-1");
      fixture.runUntilDone();

      const std::vector<test::http::RecordedRequest> requests = fixture.server.requests();
      // Makes sure that there are two requests before the loop below reads them by index.
      ASSERT_LE(2u, requests.size());
      for (size_t i = 0; i < 2; ++i)
      {
         EXPECT_EQ("DELETE /apis/batch/v1/namespaces/jobs-ns/jobs/job-1",
                   requests[i].method + " " + requests[i].path());
         core::json::Object options;
         ASSERT_FALSE(options.parse(requests[i].body)) << requests[i].body;
         // The repeated deletion carries the same uid as the first. Without it, a Job created
         // under the same name in the meantime would be deleted by the second attempt.
         EXPECT_EQ("u-1", options["preconditions"].getObject()["uid"].getString())
            << options.write();
         EXPECT_EQ("Background", options["propagationPolicy"].getString());
      }
      if (c.taken)
      {
         // The lost first answer is not reported to the caller once the second one has settled the
         // matter.
         EXPECT_EQ(1, outcome.results);
         EXPECT_TRUE(outcome.errors.empty());
         // What the Job owned goes after it: its Service, then its pods (none).
         EXPECT_EQ(4u, requests.size()) << testing::PrintToString(targetsOf(fixture));
         const std::vector<std::string> lines = capture.lines();
         // Exactly one line, so that the log tells of the settled deletion once and not once for
         // each attempt.
         EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(),
                                    [&c](const std::string& line) {
                                       return line.find(c.logged) != std::string::npos;
                                    }))
            << testing::PrintToString(lines);
         continue;
      }
      EXPECT_EQ(0, outcome.results);
      ASSERT_EQ(1u, outcome.errors.size());
      // The first deletion may still be carried out.
      EXPECT_TRUE(isAnswerLost(outcome.errors[0])) << outcome.errors[0].asString();
      // The one error joins both failures: the description goes on after the first with what the
      // second attempt met, so neither is lost.
      EXPECT_NE(std::string::npos, outcome.errors[0]
                                      .getProperty("description")
                                      .find("; sent again, the deletion failed too ("))
         << outcome.errors[0].asString();
      // Nothing beyond the two deletions goes out. While it is unsettled whether the Job is gone,
      // its service and pods are left alone.
      EXPECT_EQ(2u, requests.size()) << testing::PrintToString(targetsOf(fixture));
      EXPECT_FALSE(capture.contains("the answer to its deletion was lost"));
   }
}

// Deleting a job's pods means one list and then a deletion per pod, whose answers have to be
// gathered into a single ending, whether there are no pods, some failures or none.
TEST(KubernetesApiRestTest, PodDeletionsCompleteOnceOrReportOneFailure)
{
   {
      KubernetesApiFixture fixture;
      serveDeletion(fixture, 200, "", "", {});
      Outcome noPods;
      // With no pods there is no deletion whose answer could end the call, so it must complete
      // from the empty list itself, after one request.
      fixture.api->deleteJobPods("job-1", recordDone(noPods), recordError(noPods));
      fixture.runUntilDone();
      EXPECT_EQ(1, noPods.results);
      EXPECT_EQ(1u, fixture.server.requestCount());
   }

   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   KubernetesApiFixture fixture;
   // The first and the last pod fail and the middle one succeeds, so there are two failures to be
   // reduced to one error, and a success that must not be taken for the ending.
   serveDeletion(fixture, 200, "",
                 "{\"metadata\":{\"name\":\"p1\"}},{\"metadata\":{\"name\":\"p2\"}},"
                 "{\"metadata\":{\"name\":\"p3\"}}",
                 {"p1", "p3"});
   Outcome outcome;
   fixture.api->deleteJobPods("job-1", recordDone(outcome), recordError(outcome));
   fixture.runUntilDone();

   EXPECT_EQ(0, outcome.results);
   ASSERT_EQ(1u, outcome.errors.size());
   EXPECT_EQ(EPROTO, outcome.errors[0].getCode());
   // The list and all three deletions: a failing pod does not keep the others from being deleted.
   EXPECT_EQ(4u, fixture.server.requestCount());
   // The second failure is only logged.
   EXPECT_TRUE(capture.contains("Invalid status retruned for delete resource from "));
}

TEST(KubernetesApiRestTest, TheTokenIsInNoLogLineEvenAtDebug)
{
   // Set up before the fixture, so that lines logged while the client is created and initialized
   // are searched for the token as well.
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   KubernetesApiFixture fixture;
   fixture.server.enqueue(HttpReply::json(200, "{\"kind\":\"Job\"}"));
   fixture.server.enqueue(HttpReply::json(500, "{}"));
   fixture.server.enqueue(HttpReply::json(200, page("{}", "")));

   Outcome get, create, list;
   // These two calls are under way together and may be answered in either order. That does no
   // harm, because this test looks at the log and not at the outcomes.
   fixture.api->getJob("job-1", recordObject(get), recordError(get));
   fixture.api->createJob(core::json::Object(), recordObject(create), recordError(create));
   fixture.runUntilDone();
   fixture.api->getPodsAsync(recordList(list), recordError(list));
   fixture.runUntilDone();

   // These three checks show that debug lines about replies were really written. Without them the
   // search for the token would also pass on an empty log.
   EXPECT_TRUE(capture.contains("Received get resource response from "));
   EXPECT_TRUE(capture.contains("Received post resource response from "));
   EXPECT_TRUE(capture.contains("Received get collection response from "));
   for (const std::string& line : capture.lines())
      EXPECT_EQ(std::string::npos, line.find(test::kTestToken)) << line;
}

// A request target that server text cannot have bent: no byte a request line
// cannot hold, no "." or ".." segment, no fragment.
void expectPlainTarget(const std::string& target)
{
   for (char c : target)
   {
      // The cast gives bytes above 0x7f their value from 128 to 255 also where char is signed.
      // Allowed is 0x21 to 0x7e, which leaves out the space that would end the target in a request
      // line.
      const unsigned char byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(byte > 0x20 && byte < 0x7f) << core::string_utils::quoteUntrustedText(target);
   }
   // Dots matter in the path alone, so the query is cut off. For a target without "?" the search
   // gives npos, and substr then takes the whole of it.
   const std::string path = target.substr(0, target.find('?'));
   // The added slash lets a segment at the very end match too: "/jobs/.." becomes "/jobs/../" and
   // is found.
   EXPECT_EQ(std::string::npos, (path + "/").find("/../")) << target;
   EXPECT_EQ(std::string::npos, (path + "/").find("/./")) << target;
   EXPECT_EQ(std::string::npos, target.find('#')) << target;
}

// Texts that would change a request if they went into it as they are: by leaving the path,
// starting a query or fragment, or ending the line and adding a header or a second request. The
// text with "%2F" is already encoded and so tests that its percent signs are encoded again. The
// one with a zero byte needs its length of 9 given, or the string would stop after "nul".
const std::string kHostileTexts[] = {
   "../../../api/v1/namespaces/kube-system/secrets/x",
   "..",
   ".",
   "a?b#c",
   "%2F..%2Fsecrets",
   "a b",
   "v\r\nX-Injected: yes",
   "tok HTTP/1.1\r\nX-Smuggled: yes\r\n\r\nGET /smuggled",
   std::string("nul\0after", 9),
   "\xFF\xFE",
};

// Names become path segments or selectors, and the client refuses a malformed one instead of
// encoding it. The table holds eleven calls that take a name first, and each is tried with all ten
// texts.
TEST(KubernetesApiRestTest, ServerNamesThatKubernetesNeverGivesAreRefusedBeforeAnyRequest)
{
   using Call = std::function<void(KubernetesApi&, const std::string&, Outcome&)>;
   const Call calls[] = {
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.getJob(n, recordObject(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.getService(n, recordObject(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.getPodMetrics(n, recordObject(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.getJobPods(n, recordArray(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.getJobService(n, recordObject(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.deleteJob(n, recordDone(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.deletePod(n, recordDone(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.deleteService(n, recordDone(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.fullyDeleteJob(n, recordDone(o), recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.execPod(
            n, "id", [&o]() { ++o.results; }, recordError(o));
      },
      [](KubernetesApi& api, const std::string& n, Outcome& o) {
         api.writeStdinToPod(
            n, "x", [&o]() { ++o.results; }, recordError(o));
      },
   };
   // One fixture serves for all calls: since no request may go out, the count checked at the end
   // covers every combination at once.
   KubernetesApiFixture fixture;
   for (const std::string& name : kHostileTexts)
   {
      for (std::size_t i = 0; i < sizeof(calls) / sizeof(calls[0]); ++i)
      {
         Outcome outcome;
         calls[i](*fixture.api, name, outcome);
         // Refused after the call, never inside it.
         EXPECT_TRUE(outcome.errors.empty());
         // The refusal is delivered by the I/O context like any other ending, so a caller's
         // handler is not entered while the caller is still inside the call.
         fixture.runUntilDone();
         EXPECT_EQ(0, outcome.results) << i;
         ASSERT_EQ(1u, outcome.errors.size()) << i;
         EXPECT_EQ(EINVAL, outcome.errors[0].getCode());
         // A position of 0 means that the description begins with these words, and not merely that
         // it contains them.
         EXPECT_EQ(0u, outcome.errors[0].getProperty("description").find("Invalid Kubernetes "));
      }
      // The synchronous form has no later moment to report in: its error must be there on return,
      // without a run of the context.
      Outcome synchronous;
      fixture.api->getJobPodsSync(name, recordArray(synchronous), recordError(synchronous));
      EXPECT_EQ(1u, synchronous.errors.size());
   }
   EXPECT_EQ(0u, fixture.server.requestCount());
}

// Unlike names, these values are the server's own to choose and must be sent back unchanged, so
// they are encoded and not refused, however odd they are.
TEST(KubernetesApiRestTest, ContinueTokensAndResourceVersionsGoOutAsEncodedQueryValues)
{
   for (const std::string& text : kHostileTexts)
   {
      KubernetesApiFixture fixture;
      // The page helper inserts the token as it is, so it is escaped here. The client's JSON
      // parser then gives back the original text, control characters included.
      const std::string escaped = core::string_utils::jsonLiteralEscape(text);
      fixture.server.enqueue(HttpReply::json(200, page("{\"n\":1}", escaped)));
      fixture.server.enqueue(HttpReply::json(200, page("{\"n\":2}", "")));
      fixture.server.enqueue(HttpReply::json(200, "{}"));

      Outcome list, watch;
      fixture.api->getJobPods("job-1", recordArray(list), recordError(list));
      fixture.runUntilDone();
      // The text serves as the resource version here, which sends it through a second place where
      // server text enters a query. The watch takes the third queued reply.
      KubernetesApi::StreamHandle handle = fixture.api->watchPods(
         boost::none, text, [](const core::json::Object&) {}, recordError(watch));
      fixture.runUntilDone();

      EXPECT_EQ(1, list.results);
      EXPECT_TRUE(list.errors.empty());
      const std::vector<test::http::RecordedRequest> requests = fixture.server.requests();
      ASSERT_EQ(3u, requests.size()) << "one request each, none smuggled";
      for (const test::http::RecordedRequest& request : requests)
      {
         expectPlainTarget(request.target);
         // Had a line break come through, the rest of the text would have been read as a header of
         // this name; an empty value means that there is none.
         EXPECT_EQ("", request.header("X-Injected"));
         EXPECT_EQ("", request.header("X-Smuggled"));
      }
      const std::string encoded = core::http::util::percentEncode(text);
      EXPECT_EQ("/api/v1/namespaces/jobs-ns/pods?labelSelector=job-name=job-1&limit=500&continue=" +
                   encoded,
                requests[1].target);
      EXPECT_EQ("/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&"
                "resourceVersion=" +
                   encoded,
                requests[2].target);
      // Decoding gives the original bytes back, so the encoding loses nothing and the server would
      // recognize its own token or version.
      EXPECT_EQ(text, core::http::util::urlDecode(encoded));
   }
}

TEST(KubernetesApiRestTest, AnErrorPageThatEchoesTheRequestShowsNoTokenInLogOrError)
{
   // Shaped like an error page that repeats the request it got, with the Authorization header on a
   // line of its own, so it carries both the token and line breaks into whatever quotes it.
   const std::string echo = std::string("<pre>GET /apis HTTP/1.1\r\nAuthorization: Bearer ") +
                            test::kTestToken + "\r\nHost: k8s\r\n\r\n</pre>";
   // Both levels are tried because they log different amounts: at DEBUG the received bodies are
   // written out as well, a further way for the token to reach the log.
   for (core::log::LogLevel level : {core::log::LogLevel::INFO, core::log::LogLevel::DEBUG})
   {
      test::ScopedLogCapture capture(level);
      KubernetesApiFixture fixture;
      fixture.server.enqueue(HttpReply::json(500, echo));
      // A 200 whose body is no JSON: this error comes from reading the reply and not from its
      // status, which is another path by which the page's text gets into an error.
      fixture.server.enqueue(HttpReply::json(200, echo));
      fixture.server.enqueue(HttpReply::json(
         403, std::string("{\"kind\":\"Status\",\"reason\":\"Forbidden\",\"message\":"
                          "\"Bearer ") +
                 test::kTestToken + "\"}"));

      Outcome refused, broken, status;
      // One call at a time: the server answers in the order the requests
      // arrive, and each call is meant for its own page.
      fixture.api->getJob("job-1", recordObject(refused), recordError(refused));
      fixture.runUntilDone();
      fixture.api->getJob("job-2", recordObject(broken), recordError(broken));
      fixture.runUntilDone();
      fixture.api->deleteJob("job-3", recordDone(status), recordError(status));
      fixture.runUntilDone();

      for (const Outcome* outcome : {&refused, &broken, &status})
      {
         ASSERT_EQ(1u, outcome->errors.size());
         // Logs the error as a caller would, so that the search through the log below covers the
         // errors' own text too.
         core::log::logError(outcome->errors[0], ERROR_LOCATION);
         const std::string text = outcome->errors[0].asString();
         EXPECT_EQ(std::string::npos, text.find(test::kTestToken)) << text;
         // The marker must be present: it shows that the server's text was quoted with the token
         // replaced. Without this check, an error that left the text out would pass as well.
         EXPECT_NE(std::string::npos, text.find(core::string_utils::kRedactedMarker)) << text;
      }
      ASSERT_FALSE(capture.lines().empty());
      for (const std::string& line : capture.lines())
      {
         EXPECT_EQ(std::string::npos, line.find(test::kTestToken)) << line;
         // Each line the server's text went into is still one line.
         EXPECT_EQ(std::string::npos, line.find("\r\nHost")) << line;
      }
      // Confirms that the body dump was among the lines searched at this level.
      if (level == core::log::LogLevel::DEBUG)
      {
         EXPECT_TRUE(capture.contains("Received get resource response from "));
      }
   }
}

TEST(KubernetesApiRestTest, DebugDumpsOfBodiesAreBoundedAndSayTheirFullSize)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   KubernetesApiFixture fixture;
   // The body has 200,023 bytes: 21 before the padding, 200,000 of padding and 2 after it. The
   // dump has to be cut, and its line must end the quoted part with "... (200023 bytes)".
   const std::string body = "{\"kind\":\"Job\",\"pad\":\"" + std::string(200000, 'x') + "\"}";
   fixture.server.enqueue(HttpReply::json(200, body));
   Outcome outcome;
   fixture.api->getJob("job-1", recordObject(outcome), recordError(outcome));
   fixture.runUntilDone();

   // The limit is for the log alone: the handler still gets the whole object.
   EXPECT_EQ(1, outcome.results);
   // Guards the loop, whose checks would otherwise pass without having looked at a single dump.
   bool dumped = false;
   for (const std::string& line : capture.lines())
   {
      if (line.find("Received get resource response from ") == std::string::npos)
         continue;
      dumped = true;
      // 71,680 bytes, which leaves room for the text around the dump but is far less than the full
      // body.
      EXPECT_LT(line.size(), std::size_t{70} * 1024);
      EXPECT_NE(std::string::npos, line.find("... (" + std::to_string(body.size()) + " bytes)"));
   }
   EXPECT_TRUE(dumped);
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
