/*
 * The Kubernetes plugin at start and under submissions, against the fake
 * Kubernetes API server in this process, each measured beside python3
 * (standard library only) in the same run:
 *
 * - Start-up rebuild: the namespace holds 5,000 jobs, each with its pod and
 *   its Service, made from the full fixture objects. The plugin program is
 *   started with a configuration against the fake and timed until it
 *   answers the launcher's bootstrap request; its peak memory is VmHWM of
 *   /proc/<pid>/status at that moment. The same run against an empty
 *   namespace gives the base, so that the memory per tracked job beyond the
 *   JSON text of its objects can be told. python3 makes the same paged lists
 *   (limit and continue) with urllib and json and builds a dictionary per
 *   job; its peak memory is the child's maximum resident size. Rounds
 *   alternate between the two.
 * - Submissions: 1,000 submit requests written to the plugin at once, timed
 *   until the 1,000th job-state response; python3 makes the same 1,000 POSTs
 *   of the job object that the plugin created.
 *
 * Prints one table.
 */
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/kubernetes/JobsRebuild.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

#include <test_support/FakeLauncher.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "PipedChild.hpp"

namespace {

using namespace tavrind;
using test::kubernetes::FakeKubernetesApi;
using test::kubernetes::Resource;
using Clock = std::chrono::steady_clock;

constexpr int kJobs = 5000;
constexpr int kFetchLimit = 500;
constexpr int kRebuildRounds = 3;
constexpr int kSubmissions = 1000;
const char* const kUser = "root";

// The peer: the same paged lists, one dictionary per job with what the
// plugin keeps of it (its pods and its published ports). With "post" it
// makes the POSTs of the submission part instead and prints their time.
const char* const kPythonPeer = R"PY(
import json, re, sys, time, urllib.request

mode, url, namespace, token = sys.argv[1:5]

# The peak of this process's own memory: the child's rusage would also
# count the memory of the process that forked it.
def peak_kilobytes():
    with open("/proc/self/status") as status:
        return next(line.split()[1] for line in status if line.startswith("VmHWM:"))
headers = {"Authorization": "Bearer " + token, "Accept": "application/json"}

def listed(path, limit):
    items, token_ = [], ""
    while True:
        query = "?limit=" + limit + ("&continue=" + token_ if token_ else "")
        request = urllib.request.Request(url + path + query, headers=headers)
        with urllib.request.urlopen(request) as reply:
            page = json.loads(reply.read())
        items.extend(page["items"])
        token_ = page["metadata"].get("continue") or ""
        if not token_:
            return items

# The same pages read and dropped unparsed (the token found in the text):
# what serving and moving them costs.
def fetched(path, limit):
    pages, token_ = 0, ""
    while True:
        query = "?limit=" + limit + ("&continue=" + token_ if token_ else "")
        request = urllib.request.Request(url + path + query, headers=headers)
        with urllib.request.urlopen(request) as reply:
            found = re.search(rb'"continue":"([^"]*)"', reply.read())
        pages += 1
        token_ = found.group(1).decode() if found else ""
        if not token_:
            return pages

if mode == "rebuild":
    limit = sys.argv[5]
    jobs = {}
    for job in listed("apis/batch/v1/namespaces/" + namespace + "/jobs", limit):
        metadata = job["metadata"]
        annotations = metadata.get("annotations") or {}
        status = job.get("status") or {}
        jobs[metadata["name"]] = {
            "id": metadata["name"], "uid": metadata["uid"], "submitted": metadata["creationTimestamp"],
            "user": annotations.get("user", ""), "name": annotations.get("name", ""),
            "stdin": annotations.get("stdin", ""),
            "status": "Running" if status.get("active") else "Pending",
            "ports": json.loads(annotations.get("service_ports", "[]")), "pods": []}
    for pod in listed("api/v1/namespaces/" + namespace + "/pods", limit):
        job = jobs.get((pod["metadata"].get("labels") or {}).get("job-name"))
        if job is not None:
            job["pods"].append(pod["metadata"]["name"])
    for service in listed("api/v1/namespaces/" + namespace + "/services", limit):
        job = jobs.get((service["metadata"].get("labels") or {}).get("job-name"))
        if job is not None:
            job["published"] = [(p.get("targetPort"), p.get("nodePort")) for p in service["spec"]["ports"]]
    print(len(jobs), peak_kilobytes())
elif mode == "fetch":
    limit = sys.argv[5]
    for kind in ("apis/batch/v1/namespaces/%s/jobs", "api/v1/namespaces/%s/pods", "api/v1/namespaces/%s/services"):
        fetched(kind % namespace, limit)
    print(0, peak_kilobytes())
else:
    body = sys.stdin.buffer.read()
    count = int(sys.argv[5])
    post = dict(headers, **{"Content-Type": "application/json"})
    start = time.monotonic()
    for _ in range(count):
        request = urllib.request.Request(url + "apis/batch/v1/namespaces/" + namespace + "/jobs",
                                         data=body, headers=post, method="POST")
        with urllib.request.urlopen(request) as reply:
            if reply.status != 201:
                raise SystemExit("status %d" % reply.status)
            json.loads(reply.read())
    print(time.monotonic() - start)
)PY";

