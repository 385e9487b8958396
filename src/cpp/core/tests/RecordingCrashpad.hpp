/*
 * RecordingCrashpad.hpp
 *
 * A test double of the crash-reporting client: records every call made to
 * it and answers as the test asks. Installed for its lifetime; used from the
 * test's thread.
 */
#ifndef CORE_TESTS_RECORDING_CRASHPAD_HPP
#define CORE_TESTS_RECORDING_CRASHPAD_HPP

#include <map>
#include <string>
#include <vector>

#include <crashpad/CallObserver.hpp>

namespace tavrind {
namespace test {

class RecordingCrashpad : public crashpad::CallObserver
{
public:
   struct Registration
   {
      std::string handler;
      std::string database;
      std::string metricsDir;
      std::string url;
      std::map<std::string, std::string> annotations;
      std::vector<std::string> arguments;
   };

   RecordingCrashpad() { crashpad::setCallObserver(this); }
   ~RecordingCrashpad() override { crashpad::setCallObserver(nullptr); }

   bool onDatabaseInitialize(const std::string& path, bool* hasSettings) override
   {
      databases.push_back(path);
      *hasSettings = databaseHasSettings;
      return databaseOpens;
   }

   void onSetUploadsEnabled(bool enabled) override { uploadsEnabled.push_back(enabled); }

   bool onStartHandler(const std::string& handler, const std::string& database,
                       const std::string& metricsDir, const std::string& url,
                       const std::map<std::string, std::string>& annotations,
                       const std::vector<std::string>& arguments) override
   {
      registrations.push_back(
         Registration{handler, database, metricsDir, url, annotations, arguments});
      return handlerStarts;
   }

   // Answers.
   bool databaseOpens = true;
   bool databaseHasSettings = true;
   bool handlerStarts = true;

   // Calls.
   std::vector<std::string> databases;
   std::vector<bool> uploadsEnabled;
   std::vector<Registration> registrations;
};

} // namespace test
} // namespace tavrind

#endif
