/*
 * Tests when ChildProcessSubprocPoll runs its look-ups and what it reports afterwards, with small
 * functions in place of real process queries. The first poll only sets the times, and a later poll
 * returns true when a look-up has run. The tests use the real clock with intervals of a few
 * milliseconds, so they check lower bounds on the waiting time and leave generous upper ones.
 */
#include <core/system/ChildProcessSubprocPoll.hpp>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;

void sleepMs(int ms)
{
   std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls without output until a look-up runs, at most for the timeout.
bool pollUntilChecked(ChildProcessSubprocPoll& poll, int timeoutMs)
{
   const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
   while (std::chrono::steady_clock::now() < deadline)
   {
      if (poll.poll(false))
         return true;
      sleepMs(1);
   }
   return false;
}

TEST(ChildProcessSubprocPollTest, WithoutLookUpsOnlyRecentOutputChanges)
{
   // With no look-up functions there is nothing to schedule, so every poll returns false and only
   // the 30 ms output window has an effect.
   ChildProcessSubprocPoll poll(1, milliseconds(30), milliseconds(5), milliseconds(5), {}, {}, {});
   EXPECT_FALSE(poll.poll(true));
   EXPECT_TRUE(poll.hasRecentOutput());
   sleepMs(40);
   EXPECT_FALSE(poll.poll(false));
   EXPECT_FALSE(poll.hasRecentOutput());
   EXPECT_FALSE(poll.poll(true));
   EXPECT_TRUE(poll.hasRecentOutput());
   // With no look-up to correct it, the assumed answer of one unlisted subprocess stays.
   EXPECT_TRUE(poll.hasUnlistedSubprocesses());
   EXPECT_FALSE(poll.hasListedSubprocesses());
   EXPECT_TRUE(poll.getCwd().isEmpty());
}

TEST(ChildProcessSubprocPollTest, WorkingDirectoryLookUpAfterItsInterval)
{
   int calls = 0;
   ChildProcessSubprocPoll poll(42, milliseconds(1000), milliseconds(5), milliseconds(40), {}, {},
                                [&calls](PidType pid) {
                                   ++calls;
                                   return FilePath("/dir/of/" + std::to_string(pid));
                                });
   // The first call only schedules the look-up.
   EXPECT_FALSE(poll.poll(false));
   EXPECT_EQ(0, calls);
   const auto before = std::chrono::steady_clock::now();
   ASSERT_TRUE(pollUntilChecked(poll, 5000));
   // The interval is 40 ms, but the clock was read just after the scheduling call, so 5 ms of
   // slack are allowed.
   EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(35));
   EXPECT_EQ(1, calls);
   EXPECT_EQ("/dir/of/42", poll.getCwd().getAbsolutePath());
   EXPECT_TRUE(poll.hasUnlistedSubprocesses());
   EXPECT_FALSE(poll.hasListedSubprocesses());
}

TEST(ChildProcessSubprocPollTest, ListedNamesAreCountedApart)
{
   struct Case
   {
      std::vector<SubprocInfo> found;
      bool unlisted;
      bool listed;
   };
   // Names are compared whole, so "bashful" does not match the listed "bash". The empty case ends
   // with both flags false, which shows that the look-up replaced the initial unlisted answer.
   const Case cases[] = {
      {{{7, "bash"}}, false, true},
      {{{7, "bash"}, {8, "vim"}}, true, true},
      {{{7, "bashful"}}, true, false},
      {{}, false, false},
   };
   for (const Case& c : cases)
   {
      std::vector<SubprocInfo> found = c.found;
      ChildProcessSubprocPoll poll(1, milliseconds(1000), milliseconds(5), milliseconds(1000),
                                   [found](PidType) { return found; }, {"bash"}, {});
      // Reports output so that the 1000 ms window is open and the look-up comes at the short 5 ms
      // interval.
      EXPECT_FALSE(poll.poll(true));
      ASSERT_TRUE(pollUntilChecked(poll, 5000));
      EXPECT_EQ(c.unlisted, poll.hasUnlistedSubprocesses());
      EXPECT_EQ(c.listed, poll.hasListedSubprocesses());
   }
}

TEST(ChildProcessSubprocPollTest, QuietChildIsCheckedLessOften)
{
   int calls = 0;
   ChildProcessSubprocPoll poll(1, milliseconds(20), milliseconds(30), milliseconds(1000),
                                [&calls](PidType) {
                                   ++calls;
                                   return std::vector<SubprocInfo>();
                                },
                                {}, {});
   EXPECT_FALSE(poll.poll(true));
   // Longer than the 20 ms window, and long enough for the look-up set by the first call to be due
   // too. The lapse of the window must still win and put the look-up off.
   sleepMs(30);
   // The window lapses: this call only schedules the quiet-time look-up,
   // four intervals on.
   EXPECT_FALSE(poll.poll(false));
   EXPECT_FALSE(poll.hasRecentOutput());
   const auto scheduled = std::chrono::steady_clock::now();
   ASSERT_TRUE(pollUntilChecked(poll, 5000));
   // Four intervals of 30 ms make 120 ms, less 5 ms of slack. A look-up at the normal interval
   // would come far too early for this.
   EXPECT_GE(std::chrono::steady_clock::now() - scheduled, std::chrono::milliseconds(115));
   EXPECT_EQ(1, calls);
}

TEST(ChildProcessSubprocPollTest, StoppedPollRunsNoLookUps)
{
   int calls = 0;
   // Both look-ups share one counter, so a single zero at the end covers them both.
   ChildProcessSubprocPoll poll(
      1, milliseconds(1000), milliseconds(1), milliseconds(1),
      [&calls](PidType) {
         ++calls;
         return std::vector<SubprocInfo>{{2, "x"}};
      },
      {},
      [&calls](PidType) {
         ++calls;
         return FilePath("/x");
      });
   EXPECT_FALSE(poll.poll(true));
   poll.stop();
   // Both intervals are 1 ms, so both look-ups are overdue by now and only stop can be holding
   // them back.
   sleepMs(10);
   EXPECT_FALSE(poll.poll(true));
   EXPECT_EQ(0, calls);
   EXPECT_TRUE(poll.getCwd().isEmpty());
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
