/*
 * StderrCapture.hpp
 *
 * Captures what a call writes to standard error (descriptor 2, the C stdio
 * stream and std::cerr) by pointing descriptor 2 at a temporary file for the
 * duration of the call. Changes process-wide state: use it from one thread
 * while no other thread writes to standard error.
 */
#ifndef TEST_SUPPORT_STDERR_CAPTURE_HPP
#define TEST_SUPPORT_STDERR_CAPTURE_HPP

#include <functional>
#include <string>

namespace tavrind {
namespace test {

// Everything the call wrote to standard error, byte for byte.
std::string captureStderr(const std::function<void()>& call);

} // namespace test
} // namespace tavrind

#endif
