#include "streams/KubernetesOutputStream.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <test_support/HeapPeak.hpp>
#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/RunProgram.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/PieceByPieceServer.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include <core/StringUtils.hpp>
#include <core/UntrustedText.hpp>
#include <job_launcher/plugins/PluginMessageHandler.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

#include "FakeClusterFixture.hpp"
#include "IoContextThreads.hpp"
#include "ReusedJobName.hpp"
#include "RoomGate.hpp"
#include "streams/OutputTextSplitter.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::RoomGate;
using test::StreamRecorder;
using test::kubernetes::podObject;
using test::kubernetes::Resource;
using test::kubernetes::StreamEnd;

const char* const kStreamedJob = "job-7x2k";

// The job's output stream on the fixture's client, handing on to the
// recorder, with the room the callback gives (always room without one), for
// the job's Kubernetes job of that uid ("": not known).
boost::shared_ptr<KubernetesOutputStream> makeOutputStream(
   test::FakeClusterFixture& fixture, StreamRecorder& recorder,
   const OutputStream::RoomCallback& room = OutputStream::RoomCallback(),
   const std::string& uid = std::string())
{
   StreamRecorder* kept = &recorder;
   return boost::make_shared<KubernetesOutputStream>(
      kStreamedJob, uid, fixture.api,
      [kept](core::json::Object& output, bool last) { kept->add(output, last); },
      [kept]() { kept->noOutput(); }, room);
}

class KubernetesOutputStreamTest : public ::testing::Test
{
protected:
   boost::shared_ptr<KubernetesOutputStream> makeStream()
   {
      return makeOutputStream(fixture_, recorder_);
   }

   void addPod(const std::string& name)
   {
      fixture_.cluster.put(Resource::Pods, podObject(name, kStreamedJob, "Running"));
   }

   std::vector<std::string> outputs()
   {
      std::vector<std::string> texts;
      for (StreamRecorder::Item item : recorder_.items())
         if (!item.last)
         {
            EXPECT_EQ("mixed", item.object["outputType"].getString());
            texts.push_back(item.object["output"].getString());
         }
      return texts;
   }

   test::FakeClusterFixture fixture_;
   StreamRecorder recorder_;
};

TEST_F(KubernetesOutputStreamTest, FollowsTheFirstPodsLogInThePiecesItArrivesIn)
{
   addPod("job-7x2k-b");
   addPod("job-7x2k-a");
   fixture_.cluster.appendPodLog("job-7x2k-a", "first line\nsecond line\n");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(recorder_.waitForItems(1));
   fixture_.cluster.appendPodLog("job-7x2k-a", "partial");
   ASSERT_TRUE(recorder_.waitForItems(2));
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Finish);
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ((std::vector<std::string>{"first line\nsecond line\n", "partial"}), outputs());
   std::vector<StreamRecorder::Item> items = recorder_.items();
   ASSERT_EQ(3u, items.size());
   EXPECT_TRUE(items.back().last);
   EXPECT_EQ(3u, items.back().object["seqId"].getUInt64());
   EXPECT_EQ(0u, fixture_.requestsTo("job-7x2k-b/log"));
   EXPECT_EQ(0, recorder_.noOutputCount());
}

TEST_F(KubernetesOutputStreamTest, AJobWithoutPodsHasNoOutput)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ(1, recorder_.noOutputCount());
   EXPECT_TRUE(recorder_.items().empty());
   EXPECT_TRUE(log.contains("Cannot get job output for job job-7x2k: job has no pods"));
   EXPECT_EQ(0u, fixture_.requestsTo("/log"));
}

