/*
 * Plays the parts of a cluster that act on jobs: the scheduler, the kubelet, the job controller
 * and the metrics server, on top of a fake API server. The server's change observer queues notes
 * about jobs and pods, and a single timer thread takes them, moves pods through their stages when
 * they are due, and collects the resulting server writes as actions. The actions run with the
 * mutex released, because the server calls the observer under its own lock. Exec commands and pod
 * deletions arrive on other threads, change a pod's state under the mutex and wake the timer
 * thread.
 */
#include <test_support/kubernetes/SimulatedCluster.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "ObjectAccess.hpp"
#include "SimulatedObjects.hpp"
#include "SimulatedScript.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;

namespace {

using Clock = std::chrono::steady_clock;

// One pod of a job, from its creation until it is deleted.
struct PodRun
{
   json::Object job; // the job as it was created
   json::Object pod; // the pod as last written
   PodProgress progress;
   JobProgress jobProgress;
   std::vector<ScriptStep> script;
   // Index of the next script step to play; it is moved on before a step is acted on, so a wait
   // resumes at the step after it.
   size_t nextStep = 0;
   // Whether the script has waited at least once. One that hasn't is kept running for one more
   // step before it ends.
   bool slept = false;
   Clock::time_point due;       // when the pod moves on, unless paused
   bool paused = false;         // stopped by SIGSTOP
   Clock::duration remaining{}; // of the wait that SIGSTOP interrupted
   bool terminate = false;      // SIGTERM arrived
   // SIGTERM came while the pod was stopped; exec turns this into terminate when SIGCONT arrives.
   bool terminateOnContinue = false;
   bool ignoresSigterm = false; // its script runs `trap '' TERM`
   Clock::time_point nextSample;
   // Counts the samples taken, and is what the made-up CPU and memory figures are derived from.
   unsigned samples = 0;
   bool jobGone = false; // its job was deleted; the pod may stay (orphaned)
   // The pod's deletion, played as its kubelet would: its containers
   // stopped (a running one ends with `killCode`), then its last deletion
   // with grace 0, each at `deletionDue`.
   enum class Deletion
   {
      None,
      Stopping,
      Removing,
      Removed // asked of the server; the pod's DELETED is on its way
   };
   // Anything but None takes the pod away from its script: run then calls playDeletion instead of
   // advance.
   Deletion deletion = Deletion::None;
   Clock::time_point deletionDue;
   int killCode = kTerminatedExitCode;
};

// What the server's hooks saw, for the timer thread to act on.
struct Note
{
   enum class Kind
   {
      JobCreated,
      JobDeleted,
      PodDeleted,
      Stdin
   };
   Kind kind = Kind::Stdin;
   json::Object object; // the job, for JobCreated and JobDeleted
   std::string name;    // the pod, for PodDeleted and Stdin
   std::string text;
};

// Works on a copy because childObject inserts a missing member. Jobs are told apart by uid and not
// by name, since a deleted job's name can be used again.
std::string jobUid(const json::Object& job)
{
   json::Object copy = job;
   return stringMember(childObject(copy, "metadata"), "uid");
}

// Returns an empty list when the spec has no containers array, and skips entries that aren't
// objects, so callers can loop without checks.
std::vector<json::Object> containersOf(const json::Object& pod)
{
   std::vector<json::Object> containers;
   json::Object copy = pod;
   json::Object spec = childObject(copy, "spec");
   auto found = spec.find("containers");
   if (found == spec.end() || !found->getValue().isArray())
      return containers;
   json::Array list = found->getValue().getArray();
   for (const json::Value& container : list)
      if (container.isObject())
         containers.push_back(container.getObject());
   return containers;
}

// The stages before Running all read as Pending; an ended pod is Succeeded with exit code 0 and
// Failed with another.
std::string phaseOf(const PodRun& run)
{
   return run.progress.stage == PodStage::Running ? "Running"
          : run.progress.stage == PodStage::Ended
             ? (run.progress.exitCode == 0 ? "Succeeded" : "Failed")
             : "Pending";
}

// The groups have 8, 4, 4, 4 and 12 characters, the shape of a random UUID: the fixed 4 is its
// version digit and the fixed a its variant.
std::string uidText()
{
   return randomSuffix(8, true) + "-" + randomSuffix(4, true) + "-4" + randomSuffix(3, true) +
          "-a" + randomSuffix(3, true) + "-" + randomSuffix(12, true);
}

} // namespace

