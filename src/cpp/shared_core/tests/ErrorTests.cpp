#include <shared_core/Error.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace {

TEST(ErrorTest, DefaultIsSuccess)
{
   Error error;
   EXPECT_FALSE(error);
   EXPECT_EQ(error, Success());
   EXPECT_EQ(" error 0 (); OCCURRED AT  :0", error.asString());
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
