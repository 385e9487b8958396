/*
 * Turns exceptions of Boost.Interprocess and Boost.Thread into boost::system error codes, so that
 * they can be carried in an Error and logged with a readable text. Both ec_from_exception
 * functions pair a number with a category, and the category comes from a function that holds one
 * static instance. logCurrentException works on top of this: called from a catch block, it sends
 * thread resource errors through the conversion and logs other exceptions as plain messages.
 */
#include <shared_core/ErrorCategories.hpp>

#include <exception>
#include <string>

#include <boost/interprocess/exceptions.hpp>

#include <shared_core/Logger.hpp>

namespace boost {
namespace interprocess {

const char* interprocess_error_category::name() const noexcept
{
   return "interprocess";
}

// The value is used as an index, so the table must stay in the numeric order of
// Boost.Interprocess's error codes.
std::string interprocess_error_category::message(int value) const
{
   static const char* const kMessages[] = {"No error",
                                           "System error",
                                           "Library generated error",
                                           "Security error",
                                           "Read only error",
                                           "IO error",
                                           "Path error",
                                           "Not found error",
                                           "Busy error",
                                           "Already exists error",
                                           "Not empty error",
                                           "Is directory error",
                                           "Out of space error",
                                           "Out of memory error",
                                           "Out of resource error",
                                           "Lock error",
                                           "Sem error",
                                           "Mode error",
                                           "Size error",
                                           "Corrupted error"};
   const int count = static_cast<int>(sizeof(kMessages) / sizeof(kMessages[0]));
   // With 20 entries the valid values are 0 to 19; -1 or 20 would read outside the table.
   if (value < 0 || value >= count)
      return "Unknown error";
   return kMessages[value];
}

const boost::system::error_category& interprocess_category()
{
   // Boost.System compares categories by identity, so codes are equal only if they refer to this
   // one object.
   static const interprocess_error_category instance;
   return instance;
}

boost::system::error_code ec_from_exception(const interprocess_exception& exception)
{
   // Here the operating system's own number says more than the library's, and system_category can
   // describe it.
   if (exception.get_error_code() == system_error)
      return boost::system::error_code(exception.get_native_error(),
                                       boost::system::system_category());
   return boost::system::error_code(exception.get_error_code(), interprocess_category());
}

} // namespace interprocess

namespace thread_error {

const char* thread_error_category::name() const noexcept
{
   return "thread";
}

std::string thread_error_category::message(int) const
{
   return "Thread resource error";
}

const boost::system::error_category& thread_category()
{
   static const thread_error_category instance;
   return instance;
}

boost::system::error_code ec_from_exception(const boost::thread_resource_error&)
{
   // The number must not be 0, which would read as success.
   return boost::system::error_code(1, thread_category());
}

} // namespace thread_error
} // namespace boost

namespace tavrind {
namespace core {

void logThreadResourceError(const boost::thread_resource_error& exception,
                            const ErrorLocation& location)
{
   log::logError(Error(boost::thread_error::ec_from_exception(exception), location), location);
}

void logCurrentException(const ErrorLocation& location)
{
   try
   {
      // Rethrows the exception being handled, so this must run inside a catch block; with none
      // active, the program terminates. thread_resource_error derives from std::exception, hence
      // its handler comes first.
      throw;
   }
   catch (const boost::thread_resource_error& exception)
   {
      logThreadResourceError(exception, location);
   }
   catch (const std::exception& exception)
   {
      log::logErrorMessage("Unexpected exception: " + std::string(exception.what()), location);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", location);
   }
}

} // namespace core
} // namespace tavrind