// The mutex guards the notes, the pods, the counters and the stopping flag. Methods that take an
// Actions list run on the timer thread with the mutex already held, so they queue server writes
// and must not lock it again. observe, claimKubelet, exec and refusal are entered from the
// server's hooks, and take the mutex themselves or through note.
struct SimulatedCluster::State
{
   using Actions = std::vector<std::function<void()>>;

   // Not owned. The server must outlive the cluster, whose destructor still calls it.
   FakeKubernetesApi* api = nullptr;
   SimulationOptions options;

   std::mutex mutex;
   std::condition_variable wake;
   bool stopping = false;
   std::deque<Note> notes;
   // Keyed by pod name. An entry lasts until the server reports the pod DELETED, so an ended pod
   // can still be looked up by refusal.
   std::map<std::string, PodRun> pods;
   // Pods scheduled so far, used to hand out the nodes in turn.
   size_t placed = 0;
   unsigned podAddresses = 0;
   std::thread thread;

   void observe(Resource resource, const std::string& type, const json::Object& object);
   void note(Note note);
   void run();
   void take(Note& seen, Clock::time_point now, Actions& actions);
   void forgetPod(const std::string& name, Actions& actions);
   void startPod(const json::Object& job, Clock::time_point now, Actions& actions);
   void advance(const std::string& name, PodRun& run, Clock::time_point now, Actions& actions);
   bool claimKubelet(const std::string& pod, int64_t grace);
   void playDeletion(const std::string& name, PodRun& run, Clock::time_point now, Actions& actions);
   void writeKilling(const PodRun& run, Actions& actions);
   void runScript(const std::string& name, PodRun& run, Clock::time_point now, Actions& actions);
   void endPod(const std::string& name, PodRun& run, int exitCode, Actions& actions);
   void endJob(PodRun& run, bool succeeded, Actions& actions);
   void sample(const std::string& name, PodRun& run, Clock::time_point now, Actions& actions);
   void writePod(const PodRun& run, Actions& actions);
   void writeJob(const PodRun& run, Actions& actions);
   void writeEvent(const json::Object& subject, const std::string& fieldPath,
                   const std::string& reason, const std::string& message, const std::string& type,
                   const std::string& component, const std::string& host, Actions& actions);
   PodStreamScript::CommandRun exec(const std::string& pod, const std::string& commands);
   std::string refusal(const std::string& pod, const std::string& subresource);
   Clock::time_point nextWake() const;
   std::string metricsWindow() const;
};

// Runs inside the server's change, under the server's lock, so it just sorts the change and queues
// a note. Changes of other kinds, such as the updates this cluster writes itself, are dropped.
void SimulatedCluster::State::observe(Resource resource, const std::string& type,
                                      const json::Object& object)
{
   Note found;
   if (resource == Resource::Jobs && type == "ADDED")
   {
      // Jobs that a test put in place with a status of their own are not
      // started again.
      json::Object copy = object;
      if (!stringMember(childObject(copy, "status"), "startTime").empty())
         return;
      found = {Note::Kind::JobCreated, object, {}, {}};
   }
   else if (resource == Resource::Jobs && type == "DELETED")
      found = {Note::Kind::JobDeleted, object, {}, {}};
   else if (resource == Resource::Pods && type == "DELETED")
      found = {Note::Kind::PodDeleted, {}, objectName(object), {}};
   else
      return;
   note(std::move(found));
}

void SimulatedCluster::State::note(Note found)
{
   // The order of locks is the server's first and this one second. Taking them the other way round
   // elsewhere could deadlock, which is why run unlocks before its actions.
   std::lock_guard<std::mutex> lock(mutex);
   notes.push_back(std::move(found));
   wake.notify_all();
}

