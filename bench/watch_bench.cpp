/*
 * Pod watch events turned into job status per second: a loopback server
 * streams one chunked pod watch (plain and TLS) to the Kubernetes client and
 * job status watcher, which apply every event to one of its jobs through the
 * status notifier; python3 reads the same stream with http.client and json
 * and does the watcher's work on every event, in rounds interleaved with the
 * watcher's. Also the CPU per event of each (the watcher's pool threads,
 * which read the stream too; the whole python3 process from its start), and
 * the watcher's resident memory after the first 10,000 events and at the end
 * (of the last round). Prints one table.
 */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/json/Json.hpp>

#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

#include "PipedChild.hpp"

namespace {

using namespace tavrind;
using namespace tavrind::job_launcher::impls;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

// These four limits depend on one another. With 60,000 events over 200 jobs, each job gets 300 of
// them, and event i carries the time i seconds after the base. kMemoryMark has to lie between 1
// and kEvents, or the memory sample at the mark is not taken. kRounds has to be at least 1,
// because the medians and the last-round memory figures read from vectors filled once a round.
const int kEvents = 60000;
const int kJobs = 200;
const int kMemoryMark = 10000;
const int kRounds = 3;

// Builds the time text by adding the seconds to midnight of a fixed day, so the stream is the same
// on each run. For example, 61 gives "2026-12-15T00:01:01Z".
std::string timeText(int second)
{
   const boost::posix_time::ptime base(boost::gregorian::date(2026, 12, 15));
   return boost::posix_time::to_iso_extended_string(base + boost::posix_time::seconds(second)) +
          "Z";
}

// One MODIFIED event of a running pod of the job, shaped like an API
// server's (metadata, spec essentials, status with conditions and one
// container).
std::string podEventLine(int index)
{
   // Spreads the events round-robin over the jobs: events 0, 200 and 400 all go to job-0. The name
   // has to match the ids that measureWatcher() puts in the repository and the keys of the
   // script's dictionary, or the event finds no job.
   const std::string job = "job-" + std::to_string(index % kJobs);
   // Grows with the index, so successive events of one job are 200 seconds apart and arrive in
   // time order. The rules for late updates therefore do not hold any of them back.
   const std::string time = timeText(index);
   // The whole event must stay on one line with a single newline at its end, since the python peer
   // takes one line of the response as one JSON document. The "update N" message differs in each
   // event; that makes each one a change of its job's status message, which is what both sides
   // count.
   return "{\"type\":\"MODIFIED\",\"object\":{\"kind\":\"Pod\",\"apiVersion\":\"v1\",\"metadata\":{"
          "\"name\":\"" +
          job + "-x7k2p\",\"generateName\":\"" + job +
          "-\",\"namespace\":\"jobs\","
          "\"uid\":\"5f0c3a8e-2b1d-4e6f-9a7c-" +
          std::to_string(100000000000 + index) +
          "\","
          "\"resourceVersion\":\"" +
          std::to_string(1000 + index) + "\",\"creationTimestamp\":\"" + timeText(0) +
          "\",\"labels\":{\"job-name\":\"" + job +
          "\",\"controller-uid\":"
          "\"0c9b7d14-5e2a-4f38-b6d1-7a3e9c2f4b80\"},\"ownerReferences\":[{\"apiVersion\":\"batch/"
          "v1\","
          "\"kind\":\"Job\",\"name\":\"" +
          job +
          "\",\"uid\":\"0c9b7d14-5e2a-4f38-b6d1-7a3e9c2f4b80\","
          "\"controller\":true,\"blockOwnerDeletion\":true}]},\"spec\":{\"restartPolicy\":"
          "\"Never\","
          "\"nodeName\":\"node-3\",\"containers\":[{\"name\":\"main\",\"image\":\"registry.example/"
          "r:4.3\","
          "\"resources\":{\"limits\":{\"cpu\":\"2\",\"memory\":\"4Gi\"},\"requests\":{\"cpu\":"
          "\"1\","
          "\"memory\":\"2Gi\"}}}]},\"status\":{\"phase\":\"Running\",\"hostIP\":\"10.0.3.17\","
          "\"podIP\":\"10.244.3.9\",\"startTime\":\"" +
          timeText(0) +
          "\",\"conditions\":["
          "{\"type\":\"Initialized\",\"status\":\"True\",\"lastTransitionTime\":\"" +
          timeText(0) +
          "\"},"
          "{\"type\":\"Ready\",\"status\":\"True\",\"lastTransitionTime\":\"" +
          time +
          "\",\"message\":"
          "\"update " +
          std::to_string(index) +
          "\"}],\"containerStatuses\":[{\"name\":\"main\","
          "\"ready\":true,\"restartCount\":0,\"image\":\"registry.example/"
          "r:4.3\",\"state\":{\"running\":"
          "{\"startedAt\":\"" +
          timeText(0) + "\"}}}],\"qosClass\":\"Burstable\"}}}\n";
}

// Frames the data as one HTTP chunk: its size in hexadecimal, a line end, the data, a line end. 26
// bytes of data are preceded by "1a". Empty data must not be passed, because a chunk of size 0
// marks the end of the body.
std::string chunk(const std::string& data)
{
   char size[32];
   std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
   return size + data + "\r\n";
}

// The whole reply: head, the events in chunks of about 64 KiB, the end.
std::string watchReply()
{
   std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n";
   std::string pending;
   for (int i = 0; i < kEvents; ++i)
   {
      pending += podEventLine(i);
      // The size is checked after a whole event has been added, so a chunk ends on an event
      // boundary and exceeds 65,536 bytes by less than one event.
      if (pending.size() >= 65536)
      {
         reply += chunk(pending);
         pending.clear();
      }
   }
   // The last events rarely fill a chunk and are sent here. When nothing is left the step has to
   // be skipped, or chunk() would write the end mark ahead of the real one.
   if (!pending.empty())
      reply += chunk(pending);
   return reply + "0\r\n\r\n";
}

// Serves the same reply to every watch request on 127.0.0.1, plain or over
// TLS, and an empty list (the one the watcher takes before it watches) to any
// other request, one connection at a time, on a thread of its own.
class StreamServer
{
public:
   // Keeps a reference to the reply and the pointer to the TLS context, so both must outlive the
   // server; a null context means plain HTTP. Port 0 lets the system pick a free port, which
   // port() then reports.
   StreamServer(const std::string& reply, boost::asio::ssl::context* tls)
      : reply_(reply), tls_(tls),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
   {
      // Started in the constructor's body, when the other members are already built, because
      // serve() uses the acceptor and the stop flag at once.
      thread_ = std::thread([this]() { serve(); });
   }

