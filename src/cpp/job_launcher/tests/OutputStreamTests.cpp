/*
 * Checks how job output and resource samples are numbered, delivered and shut down. Small
 * subclasses turn each callback into recorded text and count the calls to stop. Job output reaches
 * its callback directly and has one running number, while resource samples are posted to an I/O
 * context and numbered separately for each request. Removing requests is what triggers stop in
 * both kinds, so the tests follow the return values and the stop count together.
 */
#include <job_launcher/impls/OutputStream.hpp>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

// Stores each object as written JSON together with its last flag. The received vector belongs to
// the test and must outlive the stream, which keeps a pointer to it.
class RecordingOutputStream : public OutputStream
{
public:
   explicit RecordingOutputStream(std::vector<std::pair<std::string, bool>>* received)
      : OutputStream([received](core::json::Object& output,
                                bool last) { received->emplace_back(output.write(), last); },
                     [] {})
   {}

   core::Error init() override { return core::Success(); }
   void onJobEnded() override {}
   void stop() override
   {
      // Counted before the throw, so failed attempts are included in stops.
      ++stops;
      if (throwOnStop)
         throwOnStop();
   }

   using OutputStream::onComplete;
   using OutputStream::onOutput;

   int stops = 0;
   // While empty, stop succeeds.
   std::function<void()> throwOnStop;
};

TEST(OutputStreamTest, NumbersEveryObjectAndEndsWithCompletion)
{
   std::vector<std::pair<std::string, bool>> received;
   RecordingOutputStream stream(&received);
   stream.onOutput(2, "line 1\n");
   stream.onOutput(2, "line 2\n");
   stream.onOutput(0, "out");
   stream.onOutput(1, "err");
   // An output type outside 0 to 2 is still delivered and numbered, but without an outputType
   // member. Empty output is sent as well.
   stream.onOutput(7, "");
   // Completion uses up a number of its own: after five outputs it sends seqId 6, and it is the
   // only object flagged as last.
   stream.onComplete();

   const std::vector<std::pair<std::string, bool>> expected = {
      {R"({"outputType":"mixed","output":"line 1\n","seqId":1})", false},
      {R"({"outputType":"mixed","output":"line 2\n","seqId":2})", false},
      {R"({"outputType":"stdout","output":"out","seqId":3})", false},
      {R"({"outputType":"stderr","output":"err","seqId":4})", false},
      {R"({"output":"","seqId":5})", false},
      {R"({"seqId":6})", true},
   };
   EXPECT_EQ(expected, received);
}

TEST(OutputStreamTest, RemovingStopsOnceAndAlwaysAnswersTrue)
{
   std::vector<std::pair<std::string, bool>> received;
   RecordingOutputStream stream(&received);
   EXPECT_TRUE(stream.removeRequestId(1));
   EXPECT_TRUE(stream.removeRequestId(1));
   // The second removal finds the stream already stopped and does not call stop again.
   EXPECT_EQ(1, stream.stops);

   // A stop that throws is logged and tried again next time.
   RecordingOutputStream failing(&received);
   failing.throwOnStop = [] { throw std::runtime_error("log connection broken"); };
   test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
   EXPECT_TRUE(failing.removeRequestId(1));
   EXPECT_TRUE(capture.contains("Unexpected exception: log connection broken"));
   failing.throwOnStop = nullptr;
   EXPECT_TRUE(failing.removeRequestId(1));
   // One call that threw and one that succeeded. Had the failure marked the stream as stopped,
   // this would be 1.
   EXPECT_EQ(2, failing.stops);
}

TEST(OutputStreamTest, EachKindOfExceptionFromStopIsLoggedAsItsKind)
{
   const struct
   {
      std::function<void()> thrower;
      std::string logged;
   } cases[] = {
      // Whatever the system code, a lack of thread resources is the one
      // "thread" error.
      {[] { throw boost::thread_resource_error(EAGAIN, "no threads"); },
       "ERROR thread error 1 (Thread resource error)"},
      {[] { throw std::logic_error("bad state"); }, "Unexpected exception: bad state"},
      {[] { throw 42; }, "Unknown exception"},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.logged);
      std::vector<std::pair<std::string, bool>> received;
      // Each case needs a fresh stream, since stop has to be called anew for the exception to
      // occur.
      RecordingOutputStream stream(&received);
      stream.throwOnStop = c.thrower;
      test::ScopedLogCapture capture(core::log::LogLevel::ERROR);
      EXPECT_TRUE(stream.removeRequestId(1));
      EXPECT_TRUE(capture.contains(c.logged));
   }
}

