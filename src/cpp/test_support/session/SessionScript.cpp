/*
 * Plays a fixed launcher session against a plugin process and prints each step. runSession()
 * builds a Script, whose run() goes through a table of steps and stops at the first one that
 * returns false. Steps build their messages with the request functions, send them through the
 * LauncherSession and check the answers. They share the image, the first job's id, the status
 * stream's request id and the text of the last problem, so their order matters.
 */
#include "SessionScript.hpp"

#include <fstream>
#include <sstream>

#include "JsonText.hpp"
#include "LauncherSession.hpp"
#include "Requests.hpp"

namespace tavrind {
namespace test {
namespace session {

namespace {

// How much of the plugin's log a failed session shows.
const size_t kLogLinesShown = 40;

// Walks back from the end, one newline for each line wanted. With "a\nb\nc\n" and count 2,
// position starts at 5 on the final newline, moves to 3 and then to 1, and the text from 2 on,
// "b\nc\n", is returned. A text with fewer lines comes back whole.
std::string lastLines(const std::string& text, size_t count)
{
   size_t position = text.size();
   // The final newline ends the last line and does not start another, so it must not use up one of
   // the count.
   if (position > 0 && text[position - 1] == '\n')
      --position;
   for (size_t found = 0; position > 0 && found < count; ++found)
   {
      size_t newline = text.rfind('\n', position - 1);
      if (newline == std::string::npos)
         return text;
      position = newline;
   }
   return position == 0 ? text : text.substr(position + 1);
}

// Leaves out the members that are empty: type "memory" with default "512" and maximum "1024", but
// no value, gives "memory default 512 max 1024".
std::string limitText(core::json::Object& limit)
{
   std::string result = text(limit, "type");
   const std::string value = text(limit, "value");
   const std::string defaultValue = text(limit, "defaultValue");
   const std::string maxValue = text(limit, "maxValue");
   if (!value.empty())
      result += " " + value;
   if (!defaultValue.empty())
      result += " default " + defaultValue;
   if (!maxValue.empty())
      result += " max " + maxValue;
   return result;
}

std::string namedValueText(core::json::Object& entry)
{
   const std::string value = text(entry, "value");
   return text(entry, "name") + (value.empty() ? std::string() : "=" + value);
}

// One text per element of an array of objects.
template<typename Describe>
std::vector<std::string> describeEach(const core::json::Array& entries, Describe describe)
{
   std::vector<std::string> result;
   for (unsigned i = 0; i < entries.getSize(); ++i)
   {
      // Elements that are not objects are skipped, so the result can be shorter than the array.
      if (!entries[i].isObject())
         continue;
      // A named copy is needed here, since the describing functions take a non-const reference.
      core::json::Object entry = entries[i].getObject();
      result.push_back(describe(entry));
   }
   return result;
}

std::string configText(core::json::Object& entry)
{
   const std::string valueType = text(entry, "valueType");
   return namedValueText(entry) + (valueType.empty() ? std::string() : " (" + valueType + ")");
}

// A port without a published port reads as 0 and is shown as "not published". A target of 8080
// over TCP published on 30080 gives "8080/TCP published on 30080".
std::string portText(core::json::Object& port)
{
   const int64_t published = integer(port, "publishedPort", 0);
   return std::to_string(integer(port, "targetPort")) + "/" + text(port, "protocol") +
          (published > 0 ? " published on " + std::to_string(published)
                         : std::string(" not published"));
}

class Script
{
public:
   Script(const SessionSettings& settings, std::ostream& out)
      : settings_(settings), out_(out), session_(out, settings.stepTimeout), image_(settings.image)
   {}

