/*
 * KubernetesApiFixture.hpp
 *
 * A Kubernetes client pointed at a loopback test server, with its I/O
 * context run either on the test's thread until the call is done, or on a
 * thread of its own for streams. Each outcome of a call is recorded; waits
 * are bounded. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_KUBERNETES_API_FIXTURE_HPP
#define KUBERNETES_TESTS_KUBERNETES_API_FIXTURE_HPP

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <job_launcher/impls/kubernetes/KubernetesApi.hpp>

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {

const char* const kTestToken = "tok-3f9a-secret";

class KubernetesApiFixture
{
public:
   explicit KubernetesApiFixture(const std::string& urlPath = "/")
      : api(boost::make_shared<job_launcher::impls::kubernetes::KubernetesApi>(
           ioContext, server.url(urlPath), kTestToken, "jobs-ns", true, "", 500))
   {
      core::Error error = api->initialize();
      EXPECT_FALSE(error) << error.asString();
   }

   ~KubernetesApiFixture() { stopThread(); }

   // Runs the context on this thread until no call is pending.
   void runUntilDone()
   {
      ioContext.restart();
      ioContext.run();
   }

   // Runs the context on threads of its own until the fixture ends.
   void runOnThread(int count = 1)
   {
      work = std::make_unique<WorkGuard>(ioContext.get_executor());
      for (int i = 0; i < count; ++i)
         threads.emplace_back([this]() { ioContext.run(); });
   }

   void stopThread()
   {
      if (threads.empty())
         return;
      work.reset();
      ioContext.stop();
      for (std::thread& thread : threads)
         thread.join();
      threads.clear();
   }

   typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

   http::HttpTestServer server;
   boost::asio::io_context ioContext;
   boost::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi> api;
   std::unique_ptr<WorkGuard> work;
   std::vector<std::thread> threads;
};

} // namespace test
} // namespace tavrind

#endif
