/*
 * RequestGate.hpp
 *
 * The bound on the ordinary requests to the API server that are in flight
 * at once (every call but the long-lived watches, pod logs and websockets).
 * A request enters with a start function; while fewer than the limit are in
 * flight it starts at once, on the caller's thread, otherwise it waits in
 * order. It holds its place through a Pass from its start until its outcome
 * arrives (or its client is dropped), and the place goes to the next one
 * waiting. Since a request's client is made only when it starts, its connect
 * and answer limits count from there, not while it waits.
 *
 * Two priorities: prompt requests (whatever a launcher request or a watch
 * waits for) go before background ones (prunes, follow-up fetches of jobs),
 * and background requests hold at most backgroundLimit places, so that the
 * rest stay free for prompt ones however many prunes wait. Yet background
 * work always moves: while some of it waits, it has a share of
 * backgroundShare places that prompt requests do not take from it, so
 * launcher requests that keep every place busy still leave prunes and
 * fetches their turn (the next places freed go to background work until it
 * holds its share). A follow-up step of a request under way (the next page
 * of a list, the next deletion of a job's pruning) goes before new requests
 * of its priority, so that what has begun ends first.
 *
 * kLimit is 16: with one round trip of a few to some tens of milliseconds
 * that is hundreds of requests a second, the pace one API server gives one
 * client under its default fairness shares, while 16 connections and
 * descriptors stay small against the soft limit of 1,024 descriptors and
 * against the server's own in-flight limits that every client shares.
 * Background work gets at most 12 of them, so 4 are always there for the
 * launcher, and at least 2 while it waits (the first places freed then go to
 * it), so that a prune and a job fetch both move however busy the launcher
 * keeps the other 14.
 *
 * stop drops every waiting request with one answer each (system error 125
 * through its refusal handler, on the thread that stops) and refuses later
 * ones the same way, posted; requests in flight run to their end.
 *
 * Threads: any thread may enter, release and stop. mutex_ guards the
 * counts, the queues and the stopped flag, and is taken alone: no start,
 * refusal or post happens while it is held.
 *
 * Ownership: held by a std::shared_ptr (the Kubernetes client's); every
 * Pass holds the gate, so a place is given back even after its owner let go.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_REQUEST_GATE_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_REQUEST_GATE_HPP

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/noncopyable.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

class RequestGate : public std::enable_shared_from_this<RequestGate>, boost::noncopyable
{
public:
   static constexpr std::size_t kLimit = 16;
   static constexpr std::size_t kBackgroundLimit = 12;
   static constexpr std::size_t kBackgroundShare = 2;

   enum class Priority
   {
      Prompt,
      Background
   };

   // Where a request waits: its priority, and whether it continues one
   // under way.
   struct Order
   {
      Priority priority = Priority::Prompt;
      bool followUp = false;
   };
   // The order of the next step of a request that entered with this one.
   static Order followUpOf(const Order& order) { return Order{order.priority, true}; }

   // A request's place while it is in flight; release (or the destruction of
   // the last copy) gives it back. Only an explicit release starts the next
   // request waiting: a Pass dropped with its client, as when the I/O context
   // goes, only frees its place.
   class Pass : boost::noncopyable
   {
   public:
      Pass(const std::shared_ptr<RequestGate>& gate, Priority priority);
      ~Pass();
      void release();

   private:
      std::shared_ptr<RequestGate> gate_;
      const Priority priority_;
      std::atomic<bool> released_{false};
   };
   typedef std::shared_ptr<Pass> PassPtr;

   typedef std::function<void(const PassPtr&)> Start;
   typedef std::function<void(const core::Error&)> Refuse;

   // The share is at most the background limit, which is below the limit.
   RequestGate(boost::asio::io_context& ioContext, std::size_t limit = kLimit,
               std::size_t backgroundLimit = kBackgroundLimit,
               std::size_t backgroundShare = kBackgroundShare);

   // Starts the request now when a place is free, else keeps it waiting; a
   // stopped gate refuses it (posted).
   void enter(const Order& order, const Start& start, const Refuse& refuse);

   // Refuses every waiting request and every later one.
   void stop();

   std::size_t inFlight() const;
   std::size_t waiting() const;
   // The most requests in flight at once so far.
   std::size_t mostInFlight() const;

private:
   struct Waiting
   {
      Priority priority;
      Start start;
      Refuse refuse;
   };

   // Takes a place for the priority when one is free to it; under mutex_.
   bool takePlace(Priority priority);
   // The places that waiting background work lacks of its share, which no
   // prompt request takes; under mutex_.
   std::size_t placesOwedToBackground() const;
   // Frees the place; the next request waiting starts when `startNext`.
   void releasePlace(Priority priority, bool startNext);
   // The next waiting request that a free place may take, its place taken;
   // under mutex_.
   bool takeNext(Waiting& next);

   static core::Error stoppedError();

   boost::asio::io_context& ioContext_;
   const std::size_t limit_;
   const std::size_t backgroundLimit_;
   const std::size_t backgroundShare_;

   mutable std::mutex mutex_;
   std::size_t inFlight_ = 0;
   std::size_t backgroundInFlight_ = 0;
   std::size_t mostInFlight_ = 0;
   std::deque<Waiting> prompt_;
   std::deque<Waiting> background_;
   bool stopped_ = false;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
