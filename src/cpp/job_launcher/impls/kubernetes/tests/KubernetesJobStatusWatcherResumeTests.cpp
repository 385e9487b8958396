/*
 * Checks that the version a watch resumes from does not go back when an update, held until its job
 * has been fetched, is handled a second time. Three builders shape a pod, event or service change
 * as the watcher's handlers take it, and one table-driven test calls those handlers directly,
 * without a watch stream. The job's fetch is answered by hand through a kept response stream, so a
 * newer version is certain to arrive between the first handling and the repeat.
 */
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>

#include "Eventually.hpp"
#include "WatcherFixture.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

core::json::Object resumePodUpdate(const std::string& jobName, const std::string& version)
{
   return test::podEvent("MODIFIED", jobName, R"({"phase":"Running"})", version);
}

// Wraps the event with its change type, as on a watch stream, because the handlers take the whole
// watch object and not the inner one. The job is named through the involved object.
core::json::Object resumeEventUpdate(const std::string& jobName, const std::string& version)
{
   core::json::Object event = test::readFixture("core.v1.Event.json");
   event["kind"] = "Event";
   event["message"] = "pulling image";
   event["lastTimestamp"] = "2026-12-15T10:01:00Z";
   event["involvedObject"].getObject()["kind"] = "Job";
   event["involvedObject"].getObject()["name"] = jobName;
   event["metadata"].getObject()["resourceVersion"] = version;
   core::json::Object watchEvent;
   watchEvent["type"] = "ADDED";
   watchEvent["object"] = event;
   return watchEvent;
}

// Here the job is named through the job-name label, where an event names it through its involved
// object.
core::json::Object resumeServiceUpdate(const std::string& jobName, const std::string& version)
{
   core::json::Object service = test::readFixture("core.v1.Service.json");
   service["kind"] = "Service";
   core::json::Object labels;
   labels["job-name"] = jobName;
   service["metadata"].getObject()["labels"] = labels;
   service["metadata"].getObject()["resourceVersion"] = version;
   core::json::Object watchEvent;
   watchEvent["type"] = "ADDED";
   watchEvent["object"] = service;
   return watchEvent;
}

// An update of a job the repository lacks waits for the job's fetch, while
// the watch goes on to later versions; when the fetch answers, the update
// is applied, but the watch's resume point stays where the watch had come.
TEST(WatchResumePointTest, AnUpdateRepeatedAfterItsJobsFetchNeverMovesTheVersionBack)
{
   typedef KubernetesJobStatusWatcher Watcher;
   struct ResumeCase
   {
      const char* name;
      Watcher::WatchType type;
      std::function<core::json::Object(const std::string&, const std::string&)> update;
      // A pointer to member lets one test body drive all three handlers, which share this
      // signature.
      void (Watcher::*handler)(const core::json::Object&, uint64_t, Watcher::Origin);
   };
   const ResumeCase cases[] = {
      {"pods", Watcher::Pod, resumePodUpdate, &Watcher::onPodUpdate},
      {"events", Watcher::Event, resumeEventUpdate, &Watcher::onEvent},
      {"services", Watcher::Service, resumeServiceUpdate, &Watcher::onServiceUpdate},
   };
   for (const ResumeCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      test::WatcherFixture fixture;
      fixture.addJob("job-1", "Running", test::kubeTime("2026-12-15T10:00:00Z"));
      std::mutex fetchMutex;
      std::shared_ptr<test::http::ResponseStream> fetch;
      // Opened once the fetch's stream has been stored, so that after the wait the pointer is set
      // and can be answered.
      test::Latch asked(1);
      fixture.k8s.server.setHandler([&](const test::http::RecordedRequest&,
                                        const std::shared_ptr<test::http::ResponseStream>& stream) {
         std::lock_guard<std::mutex> lock(fetchMutex);
         fetch = stream;
         asked.countDown();
      });
      fixture.k8s.runOnThreads(1);
      Watcher& watcher = *fixture.watcher;

      (watcher.*c.handler)(c.update("job-7", "5"), watcher.nextUpdateId(), Watcher::Origin::Watch);
      ASSERT_TRUE(asked.waitFor());
      // The version is noted at once, although job-7 is unknown and its fetch is still unanswered.
      EXPECT_EQ("5", watcher.getResourceVersion(c.type));
      (watcher.*c.handler)(c.update("job-1", "9"), watcher.nextUpdateId(), Watcher::Origin::Watch);
      EXPECT_EQ("9", watcher.getResourceVersion(c.type));

      {
         std::lock_guard<std::mutex> lock(fetchMutex);
         // This reply brings job-7 in and has the update with version 5 handled again. Were its
         // version noted a second time, the last check would find 5 in place of 9.
         fetch->play(test::http::Reply::json(200, test::jobFixtureNamed("job-7").write()));
      }
      // The repeat runs in the fetch's reply, which the stop waits for.
      ASSERT_TRUE(test::eventually(
         [&] { return static_cast<bool>(fixture.repository->getJob("job-7", "*")); }));
      fixture.k8s.stopThreads();
      // The handler refers to the mutex, the stream and the latch, which are destroyed before the
      // fixture that owns the server, so it is taken out while they still exist.
      fixture.k8s.server.setHandler(test::http::HttpTestServer::Handler());
      EXPECT_EQ("9", watcher.getResourceVersion(c.type));
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