   ~StreamServer()
   {
      // A blocking accept is not woken by closing the acceptor: connect once.
      stopping_ = true;
      boost::system::error_code ignored;
      tcp::socket wake(io_);
      // The flag is set before this connection is made, so when accept() returns for it, serve()
      // sees the flag and leaves. If the thread is still answering a client, it finishes that
      // answer first and then ends at its loop condition.
      wake.connect(acceptor_.local_endpoint(), ignored);
      // The acceptor is closed only after the join, since the thread may be using it until then.
      thread_.join();
      acceptor_.close(ignored);
   }

   unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
   // A template so that the same code answers on a bare socket and on a TLS stream. All reads and
   // writes block, and a failure is thrown to serve().
   template<typename Stream>
   void answer(Stream& stream)
   {
      boost::asio::streambuf request;
      boost::asio::read_until(stream, request, "\r\n\r\n");
      std::string head(boost::asio::buffers_begin(request.data()),
                       boost::asio::buffers_end(request.data()));
      // Only the request line decides which reply is sent, so "watch=true" in a header has no
      // effect.
      const std::string requestLine = head.substr(0, head.find("\r\n"));
      if (requestLine.find("watch=true") != std::string::npos)
      {
         boost::asio::write(stream, boost::asio::buffer(reply_));
         return;
      }
      static const std::string list =
         "{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"1\"},"
         "\"items\":[]}";
      // The joined string is a temporary. It lives until the end of this statement, which is long
      // enough because write() returns only when all of it has been sent or an error has occurred.
      // An asynchronous write here would need a string that lives longer.
      boost::asio::write(stream, boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: "
                                                     "application/json\r\nContent-Length: " +
                                                     std::to_string(list.size()) +
                                                     "\r\nConnection: close\r\n\r\n" + list));
   }