// A job whose Job was deleted and whose name now is another Job's, listed
// first: the stream follows the pod that the job's own Job left, and with
// none has no output; the other Job's log is never asked for.
TEST(KubernetesOutputStreamUidTest, FollowsOnlyAPodOfTheJobsOwnKubernetesJob)
{
   const std::string otherPod = "job-7x2k-a";
   for (const std::string ownPod : {"job-7x2k-b", ""})
   {
      SCOPED_TRACE(ownPod.empty() ? "no pod of its own left" : "its own pod left");
      test::ScopedLogCapture log(core::log::LogLevel::ERROR);
      test::FakeClusterFixture fixture;
      StreamRecorder recorder;
      const test::ReusedJobName reused =
         test::giveTheNameToAnotherJob(fixture.cluster, kStreamedJob, ownPod, otherPod);
      fixture.cluster.appendPodLog(otherPod, "the other job's output\n");
      if (!ownPod.empty())
      {
         fixture.cluster.appendPodLog(ownPod, "own output\n");
         fixture.cluster.finishPodLog(ownPod);
      }
      fixture.runOnThreads(2);

      boost::shared_ptr<KubernetesOutputStream> stream =
         makeOutputStream(fixture, recorder, OutputStream::RoomCallback(), reused.uid);
      ASSERT_FALSE(stream->init());
      ASSERT_TRUE(recorder.waitForEnd());
      fixture.stopThreads();

      std::vector<StreamRecorder::Item> items = recorder.items();
      if (ownPod.empty())
      {
         EXPECT_EQ(1, recorder.noOutputCount());
         EXPECT_TRUE(items.empty());
      }
      else
      {
         ASSERT_EQ(2u, items.size());
         EXPECT_EQ("own output\n", items[0].object["output"].getString());
         EXPECT_TRUE(items[1].last);
      }
      EXPECT_EQ(0u, fixture.requestsTo(otherPod + "/log"));
   }
}

TEST_F(KubernetesOutputStreamTest, ALogThatEndsWithoutOutputOnlyCompletes)
{
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Finish);
   ASSERT_TRUE(recorder_.waitForEnd());

   std::vector<StreamRecorder::Item> items = recorder_.items();
   ASSERT_EQ(1u, items.size());
   EXPECT_TRUE(items[0].last);
   EXPECT_EQ(0, recorder_.noOutputCount());
}

// A log that breaks off after some output ends like a complete one: the
// launcher keeps what it has.
TEST_F(KubernetesOutputStreamTest, ALogThatFailsAfterOutputCompletes)
{
   test::ScopedLogCapture log(core::log::LogLevel::ERROR);
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   for (int piece = 1; piece <= 3; ++piece)
   {
      fixture_.cluster.appendPodLog("job-7x2k-a", "piece " + std::to_string(piece));
      ASSERT_TRUE(recorder_.waitForItems(static_cast<size_t>(piece)));
   }
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Reset);
   ASSERT_TRUE(recorder_.waitForEnd());

   EXPECT_EQ((std::vector<std::string>{"piece 1", "piece 2", "piece 3"}), outputs());
   EXPECT_TRUE(recorder_.items().back().last);
   EXPECT_EQ(0, recorder_.noOutputCount());
   EXPECT_FALSE(log.lines().empty());
}

