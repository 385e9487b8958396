/*
 * Turns the exception being handled into text by rethrowing it and catching it again by type.
 */
#include "ExceptionText.hpp"

#include <exception>

namespace tavrind {
namespace core {
namespace http {

std::string currentExceptionDescription()
{
   try
   {
      // With no exception being handled, this bare throw would call std::terminate.
      throw;
   }
   catch (const std::exception& e)
   {
      return std::string("Unexpected exception: ") + e.what();
   }
   catch (...)
   {
      return "Unknown exception";
   }
}

} // namespace http
} // namespace core
} // namespace tavrind
