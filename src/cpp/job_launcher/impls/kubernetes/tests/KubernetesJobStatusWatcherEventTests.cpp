/*
 * Feeds hand-built watch objects for events and services to the status watcher and checks what
 * they do to the jobs in the fixture's repository. An event finds its job by name or through a pod
 * recorded for it and brings a message and a time; a service fills in the node port of a port that
 * the job already exposes. The tests read and change a job under its lock and release it before
 * they call the watcher again. Where a fetch has to stay open, a thread drives the client; the
 * other event tests need no request.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <test_support/Latch.hpp>
#include <test_support/LogCapture.hpp>

#include "WatcherFixture.hpp"
#include "objects/KubernetesConstants.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using test::kubeTime;
using test::WatcherFixture;

// In the table test below, the first is also the job's last update time, so an event at it is a
// tie; the second is one minute newer.
const char* const kEventT0 = "2026-12-15T10:00:00Z";
const char* const kEventT1 = "2026-12-15T10:01:00Z";

// An event watch object about an object of the kind and name.
core::json::Object eventAbout(const std::string& kind, const std::string& name,
                              const std::string& message, const std::string& lastTimestamp)
{
   // The metadata stays as the fixture has it, so two events made here look like one object until
   // the caller gives them names of their own.
   core::json::Object event = test::readFixture("core.v1.Event.json");
   event["kind"] = "Event";
   event["message"] = message;
   event["lastTimestamp"] = lastTimestamp;
   event["involvedObject"].getObject()["kind"] = kind;
   event["involvedObject"].getObject()["name"] = name;
   core::json::Object watchEvent;
   watchEvent["type"] = "ADDED";
   watchEvent["object"] = event;
   return watchEvent;
}

// Joins both fields under one lock, so they belong to the same moment, and one comparison also
// shows that an event left the status alone. It takes the lock itself; the callers hold none.
std::string messageOf(const JobPtr& job)
{
   JobLock lock = job->lock();
   return job->status + ":" + job->statusMessage;
}

TEST(EventUpdateTest, EventsSetTheMessageOfTheirJobOrPodsJobWhenNotOlder)
{
   struct EventCase
   {
      std::string name;
      std::string kind;
      std::string involved;
      std::string jobStatus;
      std::string eventTime;
      std::string expected;
   };
   // The first and third cases mark the boundary: with the job at 10:00:00, an event of 10:00:00
   // applies and one of 09:59:59 does not. The node event bears the job's own name, so a match by
   // name without the kind would show.
   const EventCase cases[] = {
      {"a job event at the job's time", "Job", "job-1", "Pending", kEventT0,
       "Pending:pulling image"},
      {"a later pod event", "Pod", "job-1-pod", "Running", kEventT1, "Running:pulling image"},
      {"an older event", "Job", "job-1", "Pending", "2026-12-15T09:59:59Z", "Pending:before"},
      {"a node event", "Node", "job-1", "Pending", kEventT1, "Pending:before"},
      {"a pod no job records", "Pod", "stray-pod", "Pending", kEventT1, "Pending:before"},
      // A completed status is final: a later event changes it no more.
      {"a completed job keeps its message", "Job", "job-1", "Finished", kEventT1,
       "Finished:before"},
   };
   for (const EventCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      WatcherFixture fixture;
      JobPtr job = fixture.addJob("job-1", c.jobStatus, kubeTime(kEventT0));
      {
         JobLock lock = job->lock();
         job->statusMessage = "before";
         // A pod event names the pod and not the job, so the job can be found only through this
         // record.
         fixture.repository->addJobPod(lock, job, "job-1-pod");
      }
      fixture.watcher->onEvent(eventAbout(c.kind, c.involved, "pulling image", c.eventTime), 0);
      // Lets started requests run to their end, so that the count of zero below means none was
      // made, not that one was still on its way.
      fixture.k8s.runUntilDone();
      EXPECT_EQ(c.expected, messageOf(job));
      EXPECT_EQ(0u, fixture.k8s.server.requestCount());
   }
}

TEST(EventUpdateTest, EventsWithoutALastTimestampUseTheirEventTime)
{
   test::ScopedLogCapture capture(core::log::LogLevel::DEBUG);
   WatcherFixture fixture;
   // Submitted just before the scheduler placed its pod.
   JobPtr job = fixture.addJob("job-1", "Pending", kubeTime("2026-12-15T09:58:02Z"));
   {
      JobLock lock = job->lock();
      // Must be the pod that the scheduler fixture is about, or its event would find no job.
      fixture.repository->addJobPod(lock, job, "nightly-report-8kz4d-q7w2n");
   }

   core::json::Object scheduled;
   scheduled["type"] = "ADDED";
   scheduled["object"] = test::readFixture("core.v1.Event.scheduler.json");
   fixture.watcher->onEvent(scheduled, 0);
   EXPECT_EQ("Pending:Successfully assigned tavrind-jobs/nightly-report-8kz4d-q7w2n to worker-2",
             messageOf(job));
   {
      JobLock lock = job->lock();
      // The job takes over the event's time, here one second after its own 09:58:02, so later
      // events are measured against it.
      EXPECT_EQ(kubeTime("2026-12-15T09:58:03Z"), job->lastUpdateTime);
   }

   // An event with no time at all is skipped quietly.
   core::json::Object timeless = eventAbout("Job", "job-1", "no time", "");
   // Both fields have to go: eventAbout has written a lastTimestamp, and eventTime would serve in
   // its place.
   timeless["object"].getObject().erase("lastTimestamp");
   timeless["object"].getObject().erase("eventTime");
   fixture.watcher->onEvent(timeless, 1);
   EXPECT_EQ("Pending:Successfully assigned tavrind-jobs/nightly-report-8kz4d-q7w2n to worker-2",
             messageOf(job));
   EXPECT_EQ(0, [&]() {
      int errors = 0;
      for (const std::string& line : capture.lines())
         errors += line.find("] ERROR ") != std::string::npos ? 1 : 0;
      return errors;
   }());
   // Shows that the message stayed because of the missing time, not because the job was not found.
   EXPECT_TRUE(capture.contains("Skipping event without a time"));
}

TEST(EventUpdateTest, EventsForAnUnknownJobWaitForItsOneFetchAndApplyInTheirOrder)
{
   WatcherFixture fixture;
   std::vector<std::shared_ptr<test::http::ResponseStream>> fetches;
   std::mutex fetchesMutex;
   test::Latch asked(1);
   // The handler keeps the stream without answering, which holds the fetch open until the test
   // plays a reply. The mutex guards the vector, which the handler and the test both use.
   fixture.k8s.server.setHandler([&](const test::http::RecordedRequest&,
                                     const std::shared_ptr<test::http::ResponseStream>& stream) {
      std::lock_guard<std::mutex> lock(fetchesMutex);
      fetches.push_back(stream);
      asked.countDown();
   });
   fixture.k8s.runOnThreads(1);

   // Two events, each its own object.
   const auto named = [](core::json::Object event, const std::string& eventName) {
      event["object"].getObject()["metadata"].getObject()["name"] = eventName;
      return event;
   };
   // Both events carry the same time, so time cannot decide between them: the second wins because
   // it is applied last and a tie counts as not older.
   fixture.watcher->onEvent(named(eventAbout("Job", "job-7", "older event", kEventT1), "job-7.1"),
                            1);
   // Without this wait the second event might come before the fetch is under way, and fetches[0]
   // might not exist yet.
   ASSERT_TRUE(asked.waitFor());
   fixture.watcher->onEvent(named(eventAbout("Job", "job-7", "newer event", kEventT1), "job-7.2"),
                            2);

   core::json::Object jobObject = test::jobFixtureNamed("job-7");
   {
      std::lock_guard<std::mutex> lock(fetchesMutex);
      fetches[0]->play(test::http::Reply::json(200, jobObject.write()));
   }
   // The waiting events are applied on the client's thread; reading the job before the second
   // notification could still find the older message.
   ASSERT_TRUE(fixture.waitForNotified(2));
   ASSERT_TRUE(fixture.k8s.server.waitForClosedConnections(1));
   fixture.k8s.stopThreads();
   // The handler refers to locals that are destroyed before the fixture, so it is taken off the
   // server while they still exist.
   fixture.k8s.server.setHandler(test::http::HttpTestServer::Handler());

   // One request for two events: the second joined the fetch already under way.
   EXPECT_EQ(1u, fixture.k8s.server.requestCount());
   JobPtr job = fixture.repository->getJob("job-7", "*");
   ASSERT_TRUE(job);
   EXPECT_NE(std::string::npos, messageOf(job).find("newer event")) << messageOf(job);
}

// A service watch object for the job, with one port.
core::json::Object serviceEvent(const std::string& type, int targetPort, int nodePort)
{
   core::json::Object service = test::readFixture("core.v1.Service.json");
   service["kind"] = "Service";
   // Replaces all labels of the fixture; job-name is what ties the service to job-1.
   core::json::Object labels;
   labels["job-name"] = "job-1";
   service["metadata"].getObject()["labels"] = labels;
   // A known version lets a test see whether the watcher took it over from this object.
   service["metadata"].getObject()["resourceVersion"] = "321";
   core::json::Object port;
   port["targetPort"] = targetPort;
   port["nodePort"] = nodePort;
   port["protocol"] = "TCP";
   core::json::Array ports;
   ports.push_back(port);
   service["spec"].getObject()["ports"] = ports;
   core::json::Object event;
   event["type"] = type;
   event["object"] = service;
   return event;
}

TEST(ServiceUpdateTest, ServicesPublishTheirNodePortsAndDeletionsAreIgnored)
{
   WatcherFixture fixture;
   JobPtr job = fixture.addJob("job-1", "Running", kubeTime(kEventT0));
   {
      JobLock lock = job->lock();
      ExposedPort exposed;
      exposed.targetPort = 8787;
      exposed.protocol = "TCP";
      job->exposedPorts.push_back(exposed);
   }

   fixture.watcher->onServiceUpdate(serviceEvent("DELETED", 8787, 31000), 0);
   {
      JobLock lock = job->lock();
      EXPECT_FALSE(job->exposedPorts[0].publishedPort);
   }
   EXPECT_EQ("", fixture.watcher->getResourceVersion(KubernetesJobStatusWatcher::Service));

   fixture.watcher->onServiceUpdate(serviceEvent("ADDED", 8787, 31000), 1);
   JobLock lock = job->lock();
   // The service's port is matched to the exposed one by its target port 8787 and fills it in; no
   // second entry is added.
   ASSERT_EQ(1u, job->exposedPorts.size());
   EXPECT_EQ(31000, job->exposedPorts[0].publishedPort.get_value_or(0));
   EXPECT_EQ("Running", job->status);
   EXPECT_EQ("321", fixture.watcher->getResourceVersion(KubernetesJobStatusWatcher::Service));
   // A published port is no change of status, so subscribers hear nothing.
   EXPECT_TRUE(fixture.notified().empty());
}

// A job whose Kubernetes job's uid is known takes the ports of its own
// Service only, not those of another Job's that has been given its name.
TEST(ServiceUpdateTest, AServiceOfAnotherJobOfTheNameGivesTheJobNoPorts)
{
   WatcherFixture fixture;
   JobPtr job = fixture.addJob("job-1", "Running", kubeTime(kEventT0));
   {
      JobLock lock = job->lock();
      job->pluginData[kKubernetesUidKey] = std::string("uid-own");
      ExposedPort exposed;
      exposed.targetPort = 8787;
      exposed.protocol = "TCP";
      job->exposedPorts.push_back(exposed);
   }
   core::json::Object other = serviceEvent("ADDED", 8787, 31000);
   // The uid is part of the service's name: "service-uid-own" fits the job's "uid-own", this one
   // does not. The node ports differ too, 31000 against 31001, so the result tells which service
   // was used.
   other["object"].getObject()["metadata"].getObject()["name"] = "service-uid-other";
   core::json::Object own = serviceEvent("MODIFIED", 8787, 31001);
   own["object"].getObject()["metadata"].getObject()["name"] = "service-uid-own";

   // The other service comes first, so that a port wrongly taken from it is seen before the job's
   // own service could overwrite it.
   fixture.watcher->onServiceUpdate(other, 1);
   {
      JobLock lock = job->lock();
      ASSERT_EQ(1u, job->exposedPorts.size());
      EXPECT_FALSE(job->exposedPorts[0].publishedPort);
   }
   fixture.watcher->onServiceUpdate(own, 2);
   JobLock lock = job->lock();
   ASSERT_EQ(1u, job->exposedPorts.size());
   EXPECT_EQ(31001, job->exposedPorts[0].publishedPort.get_value_or(0));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
