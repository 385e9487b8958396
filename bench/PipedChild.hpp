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
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

// The peers in python3 run the system's interpreter, what an operator's
// machine has, not whichever python3 comes first on PATH (a virtual
// environment's, or one built with other options).
const char* const kSystemPython = "/usr/bin/python3";

struct PipedChild
{
   pid_t pid = -1;
   int input = -1;
   int output = -1;

   // Spawned without copying this process (posix_spawn shares its memory
   // until the exec), so that starting a child does not make every page of
   // the benchmark copy-on-write, which would charge the next round a page
   // fault for each page it writes.
   static PipedChild start(const std::vector<std::string>& command, bool keepErrors = false)
   {
      int in[2], out[2];
      if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
         throw std::runtime_error("pipe failed");
      posix_spawn_file_actions_t actions;
      ::posix_spawn_file_actions_init(&actions);
      ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      if (!keepErrors)
         ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      std::vector<char*> argv;
      for (const std::string& word : command)
         argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      PipedChild child;
      const int failed =
         ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
      ::posix_spawn_file_actions_destroy(&actions);
      ::close(in[0]);
      ::close(out[1]);
      if (failed != 0)
      {
         ::close(in[1]);
         ::close(out[0]);
         throw std::runtime_error("cannot start " + command.front());
      }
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
