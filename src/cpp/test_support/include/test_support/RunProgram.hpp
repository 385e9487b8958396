/*
 * RunProgram.hpp
 *
 * Runs another program for a test (curl, openssl, kubectl) without a shell,
 * collects its standard output and error, and waits for it within a bounded
 * time; a program still running then is killed. Any thread may call it; it
 * blocks the caller until the program has ended.
 *
 * BackgroundProgram keeps a program running beside the test (a server such
 * as tavrind-fake-kubernetes): its standard input is a pipe the test may
 * close, its standard output is read line by line, its standard error goes
 * to the test's. Used by one thread; the destructor kills a program still
 * running and reaps it.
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
   bool started = false;  // false when the program could not be run at all
   bool timedOut = false; // killed after the time-out
   int exitCode = -1;     // the exit status, or -1 when killed by a signal
   std::string out;
   std::string err;
};

// Looks the program up on PATH; `environment` holds "NAME=value" texts added
// to the test's own environment (see mergedEnvironment).
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30),
                         const std::vector<std::string>& environment = {});

// The test's own environment with the "NAME=value" texts added, each
// replacing a variable of the same name, without GoogleTest's variables.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& additions);

// The texts as the null-terminated list that exec takes; it points into
// them, so they must outlive it.
std::vector<char*> execPointers(std::vector<std::string>& texts);

// True when the program is found on PATH.
bool haveProgram(const std::string& program);

class BackgroundProgram
{
public:
   BackgroundProgram() = default;
   ~BackgroundProgram();
   BackgroundProgram(const BackgroundProgram&) = delete;
   BackgroundProgram& operator=(const BackgroundProgram&) = delete;

   // False when it cannot be started.
   bool start(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment = {});

   // The next line of its standard output, without the line feed; false on
   // time-out or at the end of its output.
   bool readLine(std::string* line, std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Ends its standard input.
   void closeInput();

   // Waits for it to exit; false on time-out. The exit status, or -1 when a
   // signal ended it.
   bool waitForExit(int* exitCode, std::chrono::milliseconds timeout = std::chrono::seconds(10));

   // Sends a signal.
   void signal(int number);

private:
   int pid_ = -1;
   int input_ = -1;
   int output_ = -1;
   std::string pending_;
};

} // namespace test
} // namespace tavrind

#endif
