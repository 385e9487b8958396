#include <core/http/HostLookup.hpp>

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

// An idle look-up thread ends after this long without work.
constexpr std::chrono::seconds kIdleThreadLife(60);

// The look-ups of one I/O context, cancelled when it shuts down: an answer
// that comes later must not be posted to a context that is gone. The
// context shuts its services down in the reverse order of their creation,
// and this one is made at the first look-up, after the scheduler and the
// strands it posts to.
class LookupRegistry : public boost::asio::execution_context::service
{
public:
   using key_type = LookupRegistry;
   static boost::asio::execution_context::id id;

   explicit LookupRegistry(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context)
   {}

   // False once the context shuts down.
   bool add(const std::shared_ptr<HostLookup>& lookup)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (shutDown_)
         return false;
      // Finished look-ups leave their place to new ones, so the list holds
      // about as many as are under way.
      std::vector<std::weak_ptr<HostLookup>> kept;
      kept.reserve(lookups_.size() + 1);
      for (const std::weak_ptr<HostLookup>& entry : lookups_)
      {
         std::shared_ptr<HostLookup> held = entry.lock();
         if (held && held->wanted())
            kept.push_back(entry);
      }
      kept.push_back(lookup);
      lookups_.swap(kept);
      return true;
   }

private:
   void shutdown() override
   {
      std::vector<std::weak_ptr<HostLookup>> lookups;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         shutDown_ = true;
         lookups.swap(lookups_);
      }
      for (const std::weak_ptr<HostLookup>& entry : lookups)
      {
         if (std::shared_ptr<HostLookup> lookup = entry.lock())
            lookup->cancel();
      }
   }

   std::mutex mutex_;
   bool shutDown_ = false;
   std::vector<std::weak_ptr<HostLookup>> lookups_;
};

boost::asio::execution_context::id LookupRegistry::id;

// The resolver errors that the networking library gives for the same codes.
boost::system::error_code lookupError(int code, int savedErrno)
{
   namespace error = boost::asio::error;
   switch (code)
   {
      case EAI_AGAIN:
         return error::host_not_found_try_again;
      case EAI_BADFLAGS:
         return error::invalid_argument;
      case EAI_FAIL:
         return error::no_recovery;
      case EAI_FAMILY:
         return error::address_family_not_supported;
      case EAI_MEMORY:
         return error::no_memory;
      case EAI_SERVICE:
         return error::service_not_found;
      case EAI_SOCKTYPE:
         return error::socket_type_not_supported;
      case EAI_SYSTEM:
         return boost::system::error_code(savedErrno, boost::system::system_category());
      default:
         // EAI_NONAME, EAI_NODATA, EAI_ADDRFAMILY and whatever else.
         return error::host_not_found;
   }
}

// getaddrinfo for TCP, with the address-configured flag: only the families
// that the host has configured.
boost::system::error_code systemResolve(const std::string& host, const std::string& port,
                                        LookupEndpoints* pEndpoints)
{
   addrinfo hints;
   std::memset(&hints, 0, sizeof(hints));
   hints.ai_family = AF_UNSPEC;
   hints.ai_socktype = SOCK_STREAM;
   hints.ai_protocol = IPPROTO_TCP;
   hints.ai_flags = AI_ADDRCONFIG;
   addrinfo* results = nullptr;
   errno = 0;
   const int code = ::getaddrinfo(host.empty() ? nullptr : host.c_str(),
                                  port.empty() ? nullptr : port.c_str(), &hints, &results);
   const int savedErrno = errno;
   if (code != 0)
      return lookupError(code, savedErrno);

   for (const addrinfo* entry = results; entry; entry = entry->ai_next)
   {
      if ((entry->ai_family != AF_INET && entry->ai_family != AF_INET6) ||
          entry->ai_addrlen > sizeof(sockaddr_storage))
         continue;
      boost::asio::ip::tcp::endpoint endpoint;
      std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
      endpoint.resize(entry->ai_addrlen);
      pEndpoints->push_back(endpoint);
   }
   ::freeaddrinfo(results);
   return boost::system::error_code();
}