struct Run
{
   double seconds = 0;
   long peakKilobytes = 0;
   // Resident after the rebuild (the rebuild inside this program only).
   long retainedKilobytes = 0;
   // CPU time of this process meanwhile: the fake server's thread, which
   // is all that runs here while a client is measured.
   double fakeCpuSeconds = 0;
};

std::string format(const char* pattern, double value)
{
   char text[64];
   std::snprintf(text, sizeof(text), pattern, value);
   return text;
}

double median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   return values[values.size() / 2];
}

double ownCpuSeconds()
{
   rusage usage{};
   ::getrusage(RUSAGE_SELF, &usage);
   return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
          usage.ru_stime.tv_usec / 1e6;
}

// Measures the fake server's CPU and the wall time of one client's run.
class Stopwatch
{
public:
   Stopwatch() : start_(Clock::now()), cpu_(ownCpuSeconds()) {}

   void stop(Run* run) const
   {
      run->seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      run->fakeCpuSeconds = ownCpuSeconds() - cpu_;
   }

private:
   Clock::time_point start_;
   double cpu_;
};

// Runs the program with the arguments, the input on its standard input,
// and returns its whole standard output; the wall time from start to exit
// goes to the run.
std::string runChild(const std::string& program, const std::vector<std::string>& arguments,
                     const std::string& input, Run* run)
{
   std::vector<std::string> command = {program};
   command.insert(command.end(), arguments.begin(), arguments.end());
   const Stopwatch stopwatch;
   PipedChild child = PipedChild::start(command, true);
   // The input is small (one job object), far below a pipe's capacity.
   if (::write(child.input, input.data(), input.size()) != static_cast<ssize_t>(input.size()))
      throw std::runtime_error("cannot write to " + program);
   ::close(child.input);
   child.input = -1;
   std::string output;
   char buffer[4096];
   for (ssize_t n; (n = ::read(child.output, buffer, sizeof(buffer))) > 0;)
      output.append(buffer, static_cast<size_t>(n));
   int status = child.finish();
   stopwatch.stop(run);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(program + " failed");
   return output;
}

// User and system CPU of a process so far.
double processCpuSeconds(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   // The fields after the command name, which is in parentheses: state is
   // the first, utime the 12th and stime the 13th.
   std::istringstream fields(text.substr(text.rfind(')') + 2));
   std::string field;
   double ticks = 0;
   for (int i = 1; i <= 13 && fields >> field; ++i)
      if (i >= 12)
         ticks += std::stod(field);
   return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long statusKilobytes(pid_t pid, const std::string& field)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   for (std::string line; std::getline(status, line);)
      if (line.compare(0, field.size() + 1, field + ":") == 0)
         return std::stol(line.substr(field.size() + 1));
   throw std::runtime_error("no " + field + " for the plugin");
}

