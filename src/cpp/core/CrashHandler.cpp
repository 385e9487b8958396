/*
 * Starts a Crashpad handler for this process when the options ask for it, and keeps the user's
 * choices about crash handling. initialize records the program mode, lets readOptions pick and
 * load an options file, then prepares the database directory and launches the handler. The
 * settings and the client live in process-wide holders that initialize fills, so it must run
 * before the functions that query or change the setting. The permission functions stand apart:
 * they use only the existence of a marker file.
 */
#include <core/CrashHandler.hpp>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <base/FilePath.hpp>
#include <crashpad/CrashReportDatabase.hpp>
#include <crashpad/CrashpadClient.hpp>

#include <core/Settings.hpp>
#include <core/FileUtils.hpp>
#include <core/system/Environment.hpp>
#include <core/system/PosixSystem.hpp>
#include <core/system/Xdg.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#ifndef TAVRIND_RELEASE_VERSION
// Used when the build defines no version; the value is sent as the release annotation of the
// reports.
#define TAVRIND_RELEASE_VERSION "0.0.0-dev"
#endif

namespace tavrind {
namespace core {
namespace crash_handler {

namespace {

const char* const kOptionsFile = "crash-handler.conf";
const char* const kPermissionFile = "crash-handler-permission";
const char* const kDatabaseDir = "crashpad_database";
const char* const kSettingsDir = "tavrind";

const char* const kCrashHandlingEnabled = "crash-handling-enabled";
const char* const kCrashDbPath = "crash-db-path";
const char* const kUploadUrl = "upload-url";
const char* const kUploadsEnabled = "uploads-enabled";
const char* const kUploadProxy = "upload-proxy";

// No built-in upload service: uploads are off unless the options name one.
const char* const kDefaultUploadUrl = "";

// Set by initialize before it calls readOptions, which uses it to decide whether a user's own file
// may be considered.
ProgramMode s_programMode = ProgramMode::Server;

// The holder is allocated once and never deleted, so no destructor runs at exit while other code
// may still use the settings. It holds a null pointer until readOptions fills it.
std::shared_ptr<Settings>& settingsHolder()
{
   static std::shared_ptr<Settings>* holder = new std::shared_ptr<Settings>();
   return *holder;
}

// Kept for the life of the process in the same way as the settings.
std::shared_ptr<crashpad::CrashpadClient>& clientHolder()
{
   static std::shared_ptr<crashpad::CrashpadClient>* holder =
      new std::shared_ptr<crashpad::CrashpadClient>();
   return *holder;
}

FilePath homePath()
{
   return system::userHomePath(std::string());
}

FilePath systemOptionsFile()
{
   return system::xdg::systemConfigFile(kOptionsFile);
}

FilePath userOptionsFile()
{
   return system::xdg::userConfigDir().completeChildPath(kOptionsFile);
}

FilePath legacyUserOptionsFile()
{
   return system::userSettingsPath(homePath(), kSettingsDir, true).completeChildPath(kOptionsFile);
}

FilePath legacyPermissionFile()
{
   return system::userSettingsPath(homePath(), kSettingsDir, false)
      .completeChildPath(kPermissionFile);
}

// Makes sure that the directory exists and belongs to the process's real user
// alone. A missing directory is created with mode 0700; an existing one must
// be a real directory (not a link) of that user.
Error ensurePrivateDirectory(const FilePath& directory)
{
   const std::string path = directory.getAbsolutePath();
   struct stat info;
   // lstat does not follow a link, so a link at this path is seen as a link and refused below.
   if (::lstat(path.c_str(), &info) != 0)
   {
      if (errno != ENOENT)
      {
         Error error = systemError(errno, ERROR_LOCATION);
         error.addProperty("path", directory);
         return error;
      }

      Error error = directory.getParent().ensureDirectory();
      if (error)
         return error;
      // EEXIST is accepted because another process may have created the directory since the lstat.
      // The second lstat then examines whatever is there now, so the checks below cover both
      // cases.
      if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      {
         error = systemError(errno, ERROR_LOCATION);
         error.addProperty("path", directory);
         return error;
      }
      if (::lstat(path.c_str(), &info) != 0)
      {
         error = systemError(errno, ERROR_LOCATION);
         error.addProperty("path", directory);
         return error;
      }
   }

   std::string problem;
   int code = 0;
   if (S_ISLNK(info.st_mode))
   {
      code = ELOOP;
      problem = "Crash database path is a symbolic link";
   }
   else if (!S_ISDIR(info.st_mode))
   {
      code = ENOTDIR;
      problem = "Crash database path is not a directory";
   }
   else if (info.st_uid != ::getuid())
   {
      code = EPERM;
      problem = "Crash database directory belongs to another user";
   }
   if (code != 0)
   {
      Error error = systemError(code, problem, ERROR_LOCATION);
      error.addProperty("path", directory);
      return error;
   }

   // Any group or other bit triggers the change: 0755 & 0077 is 0055, so the mode becomes 0700,
   // while a directory already at 0700 is left alone. It comes after the owner check, so only the
   // user's own directory is altered.
   if ((info.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", directory);
      return error;
   }
   return Success();
}

// The upload address as it may be logged: without user information and
// without the query.
std::string redactedUrl(const std::string& url)
{
   std::string result = url.substr(0, url.find('?'));
   std::string::size_type hostStart = result.find("://");
   hostStart = hostStart == std::string::npos ? 0 : hostStart + 3;
   std::string::size_type hostEnd = result.find('/', hostStart);
   // Searching backwards from the end of the host part finds its last "@" and ignores one later in
   // the path. Without a slash hostEnd is npos and the whole text is searched.
   std::string::size_type at = result.rfind('@', hostEnd);
   if (at != std::string::npos && at >= hostStart)
      result.erase(hostStart, at + 1 - hostStart);
   return result;
}

// A configured path takes precedence in both modes, and is created privately if missing. Otherwise
// a server uses a directory beside the temporary files and a per-user program one under the user's
// settings.
Error databaseDirectory(ProgramMode mode, std::string* pDirectory)
{
   std::string configured = settingsHolder()->get(kCrashDbPath, std::string());
   if (!configured.empty())
   {
      FilePath directory(configured);
      if (!directory.exists())
      {
         Error error = ensurePrivateDirectory(directory);
         if (error)
            return error;
      }
      *pDirectory = configured;
      return Success();
   }

   if (mode == ProgramMode::Server)
   {
      // The temporary file path serves only to find the directory that holds such files.
      FilePath tempPath;
      Error error = FilePath::tempFilePath(tempPath);
      if (error)
         return error;
      FilePath directory = tempPath.getParent().completeChildPath(kDatabaseDir);
      error = ensurePrivateDirectory(directory);
      if (error)
         return error;
      *pDirectory = directory.getAbsolutePath();
      return Success();
   }

   *pDirectory = system::userSettingsPath(homePath(), kSettingsDir, true)
                    .completeChildPath(kDatabaseDir)
                    .getAbsolutePath();
   return Success();
}

// The system file wins whenever it exists, and a server considers no other. A per-user program
// falls back to the user's file, which is first filled from the legacy location or else created
// empty. Failures are only logged, so startup goes on with whatever settings could be read.
void readOptions()
{
   settingsHolder() = std::make_shared<Settings>();

   FilePath optionsFile = systemOptionsFile();
   if (s_programMode == ProgramMode::PerUser && !optionsFile.exists())
   {
      optionsFile = userOptionsFile();
      if (!optionsFile.exists())
      {
         FilePath legacyFile = legacyUserOptionsFile();
         if (legacyFile.exists())
         {
            Error error = legacyFile.copy(optionsFile, false);
            if (error)
               log::logError(error, ERROR_LOCATION);
         }
         // Reached both when there was no legacy file and when copying it failed.
         if (!optionsFile.exists())
         {
            Error error = optionsFile.getParent().ensureDirectory();
            if (!error)
               error = optionsFile.ensureFile();
            if (error)
               log::logError(error, ERROR_LOCATION);
         }
      }
   }

   if (optionsFile.exists())
   {
      Error error = settingsHolder()->initialize(optionsFile);
      if (error)
         log::logError(error, ERROR_LOCATION);
   }
}

} // anonymous namespace

Error initialize(ProgramMode mode)
{
   s_programMode = mode;
   readOptions();

   const Settings& settings = *settingsHolder();
   // Being switched off is not an error: the caller gets Success and no handler is started.
   if (!settings.getBool(kCrashHandlingEnabled, false))
      return Success();

   std::string databasePath;
   Error error = databaseDirectory(mode, &databasePath);
   if (error)
      return error;

   std::string uploadUrl = settings.get(kUploadUrl, kDefaultUploadUrl);
   // Without an upload address uploads stay off, whatever the option says; reports can still be
   // collected in the database.
   bool uploadsEnabled = settings.getBool(kUploadsEnabled, true) && !uploadUrl.empty();

   FilePath executable;
   error = system::executablePath(nullptr, &executable);
   if (error)
      return error;

   // The environment variable overrides the handler that is expected beside the executable.
   std::string handlerPath = system::getenv("TV_CRASH_HANDLER_PATH");
   if (handlerPath.empty())
   {
      handlerPath =
         executable.getParent()
            .completePath(mode == ProgramMode::Server ? "crash-handler-proxy" : "crashpad_handler")
            .getAbsolutePath();
   }

   std::unique_ptr<crashpad::CrashReportDatabase> database =
      crashpad::CrashReportDatabase::Initialize(base::FilePath(databasePath));
   if (!database || !database->GetSettings())
      return systemError(ENOENT, ERROR_LOCATION);

   // Crashpad keeps this choice in the database itself, not in the handler's arguments, so the
   // database has to be opened here before the handler starts.
   database->GetSettings()->SetUploadsEnabled(uploadsEnabled);

   log::logInfoMessage("Initializing crashpad client: handlerPath=" + handlerPath +
                       " databasePath=" + databasePath + " uploadUrl=" + redactedUrl(uploadUrl));

   clientHolder() = std::make_shared<crashpad::CrashpadClient>();

   std::map<std::string, std::string> annotations = {{"sentry[release]", TAVRIND_RELEASE_VERSION}};
   // Crashpad's handler otherwise limits how often it uploads reports.
   std::vector<std::string> arguments = {"--no-rate-limit"};

   std::string proxy = settings.get(kUploadProxy, std::string());
   // Must precede StartHandler, since the handler process inherits this environment.
   if (!proxy.empty())
      system::setenv("ALL_PROXY", proxy);

   bool started = clientHolder()->StartHandler(base::FilePath(handlerPath),
                                               base::FilePath(databasePath), base::FilePath(),
                                               uploadUrl, annotations, arguments, true, false);
   if (!started)
      return systemError(EINVAL, ERROR_LOCATION);

   return Success();
}

// Tells what the options say, not whether a handler is actually running.
bool isCrashHandlingEnabled()
{
   return settingsHolder()->getBool(kCrashHandlingEnabled, false);
}

// Works by comparing the path of the loaded file with the two known locations; a legacy file
// counts as User because it was copied there first.
ConfigSource configSource()
{
   FilePath source = settingsHolder()->filePath();
   if (source.isEmpty())
      return ConfigSource::Default;
   if (source == systemOptionsFile())
      return ConfigSource::System;
   if (source == userOptionsFile())
      return ConfigSource::User;
   return ConfigSource::Default;
}

// Under a system file the call succeeds without changing anything, as that file takes precedence
// over the user's.
Error setUserCrashHandlingEnabled(bool enabled)
{
   switch (configSource())
   {
      case ConfigSource::System:
         return Success();
      case ConfigSource::User:
         settingsHolder()->set(kCrashHandlingEnabled, enabled);
         return Success();
      case ConfigSource::Default:
      default:
      {
         FilePath userFile = userOptionsFile();
         Error error = userFile.ensureFile();
         if (error)
            return error;
         // A separate object is bound to the user's file, because the loaded settings did not come
         // from it.
         Settings userSettings;
         error = userSettings.initialize(userFile);
         if (error)
            return error;
         userSettings.set(kCrashHandlingEnabled, enabled);
         return Success();
      }
   }
}

FilePath permissionFile()
{
   return system::xdg::userDataDir().completeChildPath(kPermissionFile);
}

// A directory that cannot be written counts as already prompted: the marker could not be stored
// there, and the user would be asked again every time.
bool hasUserBeenPromptedForPermission()
{
   if (permissionFile().exists())
      return true;
   if (legacyPermissionFile().exists())
      return true;
   return !file_utils::isDirectoryWriteable(permissionFile().getParent());
}

Error setUserHasBeenPromptedForPermission()
{
   return permissionFile().ensureFile();
}

} // namespace crash_handler
} // namespace core
} // namespace tavrind