// The endpoint of an IP address literal with a numeric port, which needs no
// look-up; false for anything else.
bool literalEndpoint(const std::string& host, const std::string& port,
                     boost::asio::ip::tcp::endpoint* pEndpoint)
{
   if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
      return false;
   const unsigned long number = std::stoul(port);
   if (number > 65535)
      return false;
   boost::system::error_code ec;
   const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
   if (ec)
      return false;
   *pEndpoint = boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
   return true;
}

// One getaddrinfo and the look-ups that wait for its answer.
struct LookupCall
{
   std::string host;
   std::string port;
   ResolveFunction resolve;
   std::vector<std::shared_ptr<HostLookup>> waiters;
   // The waiter count at which those given up are dropped: a call that DNS
   // does not answer may see many look-ups come and go.
   std::size_t pruneAt = 16;

   bool wanted() const
   {
      for (const std::shared_ptr<HostLookup>& waiter : waiters)
      {
         if (waiter->wanted())
            return true;
      }
      return false;
   }

   void join(const std::shared_ptr<HostLookup>& lookup)
   {
      if (waiters.size() >= pruneAt)
      {
         std::vector<std::shared_ptr<HostLookup>> kept;
         for (const std::shared_ptr<HostLookup>& waiter : waiters)
         {
            if (waiter->wanted())
               kept.push_back(waiter);
         }
         waiters.swap(kept);
         pruneAt = std::max<std::size_t>(16, 2 * waiters.size());
      }
      waiters.push_back(lookup);
   }
};

using CallKey = std::pair<std::string, std::string>;

// The look-up threads of the process. Never destroyed: a thread may still
// wait on getaddrinfo while the process exits. A forked child has none of
// its parent's threads, so it starts from a fresh set (the parent's is left
// as it was: its mutex may have been held at the fork).
class LookupThreads
{
public:
   static LookupThreads& instance()
   {
      static const bool forkHandled = [] {
         ::pthread_atfork(nullptr, nullptr, [] { current() = new LookupThreads(); });
         return true;
      }();
      static_cast<void>(forkHandled);
      return *current();
   }

   ResolveFunction setResolveFunction(ResolveFunction resolve)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      resolve_.swap(resolve);
      return resolve;
   }

   boost::system::error_code enqueue(const std::shared_ptr<HostLookup>& lookup,
                                     const std::string& host, const std::string& port)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      CallKey key(host, port);
      const auto underWay = calls_.find(key);
      if (underWay != calls_.end())
      {
         underWay->second->join(lookup);
         return boost::system::error_code();
      }
      if (queue_.size() >= HostLookup::kMaxWaitingLookups)
      {
         // Calls given up while they waited make room first.
         dropUnwanted();
         if (queue_.size() >= HostLookup::kMaxWaitingLookups)
            return boost::system::error_code(EAGAIN, boost::system::system_category());
      }
      std::shared_ptr<LookupCall> call = std::make_shared<LookupCall>();
      call->host = host;
      call->port = port;
      call->resolve = resolve_;
      call->waiters.push_back(lookup);
      queue_.push_back(call);
      calls_.emplace(std::move(key), call);

      // Each thread that waits takes one queued call; only a call beyond
      // them needs a thread of its own.
      if (queue_.size() <= idle_ || threads_ >= HostLookup::kMaxLookupThreads)
      {
         wake_.notify_one();
         return boost::system::error_code();
      }
      boost::system::error_code ec = startThread();
      if (ec && threads_ > 0)
      {
         wake_.notify_one();
         return boost::system::error_code(); // A running thread takes it later.
      }
      if (ec)
      {
         queue_.pop_back();
         calls_.erase(CallKey(host, port));
      }
      return ec;
   }

