/*
 * Xdg.hpp
 *
 * Where the program finds its configuration and keeps per-user data: a user
 * configuration directory, a user data directory and a system configuration
 * directory, each from a product variable (TAVRIND_*) that goes before the
 * XDG Base Directory variable, and the one place where a named system
 * configuration file is found. HOME, USER and HOSTNAME may appear as $NAME or
 * ${NAME} in the values, "~" as the home.
 *
 * No operation fails: each returns a path, which need not exist. Any thread
 * may call them; the only state is the cached host name, kept under its own
 * mutex.
 */
#ifndef CORE_SYSTEM_XDG_HPP
#define CORE_SYSTEM_XDG_HPP

#include <optional>
#include <string>

#include <core/system/EnvironmentOptions.hpp>
#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace xdg {

// TAVRIND_CONFIG_HOME, else XDG_CONFIG_HOME + "/tavrind", else ~/.config/tavrind.
FilePath userConfigDir(const std::optional<std::string>& user = std::nullopt,
                       const std::optional<FilePath>& homeDir = std::nullopt);

// TAVRIND_DATA_HOME, else XDG_DATA_HOME + "/tavrind", else ~/.local/share/tavrind.
FilePath userDataDir(const std::optional<std::string>& user = std::nullopt,
                     const std::optional<FilePath>& homeDir = std::nullopt);

// TAVRIND_CONFIG_DIR, else the first entry of a ':'-list XDG_CONFIG_DIRS that
// holds "tavrind", else XDG_CONFIG_DIRS + "/tavrind", else /etc/tavrind.
FilePath systemConfigDir();

// Where the system configuration file of that name is, or would be.
FilePath systemConfigFile(const std::string& filename);

// Copies the directory variables that are set in the process into the list.
void forwardXdgEnvVars(Options* pEnvironment);

// Checks that both user directories are writable and, where they are not,
// tries to give them (without following links) to the process's real user;
// logs what it cannot repair.
void verifyUserDirs(const std::optional<std::string>& user = std::nullopt,
                    const std::optional<FilePath>& homeDir = std::nullopt);

} // namespace xdg
} // namespace system
} // namespace core
} // namespace tavrind

#endif
