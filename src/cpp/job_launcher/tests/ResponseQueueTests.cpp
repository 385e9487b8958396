#include <job_launcher/impls/ResponseQueue.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

// A frame of the size whose bytes tell its number and position apart.
std::string makeFrame(size_t number, size_t size)
{
   std::string frame(size, '\0');
   for (size_t i = 0; i < size; ++i)
      frame[i] = static_cast<char>('A' + (number * 7 + i) % 53);
   return frame;
}

size_t totalSize(const ResponseQueue::Buffers& buffers)
{
   size_t total = 0;
   for (const boost::asio::const_buffer& buffer : buffers)
      total += buffer.size();
   return total;
}

// Copies the first `bytes` of the gathered buffers, as a write that took
// only that much would have written them.
void writeOut(const ResponseQueue::Buffers& buffers, size_t bytes, std::string* written)
{
   for (const boost::asio::const_buffer& buffer : buffers)
   {
      size_t n = std::min(bytes, buffer.size());
      written->append(static_cast<const char*>(buffer.data()), n);
      bytes -= n;
   }
}

struct WritePattern
{
   const char* name;
   std::vector<size_t> writeSizes;
};

// Writes that stop anywhere, inside a header, inside a payload, exactly at
// a frame's end or several frames later, with frames queued while a write
// is outstanding: every byte arrives once and in order, and each frame is
// reported written exactly when its last byte is, and the queued bytes are
// always the ones not written yet.
TEST(ResponseQueueTest, PartialGatheredWritesDeliverEveryByteOnceInOrder)
{
   const std::vector<WritePattern> patterns = {
      {"one byte at a time", {1}},
      {"odd sizes", {3, 7, 1, 13, 2, 4097, 5}},
      {"a pipe's worth", {4096, 65536}},
      {"everything offered", {static_cast<size_t>(-1)}},
   };
   const size_t frameCount = 300;

   for (const WritePattern& pattern : patterns)
   {
      SCOPED_TRACE(pattern.name);
      ResponseQueue queue;
      std::string expected;
      std::vector<size_t> frameEnds;
      size_t queued = 0;
      auto queueFrames = [&](size_t count) {
         for (size_t i = 0; i < count && queued < frameCount; ++i, ++queued)
         {
            std::string frame = makeFrame(queued, 4 + (queued * 131) % 1500);
            expected += frame;
            frameEnds.push_back(expected.size());
            queue.push(std::move(frame));
         }
      };

      queueFrames(5);
      std::string written;
      size_t reportedWhole = 0;
      for (size_t write = 0; !queue.empty() && write < 1000000; ++write)
      {
         ResponseQueue::Buffers buffers = queue.gather();
         ASSERT_FALSE(buffers.empty());
         size_t offered = totalSize(buffers);
         size_t bytes = std::min(offered, pattern.writeSizes[write % pattern.writeSizes.size()]);
         writeOut(buffers, bytes, &written);

         // Frames that arrive while the write is outstanding.
         queueFrames(write % 3);

         size_t whole = queue.consume(bytes);
         reportedWhole += whole;
         size_t expectedWhole = static_cast<size_t>(
            std::upper_bound(frameEnds.begin(), frameEnds.end(), written.size()) -
            frameEnds.begin());
         ASSERT_EQ(expectedWhole, reportedWhole) << "after write " << write;
         ASSERT_EQ(expected.size() - written.size(), queue.bytes()) << "after write " << write;

         if (queue.empty())
            queueFrames(7);
      }
      EXPECT_TRUE(queue.empty());
      EXPECT_EQ(0u, queue.bytes());
      EXPECT_EQ(frameCount, reportedWhole);
      EXPECT_TRUE(written == expected);
   }
}

TEST(ResponseQueueTest, GatherIsBoundedByFramesAndBytesAndStartsAtTheUnwrittenRest)
{
   ResponseQueue queue;
   EXPECT_TRUE(queue.gather().empty());
   EXPECT_TRUE(queue.push(makeFrame(0, 10)));
   EXPECT_FALSE(queue.push(makeFrame(1, 10)));

   // After a partial write the first buffer is the rest of the front frame.
   EXPECT_EQ(0u, queue.consume(4));
   ResponseQueue::Buffers buffers = queue.gather();
   ASSERT_EQ(2u, buffers.size());
   EXPECT_EQ(6u, buffers[0].size());
   EXPECT_EQ(makeFrame(0, 10).substr(4),
             std::string(static_cast<const char*>(buffers[0].data()), buffers[0].size()));
   EXPECT_EQ(1u, queue.consume(6));

   for (size_t i = 0; i < 2 * ResponseQueue::kMaxGatheredFrames; ++i)
      queue.push(makeFrame(i, 8));
   EXPECT_EQ(ResponseQueue::kMaxGatheredFrames, queue.gather().size());

   // Big frames: the one that reaches the byte bound is the last gathered,
   // and a single frame beyond the bound still goes out whole.
   ResponseQueue big;
   const size_t third = ResponseQueue::kMaxGatheredBytes / 3 + 1;
   for (size_t i = 0; i < 5; ++i)
      big.push(makeFrame(i, third));
   EXPECT_EQ(3u, big.gather().size());

   ResponseQueue huge;
   huge.push(makeFrame(0, 2 * ResponseQueue::kMaxGatheredBytes));
   huge.push(makeFrame(1, 8));
   ASSERT_EQ(1u, huge.gather().size());
   EXPECT_EQ(2 * ResponseQueue::kMaxGatheredBytes, huge.gather()[0].size());
}

} // anonymous namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
