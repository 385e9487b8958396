/*
 * Environment.hpp
 *
 * The live environment of the running process: reading, setting and removing
 * variables, copying it into an Options list and editing its PATH. Includes
 * the list functions of EnvironmentOptions.hpp.
 *
 * Nothing here locks: the process environment is process-wide and these
 * functions are meant for start-up code, or for a child between fork and
 * exec. None of them fails; results of the C library calls are not reported.
 */
#ifndef CORE_SYSTEM_ENVIRONMENT_HPP
#define CORE_SYSTEM_ENVIRONMENT_HPP

#include <string>

#include <core/system/EnvironmentOptions.hpp>

namespace tavrind {
namespace core {
namespace system {

// The variable's value; "" when it is unset (unset and empty look the same).
std::string getenv(const std::string& name);

// Sets the variable, overwriting an existing value.
void setenv(const std::string& name, const std::string& value);

void unsetenv(const std::string& name);

// Appends one entry per variable of the process environment, in the order the
// process lists them, after whatever the list already holds.
void environment(Options* pEnvironment);

// environment(), then the list setenv of every override in order.
void environmentWithOverrides(const Options& overrides, Options* pEnvironment);

// Joins path into the process variable "PATH" (see addToPath).
void addToSystemPath(const std::string& path, bool prepend);

namespace detail {

// The SIGCHLD handler that reaps every exited child without blocking. It calls
// only waitpid and keeps errno as the interrupted code had it.
void sigchldHandler(int signal);

// close(fd), repeated while it fails with EINTR. Async-signal-safe.
void closeWithRetry(int fd);

} // namespace detail

} // namespace system
} // namespace core
} // namespace tavrind

#endif
