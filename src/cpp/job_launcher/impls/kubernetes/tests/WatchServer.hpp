/*
 * WatchServer.hpp
 *
 * Routes the requests of a test server for the watcher tests: each watch
 * request (a target with "watch=true") is kept with its open stream, by
 * resource ("pods", "events", "services"), for the test to feed; a list of
 * one of them is answered with the items and version the test set (none at
 * version "1" unless set) and counted; a job read is answered from the jobs
 * the test put in; anything else gets a 404.
 * Chunked watch replies are begun with writeHead. Any thread may call it;
 * its mutex guards the kept streams, the lists and the jobs.
 */
#ifndef KUBERNETES_TESTS_WATCH_SERVER_HPP
#define KUBERNETES_TESTS_WATCH_SERVER_HPP

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {

class WatchServer
{
public:
   struct Watch
   {
      http::RecordedRequest request;
      std::shared_ptr<http::ResponseStream> stream;

      // Starts the chunked reply and sends the lines as one chunk.
      void send(const std::string& lines)
      {
         if (!started)
            stream->write(http::head(200, {{"Transfer-Encoding", "chunked"}}));
         started = true;
         stream->writeChunk(lines);
      }
      bool started = false;
   };

   explicit WatchServer(http::HttpTestServer& server) : server_(server)
   {
      server.setHandler([this](const http::RecordedRequest& request,
                               const std::shared_ptr<http::ResponseStream>& stream) {
         std::lock_guard<std::mutex> lock(mutex_);
         if (request.target.find("watch=true") != std::string::npos)
         {
            const std::string path = request.path();
            watches_[path.substr(path.rfind('/') + 1)].push_back(
               std::make_shared<Watch>(Watch{request, stream}));
            changed_.notify_all();
            return;
         }
         const std::string path = request.path();
         const std::string resource = path.substr(path.rfind('/') + 1);
         if (resource == "pods" || resource == "events" || resource == "services")
         {
            ++listCounts_[resource];
            const List& list = lists_[resource];
            stream->play(http::Reply::json(200, "{\"kind\":\"List\",\"metadata\":"
                                                "{\"resourceVersion\":\"" +
                                                   list.version + "\"},\"items\":[" + list.items +
                                                   "]}"));
            changed_.notify_all();
            return;
         }
         auto job = jobs_.find(path);
         stream->play(job == jobs_.end() ? http::Reply::json(404, "{\"kind\":\"Status\"}")
                                         : http::Reply::json(200, job->second));
      });
   }

   ~WatchServer() { server_.setHandler(http::HttpTestServer::Handler()); }

   // The nth watch (from 1) of the resource, once it has been requested.
   std::shared_ptr<Watch> waitForWatch(const std::string& resource, std::size_t n)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      const bool arrived = changed_.wait_for(lock, std::chrono::seconds(10),
                                             [&]() { return watches_[resource].size() >= n; });
      return arrived ? watches_[resource][n - 1] : std::shared_ptr<Watch>();
   }

   std::size_t watchCount(const std::string& resource)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return watches_[resource].size();
   }

   // The items (JSON texts joined by commas) and version of later lists.
   void setList(const std::string& resource, const std::string& items, const std::string& version)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      lists_[resource] = List{items, version};
   }

   std::size_t listCount(const std::string& resource)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return listCounts_[resource];
   }

   void putJob(const std::string& path, const std::string& body)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_[path] = body;
   }

private:
   struct List
   {
      std::string items;
      std::string version = "1";
   };

   http::HttpTestServer& server_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::map<std::string, std::vector<std::shared_ptr<Watch>>> watches_;
   std::map<std::string, std::string> jobs_;
   std::map<std::string, List> lists_;
   std::map<std::string, std::size_t> listCounts_;
};

} // namespace test
} // namespace tavrind

#endif
