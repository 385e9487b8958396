/*
 * HttpFakeNames.hpp
 *
 * A name service for the look-up tests, in place of getaddrinfo while the
 * object lives: each name answers the endpoints it was given (whatever the
 * port asked for), an unknown one host_not_found; a held name keeps every
 * call of it waiting until it is released, as a DNS server that does not
 * answer would. It counts the calls of each name.
 *
 * Any thread may call it; one mutex guards the state, which the look-up
 * threads share with the object, so a call still running when the object
 * goes finds it alive. The destructor releases every held name and puts
 * back the resolve function that was there before.
 */
#ifndef CORE_TESTS_HTTP_FAKE_NAMES_HPP
#define CORE_TESTS_HTTP_FAKE_NAMES_HPP

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <boost/asio/error.hpp>

#include <core/http/HostLookup.hpp>

namespace tavrind {
namespace test {

class FakeNames
{
public:
   FakeNames() : state_(std::make_shared<State>())
   {
      std::shared_ptr<State> state = state_;
      previous_ = core::http::HostLookup::setResolveFunction(
         [state](const std::string& host, const std::string&,
                 core::http::LookupEndpoints* pEndpoints) {
            return state->resolve(host, pEndpoints);
         });
   }

   ~FakeNames()
   {
      core::http::HostLookup::setResolveFunction(previous_);
      releaseAll();
   }

   FakeNames(const FakeNames&) = delete;
   FakeNames& operator=(const FakeNames&) = delete;

   void add(const std::string& name, const core::http::LookupEndpoints& endpoints)
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->endpoints[name] = endpoints;
   }

   void hold(const std::string& name)
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->held.insert(name);
   }

   void release(const std::string& name)
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->held.erase(name);
      state_->changed.notify_all();
   }

   void releaseAll()
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->held.clear();
      state_->changed.notify_all();
   }

   int calls(const std::string& name)
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      return state_->calls[name];
   }

   // Waits until the name has been asked for that many times.
   bool waitForCalls(const std::string& name, int count,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
   {
      std::unique_lock<std::mutex> lock(state_->mutex);
      return state_->changed.wait_for(lock, timeout, [&] { return state_->calls[name] >= count; });
   }

private:
   struct State
   {
      std::mutex mutex;
      std::condition_variable changed;
      std::map<std::string, core::http::LookupEndpoints> endpoints;
      std::set<std::string> held;
      std::map<std::string, int> calls;

      boost::system::error_code resolve(const std::string& host,
                                        core::http::LookupEndpoints* pEndpoints)
      {
         std::unique_lock<std::mutex> lock(mutex);
         ++calls[host];
         changed.notify_all();
         // Bounded, so that a test that forgets a release cannot hang.
         changed.wait_for(lock, std::chrono::seconds(60), [&] { return held.count(host) == 0; });
         const auto found = endpoints.find(host);
         if (found == endpoints.end())
            return boost::asio::error::host_not_found;
         *pEndpoints = found->second;
         return boost::system::error_code();
      }
   };

   std::shared_ptr<State> state_;
   core::http::ResolveFunction previous_;
};

} // namespace test
} // namespace tavrind

#endif
