/*
 * Runs the job status watcher against a scripted HTTP server and checks how it carries on when
 * watches end, fail, expire, are cut off or get no answer. Most tests start the fixture's threads,
 * initialize the watcher, wait for a numbered watch on a resource and send it lines; the target of
 * the next watch request then shows which version it resumed from. Log lines, list counts and the
 * fixture's record of notifications show the rest. The watcher works on other threads, so the
 * tests use bounded waits, and stop the threads where a late change could disturb a final check.
 */
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/LogCapture.hpp>

#include "Eventually.hpp"
#include "WatchServer.hpp"
#include "WatcherFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using boost::posix_time::ptime;
using test::podEvent;
using test::WatcherFixture;
using test::WatchServer;

// Waits, bounded, until a captured line holds the text.
bool waitForLine(const test::ScopedLogCapture& capture, const std::string& text)
{
   return test::eventually([&]() { return capture.contains(text); });
}

// Counts lines and not occurrences: a line that holds the text twice adds one.
int countLines(const test::ScopedLogCapture& capture, const std::string& text)
{
   int count = 0;
   for (const std::string& line : capture.lines())
      count += line.find(text) != std::string::npos ? 1 : 0;
   return count;
}

// Goes by the recorded level and not by the text, so an error from any watch counts, whatever its
// wording.
int errorLines(const test::ScopedLogCapture& capture)
{
   int count = 0;
   for (const test::RecordingLogDestination::Entry& entry : capture.destination().entries())
      count += entry.level == core::log::LogLevel::ERROR ? 1 : 0;
   return count;
}

// The newline is what ends an event on a watch stream, so several results can be joined and sent
// in one piece, or one can be cut in the middle.
std::string line(const core::json::Object& event)
{
   return event.write() + "\n";
}

// The time goes in twice, as the condition's transition time and inside its message. A
// notification such as "job-1:Running:at 2026-12-15T10:00:00Z" therefore tells which update caused
// it.
std::string runningPod(const std::string& jobName, const std::string& version, const char* time)
{
   return line(
      podEvent("MODIFIED", jobName,
               std::string("{\"phase\":\"Running\",\"conditions\":[{\"lastTransitionTime\":\"") +
                  time + "\",\"message\":\"at " + time + "\"}]}",
               version));
}

// The message is pasted into the JSON without escaping, so it must hold no quotes or backslashes.
std::string errorEvent(int code, const std::string& message)
{
   return "{\"type\":\"ERROR\",\"object\":{\"kind\":\"Status\",\"apiVersion\":\"v1\",\"status\":"
          "\"Failure\",\"message\":\"" +
          message + "\",\"code\":" + std::to_string(code) + "}}\n";
}

// The delay is 100 ms times two to the number of retries, with a ceiling: 5 retries give 3200 ms,
// while 6 would give 6400 ms and are held at 5000 ms.
TEST(JobStatusWatcherTest, RetryDelaysDoubleFromATenthOfASecondUpToFiveSeconds)
{
   const long expected[] = {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000};
   for (uint64_t retries = 0; retries < 9; ++retries)
   {
      EXPECT_EQ(expected[retries],
                KubernetesJobStatusWatcher::retryDelay(retries).total_milliseconds());
   }
   EXPECT_EQ("Pod", KubernetesJobStatusWatcher::watchTypeName(0));
   EXPECT_EQ("Service", KubernetesJobStatusWatcher::watchTypeName(2));
   EXPECT_EQ("Unknown", KubernetesJobStatusWatcher::watchTypeName(3));
}