void SimulatedCluster::State::run()
{
   std::unique_lock<std::mutex> lock(mutex);
   while (!stopping)
   {
      Actions actions;
      // One reading of the clock serves the whole pass, so all pods are judged against the same
      // moment.
      Clock::time_point now = Clock::now();
      // Notes go first, so that a job or pod deletion is known before a pod's next move is worked
      // out.
      while (!notes.empty())
      {
         Note next = std::move(notes.front());
         notes.pop_front();
         take(next, now, actions);
      }
      for (auto& [name, pod] : pods)
      {
         if (pod.deletion != PodRun::Deletion::None)
         {
            // Once in Removed the pod has nothing left to do here and waits for its PodDeleted
            // note.
            if (pod.deletion != PodRun::Deletion::Removed && pod.deletionDue <= now)
               playDeletion(name, pod, now, actions);
         }
         else if (pod.progress.stage != PodStage::Ended && !pod.paused && pod.due <= now)
            advance(name, pod, now, actions);
         // Kept apart from the branches above: a pod that is paused or being stopped is still
         // sampled for as long as it is Running.
         if (pod.progress.stage == PodStage::Running && pod.nextSample <= now)
            sample(name, pod, now, actions);
      }
      if (!actions.empty())
      {
         // The server takes its own lock and calls the observer under it:
         // never call it with this one held.
         lock.unlock();
         for (const auto& action : actions)
            action();
         lock.lock();
         // Goes round again without waiting. The actions may have queued notes through the
         // observer, and a notification sent while this thread wasn't waiting would be lost.
         continue;
      }
      // No predicate is needed: whatever ends the wait, the loop looks at the flag, the notes and
      // the due times again.
      wake.wait_until(lock, nextWake());
   }
}

// The earliest moment at which a pod has something to do, and at most a second away. The
// conditions mirror those in run: a pod that run would skip must not be counted, or its past due
// time would make the thread spin.
Clock::time_point SimulatedCluster::State::nextWake() const
{
   Clock::time_point next = Clock::now() + std::chrono::seconds(1);
   for (const auto& entry : pods)
   {
      const PodRun& pod = entry.second;
      if (pod.deletion == PodRun::Deletion::Stopping || pod.deletion == PodRun::Deletion::Removing)
         next = std::min(next, pod.deletionDue);
      else if (pod.deletion == PodRun::Deletion::None && pod.progress.stage != PodStage::Ended &&
               !pod.paused)
         next = std::min(next, pod.due);
      if (pod.progress.stage == PodStage::Running)
         next = std::min(next, pod.nextSample);
   }
   return next;
}

void SimulatedCluster::State::take(Note& seen, Clock::time_point now, Actions& actions)
{
   switch (seen.kind)
   {
      case Note::Kind::JobCreated:
         return startPod(seen.object, now, actions);
      case Note::Kind::JobDeleted:
      {
         // The server's garbage collector deletes the job's pods, or
         // leaves them running without it, as the deletion asked; either
         // way nothing of theirs reaches the job any more.
         std::string uid = jobUid(seen.object);
         for (auto& entry : pods)
         {
            if (jobUid(entry.second.job) != uid)
               continue;
            entry.second.jobGone = true;
            // Later updates are built from this stored pod, so the reference has to go here as
            // well or writePod would send it again.
            dropOwnerReferences(entry.second.pod, uid);
         }
         return;
      }
      case Note::Kind::PodDeleted:
      {
         // Pods that a test put in place itself aren't in the map, and their deletion needs
         // nothing.
         auto found = pods.find(seen.name);
         if (found == pods.end())
            return;
         PodRun& pod = found->second;
         // A pod deleted while its job goes on fails the job: it is not
         // retried. One whose job is gone just ends.
         if (pod.jobGone && pod.progress.stage == PodStage::Running)
            writeKilling(pod, actions);
         else if (!pod.jobGone && pod.progress.stage != PodStage::Ended)
            endJob(pod, false, actions);
         forgetPod(seen.name, actions);
         // Last, because it destroys what the reference pod stands for.
         pods.erase(found);
         return;
      }
      case Note::Kind::Stdin:
      {
         FakeKubernetesApi* server = api;
         // Name and text are captured by value, as the note is gone by the time the action runs.
         actions.push_back(
            [server, name = seen.name, text = seen.text] { server->appendPodLog(name, text); });
         return;
      }
   }
}

// One event for each container. Called while the pod still counts as Running, so containers that
// never started or had already ended get none.
void SimulatedCluster::State::writeKilling(const PodRun& pod, Actions& actions)
{
   for (const json::Object& container : containersOf(pod.pod))
   {
      std::string containerName = stringMember(container, "name");
      writeEvent(pod.pod, "spec.containers{" + containerName + "}", "Killing",
                 "Stopping container " + containerName, "Normal", "kubelet", pod.progress.nodeName,
                 actions);
   }
}

