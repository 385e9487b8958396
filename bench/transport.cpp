/*
 * Request-to-response throughput and round-trip latency through the test
 * plugin process (a handler that answers at once), each measured against
 * its peer in the same run: `cat` moving the same bytes for throughput, a
 * plain pipe ping-pong for the round trip. Prints one table.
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

namespace {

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

// A child process with pipes on its standard input and output; standard
// error goes nowhere.
struct Child
{
   pid_t pid = -1;
   int input = -1;
   int output = -1;

   static Child start(const std::vector<std::string>& command)
   {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
         throw std::runtime_error("pipe failed");
      Child child;
      child.pid = ::fork();
      if (child.pid == 0)
      {
         ::dup2(in[0], 0);
         ::dup2(out[1], 1);
         int null = ::open("/dev/null", O_WRONLY);
         ::dup2(null, 2);
         std::vector<char*> argv;
         for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
         argv.push_back(nullptr);
         ::execvp(argv[0], argv.data());
         ::_exit(127);
      }
      ::close(in[0]);
      ::close(out[1]);
      child.input = in[1];
      child.output = out[0];
      return child;
   }

   void finish()
   {
      ::close(input);
      int status = 0;
      ::waitpid(pid, &status, 0);
      ::close(output);
   }
};

std::string submitRequest(uint64_t id, size_t payloadSize)
{
   std::string head = "{\"messageType\":2,\"requestId\":" + std::to_string(id) + ",\"job\":{\"p\":\"";
   std::string tail = "\"}}";
   size_t pad = payloadSize > head.size() + tail.size() ? payloadSize - head.size() - tail.size() : 1;
   return head + std::string(pad, 'x') + tail;
}

struct Throughput
{
   double messagesPerSecond;
   double megabytesPerSecond;
};

// Writes every frame from one thread while the caller's thread reads the
// answers: count frames of the reader's kind, or `expectedBytes` raw bytes.
Throughput pump(Child& child, const std::string& stream, size_t count, size_t expectedBytes)
{
   std::vector<char> buffer(1 << 20);
   Clock::time_point start = Clock::now();
   std::thread writer([&]() { writeAll(child.input, stream.data(), stream.size()); });
   size_t bytes = 0;
   if (expectedBytes == 0)
   {
      bytes = FrameCounter(child.output).readFrames(count);
   }
   else
   {
      while (bytes < expectedBytes)
      {
         ssize_t n = ::read(child.output, buffer.data(),
                            std::min(buffer.size(), expectedBytes - bytes));
         if (n <= 0)
            throw std::runtime_error("read failed");
         bytes += static_cast<size_t>(n);
      }
   }
   writer.join();
   double seconds = std::chrono::duration<double>(Clock::now() - start).count();
   return Throughput{count / seconds, bytes / seconds / 1e6};
}

std::string requestStream(size_t count, size_t payloadSize)
{
   std::string stream;
   for (size_t i = 0; i < count; ++i)
      stream += frame(submitRequest(i, payloadSize));
   return stream;
}

double medianMicros(std::vector<double> samples)
{
   std::sort(samples.begin(), samples.end());
   return samples[samples.size() / 2];
}

double pluginRoundTrip(size_t rounds)
{
   Child plugin = Child::start({TAVRIND_TEST_PLUGIN_PATH});
   std::string request = frame(submitRequest(1, 100));
   std::vector<char> buffer(4096);
   std::vector<double> samples;
   for (size_t i = 0; i < rounds + 50; ++i)
   {
      Clock::time_point start = Clock::now();
      writeAll(plugin.input, request.data(), request.size());
      readFrame(plugin.output, buffer);
      if (i >= 50)
         samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
   }
   plugin.finish();
   return medianMicros(samples);
}

// The same frame bounced by a forked process over two plain pipes.
double pipePingPong(size_t rounds)
{
   int toChild[2], toParent[2];
   if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
      throw std::runtime_error("pipe failed");
   std::string request = frame(submitRequest(1, 100));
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
      {
      }
      ::_exit(0);
   }
   ::close(toChild[0]);
   ::close(toParent[1]);

   std::vector<char> buffer(4096);
   std::vector<double> samples;
   for (size_t i = 0; i < rounds + 50; ++i)
   {
      Clock::time_point start = Clock::now();
      writeAll(toChild[1], request.data(), request.size());
      readFrame(toParent[0], buffer);
      if (i >= 50)
         samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
   }
   ::close(toChild[1]);
   int status = 0;
   ::waitpid(pid, &status, 0);
   ::close(toParent[0]);
   return medianMicros(samples);
}

void printRow(const char* what, const std::string& plugin, const std::string& peer, double ratio)
{
   std::printf("| %-34s | %18s | %18s | %7.2f |\n", what, plugin.c_str(), peer.c_str(), ratio);
}

std::string format(const char* pattern, double value)
{
   char text[64];
   std::snprintf(text, sizeof(text), pattern, value);
   return text;
}

} // anonymous namespace

int main()
{
   ::signal(SIGPIPE, SIG_IGN);

   struct Size
   {
      const char* name;
      size_t payload;
      size_t count;
   };
   const Size sizes[] = {{"100 B", 100, 200000}, {"64 KiB", 65536, 4000}};

   std::printf("| %-34s | %18s | %18s | %7s |\n", "measurement", "plugin", "peer", "ratio");
   std::printf("|%s|%s|%s|%s|\n", std::string(36, '-').c_str(), std::string(20, '-').c_str(),
               std::string(20, '-').c_str(), std::string(9, '-').c_str());
   for (const Size& size : sizes)
   {
      std::string stream = requestStream(size.count, size.payload);

      Child plugin = Child::start({TAVRIND_TEST_PLUGIN_PATH});
      Throughput viaPlugin = pump(plugin, stream, size.count, 0);
      plugin.finish();

      Child cat = Child::start({"cat"});
      Throughput viaCat = pump(cat, stream, size.count, stream.size());
      cat.finish();

      std::string label = std::string("requests/s, ") + size.name + " (peer: cat)";
      printRow(label.c_str(), format("%.0f", viaPlugin.messagesPerSecond),
               format("%.0f", viaCat.messagesPerSecond),
               viaPlugin.messagesPerSecond / viaCat.messagesPerSecond);
      label = std::string("MB/s, ") + size.name + " (peer: cat)";
      printRow(label.c_str(), format("%.1f", viaPlugin.megabytesPerSecond),
               format("%.1f", viaCat.megabytesPerSecond),
               viaPlugin.megabytesPerSecond / viaCat.megabytesPerSecond);
   }

   double plugin = pluginRoundTrip(2000);
   double pingPong = pipePingPong(2000);
   printRow("round trip, median us (peer: pipe)", format("%.1f", plugin), format("%.1f", pingPong),
            plugin / pingPong);
   return 0;
}
