#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <test_support/Latch.hpp>
#include <test_support/http/HttpTestServer.hpp>

#include "KubernetesApiFixture.hpp"
#include "client/KubernetesReplies.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::KubernetesApiFixture;
using HttpReply = test::http::Reply;
using test::http::ResponseStream;

// What a stream has delivered so far, from the I/O thread.
class StreamRecord
{
public:
   KubernetesApi::OnWatchUpdateHandler onUpdate()
   {
      return [this](const core::json::Object& object) { add(object.write()); };
   }
   KubernetesApi::OnLogOutputHandler onOutput()
   {
      return [this](const std::string& text) {
         add(text);
         return true;
      };
   }
   KubernetesApi::ErrorHandler onError()
   {
      return [this](const core::Error& error) {
         std::lock_guard<std::mutex> lock(mutex_);
         errors_.push_back(error);
         ended_.countDown();
      };
   }

   // Waits for the count of deliveries, or for the end of the stream.
   bool waitForItems(std::size_t count)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return added_.wait_for(lock, std::chrono::seconds(10),
                             [&]() { return items_.size() >= count; });
   }
   bool waitForEnd() { return ended_.waitFor(); }

   std::vector<std::string> items()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return items_;
   }
   std::vector<core::Error> errors()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return errors_;
   }

private:
   void add(const std::string& item)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.push_back(item);
      added_.notify_all();
   }

   std::mutex mutex_;
   std::condition_variable added_;
   std::vector<std::string> items_;
   std::vector<core::Error> errors_;
   test::Latch ended_{1};
};

// Keeps the stream of the first request, for the test to feed. Made before
// the request is sent, so that the server's default reply never answers it.
class FirstStream
{
public:
   explicit FirstStream(KubernetesApiFixture& fixture) : fixture_(fixture)
   {
      auto taken = taken_;
      auto latch = latch_;
      fixture.server.setHandler([taken, latch](const test::http::RecordedRequest&,
                                               const std::shared_ptr<ResponseStream>& stream) {
         *taken = stream;
         latch->countDown();
      });
   }

   // Null, with a test failure, when no request came in time.
   std::shared_ptr<ResponseStream> take()
   {
      EXPECT_TRUE(latch_->waitFor());
      // The server must not keep the stream through its handler: the stream
      // holds the server's connection, which holds the server.
      fixture_.server.setHandler(test::http::HttpTestServer::Handler());
      return *taken_;
   }

private:
   KubernetesApiFixture& fixture_;
   std::shared_ptr<std::shared_ptr<ResponseStream>> taken_ =
      std::make_shared<std::shared_ptr<ResponseStream>>();
   std::shared_ptr<test::Latch> latch_ = std::make_shared<test::Latch>(1);
};

TEST(KubernetesApiStreamTest, WatchTargetsAskForBookmarksAndCarryTimeoutBeforeResourceVersion)
{
   KubernetesApiFixture fixture;
   fixture.server.setDefaultReply(HttpReply::json(200, "{\"n\":1}\n"));
   fixture.runOnThreads(1);
   StreamRecord first, second, third;
   KubernetesApi::StreamHandle a =
      fixture.api->watchPods(boost::none, boost::none, first.onUpdate(), first.onError());
   ASSERT_TRUE(fixture.server.waitForRequests(1));
   KubernetesApi::StreamHandle b = fixture.api->watchEvents(uint32_t(300), std::string("4711"),
                                                            second.onUpdate(), second.onError());
   ASSERT_TRUE(fixture.server.waitForRequests(2));
   KubernetesApi::StreamHandle c =
      fixture.api->watchServices(boost::none, std::string("12"), third.onUpdate(), third.onError());
   ASSERT_TRUE(fixture.server.waitForRequests(3));

   const std::vector<test::http::RecordedRequest> requests = fixture.server.requests();
   EXPECT_EQ("/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true",
             requests[0].target);
   EXPECT_EQ("/api/v1/namespaces/jobs-ns/"
             "events?watch=true&allowWatchBookmarks=true&timeoutSeconds=300&resourceVersion=4711",
             requests[1].target);
   EXPECT_EQ(
      "/api/v1/namespaces/jobs-ns/services?watch=true&allowWatchBookmarks=true&resourceVersion=12",
      requests[2].target);

   // A 200 reply with a length is read as a stream too; its end is the
   // watch's end.
   ASSERT_TRUE(first.waitForEnd());
   EXPECT_EQ(std::vector<std::string>{"{\"n\":1}"}, first.items());
   ASSERT_EQ(1u, first.errors().size());
   EXPECT_EQ(ECONNRESET, first.errors()[0].getCode());
   EXPECT_EQ("watch api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true: "
             "connection closed",
             first.errors()[0].getProperty("description"));
   // The other watches may still report; the records must outlive the I/O thread.
   fixture.stopThreads();
}