// Called when a pod is to be deleted; false means that this cluster doesn't run the pod. It just
// sets the outcome and the time, and the timer thread then plays the deletion.
bool SimulatedCluster::State::claimKubelet(const std::string& podName, int64_t grace)
{
   std::lock_guard<std::mutex> lock(mutex);
   auto found = pods.find(podName);
   if (found == pods.end())
      return false;
   PodRun& pod = found->second;
   const Clock::time_point soon = Clock::now() + api->options().podStopDelay;
   if (pod.deletion == PodRun::Deletion::None)
   {
      // SIGTERM, then SIGKILL once the grace has run out; no grace, SIGKILL.
      pod.deletion = PodRun::Deletion::Stopping;
      // With a grace of 30 seconds, a pod that ignores SIGTERM is killed after 30 seconds, or
      // after podStopDelay if that is longer. One that heeds it ends after podStopDelay with the
      // terminated code, and a grace of 0 kills after the same short delay.
      const bool killed = grace == 0 || pod.ignoresSigterm;
      pod.killCode = killed ? kKilledExitCode : kTerminatedExitCode;
      pod.deletionDue = soon;
      if (killed && grace > 0)
         pod.deletionDue = std::max(soon, Clock::now() + std::chrono::seconds(grace));
   }
   else if (pod.deletion == PodRun::Deletion::Stopping && grace == 0)
   {
      // A deletion without grace hurries one under way.
      pod.killCode = kKilledExitCode;
      // Taking the smaller keeps a stop that is already nearer from being pushed back. A repeated
      // deletion with some grace left changes nothing.
      pod.deletionDue = std::min(pod.deletionDue, soon);
   }
   wake.notify_all();
   return true;
}

// Called twice for a deletion, at deletionDue each time: first to stop the containers, then to ask
// the server for the final removal.
void SimulatedCluster::State::playDeletion(const std::string& name, PodRun& pod,
                                           Clock::time_point now, Actions& actions)
{
   if (pod.deletion == PodRun::Deletion::Stopping)
   {
      // SIGTERM or SIGKILL, also to a stopped process: the kubelet ends it
      // whatever it does. A pod whose containers never started just goes.
      pod.paused = false;
      if (pod.progress.stage == PodStage::Running)
      {
         writeKilling(pod, actions);
         // endPod writes the last status and fails the job if it still exists, since both kill
         // codes stand for a pod that didn't finish.
         endPod(name, pod, pod.killCode, actions);
      }
      else if (pod.progress.stage != PodStage::Ended)
         forgetPod(name, actions);
      // An ended pod comes straight here, as there is nothing to stop, and still waits out
      // podRemovalDelay.
      pod.deletion = PodRun::Deletion::Removing;
      pod.deletionDue = now + api->options().podRemovalDelay;
      return;
   }
   // Set when the request is queued, so the next pass doesn't ask again. The map entry itself is
   // erased by take, once the server has reported the deletion.
   pod.deletion = PodRun::Deletion::Removed;
   FakeKubernetesApi* server = api;
   actions.push_back([server, name] { server->finishPodDeletion(name); });
}

// Sets up the run for a new job and queues the writes in the order a client should see them: the
// pod, the job's active count, then the event.
void SimulatedCluster::State::startPod(const json::Object& job, Clock::time_point now,
                                       Actions& actions)
{
   std::string jobName = objectName(job);
   std::string name;
   // Draws again while the name is taken, since the map holds one run for each name.
   for (int attempt = 0; attempt < 100 && (name.empty() || pods.count(name)); ++attempt)
      name = jobName + "-" + randomSuffix(5);
   PodRun& pod = pods[name];
   pod.job = job;
   pod.pod = podForJob(job, name);
   // The uid is put into the stored pod itself, because events and later updates are built from
   // that copy.
   childObject(pod.pod, "metadata").insert("uid", uidText());
   pod.pod.insert("kind", "Pod");
   pod.pod.insert("apiVersion", "v1");
   childObject(pod.pod, "metadata").insert("namespace", api->options().namespaceName);
   std::vector<json::Object> containers = containersOf(pod.pod);
   // The first container's script alone decides how long the pod runs and how it ends.
   if (!containers.empty())
      pod.script = containerScript(containers.front());
   // One container that ignores SIGTERM is enough for the whole pod to outlast it.
   for (const json::Object& container : containers)
      pod.ignoresSigterm = pod.ignoresSigterm || ignoresSigterm(container);
   pod.progress.containerId = "containerd://" + randomSuffix(64, true);
   // Once written to the job, the start time also marks it as started, which observe checks before
   // it starts a job.
   pod.jobProgress.startTime = nowTimestamp();
   pod.jobProgress.active = 1;
   pod.due = now + options.step;

   FakeKubernetesApi* server = api;
   actions.push_back([server, object = pod.pod] { server->put(Resource::Pods, object); });
   writeJob(pod, actions);
   writeEvent(job, "", "SuccessfulCreate", "Created pod: " + name, "Normal", "job-controller", "",
              actions);
}