// Each way of getting nothing at all: the pod list fails, the log request is
// refused, the connection of the log is reset before any output, or the pod has no name.
TEST_F(KubernetesOutputStreamTest, FailuresBeforeAnyOutputReportNoOutput)
{
   struct Case
   {
      const char* name;
      std::function<void(test::FakeClusterFixture&)> arrange;
      std::function<void(test::FakeClusterFixture&)> act;
   };
   const std::vector<Case> cases = {
      {"pod list fails",
       [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "labelSelector", 500); },
       [](test::FakeClusterFixture&) {}},
      {"log refused", [](test::FakeClusterFixture& f) { f.cluster.failNext("GET", "/log", 404); },
       [](test::FakeClusterFixture&) {}},
      // A Status page sent chunked, line end and all, is no output.
      {"log refused with a chunked page",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext("GET", "/log",
                                 test::http::Reply::chunked(500)
                                    .chunk("{\"kind\":\"Status\",\"message\":\"log broke\"}\n")
                                    .last());
       },
       [](test::FakeClusterFixture&) {}},
      {"log reset", [](test::FakeClusterFixture&) {},
       [](test::FakeClusterFixture& f) {
          ASSERT_TRUE(f.cluster.waitForLogFollowers("job-7x2k-a", 1));
          f.cluster.endPodLogs("job-7x2k-a", StreamEnd::Reset);
       }},
      {"pod without a name",
       [](test::FakeClusterFixture& f) {
          f.cluster.overrideNext(
             "GET", "labelSelector",
             test::http::Reply::json(200, R"({"metadata":{},"items":[{"kind":"Pod"}]})"));
       },
       [](test::FakeClusterFixture&) {}},
   };

   for (const Case& testCase : cases)
   {
      SCOPED_TRACE(testCase.name);
      test::FakeClusterFixture fixture;
      StreamRecorder recorder;
      fixture.cluster.put(Resource::Pods, podObject("job-7x2k-a", kStreamedJob, "Running"));
      testCase.arrange(fixture);
      fixture.runOnThreads(2);

      boost::shared_ptr<KubernetesOutputStream> stream = makeOutputStream(fixture, recorder);
      ASSERT_FALSE(stream->init());
      testCase.act(fixture);
      ASSERT_TRUE(recorder.waitForEnd());
      EXPECT_EQ(1, recorder.noOutputCount());
      EXPECT_TRUE(recorder.items().empty());
      stream->stop();
      fixture.stopThreads();
   }
}

TEST_F(KubernetesOutputStreamTest, StopClosesTheLogRequest)
{
   addPod("job-7x2k-a");
   fixture_.runOnThreads(2);

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
   fixture_.cluster.appendPodLog("job-7x2k-a", "before");
   ASSERT_TRUE(recorder_.waitForItems(1));

   stream->stop();
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 0));
   fixture_.cluster.appendPodLog("job-7x2k-a", "after");
   fixture_.stopThreads();

   EXPECT_EQ(std::vector<std::string>{"before"}, outputs());
   EXPECT_EQ(0, recorder_.noOutputCount());
}

// The job's one pod followed by a stream that asks the gate for room.
class KubernetesOutputStreamRoomTest : public KubernetesOutputStreamTest
{
protected:
   boost::shared_ptr<KubernetesOutputStream> followWithRoom(RoomGate& gate)
   {
      addPod("job-7x2k-a");
      fixture_.runOnThreads(2);
      boost::shared_ptr<KubernetesOutputStream> stream =
         makeOutputStream(fixture_, recorder_, gate.outputRoom());
      EXPECT_FALSE(stream->init());
      EXPECT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 1));
      return stream;
   }
};

// A log of some MiB, written at once, that the launcher takes one piece at a
// time: each piece waits for room, and in the end every byte has arrived
// once and in order.
TEST_F(KubernetesOutputStreamRoomTest, WithoutRoomTheLogWaitsAndThenArrivesWhole)
{
   RoomGate gate;
   boost::shared_ptr<KubernetesOutputStream> stream = followWithRoom(gate);
   ASSERT_FALSE(HasFailure());

   std::string log;
   for (int line = 0; log.size() < 6 * 1024 * 1024; ++line)
      log += "line " + std::to_string(line) + " of a chatty job's log\n";
   for (size_t at = 0; at < log.size(); at += 128 * 1024)
      fixture_.cluster.appendPodLog("job-7x2k-a", log.substr(at, 128 * 1024));
   fixture_.cluster.endPodLogs("job-7x2k-a", StreamEnd::Finish);

   // The end of the log needs no room: once the last piece is in, the
   // stream completes instead of asking again.
   int refusals = 0;
   for (int round = 0; round < 20000 && !recorder_.waitForEnd(std::chrono::milliseconds(0));
        ++round)
   {
      if (!gate.waitForRefusal(std::chrono::milliseconds(50)))
         continue;
      ++refusals;
      gate.allow(1);
   }
   ASSERT_TRUE(recorder_.waitForEnd());

   std::string joined;
   for (const std::string& text : outputs())
      joined += text;
   EXPECT_TRUE(joined == log) << joined.size() << " of " << log.size() << " bytes";
   // Pieces of at most 1 MiB, each refused once before it was taken.
   EXPECT_GE(refusals, 6);
   EXPECT_TRUE(recorder_.items().back().last);
}

