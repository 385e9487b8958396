#include <test_support/RunProgram.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tavrind {
namespace test {

namespace {

std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions)
{
   std::vector<std::string> merged;
   for (char** entry = environ; *entry; ++entry)
   {
      std::string text(*entry);
      std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& addition : additions)
         replaced = replaced || addition.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced)
         merged.push_back(text);
   }
   merged.insert(merged.end(), additions.begin(), additions.end());
   return merged;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
   std::vector<char*> result;
   for (std::string& text : texts)
      result.push_back(&text[0]);
   result.push_back(nullptr);
   return result;
}

} // namespace

bool haveProgram(const std::string& program)
{
   const char* path = std::getenv("PATH");
   std::string directories = path ? path : "/usr/bin:/bin";
   size_t start = 0;
   while (start <= directories.size())
   {
      size_t end = directories.find(':', start);
      if (end == std::string::npos)
         end = directories.size();
      std::string candidate = directories.substr(start, end - start) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0)
         return true;
      start = end + 1;
   }
   return false;
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, const std::vector<std::string>& environment)
{
   ProgramResult result;
   std::vector<std::string> argvTexts{program};
   argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
   std::vector<std::string> envTexts = mergedEnvironment(environment);
   std::vector<char*> argv = pointers(argvTexts);
   std::vector<char*> envp = pointers(envTexts);

   int outPipe[2];
   int errPipe[2];
   if (::pipe2(outPipe, O_CLOEXEC) != 0)
      return result;
   if (::pipe2(errPipe, O_CLOEXEC) != 0)
   {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      return result;
   }

   pid_t pid = ::fork();
   if (pid == 0)
   {
      int devNull = ::open("/dev/null", O_RDONLY);
      ::dup2(devNull, STDIN_FILENO);
      ::dup2(outPipe[1], STDOUT_FILENO);
      ::dup2(errPipe[1], STDERR_FILENO);
      ::execvpe(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
   }
   ::close(outPipe[1]);
   ::close(errPipe[1]);
   if (pid < 0)
   {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      return result;
   }
   result.started = true;

   auto deadline = std::chrono::steady_clock::now() + timeout;
   pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
   std::string* sinks[2] = {&result.out, &result.err};
   int open = 2;
   while (open > 0)
   {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
      {
         result.timedOut = true;
         ::kill(pid, SIGKILL);
         break;
      }
      if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
         break;
      for (int i = 0; i < 2; ++i)
      {
         if (fds[i].fd < 0 || fds[i].revents == 0)
            continue;
         char buffer[8192];
         ssize_t size = ::read(fds[i].fd, buffer, sizeof(buffer));
         if (size > 0)
            sinks[i]->append(buffer, static_cast<size_t>(size));
         else if (size == 0 || errno != EINTR)
         {
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
         }
      }
   }
   for (pollfd& fd : fds)
      if (fd.fd >= 0)
         ::close(fd.fd);

   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
   {
   }
   if (WIFEXITED(status))
      result.exitCode = WEXITSTATUS(status);
   return result;
}

} // namespace test
} // namespace tavrind
