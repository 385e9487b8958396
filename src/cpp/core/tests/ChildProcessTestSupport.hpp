/*
 * ChildProcessTestSupport.hpp
 *
 * A child-process object for tests of the launching machinery itself: it
 * opens the protected steps of ChildProcess, reads output and waits for the
 * child within a time bound, and kills and reaps a child still recorded
 * when it is destroyed, so no test leaves a child or a zombie behind. Used
 * by one test thread.
 */
#ifndef CORE_TESTS_CHILD_PROCESS_TEST_SUPPORT_HPP
#define CORE_TESTS_CHILD_PROCESS_TEST_SUPPORT_HPP

#include <chrono>
#include <string>
#include <vector>

#include <core/system/ChildProcess.hpp>
#include <core/system/ProcessInfo.hpp>

namespace tavrind {
namespace core {
namespace system {

// The exit status of the child by the usual rule, waited for at most the
// timeout; on timeout the child is killed and reaped and -2 answered.
int waitBounded(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

// 1 MiB of varied text: many times what a pipe holds, and a lost or repeated
// block shows.
std::string largeInput();

// The processes' pids, in their order.
std::vector<pid_t> pidsOf(const std::vector<ProcessInfo>& processes);

// True when /dev/pts is there, so pseudoterminals can be opened.
bool havePseudoterminals();

class TestableChild : public ChildProcess
{
public:
   TestableChild(const std::string& exe, const std::vector<std::string>& args,
                 const ProcessOptions& options = ProcessOptions())
   {
      init(exe, args, options);
   }

   ~TestableChild() override;

   using ChildProcess::closeDescriptors;
   using ChildProcess::readStdErr;
   using ChildProcess::readStdOut;
   using ChildProcess::run;
   using ChildProcess::stdinFd;
   using ChildProcess::stdoutFd;

   // Reads standard output until it holds the text or ends, at most for the
   // timeout; answers everything read.
   std::string readUntil(const std::string& text,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

   // waitBounded, then the child is forgotten and its descriptors closed.
   int reap();

private:
   std::string output_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
