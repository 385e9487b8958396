/*
 * NssWrapper.hpp
 *
 * Runs the current test again in a child process whose user and group
 * look-ups (getpwnam_r, getgrgid_r, getgrouplist, initgroups, ...) read
 * passwd and group files written from the given texts, through Debian's
 * libnss_wrapper. Tests can so use accounts and groups the machine lacks.
 *
 * Use it first thing in a test body:
 *
 *    TAVRIND_RUN_WITH_NSS_WRAPPER(passwdText, groupText);
 *
 * In the parent the macro runs the child, records its failure (or a skip
 * when the library is not installed) and returns; in the child it does
 * nothing and the body goes on. Call it from the test's main thread.
 */
#ifndef TEST_SUPPORT_NSS_WRAPPER_HPP
#define TEST_SUPPORT_NSS_WRAPPER_HPP

#include <string>

namespace tavrind {
namespace test {

// True in the wrapped child; false in the parent once the child has run.
bool runWithNssWrapper(const std::string& passwd, const std::string& group);

} // namespace test
} // namespace tavrind

#define TAVRIND_RUN_WITH_NSS_WRAPPER(passwd, group)                                                \
   do                                                                                              \
   {                                                                                               \
      if (!::tavrind::test::runWithNssWrapper((passwd), (group)))                                  \
         return;                                                                                   \
   } while (false)

#endif
