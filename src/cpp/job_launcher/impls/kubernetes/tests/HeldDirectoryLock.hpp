/*
 * HeldDirectoryLock.hpp
 *
 * A directory's exclusive lock as another plugin's write holds it: an open
 * file description of its own, which the tries of the code under test
 * cannot share, so that they find the lock busy. Held from construction
 * until release() or destruction; one thread uses it.
 */
#ifndef KUBERNETES_TESTS_HELD_DIRECTORY_LOCK_HPP
#define KUBERNETES_TESTS_HELD_DIRECTORY_LOCK_HPP

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace tavrind {
namespace test {

class HeldDirectoryLock
{
public:
   explicit HeldDirectoryLock(const std::string& directory)
      : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
   {
      EXPECT_EQ(0, ::flock(fd_, LOCK_EX | LOCK_NB)) << directory;
   }
   ~HeldDirectoryLock() { release(); }
   HeldDirectoryLock(const HeldDirectoryLock&) = delete;
   HeldDirectoryLock& operator=(const HeldDirectoryLock&) = delete;

   void release()
   {
      if (fd_ >= 0)
         ::close(fd_);
      fd_ = -1;
   }

private:
   int fd_;
};

} // namespace test
} // namespace tavrind

#endif