// Moves the pod on by one stage: Created, Scheduled, Starting, Running. A change of stage is
// written before its events, and the next move is one step later, until the script sets the times.
void SimulatedCluster::State::advance(const std::string& name, PodRun& pod, Clock::time_point now,
                                      Actions& actions)
{
   PodProgress& progress = pod.progress;
   std::string nowText = nowTimestamp();
   switch (progress.stage)
   {
      case PodStage::Created:
      {
         // Nodes are used in turn: with two of them the third pod has placed = 2, and 2 % 2 = 0
         // brings it back to the first. The constructor makes sure the list isn't empty, so the
         // division is defined.
         const auto& node = options.nodes[placed++ % options.nodes.size()];
         progress.stage = PodStage::Scheduled;
         progress.nodeName = node.first;
         progress.hostIP = node.second;
         progress.scheduledAt = nowText;
         writePod(pod, actions);
         writeEvent(pod.pod, "", "Scheduled",
                    "Successfully assigned " + api->options().namespaceName + "/" + name + " to " +
                       node.first,
                    "Normal", "default-scheduler", "", actions);
         pod.due = now + options.step;
         return;
      }
      case PodStage::Scheduled:
         progress.stage = PodStage::Starting;
         progress.startTime = nowText;
         writePod(pod, actions);
         for (const json::Object& container : containersOf(pod.pod))
         {
            std::string containerName = stringMember(container, "name");
            std::string fieldPath = "spec.containers{" + containerName + "}";
            writeEvent(pod.pod, fieldPath, "Pulled",
                       "Container image \"" + stringMember(container, "image") +
                          "\" already present on machine",
                       "Normal", "kubelet", progress.nodeName, actions);
            writeEvent(pod.pod, fieldPath, "Created", "Created container " + containerName,
                       "Normal", "kubelet", progress.nodeName, actions);
         }
         pod.due = now + options.step;
         return;
      case PodStage::Starting:
      {
         // Finds the node's position again from its name, to give each node its own address range.
         size_t node = 0;
         while (node + 1 < options.nodes.size() && options.nodes[node].first != progress.nodeName)
            ++node;
         ++podAddresses;
         progress.stage = PodStage::Running;
         progress.startedAt = nowText;
         progress.podIP =
            "10.244." + std::to_string(node + 1) + "." + std::to_string(podAddresses % 250 + 2);
         writePod(pod, actions);
         for (const json::Object& container : containersOf(pod.pod))
         {
            std::string containerName = stringMember(container, "name");
            writeEvent(pod.pod, "spec.containers{" + containerName + "}", "Started",
                       "Started container " + containerName, "Normal", "kubelet", progress.nodeName,
                       actions);
         }
         pod.jobProgress.ready = 1;
         writeJob(pod, actions);
         // Due at once, so run takes the first sample in this same pass if the pod is still
         // running after its first script steps.
         pod.nextSample = now;
         return runScript(name, pod, now, actions);
      }
      case PodStage::Running:
         // exec sets terminate and makes the pod due, so SIGTERM cuts a script's wait short
         // instead of letting it run out.
         if (pod.terminate)
            return endPod(name, pod, kTerminatedExitCode, actions);
         return runScript(name, pod, now, actions);
      case PodStage::Ended:
         return;
   }
}

