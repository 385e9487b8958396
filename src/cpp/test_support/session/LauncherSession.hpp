/*
 * LauncherSession.hpp
 *
 * The launcher's side of a scripted session with a plugin program: starts the
 * plugin behind a FakeLauncher, numbers and sends requests, reads every
 * message the plugin writes and prints each readably as it arrives (status
 * and output stream updates included, heartbeats left out), and waits for the
 * answer to a request, for a job's status or for the end of an output
 * stream. Every wait is bounded by the step time-out.
 *
 * Used by one thread; the FakeLauncher underneath reads the plugin's output
 * on threads of its own. The session owns the plugin process: the destructor
 * of the FakeLauncher kills a plugin still running.
 */
#ifndef TEST_SUPPORT_SESSION_LAUNCHER_SESSION_HPP
#define TEST_SUPPORT_SESSION_LAUNCHER_SESSION_HPP

#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>

#include <test_support/FakeLauncher.hpp>

namespace tavrind {
namespace test {
namespace session {

class LauncherSession
{
public:
   LauncherSession(std::ostream& out, std::chrono::milliseconds stepTimeout);

   // Starts the plugin program with the arguments; false when it cannot be
   // started.
   bool start(const std::string& plugin, const std::vector<std::string>& arguments);

   // Sends the request with the next request id, which it returns, after
   // printing "->" and the description.
   uint64_t send(core::json::Object request, const std::string& description);

   // Sends the request under an id already used: a cancel names the stream
   // it ends by the id of the request that opened it.
   void sendAs(uint64_t requestId, core::json::Object request, const std::string& description);

   // The first answer to the request that is not a stream update (an error
   // response included); false, with the reason, when none came in time.
   bool awaitAnswer(uint64_t requestId, core::json::Object* answer, std::string* problem);

   // Waits until the status stream reports the status for the job, counting
   // only the job's updates from the index `since` on (see statusCount).
   // False, with the reason, on time-out or when the job reaches another
   // final status first.
   bool awaitStatus(const std::string& jobId, const std::string& status, size_t since,
                    std::string* problem);

   // The number of status updates seen for the job so far.
   size_t statusCount(const std::string& jobId) const;

   // Waits for the end of the output stream of the request; its text so far
   // is in `output` either way.
   bool awaitOutputEnd(uint64_t requestId, std::string* output, std::string* problem);

   // Prints a line with the time in front.
   void say(const std::string& text);

   // Ends the plugin's input and waits for it to exit; false, with the
   // reason, unless it exits with 0 in time.
   bool stop(std::string* problem);

   // What the plugin wrote to its standard error so far.
   std::string pluginErrors();

private:
   struct OutputState
   {
      std::string text;
      bool complete = false;
   };

   // Takes the next message, waiting at most until the deadline; false at
   // the deadline, or once the plugin has exited with nothing left to read.
   bool pump(std::chrono::steady_clock::time_point deadline);
   // The reason a wait ended without its answer.
   std::string stalled(const std::string& timedOut) const;
   void handle(const std::string& payload);
   void onStatus(core::json::Object& message);
   void onOutput(core::json::Object& message);

   std::chrono::steady_clock::time_point deadline() const;

   std::ostream& out_;
   std::chrono::milliseconds stepTimeout_;
   FakeLauncher launcher_;
   uint64_t nextRequestId_;
   std::map<uint64_t, std::vector<core::json::Object>> answers_;
   std::map<std::string, std::vector<std::string>> statuses_;
   std::map<uint64_t, OutputState> outputs_;
   // How the plugin ended, once it has ended unasked.
   std::string pluginEnd_;
};

// "code N: message" of an error response, or "" when it is no error.
std::string errorText(core::json::Object& answer);

} // namespace session
} // namespace test
} // namespace tavrind

#endif