private:
   static LookupThreads*& current()
   {
      static LookupThreads* threads = new LookupThreads();
      return threads;
   }

   // Called with the mutex held.
   void dropUnwanted()
   {
      std::deque<std::shared_ptr<LookupCall>> kept;
      for (const std::shared_ptr<LookupCall>& queued : queue_)
      {
         if (queued->wanted())
            kept.push_back(queued);
         else
            calls_.erase(CallKey(queued->host, queued->port));
      }
      queue_.swap(kept);
   }

   // Called with the mutex held.
   boost::system::error_code startThread()
   {
      // The thread starts with every signal blocked, so that none meant for
      // the program's own handlers ends up on it.
      sigset_t all, previous;
      sigfillset(&all);
      ::pthread_sigmask(SIG_SETMASK, &all, &previous);
      boost::system::error_code ec;
      try
      {
         std::thread([this] { run(); }).detach();
         ++threads_;
      }
      catch (const std::system_error& e)
      {
         ec = boost::system::error_code(e.code().value(), boost::system::system_category());
      }
      ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      return ec;
   }

   void run()
   {
      for (;;)
      {
         std::shared_ptr<LookupCall> call;
         {
            std::unique_lock<std::mutex> lock(mutex_);
            ++idle_;
            const bool woken =
               wake_.wait_for(lock, kIdleThreadLife, [this] { return !queue_.empty(); });
            --idle_;
            if (!woken)
            {
               --threads_;
               return;
            }
            call = std::move(queue_.front());
            queue_.pop_front();
            if (!call->wanted())
            {
               calls_.erase(CallKey(call->host, call->port));
               continue;
            }
         }
         LookupEndpoints endpoints;
         const boost::system::error_code ec = resolve(*call, &endpoints);
         std::vector<std::shared_ptr<HostLookup>> waiters;
         {
            // Whoever joins from now on starts a call of its own.
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.erase(CallKey(call->host, call->port));
            waiters.swap(call->waiters);
         }
         for (const std::shared_ptr<HostLookup>& waiter : waiters)
            waiter->deliver(ec, endpoints);
      }
   }

   static boost::system::error_code resolve(const LookupCall& call, LookupEndpoints* pEndpoints)
   {
      try
      {
         return call.resolve ? call.resolve(call.host, call.port, pEndpoints)
                             : systemResolve(call.host, call.port, pEndpoints);
      }
      catch (...)
      {
         pEndpoints->clear();
         return boost::system::error_code(ENOTRECOVERABLE, boost::system::system_category());
      }
   }

   std::mutex mutex_;
   std::condition_variable wake_;
   std::deque<std::shared_ptr<LookupCall>> queue_;
   std::map<CallKey, std::shared_ptr<LookupCall>> calls_;
   ResolveFunction resolve_;
   unsigned threads_ = 0;
   unsigned idle_ = 0;
};

} // anonymous namespace

std::shared_ptr<HostLookup> HostLookup::start(const Strand& strand, const std::string& host,
                                              const std::string& port, LookupHandler handler)
{
   std::unique_ptr<Delivery> delivery(
      new Delivery{strand, boost::asio::make_work_guard(strand), std::move(handler)});
   std::shared_ptr<HostLookup> lookup(new HostLookup(std::move(delivery)));

   boost::asio::ip::tcp::endpoint literal;
   if (literalEndpoint(host, port, &literal))
   {
      lookup->deliver(boost::system::error_code(), LookupEndpoints{literal});
      return lookup;
   }

   boost::asio::execution_context& context = strand.context();
   boost::system::error_code ec;
   if (!boost::asio::use_service<LookupRegistry>(context).add(lookup))
      ec = boost::asio::error::operation_aborted;
   else
      ec = LookupThreads::instance().enqueue(lookup, host, port);
   if (ec)
      lookup->deliver(ec, LookupEndpoints());
   return lookup;
}

ResolveFunction HostLookup::setResolveFunction(ResolveFunction resolve)
{
   return LookupThreads::instance().setResolveFunction(std::move(resolve));
}

HostLookup::HostLookup(std::unique_ptr<Delivery> delivery) : delivery_(std::move(delivery)) {}

HostLookup::~HostLookup() = default;

void HostLookup::cancel()
{
   std::unique_ptr<Delivery> dropped;
   {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped.swap(delivery_);
   }
   // Destroyed unlocked: the handler may hold the last share of an object
   // whose destructor cancels this look-up again.
}

bool HostLookup::wanted()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return delivery_ != nullptr;
}

void HostLookup::deliver(const boost::system::error_code& ec, const LookupEndpoints& endpoints)
{
   // All under the mutex, the work guard's release and the strand's copy
   // too: a context whose shutdown waits for this mutex is still alive.
   std::lock_guard<std::mutex> lock(mutex_);
   if (!delivery_)
      return;
   boost::asio::post(delivery_->strand, [handler = std::move(delivery_->handler), ec, endpoints] {
      handler(ec, endpoints);
   });
   delivery_.reset();
}

} // namespace http
} // namespace core
} // namespace tavrind