// Plays steps until one waits or exits, or none are left. For print "a", wait 2 s, print "b", the
// first call logs "a" and sets the pod due in 2 s; the second logs "b" and ends the pod with code
// 0.
void SimulatedCluster::State::runScript(const std::string& name, PodRun& pod, Clock::time_point now,
                                        Actions& actions)
{
   std::string output;
   FakeKubernetesApi* server = api;
   // Joins the output of neighbouring print steps into one log write, and does nothing when there
   // is none.
   auto flush = [&] {
      if (!output.empty())
         actions.push_back([server, name, output] { server->appendPodLog(name, output); });
      output.clear();
   };
   while (pod.nextStep < pod.script.size())
   {
      const ScriptStep& step = pod.script[pod.nextStep++];
      if (step.kind == ScriptStep::Kind::Print)
         output += step.output;
      else if (step.kind == ScriptStep::Kind::Wait)
      {
         flush();
         pod.slept = true;
         pod.due = now + step.wait;
         return;
      }
      else
      {
         // Before endPod, which queues the end of the log: output queued after that would come too
         // late.
         flush();
         return endPod(name, pod, step.exitCode, actions);
      }
   }
   flush();
   if (!pod.slept)
   {
      // Long enough to be seen running.
      pod.slept = true;
      pod.due = now + options.step;
      // The next call finds no steps left and slept set, and so ends the pod.
      return;
   }
   endPod(name, pod, 0, actions);
}

// The one place where a pod that ran ends, whether by its script, by SIGTERM or by deletion. The
// pod's final status is queued before the job's, so a client that sees the job ended can already
// read the exit code.
void SimulatedCluster::State::endPod(const std::string& name, PodRun& pod, int exitCode,
                                     Actions& actions)
{
   pod.progress.stage = PodStage::Ended;
   pod.progress.exitCode = exitCode;
   pod.progress.finishedAt = nowTimestamp();
   writePod(pod, actions);
   forgetPod(name, actions);
   // With the job deleted there is no status left to update, and a failure would be reported for
   // something that no longer exists.
   if (!pod.jobGone)
      endJob(pod, exitCode == 0, actions);
}

// Its containers have ended: no more metrics, and the log is complete.
void SimulatedCluster::State::forgetPod(const std::string& name, Actions& actions)
{
   FakeKubernetesApi* server = api;
   actions.push_back([server, name] {
      server->remove(Resource::PodMetrics, name);
      server->finishPodLog(name);
   });
}

// Records the job's outcome after its single pod. There are no retries, so one failure is final; a
// failed job gets a condition time but no completion time.
void SimulatedCluster::State::endJob(PodRun& pod, bool succeeded, Actions& actions)
{
   JobProgress& progress = pod.jobProgress;
   std::string now = nowTimestamp();
   progress.active = 0;
   progress.ready = 0;
   progress.succeeded = succeeded ? 1 : 0;
   progress.failed = succeeded ? 0 : 1;
   progress.completionTime = succeeded ? now : std::string();
   progress.condition = succeeded ? "Complete" : "Failed";
   progress.conditionTime = now;
   // The event first, so that whoever sees the job ended finds it.
   if (succeeded)
      writeEvent(pod.job, "", "Completed", "Job completed", "Normal", "job-controller", "",
                 actions);
   else
      writeEvent(pod.job, "", "BackoffLimitExceeded", "Job has reached the specified backoff limit",
                 "Warning", "job-controller", "", actions);
   writeJob(pod, actions);
}

void SimulatedCluster::State::sample(const std::string& name, PodRun& pod, Clock::time_point now,
                                     Actions& actions)
{
   // The metrics server gives CPU use in nano-, micro- or millicores, and
   // memory in Ki or Mi; a stopped pod uses no CPU.
   unsigned n = pod.samples++;
   // Runs through values from 50 to 249 that differ from one sample to the next but are the same
   // in each run: 50, 87, 124 and so on.
   unsigned millicores = 50 + (n * 37) % 200;
   // The three units take turns: samples 0, 1 and 2 read "50000000n", "87000u" and "124m".
   std::string cpu = pod.paused   ? "0"
                     : n % 3 == 0 ? std::to_string(millicores * 1000000ULL) + "n"
                     : n % 3 == 1 ? std::to_string(millicores * 1000) + "u"
                                  : std::to_string(millicores) + "m";
   // Between 24 and 31 Mi, with the unit alternating: sample 0 reads "24576Ki" and sample 1
   // "25Mi".
   unsigned mebibytes = 24 + n % 8;
   std::string memory =
      n % 2 == 0 ? std::to_string(mebibytes * 1024) + "Ki" : std::to_string(mebibytes) + "Mi";
   pod.nextSample = now + options.step;
   FakeKubernetesApi* server = api;
   // The figures are fixed now, but whether the pod still exists is asked when the action runs,
   // since it may be deleted in between.
   actions.push_back(
      [server, name, metrics = simulatedPodMetrics(pod.pod, cpu, memory, metricsWindow())] {
         // A pod that is gone gets no more samples.
         if (!server->get(Resource::Pods, name).isEmpty())
            server->put(Resource::PodMetrics, metrics);
      });
}