TEST(JobStatusWatcherTest, AnEndedWatchResumesFromTheLastVersionSeen)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   fixture.addJob("job-1", "Pending");
   fixture.k8s.runOnThreads(1);
   // A result that tests true would be an error, so this demands that the watcher started.
   ASSERT_FALSE(fixture.watcher->initialize());

   std::shared_ptr<WatchServer::Watch> first = server.waitForWatch("pods", 1);
   ASSERT_TRUE(first);
   // Started after a list, from the list's version.
   EXPECT_EQ(
      "/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&resourceVersion=1",
      first->request.target);
   ASSERT_TRUE(server.waitForWatch("events", 1));
   ASSERT_TRUE(server.waitForWatch("services", 1));

   // Two versions arrive in one piece. The resumed watch has to ask from 42, the later one; asking
   // from 41 would bring the second change again.
   first->send(runningPod("job-1", "41", "2026-12-15T10:00:00Z") +
               runningPod("job-1", "42", "2026-12-15T10:01:00Z"));
   // The last chunk completes the chunked response before the connection closes, so the watch ends
   // in the regular way and not as a broken transfer.
   first->stream->write(test::http::lastChunk());
   first->stream->end(test::http::Ending::Close);

   std::shared_ptr<WatchServer::Watch> second = server.waitForWatch("pods", 2);
   ASSERT_TRUE(second);
   EXPECT_EQ(
      "/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&resourceVersion=42",
      second->request.target);
   // A watch resumed with a version it still holds needs no list.
   EXPECT_EQ(1u, server.listCount("pods"));
   EXPECT_TRUE(capture.contains("Pod watch connection closed"));
   // The wait is 100 ms, but the log gives whole seconds, so delays below one second read as 0.
   EXPECT_TRUE(capture.contains("Reconnecting to Pod watch in 0 seconds"));
   EXPECT_EQ(0, errorLines(capture));
   EXPECT_EQ((std::vector<std::string>{"job-1:Running:at 2026-12-15T10:00:00Z",
                                       "job-1:Running:at 2026-12-15T10:01:00Z"}),
             fixture.notified());
}

TEST(JobStatusWatcherTest, FailuresWithoutUpdatesBackOffAndForgetTheVersion)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   fixture.k8s.runOnThreads(1);
   ASSERT_FALSE(fixture.watcher->initialize());

   // The service watch is used because its updates can be plain bookmarks, which carry a version
   // and concern no job.
   std::shared_ptr<WatchServer::Watch> watch = server.waitForWatch("services", 1);
   ASSERT_TRUE(watch);
   // An update resets the count and sets the version; a broken line then
   // fails the watch, which forgets the version.
   watch->send("{\"type\":\"BOOKMARK\",\"object\":{\"kind\":\"Service\",\"metadata\":"
               "{\"resourceVersion\":\"77\"}}}\n{not json}\n");
   // Watch 1 fails on the broken line and watches 2 to 5 on a 500 reply, which makes five failures
   // in a row. Each new watch asks from version 1, the list's, and not from the bookmark's 77.
   for (std::size_t n = 2; n <= 5; ++n)
   {
      watch = server.waitForWatch("services", n);
      ASSERT_TRUE(watch) << n;
      EXPECT_EQ("/api/v1/namespaces/jobs-ns/services?watch=true&allowWatchBookmarks=true&"
                "resourceVersion=1",
                watch->request.target);
      watch->stream->play(test::http::Reply::json(500, "{}"));
   }

   // The five failures are followed by delays of 100, 200, 400, 800 and 1600 ms. In whole seconds
   // the first four read as 0 and the last as 1, which gives the counts expected here.
   ASSERT_TRUE(waitForLine(capture, "Reconnecting to Service watch in 1 seconds"));
   EXPECT_EQ(4, countLines(capture, "Reconnecting to Service watch in 0 seconds"));
   EXPECT_EQ(1, countLines(capture, "received non-json object chunk: "));
   // One such line for each 500 reply, to watches 2 to 5; the broken line on watch 1 is counted
   // separately above.
   EXPECT_EQ(4, countLines(capture, "received non-streaming response: "));
}

