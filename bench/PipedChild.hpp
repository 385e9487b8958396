/*
 * PipedChild.hpp
 *
 * A program that a benchmark starts beside itself, with pipes on its
 * standard input and output; its standard error goes nowhere unless kept.
 * Used by one thread; `finish` closes its input (unless closed already and
 * set to -1), reaps it and closes its output.
 */
#ifndef BENCH_PIPED_CHILD_HPP
#define BENCH_PIPED_CHILD_HPP

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

struct PipedChild
{
   pid_t pid = -1;
   int input = -1;
   int output = -1;

   static PipedChild start(const std::vector<std::string>& command, bool keepErrors = false)
   {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
         throw std::runtime_error("pipe failed");
      PipedChild child;
      child.pid = ::fork();
      if (child.pid == 0)
      {
         ::dup2(in[0], 0);
         ::dup2(out[1], 1);
         if (!keepErrors)
         {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
         }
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

   // Returns the wait status; the child's resource use goes to *pUsage when
   // given.
   int finish(rusage* pUsage = nullptr)
   {
      ::close(input);
      int status = 0;
      ::wait4(pid, &status, 0, pUsage);
      ::close(output);
      return status;
   }
};

#endif