std::string SimulatedCluster::State::metricsWindow() const
{
   // The cast drops fractions, so a step of 250 ms would give 0 and is raised to "1s"; 1500 ms
   // also gives "1s".
   auto seconds = std::chrono::duration_cast<std::chrono::seconds>(options.step).count();
   return std::to_string(std::max<long long>(1, seconds)) + "s";
}

// Applies the progress to a copy and queues that copy, so each write shows the pod as it was at
// this point even when several are queued in one pass.
void SimulatedCluster::State::writePod(const PodRun& pod, Actions& actions)
{
   json::Object object = pod.pod;
   setPodProgress(object, pod.progress);
   FakeKubernetesApi* server = api;
   actions.push_back([server, object] { server->update(Resource::Pods, object); });
}

void SimulatedCluster::State::writeJob(const PodRun& pod, Actions& actions)
{
   FakeKubernetesApi* server = api;
   std::string name = objectName(pod.job);
   std::string uid = jobUid(pod.job);
   // The job is read when the action runs, not now, so that what clients changed meanwhile is
   // kept. The uid check leaves alone a new job that has taken the name of a deleted one.
   actions.push_back([server, name, uid, progress = pod.jobProgress] {
      json::Object job = server->get(Resource::Jobs, name);
      if (job.isEmpty() || jobUid(job) != uid)
         return;
      setJobStatus(job, progress);
      server->update(Resource::Jobs, job);
   });
}

void SimulatedCluster::State::writeEvent(const json::Object& subject, const std::string& fieldPath,
                                         const std::string& reason, const std::string& message,
                                         const std::string& type, const std::string& component,
                                         const std::string& host, Actions& actions)
{
   FakeKubernetesApi* server = api;
   // The event is built here, from the subject as it is now; the action just stores it.
   actions.push_back(
      [server, event = simulatedEvent(subject, fieldPath, reason, message, type, component, host)] {
         server->put(Resource::Events, event);
      });
}

// Runs one line of an exec's shell, on that session's strand, and changes the pod's timing instead
// of signalling a real process. For a pod that is unknown or not running, the signals are accepted
// without effect.
PodStreamScript::CommandRun SimulatedCluster::State::exec(const std::string& podName,
                                                          const std::string& commands)
{
   std::lock_guard<std::mutex> lock(mutex);
   auto found = pods.find(podName);
   PodRun* pod = found == pods.end() ? nullptr : &found->second;
   bool running = pod && pod->progress.stage == PodStage::Running;
   Clock::time_point now = Clock::now();
   for (const std::vector<std::string>& statement : readStatements(commands))
   {
      // Recognises "kill <signal> -1", where -1 addresses all processes in the container; other
      // statements fall through to the last branch.
      bool kill = statement.size() == 3 && statement[0] == "kill" && statement[2] == "-1";
      std::string signal = kill ? statement[1] : std::string();
      if (signal == "-SIGSTOP")
      {
         if (running && !pod->paused)
         {
            pod->paused = true;
            // A pod due in 3 s keeps 3 s and gets them back from the moment of SIGCONT. Zero is
            // the least, for one whose time had already come. A second SIGSTOP is ignored, as it
            // would measure the wait anew.
            pod->remaining = std::max(Clock::duration::zero(), pod->due - now);
         }
      }
      else if (signal == "-SIGCONT")
      {
         if (running && pod->paused)
         {
            pod->paused = false;
            pod->due = now + pod->remaining;
            // The held-back SIGTERM takes effect now and overrides the remaining wait just
            // restored.
            if (pod->terminateOnContinue)
            {
               pod->terminate = true;
               pod->due = now;
            }
         }
      }
      else if (signal == "-SIGTERM")
      {
         // A stopped process keeps the signal until it goes on; one that
         // ignores it goes on as before.
         if (running && pod->ignoresSigterm)
            continue;
         if (running && pod->paused)
            pod->terminateOnContinue = true;
         else if (running)
         {
            pod->terminate = true;
            pod->due = now;
         }
      }
      else
      {
         PodStreamScript::CommandRun failed;
         // 127 is the shell's code for a command not found. The statements after it on the line
         // are not run.
         failed.exitCode = 127;
         failed.errors = "bash: line 1: " + statement[0] + ": command not found\n";
         return failed;
      }
   }
   // Due times may have moved closer than the moment the timer thread is waiting for, so it has to
   // work that out again.
   wake.notify_all();
   return PodStreamScript::CommandRun();
}

