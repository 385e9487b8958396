/*
 * Checks that a block runs its steps in the order they were added, stops at the first error and
 * returns it. The steps append their names to a shared trace, which shows which of them ran.
 */
#include <core/ExecBlock.hpp>

#include <string>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace {

// The name is recorded before the outcome is decided, so a failing step shows up in the trace too.
// Code 0 means success.
Error step(std::string* pTrace, const std::string& name, int code)
{
   *pTrace += name;
   if (code)
      return Error("test", code, ERROR_LOCATION);
   return Success();
}

TEST(ExecBlockTest, RunsInOrderAndStopsAtFirstError)
{
   std::string trace;
   ExecBlock block;
   ExecBlock::Adder add(block);
   add([&] { return step(&trace, "a", 0); })([&] { return step(&trace, "b", 7); })(
      [&] { return step(&trace, "c", 0); });

   Error error = block.execute();
   EXPECT_EQ(7, error.getCode());
   EXPECT_EQ("ab", trace);

   trace.clear();
   // Running the block does not use up its steps: a second run starts again from "a".
   EXPECT_EQ(7, block().getCode());
   EXPECT_EQ("ab", trace);
}

TEST(ExecBlockTest, AllSucceedingOrEmptyGivesSuccess)
{
   std::string trace;
   ExecBlock block;
   EXPECT_FALSE(block.execute());

   ExecBlock::Adder add(block);
   add([&] { return step(&trace, "a", 0); })([&] { return step(&trace, "b", 0); });
   EXPECT_FALSE(block.execute());
   EXPECT_EQ("ab", trace);
}

TEST(ExecBlockTest, StepWithoutTargetThrows)
{
   ExecBlock block;
   ExecBlock::Adder add(block);
   add(ExecBlock::Function());
   // An empty function is accepted when added and throws only once the block reaches it.
   EXPECT_THROW(block.execute(), boost::bad_function_call);
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
