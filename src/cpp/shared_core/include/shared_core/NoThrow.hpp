/*
 * NoThrow.hpp
 *
 * Steps that must not let an exception out: a destructor's and a stop's
 * calls, where a throw would end the process. runWithoutThrowing runs the
 * step and logs what it threw, "Unexpected exception while <what>: <text>",
 * at ERROR; nothing goes further. Any thread; no state of its own.
 */
#ifndef SHARED_CORE_NO_THROW_HPP
#define SHARED_CORE_NO_THROW_HPP

#include <exception>

namespace tavrind {
namespace core {

// Logs an exception that a step let out (null: one that is no
// std::exception), naming the step; a failure to log is swallowed.
void logEscapedException(const char* what, const std::exception* exception) noexcept;

template<typename Step>
void runWithoutThrowing(const char* what, const Step& step) noexcept
{
   try
   {
      step();
   }
   catch (const std::exception& e)
   {
      logEscapedException(what, &e);
   }
   catch (...)
   {
      logEscapedException(what, nullptr);
   }
}

} // namespace core
} // namespace tavrind

#endif
