/*
 * ScratchFiles.hpp
 *
 * The plugin's own files in its scratch path, given to the server user with
 * the path itself: a file that a first start as root made (the debug log,
 * the plugin's state) must stay usable by every later start, which runs as
 * that user. Start-up runs as root here, in a directory that the server
 * user may have written to, so a name is only followed to a regular file
 * with one link, never through a symlink: whatever else stands under that
 * name keeps its owner.
 *
 * Called on the main thread at start-up.
 */
#ifndef JOB_LAUNCHER_IMPLS_SCRATCH_FILES_HPP
#define JOB_LAUNCHER_IMPLS_SCRATCH_FILES_HPP

#include <string>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {
class FilePath;
namespace system {
class User;
} // namespace system
} // namespace core
namespace job_launcher {
namespace impls {

// Success, changing nothing, when nothing has the name.
core::Error giveScratchFile(const core::FilePath& scratchPath, const std::string& name,
                            const core::system::User& user);

} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
