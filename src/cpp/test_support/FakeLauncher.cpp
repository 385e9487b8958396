/*
 * Runs a program with its standard streams on pipes and plays the other end of a length-prefixed
 * message protocol. start() forks the child and begins two threads: one cuts standard output into
 * messages, the other gathers standard error. Both threads publish under mutex_ and signal
 * changed_, on which the waiting methods sleep. A separate wake pipe lets the test's thread
 * interrupt the output reader while it is blocked in poll. Settings for slow reading and pipe size
 * must be made before start(), which sizes the pipe and hands the settings to the reader without a
 * lock.
 */
#include <test_support/FakeLauncher.hpp>

#include <test_support/RunProgram.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrind {
namespace test {

namespace {

// What a byte on the wake pipe asks of the output reader.
const char kWakeToClose = 1;
// A resume needs its own byte because a reader that polls while paused does not watch for output
// and would not notice the cleared flag by itself.
const char kWakeToResume = 2;

// Resets the descriptor to -1, so closing twice is harmless and cannot hit an unrelated file that
// has since been given the same number.
void closeFd(int& fd)
{
   if (fd >= 0)
      ::close(fd);
   fd = -1;
}

} // anonymous namespace

FakeLauncher::FakeLauncher()
   : pid_(-1), inputFd_(-1), outputFd_(-1), errorFd_(-1), wakeFds_{-1, -1}, readPause_(0),
     outputPipeBytes_(0), outputClosed_(false), outputPaused_(false), errorsClosed_(false),
     exited_(false), status_(0)
{}

FakeLauncher::~FakeLauncher()
{
   // The child first sees the end of its input and loses its output reader. If it has not already
   // exited by then, it is killed and reaped.
   closeInput();
   closeOutput();
   if (pid_ > 0)
   {
      int status = 0;
      if (!waitForExit(&status, std::chrono::milliseconds(0)))
      {
         ::kill(pid_, SIGKILL);
         waitForExit(&status, std::chrono::seconds(10));
      }
   }
   if (outputReader_.joinable())
      outputReader_.join();
   if (errorReader_.joinable())
      errorReader_.join();
   // The descriptors are closed only after both threads are joined, since the readers use them
   // without a lock.
   closeFd(outputFd_);
   closeFd(errorFd_);
   closeFd(wakeFds_[0]);
   closeFd(wakeFds_[1]);
}

bool FakeLauncher::start(const std::string& path, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment)
{
   int input[2], output[2], errors[2];
   if (::pipe2(input, O_CLOEXEC) != 0)
      return false;
   if (::pipe2(output, O_CLOEXEC) != 0)
      return false;
   // An explicit pipe size wins. Without one, slow reading asks for 4096 bytes, so that the child
   // soon feels a full pipe, and otherwise 0 leaves the system's default.
   const int pipeBytes = outputPipeBytes_ > 0 ? outputPipeBytes_ : readSizes_.empty() ? 0 : 4096;
   if (pipeBytes > 0 && ::fcntl(output[0], F_SETPIPE_SZ, pipeBytes) < 0)
      return false;
   if (::pipe2(errors, O_CLOEXEC) != 0)
      return false;
   if (::pipe2(wakeFds_, O_CLOEXEC) != 0)
      return false;

   std::vector<std::string> argvStrings;
   argvStrings.push_back(path);
   argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
   // These pointers refer into argvStrings, which must stay unchanged until the exec.
   std::vector<char*> argv = execPointers(argvStrings);
   // Built before the fork: the child only calls what is safe after it.
   std::vector<std::string> envStrings = mergedEnvironment(environment);
   std::vector<char*> envp = execPointers(envStrings);

   // start() can succeed although the program never runs: a refused set-up ends the child with 125
   // and a failed exec with 127, which the test sees only through waitForExit(). The copies made
   // by dup2 stay open across the exec, while the original pipe ends close themselves there.
   pid_ = ::fork();
   if (pid_ < 0)
      return false;
   if (pid_ == 0)
   {
      // The child starts with the default dispositions and an empty mask,
      // whatever the test runner set.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(input[0], STDIN_FILENO);
      ::dup2(output[1], STDOUT_FILENO);
      ::dup2(errors[1], STDERR_FILENO);
      if (childSetUp_ && !childSetUp_())
         ::_exit(125);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
   }

   ::close(input[0]);
   ::close(output[1]);
   ::close(errors[1]);
   // The parent has just closed its copies of the child's ends. If it kept the write ends of
   // output and errors, the readers would never see the end of either stream.
   inputFd_ = input[1];
   outputFd_ = output[0];
   errorFd_ = errors[0];
   outputReader_ = std::thread(&FakeLauncher::readOutput, this);
   errorReader_ = std::thread(&FakeLauncher::readErrors, this);
   return true;
}

void FakeLauncher::readOutputSlowly(const std::vector<size_t>& readSizes,
                                    std::chrono::microseconds pause)
{
   readSizes_ = readSizes;
   readPause_ = pause;
}

// The prefix is the payload's length as four bytes, highest first: 300 bytes of payload give 00 00
// 01 2c.
std::string FakeLauncher::frame(const std::string& payload)
{
   uint32_t length = static_cast<uint32_t>(payload.size());
   std::string bytes;
   for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<char>((length >> shift) & 0xff));
   return bytes + payload;
}