std::string bootstrapRequest()
{
   return "{\"messageType\":1,\"requestId\":1,\"version\":{\"major\":2,\"minor\":0,\"patch\":0}}";
}

std::string submitRequest(int index)
{
   return "{\"messageType\":2,\"requestId\":" + std::to_string(100 + index) + ",\"username\":\"" +
          kUser + "\",\"job\":{\"name\":\"bench-" + std::to_string(index) +
          "\",\"command\":\"/bin/true\",\"args\":[\"--round\",\"" + std::to_string(index) +
          "\"],\"container\":{\"image\":\"registry.example/bench:1\"}}}";
}

int messageType(const std::string& message)
{
   core::json::Object object;
   int type = -100;
   if (object.parse(message) || core::json::readObject(object, "messageType", type))
      return -100;
   return type;
}

// The plugin program with its configuration against one fake server: it
// runs from start() until the destructor ends its input.
class Plugin
{
public:
   Plugin(const test::TempDir& directory, const FakeKubernetesApi& fake, const std::string& name)
   {
      const std::string config = directory.file(name + ".conf");
      std::ofstream(config) << "api-url=" << fake.apiUrl() << "\n"
                            << "auth-token=" << fake.options().token << "\n"
                            << "kubernetes-namespace=" << fake.options().namespaceName << "\n"
                            << "fetch-limit=" << kFetchLimit << "\n"
                            << "scratch-path=" << directory.file(name + "-scratch") << "\n"
                            << "profile-config=" << directory.file("no-profiles.conf") << "\n";
      configFile_ = config;
   }

   ~Plugin()
   {
      launcher_.closeInput();
      int status = 0;
      if (!launcher_.waitForExit(&status, std::chrono::seconds(30)))
         std::fprintf(stderr, "the plugin did not stop\n");
   }

   // Starts the program and waits for its answer to the bootstrap request.
   void startAndBootstrap(Run* run)
   {
      const Stopwatch stopwatch;
      if (!launcher_.start(TAVRIND_KUBERNETES_LAUNCHER_PATH, {"--config-file", configFile_}))
         throw std::runtime_error("cannot start the plugin");
      if (!launcher_.send(bootstrapRequest()))
         throw std::runtime_error("the plugin does not read: " + launcher_.stderrText());
      std::string answer;
      if (!launcher_.nextMessage(&answer, std::chrono::minutes(3)) || messageType(answer) != 1)
         throw std::runtime_error("no bootstrap answer: " + answer + "\n" + launcher_.stderrText());
      stopwatch.stop(run);
      run->peakKilobytes = statusKilobytes(launcher_.pid(), "VmHWM");
   }

   test::FakeLauncher& launcher() { return launcher_; }

private:
   std::string configFile_;
   test::FakeLauncher launcher_;
};

Run rebuildByPlugin(const test::TempDir& directory, const FakeKubernetesApi& fake,
                    const std::string& name)
{
   Plugin plugin(directory, fake, name);
   Run run;
   plugin.startAndBootstrap(&run);
   return run;
}

// A child that prints the number of jobs it rebuilt and its peak memory.
Run rebuildByChild(const std::string& program, std::vector<std::string> arguments,
                   const FakeKubernetesApi& fake, int expectedJobs)
{
   for (const std::string& argument :
        {fake.apiUrl(), fake.options().namespaceName, fake.options().token})
      arguments.push_back(argument);
   arguments.push_back(std::to_string(kFetchLimit));
   Run run;
   std::istringstream output(runChild(program, arguments, "", &run));
   int jobs = -1;
   output >> jobs >> run.peakKilobytes >> run.retainedKilobytes;
   if (jobs != expectedJobs)
      throw std::runtime_error(program + " rebuilt " + std::to_string(jobs) + " jobs");
   return run;
}

struct Namespace
{
   size_t jobTextBytes = 0;
   size_t allTextBytes = 0;
};

