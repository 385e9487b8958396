/*
 * ChildProcessSubprocPoll.hpp
 *
 * Spaces out the look-ups a polled child makes of its own subprocesses and
 * of its working directory. Called at every poll of the child with whether
 * the child produced output then, it keeps a recent-output flag with a
 * window, looks the subprocesses up every checkSubprocDelay while output is
 * recent and every four times that while the child is quiet, looks the
 * directory up every checkCwdDelay, and remembers the answers between
 * look-ups. Until a first look-up the answers are: a subprocess outside the
 * list runs, none in the list does, output is recent, the directory is
 * unknown (empty).
 *
 * Belongs to one child and is called only from the thread that polls it.
 */
#ifndef CORE_SYSTEM_CHILD_PROCESS_SUBPROC_POLL_HPP
#define CORE_SYSTEM_CHILD_PROCESS_SUBPROC_POLL_HPP

#include <functional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/noncopyable.hpp>

#include <core/system/Subprocesses.hpp>

namespace tavrind {
namespace core {
namespace system {

class ChildProcessSubprocPoll : boost::noncopyable
{
public:
   using SubprocCheck = std::function<std::vector<SubprocInfo>(PidType)>;
   using CwdCheck = std::function<FilePath(PidType)>;

   // An empty look-up function is never called.
   ChildProcessSubprocPoll(PidType pid, boost::posix_time::time_duration resetRecentDelay,
                           boost::posix_time::time_duration checkSubprocDelay,
                           boost::posix_time::time_duration checkCwdDelay,
                           SubprocCheck subprocCheck, std::vector<std::string> listedNames,
                           CwdCheck cwdCheck);
   virtual ~ChildProcessSubprocPoll();

   // True when a look-up ran in this call.
   bool poll(bool hadOutput);

   // No look-ups from now on; the answers stay as they are.
   void stop();

   bool hasUnlistedSubprocesses() const { return hasUnlisted_; }
   bool hasListedSubprocesses() const { return hasListed_; }
   bool hasRecentOutput() const { return hasRecent_; }
   FilePath getCwd() const { return cwd_; }

private:
   bool checkSubprocesses(const boost::posix_time::ptime& now);
   bool checkCwd(const boost::posix_time::ptime& now);

   PidType pid_;
   boost::posix_time::ptime nextSubprocCheck_;
   boost::posix_time::ptime recentOutputUntil_;
   boost::posix_time::ptime nextCwdCheck_;
   bool hasUnlisted_ = true;
   bool hasListed_ = false;
   bool hasRecent_ = true;
   FilePath cwd_;
   bool idleCheckScheduled_ = false;
   bool stopped_ = false;
   const boost::posix_time::time_duration resetRecentDelay_;
   const boost::posix_time::time_duration checkSubprocDelay_;
   const boost::posix_time::time_duration checkCwdDelay_;
   const SubprocCheck subprocCheck_;
   const std::vector<std::string> listedNames_;
   const CwdCheck cwdCheck_;
};

} // namespace system
} // namespace core
} // namespace tavrind

#endif