// Stopped while it waits for room: the log's connection closes, and the late
// room handler delivers nothing.
TEST_F(KubernetesOutputStreamRoomTest, AStreamStoppedWhileItWaitsForRoomEndsQuietly)
{
   RoomGate gate;
   boost::shared_ptr<KubernetesOutputStream> stream = followWithRoom(gate);
   ASSERT_FALSE(HasFailure());
   fixture_.cluster.appendPodLog("job-7x2k-a", "held back");
   ASSERT_TRUE(gate.waitForRefusal());

   stream->stop();
   ASSERT_TRUE(fixture_.cluster.waitForLogFollowers("job-7x2k-a", 0));
   gate.allow(1);
   fixture_.stopThreads();

   EXPECT_TRUE(recorder_.items().empty());
   EXPECT_EQ(0, recorder_.noOutputCount());
}

TEST_F(KubernetesOutputStreamTest, AStreamStoppedBeforeItsPodListStartsNoLogRequest)
{
   addPod("job-7x2k-a");

   boost::shared_ptr<KubernetesOutputStream> stream = makeStream();
   ASSERT_FALSE(stream->init());
   stream->stop();
   fixture_.runUntilDone();

   EXPECT_EQ(1u, fixture_.requestsTo("labelSelector"));
   EXPECT_EQ(0u, fixture_.requestsTo("/log"));
   EXPECT_TRUE(recorder_.items().empty());
   EXPECT_EQ(0, recorder_.noOutputCount());
}

// A stream whose job ended before it ever ran (canceled while pending, or
// gone straight from "Pending" to "Finished") still ends with exactly one
// final completed response, after whatever log the job left; the
// no-output callback is not for it. A second end, or a late init, does
// nothing more.
TEST_F(KubernetesOutputStreamTest, AStreamWhoseJobEndedBeforeItStartedEndsCompleteOnce)
{
   struct EndedCase
   {
      const char* name;
      bool hasPod;
      const char* log;
   };
   const EndedCase cases[] = {
      {"canceled while pending: no pod left", false, ""},
      {"finished straight from pending", true, "all done\n"},
   };
   for (const EndedCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::FakeClusterFixture fixture;
      StreamRecorder recorder;
      if (c.hasPod)
      {
         fixture.cluster.put(Resource::Pods, podObject("job-7x2k-a", kStreamedJob, "Succeeded"));
         fixture.cluster.appendPodLog("job-7x2k-a", c.log);
         fixture.cluster.finishPodLog("job-7x2k-a");
      }
      test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
      boost::shared_ptr<KubernetesOutputStream> stream = makeOutputStream(fixture, recorder);
      stream->onJobEnded();
      stream->onJobEnded();
      ASSERT_FALSE(stream->init());
      fixture.runUntilDone();

      std::vector<StreamRecorder::Item> items = recorder.items();
      ASSERT_FALSE(items.empty());
      EXPECT_TRUE(items.back().last);
      EXPECT_EQ(c.hasPod ? 2u : 1u, items.size());
      if (c.hasPod)
      {
         EXPECT_EQ(c.log, items.front().object["output"].getString());
      }
      EXPECT_EQ(0, recorder.noOutputCount());
      EXPECT_EQ(1u, fixture.requestsTo("labelSelector"));
      EXPECT_FALSE(capture.contains("job has no pods"));
   }
}

