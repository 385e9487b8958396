/*
 * Works out where user and system configuration and user data live, following the XDG variables. A
 * product variable comes first and names the directory itself; otherwise the XDG variable or a
 * default names a base to which the product directory is added. XDG_CONFIG_DIRS may be a list, so
 * the system lookups search its entries before falling back to the single-directory rule. The
 * remaining functions copy the variables into another environment and check that the user's
 * directories can be written to. The environment is read afresh on each call; only the host name
 * is cached.
 */
#include <core/system/Xdg.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/algorithm/string/split.hpp>
#include <boost/filesystem.hpp>

#include <core/system/Environment.hpp>
#include <core/system/PosixSystem.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

namespace tavrind {
namespace core {
namespace system {
namespace xdg {

namespace {

const char* const kProductDir = "tavrind";

// Returns the cached host name, or an empty string when it cannot be obtained. Exceptions are
// logged and go no further, so callers need only handle the empty result.
std::string getHostname()
{
   try
   {
      // Allocated and never freed, so both remain valid for code that runs while other statics are
      // being destroyed at exit.
      static std::mutex* hostnameMutex = new std::mutex();
      static std::string* hostname = new std::string();

      std::lock_guard<std::mutex> lock(*hostnameMutex);
      // A failed lookup leaves the cache empty, so the next call tries again.
      if (hostname->empty())
      {
         // The zeroed buffer is one byte larger than the size passed, so the name is terminated
         // even when it is cut off.
         char buffer[256] = {};
         if (::gethostname(buffer, 255) == 0)
            *hostname = buffer;
      }
      return *hostname;
   }
   catch (const std::system_error& e)
   {
      log::logError(systemError(e.code().value(), ERROR_LOCATION), ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage("Unexpected exception: " + std::string(e.what()), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return std::string();
}

FilePath homeOf(const std::optional<FilePath>& homeDir)
{
   return homeDir ? *homeDir : userHomePath(std::string());
}

// Expands the placeholders and the home alias of a directory value and, unless
// the product variable gave it, appends the product directory.
FilePath resolvePath(const std::string& pathText, bool givenByProductVariable,
                     const std::optional<std::string>& user, const std::optional<FilePath>& homeDir)
{
   FilePath home = homeOf(homeDir);

   // The environment's value takes precedence, and the system is asked only when it is unset or
   // empty.
   std::string hostname = getenv("HOSTNAME");
   if (hostname.empty())
      hostname = getHostname();

   Options placeholders;
   placeholders.push_back(std::make_pair("HOME", home.getAbsolutePath()));
   placeholders.push_back(std::make_pair("USER", user ? *user : username()));
   placeholders.push_back(std::make_pair("HOSTNAME", hostname));

   // Placeholders are expanded first, so a home alias is resolved in the finished text. With home
   // /home/ann, "~/.config" gives /home/ann/.config, and the product directory then makes it
   // /home/ann/.config/tavrind.
   FilePath resolved =
      FilePath::resolveHomeAlias(expandEnvironmentVariables(placeholders, pathText), home);
   if (givenByProductVariable)
      return resolved;
   return resolved.completePath(kProductDir);
}

FilePath resolveXdgDir(const std::string& productVariable, const std::string& xdgVariable,
                       const std::string& defaultPath, const std::optional<std::string>& user,
                       const std::optional<FilePath>& homeDir)
{
   // A variable set to empty text counts as unset, so the search moves on to the next source.
   std::string value = getenv(productVariable);
   if (!value.empty())
      return resolvePath(value, true, user, homeDir);

   value = getenv(xdgVariable);
   return resolvePath(value.empty() ? defaultPath : value, false, user, homeDir);
}

// The pieces of XDG_CONFIG_DIRS when it is a list (holds a ':'); none otherwise.
std::vector<std::string> configDirsList()
{
   std::vector<std::string> pieces;
   // The product variable overrides the whole list, so callers see no pieces and end up in
   // resolveXdgDir, which reads that variable first.
   if (!getenv("TAVRIND_CONFIG_DIR").empty())
      return pieces;

   std::string value = getenv("XDG_CONFIG_DIRS");
   // Empty pieces are kept: "/a::/b" gives "/a", "" and "/b". A value without ':' yields no pieces
   // and is handled as a single directory.
   if (value.find(':') != std::string::npos)
      boost::algorithm::split(pieces, value, [](char c) { return c == ':'; });
   return pieces;
}

Error writeAccessError(const FilePath& directory)
{
   // Creating an entry in a directory takes search permission as well as write permission.
   if (::access(directory.getAbsolutePath().c_str(), W_OK | X_OK) == 0)
      return Success();
   Error error = systemError(errno, ERROR_LOCATION);
   error.addProperty("path", directory);
   return error;
}

Error lchownPath(const std::string& path, uid_t uid, gid_t gid)
{
   int result;
   do
   {
      result = ::lchown(path.c_str(), uid, gid);
   } while (result == -1 && errno == EINTR);

   if (result == -1)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", path);
      return error;
   }
   return Success();
}

// Gives the directory and everything below it to the user. Symbolic links are
// re-owned themselves and never followed, so a link inside the tree cannot
// hand a file elsewhere to the user.
Error changeOwnershipNoFollow(const FilePath& directory, const User& user)
{
   // The top directory comes first, so the walk below starts in one that already belongs to the
   // user.
   Error error = lchownPath(directory.getAbsolutePath(), user.getUserId(), user.getGroupId());
   if (error)
      return error;

   boost::system::error_code ec;
   boost::filesystem::recursive_directory_iterator it(directory.getAbsolutePath(), ec), end;
   // The iterator reports trouble through ec instead of throwing, and the loop stops at the first
   // error. Entries changed before that keep their new owner.
   for (; !ec && it != end; it.increment(ec))
   {
      error = lchownPath(it->path().string(), user.getUserId(), user.getGroupId());
      if (error)
         return error;
   }
   if (ec)
   {
      error = Error(ec, ERROR_LOCATION);
      error.addProperty("path", directory);
      return error;
   }
   return Success();
}

// Does nothing for a missing or writable directory. Otherwise it tries to take ownership for the
// current user, and only if that fails logs one warning with both the cause and the missing
// permission.
void verifyUserDir(const FilePath& directory)
{
   if (!directory.exists())
      return;

   Error accessError = writeAccessError(directory);
   if (!accessError)
      return;

   // Built before the repair attempt, so the warning can still quote the original access failure.
   Error permissionError(accessError.getName(), accessError.getCode(),
                         "Missing write permissions to " + directory.getAbsolutePath() +
                            ". Some features may not work correctly.",
                         ERROR_LOCATION);

   User user(false);
   Error error = User::getUserFromUserId(::getuid(), user);
   if (!error)
      error = changeOwnershipNoFollow(directory, user);

   if (error)
   {
      log::logWarningMessage("Unable to access \"" + directory.getAbsolutePath() + "\":\n  " +
                                error.asString() + "\n  " + permissionError.asString(),
                             ERROR_LOCATION);
   }
}

} // anonymous namespace

FilePath userConfigDir(const std::optional<std::string>& user,
                       const std::optional<FilePath>& homeDir)
{
   return resolveXdgDir("TAVRIND_CONFIG_HOME", "XDG_CONFIG_HOME", "~/.config", user, homeDir);
}

FilePath userDataDir(const std::optional<std::string>& user, const std::optional<FilePath>& homeDir)
{
   return resolveXdgDir("TAVRIND_DATA_HOME", "XDG_DATA_HOME", "~/.local/share", user, homeDir);
}

// Picks the first list entry that holds the product directory. For "/a:/b" with only /b/tavrind
// present the result is /b/tavrind; with neither present it is /a/tavrind. Callers must therefore
// expect a path that does not exist.
FilePath systemConfigDir()
{
   std::vector<std::string> pieces = configDirsList();
   for (const std::string& piece : pieces)
   {
      FilePath candidate = FilePath(piece).completePath(kProductDir);
      if (candidate.exists())
         return candidate;
   }

   // A list none of whose entries holds the product directory: the first
   // entry names the directory, which then does not exist.
   for (const std::string& piece : pieces)
   {
      if (!piece.empty())
         return resolvePath(piece, false, std::nullopt, std::nullopt);
   }
   // Reached when the list has only empty entries, as in ":"; the default base is used instead.
   if (!pieces.empty())
      return resolvePath("/etc", false, std::nullopt, std::nullopt);

   return resolveXdgDir("TAVRIND_CONFIG_DIR", "XDG_CONFIG_DIRS", "/etc", std::nullopt,
                        std::nullopt);
}

// Searches for the file itself, not just the directory. With "/a:/b", where /a/tavrind exists but
// only /b/tavrind has the file, this returns the one in /b although systemConfigDir gives
// /a/tavrind. If no entry has it, the path returned may not exist.
FilePath systemConfigFile(const std::string& filename)
{
   for (const std::string& piece : configDirsList())
   {
      FilePath candidate = FilePath(piece).completePath(kProductDir).completeChildPath(filename);
      if (candidate.exists())
         return candidate;
   }
   return systemConfigDir().completeChildPath(filename);
}

void forwardXdgEnvVars(Options* pEnvironment)
{
   static const char* const kForwarded[] = {
      "TAVRIND_CONFIG_HOME", "TAVRIND_CONFIG_DIR", "TAVRIND_DATA_HOME", "TAVRIND_DATA_DIR",
      "XDG_CONFIG_HOME",     "XDG_CONFIG_DIRS",    "XDG_DATA_HOME",     "XDG_DATA_DIRS"};

   for (const char* name : kForwarded)
   {
      std::string value = getenv(name);
      // Unset variables are skipped, so a value already in the target environment survives.
      if (value.empty())
         continue;

      std::string listValue = getenv(*pEnvironment, name);
      // Only a real change is worth a warning; an equal value is simply written again.
      if (!listValue.empty() && listValue != value)
      {
         log::logWarningMessage("Overriding " + std::string(name) + ": '" + listValue + "' => '" +
                                   value + "'",
                                ERROR_LOCATION);
      }
      setenv(pEnvironment, name, value);
   }
}

void verifyUserDirs(const std::optional<std::string>& user, const std::optional<FilePath>& homeDir)
{
   verifyUserDir(userConfigDir(user, homeDir));
   verifyUserDir(userDataDir(user, homeDir));
}

} // namespace xdg
} // namespace system
} // namespace core
} // namespace tavrind
