/*
 * Decides at each poll() whether a child process is due for a look at its subprocesses and its
 * working directory, and keeps what the two callbacks report. One clock reading per poll is
 * compared with three deadlines: recent output, subprocess check and directory check. A check
 * deadline that has no time yet is armed first, so no callback runs on that poll. Output slows or
 * speeds the subprocess check alone.
 */
#include <core/system/ChildProcessSubprocPoll.hpp>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace tavrind {
namespace core {
namespace system {

using boost::posix_time::microsec_clock;
using boost::posix_time::ptime;

ChildProcessSubprocPoll::ChildProcessSubprocPoll(PidType pid,
                                                 boost::posix_time::time_duration resetRecentDelay,
                                                 boost::posix_time::time_duration checkSubprocDelay,
                                                 boost::posix_time::time_duration checkCwdDelay,
                                                 SubprocCheck subprocCheck,
                                                 std::vector<std::string> listedNames,
                                                 CwdCheck cwdCheck)
   : pid_(pid), resetRecentDelay_(resetRecentDelay), checkSubprocDelay_(checkSubprocDelay),
     checkCwdDelay_(checkCwdDelay), subprocCheck_(std::move(subprocCheck)),
     listedNames_(std::move(listedNames)), cwdCheck_(std::move(cwdCheck))
{}

ChildProcessSubprocPoll::~ChildProcessSubprocPoll() = default;

bool ChildProcessSubprocPoll::poll(bool hadOutput)
{
   if (stopped_)
      return false;

   const ptime now = microsec_clock::universal_time();
   if (hadOutput)
   {
      hasRecent_ = true;
      recentOutputUntil_ = now + resetRecentDelay_;
   }
   else if (recentOutputUntil_.is_not_a_date_time())
   {
      // The first silent poll starts the window and leaves hasRecent_ as it was.
      recentOutputUntil_ = now + resetRecentDelay_;
   }
   else if (recentOutputUntil_ < now)
   {
      hasRecent_ = false;
      recentOutputUntil_ = now + resetRecentDelay_;
   }

   // Both checks run every time.
   const bool checkedSubprocesses = checkSubprocesses(now);
   const bool checkedCwd = checkCwd(now);
   return checkedSubprocesses || checkedCwd;
}

void ChildProcessSubprocPoll::stop()
{
   // Later polls return false at once; the last results stay as they were.
   stopped_ = true;
}

bool ChildProcessSubprocPoll::checkSubprocesses(const ptime& now)
{
   if (!subprocCheck_)
      return false;

   if (!hasRecent_ && !idleCheckScheduled_)
   {
      // A quiet child's check moves to four delays from now, so 200 ms becomes 800 ms. Without the
      // flag every silent poll would push it out again and it would never run.
      idleCheckScheduled_ = true;
      nextSubprocCheck_ = now + checkSubprocDelay_ * 4;
      return false;
   }
   if (nextSubprocCheck_.is_not_a_date_time())
   {
      nextSubprocCheck_ = now + checkSubprocDelay_;
      return false;
   }
   if (!(nextSubprocCheck_ < now))
      return false;

   // Cleared first, so that an empty list leaves both false.
   hasUnlisted_ = false;
   hasListed_ = false;
   for (const SubprocInfo& subprocess : subprocCheck_(pid_))
   {
      if (std::find(listedNames_.begin(), listedNames_.end(), subprocess.exe) != listedNames_.end())
         hasListed_ = true;
      else
         hasUnlisted_ = true;
   }

   // Counted from now, not from the old deadline, so late polls cause no burst of checks.
   nextSubprocCheck_ = now + checkSubprocDelay_;
   idleCheckScheduled_ = false;
   return true;
}

bool ChildProcessSubprocPoll::checkCwd(const ptime& now)
{
   if (!cwdCheck_)
      return false;

   if (nextCwdCheck_.is_not_a_date_time())
   {
      nextCwdCheck_ = now + checkCwdDelay_;
      return false;
   }
   if (!(nextCwdCheck_ < now))
      return false;

   cwd_ = cwdCheck_(pid_);
   nextCwdCheck_ = now + checkCwdDelay_;
   return true;
}

} // namespace system
} // namespace core
} // namespace tavrind
