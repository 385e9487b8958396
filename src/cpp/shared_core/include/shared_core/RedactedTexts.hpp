/*
 * RedactedTexts.hpp
 *
 * The process's secrets (the bearer token) that no log line, error text or
 * quoted server text may show: the logger replaces every one of them in
 * every line it formats, and quoted texts replace them before they are cut.
 * A peer that echoes a request back (some proxies' error pages do), a job
 * that prints its environment or an event that quotes a request would
 * otherwise put a secret into the log.
 *
 * Any thread may call any function. The set of secrets is the only state; a
 * mutex guards it, it only grows, and an atomic count lets a process without
 * secrets format its lines without taking the mutex.
 */
#ifndef SHARED_CORE_REDACTED_TEXTS_HPP
#define SHARED_CORE_REDACTED_TEXTS_HPP

#include <cstddef>
#include <string>

namespace tavrind {
namespace core {
namespace log {

constexpr const char* kRedactedMarker = "[REDACTED]";

// Adds a secret. The empty text and one already known are ignored.
void addRedactedText(const std::string& secret);

// The text with every occurrence of every secret replaced by kRedactedMarker.
std::string redactSecrets(const std::string& text);

// For text that arrives in pieces and is logged piece by piece (the chunks
// of a stream): how much of the front of the text may be logged now without
// writing a piece of a secret that the bytes still to come could complete.
// Everything after that end is to be logged with the next piece; it is
// shorter than the longest secret. The whole text when there is no secret.
std::size_t loggableLength(const std::string& text);

} // namespace log
} // namespace core
} // namespace tavrind

#endif