bool FakeLauncher::send(const std::string& payload)
{
   return sendRaw(frame(payload));
}

// Sends the bytes without adding a prefix, so a test can send broken or partial frames. False
// means the input is closed or a write failed, possibly after some bytes have gone out.
bool FakeLauncher::sendRaw(const std::string& bytes)
{
   if (inputFd_ < 0)
      return false;

   // MSG_NOSIGNAL does not apply to pipes: a broken pipe must not kill the
   // test runner.
   struct sigaction ignore = {}, previous = {};
   // The disposition belongs to the whole process, so it is changed only around the writes and
   // then put back. Meanwhile a vanished child shows up as a failed write.
   ignore.sa_handler = SIG_IGN;
   ::sigaction(SIGPIPE, &ignore, &previous);

   size_t written = 0;
   bool ok = true;
   while (written < bytes.size())
   {
      ssize_t n = ::write(inputFd_, bytes.data() + written, bytes.size() - written);
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
      {
         ok = false;
         break;
      }
      // A pipe may take only part of the data, so the next write goes on from here.
      written += static_cast<size_t>(n);
   }
   ::sigaction(SIGPIPE, &previous, nullptr);
   return ok;
}

void FakeLauncher::closeInput()
{
   closeFd(inputFd_);
}

void FakeLauncher::wakeReader(char reason)
{
   while (::write(wakeFds_[1], &reason, 1) < 0 && errno == EINTR)
   {}
}

// Returns once the reader has closed the descriptor and ended. The join makes the thread
// unjoinable, so a second call does nothing.
void FakeLauncher::closeOutput()
{
   if (wakeFds_[1] >= 0 && outputReader_.joinable())
   {
      wakeReader(kWakeToClose);
      outputReader_.join();
   }
}

int FakeLauncher::outputPipeSize()
{
   // The lock keeps the reader from closing outputFd_ between the test and the fcntl.
   std::lock_guard<std::mutex> lock(mutex_);
   return outputFd_ >= 0 ? ::fcntl(outputFd_, F_GETPIPE_SZ) : -1;
}

void FakeLauncher::pauseOutput()
{
   // The reader is not woken. If it is already waiting for output it may still do one more read,
   // and the pause holds from its next turn.
   std::lock_guard<std::mutex> lock(mutex_);
   outputPaused_ = true;
}

void FakeLauncher::resumeOutput()
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      // The flag is cleared before the wake byte is written. In the other order the reader could
      // wake, still find itself paused, and go back to sleep with nothing left to wake it.
      outputPaused_ = false;
   }
   if (wakeFds_[1] >= 0)
      wakeReader(kWakeToResume);
}