   int run()
   {
      typedef bool (Script::*Step)();
      // The order is part of the script. The cluster information may replace the image that the
      // jobs use, the status stream must be open before a job is awaited, and the output and state
      // steps need the id and the end of the first job.
      const std::vector<std::pair<std::string, Step>> steps = {
         {"start the plugin and bootstrap it", &Script::bootstrap},
         {"ask for the cluster information", &Script::clusterInformation},
         {"follow the status of every job of " + settings_.user, &Script::followStatuses},
         {"submit a job", &Script::submitFirstJob},
         {"follow it to the end", &Script::firstJobFinishes},
         {"read its output", &Script::firstJobOutput},
         {"ask for its state", &Script::firstJobState},
         {"a second job: suspend, resume and kill it", &Script::controlSecondJob},
         {"a job with a published port, and its network", &Script::publishedPortJob},
         {"end the session", &Script::endSession},
      };

      for (size_t i = 0; i < steps.size(); ++i)
      {
         out_ << "\n== step " << (i + 1) << " of " << steps.size() << ": " << steps[i].first
              << "\n";
         if (!(this->*steps[i].second)())
         {
            // problem_ was filled either by fail() or by the session call that returned false,
            // since those calls are handed its address.
            out_ << "\nSESSION FAILED at step " << (i + 1) << " (" << steps[i].first
                 << "): " << problem_ << "\n"
                 << "\nThe end of the plugin's log (its standard error):\n"
                 << lastLines(session_.pluginErrors(), kLogLinesShown) << std::endl;
            return 1;
         }
      }
      out_ << "\nSESSION PASSED: every step was answered as expected." << std::endl;
      return 0;
   }

private:
   // Always returns false, so that a step can record its reason and end in one return statement.
   bool fail(const std::string& problem)
   {
      problem_ = problem;
      return false;
   }

   // Sends the request and takes its answer, which must be of the type.
   bool ask(core::json::Object request, const std::string& description, int type,
            core::json::Object* answer)
   {
      uint64_t requestId = session_.send(std::move(request), description);
      return expectAnswer(requestId, type, answer);
   }

   // An answer passes when it arrives in time, carries no error and has the expected type. The
   // error is looked at before the type, so that the plugin's own explanation is reported rather
   // than an unexpected answer.
   bool expectAnswer(uint64_t requestId, int type, core::json::Object* answer)
   {
      if (!session_.awaitAnswer(requestId, answer, &problem_))
         return false;
      const std::string error = errorText(*answer);
      if (!error.empty())
         return fail("the plugin answered with " + error);
      if (integer(*answer, "messageType") != type)
         return fail("unexpected answer " + answer->write());
      return true;
   }

   // since is a count of the job's statuses: 0 takes in everything received so far, while a mark
   // from statusCount() asks for something newer.
   bool awaitStatus(const std::string& jobId, const std::string& status, size_t since)
   {
      return session_.awaitStatus(jobId, status, since, &problem_);
   }

   // The scripts use only echo, sleep and exit, which any image's shell runs
   // and the simulated cluster plays.
   core::json::Object jobObject(const std::string& name, const std::string& script)
   {
      core::json::Object job;
      job["name"] = name;
      job["user"] = settings_.user;
      // A command is a shell command line in the job's container.
      job["command"] = script;
      core::json::Object container;
      container["image"] = image_;
      job["container"] = container;
      return job;
   }

   // Submits the job and gives its id.
   bool submit(const core::json::Object& job, std::string* jobId)
   {
      core::json::Object answer;
      const std::string name = text(job, "name");
      if (!ask(submitJobRequest(settings_.user, job),
               "submit the job \"" + name + "\" (" + image_ + ")", 2, &answer))
         return false;
      core::json::Array jobs = array(answer, "jobs");
      // One job was submitted, so the job-state answer must hold exactly one. Checking the size
      // first also keeps jobs[0] within the array.
      if (jobs.getSize() != 1 || !jobs[0].isObject())
         return fail("the job-state answer does not hold one job: " + answer.write());
      core::json::Object accepted = jobs[0].getObject();
      *jobId = text(accepted, "id");
      session_.say("<- accepted as job " + *jobId + ", status " + text(accepted, "status"));
      if (jobId->empty())
         return fail("the accepted job has no id");
      // Recorded at once, before any wait on the job, so that its id is in the file even if a
      // later step fails.
      return recordJob(*jobId);
   }

   bool recordJob(const std::string& jobId)
   {
      // Without a jobs file there is nothing to record, and that counts as success.
      if (settings_.jobsFile.empty())
         return true;
      // Append mode keeps the ids written before; the file is opened anew for each job.
      std::ofstream file(settings_.jobsFile, std::ios::app);
      file << jobId << "\n";
      // Flushing pushes the line out of the stream's buffer, so that a failed write shows in
      // good() below.
      file.flush();
      return file.good() || fail("cannot write the job id to " + settings_.jobsFile);
   }