TEST(OutputTextSplitterTest, MessagesStayWithinTheLimitAndKeepLinesAndSequencesWhole)
{
   struct Case
   {
      std::string name;
      std::vector<std::string> pieces;
      std::vector<std::string> messages; // after the end of the log
   };
   // The limit is 8 bytes of the frame here, 1 MiB in the program; a line
   // end takes 2 there ("\n"), a control character 6 ("\u0001"), an
   // ill-formed byte 3 (U+FFFD).
   const Case cases[] = {
      {"pieces within the limit go as they are", {"short", "", "abcdefgh"}, {"short", "abcdefgh"}},
      {"cut after the last line end within the limit", {"a\nb\ndefghijk"}, {"a\nb\n", "defghijk"}},
      {"escaped characters count as the frame holds them",
       {"ab\x01\x01\"\\cd"},
       {"ab\x01", "\x01\"", "\\cd"}},
      {"no line end: cut at the limit", {"abcdefghijkl"}, {"abcdefgh", "ijkl"}},
      {"a long run in as many messages as it takes",
       {std::string(20, 'x')},
       {std::string(8, 'x'), std::string(8, 'x'), std::string(4, 'x')}},
      {"cut before a two-byte sequence at the limit",
       {"abcdefg\xc3\xa9xyz"},
       {"abcdefg", "\xc3\xa9xyz"}},
      {"cut before a four-byte sequence at the limit",
       {"abcde\xf0\x9f\x98\x80z"},
       {"abcde", "\xf0\x9f\x98\x80z"}},
      {"a sequence cut between pieces is joined",
       {"ab\xc3", "\xa9"
                  "cd"},
       {"ab", "\xc3\xa9"
              "cd"}},
      {"a sequence cut by the end of the log goes as it is", {"ab\xe2\x82"}, {"ab", "\xe2\x82"}},
      {"bytes that start no sequence are not held, and count as U+FFFD",
       {"ab\x80\x80\x80", "\xff"
                          "c"},
       {"ab\x80\x80", "\x80",
        "\xff"
        "c"}},
   };
   for (const Case& c : cases)
   {
      OutputTextSplitter splitter(8);
      std::vector<std::string> messages;
      const OutputTextSplitter::Emit emit = [&](const std::string& m) { messages.push_back(m); };
      for (const std::string& piece : c.pieces)
         splitter.add(piece, emit);
      splitter.flush(emit);
      EXPECT_EQ(c.messages, messages) << c.name;
   }
}

// Output of any bytes makes frames within the bound: control characters
// grow sixfold in JSON, ill-formed bytes threefold as U+FFFD, and plain text
// still fills its messages.
TEST(OutputTextSplitterTest, FramesOfControlCharactersStayWithinTheBound)
{
   struct Case
   {
      std::string name;
      std::string text;
      std::size_t pieceSize;
      std::size_t fullestAtLeast; // of the largest frame's output text
   };
   const std::size_t mib = OutputTextSplitter::kMaxMessageSize;
   static const char kLine[] = "\x00\x1b[31mred\x1b[0m\x01\"\\\n\xff\xc3\xa9\t";
   std::string mixed;
   while (mixed.size() < 3 * mib)
      mixed.append(kLine, sizeof(kLine) - 1);
   const Case cases[] = {
      {"1 MiB of NULs in one piece", std::string(mib, '\0'), mib, mib - 6},
      {"3 MiB of escapes, ill-formed bytes and text in pieces of 1.25 MiB", mixed, 5 * mib / 4,
       mib - 64},
      {"2.5 MiB of plain text in one piece", std::string(5 * mib / 2, 'a'), 5 * mib / 2, mib},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      OutputTextSplitter splitter;
      std::string joined;
      std::size_t largestFrame = 0;
      std::size_t fullest = 0;
      std::uint64_t seqId = 0;
      const OutputTextSplitter::Emit emit = [&](const std::string& message) {
         joined += message;
         core::json::Object output;
         output["outputType"] = "mixed";
         output["output"] = message;
         output["seqId"] = ++seqId;
         const std::string frame = plugins::PluginMessageHandler::formatMessage(
            plugins::JobOutputResponse(1, seqId, output, false).toJson().write());
         largestFrame = std::max(largestFrame, frame.size());
         fullest = std::max(
            fullest,
            core::string_utils::jsonLiteralEscape(core::string_utils::repairUtf8(message)).size());
      };
      for (std::size_t at = 0; at < c.text.size(); at += c.pieceSize)
         splitter.add(c.text.substr(at, c.pieceSize), emit);
      splitter.flush(emit);
      EXPECT_EQ(c.text, joined);
      EXPECT_LE(fullest, mib);
      EXPECT_GE(fullest, c.fullestAtLeast);
      // The rest of the frame: its length, the message type, ids, keys.
      EXPECT_LE(largestFrame, mib + 256);
   }
}

