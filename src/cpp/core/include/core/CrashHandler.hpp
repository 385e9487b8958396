/*
 * CrashHandler.hpp
 *
 * Arranges crash reports of the process: reads "crash-handler.conf" into a
 * settings store and, when crash handling is enabled, prepares a private
 * report database directory, chooses the crash-handler executable and
 * registers it with the crash-reporting client together with the upload
 * address and whether uploads are on.
 *
 * No locks: initialize runs once on the main thread before any other thread
 * exists (it may set ALL_PROXY in the process environment); the other
 * operations belong to that thread as well.
 */
#ifndef CORE_CRASH_HANDLER_HPP
#define CORE_CRASH_HANDLER_HPP

namespace tavrind {
namespace core {

class Error;
class FilePath;

namespace crash_handler {

enum class ProgramMode
{
   // A server process: only the system options file is read.
   Server = 0,
   // A per-user program: the user's own options file serves when there is no
   // system file.
   PerUser = 1
};

enum class ConfigSource
{
   Default = 0,
   System = 1,
   User = 2
};

// Reads the options and, when crash handling is enabled, registers the
// handler. Success also when crash handling is disabled.
Error initialize(ProgramMode mode = ProgramMode::Server);

// The options in force; initialize must have run once.
bool isCrashHandlingEnabled();
ConfigSource configSource();

// Records the user's choice in the user's options file, unless the system
// file governs.
Error setUserCrashHandlingEnabled(bool enabled);

FilePath permissionFile();
bool hasUserBeenPromptedForPermission();
Error setUserHasBeenPromptedForPermission();

} // namespace crash_handler
} // namespace core
} // namespace tavrind

#endif
