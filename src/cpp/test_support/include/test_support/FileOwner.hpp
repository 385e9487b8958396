/*
 * FileOwner.hpp
 *
 * The owner of what stands under a path, for tests of the files that a
 * start as root hands over to another account. A symlink is not followed:
 * its own owner is the answer. Any thread.
 */
#ifndef TEST_SUPPORT_FILE_OWNER_HPP
#define TEST_SUPPORT_FILE_OWNER_HPP

#include <string>

#include <sys/types.h>

namespace tavrind {
namespace test {

// A failure of the test when nothing stands there.
uid_t ownerOf(const std::string& path);

} // namespace test
} // namespace tavrind

#endif
