/*
 * ReaderWriterLock.hpp
 *
 * core::ReadWriteMutex guards the logger: any number of threads hold read
 * locks at once; the write lock waits until the readers have left and keeps
 * new readers of other threads out. The thread that holds the write lock may
 * also take read locks, so code running under it can still log.
 *
 * Any thread may use it. The write lock is not re-entrant; a thread holding a
 * read lock takes neither a write lock nor a second read lock (the second one
 * would wait behind a writer that waits for the first). The mutex owns its
 * state; the guards only point to the mutex they lock.
 */
#ifndef SHARED_CORE_READER_WRITER_LOCK_HPP
#define SHARED_CORE_READER_WRITER_LOCK_HPP

#include <exception>
#include <memory>

namespace tavrind {
namespace core {

class ReadWriteMutex
{
public:
   // Throws the thread library's resource exception when a primitive cannot
   // be created.
   ReadWriteMutex();
   ReadWriteMutex(ReadWriteMutex&& other) noexcept;
   ReadWriteMutex& operator=(ReadWriteMutex&& other) noexcept;
   ReadWriteMutex(const ReadWriteMutex&) = delete;
   ReadWriteMutex& operator=(const ReadWriteMutex&) = delete;
   ~ReadWriteMutex();

   // The waits are interruption points of the thread library: an interrupted
   // call leaves with its interruption exception and without the lock.
   void lockRead();
   void unlockRead();
   void lockWrite();
   void unlockWrite();

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

// Release a lock in a destructor. Unlocking takes the mutex's state lock,
// which fails only when the thread primitive itself is broken; a lock that
// cannot be released would leave every later caller waiting for ever, so
// the process stops at once instead.
template<typename Unlock>
void unlockOrTerminate(Unlock unlock) noexcept
{
   try
   {
      unlock();
   }
   catch (...)
   {
      std::terminate();
   }
}

// Holds a read lock for its lifetime.
class ReadLockGuard
{
public:
   explicit ReadLockGuard(ReadWriteMutex& mutex) : mutex_(&mutex) { mutex_->lockRead(); }
   ~ReadLockGuard()
   {
      unlockOrTerminate([this] { mutex_->unlockRead(); });
   }
   ReadLockGuard(const ReadLockGuard&) = delete;
   ReadLockGuard& operator=(const ReadLockGuard&) = delete;

private:
   ReadWriteMutex* mutex_;
};

// Holds the write lock for its lifetime.
class WriteLockGuard
{
public:
   explicit WriteLockGuard(ReadWriteMutex& mutex) : mutex_(&mutex) { mutex_->lockWrite(); }
   ~WriteLockGuard()
   {
      unlockOrTerminate([this] { mutex_->unlockWrite(); });
   }
   WriteLockGuard(const WriteLockGuard&) = delete;
   WriteLockGuard& operator=(const WriteLockGuard&) = delete;

private:
   ReadWriteMutex* mutex_;
};

} // namespace core
} // namespace tavrind

#endif
