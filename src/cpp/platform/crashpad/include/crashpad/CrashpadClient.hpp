/*
 * CrashpadClient.hpp
 *
 * Registers the crash-handler executable for crashes of this process, with
 * the report database, an upload address, annotations and extra handler
 * arguments. This build writes no crash reports: a registration is recorded
 * and succeeds when the handler is an executable file and the database
 * directory exists, but no handler process is started.
 *
 * Used from one thread (start-up); the registration lasts for the process.
 */
#ifndef CRASHPAD_CRASHPAD_CLIENT_HPP
#define CRASHPAD_CRASHPAD_CLIENT_HPP

#include <map>
#include <string>
#include <vector>

#include <base/FilePath.hpp>

namespace crashpad {

class CrashpadClient
{
public:
   CrashpadClient();
   ~CrashpadClient() = default;

   CrashpadClient(const CrashpadClient&) = delete;
   CrashpadClient& operator=(const CrashpadClient&) = delete;

   // True when the handler is registered.
   bool StartHandler(const base::FilePath& handler, const base::FilePath& database,
                     const base::FilePath& metricsDir, const std::string& url,
                     const std::map<std::string, std::string>& annotations,
                     const std::vector<std::string>& arguments, bool restartable,
                     bool asynchronousStart);
};

} // namespace crashpad

#endif
