/*
 * Process.hpp
 *
 * Records shared by the code that runs child processes and by its callers:
 * how a child is started (ProcessOptions), what a synchronous run leaves
 * behind (ProcessResult), the callbacks of an asynchronous child
 * (ProcessCallbacks) and the face a running child shows to them
 * (ProcessOperations). Also the one-call synchronous runs of a program or a
 * shell command.
 *
 * The records are plain values owned by their caller and used by one thread
 * at a time; a child object is driven by one thread at a time as well.
 */
#ifndef CORE_SYSTEM_PROCESS_HPP
#define CORE_SYSTEM_PROCESS_HPP

#include <functional>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>

#include <core/system/EnvironmentOptions.hpp>
#include <core/system/PosixSystem.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {

class Error;

namespace system {

struct ProcessResult
{
   // Everything the child wrote to its standard output.
   std::string stdOut;

   // Everything the child wrote to its standard error.
   std::string stdErr;

   // The child's exit code when it exited normally, else the raw wait status;
   // -1 until a run sets it.
   int exitStatus = -1;
};

// The size of a child's pseudoterminal.
struct Pseudoterminal
{
   int cols = 80;
   int rows = 25;
};

struct ProcessOptions
{
   // When set, the child's whole environment; unset, it inherits the
   // parent's.
   boost::optional<Options> environment;

   // Pipe mode: the child leads a new process group, and terminate signals
   // the group.
   bool newProcessGroup = false;

   // Pseudoterminal mode: a line-oriented terminal instead of a raw one, and
   // terminate closes the child's descriptors before it signals.
   bool cookedTerminal = false;

   // Pipe mode: the child leads a new session (over newProcessGroup), and
   // terminate signals its group.
   bool newSession = false;

   // When set, the child runs on a new pseudoterminal of this size instead
   // of three pipes.
   boost::optional<Pseudoterminal> pseudoterminal;

   // Not read by the child-process classes.
   int cols = 80;
   int rows = 25;

   // The program of an interactive terminal, and its arguments without the
   // program itself.
   FilePath shellPath;
   std::vector<std::string> shellArgs;

   // Pipe mode: standard error goes to the standard output pipe.
   bool redirectStdErrToStdOut = false;

   // Polled children: check the child's subprocesses periodically, counting
   // those named in listedSubprocesses apart.
   bool reportHasSubprocs = false;
   std::vector<std::string> listedSubprocesses;

   // Polled children: check the child's working directory periodically.
   bool trackCwd = false;

   // Only async-signal-safe calls between fork and exec, for a parent with
   // several threads; onAfterFork, workingDir and the terminal are not used.
   bool threadSafe = false;

   // Command form only: the command's output and error go to these files.
   FilePath stdOutFile;
   FilePath stdErrFile;

   // Called in the child right after fork.
   std::function<void()> onAfterFork;

   // The child changes to this directory before exec.
   FilePath workingDir;

   // The account the child runs under; empty keeps the parent's.
   std::string runAsUser;
};

// A running child as its owner's callbacks see it. An owner that holds the
// child in a shared pointer can hand out further pointers to it.
class ProcessOperations : public boost::enable_shared_from_this<ProcessOperations>
{
public:
   virtual ~ProcessOperations() = default;

   // Writes the whole input; with eof, standard input is closed after it.
   virtual Error writeToStdin(const std::string& input, bool eof) = 0;
   virtual Error ptySetSize(int cols, int rows) = 0;
   virtual Error ptyInterrupt() = 0;
   virtual Error terminate() = 0;
   virtual PidType getPid() = 0;
};

// Callbacks of an asynchronous child; each may be empty.
struct ProcessCallbacks
{
   // Once, at the first poll.
   std::function<void(ProcessOperations&)> onStarted;
   // At every poll; false asks for termination.
   std::function<bool(ProcessOperations&)> onContinue;
   std::function<void(ProcessOperations&, const std::string&)> onStdout;
   std::function<void(ProcessOperations&, const std::string&)> onStderr;
   std::function<void(ProcessOperations&, const std::vector<char>&)> onBinaryData;
   std::function<void(ProcessOperations&, const Error&)> onError;
   // Once, with the exit status (-1 when the child was given up).
   std::function<void(int)> onExit;
   // After each subprocess or working-directory check: whether a subprocess
   // outside the listed names runs, and whether a listed one does.
   std::function<void(bool, bool)> onHasSubprocs;
   std::function<void(const FilePath&)> reportCwd;
};

// Runs the program with the arguments, hands it the input, collects its
// output and waits for it (SyncChildProcess::run).
Error runProgram(const std::string& executable, const std::vector<std::string>& args,
                 const std::string& input, const ProcessOptions& options, ProcessResult* pResult);

// Runs the command through "/bin/sh -c" the same way, with the input, or with
// none (standard input is closed at once).
Error runCommand(const std::string& command, const std::string& input,
                 const ProcessOptions& options, ProcessResult* pResult);
Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
