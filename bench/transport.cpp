/*
 * Request-to-response throughput and round-trip latency through the test
 * plugin process (the real communicator and run loop with a handler that
 * answers at once), in two configurations: the one the program ships with
 * (heartbeat every 5 s, the default pool of the larger of 4 and the
 * processors online) and heartbeats off with 4 threads. Each is measured
 * against its peer in the same run: a one-thread program (this executable
 * started with --one-thread-peer) that reads standard input in the same
 * 1,024-byte blocks, does the same JSON work per request and writes each
 * block's responses at once; and, for the round trip, a plain pipe
 * ping-pong. The measurements run in interleaved rounds, so that a change in
 * the machine's load hits every column alike; the table gives the medians.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <job_launcher/plugins/PluginMessageHandler.hpp>
#include <job_launcher/plugins/PluginRequest.hpp>
#include <job_launcher/plugins/PluginResponse.hpp>

#include "PipedChild.hpp"

namespace {

using namespace tavrind;
using namespace tavrind::job_launcher;

using Clock = std::chrono::steady_clock;

std::string frame(const std::string& payload)
{
   uint32_t length = static_cast<uint32_t>(payload.size());
   std::string bytes;
   for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>((length >> shift) & 0xff));
   return bytes + payload;
}

void writeAll(int fd, const char* data, size_t size)
{
   while (size > 0)
   {
      ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         throw std::runtime_error("write failed");
      data += n;
      size -= static_cast<size_t>(n);
   }
}

void readAll(int fd, char* data, size_t size)
{
   while (size > 0)
   {
      ssize_t n = ::read(fd, data, size);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         throw std::runtime_error("read failed");
      data += n;
      size -= static_cast<size_t>(n);
   }
}

// Reads one frame and returns its payload size.
size_t readFrame(int fd, std::vector<char>& buffer)
{
   unsigned char header[4];
   readAll(fd, reinterpret_cast<char*>(header), 4);
   size_t length = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) |
                   (size_t(header[2]) << 8) | size_t(header[3]);
   if (buffer.size() < length)
      buffer.resize(length);
   readAll(fd, buffer.data(), length);
   return length;
}

// Counts whole frames from a descriptor, reading in large blocks as a
// launcher would.
class FrameCounter
{
public:
   explicit FrameCounter(int fd) : fd_(fd), buffer_(1 << 20) {}

   // Reads until `count` frames have arrived; returns the bytes read.
   size_t readFrames(size_t count)
   {
      size_t frames = 0, total = 0, filled = 0, position = 0;
      while (frames < count)
      {
         if (filled - position >= 4)
         {
            const unsigned char* header =
               reinterpret_cast<const unsigned char*>(buffer_.data() + position);
            size_t length = (size_t(header[0]) << 24) | (size_t(header[1]) << 16) |
                            (size_t(header[2]) << 8) | size_t(header[3]);
            if (filled - position - 4 >= length)
            {
               position += 4 + length;
               total += 4 + length;
               ++frames;
               continue;
            }
            if (buffer_.size() < length + 4)
               buffer_.resize(length + 4);
         }
         std::copy(buffer_.begin() + position, buffer_.begin() + filled, buffer_.begin());
         filled -= position;
         position = 0;
         ssize_t n = ::read(fd_, buffer_.data() + filled, buffer_.size() - filled);
         if (n < 0 && errno == EINTR)
            continue;
         if (n <= 0)
            throw std::runtime_error("read failed");
         filled += static_cast<size_t>(n);
      }
      return total;
   }

private:
   int fd_;
   std::vector<char> buffer_;
};

// The one-thread peer: the plugin's read rule (blocks of at most 1,024
// bytes), its JSON work per request (parse, request object, validity, the
// stub's job-state response, compact text, frame) and one write of all the
// responses of a block.
int runOneThreadPeer()
{
   plugins::PluginMessageHandler handler;
   char block[1024];
   std::vector<std::string> messages;
   std::string output;
   uint64_t responseId = 0;
   for (;;)
   {
      ssize_t n = ::read(STDIN_FILENO, block, sizeof(block));
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
         return n == 0 ? 0 : 1;

      messages.clear();
      if (handler.handleBytes(block, static_cast<size_t>(n), &messages))
         return 1;
      output.clear();
      for (const std::string& message : messages)
      {
         core::json::Value value;
         if (value.parse(message) || !value.isObject())
            return 1;
         boost::shared_ptr<plugins::PluginRequest> request =
            plugins::PluginRequest::fromJson(value.getObject());
         if (!request || !request->isValid() ||
             request->messageType() != plugins::SubmitJobRequest::kType)
            return 1;
         const plugins::SubmitJobRequest& submit =
            static_cast<const plugins::SubmitJobRequest&>(*request);
         plugins::JobStateResponse response(request->getRequestId(), responseId++,
                                            submit.getJobObject());
         output += plugins::PluginMessageHandler::formatMessage(response.toJson().write());
      }
      writeAll(STDOUT_FILENO, output.data(), output.size());
   }
}

std::string submitRequest(uint64_t id, size_t payloadSize)
{
   std::string head =
      "{\"messageType\":2,\"requestId\":" + std::to_string(id) + ",\"job\":{\"p\":\"";
   std::string tail = "\"}}";
   size_t pad =
      payloadSize > head.size() + tail.size() ? payloadSize - head.size() - tail.size() : 1;
   return head + std::string(pad, 'x') + tail;
}

// Writes every frame from one thread while the caller's thread counts the
// answering frames; returns requests per second.
double pump(PipedChild& child, const std::string& stream, size_t count)
{
   Clock::time_point start = Clock::now();
   std::thread writer([&]() { writeAll(child.input, stream.data(), stream.size()); });
   FrameCounter(child.output).readFrames(count);
   writer.join();
   return count / std::chrono::duration<double>(Clock::now() - start).count();
}

std::string requestStream(size_t count, size_t payloadSize)
{
   std::string stream;
   for (size_t i = 0; i < count; ++i)
      stream += frame(submitRequest(i, payloadSize));
   return stream;
}

double median(std::vector<double> samples)
{
   std::sort(samples.begin(), samples.end());
   return samples[samples.size() / 2];
}

// Median microseconds from writing one small request to reading its answer.
double roundTrip(PipedChild& child, size_t rounds)
{
   std::string request = frame(submitRequest(1, 100));
   std::vector<char> buffer(4096);
   std::vector<double> samples;
   for (size_t i = 0; i < rounds + 50; ++i)
   {
      Clock::time_point start = Clock::now();
      writeAll(child.input, request.data(), request.size());
      readFrame(child.output, buffer);
      if (i >= 50)
         samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
   }
   return median(samples);
}

// The same frame bounced by a forked process over two plain pipes.
double pipePingPong(size_t rounds)
{
   int toChild[2], toParent[2];
   if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
      throw std::runtime_error("pipe failed");
   pid_t pid = ::fork();
   if (pid == 0)
   {
      ::close(toChild[1]);
      ::close(toParent[0]);
      std::vector<char> buffer(4096);
      try
      {
         for (;;)
         {
            size_t length = readFrame(toChild[0], buffer);
            std::string reply = frame(std::string(buffer.data(), length));
            writeAll(toParent[1], reply.data(), reply.size());
         }
      }
      catch (...)
      {}
      ::_exit(0);
   }
   ::close(toChild[0]);
   ::close(toParent[1]);

   PipedChild bouncer;
   bouncer.pid = pid;
   bouncer.input = toChild[1];
   bouncer.output = toParent[0];
   double micros = roundTrip(bouncer, rounds);
   bouncer.finish();
   return micros;
}

std::string format(const char* pattern, double value)
{
   char text[64];
   std::snprintf(text, sizeof(text), pattern, value);
   return text;
}

void printRow(const std::string& what, const std::string& measured, const std::string& peer,
              double ratio)
{
   std::printf("| %-60s | %12s | %12s | %6.2f |\n", what.c_str(), measured.c_str(), peer.c_str(),
               ratio);
}

struct Configuration
{
   const char* name;
   std::vector<std::string> command;
};

} // anonymous namespace

int main(int argc, char** argv)
{
   if (argc > 1 && std::string(argv[1]) == "--one-thread-peer")
      return runOneThreadPeer();

   ::signal(SIGPIPE, SIG_IGN);

   // The program's defaults: heartbeat-interval-seconds 5, thread-pool-size
   // the larger of 4 and the processors online.
   long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
   std::string shippedThreads = std::to_string(std::max(4L, processors));
   const std::vector<Configuration> plugins = {
      {"shipped", {TAVRIND_TEST_PLUGIN_PATH, "--heartbeat=5", "--threads=" + shippedThreads}},
      {"heartbeat 0, 4 threads", {TAVRIND_TEST_PLUGIN_PATH, "--heartbeat=0", "--threads=4"}},
   };
   const std::vector<std::string> peer = {"/proc/self/exe", "--one-thread-peer"};

   struct Size
   {
      const char* name;
      size_t payload;
      size_t count;
   };
   const Size sizes[] = {{"100 B", 100, 100000}, {"64 KiB", 65536, 2000}};
   const int rounds = 5;
   const size_t roundTrips = 2000;

   // samples[size][configuration], the peer last.
   std::vector<std::vector<std::vector<double>>> throughput(
      2, std::vector<std::vector<double>>(plugins.size() + 1));
   std::vector<std::vector<double>> latency(plugins.size() + 2);
   std::vector<std::string> streams;
   for (const Size& size : sizes)
      streams.push_back(requestStream(size.count, size.payload));

   for (int round = 0; round < rounds; ++round)
   {
      for (size_t s = 0; s < 2; ++s)
      {
         for (size_t c = 0; c <= plugins.size(); ++c)
         {
            PipedChild child = PipedChild::start(c < plugins.size() ? plugins[c].command : peer);
            throughput[s][c].push_back(pump(child, streams[s], sizes[s].count));
            child.finish();
         }
      }
      for (size_t c = 0; c <= plugins.size(); ++c)
      {
         PipedChild child = PipedChild::start(c < plugins.size() ? plugins[c].command : peer);
         latency[c].push_back(roundTrip(child, roundTrips));
         child.finish();
      }
      latency[plugins.size() + 1].push_back(pipePingPong(roundTrips));
   }

   std::printf("Medians of %d interleaved rounds; %zu processors online\n", rounds,
               static_cast<size_t>(processors));
   std::printf("| %-60s | %12s | %12s | %6s |\n", "measurement", "plugin", "peer", "ratio");
   std::printf("|%s|%s|%s|%s|\n", std::string(62, '-').c_str(), std::string(14, '-').c_str(),
               std::string(14, '-').c_str(), std::string(8, '-').c_str());
   for (size_t s = 0; s < 2; ++s)
   {
      double viaPeer = median(throughput[s][plugins.size()]);
      for (size_t c = 0; c < plugins.size(); ++c)
      {
         double viaPlugin = median(throughput[s][c]);
         printRow(std::string("requests/s, ") + sizes[s].name + ", " + plugins[c].name +
                     " (peer: one thread)",
                  format("%.0f", viaPlugin), format("%.0f", viaPeer), viaPlugin / viaPeer);
      }
   }
   double pingPong = median(latency[plugins.size() + 1]);
   for (size_t c = 0; c <= plugins.size(); ++c)
   {
      double micros = median(latency[c]);
      std::string name = c < plugins.size() ? plugins[c].name : "one-thread peer";
      printRow("round trip us, " + name + " (peer: pipe)", format("%.1f", micros),
               format("%.1f", pingPong), micros / pingPong);
   }
   return 0;
}
