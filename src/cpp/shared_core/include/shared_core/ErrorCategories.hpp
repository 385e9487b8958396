/*
 * ErrorCategories.hpp
 *
 * The two error categories of the system's own, "interprocess" and "thread",
 * with the conversions of the interprocess and thread libraries' exceptions
 * into error codes, and the helpers with which every lock site turns the
 * thread library's resource exception into a logged "thread" error.
 *
 * The categories are single instances created on first use; everything here
 * may be called from any thread.
 */
#ifndef SHARED_CORE_ERROR_CATEGORIES_HPP
#define SHARED_CORE_ERROR_CATEGORIES_HPP

#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/system/error_code.hpp>
#include <boost/thread/exceptions.hpp>

#include <shared_core/Error.hpp>

namespace boost {
namespace interprocess {

class interprocess_exception;

// "interprocess": the error kinds of the interprocess library's exception.
class interprocess_error_category : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   std::string message(int value) const override;
};

const boost::system::error_category& interprocess_category();

// A system error of the native number for the kind "system error", else the
// kind in the "interprocess" category.
boost::system::error_code ec_from_exception(const interprocess_exception& exception);

} // namespace interprocess

namespace thread_error {

// "thread": "Thread resource error" for every value.
class thread_error_category : public boost::system::error_category
{
public:
   const char* name() const noexcept override;
   std::string message(int value) const override;
};

const boost::system::error_category& thread_category();

// Always the value 1 in the "thread" category.
boost::system::error_code ec_from_exception(const boost::thread_resource_error& exception);

} // namespace thread_error
} // namespace boost

namespace tavrind {
namespace core {

// Logs the "thread" error of a resource exception caught at a lock site, from
// the site's location.
void logThreadResourceError(const boost::thread_resource_error& exception,
                            const ErrorLocation& location);

// Logs the exception being handled, from the location: the thread library's
// resource exception as above, another standard exception as "Unexpected
// exception: " and its text, anything else as "Unknown exception". Called
// only from inside a catch block.
void logCurrentException(const ErrorLocation& location);

// Locks the mutex and runs the action while it is held. When the lock cannot
// be taken (the thread library's resource exception) the error is logged from
// the location and the action is skipped. The action may take the held
// std::unique_lock by reference, for functions that check it is owned.
// Returns true when the action ran; its own exceptions reach the caller.
template<typename Mutex, typename Action>
bool runLocked(Mutex& mutex, const ErrorLocation& location, Action&& action)
{
   std::unique_lock<Mutex> lock(mutex, std::defer_lock);
   try
   {
      lock.lock();
   }
   catch (const boost::thread_resource_error& exception)
   {
      logThreadResourceError(exception, location);
      return false;
   }

   if constexpr (std::is_invocable_v<Action, std::unique_lock<Mutex>&>)
      std::forward<Action>(action)(lock);
   else
      std::forward<Action>(action)();
   return true;
}

} // namespace core
} // namespace tavrind

#endif