   // Accepts, answers and closes in a loop until the destructor sets the flag or accept() fails.
   // While one client is being answered, the next one waits in the listen queue, so the two sides
   // of the benchmark must not need the server at the same moment.
   void serve()
   {
      while (!stopping_)
      {
         tcp::socket socket(io_);
         boost::system::error_code error;
         acceptor_.accept(socket, error);
         if (error || stopping_)
            return;
         // An exception that left this thread's function would end the whole program, so a broken
         // connection or failed handshake is caught here and costs only that connection.
         try
         {
            if (tls_)
            {
               // The stream borrows the socket by reference, so the close() below serves the plain
               // and the TLS case alike.
               boost::asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
               stream.handshake(boost::asio::ssl::stream_base::server);
               answer(stream);
               // The overload with an error code is used because the answer has already been sent:
               // a client that hangs up without a proper TLS close is no reason to throw.
               stream.shutdown(error);
            }
            else
            {
               answer(socket);
            }
         }
         catch (const std::exception&)
         {
            // The client went away; serve the next one.
         }
         socket.close(error);
      }
   }

   const std::string& reply_;
   boost::asio::ssl::context* tls_;
   boost::asio::io_context io_;
   tcp::acceptor acceptor_;
   // Atomic because the destroying thread sets it while the serving thread reads it.
   std::atomic<bool> stopping_{false};
   std::thread thread_;
};

// Sorts its own copy, so the caller's order is kept. Three values give the one at index 1; an even
// count gives the upper of the two middle ones. The vector must not be empty.
double median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   return values[values.size() / 2];
}

// The first two fields of statm are the total and the resident size in pages, so 500 resident
// pages of 4,096 bytes give 2,000. The result is 0 if the file cannot be read. It covers the whole
// process, including the reply that the server holds.
long residentKilobytes()
{
   std::ifstream statm("/proc/self/statm");
   long pages = 0, resident = 0;
   statm >> pages >> resident;
   return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of one thread so far.
double threadCpuSeconds(pthread_t thread)
{
   // The clock belongs to a thread that has not been joined yet, so callers must ask before
   // join(). A failure counts as 0 seconds.
   clockid_t clock;
   timespec now{};
   if (::pthread_getcpuclockid(thread, &clock) != 0 || ::clock_gettime(clock, &now) != 0)
      return 0;
   return now.tv_sec + now.tv_nsec / 1e9;
}

struct Measured
{
   double seconds = 0;
   // Of the pool threads, which read the stream and run the watcher.
   double cpuSeconds = 0;
   // Written by a pool thread at the kMemoryMark-th change and read after the pool has been
   // joined; stays 0 if that many changes do not arrive.
   long memoryAtMark = 0;
   long memoryAtEnd = 0;
};

// Runs the watcher's pod watch against the server until every event has
// changed its job's status message.
Measured measureWatcher(const std::string& url)
{
   // Declared first so that it is destroyed last, after the client, pruner and threads that were
   // given a reference to it.
   boost::asio::io_context ioContext;
   auto api = boost::make_shared<kubernetes::KubernetesApi>(ioContext, url, "bench-token", "jobs",
                                                            false, "", 500);
   if (api->initialize())
      throw std::runtime_error("cannot initialise the client for " + url);

   auto repository = boost::make_shared<kubernetes::KubernetesJobRepository>();
   // Registers job-0 to job-199, the names that podEventLine() uses, before the watch starts.
   // Being "Pending", each job changes status on its first Running event and only its message on
   // the later ones.
   for (int j = 0; j < kJobs; ++j)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = "job-" + std::to_string(j);
      job->user = "bench";
      job->status = "Pending";
      repository->addJob(job);
   }
   auto notifier = boost::make_shared<JobStatusNotifier>();
   // The function given to the pruner reports success at once and removes nothing.
   auto pruner = boost::make_shared<JobPruner>(
      ioContext, repository, boost::posix_time::hours(24), boost::posix_time::hours(1),
      [](const JobPtr&, const boost::function<void()>& onSuccess,
         const boost::function<void(const core::Error&)>&) { onSuccess(); });

   Measured measured;
   std::mutex mutex;
   std::condition_variable done;
   int changes = 0;
   // Runs on pool threads, so the counter and the memory sample are guarded by the mutex. It
   // captures locals by reference, which holds only because the pool is joined before this
   // function returns.
   auto subscription = notifier->subscribeAll([&](const JobPtr&, const JobStatusChange&) {
      std::lock_guard<std::mutex> lock(mutex);
      if (++changes == kMemoryMark)
         measured.memoryAtMark = residentKilobytes();
      // Equality makes this fire once, at the last expected change. If that happens before the
      // wait below begins, the wait's own check of the counter still sees it.
      if (changes == kEvents)
         done.notify_all();
   });

   auto watcher = boost::make_shared<kubernetes::KubernetesJobStatusWatcher>(repository, api,
                                                                             notifier, pruner, 0);
   // Without this guard run() would return at once in the pool threads, since no work has been
   // queued for them before initPodWatch().
   auto work = boost::asio::make_work_guard(ioContext);
   std::vector<std::thread> pool;
   for (int i = 0; i < 4; ++i)
      pool.emplace_back([&ioContext]() { ioContext.run(); });

   // Taken after the jobs, the client and the threads are ready, so their setup is not part of the
   // rate.
   const Clock::time_point start = Clock::now();
   watcher->initPodWatch();
   {
      std::unique_lock<std::mutex> lock(mutex);
      // The wait gives up the mutex while it sleeps, which lets the subscriber go on counting. The
      // two-minute limit keeps a stalled stream from hanging the benchmark.
      if (!done.wait_for(lock, std::chrono::minutes(2), [&]() { return changes >= kEvents; }))
         std::fprintf(stderr, "only %d of %d events were applied\n", changes, kEvents);
   }
   measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
   measured.memoryAtEnd = residentKilobytes();
   // Read while the threads still exist: after join() their handles no longer name a thread.
   for (std::thread& thread : pool)
      measured.cpuSeconds += threadCpuSeconds(thread.native_handle());

   watcher.reset();
   work.reset();
   // Makes run() return even if operations are still outstanding. Giving up the work guard alone
   // would let the threads end only once those had finished, and the joins below would wait for
   // them.
   ioContext.stop();
   for (std::thread& thread : pool)
      thread.join();
   return measured;
}

