/*
 * HostLookup.hpp
 *
 * A host-name look-up that no I/O context waits for beyond its caller's
 * wish. getaddrinfo blocks and cannot be interrupted (a DNS server that does
 * not answer holds it for its whole retry schedule), so it runs on one of a
 * few look-up threads of the process: at most kMaxLookupThreads, started on
 * first need, never joined, each ending after a minute without work. A
 * look-up counts as work of the caller's I/O context while it waits, so a
 * private context's run() waits for its answer; cancel, or the shutdown of
 * that context, lets go of it at once: its handler is dropped unrun and the
 * answer that comes later is thrown away. The look-up thread that still
 * waits on getaddrinfo then holds nothing of the caller's.
 *
 * Threads: start and cancel from any thread; the handler runs on the strand
 * it was given, never on a look-up thread. A look-up's own mutex guards its
 * delivery (handler, strand, work guard), so a delivery is posted to a
 * context that is still alive or not at all: a context's shutdown cancels
 * every look-up registered with it (under that mutex) before its strands and
 * scheduler go. The look-up threads' mutex guards their queue and counts; a
 * context's registry mutex guards its list of look-ups. No lock is held
 * while a handler is destroyed or run.
 *
 * Ownership: the caller holds the look-up; while it is queued or running a
 * look-up thread holds it too, and the context's registry holds it weakly.
 * The handler is held until it is posted or dropped.
 */
#ifndef CORE_HTTP_HOST_LOOKUP_HPP
#define CORE_HTTP_HOST_LOOKUP_HPP

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/noncopyable.hpp>
#include <boost/system/error_code.hpp>

namespace tavrind {
namespace core {
namespace http {

using LookupEndpoints = std::vector<boost::asio::ip::tcp::endpoint>;
using LookupHandler = std::function<void(const boost::system::error_code&, const LookupEndpoints&)>;

class HostLookup : public std::enable_shared_from_this<HostLookup>, boost::noncopyable
{
public:
   using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

   // The most look-up threads that run at once, and the most look-ups that
   // wait for one; a look-up beyond that fails at once (system error 11).
   static constexpr unsigned kMaxLookupThreads = 4;
   static constexpr std::size_t kMaxWaitingLookups = 256;

   // Looks up the host (a name or an address) and the port (a number or a
   // service name) for TCP; the handler gets the resolver's error, or the
   // endpoints in the C library's order. An empty host is the local host.
   static std::shared_ptr<HostLookup> start(const Strand& strand, const std::string& host,
                                            const std::string& port, LookupHandler handler);

   // Drops the handler unrun unless it was posted already, and lets the
   // context go. Any thread; a second call does nothing.
   void cancel();

   ~HostLookup();

   // Run by a look-up thread: getaddrinfo, then the delivery.
   void resolve();
   // False once delivered or cancelled: a queued look-up that nobody waits
   // for is skipped.
   bool wanted();

private:
   struct Delivery
   {
      Strand strand;
      boost::asio::executor_work_guard<Strand> work;
      LookupHandler handler;
   };

   HostLookup(const std::string& host, const std::string& port, std::unique_ptr<Delivery> delivery);
   void deliver(const boost::system::error_code& ec, const LookupEndpoints& endpoints);

   const std::string host_;
   const std::string port_;
   std::mutex mutex_;
   std::unique_ptr<Delivery> delivery_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