TEST(JobStatusWatcherTest, ErrorEventsRestartFromTheCurrentStateAndOnlyOthersThan410AreLogged)
{
   struct ErrorCase
   {
      std::string event;
      bool loggedAsError;
   };
   // The 410 messages name a version in parentheses, name none, or break off inside the
   // parentheses, and all three must lead to the same restart. The last event has no code at all,
   // so it does not pass for a 410 and is logged as an error.
   const ErrorCase cases[] = {
      {errorEvent(410, "too old resource version: 5 (4711)"), false},
      {errorEvent(410, "too old resource version"), false},
      {errorEvent(410, "ends in (4"), false},
      {errorEvent(500, "internal error"), true},
      {"{\"type\":\"ERROR\",\"object\":{\"kind\":\"Status\"}}\n", true},
   };
   for (const ErrorCase& c : cases)
   {
      SCOPED_TRACE(c.event);
      // Made anew for each case, so that errors logged in an earlier case do not count in this
      // one.
      test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
      WatcherFixture fixture;
      WatchServer server(fixture.k8s.server);
      fixture.addJob("job-1", "Pending");
      // The list's version, 20, differs from the pod update's 30 and from the 4711 in the first
      // message, so the next request's target shows which of them was used.
      server.setList("pods", "", "20");
      fixture.k8s.runOnThreads(1);
      ASSERT_FALSE(fixture.watcher->initialize());

      std::shared_ptr<WatchServer::Watch> watch = server.waitForWatch("pods", 1);
      ASSERT_TRUE(watch);
      // The update comes before the error on the same stream, so the watch has already reached
      // version 30 when it is told to restart.
      watch->send(runningPod("job-1", "30", "2026-12-15T10:00:00Z") + c.event);

      std::shared_ptr<WatchServer::Watch> next = server.waitForWatch("pods", 2);
      ASSERT_TRUE(next);
      // Whatever number a 410 names, the changes since version 30 are not
      // skipped: the pods are listed again and the watch goes on from the
      // list's version.
      EXPECT_EQ(2u, server.listCount("pods"));
      EXPECT_EQ(
         "/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&resourceVersion=20",
         next->request.target);
      EXPECT_EQ(c.loggedAsError, errorLines(capture) > 0);
   }
}

TEST(JobStatusWatcherTest, AWatchCutMidLineResumesWithoutALostOrDoubledChange)
{
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   fixture.addJob("job-1", "Pending");
   fixture.addJob("job-2", "Pending");
   fixture.k8s.runOnThreads(1);
   ASSERT_FALSE(fixture.watcher->initialize());

   const std::string first = runningPod("job-1", "10", "2026-12-15T10:00:00Z");
   const std::string second = runningPod("job-2", "11", "2026-12-15T10:00:00Z");
   std::shared_ptr<WatchServer::Watch> watch = server.waitForWatch("pods", 1);
   ASSERT_TRUE(watch);
   // The first line is whole, but the second stops halfway and has no newline. The half must
   // neither be taken as an update nor be put in front of the next watch's data, where it would
   // spoil the line sent again.
   watch->send(first + second.substr(0, second.size() / 2));
   watch->stream->end(test::http::Ending::Close);

   std::shared_ptr<WatchServer::Watch> resumed = server.waitForWatch("pods", 2);
   ASSERT_TRUE(resumed);
   // Version 10 belongs to the last complete line. Had the watch moved on to 11, job-2's change
   // would be lost.
   EXPECT_EQ(
      "/api/v1/namespaces/jobs-ns/pods?watch=true&allowWatchBookmarks=true&resourceVersion=10",
      resumed->request.target);
   // The server sends what came after version 10 again.
   resumed->send(second);

   ASSERT_TRUE(fixture.waitForNotified(2));
   // With the threads stopped, nothing can be added while the list is compared, and the exact
   // comparison also catches a notification given twice.
   fixture.k8s.stopThreads();
   EXPECT_EQ((std::vector<std::string>{"job-1:Running:at 2026-12-15T10:00:00Z",
                                       "job-2:Running:at 2026-12-15T10:00:00Z"}),
             fixture.notified());
}

TEST(JobStatusWatcherTest, CallbacksAfterTheWatcherIsGoneOnlyWarn)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   fixture.k8s.runOnThreads(1);
   ASSERT_FALSE(fixture.watcher->initialize());

   std::shared_ptr<WatchServer::Watch> watch = server.waitForWatch("services", 1);
   ASSERT_TRUE(watch);
   watch->stream->play(test::http::Reply::json(500, "{}"));
   ASSERT_TRUE(waitForLine(capture, "Reconnecting to Service watch in 0 seconds"));
   // The logged line announces a retry after 100 ms. The watcher has to be gone before that timer
   // fires, so that the callback finds no instance.
   fixture.watcher.reset();

   EXPECT_TRUE(waitForLine(capture, "Retry timer callback for Service watch not invoked because "
                                    "instance has been freed"));
   // Still the first watch alone: the late callback did not send another request.
   EXPECT_EQ(1u, server.watchCount("services"));
}

