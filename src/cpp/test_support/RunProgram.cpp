/*
 * Runs other programs for tests, either to their end with the output captured or in the background
 * with a line-based conversation. Both ways go through spawn(), which prepares arguments and
 * environment before the fork and connects the pipes in the child. The pipes close on exec, so the
 * program keeps only its standard streams and the ends of its streams can be seen. Each started
 * child is reaped once, by the method that sees it end or by the destructor.
 */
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

// The additions are appended unfiltered, so a test can still pass a GTEST_ variable on purpose.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions)
{
   std::vector<std::string> merged;
   for (char** entry = environ; *entry; ++entry)
   {
      std::string text(*entry);
      std::string name = text.substr(0, text.find('='));
      // A test executable run again for one of its cases must not take the
      // caller's shard of the cases (CTest runs the executables in shards),
      // which would make it run nothing and pass.
      if (name.compare(0, 6, "GTEST_") == 0)
         continue;
      bool replaced = false;
      // The '=' is part of the comparison, so an addition PATHS=x does not displace PATH. An
      // addition replaces an inherited variable only if it has the form name=value.
      for (const std::string& addition : additions)
         replaced = replaced || addition.compare(0, name.size() + 1, name + "=") == 0;
      if (!replaced)
         merged.push_back(text);
   }
   merged.insert(merged.end(), additions.begin(), additions.end());
   return merged;
}

// Gives the null-terminated array that exec expects. The pointers refer into texts, which must
// outlive them and stay unchanged.
std::vector<char*> execPointers(std::vector<std::string>& texts)
{
   std::vector<char*> result;
   for (std::string& text : texts)
      result.push_back(&text[0]);
   result.push_back(nullptr);
   return result;
}

bool haveProgram(const std::string& program)
{
   const char* path = std::getenv("PATH");
   std::string directories = path ? path : "/usr/bin:/bin";
   size_t start = 0;
   // With "/bin:/usr/bin" the parts start at 0 and 5, and then start is 14, past the length of 13,
   // which ends the loop.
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

namespace {

// A program ended by a signal has no exit code and gives -1, which no normal exit can.
int exitCodeOf(int status)
{
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Two pipes, closed on exec; false (nothing left open) when either fails.
bool makePipes(int (&first)[2], int (&second)[2])
{
   if (::pipe2(first, O_CLOEXEC) != 0)
      return false;
   if (::pipe2(second, O_CLOEXEC) == 0)
      return true;
   ::close(first[0]);
   ::close(first[1]);
   return false;
}

// Forks and runs the program (looked up on PATH) with the descriptors as its
// standard input, output and error; -1 keeps the test's own. Answers the
// child's id, or -1 when fork fails.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment, int in, int out, int err)
{
   // The strings and pointer arrays are made before the fork, because allocating in the child
   // could hang on a lock that another thread held at that moment.
   std::vector<std::string> argvTexts{program};
   argvTexts.insert(argvTexts.end(), arguments.begin(), arguments.end());
   std::vector<std::string> envTexts = mergedEnvironment(environment);
   std::vector<char*> argv = execPointers(argvTexts);
   std::vector<char*> envp = execPointers(envTexts);
   pid_t pid = ::fork();
   if (pid == 0)
   {
      // The copies made by dup2 do not inherit close-on-exec, so they survive while the original
      // descriptors close.
      int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
      int sources[3] = {in, out, err};
      for (int i = 0; i < 3; ++i)
         if (sources[i] >= 0)
            ::dup2(sources[i], targets[i]);
      ::execvpe(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
   }
   return pid;
}

} // namespace

// A program that cannot be executed still counts as started and shows exit code 127, as the
// failure happens after the fork. started stays false only if the pipes or the fork fail.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout,
                         const std::vector<std::string>& environment)
{
   ProgramResult result;
   int outPipe[2];
   int errPipe[2];
   if (!makePipes(outPipe, errPipe))
      return result;
   // The program gets an empty standard input, so it cannot wait for the terminal or take the
   // test's own input.
   int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
   pid_t pid = spawn(program, arguments, environment, devNull, outPipe[1], errPipe[1]);
   ::close(devNull);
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
   // Both pipes are watched together. Reading one to its end first could hang, with the child
   // blocked on the other once that is full.
   pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
   std::string* sinks[2] = {&result.out, &result.err};
   int open = 2;
   while (open > 0)
   {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
      {
         // What was read before the deadline stays in the result.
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
            // poll ignores negative descriptors, so a finished pipe stays in the array without
            // being reported again.
            fds[i].fd = -1;
            --open;
         }
      }
   }
   for (pollfd& fd : fds)
      if (fd.fd >= 0)
         ::close(fd.fd);

   // Also reaps a child killed for the timeout, whose exit code is then -1.
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0 && errno == EINTR)
   {}
   result.exitCode = exitCodeOf(status);
   return result;
}