// 5,000 started jobs of the user, each with its running pod and a Service
// that publishes its one port.
Namespace fill(FakeKubernetesApi& fake)
{
   Namespace filled;
   core::json::Object annotations;
   annotations.insert("user", kUser);
   for (int i = 0; i < kJobs; ++i)
   {
      const std::string name = "bench-" + std::to_string(100000 + i);
      core::json::Object job = test::kubernetes::jobObject(name);
      annotations.insert("name", "bench job " + std::to_string(i));
      if (job.setValueAtPointerPath("/metadata/annotations", annotations))
         throw std::runtime_error("cannot annotate a job");
      const core::json::Object stored = fake.put(Resource::Jobs, job);
      const core::json::Object pod =
         fake.put(Resource::Pods, test::kubernetes::podObject(name + "-x7k2p", name, "Running"));
      const core::json::Object service =
         fake.put(Resource::Services,
                  test::kubernetes::serviceObject(name + "-svc", name, 8080, 30000 + i % 2000));
      const size_t jobBytes = stored.write().size();
      filled.jobTextBytes += jobBytes;
      filled.allTextBytes += jobBytes + pod.write().size() + service.write().size();
   }
   return filled;
}

// The created job as a client would post it again: without the members
// that the server fills in.
std::string postableJob(const core::json::Object& created)
{
   core::json::Object job = created;
   core::json::Object metadata = created.find("metadata")->getValue().getObject();
   for (const char* member : {"name", "uid", "resourceVersion", "creationTimestamp", "namespace"})
      (void)metadata.erase(member); // absent ones are fine
   job.insert("metadata", metadata);
   (void)job.erase("status");
   return job.write();
}

struct Submissions
{
   Run ours;
   Run python;
   double pluginCpuSeconds = 0;
};

Submissions submit(const test::TempDir& directory, const std::string& script)
{
   FakeKubernetesApi fake;
   Submissions runs;
   {
      Plugin plugin(directory, fake, "submit");
      Run started;
      plugin.startAndBootstrap(&started);
      std::string stream;
      for (int i = 0; i < kSubmissions; ++i)
         stream += test::FakeLauncher::frame(submitRequest(i));
      const double pluginCpu = processCpuSeconds(plugin.launcher().pid());
      const Stopwatch stopwatch;
      if (!plugin.launcher().sendRaw(stream))
         throw std::runtime_error("the plugin does not read");
      for (int i = 0; i < kSubmissions; ++i)
      {
         std::string message;
         if (!plugin.launcher().nextMessage(&message, std::chrono::seconds(60)))
            throw std::runtime_error("only " + std::to_string(i) + " submissions were answered");
         if (messageType(message) != 2)
            throw std::runtime_error("a submission was refused: " + message);
      }
      stopwatch.stop(&runs.ours);
      runs.pluginCpuSeconds = processCpuSeconds(plugin.launcher().pid()) - pluginCpu;
   }

   const std::vector<core::json::Object> created = fake.list(Resource::Jobs);
   if (created.size() != static_cast<size_t>(kSubmissions))
      throw std::runtime_error("the fake holds " + std::to_string(created.size()) + " jobs");
   const std::string seconds =
      runChild("python3",
               {script, "post", fake.apiUrl(), fake.options().namespaceName, fake.options().token,
                std::to_string(kSubmissions)},
               postableJob(created.front()), &runs.python);
   // The peer's own timing of its requests, without its start.
   runs.python.seconds = std::stod(seconds);
   return runs;
}