// A followed log of 200 MB, with a length and chunked: the stream hands it on
// as it arrives in messages of at most 1 MiB, in order and whole, and the
// process's heap grows by far less than the log (its peak, measured in a
// process of its own: under a sanitizer the heap the program asked for, which
// the sanitizer's shadow and quarantine do not move).
constexpr std::uint64_t kBigLogBytes = 200ull * 1024 * 1024;
constexpr std::size_t kLogBlockSize = 64 * 1024;
constexpr long kMaxLogGrowthKib = 64 * 1024;
const char* const kLogCaseVariable = "TAVRIND_LOG_MEMORY_CASE";
const char* const kLogResultVariable = "TAVRIND_LOG_MEMORY_RESULT";

// 64 KiB of lines of 64 bytes; the log is this block again and again.
const std::string& logBlock()
{
   static const std::string block = [] {
      std::string text;
      for (std::size_t line = 0; text.size() < kLogBlockSize; ++line)
         text += std::string(63, static_cast<char>('a' + line % 26)) + "\n";
      return text;
   }();
   return block;
}

struct BigLogCase
{
   std::string name;
   std::string head;
   std::string filler; // the body's bytes, repeated
   std::uint64_t bodyBytes;
};

const std::vector<BigLogCase>& bigLogCases()
{
   static const std::vector<BigLogCase> all = [] {
      const std::string chunk = "10000\r\n" + logBlock() + "\r\n";
      return std::vector<BigLogCase>{
         {"length",
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBigLogBytes) + "\r\n\r\n",
          logBlock(), kBigLogBytes},
         // Ended by the server's close, as a followed log is when its pod goes.
         {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk,
          kBigLogBytes / kLogBlockSize * chunk.size()},
      };
   }();
   return all;
}

// Checks each message as it comes against the log's text, holding none.
class BigLogCheck
{
public:
   void add(core::json::Object& output, bool last)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (last)
      {
         ended_.countDown();
         return;
      }
      const std::string text = output["output"].getString();
      largest_ = std::max(largest_, text.size());
      inOrder_ = inOrder_ && output["seqId"].getUInt64() == ++messages_;
      const std::string& block = logBlock();
      for (std::size_t done = 0; done < text.size();)
      {
         const std::size_t at = static_cast<std::size_t>((offset_ + done) % block.size());
         const std::size_t length = std::min(text.size() - done, block.size() - at);
         whole_ = whole_ && std::memcmp(text.data() + done, block.data() + at, length) == 0;
         done += length;
      }
      offset_ += text.size();
   }

   bool waitForEnd() { return ended_.waitFor(std::chrono::seconds(120)); }

   std::string summary()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return std::to_string(offset_) + " bytes in " + std::to_string(messages_) +
             " messages, largest " + std::to_string(largest_) + (inOrder_ ? ", in order" : "") +
             (whole_ ? ", whole" : "");
   }

private:
   std::mutex mutex_;
   std::uint64_t offset_ = 0;
   std::uint64_t messages_ = 0;
   std::size_t largest_ = 0;
   bool inOrder_ = true;
   bool whole_ = true;
   test::Latch ended_{1};
};

