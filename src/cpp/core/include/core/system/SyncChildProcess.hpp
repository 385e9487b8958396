/*
 * SyncChildProcess.hpp
 *
 * The blocking way of running a child: start it, hand it its whole input
 * while collecting everything it writes to standard output and standard
 * error (all three pipes served together, so a child filling one pipe cannot
 * stall the others), wait for it
 * and return all three in a ProcessResult. The calling thread is blocked
 * until the child has exited and closed its output.
 *
 * One object runs one child, from one thread.
 */
#ifndef CORE_SYSTEM_SYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_SYNC_CHILD_PROCESS_HPP

#include <core/system/ChildProcess.hpp>

namespace tavrind {
namespace core {
namespace system {

class SyncChildProcess : public ChildProcess
{
public:
   // stdOutFile and stdErrFile have no effect here (an error is logged).
   SyncChildProcess(const std::string& exe, const std::vector<std::string>& args,
                    const ProcessOptions& options);

   // The command through "/bin/sh -c", redirected to stdOutFile and
   // stdErrFile when they are set.
   SyncChildProcess(const std::string& command, const ProcessOptions& options);

   ~SyncChildProcess() override;

   // Starts the child, writes the input and closes its standard input while
   // it reads both output streams to their ends (appending to pResult's strings),
   // waits for the child and stores its exit status. Without a result the
   // output is read and dropped the same way. A failed input write
   // terminates the child; the first error of the write, the reads and the
   // wait is returned once the child has been reaped. ENOTSUP for a
   // pseudoterminal.
   Error run(const std::string& input, ProcessResult* pResult);

   // Waits for the started child, forgets it and closes its descriptors.
   // With no child recorded the status is -1 and nothing is waited for.
   Error waitForExit(int* pExitStatus);

private:
   // Writes the input while both output streams are read to their ends.
   Error exchange(const std::string& input, ProcessResult* pResult);
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