// The rebuild inside a fresh process of this program: the jobs of the
// namespace listed, converted and tracked, as the plugin does at start.
int rebuildInProcess(char** arguments)
{
   namespace impls = job_launcher::impls;
   boost::asio::io_context ioContext;
   auto kubernetesApi = boost::make_shared<impls::kubernetes::KubernetesApi>(
      ioContext, arguments[0], arguments[2], arguments[1], false, "", std::stoul(arguments[3]));
   if (kubernetesApi->initialize())
      return 2;
   auto repository = boost::make_shared<impls::kubernetes::KubernetesJobRepository>();
   auto pruner = boost::make_shared<impls::JobPruner>(
      ioContext, repository, boost::posix_time::hours(24), boost::posix_time::hours(1),
      [](const impls::JobPtr&, const boost::function<void()>& onSuccess,
         const boost::function<void(const core::Error&)>&) { onSuccess(); });
   // The bench's jobs need neither standard input nor a Service.
   impls::kubernetes::RebuiltJobFollowUp followUp;
   followUp.whenRunning = [](const impls::JobPtr&, const impls::kubernetes::JobFollowUpNeeds&) {};
   followUp.now = followUp.whenRunning;
   core::Error error =
      impls::kubernetes::rebuildJobs(*kubernetesApi, *repository, *pruner, followUp);
   if (error)
   {
      std::fprintf(stderr, "%s\n", error.asString().c_str());
      return 3;
   }
   // What stays once the lists are gone: the tracked jobs, with the free
   // heap handed back first so that only live memory counts.
   ::malloc_trim(0);
   std::printf("%zu %ld %ld\n", repository->getJobs("*").size(),
               statusKilobytes(::getpid(), "VmHWM"), statusKilobytes(::getpid(), "VmRSS"));
   return 0;
}

void printRow(const std::string& what, const std::string& ours, const std::string& python,
              const std::string& ratio)
{
   std::printf("| %-56s | %10s | %10s | %7s |\n", what.c_str(), ours.c_str(), python.c_str(),
               ratio.c_str());
}

// Median of each measure over the rounds.
struct Medians
{
   double seconds = 0;
   double peakKilobytes = 0;
   double retainedKilobytes = 0;
   double fakeCpuSeconds = 0;
};

Medians medians(const std::vector<Run>& runs)
{
   std::vector<double> seconds, peaks, retained, cpu;
   for (const Run& run : runs)
   {
      seconds.push_back(run.seconds);
      peaks.push_back(static_cast<double>(run.peakKilobytes));
      retained.push_back(static_cast<double>(run.retainedKilobytes));
      cpu.push_back(run.fakeCpuSeconds);
   }
   return Medians{median(seconds), median(peaks), median(retained), median(cpu)};
}

} // anonymous namespace

