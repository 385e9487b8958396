#include <shared_core/ReaderWriterLock.hpp>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_types.hpp>
#include <boost/thread/recursive_mutex.hpp>

namespace tavrind {
namespace core {

struct ReadWriteMutex::Impl
{
   bool writing = false;
   unsigned int readers = 0;
   boost::recursive_mutex stateMutex;
   boost::recursive_mutex writeMutex;
   boost::condition_variable_any changed;
};

ReadWriteMutex::ReadWriteMutex() : impl_(new Impl()) {}

ReadWriteMutex::ReadWriteMutex(ReadWriteMutex&& other) noexcept = default;

ReadWriteMutex& ReadWriteMutex::operator=(ReadWriteMutex&& other) noexcept = default;

ReadWriteMutex::~ReadWriteMutex() = default;

void ReadWriteMutex::lockRead()
{
   boost::unique_lock<boost::recursive_mutex> state(impl_->stateMutex);
   for (;;)
   {
      if (!impl_->writing)
         break;

      // Only the thread that holds the write lock gets the recursive mutex;
      // it keeps its write lock and reads too.
      if (impl_->writeMutex.try_lock())
      {
         impl_->writeMutex.unlock();
         break;
      }
      impl_->changed.wait(state);
   }
   ++impl_->readers;
}

void ReadWriteMutex::unlockRead()
{
   boost::unique_lock<boost::recursive_mutex> state(impl_->stateMutex);
   if (impl_->readers > 0 && --impl_->readers == 0)
      impl_->changed.notify_all();
}

void ReadWriteMutex::lockWrite()
{
   boost::unique_lock<boost::recursive_mutex> state(impl_->stateMutex);
   while (!impl_->writeMutex.try_lock())
      impl_->changed.wait(state);

   impl_->writing = true;
   try
   {
      while (impl_->readers > 0)
         impl_->changed.wait(state);
   }
   catch (...)
   {
      // A writer that gives up while waiting for the readers must not leave
      // the lock claimed.
      impl_->writing = false;
      impl_->writeMutex.unlock();
      impl_->changed.notify_all();
      throw;
   }
}

void ReadWriteMutex::unlockWrite()
{
   boost::unique_lock<boost::recursive_mutex> state(impl_->stateMutex);
   if (impl_->writing)
   {
      impl_->writeMutex.unlock();
      impl_->writing = false;
      impl_->changed.notify_all();
   }
}

} // namespace core
} // namespace tavrind
