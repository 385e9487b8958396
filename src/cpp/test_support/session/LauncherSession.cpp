/*
 * Drives a plugin through a FakeLauncher by turning its mixed message stream into three stores:
 * answers and output by request id, statuses by job id. Nothing is read in the background here:
 * messages are sorted and printed only while a wait, or stop(), runs pump(), which passes one
 * message at a time to handle(). Each wait first looks in its store and pumps only when that does
 * not settle it, so what arrived during an earlier wait for something else is still found. start()
 * comes before any request, and stop() ends the session.
 */
#include "LauncherSession.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <set>
#include <sstream>

#include "JsonText.hpp"

namespace tavrind {
namespace test {
namespace session {

namespace {

// Message types of the plugin's answers.
const int kErrorAnswer = -1;
const int kHeartbeat = 0;
const int kStatusUpdate = 3;
const int kOutput = 5;
const int kResourceSample = 6;

// A job that reports one of these makes awaitStatus give up at once when it waits for a different
// status, instead of using up the time-out.
const std::set<std::string> kFinalStatuses = {"Finished", "Failed", "Killed", "Canceled"};

// The wall-clock time of day in UTC, to the millisecond.
std::string timeOfDay()
{
   using namespace std::chrono;
   // One clock reading supplies both the seconds and the milliseconds, so the two parts belong to
   // the same moment. The padding keeps 7 ms as ".007".
   system_clock::time_point now = system_clock::now();
   std::time_t seconds = system_clock::to_time_t(now);
   long millis =
      static_cast<long>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
   std::tm parts = {};
   ::gmtime_r(&seconds, &parts);
   std::ostringstream out;
   out << std::put_time(&parts, "%H:%M:%S") << '.' << std::setw(3) << std::setfill('0') << millis;
   return out.str();
}

// Dividing by 1000.0 keeps fractions: 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
std::string seconds(std::chrono::milliseconds duration)
{
   std::ostringstream out;
   out << duration.count() / 1000.0 << " s";
   return out.str();
}

// Output pieces are shown line by line, each marked as output.
std::string outputLines(const std::string& kind, const std::string& output)
{
   std::string result;
   std::istringstream lines(output);
   std::string line;
   // Every line begins with its own line break, so the result can be appended straight to a
   // heading. A final newline in the output adds no empty line: "a\nb\n" gives two.
   while (std::getline(lines, line))
      result += "\n               | " + kind + ": " + line;
   return result;
}

// Takes a wait status as waitpid reports it, not a plain exit code; WEXITSTATUS has a meaning only
// when WIFEXITED holds.
std::string exitText(int status)
{
   return WIFEXITED(status) ? "the plugin exited with " + std::to_string(WEXITSTATUS(status))
                            : "the plugin was ended by signal " + std::to_string(WTERMSIG(status));
}

} // anonymous namespace

std::string errorText(core::json::Object& answer)
{
   // The fallback 0 matters: integer() otherwise returns -1, which equals kErrorAnswer, and an
   // answer without a messageType would pass for an error.
   if (integer(answer, "messageType", 0) != kErrorAnswer)
      return std::string();
   return "error code " + std::to_string(integer(answer, "errorCode")) + ": " +
          text(answer, "errorMessage");
}

LauncherSession::LauncherSession(std::ostream& out, std::chrono::milliseconds stepTimeout)
   : out_(out), stepTimeout_(stepTimeout), nextRequestId_(1)
{}

bool LauncherSession::start(const std::string& plugin, const std::vector<std::string>& arguments)
{
   return launcher_.start(plugin, arguments);
}

// Ids count up from 1, and an id is used up even when the request could not be delivered.
uint64_t LauncherSession::send(core::json::Object request, const std::string& description)
{
   uint64_t requestId = nextRequestId_++;
   sendAs(requestId, std::move(request), description);
   return requestId;
}

void LauncherSession::sendAs(uint64_t requestId, core::json::Object request,
                             const std::string& description)
{
   request["requestId"] = requestId;
   say("-> " + description + " [request " + std::to_string(requestId) + "]");
   // A failed delivery is only printed, not returned; the caller learns of it when the wait for
   // the answer fails.
   if (!launcher_.send(request.write()))
      say("   (the plugin's input is closed: the request was not delivered)");
}

bool LauncherSession::awaitAnswer(uint64_t requestId, core::json::Object* answer,
                                  std::string* problem)
{
   // Set once before the loop, so that heartbeats and other unrelated messages do not restart the
   // time-out.
   std::chrono::steady_clock::time_point until = deadline();
   for (;;)
   {
      std::vector<core::json::Object>& queued = answers_[requestId];
      if (!queued.empty())
      {
         *answer = queued.front();
         // The answer is taken out of the queue, so a second wait on the same id gets the next
         // answer rather than this one again.
         queued.erase(queued.begin());
         return true;
      }
      if (!pump(until))
      {
         *problem = stalled("no answer to request " + std::to_string(requestId) + " within " +
                            seconds(stepTimeout_));
         return false;
      }
   }
}

bool LauncherSession::awaitStatus(const std::string& jobId, const std::string& status, size_t since,
                                  std::string* problem)
{
   std::chrono::steady_clock::time_point until = deadline();
   for (;;)
   {
      // A reference into a std::map stays valid while other jobs are added, so `seen` shows the
      // updates that pump() appends.
      const std::vector<std::string>& seen = statuses_[jobId];
      for (size_t i = since; i < seen.size(); ++i)
      {
         // Tested before the final statuses, so that waiting for "Finished" itself succeeds. With
         // `since` at 2, a job that has run before as "Running", "Finished" is judged only by its
         // third update onwards.
         if (seen[i] == status)
            return true;
         if (kFinalStatuses.count(seen[i]) != 0)
         {
            *problem = "job " + jobId + " ended as " + seen[i] + " instead of becoming " + status;
            return false;
         }
      }
      if (!pump(until))
      {
         *problem = stalled("job " + jobId + " did not become " + status + " within " +
                            seconds(stepTimeout_) +
                            (seen.empty() ? std::string(" (no status seen)")
                                          : " (last status " + seen.back() + ")"));
         return false;
      }
   }
}

size_t LauncherSession::statusCount(const std::string& jobId) const
{
   // find() rather than [], which would add an entry for an unknown job and is not available on a
   // const map.
   std::map<std::string, std::vector<std::string>>::const_iterator found = statuses_.find(jobId);
   return found == statuses_.end() ? 0 : found->second.size();
}

bool LauncherSession::awaitOutputEnd(uint64_t requestId, std::string* output, std::string* problem)
{
   std::chrono::steady_clock::time_point until = deadline();
   for (;;)
   {
      // The text is copied out before any return, which is how the caller gets the partial output
      // when the wait fails.
      OutputState& state = outputs_[requestId];
      *output = state.text;
      if (state.complete)
         return true;
      std::vector<core::json::Object>& queued = answers_[requestId];
      // Output pieces go to outputs_, so anything queued here is a direct answer, which ends the
      // wait. It stays in the queue, where awaitAnswer can still fetch it.
      if (!queued.empty())
      {
         *problem = "the output request was answered with " + errorText(queued.front());
         return false;
      }
      if (!pump(until))
      {
         *problem = stalled("the output stream of request " + std::to_string(requestId) +
                            " did not end within " + seconds(stepTimeout_));
         return false;
      }
   }
}

void LauncherSession::say(const std::string& text)
{
   out_ << timeOfDay() << "  " << text << std::endl;
}

bool LauncherSession::stop(std::string* problem)
{
   // The end of input is what asks the plugin to exit, so it has to come before the wait.
   launcher_.closeInput();
   int status = 0;
   if (!launcher_.waitForExit(&status, stepTimeout_))
   {
      *problem =
         "the plugin did not exit within " + seconds(stepTimeout_) + " of the end of its input";
      return false;
   }
   // Whatever it wrote after its last answer is taken, so that nothing is
   // left unshown.
   while (launcher_.pendingMessages() > 0)
      pump(std::chrono::steady_clock::now());
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
   {
      *problem = exitText(status);
      return false;
   }
   say("   the plugin exited with 0");
   return true;
}

std::string LauncherSession::pluginErrors()
{
   // A plugin that has ended may have its last lines still in the pipe.
   int status = 0;
   if (!pluginEnd_.empty())
      launcher_.waitForExit(&status, std::chrono::seconds(2));
   return launcher_.stderrText();
}

// Returns true after any one message, even a heartbeat, so callers check their own condition
// again. With 250 ms left and a silent plugin it waits about 100, 100 and 50 ms, then returns
// false.
bool LauncherSession::pump(std::chrono::steady_clock::time_point until)
{
   // In short slices, so that a plugin that has ended is noticed at once
   // rather than at the end of the step.
   const std::chrono::milliseconds slice(100);
   for (;;)
   {
      std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
      std::chrono::milliseconds left =
         until > now ? std::chrono::duration_cast<std::chrono::milliseconds>(until - now)
                     : std::chrono::milliseconds(0);
      std::string payload;
      if (launcher_.nextMessage(&payload, std::min(left, slice)))
      {
         handle(payload);
         return true;
      }
      int status = 0;
      // An exit alone does not end the wait: messages still pending are handed out first, since
      // the awaited answer may be among them.
      if (launcher_.waitForExit(&status, std::chrono::milliseconds(0)) &&
          launcher_.pendingMessages() == 0)
      {
         pluginEnd_ = exitText(status);
         return false;
      }
      if (left <= slice)
         return false;
   }
}

// The plugin's end takes precedence over the time-out text, as it is the real reason that no
// answer came.
std::string LauncherSession::stalled(const std::string& timedOut) const
{
   return pluginEnd_.empty() ? timedOut : pluginEnd_ + " before it answered";
}

void LauncherSession::handle(const std::string& payload)
{
   core::json::Object message;
   // parse() returns an error, so true means that the payload could not be read.
   if (message.parse(payload))
   {
      say("<- (a message that is not a JSON object: " + payload + ")");
      return;
   }
   switch (integer(message, "messageType", kErrorAnswer - 1))
   {
      case kHeartbeat:
         return;
      case kStatusUpdate:
         onStatus(message);
         return;
      case kOutput:
         onOutput(message);
         return;
      case kResourceSample:
         say("<- resource sample " + message.write());
         return;
      default:
         // Errors, ordinary answers and messages without a type all land here. One without a
         // requestId is filed under 0, an id that send() does not give out, so it does not pass
         // for the answer to a numbered request.
         answers_[static_cast<uint64_t>(integer(message, "requestId", 0))].push_back(message);
   }
}

void LauncherSession::onStatus(core::json::Object& message)
{
   const std::string jobId = text(message, "id");
   const std::string status = text(message, "status");
   // Updates are only ever appended, which keeps the indexes from statusCount() valid as `since`.
   statuses_[jobId].push_back(status);
   const std::string statusMessage = text(message, "statusMessage");
   say("   status  " + text(message, "name") + " (" + jobId + "): " + status +
       (statusMessage.empty() ? std::string() : " - " + statusMessage));
}

void LauncherSession::onOutput(core::json::Object& message)
{
   const uint64_t requestId = static_cast<uint64_t>(integer(message, "requestId", 0));
   OutputState& state = outputs_[requestId];
   const std::string output = text(message, "output");
   state.text += output;
   // A message may carry only the end mark; it then prints no empty piece. Text and end mark can
   // also come together, so the text is added first.
   if (!output.empty())
      say("<- output piece, " + std::to_string(output.size()) + " bytes" +
          outputLines(text(message, "outputType"), output));
   if (flag(message, "complete"))
   {
      state.complete = true;
      say("<- end of output [request " + std::to_string(requestId) + "]");
   }
}

std::chrono::steady_clock::time_point LauncherSession::deadline() const
{
   return std::chrono::steady_clock::now() + stepTimeout_;
}

} // namespace session
} // namespace test
} // namespace tavrind
