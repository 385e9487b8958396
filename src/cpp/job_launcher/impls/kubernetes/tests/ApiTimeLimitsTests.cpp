/*
 * A launcher request whose exchange with the API server stalls, drips or is
 * refused with a large answer gets exactly one answer, within the limits
 * (short ones here), and the log stays bounded.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/http/Reply.hpp>

#include "ApiFixture.hpp"

namespace tavrind {
namespace test {
namespace {

using std::chrono::milliseconds;

TEST(ApiTimeLimitsTest, ASubmissionWhoseExchangeFailsIsAnsweredOnce)
{
   const std::string status = R"({"kind":"Status","status":"Failure","reason":"InternalError",)"
                              R"("message":")" +
                              std::string(5 << 20, 'm') + R"(","code":500})";
   std::string drip = "HTTP/1.1 201 Created\r\nContent-Length: 40\r\n\r\n";
   struct Case
   {
      const char* name;
      http::Reply reply;
      const char* logged;
      // Long enough for the 5 MB refusal to arrive whole on a slow
      // (sanitised) build; short for the answers that never finish.
      milliseconds answerLimit;
   };
   http::Reply dripped = http::Reply::raw(drip);
   for (int i = 0; i < 40; ++i)
      dripped.write("{", milliseconds(50));
   const std::vector<Case> cases = {
      {"stalled", http::Reply::raw("").write("", std::chrono::minutes(10)),
       "The response limit of 300 ms ran out for POST", milliseconds(300)},
      {"dripped", dripped, "The response limit of 300 ms ran out for POST", milliseconds(300)},
      {"refused with 5 MB", http::Reply::json(500, status), "reason: InternalError",
       milliseconds(30000)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ApiFixture fixture;
      fixture.create();
      job_launcher::impls::kubernetes::KubernetesApi::TimeLimits limits;
      limits.answer = c.answerLimit;
      limits.creationAnswer = c.answerLimit;
      fixture.api->kubernetesApi()->setTimeLimits(limits);
      ASSERT_FALSE(fixture.api->init());
      ASSERT_FALSE(fixture.communicator->start());
      fixture.cluster.overrideNext("POST", "/jobs", c.reply);

      http::HttpTestServer& server = fixture.cluster.server();
      const size_t closedBefore = server.closedConnections();
      ScopedLogCapture log(core::log::LogLevel::INFO);
      core::json::Object answer = fixture.submit(runnableJob());
      EXPECT_EQ(job_launcher::plugins::ErrorCode::PluginFailure, errorCode(answer))
         << answer.write();
      // A refusal adds the server's reason after it.
      EXPECT_EQ(0u, errorMessage(answer).rfind("Kubernetes API failure", 0))
         << errorMessage(answer);
      // Once the plugin has closed the exchange's connection nothing more can
      // answer it.
      EXPECT_TRUE(server.waitForClosedConnections(closedBefore + 1));
      fixture.communicator->drain();
      EXPECT_EQ(1u, fixture.communicator->responses().size());
      EXPECT_TRUE(log.contains(c.logged));
      // The error lines quote the server within bounds.
      for (const std::string& line : log.lines())
         EXPECT_LT(line.size(), 8u * 1024) << line.substr(0, 200);
   }
}

} // namespace
} // namespace test
} // namespace tavrind
