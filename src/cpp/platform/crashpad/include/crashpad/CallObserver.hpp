/*
 * CallObserver.hpp
 *
 * Lets a test see every call made to the crash-reporting client and choose
 * its answers. While an observer is installed, each operation reports its
 * arguments to it and returns what the observer answers; with none installed
 * the operations work on their own. Install and remove on the thread that
 * uses the client; the caller owns the observer.
 */
#ifndef CRASHPAD_CALL_OBSERVER_HPP
#define CRASHPAD_CALL_OBSERVER_HPP

#include <map>
#include <string>
#include <vector>

namespace crashpad {

class CallObserver
{
public:
   virtual ~CallObserver() = default;

   // Whether the database opens, and whether it has a settings record.
   virtual bool onDatabaseInitialize(const std::string& path, bool* hasSettings) = 0;
   virtual void onSetUploadsEnabled(bool enabled) = 0;
   // Whether the handler is registered.
   virtual bool onStartHandler(const std::string& handler, const std::string& database,
                               const std::string& metricsDir, const std::string& url,
                               const std::map<std::string, std::string>& annotations,
                               const std::vector<std::string>& arguments) = 0;
};

// Installs the observer (null removes it).
void setCallObserver(CallObserver* observer);
CallObserver* callObserver();

} // namespace crashpad

#endif
