/*
 * TestAccounts.hpp
 *
 * The account of a user name, for tests that run with a passwd file of
 * their own (test_support/NssWrapper.hpp). A name that does not resolve
 * fails the calling test and gives an empty account. Used from the test's
 * thread.
 */
#ifndef KUBERNETES_TESTS_TEST_ACCOUNTS_HPP
#define KUBERNETES_TESTS_TEST_ACCOUNTS_HPP

#include <string>

#include <gtest/gtest.h>

#include <shared_core/system/User.hpp>

namespace tavrind {
namespace test {

inline core::system::User accountNamed(const std::string& name)
{
   core::system::User account;
   core::Error error = core::system::User::getUserFromUsername(name, account);
   EXPECT_FALSE(error) << error.asString();
   return account;
}

} // namespace test
} // namespace tavrind

#endif