// The reason for turning an exec or attach away, or empty to let it through. Pods this cluster
// doesn't know are let through.
std::string SimulatedCluster::State::refusal(const std::string& podName,
                                             const std::string& subresource)
{
   std::lock_guard<std::mutex> lock(mutex);
   auto found = pods.find(podName);
   if (found == pods.end())
      return {};
   const PodRun& pod = found->second;
   if (pod.progress.stage == PodStage::Ended)
      return std::string(subresource == "exec" ? "cannot exec into" : "cannot attach to") +
             " a container in a completed pod; current phase is " + phaseOf(pod);
   if (pod.progress.stage != PodStage::Running)
   {
      // A pod that hasn't reached Running is reported as still creating its first container,
      // whichever earlier stage it is in.
      std::vector<json::Object> containers = containersOf(pod.pod);
      std::string container =
         containers.empty() ? std::string() : stringMember(containers.front(), "name");
      return "container \"" + container + "\" in pod \"" + podName +
             "\" is waiting to start: ContainerCreating";
   }
   return {};
}

SimulatedCluster::SimulatedCluster(FakeKubernetesApi& api, const SimulationOptions& options)
   : state_(std::make_shared<State>())
{
   state_->api = &api;
   state_->options = options;
   // advance divides by the number of nodes, so an empty list is replaced by the default one.
   if (state_->options.nodes.empty())
      state_->options.nodes = SimulationOptions().nodes;
   // With a step of zero a running pod's next sample would be due at once, again and again, and
   // the timer thread would never rest.
   if (state_->options.step <= std::chrono::milliseconds::zero())
      state_->options.step = std::chrono::milliseconds(1);
   for (const auto& [name, address] : state_->options.nodes)
      api.put(Resource::Nodes, simulatedNode(name, address));

   // Each stream session keeps its own copy of the script, which may outlive this cluster. The
   // hooks therefore hold the state weakly, and once it is gone they answer as if there were no
   // simulation.
   std::weak_ptr<State> weak = state_;
   PodStreamScript exec = PodStreamScript::execDefault();
   exec.refusal = [weak](const std::string& pod) {
      auto state = weak.lock();
      return state ? state->refusal(pod, "exec") : std::string();
   };
   exec.runCommand = [weak](const std::string& pod, const std::string& line) {
      auto state = weak.lock();
      return state ? state->exec(pod, line) : PodStreamScript::CommandRun();
   };
   PodStreamScript attach = PodStreamScript::attachDefault();
   attach.refusal = [weak](const std::string& pod) {
      auto state = weak.lock();
      return state ? state->refusal(pod, "attach") : std::string();
   };
   attach.answerStdin = [weak](const std::string& pod, const std::string& data) {
      if (auto state = weak.lock())
         state->note({Note::Kind::Stdin, {}, pod, data});
      return std::vector<std::string>();
   };
   api.setPodStreamScript("exec", exec);
   api.setPodStreamScript("attach", attach);
   api.setKubeletClaim([weak](const std::string& pod, int64_t grace) {
      auto state = weak.lock();
      return state && state->claimKubelet(pod, grace);
   });

   // A plain pointer is enough for the observer and the thread: the destructor removes the one and
   // joins the other before it lets go of the state.
   State* state = state_.get();
   api.setChangeObserver(
      [state](Resource resource, const std::string& type, const json::Object& object) {
         state->observe(resource, type, object);
      });
   // Started last, when the options and hooks are in place. Jobs created since the observer was
   // set wait as notes until the thread takes them.
   state_->thread = std::thread([state] { state->run(); });
}

SimulatedCluster::~SimulatedCluster()
{
   // The hooks go first, while the timer thread still runs, so that no new work is queued for a
   // cluster that is stopping.
   state_->api->setChangeObserver({});
   state_->api->setKubeletClaim({});
   state_->api->setPodStreamScript("exec", PodStreamScript::execDefault());
   state_->api->setPodStreamScript("attach", PodStreamScript::attachDefault());
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Set under the mutex, so the change can't fall between the thread's check of the flag and
      // its wait, where the wake-up would be missed.
      state_->stopping = true;
   }
   state_->wake.notify_all();
   // Waits for the current pass with its queued actions, which still use the server. Pods that
   // haven't finished stay on the server as last written.
   state_->thread.join();
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
