/*
 * Checks that weakHandler binds a member function to an object without owning it. While the object
 * lives, a call reaches the member with the bound arguments first and the call's own after them;
 * once it is gone, the call does nothing or runs the orElse fallback. Both boost and std shared
 * pointers are covered.
 */
#include <shared_core/WeakHandler.hpp>

#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace {

struct Target
{
   void record(const std::string& bound, int value)
   {
      calls.push_back(bound + std::to_string(value));
   }
   void recordOnly(int value) { calls.push_back(std::to_string(value)); }

   std::vector<std::string> calls;
};

TEST(WeakHandlerTest, CallsTheMemberWithTheBoundArgumentsThenTheCallsWhileTheObjectLives)
{
   boost::shared_ptr<Target> target = boost::make_shared<Target>();
   boost::function<void(int)> handler = weakHandler(target, &Target::record, std::string("a"));
   handler(1);
   handler(2);
   EXPECT_EQ((std::vector<std::string>{"a1", "a2"}), target->calls);
}

TEST(WeakHandlerTest, DoesNothingOrRunsTheFallbackOnceTheObjectIsGone)
{
   int fallbacks = 0;
   std::weak_ptr<Target> watched;
   std::function<void(int)> plain;
   std::function<void(int)> withFallback;
   {
      // The only owner, so the object dies with this block while both handlers remain.
      std::shared_ptr<Target> target = std::make_shared<Target>();
      watched = target;
      plain = weakHandler(target, &Target::recordOnly);
      withFallback = weakHandler(target, &Target::recordOnly).orElse([&fallbacks] { ++fallbacks; });
      withFallback(7);
      EXPECT_EQ(std::vector<std::string>{"7"}, target->calls);
      EXPECT_EQ(0, fallbacks);
   }
   // The handlers never kept the object alive.
   EXPECT_TRUE(watched.expired());
   plain(8);
   // The fallback takes no arguments, so the 9 is dropped.
   withFallback(9);
   EXPECT_EQ(1, fallbacks);
}

} // namespace
} // namespace core
} // namespace tavrind
