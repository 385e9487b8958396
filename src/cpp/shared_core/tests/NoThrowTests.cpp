/*
 * A step run without throwing: what it throws, a std::exception or any
 * other value, is logged with the step's name and goes no further; a step
 * that throws nothing runs and logs nothing.
 */
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <shared_core/NoThrow.hpp>

#include <test_support/LogCapture.hpp>

namespace tavrind {
namespace core {
namespace {

TEST(NoThrowTest, WhatAStepThrowsIsLoggedWithItsNameAndGoesNoFurther)
{
   struct Case
   {
      const char* name;
      void (*step)();
      const char* logged;
   };
   const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("the file is gone"); },
       "Unexpected exception while stopping the keeper: the file is gone"},
      {"another value", [] { throw 42; },
       "Unexpected exception while stopping the keeper: unknown exception"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::ScopedLogCapture log(log::LogLevel::ERROR);
      EXPECT_NO_THROW(runWithoutThrowing("stopping the keeper", c.step));
      ASSERT_EQ(1u, log.lines().size()) << testing::PrintToString(log.lines());
      EXPECT_NE(std::string::npos, log.lines()[0].find(c.logged)) << log.lines()[0];
   }
}

TEST(NoThrowTest, AStepThatThrowsNothingRunsAndLogsNothing)
{
   test::ScopedLogCapture log(log::LogLevel::DEBUG);
   bool ran = false;
   runWithoutThrowing("stopping the keeper", [&ran] { ran = true; });
   EXPECT_TRUE(ran);
   EXPECT_TRUE(log.lines().empty()) << testing::PrintToString(log.lines());
}

} // namespace
} // namespace core
} // namespace tavrind