   bool control(const std::string& jobId, Control operation, const std::string& what)
   {
      core::json::Object answer;
      if (!ask(jobControlRequest(settings_.user, jobId, operation), what + " job " + jobId, 4,
               &answer))
         return false;
      // An operation reported as not complete is only printed, not treated as a failure. Whether
      // it took effect is decided by the status that controlThenStatus() waits for.
      session_.say("<- " + text(answer, "statusMessage") +
                   (flag(answer, "operationComplete") ? " (operation complete)"
                                                      : " (operation not complete)"));
      return true;
   }

   // Sends the control request and waits for the status it leads to.
   bool controlThenStatus(const std::string& jobId, Control operation, const std::string& what,
                          const std::string& status)
   {
      // The mark is taken before the request goes out, because the update may arrive ahead of the
      // answer. It also rules out older statuses: after Pending, Running and Suspended the mark is
      // 3, so a resume needs a new Running and is not satisfied by the first one.
      size_t mark = session_.statusCount(jobId);
      return control(jobId, operation, what) && awaitStatus(jobId, status, mark);
   }

   bool bootstrap()
   {
      if (!session_.start(settings_.pluginPath, settings_.pluginArguments))
         return fail("cannot start " + settings_.pluginPath);
      session_.say("   started " + settings_.pluginPath);
      core::json::Object answer;
      // The version in the description is fixed text and has to match the numbers that
      // bootstrapRequest() sends.
      if (!ask(bootstrapRequest(), "bootstrap, launcher protocol 2.0.0", 1, &answer))
         return false;
      core::json::Object version = object(answer, "version");
      session_.say("<- the plugin speaks protocol " + std::to_string(integer(version, "major")) +
                   "." + std::to_string(integer(version, "minor")) + "." +
                   std::to_string(integer(version, "patch")));
      return true;
   }

   bool clusterInformation()
   {
      core::json::Object answer;
      if (!ask(clusterInfoRequest(settings_.user), "cluster information for " + settings_.user, 8,
               &answer))
         return false;
      const std::string defaultImage = text(answer, "defaultImage");
      const std::vector<std::string> images = strings(answer, "images");
      session_.say("<- containers " +
                   std::string(flag(answer, "supportsContainers") ? "supported" : "not supported") +
                   "; images: " + listText(images) +
                   (defaultImage.empty() ? std::string() : " (default " + defaultImage + ")") +
                   "; unknown images " +
                   (flag(answer, "allowUnknownImages") ? "allowed" : "refused"));
      session_.say("   resource limits: " +
                   listText(describeEach(array(answer, "resourceLimits"), limitText)));
      session_.say("   placement constraints: " +
                   listText(describeEach(array(answer, "placementConstraints"), namedValueText)));
      session_.say("   configuration: " +
                   listText(describeEach(array(answer, "config"), configText)));
      // From here on every job uses the cluster's default image; the one from the settings stays
      // only when the cluster names none.
      if (!defaultImage.empty())
         image_ = defaultImage;
      return true;
   }

   bool followStatuses()
   {
      // No answer is awaited, as this request opens a stream whose updates arrive during the later
      // steps. The id is kept because endSession() needs it to cancel the stream.
      statusRequestId_ = session_.send(jobStatusRequest(settings_.user, "*", false),
                                       "status stream of every job of " + settings_.user);
      session_.say("   (each status update below comes from this stream as it arrives)");
      return true;
   }

   bool submitFirstJob()
   {
      return submit(jobObject("hello", "echo hello from the first job; echo its second line"),
                    &firstJob_);
   }

   // Counts from 0 because the job is short and may have finished before this step begins.
   bool firstJobFinishes() { return awaitStatus(firstJob_, "Finished", 0); }

   bool firstJobOutput()
   {
      // ask() does not fit here: the output is collected until its end under this request id, not
      // taken as one answer.
      uint64_t requestId =
         session_.send(jobOutputRequest(settings_.user, firstJob_), "output of job " + firstJob_);
      std::string output;
      if (!session_.awaitOutputEnd(requestId, &output, &problem_))
         return false;
      // The first job echoes two lines, so empty output means that something was lost.
      if (output.empty())
         return fail("the job's output is empty");
      return true;
   }