TEST(KubernetesApiStreamTest, AWatchDeliversEventsAcrossChunksAndEndsWithAReset)
{
   KubernetesApiFixture fixture;
   fixture.runOnThreads(1);
   StreamRecord record;
   FirstStream first(fixture);
   KubernetesApi::StreamHandle handle =
      fixture.api->watchPods(uint32_t(5), boost::none, record.onUpdate(), record.onError());
   std::shared_ptr<ResponseStream> stream = first.take();
   ASSERT_TRUE(stream);

   stream->write(test::http::head(200, {{"Transfer-Encoding", "chunked"}}));
   stream->writeChunk("{\"type\":\"ADDED\",\"obj");
   stream->writeChunk("ect\":{\"n\":1}}\n{\"type\":\"MODIFIED\",\"object\":{\"n\":2}}\n{\"par");
   ASSERT_TRUE(record.waitForItems(2));
   stream->write(test::http::lastChunk());
   stream->end(test::http::Ending::Close);

   ASSERT_TRUE(record.waitForEnd());
   EXPECT_EQ((std::vector<std::string>{"{\"type\":\"ADDED\",\"object\":{\"n\":1}}",
                                       "{\"type\":\"MODIFIED\",\"object\":{\"n\":2}}"}),
             record.items());
   ASSERT_EQ(1u, record.errors().size());
   EXPECT_EQ(ECONNRESET, record.errors()[0].getCode());
   EXPECT_EQ(
      "watch api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&timeoutSeconds=5: "
      "connection closed",
      record.errors()[0].getProperty("description"));
   fixture.stopThreads();
}

TEST(KubernetesApiStreamTest, ErrorAnswersOfWatchesAndLogsAreErrorsWithTheirStatus)
{
   const std::string status =
      "{\"kind\":\"Status\",\"status\":\"Failure\",\"reason\":\"InternalError\",\"message\":"
      "\"etcd\\nunavailable\",\"code\":500}\n";
   for (const bool podLog : {true, false})
   {
      KubernetesApiFixture fixture;
      // Chunked, with a line end: a line reader would take it for an event.
      fixture.server.enqueue(
         HttpReply::chunked(500).chunk(status.substr(0, 20)).chunk(status.substr(20)).last());
      StreamRecord record;
      KubernetesApi::StreamHandle handle =
         podLog
            ? fixture.api->watchPodLogs("pod-1", record.onOutput(), record.onError())
            : fixture.api->watchPods(boost::none, boost::none, record.onUpdate(), record.onError());
      fixture.runUntilDone();

      const std::string what = podLog ? "pod log" : "watch";
      EXPECT_TRUE(record.items().empty()) << what;
      ASSERT_EQ(1u, record.errors().size()) << what;
      const core::Error error = record.errors()[0];
      EXPECT_EQ(EPROTO, error.getCode()) << what;
      EXPECT_EQ(500, replyStatus(error)) << what;
      EXPECT_EQ("InternalError", error.getProperty("reason")) << what;
      // Quoted: the server's line end cannot start a log line of its own.
      EXPECT_EQ("etcd\\nunavailable", error.getProperty("message")) << what;
      EXPECT_NE(std::string::npos, error.getProperty("description")
                                      .find("received non-streaming response: Internal "
                                            "Server Error - {"))
         << error.getProperty("description");
   }
}

TEST(KubernetesApiStreamTest, DroppingTheHandleClosesTheConnectionWithoutAnError)
{
   KubernetesApiFixture fixture;
   fixture.runOnThreads(1);
   StreamRecord record;
   FirstStream first(fixture);
   KubernetesApi::StreamHandle handle =
      fixture.api->watchServices(boost::none, boost::none, record.onUpdate(), record.onError());
   std::shared_ptr<ResponseStream> stream = first.take();
   ASSERT_TRUE(stream);
   stream->write(test::http::head(200, {{"Transfer-Encoding", "chunked"}}));
   stream->writeChunk("{\"n\":1}\n");
   ASSERT_TRUE(record.waitForItems(1));

   handle.reset();
   EXPECT_TRUE(stream->waitUntilClosed());
   stream->writeChunk("{\"n\":2}\n");
   fixture.stopThreads();
   EXPECT_EQ(1u, record.items().size());
   EXPECT_TRUE(record.errors().empty());
}

TEST(KubernetesApiStreamTest, PodLogsArriveAsTheyComeAndEndWithAnEmptyText)
{
   struct LogCase
   {
      HttpReply reply;
      std::vector<std::string> texts;
      int errorCode;
   };
   const LogCase cases[] = {
      {HttpReply::chunked(200).chunk("line 1\nline").chunk(" 2\n").last(),
       {"line 1\nline", " 2\n", ""},
       0},
      // A stream cut before its last chunk still ends.
      {HttpReply::chunked(200).chunk("partial").write("5\r\nab").end(test::http::Ending::Close),
       {"partial", ""},
       0},
      {HttpReply::withBody(200, "whole log\n"), {"whole log\n", ""}, 0},
      {HttpReply::json(404, "{\"kind\":\"Status\"}"), {}, EPROTO},
      // An error page is never output, whatever its framing.
      {HttpReply::chunked(404).chunk("{\"kind\":").chunk("\"Status\"}").last(), {}, EPROTO},
   };
   for (const LogCase& c : cases)
   {
      KubernetesApiFixture fixture;
      fixture.server.enqueue(c.reply);
      StreamRecord record;
      KubernetesApi::StreamHandle handle =
         fixture.api->watchPodLogs("pod-1", record.onOutput(), record.onError());
      fixture.runUntilDone();

      EXPECT_EQ("/api/v1/namespaces/jobs-ns/pods/pod-1/log?follow=true",
                fixture.server.requests().at(0).target);
      EXPECT_EQ(c.texts, record.items());
      if (c.errorCode == 0)
      {
         EXPECT_TRUE(record.errors().empty());
         continue;
      }
      ASSERT_EQ(1u, record.errors().size());
      EXPECT_EQ(c.errorCode, record.errors()[0].getCode());
      EXPECT_EQ("watchPodLogs: received non-streaming response: Not Found - {\"kind\":\"Status\"}",
                record.errors()[0].getProperty("description"));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
