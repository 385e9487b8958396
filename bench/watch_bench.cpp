/*
 * Pod watch events turned into job status per second: a loopback server
 * streams one chunked pod watch (plain and TLS) to the Kubernetes client and
 * job status watcher, which apply every event to one of its jobs through the
 * status notifier; python3 reads and parses the same stream with http.client
 * and json in the same run. Also the resident memory after the first 10,000
 * events and at the end. Prints one table.
 */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

namespace {

using namespace tavrind;
using namespace tavrind::job_launcher::impls;
using Clock = std::chrono::steady_clock;
using boost::asio::ip::tcp;

const int kEvents = 60000;
const int kJobs = 200;
const int kMemoryMark = 10000;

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
   const std::string job = "job-" + std::to_string(index % kJobs);
   const std::string time = timeText(index);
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
      if (pending.size() >= 65536)
      {
         reply += chunk(pending);
         pending.clear();
      }
   }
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
   StreamServer(const std::string& reply, boost::asio::ssl::context* tls)
      : reply_(reply), tls_(tls),
        acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
   {
      thread_ = std::thread([this]() { serve(); });
   }

   ~StreamServer()
   {
      // A blocking accept is not woken by closing the acceptor: connect once.
      stopping_ = true;
      boost::system::error_code ignored;
      tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ignored);
      thread_.join();
      acceptor_.close(ignored);
   }

   unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
   template<typename Stream>
   void answer(Stream& stream)
   {
      boost::asio::streambuf request;
      boost::asio::read_until(stream, request, "\r\n\r\n");
      std::string head(boost::asio::buffers_begin(request.data()),
                       boost::asio::buffers_end(request.data()));
      const std::string requestLine = head.substr(0, head.find("\r\n"));
      if (requestLine.find("watch=true") != std::string::npos)
      {
         boost::asio::write(stream, boost::asio::buffer(reply_));
         return;
      }
      static const std::string list =
         "{\"kind\":\"PodList\",\"apiVersion\":\"v1\",\"metadata\":{\"resourceVersion\":\"1\"},"
         "\"items\":[]}";
      boost::asio::write(stream, boost::asio::buffer("HTTP/1.1 200 OK\r\nContent-Type: "
                                                     "application/json\r\nContent-Length: " +
                                                     std::to_string(list.size()) +
                                                     "\r\nConnection: close\r\n\r\n" + list));
   }

   void serve()
   {
      while (!stopping_)
      {
         tcp::socket socket(io_);
         boost::system::error_code error;
         acceptor_.accept(socket, error);
         if (error || stopping_)
            return;
         try
         {
            if (tls_)
            {
               boost::asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
               stream.handshake(boost::asio::ssl::stream_base::server);
               answer(stream);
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
   std::atomic<bool> stopping_{false};
   std::thread thread_;
};

long residentKilobytes()
{
   std::ifstream statm("/proc/self/statm");
   long pages = 0, resident = 0;
   statm >> pages >> resident;
   return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Measured
{
   double seconds = 0;
   long memoryAtMark = 0;
   long memoryAtEnd = 0;
};

// Runs the watcher's pod watch against the server until every event has
// changed its job's status message.
Measured measureWatcher(const std::string& url)
{
   boost::asio::io_context ioContext;
   auto api = boost::make_shared<kubernetes::KubernetesApi>(ioContext, url, "bench-token", "jobs",
                                                            false, "", 500);
   if (api->initialize())
      throw std::runtime_error("cannot initialise the client for " + url);

   auto repository = boost::make_shared<kubernetes::KubernetesJobRepository>();
   for (int j = 0; j < kJobs; ++j)
   {
      JobPtr job = boost::make_shared<Job>();
      job->id = "job-" + std::to_string(j);
      job->user = "bench";
      job->status = "Pending";
      repository->addJob(job);
   }
   auto notifier = boost::make_shared<JobStatusNotifier>();
   auto pruner = boost::make_shared<JobPruner>(
      ioContext, repository, boost::posix_time::hours(24), boost::posix_time::hours(1),
      [](const JobPtr&, const boost::function<void()>& onSuccess,
         const boost::function<void(const core::Error&)>&) { onSuccess(); });

   Measured measured;
   std::mutex mutex;
   std::condition_variable done;
   int changes = 0;
   auto subscription = notifier->subscribeAll([&](JobPtr) {
      std::lock_guard<std::mutex> lock(mutex);
      if (++changes == kMemoryMark)
         measured.memoryAtMark = residentKilobytes();
      if (changes == kEvents)
         done.notify_all();
   });

   auto watcher = boost::make_shared<kubernetes::KubernetesJobStatusWatcher>(repository, api,
                                                                             notifier, pruner, 0);
   auto work = boost::asio::make_work_guard(ioContext);
   std::vector<std::thread> pool;
   for (int i = 0; i < 4; ++i)
      pool.emplace_back([&ioContext]() { ioContext.run(); });

   const Clock::time_point start = Clock::now();
   watcher->initPodWatch();
   {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, std::chrono::minutes(2), [&]() { return changes >= kEvents; }))
         std::fprintf(stderr, "only %d of %d events were applied\n", changes, kEvents);
   }
   measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
   measured.memoryAtEnd = residentKilobytes();

   watcher.reset();
   work.reset();
   ioContext.stop();
   for (std::thread& thread : pool)
      thread.join();
   return measured;
}

const char* const kPythonScript = R"(
import http.client, json, ssl, sys, time
port, tls, expected = int(sys.argv[1]), sys.argv[2] == "tls", int(sys.argv[3])
start = time.perf_counter()
if tls:
    connection = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
else:
    connection = http.client.HTTPConnection("127.0.0.1", port)
connection.request("GET", "/api/v1/namespaces/jobs/pods?watch=true")
response = connection.getresponse()
count = 0
for line in response:
    event = json.loads(line)
    if event["object"]["status"]["phase"]:
        count += 1
elapsed = time.perf_counter() - start
print(count, elapsed)
)";

double measurePython(unsigned short port, bool tls)
{
   char scriptPath[] = "/tmp/watch-bench-XXXXXX";
   const int fd = ::mkstemp(scriptPath);
   if (fd < 0)
      throw std::runtime_error("cannot write the python script");
   const std::string script = kPythonScript;
   if (::write(fd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
      throw std::runtime_error("cannot write the python script");
   ::close(fd);

   const std::string command = "python3 " + std::string(scriptPath) + " " + std::to_string(port) +
                               " " + (tls ? "tls" : "plain") + " " + std::to_string(kEvents);
   FILE* pipe = ::popen(command.c_str(), "r");
   if (pipe == nullptr)
      throw std::runtime_error("cannot run python3");
   int count = 0;
   double seconds = 0;
   const int read = std::fscanf(pipe, "%d %lf", &count, &seconds);
   ::pclose(pipe);
   ::unlink(scriptPath);
   if (read != 2 || count != kEvents)
      throw std::runtime_error("python3 read " + std::to_string(count) + " events");
   return seconds;
}

// A self-signed certificate for 127.0.0.1, made with the openssl command.
void loadTestCertificate(boost::asio::ssl::context& context)
{
   char directory[] = "/tmp/watch-bench-tls-XXXXXX";
   if (::mkdtemp(directory) == nullptr)
      throw std::runtime_error("cannot make a temporary directory");
   const std::string dir = directory;
   const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                               "-nodes -days 1 -subj /CN=127.0.0.1 "
                               "-keyout " +
                               dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
   if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make a certificate");
   context.use_certificate_chain_file(dir + "/cert.pem");
   context.use_private_key_file(dir + "/key.pem", boost::asio::ssl::context::pem);
   std::system(("rm -rf '" + dir + "'").c_str());
}

} // anonymous namespace

int main()
{
   try
   {
      const std::string reply = watchReply();
      boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
      loadTestCertificate(tls);

      std::printf("Pod watch events into job status vs python3 http.client + json: %d events "
                  "(%.1f MB stream) over %d jobs, 4 pool threads\n",
                  kEvents, reply.size() / 1e6, kJobs);
      std::printf(
         "| transport | watcher events/s | python3 events/s | ratio | RSS after %d events | "
         "RSS at end |\n",
         kMemoryMark);
      std::printf("|---|---:|---:|---:|---:|---:|\n");
      for (bool useTls : {false, true})
      {
         StreamServer server(reply, useTls ? &tls : nullptr);
         const std::string url = std::string(useTls ? "https" : "http") +
                                 "://127.0.0.1:" + std::to_string(server.port());
         const Measured watcher = measureWatcher(url);
         const double python = measurePython(server.port(), useTls);
         const double ours = kEvents / watcher.seconds;
         const double theirs = kEvents / python;
         std::printf("| %s | %.0f | %.0f | %.1fx | %ld KiB | %ld KiB |\n", useTls ? "TLS" : "plain",
                     ours, theirs, ours / theirs, watcher.memoryAtMark, watcher.memoryAtEnd);
         std::fflush(stdout);
      }
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "watch benchmark failed: %s\n", e.what());
      return 1;
   }
   return 0;
}