int main(int argc, char** argv)
{
   if (argc == 6 && std::string(argv[1]) == "--rebuild-in-process")
      return rebuildInProcess(argv + 2);

   ::signal(SIGPIPE, SIG_IGN);
   try
   {
      test::TempDir directory;
      const std::string script = directory.file("peer.py");
      std::ofstream(script) << kPythonPeer;

      FakeKubernetesApi empty;
      FakeKubernetesApi full;
      const Namespace filled = fill(full);

      const std::string self = "/proc/self/exe";
      std::vector<Run> plugin, pluginEmpty, inProcess, inProcessEmpty, python, pythonEmpty, fetch;
      for (int round = 0; round < kRebuildRounds; ++round)
      {
         const std::string name = "rebuild-" + std::to_string(round);
         plugin.push_back(rebuildByPlugin(directory, full, name));
         inProcess.push_back(rebuildByChild(self, {"--rebuild-in-process"}, full, kJobs));
         python.push_back(rebuildByChild("python3", {script, "rebuild"}, full, kJobs));
         fetch.push_back(rebuildByChild("python3", {script, "fetch"}, full, 0));
         pluginEmpty.push_back(rebuildByPlugin(directory, empty, name + "-empty"));
         inProcessEmpty.push_back(rebuildByChild(self, {"--rebuild-in-process"}, empty, 0));
         pythonEmpty.push_back(rebuildByChild("python3", {script, "rebuild"}, empty, 0));
      }
      const Submissions submissions = submit(directory, script);

      const Medians ours = medians(plugin), oursBase = medians(pluginEmpty);
      const Medians tracked = medians(inProcess), trackedBase = medians(inProcessEmpty);
      const Medians peer = medians(python), peerBase = medians(pythonEmpty), pages = medians(fetch);
      const double ourGrowth = (ours.peakKilobytes - oursBase.peakKilobytes) / kJobs;
      const double peerGrowth = (peer.peakKilobytes - peerBase.peakKilobytes) / kJobs;
      const double jobText = filled.jobTextBytes / 1024.0 / kJobs;
      const double allText = filled.allTextBytes / 1024.0 / kJobs;

      std::printf("Start-up rebuild of %d jobs, each with its pod and Service (%.0f MB of JSON, "
                  "pages of %d), "
                  "median of %d rounds; %d submissions\n\n",
                  kJobs, filled.allTextBytes / 1e6, kFetchLimit, kRebuildRounds, kSubmissions);
      printRow("what", "ours", "python3", "ratio");
      std::printf("|%s|%s|%s|%s|\n", std::string(58, '-').c_str(), std::string(12, '-').c_str(),
                  std::string(12, '-').c_str(), std::string(9, '-').c_str());
      printRow("rebuild: start to bootstrap answer / to exit (s)", format("%.2f", ours.seconds),
               format("%.2f", peer.seconds), format("%.2f", peer.seconds / ours.seconds));
      printRow("  fake server's CPU meanwhile (s)", format("%.2f", ours.fakeCpuSeconds),
               format("%.2f", peer.fakeCpuSeconds), "");
      printRow("  the same pages fetched unparsed (python3) (s)", "", format("%.2f", pages.seconds),
               "");
      const double ourClient = ours.seconds - ours.fakeCpuSeconds,
                   peerClient = peer.seconds - peer.fakeCpuSeconds;
      printRow("  time less the fake server's CPU (s)", format("%.2f", ourClient),
               format("%.2f", peerClient), format("%.2f", peerClient / ourClient));
      printRow("  the same, empty namespace (s)", format("%.3f", oursBase.seconds),
               format("%.3f", peerBase.seconds),
               format("%.2f", peerBase.seconds / oursBase.seconds));
      printRow("peak memory (MB)", format("%.1f", ours.peakKilobytes / 1024),
               format("%.1f", peer.peakKilobytes / 1024),
               format("%.2f", peer.peakKilobytes / ours.peakKilobytes));
      printRow("  empty namespace (MB)", format("%.1f", oursBase.peakKilobytes / 1024),
               format("%.1f", peerBase.peakKilobytes / 1024), "");
      printRow("  growth per job (KB)", format("%.1f", ourGrowth), format("%.1f", peerGrowth),
               format("%.2f", peerGrowth / ourGrowth));
      printRow("  growth per job beyond the job object's text (KB)",
               format("%.1f", ourGrowth - jobText), format("%.1f", peerGrowth - jobText), "");
      printRow("  beyond the job, pod and Service texts (KB)", format("%.1f", ourGrowth - allText),
               format("%.1f", peerGrowth - allText), "");
      // Only a rebuild inside this program can hand its free heap back
      // before measuring; python3 keeps what it has freed, so its resident
      // size stays its peak and gives no figure.
      printRow("resident per tracked job after the rebuild (KB)",
               format("%.1f", (tracked.retainedKilobytes - trackedBase.retainedKilobytes) / kJobs),
               "", "");
      printRow("submissions per second", format("%.0f", kSubmissions / submissions.ours.seconds),
               format("%.0f", kSubmissions / submissions.python.seconds),
               format("%.2f", submissions.python.seconds / submissions.ours.seconds));
      printRow("  fake server's CPU share of the time",
               format("%.2f", submissions.ours.fakeCpuSeconds / submissions.ours.seconds),
               format("%.2f", submissions.python.fakeCpuSeconds / submissions.python.seconds), "");
      printRow("  plugin's CPU per submission (us)",
               format("%.0f", submissions.pluginCpuSeconds / kSubmissions * 1e6), "", "");
      std::printf("\nJSON text per job: job %.1f KB, job + pod + Service %.1f KB\n", jobText,
                  allText);
      return 0;
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "plugin bench: %s\n", e.what());
      return 1;
   }
}
