#include <crashpad/CrashpadClient.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <crashpad/CallObserver.hpp>

namespace crashpad {

namespace {

bool isExecutableFile(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(path.c_str(), X_OK) == 0;
}

bool isDirectory(const std::string& path)
{
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // anonymous namespace

CrashpadClient::CrashpadClient() = default;

bool CrashpadClient::StartHandler(const base::FilePath& handler, const base::FilePath& database,
                                  const base::FilePath& metricsDir, const std::string& url,
                                  const std::map<std::string, std::string>& annotations,
                                  const std::vector<std::string>& arguments, bool restartable,
                                  bool asynchronousStart)
{
   if (CallObserver* observer = callObserver())
   {
      return observer->onStartHandler(handler.value(), database.value(), metricsDir.value(), url,
                                      annotations, arguments);
   }

   // No handler process is started in this build: the registration only
   // stands when the handler could have been run on the database.
   return isExecutableFile(handler.value()) && isDirectory(database.value());
}

} // namespace crashpad
