/*
 * The Kubernetes plugin at start and under submissions, against the fake
 * Kubernetes API server in this process, each measured beside python3
 * (standard library only) in the same run:
 *
 * - Start-up rebuild: the namespace holds 5,000 jobs, each with its pod and
 *   its Service, made from the full fixture objects. The list pages are
 *   served from memory by a replay server (each captured from the fake once,
 *   in a first round that is not counted), so that the clients' own work is
 *   what is measured. The plugin program is started with a configuration
 *   against it and timed until it answers the launcher's bootstrap request;
 *   its CPU (/proc/<pid>/stat), peak memory (VmHWM) and resident size
 *   (VmRSS) are read at that moment. The same run against an empty
 *   namespace gives the base, so that the memory per tracked job beyond the
 *   JSON text of its objects can be told. python3 makes the same paged lists (limit and continue) with urllib
 *   and json and builds a dictionary per job; its CPU is the child's rusage
 *   and its peak memory its own VmHWM. Rounds alternate between the two.
 * - Re-lists: the plugin against the same 5,000 jobs while every pod watch
 *   it opens ends at once with a 410 (Gone) error event, so that it lists
 *   the pods again after each back-off, for 60 s; its resident size then.
 * - Submissions: 1,000 submit requests written to the plugin one after
 *   another (each once the last is answered), beside python3 making the same
 *   1,000 POSTs of the job object that the plugin created one after another;
 *   and 1,000 written to the plugin at once, timed until the 1,000th
 *   job-state response; then 1,000 one after another to a plugin with the
 *   smallest thread pool it accepts, which tells what the hand-offs between
 *   pool threads cost.
 * - Bursts over plain HTTP and TLS: 200 submit requests and a cluster
 *   information request behind them, written at once, timed until the last
 *   job-state response and until the cluster information, in interleaved
 *   rounds.
 * - A followed pod log of 256 MiB (text lines, some of them with
 *   multi-byte characters, in chunks of about 64 KiB) streamed to the
 *   launcher as output messages, over plain HTTP and over TLS: the plugin's
 *   CPU per GB beside python3 reading the same stream (decoding with
 *   replacement, cutting pieces of at most 1 MiB and writing length-prefixed
 *   JSON frames to a pipe) and curl reading it into /dev/null, in
 *   interleaved rounds.
 * - A launcher that stalls (--stall [plugin program]): the launcher stops
 *   reading for 30 s right after it asks for a followed log of 120 MB; the
 *   plugin's resident growth over the stall, and then the time to take the
 *   whole log. Then 12 running jobs, each with its followed log of 40 MB
 *   and its resource use sampled every second, while the launcher stops
 *   reading for 30 s right after it asks for them all: the plugin's
 *   resident growth over that stall, against the bound the README states
 *   for it. A second program (another build of the plugin, for example the
 *   one before a change) is measured in the same run beside it.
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
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/json/Json.hpp>
#include <shared_core/json/JsonHeap.hpp>

#include <core/Base64.hpp>

#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/kubernetes/api/JobsRebuild.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>

#include <test_support/FakeLauncher.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/http/HttpTestServer.hpp>
#include <test_support/http/TestPki.hpp>
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "LogStreamServer.hpp"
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
constexpr int kBurst = 200;
constexpr int kBurstRounds = 3;
constexpr auto kRelistTime = std::chrono::seconds(60);
constexpr std::size_t kLogChunkBytes = std::size_t(64) * 1024;
constexpr std::size_t kLogBytes = std::size_t(256) * 1024 * 1024;
constexpr int kStreamRounds = 3;
constexpr std::size_t kStallLogBytes = std::size_t(120) * 1000 * 1000;
constexpr auto kStallTime = std::chrono::seconds(30);
constexpr int kStalledStreams = 12;
constexpr std::size_t kStalledStreamLogBytes = std::size_t(40) * 1000 * 1000;
const char* const kLogJob = "bench-log";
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
elif mode == "stream":
    import codecs, http.client, ssl, struct, urllib.parse
    pod, cafile = sys.argv[5:7]
    parts = urllib.parse.urlsplit(url)
    if parts.scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        connection = http.client.HTTPSConnection(parts.hostname, parts.port, context=context)
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port)
    connection.request("GET", parts.path + "api/v1/namespaces/%s/pods/%s/log?follow=true"
                       % (namespace, pod), headers=headers)
    reply = connection.getresponse()
    # The launcher's side of the plugin's work: the text decoded with
    # replacement, cut into pieces of at most 1 MiB, each one a
    # length-prefixed JSON frame on standard output.
    decoder = codecs.getincrementaldecoder("utf-8")("replace")
    out = sys.stdout.buffer
    # Read in pieces of the server's chunk size, what the plugin gets from
    # each read of the socket.
    piece, sequence = 1 << 20, 0
    while True:
        data = reply.read(1 << 16)
        text = decoder.decode(data, final=not data)
        for start in range(0, len(text), piece):
            sequence += 1
            frame = json.dumps({"messageType": 5, "requestId": 7, "responseId": sequence,
                                "seqId": sequence, "output": text[start:start + piece],
                                "outputType": 2, "complete": False},
                               ensure_ascii=False).encode()
            out.write(struct.pack(">I", len(frame)) + frame)
        if not data:
            break
    out.flush()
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
   // The CPU of the measured client itself: the plugin's from /proc, a
   // child's from its rusage.
   double cpuSeconds = 0;
   long peakKilobytes = 0;
   // Resident after the rebuild: of the plugin at its bootstrap answer, of
   // the rebuild inside this program once its free heap is handed back.
   long retainedKilobytes = 0;
   // CPU time of this process meanwhile: the server's thread (the replay
   // server, or the fake), which is all that runs here while a client is
   // measured.
   double serverCpuSeconds = 0;
   // The plugin's page faults up to its bootstrap answer.
   long faults = 0;
   // The rebuild inside this program: how long handing its free heap back
   // took once the lists were gone.
   double trimSeconds = 0;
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

// Measures the server's CPU and the wall time of one client's run.
class Stopwatch
{
public:
   Stopwatch() : start_(Clock::now()), cpu_(ownCpuSeconds()) {}

   void stop(Run* run) const
   {
      run->seconds = std::chrono::duration<double>(Clock::now() - start_).count();
      run->serverCpuSeconds = ownCpuSeconds() - cpu_;
   }

private:
   Clock::time_point start_;
   double cpu_;
};

double cpuSecondsOf(const rusage& usage)
{
   return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
          usage.ru_stime.tv_usec / 1e6;
}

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
   rusage usage{};
   int status = child.finish(&usage);
   stopwatch.stop(run);
   run->cpuSeconds = cpuSecondsOf(usage);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(program + " failed");
   return output;
}

// Runs the command with nothing on its standard input and drops its
// standard output as it comes (a pipe, as the launcher's); returns the
// number of bytes it wrote, with its CPU and wall time in the run.
std::size_t drainChild(const std::vector<std::string>& command, Run* run)
{
   const Stopwatch stopwatch;
   PipedChild child = PipedChild::start(command, true);
   ::close(child.input);
   child.input = -1;
   std::vector<char> buffer(std::size_t(1) << 16);
   std::size_t bytes = 0;
   for (ssize_t n; (n = ::read(child.output, buffer.data(), buffer.size())) > 0;)
      bytes += static_cast<std::size_t>(n);
   rusage usage{};
   int status = child.finish(&usage);
   stopwatch.stop(run);
   run->cpuSeconds = cpuSecondsOf(usage);
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error(command.front() + " failed");
   return bytes;
}

// The fields of /proc/<pid>/stat after the command name, which is in
// parentheses: state is the first (index 0).
std::vector<std::string> statFields(pid_t pid)
{
   std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
   std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
   std::istringstream stream(text.substr(text.rfind(')') + 2));
   std::vector<std::string> fields;
   for (std::string field; stream >> field;)
      fields.push_back(field);
   if (fields.size() < 13)
      throw std::runtime_error("no stat for the plugin");
   return fields;
}

// User and system CPU of a process so far.
double processCpuSeconds(pid_t pid)
{
   const std::vector<std::string> fields = statFields(pid);
   return (std::stod(fields[11]) + std::stod(fields[12])) /
          static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Page faults of a process so far, minor and major.
long processFaults(pid_t pid)
{
   const std::vector<std::string> fields = statFields(pid);
   return std::stol(fields[7]) + std::stol(fields[9]);
}

long statusKilobytes(pid_t pid, const std::string& field)
{
   std::ifstream status("/proc/" + std::to_string(pid) + "/status");
   for (std::string line; std::getline(status, line);)
      if (line.compare(0, field.size() + 1, field + ":") == 0)
         return std::stol(line.substr(field.size() + 1));
   throw std::runtime_error("no " + field + " for the plugin");
}

// Where a client finds the API server: the URL, the token and the
// namespace, and over TLS the certificate authority to trust (base64 of PEM).
struct Endpoint
{
   std::string url;
   std::string token;
   std::string namespaceName;
   std::string certificateAuthority;
};

Endpoint endpointOf(const FakeKubernetesApi& fake)
{
   return Endpoint{fake.apiUrl(), fake.options().token, fake.options().namespaceName, ""};
}

// Serves the list pages of one fake server from memory, so that what is
// measured is the clients' own work and not the fake building each page:
// the first request for a target goes on to the fake and its whole answer is
// kept (the capture), every later one gets the kept bytes. Watches are
// answered 404, which the plugin's watcher takes as a failed watch to try
// again later, so that no stream holds the server; with podWatchesGone,
// every pod watch is answered with a 410 (Gone) error event instead, after
// which the plugin lists the pods again. Requests are answered one at a time
// on the HTTP test server's thread; pages_ and podLists_ are guarded by
// mutex_.
class ReplayServer
{
public:
   explicit ReplayServer(FakeKubernetesApi& fake, bool podWatchesGone = false)
      : fake_(endpointOf(fake)), fakePort_(fake.server().port()), podWatchesGone_(podWatchesGone)
   {
      server_.setHandler([this](const test::http::RecordedRequest& request,
                                const std::shared_ptr<test::http::ResponseStream>& stream) {
         stream->play(test::http::Reply::raw(answer(request)));
      });
   }

   Endpoint endpoint() const
   {
      Endpoint replay = fake_;
      replay.url = server_.url("/");
      return replay;
   }

   // The first pages of pod lists served so far.
   int podLists()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return podLists_;
   }

private:
   std::string answer(const test::http::RecordedRequest& request)
   {
      const bool pods = request.target.find("/pods") != std::string::npos;
      if (request.hasQuery("watch") && pods && podWatchesGone_)
      {
         const std::string event =
            "{\"type\":\"ERROR\",\"object\":{\"kind\":\"Status\",\"apiVersion\":\"v1\","
            "\"status\":\"Failure\",\"message\":\"too old resource version\","
            "\"reason\":\"Expired\",\"code\":410}}\n";
         return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
                "chunked\r\nConnection: close\r\n\r\n" +
                hex(event.size()) + "\r\n" + event + "\r\n0\r\n\r\n";
      }
      if (request.hasQuery("watch"))
         return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      std::lock_guard<std::mutex> lock(mutex_);
      if (pods && !request.hasQuery("continue"))
         ++podLists_;
      auto page = pages_.find(request.target);
      if (page == pages_.end())
         page = pages_.emplace(request.target, fetch(request)).first;
      return page->second;
   }

   // The fake's whole answer to the same request.
   std::string fetch(const test::http::RecordedRequest& request) const
   {
      boost::asio::io_context ioContext;
      boost::asio::ip::tcp::socket socket(ioContext);
      socket.connect({boost::asio::ip::make_address("127.0.0.1"), fakePort_});
      const std::string head =
         request.method + " " + request.target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + request.header("Authorization") +
         "\r\nConnection: close\r\n\r\n";
      boost::asio::write(socket, boost::asio::buffer(head));
      std::string answer;
      boost::system::error_code end;
      boost::asio::read(socket, boost::asio::dynamic_buffer(answer), end);
      if (end != boost::asio::error::eof)
         throw std::runtime_error("the fake did not answer " + request.target);
      return answer;
   }

   static std::string hex(size_t value)
   {
      char text[32];
      std::snprintf(text, sizeof(text), "%zx", value);
      return text;
   }

public:
   unsigned short port() const { return server_.port(); }

private:
   const Endpoint fake_;
   const unsigned short fakePort_;
   const bool podWatchesGone_;
   std::mutex mutex_;
   std::map<std::string, std::string> pages_;
   int podLists_ = 0;
   // Last, so that it stops before the pages go.
   test::http::HttpTestServer server_;
};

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

std::string clusterInfoRequest(int index)
{
   return "{\"messageType\":9,\"requestId\":" + std::to_string(100 + index) + ",\"username\":\"" +
          kUser + "\",\"requestUsername\":\"" + kUser + "\"}";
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
// runs from start() until the destructor ends its input. A thread pool size
// of 0 leaves the plugin's default.
class Plugin
{
public:
   Plugin(const test::TempDir& directory, const Endpoint& endpoint, const std::string& name,
          int threadPoolSize = 0, const std::string& program = TAVRIND_KUBERNETES_LAUNCHER_PATH)
      : program_(program)
   {
      const std::string config = directory.file(name + ".conf");
      std::ofstream file(config);
      file << "api-url=" << endpoint.url << "\n"
           << "auth-token=" << endpoint.token << "\n"
           << "kubernetes-namespace=" << endpoint.namespaceName << "\n"
           << "fetch-limit=" << kFetchLimit << "\n"
           << "scratch-path=" << directory.file(name + "-scratch") << "\n"
           << "profile-config=" << directory.file("no-profiles.conf") << "\n";
      if (threadPoolSize > 0)
         file << "thread-pool-size=" << threadPoolSize << "\n";
      if (!endpoint.certificateAuthority.empty())
         file << "certificate-authority=" << endpoint.certificateAuthority << "\n";
      configFile_ = config;
   }

   ~Plugin()
   {
      launcher_.closeInput();
      int status = 0;
      if (!launcher_.waitForExit(&status, std::chrono::seconds(30)))
         std::fprintf(stderr, "the plugin did not stop\n");
   }

   // Starts the program, with the "NAME=value" texts added to its
   // environment, and waits for its answer to the bootstrap request.
   void startAndBootstrap(Run* run, const std::vector<std::string>& environment = {})
   {
      const Stopwatch stopwatch;
      if (!launcher_.start(program_, {"--config-file", configFile_}, environment))
         throw std::runtime_error("cannot start the plugin");
      if (!launcher_.send(bootstrapRequest()))
         throw std::runtime_error("the plugin does not read: " + launcher_.stderrText());
      std::string answer;
      if (!launcher_.nextMessage(&answer, std::chrono::minutes(3)) || messageType(answer) != 1)
         throw std::runtime_error("no bootstrap answer: " + answer + "\n" + launcher_.stderrText());
      stopwatch.stop(run);
      run->cpuSeconds = processCpuSeconds(launcher_.pid());
      run->faults = processFaults(launcher_.pid());
      run->peakKilobytes = statusKilobytes(launcher_.pid(), "VmHWM");
      run->retainedKilobytes = residentKilobytes();
   }

   long residentKilobytes() const { return statusKilobytes(launcher_.pid(), "VmRSS"); }

   test::FakeLauncher& launcher() { return launcher_; }

private:
   const std::string program_;
   std::string configFile_;
   test::FakeLauncher launcher_;
};

Run rebuildByPlugin(const test::TempDir& directory, const Endpoint& endpoint,
                    const std::string& name)
{
   Plugin plugin(directory, endpoint, name);
   Run run;
   plugin.startAndBootstrap(&run);
   return run;
}

// A child that prints the number of jobs it rebuilt and its peak memory.
Run rebuildByChild(const std::string& program, std::vector<std::string> arguments,
                   const Endpoint& endpoint, int expectedJobs)
{
   for (const std::string& argument : {endpoint.url, endpoint.namespaceName, endpoint.token})
      arguments.push_back(argument);
   arguments.push_back(std::to_string(kFetchLimit));
   Run run;
   std::istringstream output(runChild(program, arguments, "", &run));
   int jobs = -1;
   output >> jobs >> run.peakKilobytes >> run.retainedKilobytes >> run.trimSeconds;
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

// What a burst written to the plugin at once took: `count` submissions,
// then a cluster-information request, which needs no API call.
struct Burst
{
   // To the last submission's answer, with the server's CPU meanwhile.
   Run submissions;
   double clusterInfoSeconds = 0;
   double pluginCpuSeconds = 0;
};

Burst sendBurst(Plugin& plugin, int count)
{
   std::string stream;
   for (int i = 0; i < count; ++i)
      stream += test::FakeLauncher::frame(submitRequest(i));
   stream += test::FakeLauncher::frame(clusterInfoRequest(count));

   Burst burst;
   const double pluginCpu = processCpuSeconds(plugin.launcher().pid());
   const Stopwatch stopwatch;
   const Clock::time_point start = Clock::now();
   if (!plugin.launcher().sendRaw(stream))
      throw std::runtime_error("the plugin does not read");
   int answered = 0;
   bool informed = false;
   while (answered < count || !informed)
   {
      std::string message;
      if (!plugin.launcher().nextMessage(&message, std::chrono::seconds(60)))
         throw std::runtime_error("only " + std::to_string(answered) +
                                  " submissions were answered");
      const int type = messageType(message);
      if (type == 2 && ++answered == count)
         stopwatch.stop(&burst.submissions);
      else if (type == 8)
      {
         informed = true;
         burst.clusterInfoSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      }
      else if (type != 2)
         throw std::runtime_error("a request was refused: " + message);
   }
   burst.pluginCpuSeconds = processCpuSeconds(plugin.launcher().pid()) - pluginCpu;
   return burst;
}

// `count` submissions written one after another, each once the one before
// it is answered, as python3 makes its POSTs; numbered from `first`.
Run sendOneAfterAnother(Plugin& plugin, int first, int count)
{
   Run run;
   const double pluginCpu = processCpuSeconds(plugin.launcher().pid());
   const Stopwatch stopwatch;
   for (int i = first; i < first + count; ++i)
   {
      std::string message;
      if (!plugin.launcher().send(submitRequest(i)))
         throw std::runtime_error("the plugin does not read");
      if (!plugin.launcher().nextMessage(&message, std::chrono::seconds(60)))
         throw std::runtime_error("submission " + std::to_string(i) + " was not answered");
      if (messageType(message) != 2)
         throw std::runtime_error("a request was refused: " + message);
   }
   stopwatch.stop(&run);
   run.cpuSeconds = processCpuSeconds(plugin.launcher().pid()) - pluginCpu;
   return run;
}

struct Submissions
{
   Burst ours;
   Run oursOneAfterAnother;
   // The same with the smallest thread pool the plugin accepts: what the
   // hand-offs between pool threads cost.
   Run oursOneAfterAnotherOnTwoThreads;
   Run python;
};

// The smallest thread pool the plugin accepts.
constexpr int kSmallestThreadPool = 2;

Submissions submit(const test::TempDir& directory, const std::string& script)
{
   FakeKubernetesApi fake;
   Submissions runs;
   {
      Plugin plugin(directory, endpointOf(fake), "submit");
      Run started;
      plugin.startAndBootstrap(&started);
      runs.ours = sendBurst(plugin, kSubmissions);
      // Numbered after the burst and its cluster-information request.
      runs.oursOneAfterAnother = sendOneAfterAnother(plugin, kSubmissions + 1, kSubmissions);
   }
   {
      Plugin plugin(directory, endpointOf(fake), "submit-small-pool", kSmallestThreadPool);
      Run started;
      plugin.startAndBootstrap(&started);
      runs.oursOneAfterAnotherOnTwoThreads =
         sendOneAfterAnother(plugin, 2 * kSubmissions + 1, kSubmissions);
   }

   const std::vector<core::json::Object> created = fake.list(Resource::Jobs);
   if (created.size() != static_cast<size_t>(3 * kSubmissions))
      throw std::runtime_error("the fake holds " + std::to_string(created.size()) + " jobs");
   const std::string seconds =
      runChild(kSystemPython,
               {script, "post", fake.apiUrl(), fake.options().namespaceName, fake.options().token,
                std::to_string(kSubmissions)},
               postableJob(created.front()), &runs.python);
   // The peer's own timing of its requests, without its start.
   runs.python.seconds = std::stod(seconds);
   return runs;
}

// The plugin's resident size once it has rebuilt the namespace and then
// listed its pods again and again for kRelistTime, with the number of pod
// lists it made meanwhile.
struct Relists
{
   long residentKilobytes = 0;
   // Sampled meanwhile, from the first list's end on: the lowest is what
   // stays between lists, the highest what a list and its trim leave.
   long lowestKilobytes = 0;
   long highestKilobytes = 0;
   int podLists = 0;
};

// How often the resident size is sampled during the re-lists, and from when.
constexpr auto kRelistSampling = std::chrono::milliseconds(250);
constexpr auto kRelistSamplingFrom = std::chrono::seconds(10);

Relists relistPods(const test::TempDir& directory, FakeKubernetesApi& fake)
{
   ReplayServer replay(fake, true);
   Plugin plugin(directory, replay.endpoint(), "relist");
   Run started;
   plugin.startAndBootstrap(&started);
   const int listsAtStart = replay.podLists();
   const Clock::time_point start = Clock::now();
   Relists relists;
   std::this_thread::sleep_for(kRelistSamplingFrom);
   relists.lowestKilobytes = relists.highestKilobytes = plugin.residentKilobytes();
   while (Clock::now() - start < kRelistTime)
   {
      std::this_thread::sleep_for(kRelistSampling);
      const long resident = plugin.residentKilobytes();
      relists.lowestKilobytes = std::min(relists.lowestKilobytes, resident);
      relists.highestKilobytes = std::max(relists.highestKilobytes, resident);
   }
   relists.residentKilobytes = plugin.residentKilobytes();
   relists.podLists = replay.podLists() - listsAtStart;
   return relists;
}

// One burst of kBurst submissions against a fake of its own, over plain HTTP
// or over TLS with the fake's certificate authority configured.
Burst burstAgainstFake(const test::TempDir& directory, bool tls, int round)
{
   test::kubernetes::FakeKubernetesOptions options;
   if (tls)
   {
      options.tls = true;
      options.identity = test::http::TestPki::shared().server();
   }
   FakeKubernetesApi fake(options);
   Endpoint endpoint = endpointOf(fake);
   if (tls &&
       core::base64::encode(test::http::TestPki::shared().caPem(), &endpoint.certificateAuthority))
      throw std::runtime_error("cannot encode the certificate authority");
   Plugin plugin(directory, endpoint,
                 std::string(tls ? "burst-tls-" : "burst-") + std::to_string(round));
   Run started;
   plugin.startAndBootstrap(&started);
   return sendBurst(plugin, kBurst);
}

// Whole log lines, about kLogChunkBytes of them: ASCII, but for a two- and
// a three-byte character in one line of 64, as a program's log may have.
std::string logChunk()
{
   std::string chunk;
   for (int line = 0; chunk.size() + 160 < kLogChunkBytes; ++line)
      chunk += "2026-12-16T11:00:00." + std::to_string(100000 + line) + "Z INFO worker " +
               std::to_string(line % 17) + ": processed item " + std::to_string(line * 7919) +
               (line % 64 == 0 ? " in 12 ms, \xc3\xa9tat ok \xe2\x86\x92 next batch\n"
                               : " in 12 ms, state ok, next batch\n");
   return chunk;
}

// A stream request of the type (6 output, 7 resource use) for the job.
std::string streamRequest(int type, int requestId, const std::string& job)
{
   return "{\"messageType\":" + std::to_string(type) +
          ",\"requestId\":" + std::to_string(requestId) + ",\"username\":\"" + kUser +
          "\",\"requestUsername\":\"" + kUser + "\",\"encodedJobId\":\"" + job + "\",\"jobId\":\"" +
          job + "\",\"cancel\":false}";
}

std::string outputRequest()
{
   return streamRequest(6, 900, kLogJob);
}

// How long the output may stop before a round gives up: heartbeats go on
// meanwhile and do not count.
constexpr auto kOutputSilence = std::chrono::seconds(120);

// The end of the plugin's standard error that a failed round reports: the
// failed watches of the replay server fill the rest.
constexpr std::size_t kReportedErrorBytes = 8192;

// What a round that failed on the plugin's output reports: the plugin's own
// account of it.
std::runtime_error outputFailure(Plugin& plugin, const std::string& what)
{
   const std::string errors = plugin.launcher().stderrText();
   return std::runtime_error(
      what + "; the end of the plugin's standard error:\n" +
      errors.substr(errors.size() - std::min(errors.size(), kReportedErrorBytes)));
}

// Takes output messages up to the one that completes the output, passing
// over heartbeats; their text must add up to the whole log.
void receiveWholeLog(Plugin& plugin, std::size_t logBytes)
{
   std::size_t received = 0;
   Clock::time_point lastOutput = Clock::now();
   for (bool complete = false; !complete;)
   {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         lastOutput + kOutputSilence - Clock::now());
      std::string message;
      if (left.count() <= 0 || !plugin.launcher().nextMessage(&message, left))
         throw outputFailure(plugin,
                             "the output stopped after " + std::to_string(received) + " bytes");
      // Heartbeats go on between the output messages, while the launcher
      // stalls too.
      if (messageType(message) == 0)
         continue;
      core::json::Object object;
      std::string output;
      if (object.parse(message) || messageType(message) != 5 ||
          core::json::readObject(object, "output", std::string(), output) ||
          core::json::readObject(object, "complete", complete))
         throw outputFailure(plugin, "not an output message: " + message.substr(0, 200));
      received += output.size();
      lastOutput = Clock::now();
   }
   if (received != logBytes)
      throw outputFailure(plugin, "the plugin sent " + std::to_string(received) + " of " +
                                     std::to_string(logBytes) + " bytes of output");
}

void requestOutput(Plugin& plugin)
{
   if (!plugin.launcher().send(outputRequest()))
      throw std::runtime_error("the plugin does not read");
}

// The plugin's CPU from its output request to the output message that
// completes it.
Run streamByPlugin(Plugin& plugin, std::size_t logBytes)
{
   Run run;
   const double cpu = processCpuSeconds(plugin.launcher().pid());
   const Stopwatch stopwatch;
   requestOutput(plugin);
   receiveWholeLog(plugin, logBytes);
   stopwatch.stop(&run);
   run.cpuSeconds = processCpuSeconds(plugin.launcher().pid()) - cpu;
   return run;
}

// One round of the followed log over plain HTTP or TLS: the plugin, python3
// and curl each read the same stream from the same front server.
struct StreamRound
{
   Run plugin;
   Run python;
   Run curl;
   std::size_t bytes = 0;
};

// The launcher's user's job with its running pod, whose name it gives, and
// no ports to publish: nothing but the log (and the metrics) is asked of the
// server.
std::string putLogJob(FakeKubernetesApi& fake, const std::string& name = kLogJob)
{
   core::json::Object job = test::kubernetes::jobObject(name);
   core::json::Object annotations;
   annotations.insert("user", kUser);
   annotations.insert("name", "bench log");
   if (job.setValueAtPointerPath("/spec/template/metadata/annotations", annotations))
      throw std::runtime_error("cannot annotate a job");
   fake.put(Resource::Jobs, job);
   const std::string pod = name + "-x7k2p";
   fake.put(Resource::Pods, test::kubernetes::podObject(pod, name, "Running"));
   return pod;
}

StreamRound streamRound(const test::TempDir& directory, const std::string& script, bool tls,
                        int round)
{
   FakeKubernetesApi fake;
   const std::string pod = putLogJob(fake);
   ReplayServer replay(fake);
   const test::http::TestPki& pki = test::http::TestPki::shared();
   const std::string chunk = logChunk();
   LogStreamServer front(chunk, kLogBytes / chunk.size(), replay.port(),
                         tls ? pki.server().certificateFile : "", tls ? pki.server().keyFile : "");
   Endpoint endpoint = endpointOf(fake);
   endpoint.url = front.url();
   if (tls && core::base64::encode(pki.caPem(), &endpoint.certificateAuthority))
      throw std::runtime_error("cannot encode the certificate authority");

   StreamRound result;
   result.bytes = front.logBytes();
   {
      Plugin plugin(directory, endpoint,
                    std::string(tls ? "stream-tls-" : "stream-") + std::to_string(round));
      Run started;
      plugin.startAndBootstrap(&started);
      result.plugin = streamByPlugin(plugin, result.bytes);
   }
   const std::string caFile = tls ? pki.caFile() : "";
   drainChild({kSystemPython, script, "stream", endpoint.url, endpoint.namespaceName,
               endpoint.token, pod, caFile},
              &result.python);
   std::vector<std::string> curl = {
      "curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Authorization: Bearer " + endpoint.token};
   if (tls)
      curl.insert(curl.end(), {"--cacert", caFile});
   curl.push_back(endpoint.url + "api/v1/namespaces/" + endpoint.namespaceName + "/pods/" + pod +
                  "/log?follow=true");
   drainChild(curl, &result.curl);
   return result;
}

// How much the plugin grew over a stall: its resident size and its peak.
struct StallGrowth
{
   long growthKilobytes = 0;
   long peakGrowthKilobytes = 0;
};

// How both stall rounds begin: the plugin against the fake's jobs, each
// followed log served as logBytes of the bench's chunk, started and
// bootstrapped, and its launcher reading no more. The plugin's warnings and
// errors go to its standard error, which a round that fails reports: the
// system log may be missing here.
class StalledLauncher
{
public:
   StalledLauncher(FakeKubernetesApi& fake, std::size_t logBytes, const test::TempDir& directory,
                   const std::string& name, const std::string& program)
      : replay_(fake), chunk_(logChunk()), front_(chunk_, logBytes / chunk_.size(), replay_.port()),
        plugin_(directory, endpointBehind(fake, front_), name, 0, program)
   {
      const std::string logging = directory.file(name + "-logging.conf");
      std::ofstream(logging) << "[*]\nlogger-type=stderr\nlog-level=warn\n";
      Run started;
      plugin_.startAndBootstrap(&started, {"TV_LOG_CONF_FILE=" + logging});
      resident_ = plugin_.residentKilobytes();
      peak_ = statusKilobytes(plugin_.launcher().pid(), "VmHWM");
      plugin_.launcher().pauseOutput();
   }

   Plugin& plugin() { return plugin_; }

   std::size_t logBytes() const { return front_.logBytes(); }

   // Lets the stall last kStallTime, and measures the plugin's growth over
   // it from the bootstrap answer.
   StallGrowth waitOut()
   {
      std::this_thread::sleep_for(kStallTime);
      StallGrowth growth;
      growth.growthKilobytes = plugin_.residentKilobytes() - resident_;
      growth.peakGrowthKilobytes = statusKilobytes(plugin_.launcher().pid(), "VmHWM") - peak_;
      return growth;
   }

private:
   static Endpoint endpointBehind(const FakeKubernetesApi& fake, const LogStreamServer& front)
   {
      Endpoint endpoint = endpointOf(fake);
      endpoint.url = front.url();
      return endpoint;
   }

   ReplayServer replay_;
   const std::string chunk_;
   LogStreamServer front_;
   // Last, so that the plugin has stopped before its servers go.
   Plugin plugin_;
   long resident_ = 0;
   long peak_ = 0;
};

// A launcher that stops reading right after its output request and reads
// again after kStallTime: the plugin's growth over the stall, and the time
// to take the whole log afterwards.
struct Stall
{
   StallGrowth growth;
   double drainSeconds = 0;
};

Stall stallRound(const test::TempDir& directory, const std::string& program, int round)
{
   FakeKubernetesApi fake;
   putLogJob(fake);
   StalledLauncher stalled(fake, kStallLogBytes, directory, "stall-" + std::to_string(round),
                           program);
   requestOutput(stalled.plugin());
   Stall stall;
   stall.growth = stalled.waitOut();
   Run drained;
   const Stopwatch stopwatch;
   stalled.plugin().launcher().resumeOutput();
   receiveWholeLog(stalled.plugin(), stalled.logBytes());
   stopwatch.stop(&drained);
   stall.drainSeconds = drained.seconds;
   return stall;
}

// Many jobs whose logs are followed and whose resource use is sampled every
// second, while the launcher stops reading right after it asked for them
// all: the plugin's growth over kStallTime.
StallGrowth manyStreamsStallRound(const test::TempDir& directory, const std::string& program,
                                  int round)
{
   FakeKubernetesApi fake;
   std::vector<std::string> jobs;
   for (int i = 0; i < kStalledStreams; ++i)
   {
      jobs.push_back("bench-many-" + std::to_string(i));
      const std::string pod = putLogJob(fake, jobs.back());
      fake.put(Resource::PodMetrics,
               test::kubernetes::podMetricsObject(pod, "250m", "262144Ki", "1s"));
   }
   StalledLauncher stalled(fake, kStalledStreamLogBytes, directory, "many-" + std::to_string(round),
                           program);
   for (int i = 0; i < kStalledStreams; ++i)
   {
      if (!stalled.plugin().launcher().send(streamRequest(6, 1000 + i, jobs[i])) ||
          !stalled.plugin().launcher().send(streamRequest(7, 2000 + i, jobs[i])))
         throw std::runtime_error("the plugin does not read");
   }
   return stalled.waitOut();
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
   // heap handed back first so that only live memory counts. The hand-back
   // is timed: it is what the plugin does after each list.
   const Clock::time_point trimStart = Clock::now();
   ::malloc_trim(0);
   const double trimSeconds = std::chrono::duration<double>(Clock::now() - trimStart).count();
   std::printf("%zu %ld %ld %.6f\n", repository->getJobs("*").size(),
               statusKilobytes(::getpid(), "VmHWM"), statusKilobytes(::getpid(), "VmRSS"),
               trimSeconds);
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
   double cpuSeconds = 0;
   double peakKilobytes = 0;
   double retainedKilobytes = 0;
   double serverCpuSeconds = 0;
   double faults = 0;
   double trimSeconds = 0;
};

Medians medians(const std::vector<Run>& runs)
{
   std::vector<double> seconds, cpu, peaks, retained, server, faults, trims;
   for (const Run& run : runs)
   {
      seconds.push_back(run.seconds);
      cpu.push_back(run.cpuSeconds);
      peaks.push_back(static_cast<double>(run.peakKilobytes));
      retained.push_back(static_cast<double>(run.retainedKilobytes));
      server.push_back(run.serverCpuSeconds);
      faults.push_back(static_cast<double>(run.faults));
      trims.push_back(run.trimSeconds);
   }
   return Medians{median(seconds), median(cpu),    median(peaks), median(retained),
                  median(server),  median(faults), median(trims)};
}

void printRule()
{
   std::printf("|%s|%s|%s|%s|\n", std::string(58, '-').c_str(), std::string(12, '-').c_str(),
               std::string(12, '-').c_str(), std::string(9, '-').c_str());
}

// The resident rows of the re-lists.
void printRelistRows(const Relists& relists)
{
   printRow("plugin resident after " + std::to_string(kRelistTime.count()) +
               " s of pod re-lists (MB)",
            format("%.1f", relists.residentKilobytes / 1024.0), "", "");
   printRow("  lowest / highest from " + std::to_string(kRelistSamplingFrom.count()) + " s on (MB)",
            format("%.1f", relists.lowestKilobytes / 1024.0) + " / " +
               format("%.1f", relists.highestKilobytes / 1024.0),
            "", "");
   printRow("  pod lists meanwhile", std::to_string(relists.podLists), "", "");
}

// The rows of the submissions: one after another beside python3's POSTs,
// and written at once.
void printSubmissionRows(const Submissions& submissions)
{
   const Run& oneByOne = submissions.oursOneAfterAnother;
   printRow("submissions one after another per second",
            format("%.0f", kSubmissions / oneByOne.seconds),
            format("%.0f", kSubmissions / submissions.python.seconds),
            format("%.2f", submissions.python.seconds / oneByOne.seconds));
   printRow("  fake server's CPU share of the time",
            format("%.2f", oneByOne.serverCpuSeconds / oneByOne.seconds),
            format("%.2f", submissions.python.serverCpuSeconds / submissions.python.seconds), "");
   printRow("  plugin's CPU per submission (us)",
            format("%.0f", oneByOne.cpuSeconds / kSubmissions * 1e6), "", "");
   const Run& small = submissions.oursOneAfterAnotherOnTwoThreads;
   printRow("  with thread-pool-size=" + std::to_string(kSmallestThreadPool) + " per second",
            format("%.0f", kSubmissions / small.seconds),
            format("%.0f", kSubmissions / submissions.python.seconds),
            format("%.2f", submissions.python.seconds / small.seconds));
   printRow("    plugin's CPU per submission (us)",
            format("%.0f", small.cpuSeconds / kSubmissions * 1e6), "", "");
   const Run& submitted = submissions.ours.submissions;
   printRow("submissions written at once per second",
            format("%.0f", kSubmissions / submitted.seconds), "", "");
   printRow("  fake server's CPU share of the time",
            format("%.2f", submitted.serverCpuSeconds / submitted.seconds), "", "");
   printRow("  plugin's CPU per submission (us)",
            format("%.0f", submissions.ours.pluginCpuSeconds / kSubmissions * 1e6), "", "");
   printRow("  cluster information behind them (s)",
            format("%.3f", submissions.ours.clusterInfoSeconds), "", "");
}

// The stall, ours and the other program's in turn, one round each.
void printStall(const test::TempDir& directory, const std::string& other)
{
   const Stall ours = stallRound(directory, TAVRIND_KUBERNETES_LAUNCHER_PATH, 0);
   Stall peer;
   if (!other.empty())
      peer = stallRound(directory, other, 1);
   const StallGrowth oursMany =
      manyStreamsStallRound(directory, TAVRIND_KUBERNETES_LAUNCHER_PATH, 0);
   StallGrowth peerMany;
   if (!other.empty())
      peerMany = manyStreamsStallRound(directory, other, 1);
   std::printf("\nA launcher that stops reading for %lld s while a followed log of %.0f MB "
               "streams; the other column: %s\n\n",
               static_cast<long long>(kStallTime.count()), kStallLogBytes / 1e6,
               other.empty() ? "none given" : other.c_str());
   printRow("what", "ours", "other", "ratio");
   printRule();
   auto megabytes = [](long kilobytes) { return format("%.1f", kilobytes / 1024.0); };
   printRow("resident growth over the stall (MB)", megabytes(ours.growth.growthKilobytes),
            other.empty() ? "" : megabytes(peer.growth.growthKilobytes), "");
   printRow("  peak growth over the stall (MB)", megabytes(ours.growth.peakGrowthKilobytes),
            other.empty() ? "" : megabytes(peer.growth.peakGrowthKilobytes), "");
   printRow("  the whole log taken after it (s)", format("%.2f", ours.drainSeconds),
            other.empty() ? "" : format("%.2f", peer.drainSeconds), "");
   // The README's bound for the stall: the queue's 4 MiB and one piece of
   // 1 MiB, and for each held-back log its declined piece of up to 1 MiB
   // (its socket buffers are the kernel's); samples, heartbeats and the
   // answers to these requests are a few KiB.
   const double boundMegabytes = 4.0 + 1.0 + kStalledStreams * 1.0;
   printRow(std::to_string(kStalledStreams) + " logs and resource streams: growth (MB)",
            megabytes(oursMany.growthKilobytes),
            other.empty() ? "" : megabytes(peerMany.growthKilobytes), "");
   printRow("  peak growth over the stall (MB)", megabytes(oursMany.peakGrowthKilobytes),
            other.empty() ? "" : megabytes(peerMany.peakGrowthKilobytes), "");
   printRow("  the stated bound beyond the heap's own (MB)", format("%.1f", boundMegabytes), "",
            "");
}

// The followed log's rounds, plain and TLS interleaved, and their table.
void printStreams(const test::TempDir& directory, const std::string& script)
{
   std::vector<StreamRound> plain, tls;
   for (int round = 0; round < kStreamRounds; ++round)
   {
      plain.push_back(streamRound(directory, script, false, round));
      tls.push_back(streamRound(directory, script, true, round));
   }
   std::printf("\nA followed pod log of %.0f MiB in chunks of %zu KiB, median of %d rounds\n\n",
               plain.front().bytes / 1048576.0, kLogChunkBytes / 1024, kStreamRounds);
   printRow("what", "ours", "python3", "ratio");
   printRule();
   for (const auto& rounds : {std::make_pair("plain", &plain), std::make_pair("TLS", &tls)})
   {
      std::vector<double> ours, python, curl, seconds;
      for (const StreamRound& round : *rounds.second)
      {
         const double gigabytes = round.bytes / 1e9;
         ours.push_back(round.plugin.cpuSeconds / gigabytes);
         python.push_back(round.python.cpuSeconds / gigabytes);
         curl.push_back(round.curl.cpuSeconds / gigabytes);
         seconds.push_back(round.bytes / 1e6 / round.plugin.seconds);
      }
      const std::string over = rounds.first;
      printRow("pod log streamed, CPU-s per GB (" + over + ")", format("%.2f", median(ours)),
               format("%.2f", median(python)), format("%.2f", median(python) / median(ours)));
      printRow("  curl on the same stream, CPU-s per GB; ours/curl", "",
               format("%.2f", median(curl)), format("%.2f", median(ours) / median(curl)));
      printRow("  the plugin's output rate (MB/s)", format("%.0f", median(seconds)), "", "");
   }
}

} // anonymous namespace

int main(int argc, char** argv)
{
   // The heap as the plugin sets it up, for the rebuild's process and for
   // the launcher's side of every round, which parses each output message
   // as a document: with the system's defaults the heap gave its top back
   // and faulted it in again for nearly every message until some larger
   // block freed moved its thresholds, so the first stalled log of a run
   // took several times as long to drain as the next, whichever plugin it
   // measured.
   core::json::prepareHeapForDocuments();
   if (argc == 6 && std::string(argv[1]) == "--rebuild-in-process")
      return rebuildInProcess(argv + 2);

   ::signal(SIGPIPE, SIG_IGN);
   try
   {
      test::TempDir directory;
      const std::string script = directory.file("peer.py");
      std::ofstream(script) << kPythonPeer;
      // Only the followed log's table, for work on the output path.
      if (argc == 2 && std::string(argv[1]) == "--streams")
      {
         printStreams(directory, script);
         return 0;
      }
      // Only the stalled launcher's rows, for work on back-pressure.
      if ((argc == 2 || argc == 3) && std::string(argv[1]) == "--stall")
      {
         printStall(directory, argc == 3 ? argv[2] : "");
         return 0;
      }
      // Only the submissions' rows, for work on the submission path.
      if (argc == 2 && std::string(argv[1]) == "--submissions")
      {
         std::printf("%d submissions\n\n", kSubmissions);
         printRow("what", "ours", "python3", "ratio");
         printRule();
         printSubmissionRows(submit(directory, script));
         return 0;
      }

      // Only the resident rows of the re-lists, for work on the heap.
      if (argc == 2 && std::string(argv[1]) == "--relists")
      {
         FakeKubernetesApi fake;
         fill(fake);
         printRelistRows(relistPods(directory, fake));
         return 0;
      }

      FakeKubernetesApi emptyFake;
      FakeKubernetesApi fullFake;
      const Namespace filled = fill(fullFake);
      ReplayServer emptyReplay(emptyFake), fullReplay(fullFake);
      const Endpoint empty = emptyReplay.endpoint(), full = fullReplay.endpoint();

      const std::string self = "/proc/self/exe";
      std::vector<Run> plugin, pluginEmpty, inProcess, inProcessEmpty, python, pythonEmpty, fetch;
      // Round 0 captures the pages that every client asks for; it is not
      // counted.
      for (int round = 0; round <= kRebuildRounds; ++round)
      {
         const std::string name = "rebuild-" + std::to_string(round);
         const bool counted = round > 0;
         auto keep = [counted](std::vector<Run>& runs, const Run& run) {
            if (counted)
               runs.push_back(run);
         };
         keep(plugin, rebuildByPlugin(directory, full, name));
         keep(inProcess, rebuildByChild(self, {"--rebuild-in-process"}, full, kJobs));
         keep(python, rebuildByChild(kSystemPython, {script, "rebuild"}, full, kJobs));
         keep(fetch, rebuildByChild(kSystemPython, {script, "fetch"}, full, 0));
         keep(pluginEmpty, rebuildByPlugin(directory, empty, name + "-empty"));
         keep(inProcessEmpty, rebuildByChild(self, {"--rebuild-in-process"}, empty, 0));
         keep(pythonEmpty, rebuildByChild(kSystemPython, {script, "rebuild"}, empty, 0));
      }
      const Relists relists = relistPods(directory, fullFake);
      const Submissions submissions = submit(directory, script);
      std::vector<double> plainBurst, tlsBurst, plainInfo, tlsInfo, plainCpu, tlsCpu, plainServer,
         tlsServer;
      for (int round = 0; round < kBurstRounds; ++round)
      {
         const Burst plain = burstAgainstFake(directory, false, round);
         const Burst tls = burstAgainstFake(directory, true, round);
         plainBurst.push_back(plain.submissions.seconds);
         plainInfo.push_back(plain.clusterInfoSeconds);
         tlsBurst.push_back(tls.submissions.seconds);
         tlsInfo.push_back(tls.clusterInfoSeconds);
         plainCpu.push_back(plain.pluginCpuSeconds);
         tlsCpu.push_back(tls.pluginCpuSeconds);
         plainServer.push_back(plain.submissions.serverCpuSeconds);
         tlsServer.push_back(tls.submissions.serverCpuSeconds);
      }

      const Medians ours = medians(plugin), oursBase = medians(pluginEmpty);
      const Medians tracked = medians(inProcess), trackedBase = medians(inProcessEmpty);
      const Medians peer = medians(python), peerBase = medians(pythonEmpty), pages = medians(fetch);
      const double ourGrowth = (ours.peakKilobytes - oursBase.peakKilobytes) / kJobs;
      const double peerGrowth = (peer.peakKilobytes - peerBase.peakKilobytes) / kJobs;
      const double jobText = filled.jobTextBytes / 1024.0 / kJobs;
      const double allText = filled.allTextBytes / 1024.0 / kJobs;

      std::printf("Start-up rebuild of %d jobs, each with its pod and Service (%.0f MB of JSON, "
                  "pages of %d replayed from memory), median of %d rounds; %d submissions; "
                  "bursts of %d, median of %d rounds\n\n",
                  kJobs, filled.allTextBytes / 1e6, kFetchLimit, kRebuildRounds, kSubmissions,
                  kBurst, kBurstRounds);
      printRow("what", "ours", "python3", "ratio");
      printRule();
      printRow("rebuild: start to bootstrap answer / to exit (s)", format("%.2f", ours.seconds),
               format("%.2f", peer.seconds), format("%.2f", peer.seconds / ours.seconds));
      printRow("  CPU of the plugin / of python3 (s)", format("%.2f", ours.cpuSeconds),
               format("%.2f", peer.cpuSeconds), format("%.2f", peer.cpuSeconds / ours.cpuSeconds));
      printRow("  replay server's CPU meanwhile (s)", format("%.2f", ours.serverCpuSeconds),
               format("%.2f", peer.serverCpuSeconds), "");
      printRow("  the same pages fetched unparsed (python3) (s)", "", format("%.2f", pages.seconds),
               "");
      printRow("  the same, empty namespace (s)", format("%.3f", oursBase.seconds),
               format("%.3f", peerBase.seconds),
               format("%.2f", peerBase.seconds / oursBase.seconds));
      printRow("  CPU, empty namespace (s)", format("%.3f", oursBase.cpuSeconds),
               format("%.3f", peerBase.cpuSeconds),
               format("%.2f", peerBase.cpuSeconds / oursBase.cpuSeconds));
      printRow("  CPU beyond the empty namespace's (s)",
               format("%.2f", ours.cpuSeconds - oursBase.cpuSeconds),
               format("%.2f", peer.cpuSeconds - peerBase.cpuSeconds),
               format("%.2f", (peer.cpuSeconds - peerBase.cpuSeconds) /
                                 (ours.cpuSeconds - oursBase.cpuSeconds)));
      printRow("  page faults per job, beyond the empty namespace's",
               format("%.1f", (ours.faults - oursBase.faults) / kJobs), "", "");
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
      printRow("  handing the free heap back after it (ms)",
               format("%.1f", tracked.trimSeconds * 1e3), "", "");
      printRow("plugin resident after the rebuild (MB)",
               format("%.1f", ours.retainedKilobytes / 1024), "", "");
      printRelistRows(relists);
      printSubmissionRows(submissions);
      std::printf("\n");
      printRow("burst of 200 submissions", "plain", "TLS", "TLS/plain");
      printRule();
      printRow("  to the last job-state answer (s)", format("%.3f", median(plainBurst)),
               format("%.3f", median(tlsBurst)),
               format("%.2f", median(tlsBurst) / median(plainBurst)));
      printRow("  cluster information sent behind it, answered (s)",
               format("%.3f", median(plainInfo)), format("%.3f", median(tlsInfo)),
               format("%.2f", median(tlsInfo) / median(plainInfo)));
      printRow("  the plugin's CPU (s)", format("%.3f", median(plainCpu)),
               format("%.3f", median(tlsCpu)), format("%.2f", median(tlsCpu) / median(plainCpu)));
      // One thread serves every connection of the fake, TLS handshakes
      // included.
      printRow("  the fake server's CPU (s)", format("%.3f", median(plainServer)),
               format("%.3f", median(tlsServer)),
               format("%.2f", median(tlsServer) / median(plainServer)));
      std::printf("\nJSON text per job: job %.1f KB, job + pod + Service %.1f KB\n", jobText,
                  allText);
      printStreams(directory, script);
      return 0;
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "plugin bench: %s\n", e.what());
      return 1;
   }
}