// The peer does the watcher's work on each event, in the same order: the
// same members read (about 30), the same three times converted, the job
// looked up in a dictionary of jobs and locked, the update's id checked, the
// late-update and notifier rules applied, and a subscriber told.
const char* const kPythonScript = R"(
import http.client, json, ssl, sys, threading, time
from datetime import datetime
port, tls, jobs_count = int(sys.argv[1]), sys.argv[2] == "tls", int(sys.argv[3])
COMPLETED = {"Failed", "Finished", "Killed", "Canceled"}

class Job:
    __slots__ = ("id", "status", "message", "time", "host", "exit_code", "pods", "last_pod_update", "lock")
    def __init__(self, name):
        self.id, self.status, self.message, self.time = name, "Pending", "", None
        self.host, self.exit_code, self.pods, self.last_pod_update = "", None, set(), 0
        self.lock = threading.Lock()

jobs = {"job-%d" % j: Job("job-%d" % j) for j in range(jobs_count)}
changes = 0
resource_version = ""

def notify(job):
    global changes
    changes += 1

def to_time(text):
    return datetime.fromisoformat(text)

def phase_status(phase):
    if phase == "Running":
        return "Running"
    return "Finished" if phase in ("Succeeded", "Failed") else "Pending"

def update_status(job, status, message, at):
    if job.time is not None and at < job.time and status != job.status:
        pending = job.status == "Pending"
        if ((status in ("Running", "Canceled") and pending) or
                (status in ("Finished", "Killed") and job.status in ("Pending", "Running", "Suspended"))):
            message, at = job.message, job.time
    if status in COMPLETED:
        message = ""
    if job.time is not None and job.time > at:
        return
    job.time = at
    if status != job.status or message != job.message:
        job.status, job.message = status, message
        notify(job)

