/*
 * SystemHelpers.hpp
 *
 * Small process helpers: random UUID text and its short form, the process id
 * as text, extending the executable search path and comparing two paths
 * after resolving them. Any thread may call them; addDirectoryToPath edits
 * the process environment and is meant for start-up code.
 */
#ifndef CORE_SYSTEM_SYSTEM_HELPERS_HPP
#define CORE_SYSTEM_SYSTEM_HELPERS_HPP

#include <string>

namespace tavrind {
namespace core {

class FilePath;

namespace system {

// A new random (version 4) UUID in lower case: 36 characters in groups of
// 8-4-4-4-12 joined by "-", or the 32 hexadecimal digits without dashes.
std::string generateUuid(bool includeDashes);

// 8 upper-case hexadecimal digits: the CRC-32 of a new UUID's text.
std::string generateShortenedUuid();

// The calling process's id in decimal.
std::string processIdText();

// Adds the directory's absolute path to the front or the end of the process
// variable "PATH"; with PATH unset or empty it becomes the directory alone.
void addDirectoryToPath(const FilePath& directory, bool prepend);

// True when both paths resolve (realpath) to the same path. A path that
// cannot be resolved is logged and gives false.
bool realPathsEqual(const FilePath& a, const FilePath& b);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
