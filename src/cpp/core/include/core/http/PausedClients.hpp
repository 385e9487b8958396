/*
 * PausedClients.hpp
 *
 * The HTTP clients of one I/O context whose delivery is paused. Such a
 * client has no operation pending, and nothing else may keep it alive until
 * its owner resumes or closes it, so the context holds it here instead of
 * the client holding itself: when the context shuts down (its destruction,
 * after a stop that no handler outlives), the holds go with it and every
 * paused client is freed with its buffers, whether or not its close ever
 * reached a running thread.
 *
 * Threads: any; mutex_ guards the holds and the shut-down flag. A released
 * hold is handed back to the caller, to be dropped outside the lock and
 * outside the client's own lock.
 */
#ifndef CORE_HTTP_PAUSED_CLIENTS_HPP
#define CORE_HTTP_PAUSED_CLIENTS_HPP

#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/execution_context.hpp>

namespace tavrind {
namespace core {
namespace http {

class PausedClients : public boost::asio::execution_context::service
{
public:
   using key_type = PausedClients;
   static inline boost::asio::execution_context::id id;

   explicit PausedClients(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context)
   {}

   // Holds the client until it is released or the context shuts down; once
   // it has, nothing is held.
   void hold(const void* key, const std::shared_ptr<void>& client)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!shutDown_)
         holds_[key] = client;
   }

   // The hold of the client, taken out; empty when there was none.
   std::shared_ptr<void> release(const void* key)
   {
      std::shared_ptr<void> released;
      std::lock_guard<std::mutex> lock(mutex_);
      auto entry = holds_.find(key);
      if (entry != holds_.end())
      {
         released.swap(entry->second);
         holds_.erase(entry);
      }
      return released;
   }

private:
   void shutdown() override
   {
      std::map<const void*, std::shared_ptr<void>> holds;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         shutDown_ = true;
         holds.swap(holds_);
      }
      // The clients, and what their handlers hold, are freed here.
   }

   std::mutex mutex_;
   bool shutDown_ = false;
   std::map<const void*, std::shared_ptr<void>> holds_;
};

} // namespace http
} // namespace core
} // namespace tavrind

#endif