def on_pod_update(event, update_id):
    global resource_version
    if event.get("type") == "ERROR":
        return
    kind_of_event, pod = event["type"], event["object"]
    if pod["kind"] != "Pod":
        return
    metadata, status = pod["metadata"], pod["status"]
    version = metadata.get("resourceVersion") or ""
    if version:
        resource_version = version
    labels, pod_name = metadata["labels"], metadata["name"]
    job = jobs.get(labels["job-name"])
    if job is None:
        return
    phase = status["phase"]
    latest, message, exit_code = None, "", None
    for condition in status.get("conditions") or []:
        if not isinstance(condition, dict):
            continue
        text = condition.get("lastTransitionTime") or ""
        if not text:
            continue
        text_message = condition.get("message") or ""
        at = to_time(text)
        if latest is None or latest < at:
            latest, message = at, text_message
        elif latest == at and text_message:
            message = text_message
    for container in status.get("containerStatuses") or []:
        if not isinstance(container, dict):
            continue
        state = container["state"]
        running, terminated = state.get("running") or {}, state.get("terminated") or {}
        if running:
            at = to_time(running["startedAt"])
        elif terminated:
            exit_code = terminated["exitCode"]
            finished = terminated.get("finishedAt") or ""
            at = to_time(finished) if finished else datetime.utcnow()
        else:
            continue
        if latest is None or latest < at:
            latest = at
    with job.lock:
        job.pods.add(pod_name)
        if update_id < job.last_pod_update:
            return
        job.exit_code = exit_code
        job.host = status.get("hostIP") or ""
        if kind_of_event == "DELETED":
            if job.status not in COMPLETED:
                deleted = metadata.get("deletionTimestamp") or ""
                at = to_time(deleted) if deleted else job.time
                update_status(job, "Canceled" if job.status == "Pending" else "Killed", "", at)
        else:
            update_status(job, phase_status(phase), message, latest if latest is not None else job.time)
        job.last_pod_update = update_id

start, cpu_start = time.perf_counter(), time.process_time()
if tls:
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
else:
    connection = http.client.HTTPConnection("127.0.0.1", port)
connection.request("GET", "/api/v1/namespaces/jobs/pods?watch=true")
response = connection.getresponse()
update_id = 0
for line in response:
    on_pod_update(json.loads(line), update_id)
    update_id += 1
elapsed = time.perf_counter() - start
print(changes, elapsed, time.process_time() - cpu_start)
)";

// Both figures come from the script's own clocks, which it starts just before it opens the
// connection. Starting the interpreter, importing modules and building the job dictionary are
// therefore left out.
struct PeerRun
{
   double seconds = 0;
   double cpuSeconds = 0;
};

// Writes the script to a temporary file, runs it against the server and reads the one line it
// prints at its end: changes, elapsed seconds, CPU seconds. Throws if the script cannot be run or
// did not count kEvents changes, so an incomplete run does not reach the table.
PeerRun measurePython(unsigned short port, bool tls)
{
   // An array and not a pointer to a literal, because mkstemp() writes the final name over the six
   // X characters.
   char scriptPath[] = "/tmp/watch-bench-XXXXXX";
   const int fd = ::mkstemp(scriptPath);
   if (fd < 0)
      throw std::runtime_error("cannot write the python script");
   const std::string script = kPythonScript;
   if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      throw std::runtime_error("cannot write the python script");
   ::close(fd);

   // The order of the arguments is the one in which the script reads sys.argv: port, then "tls" or
   // "plain", then the number of jobs.
   const std::string command = std::string(kSystemPython) + " " + scriptPath + " " +
                               std::to_string(port) + " " + (tls ? "tls" : "plain") + " " +
                               std::to_string(kJobs);
   FILE* pipe = ::popen(command.c_str(), "r");
   if (pipe == nullptr)
      throw std::runtime_error("cannot run python3");
   int count = 0;
   PeerRun run;
   // Blocks until the script prints its result. pclose() then waits for the process to exit, and
   // only after that is the file removed, ahead of the check that may throw.
   const int read = std::fscanf(pipe, "%d %lf %lf", &count, &run.seconds, &run.cpuSeconds);
   ::pclose(pipe);
   ::unlink(scriptPath);
   if (read != 3 || count != kEvents)
      throw std::runtime_error("python3 applied " + std::to_string(count) + " events");
   return run;
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
void loadTestCertificate(boost::asio::ssl::context& context)
{
   char directory[] = "/tmp/watch-bench-tls-XXXXXX";
   if (::mkdtemp(directory) == nullptr)
      throw std::runtime_error("cannot make a temporary directory");
   const std::string dir = directory;
   // The key is written without a passphrase, so loading it below needs no password callback. The
   // command's output is discarded; only its exit status is looked at.
   const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -days 1 -subj /CN=127.0.0.1 "
                               "-keyout " +
                               dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
   if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate");
   context.use_certificate_chain_file(dir + "/cert.pem");
   context.use_private_key_file(dir + "/key.pem", boost::asio::ssl::context::pem);
   // The files can go now, since the context has already read the certificate and the key into
   // memory.
   std::system(("rm -rf '" + dir + "'").c_str());
}

} // anonymous namespace

