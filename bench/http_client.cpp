/*
 * Chunked-stream throughput of the asynchronous HTTP client, plain and TLS:
 * 30,000 watch-sized events (about 3 KB each) sent as one chunk each by a
 * loopback server in this process, read by the client into a chunk handler,
 * and by curl reading the same stream from the same server in the same run
 * (its start-up, measured on an empty stream in the same rounds, taken off).
 * Prints one table: byte rate and the reader's CPU time (the client's I/O
 * thread; curl's whole process), median of several interleaved rounds.
 */
#include <sys/resource.h>
#include <sys/wait.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/http/Util.hpp>

namespace {

using namespace tavrind::core;
using boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Streams a prepared chunked HTTP response from loopback servers to the asynchronous client and to
// curl, and compares their byte rates and CPU time. main makes a temporary certificate, builds a
// full and an empty Stream and starts a plain and a TLS StreamServer for each, every server with a
// thread of its own. The rounds then run the readers one after another, so that only one transfer
// is under way at a time. The medians, with curl's empty-stream run subtracted, make the table.
// The servers only refer to the streams and the TLS context, which must therefore outlive them.
constexpr int kEvents = 30000;
// Odd, so that median finds a true middle: index 5 / 2 = 2 of the sorted runs.
constexpr int kRounds = 5;

struct Measurement
{
   double seconds = 0;
   double cpuSeconds = 0;
   std::size_t bytes = 0;
};

// The head and every chunk of the stream, each written on its own, as a
// server that flushes each watch event would.
struct Stream
{
   std::string head;
   std::vector<std::string> chunks;
   std::size_t payloadBytes = 0;