// An API server that the test takes down (each connection reset, or held
// without a word) and brings back up: lists answered empty, and each watch
// begun with a bookmark and ended, so that it is started again at once.
// Requests are counted by resource, since the mode was last set.
class FlakyServer
{
public:
   // The values serve as indexes into the request counts, so they must run from 0 without gaps,
   // and the array needs one entry for each.
   enum Mode
   {
      Up = 0,
      Reset = 1,
      Silent = 2
   };

   explicit FlakyServer(test::http::HttpTestServer& server) : server_(server)
   {
      server.setHandler([this](const test::http::RecordedRequest& request,
                               const std::shared_ptr<test::http::ResponseStream>& stream) {
         // One mutex covers the mode, the counts and the held streams, so a request is counted and
         // answered in the same mode even while the test switches.
         std::lock_guard<std::mutex> lock(mutex_);
         const std::string path = request.path();
         // The resource is the last part of the path: "/api/v1/namespaces/jobs-ns/pods" counts
         // under "pods". Lists and watches of a resource add to the same count.
         ++requests_[mode_][path.substr(path.rfind('/') + 1)];
         changed_.notify_all();
         if (mode_ == Reset)
            stream->end(test::http::Ending::Reset);
         else if (mode_ == Silent)
            held_.push_back(stream);
         else if (request.target.find("watch=true") == std::string::npos)
            stream->play(test::http::Reply::json(
               200, "{\"kind\":\"List\",\"metadata\":{\"resourceVersion\":\"5\"},\"items\":[]}"));
         else
            stream->play(test::http::Reply::chunked(200)
                            .chunk("{\"type\":\"BOOKMARK\",\"object\":{\"kind\":\"Any\","
                                   "\"metadata\":{\"resourceVersion\":\"6\"}}}\n")
                            .last());
      });
   }

   // The handler captured this object, so it is taken out before the members it uses are
   // destroyed. The HTTP server must therefore outlive this object.
   ~FlakyServer() { server_.setHandler(test::http::HttpTestServer::Handler()); }

   // Only the new mode's counts are cleared, which lets a second outage in the same mode be
   // counted from zero. Streams held so far are reset, so that requests waiting on them fail now
   // and can be tried again.
   void setMode(Mode mode)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      mode_ = mode;
      requests_[mode].clear();
      for (const std::shared_ptr<test::http::ResponseStream>& stream : held_)
         stream->end(test::http::Ending::Reset);
      held_.clear();
   }

   // Until every watched resource has had that many requests in the mode.
   bool waitForEach(Mode mode, std::size_t count)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      // The condition is tested again after each counted request, for at most ten seconds, and the
      // result tells whether it was met. A resource without a request yet is read as zero, since
      // the map creates its entry on access.
      return changed_.wait_for(lock, std::chrono::seconds(10), [&]() {
         for (const char* resource : {"pods", "events", "services"})
         {
            if (requests_[mode][resource] < count)
               return false;
         }
         return true;
      });
   }

private:
   test::http::HttpTestServer& server_;
   std::mutex mutex_;
   std::condition_variable changed_;
   Mode mode_ = Up;
   // Indexed by mode first, then by the resource's name.
   std::map<std::string, std::size_t> requests_[3];
   // Keeps the unanswered streams of the silent mode until the next change of mode resets them.
   std::vector<std::shared_ptr<test::http::ResponseStream>> held_;
};

