/*
 * Turns an assertion failure logged as a warning into a failure of the running gtest test, unless
 * an ExpectedAssertions object is alive. The log destination counts each such line, and the guard
 * objects use the shared counters to allow the lines and to report how many came.
 */
#include <test_support/AssertionWatch.hpp>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/ILogDestination.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace test {

namespace {

// Below the ids that tests give their own destinations (1000 and above).
const unsigned int kWatchId = 999;

// A count rather than a flag, so that guards may overlap: lines stay allowed until the last one is
// gone.
std::atomic<int> s_expecting(0);
std::atomic<int> s_seen(0);

class AssertionWatchDestination : public core::log::ILogDestination
{
public:
   AssertionWatchDestination() : ILogDestination(core::log::LogLevel::WARNING) {}

   unsigned int getId() const override { return kWatchId; }

   void refresh() override {}

   void writeLog(core::log::LogLevel level, const std::string& line) override
   {
      if (level != core::log::LogLevel::WARNING ||
          line.find(" WARNING ASSERTION FAILED: ") == std::string::npos)
         return;
      ++s_seen;
      if (s_expecting.load() == 0)
         ADD_FAILURE() << "A failed assertion was logged: " << line;
   }
};

} // anonymous namespace

void installAssertionWatch()
{
   core::log::addLogDestination(std::make_shared<AssertionWatchDestination>());
}

ExpectedAssertions::ExpectedAssertions() : start_(s_seen.load())
{
   ++s_expecting;
}

ExpectedAssertions::~ExpectedAssertions()
{
   --s_expecting;
}

int ExpectedAssertions::count() const
{
   // s_seen only grows, so the difference from the start is what came since: 3 at the start and 5
   // now give 2.
   return s_seen.load() - start_;
}

} // namespace test
} // namespace tavrind
