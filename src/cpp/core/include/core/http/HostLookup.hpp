/*
 * HostLookup.hpp
 *
 * A host-name look-up that no I/O context waits for beyond its caller's
 * wish. getaddrinfo blocks and cannot be interrupted (a DNS server that does
 * not answer holds it for its whole retry schedule), so it runs on one of a
 * few look-up threads of the process: at most kMaxLookupThreads, started on
 * first need, never joined, each ending after a minute without work. A
 * queued call is taken by a thread that waits for work, and a call beyond
 * the threads that wait starts one more (up to the bound), so a look-up
 * never waits behind one that DNS does not answer while a thread could
 * still start. Look-ups of the same host and port that overlap share one
 * getaddrinfo: a look-up that starts while that call is queued or running
 * joins it and gets its answer; nothing is kept once the call has answered.
 * An IP address literal with a numeric port needs no look-up at all: its one
 * endpoint is answered at once, without a thread.
 *
 * A look-up counts as work of the caller's I/O context while it waits, so a
 * private context's run() waits for its answer; cancel, or the shutdown of
 * that context, lets go of it at once: its handler is dropped unrun and the
 * answer that comes later is thrown away. The look-up thread that still
 * waits on getaddrinfo then holds nothing of the caller's.
 *
 * Threads: start and cancel from any thread; the handler runs on the strand
 * it was given, never on a look-up thread. A look-up's own mutex guards its
 * delivery (handler, strand, work guard), so a delivery is posted to a
 * context that is still alive or not at all: a context's shutdown cancels
 * every look-up registered with it (under that mutex) before its strands
 * and scheduler go. The look-up threads' mutex guards their queue, their
 * counts, the calls under way by host and port with the look-ups that wait
 * for each, and the resolve function; a context's registry mutex guards its
 * list of look-ups. No lock is held while a handler is destroyed or run, or
 * while getaddrinfo runs.
 *
 * Ownership: the caller holds the look-up; while its call is queued or
 * running a look-up thread holds it too, and the context's registry holds it
 * weakly. The handler is held until it is posted or dropped.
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
// Looks a host and port up, blocking: the resolver's error, or the endpoints
// in *pEndpoints. The look-up threads call getaddrinfo through the default.
using ResolveFunction = std::function<boost::system::error_code(
   const std::string& host, const std::string& port, LookupEndpoints* pEndpoints)>;

class HostLookup : public std::enable_shared_from_this<HostLookup>, boost::noncopyable
{
public:
   using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

   // The most look-up threads that run at once, and the most calls (of
   // different hosts and ports) that wait for one; a look-up that would need
   // one more fails at once (system error 11).
   static constexpr unsigned kMaxLookupThreads = 4;
   static constexpr std::size_t kMaxWaitingLookups = 256;

   // Looks up the host (a name or an address) and the port (a number or a
   // service name) for TCP; the handler gets the resolver's error, or the
   // endpoints in the C library's order. An empty host is the local host.
   static std::shared_ptr<HostLookup> start(const Strand& strand, const std::string& host,
                                            const std::string& port, LookupHandler handler);

   // Replaces the function that the calls started from now on make (an
   // empty one restores getaddrinfo) and returns the one before: tests use
   // names that no DNS has, answered when they choose. A forked child starts
   // with getaddrinfo.
   static ResolveFunction setResolveFunction(ResolveFunction resolve);

   // Drops the handler unrun unless it was posted already, and lets the
   // context go. Any thread; a second call does nothing.
   void cancel();

   ~HostLookup();

   // Run by a look-up thread with its call's answer: posts the handler to
   // the strand unless the look-up was delivered or cancelled already.
   void deliver(const boost::system::error_code& ec, const LookupEndpoints& endpoints);
   // False once delivered or cancelled: a queued call that no look-up wants
   // any more is skipped.
   bool wanted();

private:
   struct Delivery
   {
      Strand strand;
      boost::asio::executor_work_guard<Strand> work;
      LookupHandler handler;
   };

   explicit HostLookup(std::unique_ptr<Delivery> delivery);

   std::mutex mutex_;
   std::unique_ptr<Delivery> delivery_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