void FakeLauncher::readOutput()
{
   char buffer[65536];
   for (size_t reads = 0;; ++reads)
   {
      if (reads > 0 && readPause_.count() > 0)
         std::this_thread::sleep_for(readPause_);

      bool paused = false;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         paused = outputPaused_;
      }
      // Paused, only the wake pipe is watched.
      pollfd fds[2] = {{outputFd_, static_cast<short>(paused ? 0 : POLLIN), 0},
                       {wakeFds_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0)
      {
         if (errno == EINTR)
            continue;
         return;
      }
      // Starting from the close reason means that a wake byte that cannot be read ends the reader.
      char reason = kWakeToClose;
      if (fds[1].revents != 0 && ::read(wakeFds_[0], &reason, 1) == 1 && reason == kWakeToResume)
         continue;
      if (fds[1].revents != 0)
      {
         // Closed here, by the reader itself, so no read is left blocked
         // on a closed descriptor.
         std::lock_guard<std::mutex> lock(mutex_);
         closeFd(outputFd_);
         outputClosed_ = true;
         changed_.notify_all();
         return;
      }

      size_t size = sizeof(buffer);
      // The sizes are used in rotation: with {1, 7} turns 0, 1 and 2 ask for 1, 7 and 1 bytes. A
      // size of 0 must not be given, as the empty read would be taken for the end of output.
      if (!readSizes_.empty())
         size = std::min(size, readSizes_[reads % readSizes_.size()]);
      ssize_t n = ::read(outputFd_, buffer, size);
      if (n < 0 && errno == EINTR)
         continue;

      // Locked only after the read, so the test's thread is not held up while the pipe is silent.
      std::lock_guard<std::mutex> lock(mutex_);
      if (n <= 0)
      {
         outputClosed_ = true;
         changed_.notify_all();
         return;
      }

      partial_.append(buffer, static_cast<size_t>(n));
      // Takes out each complete frame and keeps the rest for the next read. With 00 00 00 02 'h'
      // 'i' 00 00, "hi" is queued, position becomes 6, and the last two bytes stay as the start of
      // another header.
      size_t position = 0;
      while (partial_.size() - position >= 4)
      {
         const unsigned char* header =
            reinterpret_cast<const unsigned char*>(partial_.data() + position);
         size_t length = (static_cast<size_t>(header[0]) << 24) |
                         (static_cast<size_t>(header[1]) << 16) |
                         (static_cast<size_t>(header[2]) << 8) | static_cast<size_t>(header[3]);
         // The header is here but the payload is not. position still points at the header, which
         // is parsed again when more bytes arrive.
         if (partial_.size() - position - 4 < length)
            break;
         messages_.push_back(partial_.substr(position + 4, length));
         position += 4 + length;
      }
      partial_.erase(0, position);
      changed_.notify_all();
   }
}

void FakeLauncher::readErrors()
{
   char buffer[4096];
   for (;;)
   {
      ssize_t n = ::read(errorFd_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR)
         continue;
      if (n <= 0)
      {
         std::lock_guard<std::mutex> lock(mutex_);
         errorsClosed_ = true;
         changed_.notify_all();
         return;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.append(buffer, static_cast<size_t>(n));
      changed_.notify_all();
   }
}

// Takes the oldest message off the queue. On a timeout the payload is left untouched.
bool FakeLauncher::nextMessage(std::string* payload, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); }))
      return false;
   *payload = messages_.front();
   messages_.pop_front();
   return true;
}

// Only waits for the queue to hold that many; the messages stay there for nextMessage().
bool FakeLauncher::waitForMessages(size_t count, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout, [this, count] { return messages_.size() >= count; });
}

size_t FakeLauncher::pendingMessages()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return messages_.size();
}

bool FakeLauncher::outputClosedCleanly()
{
   std::unique_lock<std::mutex> lock(mutex_);
   changed_.wait_for(lock, std::chrono::seconds(10), [this] { return outputClosed_; });
   // Bytes left in partial_ mean the output ended in the middle of a frame.
   return outputClosed_ && partial_.empty();
}

bool FakeLauncher::waitForStderr(const std::string& text, std::chrono::milliseconds timeout)
{
   std::unique_lock<std::mutex> lock(mutex_);
   return changed_.wait_for(lock, timeout,
                            [this, &text] { return errors_.find(text) != std::string::npos; });
}

std::string FakeLauncher::stderrText()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return errors_;
}

// Polls every 5 ms until the child is reaped. exited_ and status_ are used without the mutex, so
// calls to this and to sendSignal() belong on one thread.
bool FakeLauncher::waitForExit(int* status, std::chrono::milliseconds timeout)
{
   if (pid_ <= 0)
      return false;

   std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + timeout;
   // A child can be reaped only once, so later calls skip the loop and answer from status_.
   while (!exited_)
   {
      pid_t result = ::waitpid(pid_, &status_, WNOHANG);
      if (result == pid_)
      {
         exited_ = true;
         break;
      }
      if (result < 0 && errno != EINTR)
         return false;
      // Checked after waitpid, so even a timeout of 0 gets one try.
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   *status = status_;
   // The last lines may still be in the pipe: the text is complete once the
   // reader has seen its end. A caller that found the exit with no time to
   // spare may ask again with some.
   std::unique_lock<std::mutex> lock(mutex_);
   changed_.wait_until(lock, deadline, [this] { return errorsClosed_; });
   return true;
}

void FakeLauncher::sendSignal(int signal)
{
   // Once the child is reaped its id may belong to another process, so no signal is sent.
   if (pid_ > 0 && !exited_)
      ::kill(pid_, signal);
}

} // namespace test
} // namespace tavrind