BackgroundProgram::~BackgroundProgram()
{
   // The input is closed first, but the child gets no time to act on it: one that is still running
   // is killed at once.
   closeInput();
   if (pid_ > 0)
   {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR)
      {}
   }
   if (output_ >= 0)
      ::close(output_);
}

bool BackgroundProgram::start(const std::string& program, const std::vector<std::string>& arguments,
                              const std::vector<std::string>& environment)
{
   int inPipe[2];
   int outPipe[2];
   if (!makePipes(inPipe, outPipe))
      return false;
   // Standard error is not captured and goes where the test's own goes.
   pid_t pid = spawn(program, arguments, environment, inPipe[0], outPipe[1], -1);
   ::close(inPipe[0]);
   ::close(outPipe[1]);
   if (pid < 0)
   {
      ::close(inPipe[1]);
      ::close(outPipe[0]);
      return false;
   }
   // The members are set only on success, so after a failed start the destructor has nothing to
   // kill or close.
   pid_ = pid;
   input_ = inPipe[1];
   output_ = outPipe[0];
   return true;
}

bool BackgroundProgram::readLine(std::string* line, std::chrono::milliseconds timeout)
{
   auto deadline = std::chrono::steady_clock::now() + timeout;
   for (;;)
   {
      // Buffered text is searched before the clock is looked at, so a line already received is
      // returned even with a timeout of 0. From "a\nb" it gives "a" and keeps "b" for the next
      // call.
      size_t end = pending_.find('\n');
      if (end != std::string::npos)
      {
         *line = pending_.substr(0, end);
         pending_.erase(0, end + 1);
         return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (output_ < 0 || left.count() <= 0)
         return false;
      pollfd waiting{output_, POLLIN, 0};
      // A timeout and an interrupted wait both go round again, and the check above decides whether
      // time is left.
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
         continue;
      char buffer[4096];
      ssize_t size = ::read(output_, buffer, sizeof(buffer));
      if (size > 0)
         pending_.append(buffer, static_cast<size_t>(size));
      else if (size == 0 || errno != EINTR)
         return false;
   }
}

void BackgroundProgram::closeInput()
{
   if (input_ >= 0)
      ::close(input_);
   // Lets the destructor call this again after the test has done so.
   input_ = -1;
}

// Asks every 10 ms, and at least once even with a timeout of 0. It returns false if nothing is
// running or the exit was already collected, and then leaves exitCode alone.
bool BackgroundProgram::waitForExit(int* exitCode, std::chrono::milliseconds timeout)
{
   auto deadline = std::chrono::steady_clock::now() + timeout;
   while (pid_ > 0)
   {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_)
      {
         // Forgets the reaped child, so neither signal() nor the destructor can hit a process that
         // has been given the same id.
         pid_ = -1;
         *exitCode = exitCodeOf(status);
         return true;
      }
      if (std::chrono::steady_clock::now() >= deadline)
         return false;
      ::usleep(10000);
   }
   return false;
}

void BackgroundProgram::signal(int number)
{
   if (pid_ > 0)
      ::kill(pid_, number);
}

} // namespace test
} // namespace tavrind
