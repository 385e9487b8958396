/*
 * Helpers that let the tests wait for children, read their output and make large input without
 * hanging. The waits poll against a steady-clock deadline, and TestableChild adds cleanup that
 * relies on the recorded pid becoming -1 once the child has been reaped.
 */
#include "ChildProcessTestSupport.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
namespace system {

int waitBounded(pid_t pid, std::chrono::milliseconds timeout)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   int status = 0;
   for (;;)
   {
      // With WNOHANG the result is 0 while the child runs. A result of -1 means it cannot be
      // waited for, for example because it was already reaped.
      pid_t result = ::waitpid(pid, &status, WNOHANG);
      if (result == pid)
         return exitStatusFromWaitStatus(status);
      if (result == -1)
         return -1;
      if (std::chrono::steady_clock::now() > deadline)
      {
         ::kill(pid, SIGKILL);
         ::waitpid(pid, nullptr, 0);
         return -2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
   }
}

std::string readFile(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string largeInput()
{
   std::string text;
   text.reserve(1 << 20);
   for (int line = 0; text.size() < (1u << 20); ++line)
      text += std::to_string(line) + " of the large input\n";
   // The last line usually overshoots, so the text is cut to exactly 1048576 bytes, possibly in
   // the middle of a line.
   text.resize(1 << 20);
   return text;
}

std::vector<pid_t> pidsOf(const std::vector<ProcessInfo>& processes)
{
   std::vector<pid_t> result;
   for (const ProcessInfo& process : processes)
      result.push_back(process.pid);
   return result;
}

bool havePseudoterminals()
{
   struct stat status;
   return ::stat("/dev/pts", &status) == 0 && S_ISDIR(status.st_mode);
}

TestableChild::~TestableChild()
{
   // The check matters because kill with pid -1 would signal every process this user may signal.
   if (getPid() != -1)
   {
      ::kill(getPid(), SIGKILL);
      ::waitpid(getPid(), nullptr, 0);
   }
}

std::string TestableChild::readUntil(const std::string& text, std::chrono::milliseconds timeout)
{
   const auto deadline = std::chrono::steady_clock::now() + timeout;
   // Non-blocking mode lets readPipe take what is there and return. The descriptor stays in this
   // mode afterwards.
   const int flags = ::fcntl(stdoutFd(), F_GETFL);
   ::fcntl(stdoutFd(), F_SETFL, flags | O_NONBLOCK);
   bool ended = false;
   // The search covers output kept from earlier calls, so text that was already read is found
   // without waiting. A text that never occurs makes the call read to the end.
   while (!ended && output_.find(text) == std::string::npos)
   {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
         break;
      struct pollfd wait = {stdoutFd(), POLLIN, 0};
      // A timeout or an interrupted call goes back to the top, where the deadline decides.
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0)
         continue;
      if (readPipe(stdoutFd(), &output_, &ended))
         break;
   }
   return output_;
}

int TestableChild::reap()
{
   const int status = waitBounded(getPid());
   // The pid must be forgotten only after the wait has used it. From then on the destructor leaves
   // the number alone, which the system may give to another process.
   setReaped();
   return status;
}

} // namespace system
} // namespace core
} // namespace tavrind