   bool firstJobState()
   {
      core::json::Object answer;
      if (!ask(jobStateRequest(settings_.user, firstJob_), "state of job " + firstJob_, 2, &answer))
         return false;
      core::json::Array jobs = array(answer, "jobs");
      if (jobs.getSize() != 1 || !jobs[0].isObject())
         return fail("the answer does not hold one job: " + answer.write());
      core::json::Object job = jobs[0].getObject();
      // A missing exit code becomes -1 and is left out of the line, while 0 is a real code and is
      // shown.
      const int64_t exitCode = integer(job, "exitCode", -1);
      session_.say("<- " + text(job, "name") + ": " + text(job, "status") +
                   (exitCode >= 0 ? ", exit code " + std::to_string(exitCode) : std::string()) +
                   ", host " + text(job, "host") + ", submitted " + text(job, "submissionTime") +
                   ", last update " + text(job, "lastUpdateTime"));
      // The stream has already reported Finished; this checks that a direct query agrees.
      if (text(job, "status") != "Finished")
         return fail("the job's state is " + text(job, "status") + ", not Finished");
      return true;
   }

   // The && chain stops at the first failure. The job sleeps for 300 seconds so that it is still
   // running while it is suspended, resumed and killed, and Running is awaited first so that there
   // is something to suspend.
   bool controlSecondJob()
   {
      std::string jobId;
      return submit(jobObject("ticker", "echo ticking for five minutes; sleep 300; echo done"),
                    &jobId) &&
             awaitStatus(jobId, "Running", 0) &&
             controlThenStatus(jobId, Control::Suspend, "suspend", "Suspended") &&
             controlThenStatus(jobId, Control::Resume, "resume", "Running") &&
             controlThenStatus(jobId, Control::Kill, "kill", "Killed");
   }

   bool publishedPortJob()
   {
      // The sleep keeps the job alive while its ports and network are asked for; it is killed at
      // the end of the step.
      core::json::Object job = jobObject("web", "sleep 300");
      core::json::Array ports;
      core::json::Object port;
      port["targetPort"] = 8080;
      port["publishedPort"] = 30080;
      port["protocol"] = "TCP";
      ports.push_back(port);
      job["exposedPorts"] = ports;

      std::string jobId;
      if (!submit(job, &jobId) || !awaitStatus(jobId, "Running", 0))
         return false;

      core::json::Object state;
      if (!ask(jobStateRequest(settings_.user, jobId), "state of job " + jobId, 2, &state))
         return false;
      core::json::Array jobs = array(state, "jobs");
      // The contents of this answer only feed the printed line. The step is decided by the network
      // addresses and the kill that follow.
      if (jobs.getSize() == 1 && jobs[0].isObject())
      {
         core::json::Object running = jobs[0].getObject();
         session_.say(
            "<- ports: " + listText(describeEach(array(running, "exposedPorts"), portText)) +
            ", host " + text(running, "host"));
      }

      core::json::Object network;
      if (!ask(jobNetworkRequest(settings_.user, jobId), "network of job " + jobId, 7, &network))
         return false;
      const std::vector<std::string> addresses = strings(network, "ipAddresses");
      session_.say("<- host " + text(network, "host") + ", addresses " + listText(addresses));
      if (addresses.empty())
         return fail("the network answer names no address");

      // Nothing of the session is left running on the cluster.
      return controlThenStatus(jobId, Control::Kill, "kill", "Killed");
   }

   bool endSession()
   {
      // Sent under the id of the request that opened the stream, since a cancel applies to the
      // stream of its own request id. A new number would not name that stream.
      session_.sendAs(statusRequestId_, jobStatusRequest(settings_.user, "*", true),
                      "cancel the status stream");
      session_.say("-> end of the plugin's input");
      return session_.stop(&problem_);
   }

   // Both references belong to the caller and must outlive the Script.
   const SessionSettings& settings_;
   std::ostream& out_;
   LauncherSession session_;
   std::string image_;
   std::string problem_;
   // Set by followStatuses(), and 0 until then.
   uint64_t statusRequestId_ = 0;
   std::string firstJob_;
};

} // anonymous namespace

// The Script is a temporary that lives until run() has returned, so each call plays a session of
// its own with no state left from an earlier one.
int runSession(const SessionSettings& settings, std::ostream& out)
{
   return Script(settings, out).run();
}

} // namespace session
} // namespace test
} // namespace tavrind
