/*
 * ExitCodes.hpp
 *
 * Turns a failed start-up step into a logged error and a process exit code
 * in one call. No state; any thread may call them.
 */
#ifndef CORE_SYSTEM_EXIT_CODES_HPP
#define CORE_SYSTEM_EXIT_CODES_HPP

#include <string>

namespace tavrind {
namespace core {

class Error;
class ErrorLocation;

namespace system {

// Logs the error when it is one (expected errors are not logged); always 1.
int logAndFail(const Error& error, const ErrorLocation& location);

// Logs the message as an error; always 1.
int logMessageAndFail(const std::string& message, const ErrorLocation& location);

// Always 0.
int successExitCode();

} // namespace system
} // namespace core
} // namespace tavrind

#endif
