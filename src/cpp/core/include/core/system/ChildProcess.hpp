/*
 * ChildProcess.hpp
 *
 * Starting a child program with its standard input, output and error on
 * three pipes or on one pseudoterminal, and acting on it once it runs:
 * writing its input, reading its output, resizing and interrupting its
 * terminal, sending it SIGTERM. ChildProcess is the base of the synchronous,
 * polled and event-driven front ends, which reap the child; the base itself
 * never reaps, signals or waits when it is destroyed (it only closes the
 * descriptors it still holds). Also functions that fork and run a function
 * in the child, as another account if asked.
 *
 * One object is driven by one thread at a time and takes no lock. It owns the
 * parent's ends of the child's descriptors until a front end closes them.
 */
#ifndef CORE_SYSTEM_CHILD_PROCESS_HPP
#define CORE_SYSTEM_CHILD_PROCESS_HPP

#include <functional>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/system/Process.hpp>

namespace tavrind {
namespace core {
namespace system {

class ChildProcess : boost::noncopyable, public ProcessOperations
{
public:
   ~ChildProcess() override;

   // One write of the whole input; with eof, standard input is then closed
   // even when the write fell short, which is EIO.
   Error writeToStdin(const std::string& input, bool eof) override;

   // ENOTSUP without a pseudoterminal.
   Error ptySetSize(int cols, int rows) override;
   Error ptyInterrupt() override;

   // SIGTERM to the child, or to its group when it leads one. ESRCH when no
   // child is recorded; a child or group already gone counts as done.
   Error terminate() override;

   // -1 before run and after the child was reaped.
   PidType getPid() override;

   // Fixed answers here; the polled front end checks them for real.
   virtual bool hasUnlistedSubprocesses();
   virtual bool hasListedSubprocesses();
   virtual FilePath getCwd();
   virtual bool hasRecentOutput();

protected:
   ChildProcess();

   // The program path (used as it is, no PATH search) and its arguments.
   void init(const std::string& exe, const std::vector<std::string>& args,
             const ProcessOptions& options);

   // "/bin/sh" "-c" and the command, with the redirections to stdOutFile and
   // stdErrFile appended.
   void init(const std::string& command, const ProcessOptions& options);

   // The interactive terminal: shellPath with shellArgs.
   void init(const ProcessOptions& options);

   // Starts the child, once. Only what fails before fork is returned: a
   // child that cannot exec exits with 1 (153 in thread-safe mode).
   Error run();

   // Read what the descriptor holds now, to its end on a blocking one.
   Error readStdOut(std::string* pOutput);
   Error readStdErr(std::string* pOutput);

   // Closes the descriptors still open (failures logged).
   void closeDescriptors();

   // Forgets the child once it has been reaped.
   void setReaped();

   // Forget the descriptors without closing them, for a front end whose
   // streams took them over and close them themselves.
   void forgetDescriptors();
   void forgetStdinFd() { stdinFd_ = -1; }

   // Closes standard input, once all of it has been written.
   void closeStdin();

   const ProcessOptions& options() const { return options_; }
   int stdinFd() const { return stdinFd_; }
   int stdoutFd() const { return stdoutFd_; }
   int stderrFd() const { return stderrFd_; }

private:
   struct Launch;
   [[noreturn]] void runChildNormal(const Launch& launch);
   [[noreturn]] void runChildThreadSafe(const Launch& launch);

   std::string exe_;
   std::vector<std::string> args_;
   ProcessOptions options_;

   PidType pid_ = -1;
   int stdinFd_ = -1;
   int stdoutFd_ = -1;
   int stderrFd_ = -1;
   int ptyMasterFd_ = -1;
   char interruptChar_ = 0x03;
};

// Appends everything the descriptor gives now in reads of 512 bytes. The end
// (a read of 0, or EIO on a terminal whose other side is gone) sets *pEof;
// no data on a non-blocking descriptor is success without it.
Error readPipe(int fd, std::string* pOutput, bool* pEof = nullptr);

// Writes what the descriptor takes now of the input from *pOffset on and
// moves *pOffset past it. On a non-blocking descriptor a full pipe is
// success with nothing written, so a caller can read the child's output
// meanwhile and write the rest later.
Error writePipe(int fd, const std::string& input, std::size_t* pOffset);

// Sets O_NONBLOCK on the descriptor.
Error setNonBlocking(int fd);

// The exit code of a normal exit, else the raw wait status.
int exitStatusFromWaitStatus(int waitStatus);

// Forks, runs the function in the child (as the account when one is named)
// and waits for it: success when it answered 0, else the system error whose
// code is its result (or the raw status of a signalled child).
Error forkAndRun(const std::function<int()>& function, const std::string& runAs);

// The same as root, which a process whose real user is root regains.
Error forkAndRunPrivileged(const std::function<int()>& function);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
