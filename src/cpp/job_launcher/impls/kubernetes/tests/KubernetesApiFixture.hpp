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

#include <boost/make_shared.hpp>

#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include "IoContextThreads.hpp"

#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {

const char* const kTestToken = "tok-3f9a-secret";

class KubernetesApiFixture : public IoContextThreads
{
public:
   explicit KubernetesApiFixture(const std::string& urlPath = "/")
      : api(boost::make_shared<job_launcher::impls::kubernetes::KubernetesApi>(
           ioContext, server.url(urlPath), kTestToken, "jobs-ns", true, "", 500))
   {
      core::Error error = api->initialize();
      EXPECT_FALSE(error) << error.asString();
   }

   ~KubernetesApiFixture() { stopThreads(); }

   http::HttpTestServer server;
   boost::shared_ptr<job_launcher::impls::kubernetes::KubernetesApi> api;
};

} // namespace test
} // namespace tavrind

#endif
