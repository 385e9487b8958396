/*
 * The transport end to end: the test plugin program behind a fake launcher,
 * with real pipes, real framing and raw bytes.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/FrameworkCommunicator.hpp>

#include <test_support/FakeLauncher.hpp>

namespace tavrind {
namespace job_launcher {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const char* const kStopping = "Stopping plugin...";
const char* const kFatal =
   "Received fatal error while attempting to communicate with Vez Avudovod Framework.";

std::string bootstrapRequest(uint64_t requestId)
{
   return "{\"messageType\":1,\"requestId\":" + std::to_string(requestId) +
          ",\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}";
}

std::string bootstrapResponse(uint64_t requestId, uint64_t responseId)
{
   return "{\"messageType\":1,\"requestId\":" + std::to_string(requestId) +
          ",\"responseId\":" + std::to_string(responseId) +
          ",\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}";
}

class TransportTest : public ::testing::Test
{
protected:
   void startPlugin(const std::vector<std::string>& arguments = {})
   {
      ASSERT_TRUE(launcher_.start(TAVRIND_TEST_PLUGIN_PATH, arguments));
   }

   // A bootstrap round trip: the plugin is running once it answers.
   void expectRunning(uint64_t requestId, uint64_t responseId)
   {
      ASSERT_TRUE(launcher_.send(bootstrapRequest(requestId)));
      std::string message;
      ASSERT_TRUE(launcher_.nextMessage(&message)) << launcher_.stderrText();
      EXPECT_EQ(bootstrapResponse(requestId, responseId), message);
   }

   // The plugin exits with the code within the time-out.
   void expectExit(int code)
   {
      int status = 0;
      ASSERT_TRUE(launcher_.waitForExit(&status)) << launcher_.stderrText();
      ASSERT_TRUE(WIFEXITED(status)) << "status " << status << "\n" << launcher_.stderrText();
      EXPECT_EQ(code, WEXITSTATUS(status)) << launcher_.stderrText();
   }

   test::FakeLauncher launcher_;
};

TEST_F(TransportTest, AnswersRequestsAndDropsWhatIsSentBeforeStart)
{
   startPlugin();
   // The stub sends a response from its initialisation, before the start:
   // it never arrives, and its response id 0 is spent.
   expectRunning(5, 1);
   expectRunning(6, 2);
   EXPECT_EQ(0u, launcher_.pendingMessages());
}

TEST_F(TransportTest, FramesSplitAnywhereAndManyFramesInOneBlock)
{
   startPlugin();
   std::string stream = test::FakeLauncher::frame(bootstrapRequest(1)) +
                        test::FakeLauncher::frame(bootstrapRequest(2));
   for (size_t cut = 1; cut < stream.size(); ++cut)
   {
      ASSERT_TRUE(launcher_.sendRaw(stream.substr(0, cut)));
      ASSERT_TRUE(launcher_.sendRaw(stream.substr(cut)));
      ASSERT_TRUE(launcher_.waitForMessages(2)) << "cut at " << cut;

      // Both requests are handled; their order is free (no strand).
      std::map<std::string, int> received;
      for (int i = 0; i < 2; ++i)
      {
         std::string message;
         ASSERT_TRUE(launcher_.nextMessage(&message));
         ++received[message.substr(0, message.find(",\"responseId\""))];
      }
      EXPECT_EQ(1, received["{\"messageType\":1,\"requestId\":1"]) << "cut at " << cut;
      EXPECT_EQ(1, received["{\"messageType\":1,\"requestId\":2"]) << "cut at " << cut;
   }

   std::string block;
   for (int i = 0; i < 200; ++i)
      block += test::FakeLauncher::frame(bootstrapRequest(1000 + i));
   ASSERT_TRUE(launcher_.sendRaw(block));
   ASSERT_TRUE(launcher_.waitForMessages(200)) << launcher_.pendingMessages();
}

TEST_F(TransportTest, HeartbeatRequestGetsNoReplyAndUnsupportedTypeIsRefused)
{
   startPlugin({"--debug"});
   ASSERT_TRUE(launcher_.send("{\"messageType\":0,\"requestId\":3}"));
   ASSERT_TRUE(
      launcher_.send("{\"messageType\":8,\"requestId\":7,\"encodedJobId\":\"e\",\"jobId\":\"j\"}"));
   std::string message;
   ASSERT_TRUE(launcher_.nextMessage(&message));
   EXPECT_EQ("{\"messageType\":-1,\"requestId\":7,\"responseId\":0,\"errorCode\":1,"
             "\"errorMessage\":\"Request not supported\"}",
             message);
   EXPECT_TRUE(launcher_.waitForStderr("Received request for type 8 with no registered handler"));

   // An empty handler answers nothing; the channel goes on.
   ASSERT_TRUE(launcher_.send("{\"messageType\":5,\"requestId\":8,\"encodedJobId\":\"e\","
                              "\"jobId\":\"j\",\"operation\":0}"));
   EXPECT_TRUE(launcher_.waitForStderr(
      "Received request of type JobControlRequest with empty registered handler"));

   // The first of two bootstrap handlers stays in force.
   expectRunning(9, 1);
   EXPECT_EQ(0u, launcher_.pendingMessages());
   EXPECT_TRUE(launcher_.waitForStderr("Queueing response: " + bootstrapResponse(9, 1)));
}

// The slow request is the last message of a block that also holds the start
// of the next request: the rest of that one is read and answered while the
// slow handler still runs.
// The job-status handler holds its pool thread until a job is submitted, so
// the bootstrap behind it in the same block can only be answered if reading
// and the other threads went on without it: no time decides the order.
TEST_F(TransportTest, ASlowHandlerHoldsUpNoReading)
{
   startPlugin({"--hold-job-status-ms=120000"});
   std::string slow = "{\"messageType\":4,\"requestId\":1,\"encodedJobId\":\"e\","
                      "\"jobId\":\"j\",\"cancel\":false,\"pad\":\"\"}";
   slow.insert(slow.size() - 2, 1000 - 4 - slow.size(), 'p');
   std::string block =
      test::FakeLauncher::frame(slow) + test::FakeLauncher::frame(bootstrapRequest(2));
   ASSERT_EQ(1000u, test::FakeLauncher::frame(slow).size());
   ASSERT_GT(block.size(), 1024u);
   ASSERT_TRUE(launcher_.sendRaw(block));

   std::string message;
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(60))) << launcher_.stderrText();
   EXPECT_EQ(bootstrapResponse(2, 1), message);

   ASSERT_TRUE(launcher_.send("{\"messageType\":2,\"requestId\":3,\"job\":{}}"));
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(60))) << launcher_.stderrText();
   EXPECT_NE(std::string::npos, message.find("\"requestId\":3")) << message;
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(60))) << launcher_.stderrText();
   EXPECT_NE(std::string::npos, message.find("slow handler")) << message;
}

struct FatalMessageCase
{
   const char* name;
   std::string payload;
   std::string description;
};

TEST_F(TransportTest, BadMessagesStopThePluginWithTheirErrors)
{
   std::string unknownType = "{\"messageType\":10,\"requestId\":1}";
   std::string invalid = "{\"messageType\":4,\"requestId\":1,\"jobId\":\"j\"}";
   // Cut to 32 bits this type would be a bootstrap (1).
   std::string hugeType = "{\"messageType\":4294967297,\"requestId\":1,"
                          "\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}";
   std::string negativeId = bootstrapRequest(0);
   negativeId.replace(negativeId.find("\"requestId\":0"), 13, "\"requestId\":-1");
   // Whatever a bad frame holds, its description is one line of bounded
   // length: control characters are escaped and a long text is cut.
   std::string forged = "{nope\n01 Jan 2026 00:00:00 [test-plugin] ERROR forged\r\t\x01\x7f";
   std::string forgedText = "{nope\\n01 Jan 2026 00:00:00 [test-plugin] ERROR forged\\r\\t"
                            "\\u0001\\u007f";
   std::string huge = "[" + std::string(0x500000 - 1, '1');
   std::string hugeText = "[" + std::string(1023, '1') + "... (5242880 bytes)";
   std::string trailingNul = bootstrapRequest(1) + std::string("\0garbage", 8);
   const std::vector<FatalMessageCase> cases = {
      {"not JSON", "{nope", "Received malformed framework message: {nope"},
      {"empty payload", "", "Received malformed framework message: "},
      {"array", "[1,2]", "Received malformed framework message: [1,2]"},
      {"number", "42", "Received malformed framework message: 42"},
      {"unknown type", unknownType, "Could not deserialize framework message: " + unknownType},
      {"invalid request", invalid, "Received invalid framework message: " + invalid},
      {"type beyond 32 bits", hugeType, "Could not deserialize framework message: " + hugeType},
      {"negative request id", negativeId, "Received invalid framework message: " + negativeId},
      {"control characters", forged, "Received malformed framework message: " + forgedText},
      {"5 MiB of bad text", huge, "Received malformed framework message: " + hugeText},
      {"NUL after the request", trailingNul,
       "Received malformed framework message: " + bootstrapRequest(1) + "\\u0000garbage"},
   };

   for (const FatalMessageCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::FakeLauncher launcher;
      ASSERT_TRUE(launcher.start(TAVRIND_TEST_PLUGIN_PATH, {}));
      ASSERT_TRUE(launcher.send(c.payload));
      EXPECT_TRUE(launcher.waitForStderr("description: " + c.description + "]"))
         << launcher.stderrText();
      EXPECT_TRUE(launcher.waitForStderr(kStopping)) << launcher.stderrText();
      int status = 0;
      ASSERT_TRUE(launcher.waitForExit(&status)) << launcher.stderrText();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launcher.stderrText();
      EXPECT_NE(std::string::npos, launcher.stderrText().find(kFatal));
      EXPECT_EQ(std::string::npos, launcher.stderrText().find("\n01 Jan 2026"));
      EXPECT_LT(launcher.stderrText().size(), 16384u);
      EXPECT_TRUE(launcher.outputClosedCleanly());
   }
}

TEST_F(TransportTest, FrameAtTheSizeLimitIsAcceptedOneMoreIsFatal)
{
   startPlugin();
   // A submitted job padded so that the whole request is exactly 5 MiB.
   const size_t limit = 0x500000;
   std::string prefix = "{\"messageType\":2,\"requestId\":4,\"job\":{\"pad\":\"";
   std::string suffix = "\"}}";
   std::string request = prefix + std::string(limit - prefix.size() - suffix.size(), 'p') + suffix;
   ASSERT_EQ(limit, request.size());
   ASSERT_TRUE(launcher_.send(request));
   std::string message;
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(30))) << launcher_.stderrText();
   core::json::Object response;
   ASSERT_FALSE(response.parse(message));
   EXPECT_EQ(2, response["messageType"].getInt());
   EXPECT_EQ(limit - prefix.size() - suffix.size(),
             response["jobs"].getArray()[0].getObject()["pad"].getString().size());

   ASSERT_TRUE(launcher_.sendRaw(std::string("\x00\x50\x00\x01", 4)));
   EXPECT_TRUE(launcher_.waitForStderr("Received message with size 5242881 which is greater "
                                       "than maximum allowed message size 5242880"));
   expectExit(0);
}

// Odd read sizes with a pause after each read: the plugin's gathered writes
// fill the pipe and come back partial anywhere.
const std::vector<size_t> kOddReadSizes = {1, 7, 13, 333, 4099, 2, 61};
const std::chrono::microseconds kReadPause(20);

// A burst (a cluster-information request to the test plugin): 1000
// responses from eight senders, each sender's text 100 + 37 * (its number
// modulo 8) bytes long.
constexpr size_t kBurstResponses = 1000;
constexpr size_t kBurstSenders = 8;
constexpr size_t kBurstTextBytes = 125 * (8 * 100 + 37 * 28);

std::string burstRequest(uint64_t requestId)
{
   return "{\"messageType\":9,\"requestId\":" + std::to_string(requestId) + "}";
}

// How many bursts write at least twice the pipe the plugin writes to, so that
// its writes fill the pipe whatever size it has. Asked once the plugin has
// answered a request: it sets the pipe's size before its first write.
size_t burstsToFillThePipe(test::FakeLauncher& launcher)
{
   const int pipeBytes = launcher.outputPipeSize();
   EXPECT_GT(pipeBytes, 0);
   return 2 * static_cast<size_t>(std::max(pipeBytes, 1)) / kBurstTextBytes + 1;
}

// Sends the bursts in one block, so that they run at the same time.
void sendBursts(test::FakeLauncher& launcher, size_t bursts)
{
   std::string block;
   for (size_t burst = 0; burst < bursts; ++burst)
      block += test::FakeLauncher::frame(burstRequest(burst));
   launcher.sendRaw(block);
}

TEST_F(TransportTest, ResponsesFromEightThreadsArriveWholeAndInSenderOrder)
{
   for (bool slowReader : {false, true})
   {
      SCOPED_TRACE(slowReader ? "slow reader in odd sizes" : "fast reader");
      test::FakeLauncher launcher;
      if (slowReader)
         launcher.readOutputSlowly(kOddReadSizes, kReadPause);
      ASSERT_TRUE(launcher.start(TAVRIND_TEST_PLUGIN_PATH, {}));
      ASSERT_TRUE(launcher.send(bootstrapRequest(1)));
      std::string bootstrap;
      ASSERT_TRUE(launcher.nextMessage(&bootstrap)) << launcher.stderrText();
      const size_t bursts = burstsToFillThePipe(launcher);
      sendBursts(launcher, bursts);
      const size_t total = bursts * kBurstResponses;
      ASSERT_TRUE(launcher.waitForMessages(total, seconds(120))) << launcher.pendingMessages();

      std::map<uint64_t, uint64_t> nextBySender;
      for (size_t i = 0; i < total; ++i)
      {
         std::string message;
         ASSERT_TRUE(launcher.nextMessage(&message));
         core::json::Object response;
         ASSERT_FALSE(response.parse(message)) << message;
         uint64_t sender = response["requestId"].getUInt64();
         uint64_t sequence = response["responseId"].getUInt64();
         ASSERT_LT(sender, bursts * kBurstSenders);
         ASSERT_EQ(nextBySender[sender], sequence) << "sender " << sender;
         const size_t thread = sender % kBurstSenders;
         ASSERT_EQ(std::string(100 + 37 * thread, static_cast<char>('a' + thread)),
                   response["statusMessage"].getString());
         nextBySender[sender] = sequence + 1;
      }
      EXPECT_EQ(bursts * kBurstSenders, nextBySender.size());

      // Nothing beyond the burst: no frame was written twice.
      std::string extra;
      EXPECT_FALSE(launcher.nextMessage(&extra, milliseconds(200))) << extra;
   }
}

// Whether this process may give a pipe the capacity (above the system's
// limit only with the right privilege).
bool pipeMayHave(int bytes)
{
   int fds[2];
   if (::pipe(fds) != 0)
      return false;
   const bool allowed = ::fcntl(fds[0], F_SETPIPE_SZ, bytes) >= 0;
   ::close(fds[0]);
   ::close(fds[1]);
   return allowed;
}

// The plugin wants a pipe of at least 1 MiB on its standard output: a
// smaller one grows, a larger one that the launcher made stays as it is.
TEST_F(TransportTest, TheOutputPipeIsRaisedToOneMebibyteAndNeverShrunk)
{
   const int kMebibyte = 1 << 20;
   struct PipeCase
   {
      int launcherBytes;
      int expectedBytes;
   };
   for (const PipeCase& c : {PipeCase{4096, kMebibyte}, PipeCase{4 * kMebibyte, 4 * kMebibyte}})
   {
      SCOPED_TRACE(c.launcherBytes);
      if (!pipeMayHave(c.expectedBytes))
      {
         std::cout << "skipped: a pipe of " << c.expectedBytes << " bytes is not allowed here\n";
         continue;
      }
      test::FakeLauncher launcher;
      launcher.setOutputPipeSize(c.launcherBytes);
      ASSERT_TRUE(launcher.start(TAVRIND_TEST_PLUGIN_PATH, {}));
      ASSERT_TRUE(launcher.send(bootstrapRequest(1)));
      std::string message;
      ASSERT_TRUE(launcher.nextMessage(&message)) << launcher.stderrText();
      EXPECT_EQ(c.expectedBytes, launcher.outputPipeSize());
   }
}

size_t pausedAfter(const std::string& text)
{
   const std::string mark = "Output paused after ";
   const size_t at = text.find(mark);
   return at == std::string::npos ? 0 : std::stoul(text.substr(at + mark.size()));
}

// A launcher that stops reading while a job's output streams: the producer
// waits once the queue passes its bound instead of queueing the whole
// output, other answers still go out, and once the launcher reads again
// every output message arrives, once and in order, behind what came first.
TEST_F(TransportTest, AStalledLauncherHoldsOutputBackWithinTheBoundAndLosesNothing)
{
   const size_t kMessageBytes = 256 * 1024;
   const size_t kMessages = 64;
   startPlugin();
   expectRunning(1, 1);
   const size_t pipeBytes = static_cast<size_t>(std::max(launcher_.outputPipeSize(), 0));

   launcher_.pauseOutput();
   ASSERT_TRUE(launcher_.send("{\"messageType\":6,\"requestId\":7,\"encodedJobId\":\"e\","
                              "\"jobId\":\"" +
                              std::to_string(kMessages) + "\",\"cancel\":false}"));
   ASSERT_TRUE(launcher_.waitForStderr("Output paused after ")) << launcher_.stderrText();
   // Queued: at most the bound and the message that passed it; besides,
   // what the pipe holds and one read that was under way at the pause.
   const size_t produced = pausedAfter(launcher_.stderrText()) * kMessageBytes;
   EXPECT_LE(produced, impls::FrameworkCommunicator::kMaxQueuedOutputBytes + kMessageBytes +
                          pipeBytes + 65536);
   EXPECT_LT(produced, kMessages * kMessageBytes);
   ASSERT_TRUE(launcher_.send(bootstrapRequest(2)));

   launcher_.resumeOutput();
   size_t nextOutput = 0;
   bool bootstrapAnswered = false;
   for (size_t i = 0; i < kMessages + 1; ++i)
   {
      std::string message;
      ASSERT_TRUE(launcher_.nextMessage(&message, seconds(30))) << "message " << i;
      core::json::Object response;
      ASSERT_FALSE(response.parse(message)) << message.substr(0, 200);
      if (response["messageType"].getInt() == 1)
      {
         bootstrapAnswered = true;
         continue;
      }
      ASSERT_EQ(5, response["messageType"].getInt()) << message.substr(0, 200);
      const std::string output = response["output"].getString();
      ASSERT_EQ(std::to_string(nextOutput) + ":" + std::string(kMessageBytes, 'o'), output)
         << "message " << i;
      EXPECT_EQ(nextOutput + 1 == kMessages, response["complete"].getBool());
      ++nextOutput;
   }
   EXPECT_EQ(kMessages, nextOutput);
   EXPECT_TRUE(bootstrapAnswered);
   std::string extra;
   EXPECT_FALSE(launcher_.nextMessage(&extra, milliseconds(200))) << extra.substr(0, 200);
}

// The number of times the text appears in it.
size_t occurrences(const std::string& text, const std::string& part)
{
   size_t count = 0;
   for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
      ++count;
   return count;
}

// Waits until the plugin has logged the text that many times; bounded.
bool waitForOccurrences(test::FakeLauncher& launcher, const std::string& part, size_t count)
{
   for (int i = 0; i < 600; ++i)
   {
      if (occurrences(launcher.stderrText(), part) >= count)
         return true;
      std::this_thread::sleep_for(milliseconds(50));
   }
   return false;
}

std::string outputRequest(uint64_t requestId, size_t messages)
{
   return "{\"messageType\":6,\"requestId\":" + std::to_string(requestId) +
          ",\"encodedJobId\":\"e\",\"jobId\":\"" + std::to_string(messages) +
          "\",\"cancel\":false}";
}

// Several producers on as many pool threads, all filling the queue of a
// launcher that does not read: the room check and the queueing are one step,
// so however the threads meet at the bound, the queue never holds more than
// the bound and one piece (the communicator's own count, which the program
// logs at its end), and every producer's output still arrives whole and in
// order.
TEST_F(TransportTest, ProducersOnManyThreadsPassTheBoundByOnePieceAtMost)
{
   const size_t kMessageBytes = 256 * 1024;
   const size_t kMessages = 24;
   const uint64_t kProducers = 6;
   startPlugin({"--threads=" + std::to_string(kProducers)});
   expectRunning(1, 1);

   launcher_.pauseOutput();
   for (uint64_t r = 0; r < kProducers; ++r)
      ASSERT_TRUE(launcher_.send(outputRequest(10 + r, kMessages)));
   // Each producer has met the bound at least once.
   for (uint64_t r = 0; r < kProducers; ++r)
      ASSERT_TRUE(
         launcher_.waitForStderr("messages of request " + std::to_string(10 + r), seconds(60)))
         << launcher_.stderrText();

   launcher_.resumeOutput();
   std::map<uint64_t, size_t> next;
   for (size_t i = 0; i < kProducers * kMessages; ++i)
   {
      std::string message;
      ASSERT_TRUE(launcher_.nextMessage(&message, seconds(30))) << "message " << i;
      core::json::Object response;
      ASSERT_FALSE(response.parse(message)) << message.substr(0, 200);
      ASSERT_EQ(5, response["messageType"].getInt()) << message.substr(0, 200);
      size_t& expected = next[response["requestId"].getUInt64()];
      ASSERT_EQ(std::to_string(expected) + ":" + std::string(kMessageBytes, 'o'),
                response["output"].getString())
         << "message " << i;
      ++expected;
   }
   launcher_.closeInput();
   expectExit(0);

   const std::string text = launcher_.stderrText();
   const std::string mark = "Peak queued bytes: ";
   const size_t at = text.find(mark);
   ASSERT_NE(std::string::npos, at) << text;
   const size_t peak = std::stoul(text.substr(at + mark.size()));
   // One piece: its text and the few bytes of its frame and members.
   EXPECT_LE(peak, impls::FrameworkCommunicator::kMaxQueuedOutputBytes + kMessageBytes + 1024);
   EXPECT_GT(peak, impls::FrameworkCommunicator::kMaxQueuedOutputBytes);
}

// A launcher that does not read while heartbeats fall due: one heartbeat
// waits behind the output, and no second is queued behind it however long
// the stall lasts.
TEST_F(TransportTest, AHeartbeatIsNotQueuedBehindOneThatHasNotLeft)
{
   startPlugin({"--heartbeat=1", "--debug"});
   expectRunning(1, 1);
   launcher_.pauseOutput();
   // More than the pipe takes, so that what follows stays queued.
   const size_t kMessages = 12;
   ASSERT_TRUE(launcher_.send(outputRequest(7, kMessages)));
   const std::string skipped = "Heartbeat not queued: the last one is not written yet";
   ASSERT_TRUE(waitForOccurrences(launcher_, skipped, 2)) << launcher_.stderrText().substr(0, 4000);
   // Once one was skipped, the one queued has not left, and none joined it.
   const std::string text = launcher_.stderrText();
   const std::string queued = "Queueing response: {\"messageType\":0,";
   EXPECT_EQ(0u, occurrences(text.substr(text.find(skipped)), queued));

   launcher_.resumeOutput();
   size_t outputs = 0;
   while (outputs < kMessages)
   {
      std::string message;
      ASSERT_TRUE(launcher_.nextMessage(&message, seconds(30))) << "after " << outputs;
      core::json::Object response;
      ASSERT_FALSE(response.parse(message)) << message.substr(0, 200);
      if (response["messageType"].getInt() == 5)
         ++outputs;
   }
}

TEST_F(TransportTest, HeartbeatsFollowOutputSilenceOnly)
{
   startPlugin({"--heartbeat=1"});
   std::string message;
   auto started = std::chrono::steady_clock::now();
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(5)));
   EXPECT_EQ("{\"messageType\":0,\"requestId\":0,\"responseId\":0}", message);
   EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(900));
   ASSERT_TRUE(launcher_.nextMessage(&message, seconds(5)));
   EXPECT_EQ("{\"messageType\":0,\"requestId\":0,\"responseId\":0}", message);
}

TEST_F(TransportTest, OutputPushesTheNextHeartbeatBack)
{
   startPlugin({"--heartbeat=2"});
   // A response every quarter of a second for three seconds: no silence of
   // two seconds, so no heartbeat.
   for (uint64_t i = 0; i < 12; ++i)
   {
      ASSERT_TRUE(launcher_.send(bootstrapRequest(i)));
      std::string message;
      ASSERT_TRUE(launcher_.nextMessage(&message));
      EXPECT_EQ(bootstrapResponse(i, i + 1), message);
      EXPECT_FALSE(launcher_.nextMessage(&message, milliseconds(250))) << message;
   }
}

TEST_F(TransportTest, NoHeartbeatWhenTheIntervalIsZero)
{
   startPlugin({"--heartbeat=0"});
   std::string message;
   EXPECT_FALSE(launcher_.nextMessage(&message, milliseconds(1500))) << message;
}

TEST_F(TransportTest, SigtermAndSigintStopWithZero)
{
   for (int signal : {SIGTERM, SIGINT})
   {
      SCOPED_TRACE(signal);
      test::FakeLauncher launcher;
      ASSERT_TRUE(launcher.start(TAVRIND_TEST_PLUGIN_PATH, {}));
      ASSERT_TRUE(launcher.send(bootstrapRequest(1)));
      std::string message;
      ASSERT_TRUE(launcher.nextMessage(&message));

      launcher.sendSignal(signal);
      EXPECT_TRUE(launcher.waitForStderr(kStopping)) << launcher.stderrText();
      int status = 0;
      ASSERT_TRUE(launcher.waitForExit(&status)) << launcher.stderrText();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launcher.stderrText();

      std::string text = launcher.stderrText();
      size_t received = text.find("Received signal " + std::to_string(signal));
      ASSERT_NE(std::string::npos, received) << text;
      EXPECT_LT(received, text.find(kStopping));
      EXPECT_NE(std::string::npos, text.find("Stopping FrameworkCommunicator"));
      EXPECT_EQ(std::string::npos, text.find(kFatal)) << text;
   }
}

TEST_F(TransportTest, SignalDuringInitialisationStopsOnceStarted)
{
   startPlugin({"--init-delay-ms=500"});
   ASSERT_TRUE(launcher_.waitForStderr("Stub initialisation started"));
   // Held by the signal set until the pool runs; the second is absorbed.
   launcher_.sendSignal(SIGTERM);
   launcher_.sendSignal(SIGTERM);
   expectExit(0);
   std::string text = launcher_.stderrText();
   size_t received = text.find("Received signal 15");
   ASSERT_NE(std::string::npos, received) << text;
   EXPECT_EQ(std::string::npos, text.find("Received signal 15", received + 1)) << text;
   EXPECT_LT(received, text.find(kStopping)) << text;
}

TEST_F(TransportTest, EndOfInputStopsThePlugin)
{
   startPlugin();
   expectRunning(1, 1);
   launcher_.closeInput();
   expectExit(0);
   std::string text = launcher_.stderrText();
   size_t readError = text.find("description: Could not read from stdin");
   ASSERT_NE(std::string::npos, readError) << text;
   EXPECT_NE(std::string::npos, text.find("system error 2 ")) << text;
   EXPECT_LT(readError, text.find(kFatal));
   EXPECT_LT(text.find(kFatal), text.find(kStopping));
   EXPECT_TRUE(launcher_.outputClosedCleanly());
}

TEST_F(TransportTest, ClosedOutputIsAWriteErrorAndStopsThePlugin)
{
   // Two pool threads: the plugin must still stop and join.
   startPlugin({"--threads=2"});
   expectRunning(1, 1);
   launcher_.closeOutput();
   ASSERT_TRUE(launcher_.send(bootstrapRequest(2)));
   EXPECT_TRUE(launcher_.waitForStderr("description: Could not write to stdout"))
      << launcher_.stderrText();
   expectExit(0);
}

// How the plugin is stopped while its pool threads are busy reading and
// writing, and how many fatal-error lines that gives.
struct StopRaceCase
{
   const char* name;
   std::vector<std::string> arguments;
   bool slowReader;
   void (*stop)(test::FakeLauncher& launcher);
   size_t fatalLines;
   int runs;
};

// Bursts of responses from eight threads each, enough to fill the pipe, are
// under way once their first response has arrived.
void startBurst(test::FakeLauncher& launcher)
{
   launcher.send(bootstrapRequest(1));
   std::string message;
   launcher.nextMessage(&message);
   sendBursts(launcher, burstsToFillThePipe(launcher));
   launcher.nextMessage(&message);
}

// How long each stop race case keeps starting plugins: a few seconds by
// default, so that the suite stays quick; TAVRIND_STOP_RACE_SECONDS sets a
// longer soak to hunt a rare race.
seconds stopRaceBudget()
{
   const char* value = std::getenv("TAVRIND_STOP_RACE_SECONDS");
   const long chosen = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
   return seconds(chosen > 0 ? std::min(chosen, 3600L) : 3);
}

// A stop that meets a read or a write in flight on another pool thread must
// close the descriptors cleanly: no race on them, no read or write on a
// closed descriptor reported as a second failure, one fatal error at most.
// The windows are narrow, so each case runs many times, bounded in time.
TEST_F(TransportTest, StopMeetingReadsAndWritesInFlightIsClean)
{
   const seconds budget = stopRaceBudget();
   const std::vector<StopRaceCase> cases = {
      {"malformed frame with 8 pool threads",
       {"--threads=8"},
       false,
       [](test::FakeLauncher& launcher) {
          std::string block;
          for (int i = 0; i < 8; ++i)
             block += test::FakeLauncher::frame(bootstrapRequest(i));
          block += test::FakeLauncher::frame("{nope");
          for (int i = 0; i < 8; ++i)
             block += test::FakeLauncher::frame(bootstrapRequest(100 + i));
          launcher.sendRaw(block);
       },
       1,
       300},
      {"SIGTERM during a burst of responses",
       {},
       false,
       [](test::FakeLauncher& launcher) {
          startBurst(launcher);
          std::string block;
          for (int i = 0; i < 16; ++i)
             block += test::FakeLauncher::frame(bootstrapRequest(i));
          launcher.sendRaw(block);
          launcher.sendSignal(SIGTERM);
       },
       0,
       300},
      {"SIGTERM while a gathered write waits on a full pipe",
       {},
       true,
       [](test::FakeLauncher& launcher) {
          startBurst(launcher);
          launcher.sendSignal(SIGTERM);
       },
       0,
       60},
      {"output closed during a burst of gathered writes",
       {},
       true,
       [](test::FakeLauncher& launcher) {
          startBurst(launcher);
          launcher.closeOutput();
       },
       1,
       60},
   };

   for (const StopRaceCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      auto deadline = std::chrono::steady_clock::now() + budget;
      for (int run = 0; run < c.runs && std::chrono::steady_clock::now() < deadline; ++run)
      {
         test::FakeLauncher launcher;
         if (c.slowReader)
            launcher.readOutputSlowly(kOddReadSizes, kReadPause);
         ASSERT_TRUE(launcher.start(TAVRIND_TEST_PLUGIN_PATH, c.arguments));
         c.stop(launcher);
         int status = 0;
         ASSERT_TRUE(launcher.waitForExit(&status)) << launcher.stderrText();
         std::string text = launcher.stderrText();
         ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "run " << run << ", status " << status << "\n"
            << text;
         ASSERT_EQ(std::string::npos, text.find("ThreadSanitizer")) << "run " << run << "\n"
                                                                    << text;
         ASSERT_EQ(std::string::npos, text.find("Bad file descriptor")) << "run " << run << "\n"
                                                                        << text;
         ASSERT_EQ(c.fatalLines, occurrences(text, kFatal)) << "run " << run << "\n" << text;
      }
   }
}

TEST_F(TransportTest, FailingInitialisationExitsWithOne)
{
   startPlugin({"--fail-init"});
   expectExit(1);
   std::string text = launcher_.stderrText();
   EXPECT_NE(std::string::npos, text.find("Stub initialisation refused")) << text;
   EXPECT_EQ(std::string::npos, text.find(kStopping)) << text;
}

} // anonymous namespace
} // namespace job_launcher
} // namespace tavrind