int main()
{
   try
   {
      // The reply and the TLS context are declared outside the loop because each StreamServer only
      // refers to them. The reply is built once, so both transports and both sides get identical
      // bytes.
      const std::string reply = watchReply();
      boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
      loadTestCertificate(tls);

      std::printf("Pod watch events into job status vs python3 (http.client, json and the "
                  "watcher's work on each event): %d events (%.1f MB stream) over %d jobs, 4 pool "
                  "threads, medians of %d interleaved rounds\n",
                  kEvents, reply.size() / 1e6, kJobs, kRounds);
      std::printf(
         "| transport | watcher events/s | python3 events/s | ratio | watcher CPU us/event | "
         "python3 CPU us/event | CPU ratio | RSS after %d events | RSS at end |\n",
         kMemoryMark);
      std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
      for (bool useTls : {false, true})
      {
         // A new server for each transport; it stops and joins its thread at the end of the
         // iteration, before the next one starts.
         StreamServer server(reply, useTls ? &tls : nullptr);
         const std::string url = std::string(useTls ? "https" : "http") +
                                 "://127.0.0.1:" + std::to_string(server.port());
         std::vector<Measured> watcher;
         std::vector<double> ours, theirs, ourCpu, theirCpu;
         for (int round = 0; round < kRounds; ++round)
         {
            // The watcher and then the python peer run one after the other within a round.
            // measureWatcher() has joined its pool before python3 starts, so the two do not
            // compete for the processor.
            watcher.push_back(measureWatcher(url));
            ours.push_back(kEvents / watcher.back().seconds);
            // Seconds of CPU per event, scaled to microseconds: 0.6 s over 60,000 events is 10 us.
            ourCpu.push_back(watcher.back().cpuSeconds / kEvents * 1e6);
            const PeerRun peer = measurePython(server.port(), useTls);
            theirs.push_back(kEvents / peer.seconds);
            theirCpu.push_back(peer.cpuSeconds / kEvents * 1e6);
         }
         // Memory is taken from the last round and not as a median, so it includes what earlier
         // rounds have left resident in this process.
         const Measured& last = watcher.back();
         // The two ratios are formed in opposite directions, so that above 1 favours the watcher
         // in both: its rate over python3's, but python3's CPU time over its own. With 10 us
         // against 40 us the CPU ratio is 4.0x.
         std::printf("| %s | %.0f | %.0f | %.1fx | %.1f | %.1f | %.1fx | %ld KiB | %ld KiB |\n",
                     useTls ? "TLS" : "plain", median(ours), median(theirs),
                     median(ours) / median(theirs), median(ourCpu), median(theirCpu),
                     median(theirCpu) / median(ourCpu), last.memoryAtMark, last.memoryAtEnd);
         // Shows the plain row before the TLS rounds begin, even when the output goes to a file or
         // pipe and is buffered.
         std::fflush(stdout);
      }
   }
   catch (const std::exception& e)
   {
      // Setup and measurement errors thrown on the main thread end here, and the exit status 1
      // tells a calling script that the table is incomplete.
      std::fprintf(stderr, "watch benchmark failed: %s\n", e.what());
      return 1;
   }
   return 0;
}
