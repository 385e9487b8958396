/*
 * EnvironmentOptions.hpp
 *
 * core::system::Options is an ordered list of (name, value) pairs that the
 * library builds and edits as the environment block of a child process, with
 * the functions that read and edit such lists, PATH editing and the expansion
 * of $NAME and ${NAME} references.
 *
 * Lists are plain values owned by their caller; nothing here locks, so one
 * thread at a time uses a list. None of the functions fails.
 */
#ifndef CORE_SYSTEM_ENVIRONMENT_OPTIONS_HPP
#define CORE_SYSTEM_ENVIRONMENT_OPTIONS_HPP

#include <string>
#include <utility>
#include <vector>

namespace tavrind {
namespace core {
namespace system {

// Names compare as whole byte strings (case-sensitive, no trimming). The type
// allows repeated names; the functions below read and replace the first entry
// of a name and remove every entry of it.
using Option = std::pair<std::string, std::string>;
using Options = std::vector<Option>;

// The value of the first entry named name; "" when there is none.
std::string getenv(const Options& environment, const std::string& name);

// Replaces the first entry named name in place, or appends (name, value).
void setenv(Options* pEnvironment, const std::string& name, const std::string& value);

// Removes every entry named name; the others keep their order.
void unsetenv(Options* pEnvironment, const std::string& name);

// Joins path into the list's "PATH" entry (appending one when missing).
void addToPath(Options* pEnvironment, const std::string& path, bool prepend);

// Replaces *pPath by the join of *pPath and path: path alone when *pPath is
// empty, else the two joined by ":" in the order that prepend gives.
void addToPath(std::string* pPath, const std::string& path, bool prepend);

// The value with, for each entry in list order, every $NAME that ends at the
// end of a word (letters, digits and "_" continue it) and then every ${NAME}
// replaced by the entry's value. Names match and values are inserted
// literally. Unknown references stay as they are.
std::string expandEnvironmentVariables(const Options& environment, const std::string& value);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
