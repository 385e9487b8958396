/*
 * Initialises GoogleTest, then installs the assertion watch before the tests run.
 */
#include <gtest/gtest.h>

#include <test_support/AssertionWatch.hpp>

int main(int argc, char** argv)
{
   ::testing::InitGoogleTest(&argc, argv);
   tavrind::test::installAssertionWatch();
   return RUN_ALL_TESTS();
}