TEST(JobStatusWatcherTest, AServerThatDoesNotAnswerIsLoggedAsAnErrorOncePerOutage)
{
   const FlakyServer::Mode outages[] = {FlakyServer::Reset, FlakyServer::Silent};
   for (FlakyServer::Mode outage : outages)
   {
      SCOPED_TRACE(outage == FlakyServer::Reset ? "connections reset" : "no answer at all");
      test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
      WatcherFixture fixture;
      KubernetesApi::TimeLimits limits;
      limits.connect = std::chrono::seconds(2);
      // A silent server gives no sign of failure, so an attempt ends only when a time limit runs
      // out. Limits of 100 ms let three attempts pass quickly.
      limits.answer = std::chrono::milliseconds(100);
      limits.streamHead = std::chrono::milliseconds(100);
      fixture.k8s.api->setTimeLimits(limits);
      FlakyServer server(fixture.k8s.server);
      // Set before the watcher starts, so that its very first requests already meet the outage.
      server.setMode(outage);
      fixture.k8s.runOnThreads(2);
      // Starting succeeds even though the server does not answer; the failures are left to the
      // retries.
      ASSERT_FALSE(fixture.watcher->initialize());

      const char* const watches[] = {"Pod", "Event", "Service"};
      const auto expectOutagesLogged = [&](int count) {
         for (const char* watch : watches)
         {
            EXPECT_EQ(count, countLines(capture, std::string(watch) +
                                                    " watch: the Kubernetes API server did "
                                                    "not answer"))
               << watch;
         }
         // The total guards against errors with other wording: with a count of 1 there is one line
         // for each of the three watches, so exactly 3 error lines in all.
         EXPECT_EQ(3 * count, errorLines(capture));
      };

      // Retried, and told once: the third attempt comes after the second
      // has been judged.
      ASSERT_TRUE(server.waitForEach(outage, 3));
      expectOutagesLogged(1);

      // The server answers, which ends the outage; watches that it ends
      // are no error.
      server.setMode(FlakyServer::Up);
      ASSERT_TRUE(server.waitForEach(FlakyServer::Up, 3));
      // Waits until each watch has really been opened and ended by the server, so that the
      // unchanged count below covers those endings too.
      for (const char* watch : watches)
         ASSERT_TRUE(waitForLine(capture, std::string(watch) + " watch connection closed"));
      expectOutagesLogged(1);

      // A new outage is told again, once.
      server.setMode(outage);
      // Changing the mode cleared the counts of the first outage, so these three requests for each
      // resource all belong to the second.
      ASSERT_TRUE(server.waitForEach(outage, 3));
      // Stopped first, so that no further attempt can log anything while the lines are counted.
      fixture.k8s.stopThreads();
      expectOutagesLogged(2);
   }
}