// Turns each delivery into one line of text: the (request, sequence) pairs, the sample's JSON,
// then " last" for a final sample. A sample for requests 3 and 5 may read
// (3,1)(5,3){"cpuPercent":12}.
class RecordingResourceStream : public ResourceUtilizationStream
{
public:
   RecordingResourceStream(uint64_t requestId, boost::asio::io_context& io,
                           std::vector<std::string>* received)
      : ResourceUtilizationStream(requestId, io,
                                  [received](const std::vector<plugins::StreamSequence>& sequences,
                                             core::json::Object& sample, bool last) {
                                     std::string text;
                                     for (const plugins::StreamSequence& sequence : sequences)
                                        text += "(" + std::to_string(sequence.requestId) + "," +
                                                std::to_string(sequence.seqId) + ")";
                                     received->push_back(text + sample.write() +
                                                         (last ? " last" : ""));
                                  })
   {}

   core::Error start() override { return core::Success(); }
   void stop() override { ++stops; }

   using ResourceUtilizationStream::onData;

   int stops = 0;
};

TEST(ResourceUtilizationStreamTest, NumbersPerRequestAndStopsWithTheLastOne)
{
   boost::asio::io_context io;
   std::vector<std::string> received;
   RecordingResourceStream stream(5, io, &received);
   core::json::Object sample;
   sample["cpuPercent"] = 12;

   stream.onData(sample, false);
   stream.onData(sample, false);
   stream.addRequestId(3);
   // Adding a request that is already there must not restart its numbering: request 5 goes on to 3
   // in the next sample, while the new request 3 begins at 1. The pairs come out in order of
   // request id, not of joining.
   stream.addRequestId(5);
   // The sample is copied: changing it afterwards changes nothing sent.
   stream.onData(sample, false);
   sample["cpuPercent"] = 99;
   EXPECT_TRUE(received.empty()); // posted, not run
   io.run();
   EXPECT_EQ((std::vector<std::string>{R"((5,1){"cpuPercent":12})", R"((5,2){"cpuPercent":12})",
                                       R"((3,1)(5,3){"cpuPercent":12})"}),
             received);

   // Removal answers true only when no request is left. Request 5 is still listening here, and an
   // unknown id such as 77 changes nothing.
   EXPECT_FALSE(stream.removeRequestId(3));
   EXPECT_FALSE(stream.removeRequestId(77));
   stream.onData(core::json::Object(), true);
   // The sample posted just before still goes to request 5 as (5,4), because its list of requests
   // was fixed when onData was called, not when the handler runs.
   EXPECT_TRUE(stream.removeRequestId(5));
   EXPECT_TRUE(stream.removeRequestId(5));
   EXPECT_EQ(1, stream.stops);

   // After the last request left, a sample still goes out, to nobody.
   stream.onData(core::json::Object(), false);
   // A context that has run out of work counts as stopped, so without the restart the next run
   // would return at once and deliver nothing.
   io.restart();
   io.run();
   // Entries 0 to 2 are left from the first run.
   EXPECT_EQ(R"((5,4){} last)", received[3]);
   EXPECT_EQ("{}", received[4]);
}

TEST(ResourceUtilizationStreamTest, ARequestCannotJoinOnceTheLastSampleIsOut)
{
   boost::asio::io_context io;
   std::vector<std::string> received;
   RecordingResourceStream stream(5, io, &received);
   EXPECT_TRUE(stream.addRequestId(3));
   // Joining twice is accepted and adds no second entry, as the single (3,1) below shows.
   EXPECT_TRUE(stream.addRequestId(3));
   stream.onData(core::json::Object(), true);

   // It would never hear from this stream again.
   EXPECT_FALSE(stream.addRequestId(4));
   // Requests that joined in time are still served and numbered after the last sample, but the
   // refused request 4 appears in neither line.
   stream.onData(core::json::Object(), false);
   io.run();
   EXPECT_EQ((std::vector<std::string>{"(3,1)(5,1){} last", "(3,2)(5,2){}"}), received);
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
