/*
 * FileUtils.hpp
 *
 * Small file functions: whether a directory can be written, a recursive copy
 * of a directory's contents, a not-yet-existing path in a directory and a
 * whole-file read. They keep no state and may be called from any thread.
 */
#ifndef CORE_FILE_UTILS_HPP
#define CORE_FILE_UTILS_HPP

#include <string>

namespace tavrind {
namespace core {

class Error;
class FilePath;

namespace file_utils {

// True when a file could be created (and was removed again) in the directory.
bool isDirectoryWriteable(const FilePath& directory);

// Copies everything below sourceDirectory into targetDirectory, which is
// created when missing; failures on single entries are logged and skipped,
// and an entry that exists in the target is not overwritten.
Error copyDirectoryContents(const FilePath& sourceDirectory, const FilePath& targetDirectory);

// prefix + a short random id + suffix in parent, not existing when looked at.
// Nothing is created.
FilePath uniqueFilePath(const FilePath& parent, const std::string& prefix = std::string(),
                        const std::string& suffix = std::string());

// The whole content of the file; the empty text when it cannot be opened.
std::string readFile(const FilePath& file);

} // namespace file_utils
} // namespace core
} // namespace tavrind

#endif