   explicit Stream(int events)
   {
      head =
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (int i = 0; i < events; ++i)
      {
         std::string event =
            "{\"type\":\"MODIFIED\",\"object\":{\"kind\":\"Pod\",\"metadata\":{\"name\":\"job-" +
            std::to_string(i) + "\",\"resourceVersion\":\"" + std::to_string(100000 + i) +
            "\"},\"status\":{\"phase\":\"Running\",\"pad\":\"" + std::string(2900, 'x') + "\"}}}\n";
         // Counts the event text before formatChunk frames it, since main compares this sum with
         // the bytes that reach the client's chunk handler.
         payloadBytes += event.size();
         chunks.push_back(http::util::formatChunk(event));
      }
      // The zero-length chunk ends the body. With no events it is the only chunk, and the response
      // is still complete.
      chunks.push_back("0\r\n\r\n");
   }
};

// Serves the stream to each connection in turn, over TCP or TLS, on one
// thread of its own, until stopped.
class StreamServer
{
public:
   // Keeps a reference to the stream and the plain context pointer, where null means plain TCP.
   // Port 0 lets the system pick a free port, which port() reports. The thread starts in the body,
   // when every member it uses, stopping_ included, has been initialised.
   StreamServer(const Stream& stream, boost::asio::ssl::context* pTls)
      : stream_(stream), pTls_(pTls),
        acceptor_(ioContext_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
   {
      thread_ = std::thread([this] { serve(); });
   }

   ~StreamServer()
   {
      // Set before the waking connection, so that serve sees it when accept returns and leaves
      // without answering. A transfer still under way is finished first, because join waits for
      // it.
      stopping_ = true;
      // Wake the accept with a connection of our own.
      boost::system::error_code ignored;
      tcp::socket waker(ioContext_);
      waker.connect(acceptor_.local_endpoint(), ignored);
      thread_.join();
   }

   unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
   // Takes a plain socket or a TLS stream alike. The template parameter hides the outer Stream
   // type in here, while stream_ is still the prepared response. The request is not looked at: any
   // head that ends in an empty line gets the whole stream.
   template<typename Stream>
   void answer(Stream& connection)
   {
      boost::asio::streambuf request;
      boost::asio::read_until(connection, request, "\r\n\r\n");
      boost::asio::write(connection, boost::asio::buffer(stream_.head));
      for (const std::string& chunk : stream_.chunks)
         boost::asio::write(connection, boost::asio::buffer(chunk));
   }

   // Handles one connection at a time; the next client waits in the listen queue. An exception
   // while a connection is being served is printed and ends that connection only, and the loop
   // goes on to the next accept.
   void serve()
   {
      while (!stopping_)
      {
         tcp::socket socket(ioContext_);
         acceptor_.accept(socket);
         if (stopping_)
            break;
         try
         {
            // Turns off Nagle's algorithm, so that a small write does not wait for the
            // acknowledgement of the one before.
            socket.set_option(tcp::no_delay(true));
            if (pTls_ != nullptr)
            {
               boost::asio::ssl::stream<tcp::socket&> tls(socket, *pTls_);
               tls.handshake(boost::asio::ssl::stream_base::server);
               answer(tls);
               boost::system::error_code ignored;
               tls.shutdown(ignored);
            }
            else
            {
               answer(socket);
               // Ends the sending side only, then reads until the client closes or an error comes.
               // Closing at once with unread input could reset the connection and cost the client
               // the tail of the stream.
               socket.shutdown(tcp::socket::shutdown_send);
               char drain[256];
               boost::system::error_code ec;
               while (!ec)
                  socket.read_some(boost::asio::buffer(drain), ec);
            }
         }
         catch (const std::exception& e)
         {
            std::fprintf(stderr, "server: %s\n", e.what());
         }
      }
   }

   const Stream& stream_;
   boost::asio::ssl::context* pTls_;
   boost::asio::io_context ioContext_;
   tcp::acceptor acceptor_;
   std::atomic<bool> stopping_{false};
   std::thread thread_;
};

double threadCpuSeconds(pthread_t thread)
{
   // The clock of this one thread: the server threads run in the same process, and a process-wide
   // clock would charge their work to the client.
   clockid_t clock;
   pthread_getcpuclockid(thread, &clock);
   timespec ts;
   clock_gettime(clock, &ts);
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prepares one GET, then runs the I/O context on the calling thread until no work is left, so that
// this thread's CPU time is the reader's. A null pCaPem selects the plain client; otherwise the
// PEM text goes to the TLS client. Throws when the end of the stream was not seen.
Measurement runClient(unsigned short port, const std::string* pCaPem)
{
   boost::asio::io_context ioContext;
   std::shared_ptr<http::IAsyncClient> client;
   if (pCaPem != nullptr)
      client = std::make_shared<http::TcpIpAsyncClientSsl>(ioContext, "127.0.0.1",
                                                           std::to_string(port), true, *pCaPem);
   else
      client =
         std::make_shared<http::TcpIpAsyncClient>(ioContext, "127.0.0.1", std::to_string(port));
   client->request().setMethod("GET");
   client->request().setUri("/api/v1/namespaces/ns/pods?watch=true");

   Measurement measurement;
   bool ended = false;
   client->execute(
      http::ResponseHandler(),
      [](const Error& error) { std::fprintf(stderr, "client: %s\n", error.asString().c_str()); },
      [&](const http::Response&, const std::string& chunk) {
         measurement.bytes += chunk.size();
         // An empty chunk marks the end of the stream; without one the function throws below, even
         // when data has arrived.
         ended = ended || chunk.empty();
         return true;
      });
   // Drops this function's own reference before the run, so that the variable does not keep the
   // client alive past its work.
   client.reset();

   // Both clocks start after the client and its request have been set up, so that this part is not
   // measured.
   double cpuBefore = threadCpuSeconds(pthread_self());
   Clock::time_point start = Clock::now();
   ioContext.run();
   measurement.seconds = std::chrono::duration<double>(Clock::now() - start).count();
   measurement.cpuSeconds = threadCpuSeconds(pthread_self()) - cpuBefore;
   if (!ended)
      throw std::runtime_error("the client did not reach the end of the stream");
   return measurement;
}

// Times curl from before the fork until it has been reaped, so process start and exit are in the
// figures; lessStartUp takes them off later. The bytes are not measured: once curl has exited with
// 0, the caller's payloadBytes is entered as the count.
Measurement runCurl(unsigned short port, const std::string* pCaFile, std::size_t payloadBytes)
{
   std::string url =
      std::string(pCaFile ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/watch";
   Clock::time_point start = Clock::now();
   pid_t child = ::fork();
   if (child == 0)
   {
      if (pCaFile != nullptr)
         ::execlp("curl", "curl", "-s", "-f", "--http1.1", "--cacert", pCaFile->c_str(), "-o",
                  "/dev/null", url.c_str(), static_cast<char*>(nullptr));
      else
         ::execlp("curl", "curl", "-s", "-f", "--http1.1", "-o", "/dev/null", url.c_str(),
                  static_cast<char*>(nullptr));
      ::_exit(127);
   }
   int status = 0;
   // wait4 fills this in for the one child it reaps, whereas getrusage with RUSAGE_CHILDREN would
   // add up the children of all rounds so far.
   rusage usage{};
   ::wait4(child, &status, 0, &usage);
   Measurement measurement;
   measurement.seconds = std::chrono::duration<double>(Clock::now() - start).count();
   measurement.cpuSeconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 +
                            usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
   // With -f curl exits non-zero on an HTTP error status, and the child exits with 127 when curl
   // cannot be executed; both are caught here.
   if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("curl failed");
   measurement.bytes = payloadBytes;
   return measurement;
}

// The run less the start-up (time and CPU) of the same reader.
Measurement lessStartUp(Measurement run, const Measurement& startUp)
{
   // Only the times shrink, the bytes stay: a run of 60 ms with a start-up of 10 ms counts as 50
   // ms for the same payload.
   run.seconds -= startUp.seconds;
   run.cpuSeconds -= startUp.cpuSeconds;
   return run;
}

Measurement median(std::vector<Measurement> runs)
{
   // Sorts by wall time and returns one whole run, so that its seconds, CPU time and bytes belong
   // together; the CPU time is thus not a median of its own. The list must not be empty.
   std::sort(runs.begin(), runs.end(),
             [](const Measurement& a, const Measurement& b) { return a.seconds < b.seconds; });
   return runs[runs.size() / 2];
}

// Writes key.pem and cert.pem into the directory and returns the certificate's text. It is
// self-signed, so one file serves both as the server's certificate and as the authority the
// readers check against. The alternative name covers the address they connect to, and -nodes
// leaves the key without a passphrase, so that loading it asks for none.
std::string makeCertificate(const std::string& directory)
{
   std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      directory + "/key.pem -out " + directory + "/cert.pem 2>/dev/null";
   if (std::system(command.c_str()) != 0)
      throw std::runtime_error("openssl could not make the benchmark's certificate");
   std::ifstream in(directory + "/cert.pem");
   return std::string(std::istreambuf_iterator<char>(in), {});
}

void printRow(const char* reader, const char* transport, const Measurement& m)
{
   // A megabyte is 1e6 bytes here: 90,000,000 bytes in 0.1 s with 45 ms of CPU print as 900.0
   // MB/s, 100.0 ms, 45.0 ms and 0.50 ms/MB.
   std::printf("| %-11s | %-9s | %8.1f | %8.1f | %14.1f | %9.2f |\n", reader, transport,
               m.bytes / m.seconds / 1e6, m.seconds * 1e3, m.cpuSeconds * 1e3,
               m.cpuSeconds * 1e3 / (m.bytes / 1e6));
}

} // anonymous namespace

int main()
{
   try
   {
      // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
      // pointer to a literal.
      char directoryTemplate[] = "/tmp/http-client-bench-XXXXXX";
      if (::mkdtemp(directoryTemplate) == nullptr)
         throw std::runtime_error("no temporary directory");
      const std::string directory = directoryTemplate;
      const std::string caPem = makeCertificate(directory);
      const std::string caFile = directory + "/cert.pem";

      boost::asio::ssl::context tls(boost::asio::ssl::context::tls_server);
      tls.use_certificate_chain_file(directory + "/cert.pem");
      tls.use_private_key_file(directory + "/key.pem", boost::asio::ssl::context::pem);

      Stream stream(kEvents);
      StreamServer plainServer(stream, nullptr);
      StreamServer tlsServer(stream, &tls);
      // curl is a new process each time: its start-up (and, over TLS, the
      // loading of its trusted certificates and the handshake) is measured
      // on a stream without events and taken off its figures.
      Stream empty(0);
      StreamServer emptyPlainServer(empty, nullptr);
      StreamServer emptyTlsServer(empty, &tls);

      std::vector<Measurement> clientPlain, clientTls, curlPlain, curlTls, startPlain, startTls;
      for (int round = 0; round < kRounds; ++round)
      {
         // Client and curl, plain and TLS, take turns within a round, so that a slow spell of the
         // machine does not fall on one reader alone.
         clientPlain.push_back(runClient(plainServer.port(), nullptr));
         curlPlain.push_back(runCurl(plainServer.port(), nullptr, stream.payloadBytes));
         startPlain.push_back(runCurl(emptyPlainServer.port(), nullptr, 0));
         clientTls.push_back(runClient(tlsServer.port(), &caPem));
         curlTls.push_back(runCurl(tlsServer.port(), &caFile, stream.payloadBytes));
         startTls.push_back(runCurl(emptyTlsServer.port(), &caFile, 0));
      }
      // Only the client's runs are compared, since runCurl returns the byte count it was given.
      for (const std::vector<Measurement>* runs : {&clientPlain, &clientTls})
         for (const Measurement& m : *runs)
            if (m.bytes != stream.payloadBytes)
               throw std::runtime_error("the client received a different number of bytes");

      Measurement cp = median(clientPlain), ct = median(clientTls);
      const Measurement sp = median(startPlain), st = median(startTls);
      const Measurement rawPlain = median(curlPlain), rawTls = median(curlTls);
      // The medians are taken first and subtracted afterwards, so a run and its start-up may come
      // from different rounds.
      const Measurement up = lessStartUp(rawPlain, sp), ut = lessStartUp(rawTls, st);
      std::printf("Chunked stream: %d events, %.1f MB of payload, median of %d rounds\n\n", kEvents,
                  stream.payloadBytes / 1e6, kRounds);
      std::printf(
         "| reader      | transport |     MB/s |  wall ms |  reader CPU ms | CPU ms/MB |\n");
      std::printf(
         "|-------------|-----------|----------|----------|----------------|-----------|\n");
      printRow("http client", "plain", cp);
      printRow("curl", "plain", up);
      printRow("http client", "TLS", ct);
      printRow("curl", "TLS", ut);
      std::printf("\ncurl rows are less curl's start-up, measured on an empty stream: plain "
                  "%.1f ms (%.0f%% of its whole run), TLS %.1f ms (%.0f%%)\n",
                  sp.seconds * 1e3, 100 * sp.seconds / rawPlain.seconds, st.seconds * 1e3,
                  100 * st.seconds / rawTls.seconds);
      std::printf("\nclient / curl byte rate: plain %.2f, TLS %.2f\n",
                  (cp.bytes / cp.seconds) / (up.bytes / up.seconds),
                  (ct.bytes / ct.seconds) / (ut.bytes / ut.seconds));
      std::printf("client CPU, TLS / plain: %.2f\n", ct.cpuSeconds / cp.cpuSeconds);

      // The directory holds only the two files made above.
      static_cast<void>(std::system(("rm -rf " + directory).c_str()));
      return 0;
   }
   catch (const std::exception& e)
   {
      std::fprintf(stderr, "http_client bench: %s\n", e.what());
      return 1;
   }
}
