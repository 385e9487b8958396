/*
 * RunProgram.hpp
 *
 * Runs another program for a test (curl, openssl, kubectl) without a shell,
 * collects its standard output and error, and waits for it within a bounded
 * time; a program still running then is killed. Any thread may call it; it
 * blocks the caller until the program has ended.
 */
#ifndef TEST_SUPPORT_RUN_PROGRAM_HPP
#define TEST_SUPPORT_RUN_PROGRAM_HPP

#include <chrono>
#include <string>
#include <vector>

namespace tavrind {
namespace test {

struct ProgramResult
{
   bool started = false;   // false when the program could not be run at all
   bool timedOut = false;  // killed after the time-out
   int exitCode = -1;      // the exit status, or -1 when killed by a signal
   std::string out;
   std::string err;
};

// Looks the program up on PATH; `environment` holds "NAME=value" texts added
// to the test's own environment (replacing variables of the same name).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::vector<std::string>& environment = {});

// True when the program is found on PATH.
bool haveProgram(const std::string& program);

} // namespace test
} // namespace tavrind

#endif
