/*
 * Checks the framing of plugin messages, where a four-byte big-endian length comes before each
 * payload. Messages are formatted into frames, then fed back to a handler in blocks of various
 * sizes. The handler keeps unfinished headers and payloads between calls, so the results must not
 * depend on where the stream is cut. Further tests cover text that is not valid UTF-8 and lengths
 * above the maximum, after which the handler goes on failing.
 */
#include <job_launcher/plugins/PluginMessageHandler.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

#include <job_launcher/plugins/PluginResponse.hpp>

#include <test_support/StrictUtf8.hpp>

namespace tavrind {
namespace job_launcher {
namespace plugins {
namespace {

// Builds the string from a counted range, so zero bytes stay in it. A plain C string would end at
// the first zero.
std::string bytes(std::initializer_list<unsigned char> values)
{
   return std::string(values.begin(), values.end());
}

// Makes a header without a payload, so a test can announce a length it never sends. For example,
// header(258) is the bytes 0, 0, 1, 2.
std::string header(uint32_t length)
{
   return bytes({static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
                 static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)});
}

// Feeds the stream in blocks cut at the given offsets.
core::Error feed(PluginMessageHandler& handler, const std::string& stream,
                 const std::vector<size_t>& cuts, std::vector<std::string>* messages)
{
   // The cuts must be in ascending order and no larger than the stream, or the unsigned end -
   // start would wrap around. Cuts {2, 4} in an 11-byte stream give blocks of 2, 2 and 7 bytes,
   // and equal cuts give an empty block.
   size_t start = 0;
   std::vector<size_t> ends = cuts;
   ends.push_back(stream.size());
   for (size_t end : ends)
   {
      core::Error error = handler.handleBytes(stream.data() + start, end - start, messages);
      // The rest of the stream is not fed once a block has failed.
      if (error)
         return error;
      start = end;
   }
   return core::Success();
}

TEST(PluginMessageHandlerTest, FormatsBigEndianLengthBeforePayload)
{
   EXPECT_EQ(bytes({0, 0, 0, 3, 'a', 'b', 'c'}), PluginMessageHandler::formatMessage("abc"));
   EXPECT_EQ(bytes({0, 0, 0, 0}), PluginMessageHandler::formatMessage(""));
   // Three different length bytes show the order. Only the header is compared, not the 66051 bytes
   // of payload.
   EXPECT_EQ(bytes({0, 1, 2, 3}),
             PluginMessageHandler::formatMessage(std::string(0x010203, 'x')).substr(0, 4));
}

TEST(PluginMessageHandlerTest, FramesOfServerTextAreStrictUtf8AndKeepTheTextAfterANul)
{
   // The UTF-8 form of U+FFFD, the replacement character.
   const std::string fffd = "\xEF\xBF\xBD";
   struct TextCase
   {
      std::string json;     // the text as the server's JSON holds it
      std::string expected; // the text the launcher reads from the frame
   };
   // The overlong and surrogate rows get one replacement for each bad byte, but a valid start that
   // is cut off, as in E2 82, gets a single one for both bytes. The NUL row gives its length of 18
   // explicitly, because the string would otherwise end at the NUL. Valid two-byte and four-byte
   // characters pass unchanged.
   const TextCase cases[] = {
      {"bad \xFF\xFE end", "bad " + fffd + fffd + " end"},
      {"overlong \xC0\xAF end", "overlong " + fffd + fffd + " end"},
      {"surrogate \xED\xA0\x80 end", "surrogate " + fffd + fffd + fffd + " end"},
      {"cut \xE2\x82", "cut " + fffd},
      {"nul \\u0000 and the rest", std::string("nul \0 and the rest", 18)},
      {"fine \xC3\xA9 \xF0\x9F\x98\x80", "fine \xC3\xA9 \xF0\x9F\x98\x80"},
   };
   for (const TextCase& c : cases)
   {
      core::json::Value serverText;
      // Parsing accepts the malformed bytes, so the replacement has to happen by the time the
      // frame is written.
      ASSERT_FALSE(serverText.parse("\"" + c.json + "\""));

      core::json::Object status;
      status["id"] = "job-1";
      status["status"] = "Failed";
      status["statusMessage"] = serverText.getString();
      status["name"] = "job";
      core::json::Object output;
      output["outputType"] = "stdout";
      output["output"] = serverText.getString() + "\n";
      output["seqId"] = 1;
      const JobStatusResponse statusResponse(1, {}, status);
      const JobOutputResponse outputResponse(2, 3, output, false);
      const std::vector<std::string> frames = {
         PluginMessageHandler::formatMessage(statusResponse.toJson().write()),
         PluginMessageHandler::formatMessage(outputResponse.toJson().write())};
      // The frame written straight from the JSON value is the same.
      EXPECT_EQ(frames[0], PluginMessageHandler::formatJsonMessage(statusResponse.toJson()))
         << c.json;
      EXPECT_EQ(frames[1], PluginMessageHandler::formatJsonMessage(outputResponse.toJson()))
         << c.json;

      // One reader takes both frames, so the second also shows that the first was consumed
      // exactly.
      PluginMessageHandler reader;
      std::vector<std::string> messages;
      for (const std::string& frame : frames)
      {
         // Skips the four length bytes, which are binary and need not be UTF-8.
         EXPECT_TRUE(test::isStrictUtf8(frame.substr(4))) << c.json;
         ASSERT_FALSE(reader.handleBytes(frame.data(), frame.size(), &messages));
      }
      ASSERT_EQ(2u, messages.size());
      core::json::Object statusMessage, outputMessage;
      ASSERT_FALSE(statusMessage.parse(messages[0])) << c.json;
      ASSERT_FALSE(outputMessage.parse(messages[1])) << c.json;
      EXPECT_EQ(c.expected, statusMessage["statusMessage"].getString()) << c.json;
      EXPECT_EQ(c.expected + "\n", outputMessage["output"].getString()) << c.json;
   }
}

TEST(PluginMessageHandlerTest, StreamSplitAtEveryOffsetGivesTheSameMessages)
{
   // Three frames, one of them empty and one with a length whose bytes all
   // differ, so that any byte-order mistake in a split header shows.
   std::string longPayload(0x0102, 'q');
   longPayload[0] = '{';
   longPayload.back() = '}';
   // The frames take 11, 4 and 262 bytes, 277 in all. The loop below also cuts at 0 and at 277,
   // where one of the two blocks is empty.
   std::vector<std::string> expected = {"{\"a\":1}", "", longPayload};
   std::string stream;
   for (const std::string& payload : expected)
      stream += PluginMessageHandler::formatMessage(payload);

   // A small maximum keeps the per-handler buffer cheap; the cutting does not
   // depend on it.
   for (size_t first = 0; first <= stream.size(); ++first)
   {
      PluginMessageHandler handler(0x1000);
      std::vector<std::string> messages;
      ASSERT_FALSE(feed(handler, stream, {first}, &messages)) << "cut at " << first;
      ASSERT_EQ(expected, messages) << "cut at " << first;
   }

   // Two cuts inside the first header and the first payload, in every
   // combination: 1+1+2, 2+1+1 and so on.
   for (size_t first = 0; first <= 11; ++first)
   {
      // Starting at first keeps the cuts in order. The limit of 11 is the 4-byte header plus the 7
      // bytes of {"a":1}.
      for (size_t second = first; second <= 11; ++second)
      {
         PluginMessageHandler handler(0x1000);
         std::vector<std::string> messages;
         ASSERT_FALSE(feed(handler, stream, {first, second}, &messages));
         ASSERT_EQ(expected, messages) << "cuts at " << first << " and " << second;
      }
   }
}

TEST(PluginMessageHandlerTest, ByteByByteFeedAndEmptyBlocks)
{
   std::string stream =
      PluginMessageHandler::formatMessage("hello") + PluginMessageHandler::formatMessage("world");
   PluginMessageHandler handler;
   // Finished messages are appended, so what the caller already had in the vector must remain.
   std::vector<std::string> messages = {"kept"};
   for (char c : stream)
   {
      ASSERT_FALSE(handler.handleBytes(&c, 1, &messages));
      // A null pointer is fine with a length of zero, and an empty block must not disturb a
      // half-read header or payload.
      ASSERT_FALSE(handler.handleBytes(nullptr, 0, &messages));
   }
   EXPECT_EQ((std::vector<std::string>{"kept", "hello", "world"}), messages);
}

TEST(PluginMessageHandlerTest, HeaderThenPayloadInLaterBlockStartsAtIndexZero)
{
   PluginMessageHandler handler;
   std::vector<std::string> messages;
   std::string frame = PluginMessageHandler::formatMessage("xyz");
   ASSERT_FALSE(handler.handleBytes(frame.data(), 4, &messages));
   EXPECT_TRUE(messages.empty());
   ASSERT_FALSE(handler.handleBytes(frame.data() + 4, 3, &messages));
   EXPECT_EQ(std::vector<std::string>{"xyz"}, messages);
}

TEST(PluginMessageHandlerTest, EmptyFrameFollowedByPartialFrame)
{
   PluginMessageHandler handler;
   std::vector<std::string> messages;
   // The empty frame is complete as soon as its header is read. The next one announces two bytes
   // but has only one so far, so it must wait for the following block.
   std::string stream = header(0) + header(2) + "a";
   ASSERT_FALSE(handler.handleBytes(stream.data(), stream.size(), &messages));
   EXPECT_EQ(std::vector<std::string>{""}, messages);
   ASSERT_FALSE(handler.handleBytes("b", 1, &messages));
   EXPECT_EQ((std::vector<std::string>{"", "ab"}), messages);
}

TEST(PluginMessageHandlerTest, LengthAtTheLimitIsAcceptedAboveItRefused)
{
   const uint32_t limit = PluginMessageHandler::kDefaultMaxMessageSize;
   ASSERT_EQ(5242880u, limit);

   {
      PluginMessageHandler handler;
      std::vector<std::string> messages;
      std::string stream = PluginMessageHandler::formatMessage(std::string(limit, 'z'));
      ASSERT_FALSE(handler.handleBytes(stream.data(), stream.size(), &messages));
      ASSERT_EQ(1u, messages.size());
      EXPECT_EQ(limit, messages[0].size());
   }

   PluginMessageHandler handler;
   std::vector<std::string> messages;
   // The limit applies to the announced length alone: only two bytes follow the oversized header,
   // yet it is refused. The complete frame before it is still delivered.
   std::string stream = PluginMessageHandler::formatMessage("ok") + header(limit + 1) + "zz";
   core::Error error = handler.handleBytes(stream.data(), stream.size(), &messages);
   ASSERT_TRUE(error);
   EXPECT_EQ(EPROTO, error.getCode());
   EXPECT_EQ("system", error.getName());
   EXPECT_EQ("Received message with size 5242881 which is greater than maximum allowed "
             "message size 5242880",
             error.getProperty("description"));
   EXPECT_EQ(std::vector<std::string>{"ok"}, messages);

   // A refused header is never followed into the buffer.
   std::string more(64, 'z');
   // The error lasts: later bytes are refused too and add no message, since the start of the next
   // frame can no longer be found.
   EXPECT_TRUE(handler.handleBytes(more.data(), more.size(), &messages));
   EXPECT_EQ(1u, messages.size());
}

TEST(PluginMessageHandlerTest, SmallMaximumRefusesHeaderSplitOverBlocks)
{
   PluginMessageHandler handler(8);
   std::vector<std::string> messages;
   std::string stream = header(9);
   // Half a header gives no length to judge, so the refusal comes only with the second block.
   EXPECT_FALSE(handler.handleBytes(stream.data(), 2, &messages));
   core::Error error = handler.handleBytes(stream.data() + 2, 2, &messages);
   ASSERT_TRUE(error);
   EXPECT_EQ("Received message with size 9 which is greater than maximum allowed message size 8",
             error.getProperty("description"));
}

} // anonymous namespace
} // namespace plugins
} // namespace job_launcher
} // namespace tavrind
