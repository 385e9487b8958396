/*
 * The deleter of refused Jobs through the Kubernetes client: a deletion
 * names the refused Job's uid, so another Job that has been given its name
 * is left alone with its pods; a failed deletion is tried again only while
 * its refusal holds.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/http/Reply.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include "FakeClusterFixture.hpp"
#include "KubernetesApiFixture.hpp"
#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "watch/RefusedJobDeleter.hpp"
#include "watch/RefusedSubmissions.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

using core::json::Object;
using test::kubernetes::Resource;

TEST(RefusedJobDeleterTest, ADeletionNamesTheUidAndLeavesAnotherJobOfTheNameAlone)
{
   test::FakeClusterFixture fixture;
   // A later Job has been given the name of a deleted copy.
   const Object later = fixture.cluster.put(Resource::Jobs, test::kubernetes::jobObject("copy-x"));
   fixture.cluster.put(Resource::Pods,
                       test::kubernetes::podObject("copy-x-p1", "copy-x", "Running"));
   const std::string laterUid = uidOf(later);
   ASSERT_FALSE(laterUid.empty());
   // The deleted copy's own pod, which its deletion left behind.
   Object leftOver = test::kubernetes::podObject("copy-x-old", "copy-x", "Running");
   leftOver["metadata"].getObject()["labels"].getObject()[kControllerUidLabel] =
      "uid-of-the-deleted-copy";
   fixture.cluster.put(Resource::Pods, leftOver);

   boost::shared_ptr<RefusedSubmissions> refused = boost::make_shared<RefusedSubmissions>();
   refused->rememberJob("copy-x", "uid-of-the-deleted-copy");
   boost::shared_ptr<RefusedJobDeleter> deleter =
      boost::make_shared<RefusedJobDeleter>(fixture.api, refused);
   EXPECT_FALSE(deleter->deleteIfRefused("copy-x", later)) << "its uid is not the refused one";

   test::ScopedLogCapture log(core::log::LogLevel::INFO);
   deleter->deleteJob("copy-x", "uid-of-the-deleted-copy",
                      RefusedSubmissions::Refusal{"", "uid-of-the-deleted-copy"});
   fixture.runUntilDone();
   // The precondition's conflict counts as gone: nothing of the name is
   // deleted, only what the copy's uid chooses (its Service's name, its pods).
   EXPECT_EQ(1u, fixture.requestsTo("/jobs/copy-x"));
   EXPECT_EQ(1u, fixture.requestsTo("services/service-uid-of-the-deleted-copy"));
   EXPECT_EQ(1u, fixture.requestsTo("pods?labelSelector=controller-uid=uid-of-the-deleted-copy"));
   const std::vector<test::http::RecordedRequest> requests = fixture.cluster.server().requests();
   ASSERT_FALSE(requests.empty());
   const test::http::RecordedRequest& deletion = requests.front();
   EXPECT_EQ("DELETE", deletion.method);
   EXPECT_NE(std::string::npos, deletion.target.find("/jobs/copy-x")) << deletion.target;
   Object options;
   ASSERT_FALSE(options.parse(deletion.body)) << deletion.body;
   EXPECT_EQ("DeleteOptions", options["kind"].getString());
   EXPECT_EQ("uid-of-the-deleted-copy", options["preconditions"].getObject()["uid"].getString());
   EXPECT_FALSE(fixture.cluster.get(Resource::Jobs, "copy-x").isEmpty());
   EXPECT_FALSE(fixture.cluster.get(Resource::Pods, "copy-x-p1").isEmpty());
   EXPECT_TRUE(fixture.cluster.get(Resource::Pods, "copy-x-old").isEmpty());
   EXPECT_TRUE(log.contains("a Job of that name now is another one"));

   // The server's answer is a 409 whose Status says why, as the API server's.
   std::string conflict;
   fixture.api->deleteJob(
      "copy-x", [] {}, [&conflict](const core::Error& error) { conflict = error.asString(); },
      KubernetesApi::Order(), "another-uid");
   fixture.runUntilDone();
   EXPECT_NE(std::string::npos,
             conflict.find("Precondition failed: UID in precondition: another-uid, UID in object "
                           "meta: " +
                           laterUid))
      << conflict;

   // Under its own uid, the Job goes with its pods.
   deleter->deleteJob("copy-x", laterUid, RefusedSubmissions::Refusal{"", laterUid});
   fixture.runUntilDone();
   EXPECT_TRUE(fixture.cluster.get(Resource::Jobs, "copy-x").isEmpty());
   EXPECT_TRUE(fixture.cluster.waitForRemoval(Resource::Pods, "copy-x-p1"));
}

TEST(RefusedJobDeleterTest, AFailedDeletionIsNotTriedPastItsRefusalsAge)
{
   test::KubernetesApiFixture fixture;
   // The refusal's steady clock, moved by the server when it fails the first
   // deletion: the retry comes after the refusal's age.
   auto steady = std::make_shared<std::atomic<int64_t>>(0);
   boost::shared_ptr<RefusedSubmissions> refused = boost::make_shared<RefusedSubmissions>(
      RefusedSubmissions::Limits{10, std::chrono::hours(1)},
      [steady] {
         return RefusedSubmissions::SteadyTime() + std::chrono::hours(1000) +
                std::chrono::minutes(steady->load());
      },
      RefusedSubmissions::UtcNow());
   refused->remember("s1");
   auto deletions = std::make_shared<std::atomic<int>>(0);
   fixture.server.setHandler(
      [steady, deletions](const test::http::RecordedRequest& request,
                          const std::shared_ptr<test::http::ResponseStream>& stream) {
         if (request.method == "DELETE" && ++*deletions == 1)
            steady->fetch_add(61);
         stream->play(test::http::Reply::json(500, R"({"kind":"Status","code":500})"));
      });
   boost::shared_ptr<RefusedJobDeleter> deleter = boost::make_shared<RefusedJobDeleter>(
      fixture.api, refused,
      RetryBackoff{std::chrono::milliseconds(1), std::chrono::milliseconds(1)});

   Object job;
   ASSERT_FALSE(job.parse(R"({"metadata":{"name":"job-1","uid":"u1","labels":{")" +
                          std::string(kSubmissionIdLabel) + R"(":"s1"}}})"));
   test::ScopedLogCapture log(core::log::LogLevel::WARNING);
   EXPECT_TRUE(deleter->deleteIfRefused("job-1", job));
   // Seen again while its deletion is under way, the Job gets no second one.
   EXPECT_TRUE(deleter->deleteIfRefused("job-1", job));
   // The context runs dry once the retry has given up.
   fixture.runUntilDone();
   // One deletion, sent again at once as a 500 leaves open whether it was
   // carried out, and no retry.
   EXPECT_EQ(2, deletions->load());
   EXPECT_TRUE(log.contains("no longer deleted: its refusal has aged out"));
   EXPECT_FALSE(refused->isRefused("s1"));
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
