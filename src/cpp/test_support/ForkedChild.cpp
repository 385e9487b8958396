/*
 * Runs a test body in a forked child and repeats its GoogleTest results in the parent, where they
 * count for the running test. The child collects the results, writes them to a pipe as records and
 * exits without returning to the test. The parent reads until the pipe closes or time runs out,
 * reaps the child, and only then reports. The child's exit status is judged as well, so a crash
 * that sends no record still fails.
 */
#include <test_support/ForkedChild.hpp>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace tavrind {
namespace test {

namespace {

// One test-part result as it travels from the child to the parent:
// type, line, file length, message length, then the two texts.
struct RecordHeader
{
   // Written as raw memory in the machine's own byte order, which works because both ends are the
   // same program image.
   std::int32_t type;
   std::int32_t line;
   std::uint32_t fileLength;
   std::uint32_t messageLength;
};

struct Record
{
   ::testing::TestPartResult::Type type;
   int line;
   std::string file;
   std::string message;
};

// A pipe may accept less than asked, so this repeats until all is written. On an error it gives up
// silently, leaving the reader with a cut record.
void writeAll(int fd, const char* data, std::size_t size)
{
   while (size > 0)
   {
      const ssize_t written = ::write(fd, data, size);
      if (written < 0 && errno == EINTR)
         continue;
      if (written <= 0)
         return;
      data += written;
      size -= static_cast<std::size_t>(written);
   }
}

void sendRecord(int fd, ::testing::TestPartResult::Type type, const char* file, int line,
                const std::string& message)
{
   // GoogleTest gives a null file name when the place of a result is unknown.
   const std::string fileText = file ? file : "";
   RecordHeader header{static_cast<std::int32_t>(type), line,
                       static_cast<std::uint32_t>(fileText.size()),
                       static_cast<std::uint32_t>(message.size())};
   writeAll(fd, reinterpret_cast<const char*>(&header), sizeof(header));
   writeAll(fd, fileText.data(), fileText.size());
   writeAll(fd, message.data(), message.size());
}

[[noreturn]] void runChild(int fd, const std::function<void()>& body)
{
   // Every result the body records, from any thread, is collected here and
   // sent to the parent when the body is done.
   ::testing::TestPartResultArray results;
   {
      // The thread's own reporter takes precedence over the process-wide one,
      // so both are replaced.
      ::testing::ScopedFakeTestPartResultReporter allThreads(
         ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      ::testing::ScopedFakeTestPartResultReporter thisThread(
         ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      // An exception must not leave this function, or it would unwind into the forked copy of the
      // test runner. It is turned into a failure while the reporters are still in place, so it
      // travels like the others.
      try
      {
         body();
      }
      catch (const std::exception& e)
      {
         ADD_FAILURE() << "Unexpected exception in the child: " << e.what();
      }
      catch (...)
      {
         ADD_FAILURE() << "Unknown exception in the child";
      }
   }

   for (int i = 0; i < results.size(); ++i)
   {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      sendRecord(fd, result.type(), result.file_name(), result.line_number(), result.message());
   }

   // _exit skips the flushing of stdio as well as exit handlers and static destructors, which
   // belong to the parent's run, so buffered output is written out here.
   std::fflush(nullptr);
   ::close(fd);
   ::_exit(0);
}

// Reads every record until the child closes the pipe; false on timeout.
bool readRecords(int fd, std::chrono::milliseconds timeout, std::vector<Record>& records)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   std::string buffer;
   char chunk[4096];
   for (;;)
   {
      // Recomputed on each turn, so that a child that keeps writing cannot extend the deadline.
      const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (remaining.count() <= 0)
         return false;

      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(remaining.count()));
      if (ready < 0 && errno == EINTR)
         continue;
      if (ready <= 0)
         return false;

      const ssize_t count = ::read(fd, chunk, sizeof(chunk));
      if (count < 0 && errno == EINTR)
         continue;
      if (count <= 0)
         break;
      buffer.append(chunk, static_cast<std::size_t>(count));
   }

   // Parsing starts only after the end of the pipe, so a timeout leaves records empty. The 16-byte
   // header with a file "a.cpp" and a message "no" makes a record of 16 + 5 + 2 = 23 bytes.
   std::size_t offset = 0;
   while (buffer.size() - offset >= sizeof(RecordHeader))
   {
      RecordHeader header;
      // Copied out because a record may start at an offset not aligned for the struct.
      std::memcpy(&header, buffer.data() + offset, sizeof(header));
      const std::size_t size = sizeof(header) + header.fileLength + header.messageLength;
      // The child ended while writing this record, so it is dropped.
      if (buffer.size() - offset < size)
         break;
      const char* text = buffer.data() + offset + sizeof(header);
      records.push_back(Record{static_cast<::testing::TestPartResult::Type>(header.type),
                               header.line, std::string(text, header.fileLength),
                               std::string(text + header.fileLength, header.messageLength)});
      offset += size;
   }
   return true;
}

void reportSkip(const std::string& message)
{
   // GTEST_SKIP returns from the function it stands in and needs a void one, so runInChild, which
   // returns bool, cannot use it directly.
   [&] { GTEST_SKIP() << message; }();
}

} // anonymous namespace

bool runInChild(const std::function<void()>& body, std::chrono::milliseconds timeout)
{
   int fds[2];
   if (::pipe(fds) != 0)
   {
      ADD_FAILURE() << "pipe failed: " << std::strerror(errno);
      return false;
   }

   // Unwritten output would otherwise be written twice, once by each process.
   std::fflush(nullptr);
   const pid_t pid = ::fork();
   if (pid < 0)
   {
      ADD_FAILURE() << "fork failed: " << std::strerror(errno);
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
   }
   if (pid == 0)
   {
      ::close(fds[0]);
      runChild(fds[1], body);
   }

   ::close(fds[1]);
   // The parent's write end is closed by now; otherwise the read would not end when the child
   // does.
   std::vector<Record> records;
   const bool finished = readRecords(fds[0], timeout, records);
   ::close(fds[0]);
   // Killed before the wait below, which has no time limit of its own.
   if (!finished)
      ::kill(pid, SIGKILL);

   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
   {}

   // True only if the child finished in time, exited with 0 and recorded nothing but successes. A
   // skip also gives false, so the caller does not carry on.
   bool passed = finished;
   for (const Record& record : records)
   {
      if (record.type == ::testing::TestPartResult::kSuccess)
         continue;
      passed = false;
      if (record.type == ::testing::TestPartResult::kSkip)
         reportSkip(record.message);
      else
         ADD_FAILURE_AT(record.file.c_str(), record.line) << record.message;
   }

   // The timeout is tested first, since the SIGKILL sent for it would otherwise be reported as a
   // crash.
   if (!finished)
   {
      ADD_FAILURE() << "The child did not finish within " << timeout.count() << " ms";
   }
   else if (WIFSIGNALED(status))
   {
      ADD_FAILURE() << "The child was ended by signal " << WTERMSIG(status);
      passed = false;
   }
   else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
   {
      ADD_FAILURE() << "The child exited with status " << WEXITSTATUS(status);
      passed = false;
   }
   return passed;
}

} // namespace test
} // namespace tavrind