TEST(JobStatusWatcherTest, ParallelWatchesAndFetchRepliesKeepEveryJobConsistent)
{
   WatcherFixture fixture;
   WatchServer server(fixture.k8s.server);
   for (const char* id : {"job-1", "job-2", "job-3"})
      fixture.addJob(id, "Pending");
   core::json::Object fetched = test::jobFixtureNamed("job-4");
   // The repository starts without job-4, so the updates that name it depend on this object being
   // fetched.
   server.putJob("/apis/batch/v1/namespaces/jobs-ns/jobs/job-4", fetched.write());
   // Several threads let the three watches and the fetch reply be handled at the same time, which
   // is what this test puts under strain.
   fixture.k8s.runOnThreads(4);
   ASSERT_FALSE(fixture.watcher->initialize());

   std::shared_ptr<WatchServer::Watch> pods = server.waitForWatch("pods", 1);
   std::shared_ptr<WatchServer::Watch> events = server.waitForWatch("events", 1);
   std::shared_ptr<WatchServer::Watch> services = server.waitForWatch("services", 1);
   ASSERT_TRUE(pods && events && services);

   // Dealt out in turn to three jobs, so each gets 30 updates from the pods and 30 from the
   // events.
   const int kUpdates = 90;
   const ptime base = test::kubeTime("2026-12-15T10:00:00Z");
   std::string podLines, eventLines;
   for (int i = 0; i < kUpdates; ++i)
   {
      const std::string job = "job-" + std::to_string(i % 3 + 1);
      // The conversion writes no time zone, so the Z is added by hand: update 75 becomes
      // "2026-12-15T10:01:15Z".
      const std::string time =
         boost::posix_time::to_iso_extended_string(base + boost::posix_time::seconds(i)) + "Z";
      podLines +=
         line(podEvent("MODIFIED", job,
                       "{\"phase\":\"Running\",\"conditions\":[{\"lastTransitionTime\":\"" + time +
                          "\",\"message\":\"pod " + std::to_string(i) + "\"}]}",
                       std::to_string(100 + i)));
      core::json::Object event = test::readFixture("core.v1.Event.json");
      event["kind"] = "Event";
      event["message"] = "event " + std::to_string(i);
      // Event i has the same time as pod update i, so for each job the two streams compete with
      // equal times.
      event["lastTimestamp"] = time;
      event["involvedObject"].getObject()["kind"] = "Job";
      event["involvedObject"].getObject()["name"] = job;
      core::json::Object watchEvent;
      watchEvent["type"] = "ADDED";
      watchEvent["object"] = event;
      eventLines += line(watchEvent);
   }
   core::json::Object service = test::readFixture("core.v1.Service.json");
   service["kind"] = "Service";
   core::json::Object labels;
   labels["job-name"] = "job-4";
   service["metadata"].getObject()["labels"] = labels;
   core::json::Object servicePort;
   servicePort["targetPort"] = 8080;
   servicePort["nodePort"] = 30080;
   servicePort["protocol"] = "TCP";
   core::json::Array servicePorts;
   servicePorts.push_back(servicePort);
   service["spec"].getObject()["ports"] = servicePorts;
   core::json::Object serviceEvent;
   serviceEvent["type"] = "ADDED";
   serviceEvent["object"] = service;

   services->send(line(serviceEvent));
   pods->send(podLines);
   events->send(eventLines);
   // Sent behind the 90 other pod lines, while the service stream brings its own change to job-4,
   // so both updates may call for the same job at once.
   pods->send(runningPod("job-4", "500", "2026-12-15T12:00:00Z"));

   // Whether or not it comes in time, the checks below tell what is missing.
   (void)test::eventually([&]() {
      JobPtr job4 = fixture.repository->getJob("job-4", "*");
      if (!job4)
         return false;
      // The job's fields are changed by the watcher's threads, so they are read under the job's
      // lock. It is released at the end of each try, which lets the updates go on between tries.
      JobLock lock = job4->lock();
      return !job4->exposedPorts.empty() && job4->exposedPorts.back().targetPort == 8080 &&
             job4->status == "Running";
   });
   ASSERT_TRUE(fixture.waitForNotified(1));
   fixture.k8s.stopThreads();

   for (int j = 1; j <= 3; ++j)
   {
      JobPtr job = fixture.repository->getJob("job-" + std::to_string(j), "*");
      JobLock lock = job->lock();
      // The job's last update: with 90 updates job-1 ends at 87, job-2 at 88 and job-3 at 89,
      // matching the remainder by three used when they were dealt out.
      const int last = kUpdates - 3 + (j - 1);
      EXPECT_EQ("Running", job->status);
      EXPECT_EQ(base + boost::posix_time::seconds(last), job->lastUpdateTime) << job->id;
      // The last pod update and the last event carry the same time, and which is handled later is
      // not fixed, so either message is right. An older number would mean that a stale update had
      // won.
      EXPECT_TRUE(job->statusMessage == "pod " + std::to_string(last) ||
                  job->statusMessage == "event " + std::to_string(last))
         << job->id << ": " << job->statusMessage;
   }
   JobPtr job4 = fixture.repository->getJob("job-4", "*");
   ASSERT_TRUE(job4);
   JobLock lock = job4->lock();
   // The service's port is added to those the job object brought.
   ASSERT_FALSE(job4->exposedPorts.empty());
   EXPECT_EQ(8080, job4->exposedPorts.back().targetPort);
   // The published port is optional; if it is absent it reads as 0, and the check fails with a
   // plain mismatch.
   EXPECT_EQ(30080, job4->exposedPorts.back().publishedPort.get_value_or(0));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