void runBigLog(const BigLogCase& c, const std::string& resultFile)
{
   const std::string pods = "{\"kind\":\"PodList\",\"metadata\":{\"resourceVersion\":\"1\"},"
                            "\"items\":[" +
                            podObject("job-7x2k-a", kStreamedJob, "Running").write() + "]}";
   test::http::PieceByPieceServer server;
   server.setPiecesFor("labelSelector", {"HTTP/1.1 200 OK\r\nContent-Length: " +
                                         std::to_string(pods.size()) + "\r\n\r\n" + pods});
   server.setPieces({c.head});
   server.setFlood(c.filler, c.bodyBytes);

   test::IoContextThreads io;
   boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(
      io.ioContext, "http://127.0.0.1:" + std::to_string(server.port()), "token", "jobs-ns", true,
      "", 500);
   ASSERT_FALSE(api->initialize());
   io.runOnThreads(2);

   BigLogCheck check;
   BigLogCheck* checking = &check;
   boost::shared_ptr<KubernetesOutputStream> stream = boost::make_shared<KubernetesOutputStream>(
      kStreamedJob, std::string(), api,
      [checking](core::json::Object& output, bool last) { checking->add(output, last); },
      [checking]() {
         core::json::Object none;
         checking->add(none, true);
      });
   const test::HeapPeak peak;
   ASSERT_FALSE(stream->init());
   const bool ended = check.waitForEnd();
   const long growthKib = peak.growthKib();
   stream->stop();
   io.stopThreads();
   std::ofstream(resultFile) << growthKib << "\n"
                             << (ended ? check.summary() : "no end in time") << "\n";
}

TEST(DISABLED_KubernetesOutputStreamMemoryChild, Run)
{
   const char* name = std::getenv(kLogCaseVariable);
   const char* resultFile = std::getenv(kLogResultVariable);
   ASSERT_NE(nullptr, name);
   ASSERT_NE(nullptr, resultFile);
   for (const BigLogCase& c : bigLogCases())
   {
      if (c.name == name)
         runBigLog(c, resultFile);
   }
}

TEST(KubernetesOutputStreamMemoryTest, A200MegabyteLogStreamsInMessagesOfAtMostOneMebibyte)
{
   for (const BigLogCase& c : bigLogCases())
   {
      test::TempDir directory;
      const std::string resultFile = directory.file("result");
      const test::ProgramResult result =
         test::runProgram("/proc/self/exe",
                          {"--gtest_also_run_disabled_tests",
                           "--gtest_filter=DISABLED_KubernetesOutputStreamMemoryChild.Run"},
                          std::chrono::seconds(180),
                          {std::string(kLogCaseVariable) + "=" + c.name,
                           std::string(kLogResultVariable) + "=" + resultFile});
      EXPECT_EQ(0, result.exitCode) << c.name << ": " << result.out << result.err;

      std::ifstream written(resultFile);
      std::string growth, summary;
      std::getline(written, growth);
      std::getline(written, summary);
      const long growthKib = growth.empty() ? -1 : std::atol(growth.c_str());
      EXPECT_GE(growthKib, 0) << c.name;
      RecordProperty(c.name + "PeakGrowthKib", std::to_string(growthKib));
      EXPECT_LT(growthKib, kMaxLogGrowthKib) << c.name << " (" << test::HeapPeak::measure() << ")";
      const std::string messages = std::to_string(kBigLogBytes) + " bytes in ";
      EXPECT_EQ(messages, summary.substr(0, messages.size())) << c.name << ": " << summary;
      EXPECT_NE(std::string::npos, summary.find(", in order, whole")) << c.name << ": " << summary;
      unsigned long long largest = 0;
      const std::string::size_type at = summary.find("largest ");
      ASSERT_NE(std::string::npos, at) << summary;
      largest = std::strtoull(summary.c_str() + at + 8, nullptr, 10);
      EXPECT_GT(largest, 0u) << c.name;
      EXPECT_LE(largest, OutputTextSplitter::kMaxMessageSize) << c.name;
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
