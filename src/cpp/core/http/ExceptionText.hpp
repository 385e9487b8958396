/*
 * ExceptionText.hpp
 *
 * The description with which the HTTP layer reports an exception that escaped
 * one of its steps. Called only inside a catch block, on any thread.
 */
#ifndef CORE_HTTP_EXCEPTION_TEXT_HPP
#define CORE_HTTP_EXCEPTION_TEXT_HPP

#include <string>

namespace tavrind {
namespace core {
namespace http {

// "Unexpected exception: " and the text of the exception being handled, or
// "Unknown exception" when it carries none.
std::string currentExceptionDescription();

} // namespace http
} // namespace core
} // namespace tavrind

#endif
