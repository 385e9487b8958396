/*
 * KubernetesJobTestSupport.hpp
 *
 * Jobs for the conversion tests, read from their launcher JSON form as a
 * submission or a stored job would be, the written Job object's text with
 * its random container name masked, and a job's exposed ports as JSON text. A job that does not read fails the
 * calling test. Used from the test's thread.
 */
#ifndef KUBERNETES_TESTS_KUBERNETES_JOB_TEST_SUPPORT_HPP
#define KUBERNETES_TESTS_KUBERNETES_JOB_TEST_SUPPORT_HPP

#include <string>

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <job_launcher/impls/Job.hpp>

#include "KubernetesFixtures.hpp"

namespace tavrind {
namespace test {

inline job_launcher::impls::JobPtr jobFromJson(const std::string& text)
{
   job_launcher::impls::JobPtr job;
   core::Error error = job_launcher::impls::Job::fromJson(parseObject(text), &job, false);
   EXPECT_FALSE(error) << error.asString();
   return job;
}

// The compact text with the container's random name replaced by
// "<container>"; the name must be there, once, as 48 lower-case hex digits.
inline std::string maskContainerName(const std::string& text)
{
   static const boost::regex kName("\"containers\":\\[\\{\"name\":\"[0-9a-f]{48}\"");
   EXPECT_TRUE(boost::regex_search(text, kName)) << text;
   return boost::regex_replace(text, kName, "\"containers\":[{\"name\":\"<container>\"");
}

// The job's exposed ports in their JSON form, as one compact array.
inline std::string portsText(const job_launcher::impls::Job& job)
{
   core::json::Array ports;
   for (const job_launcher::impls::ExposedPort& port : job.exposedPorts)
      ports.push_back(port.toJson());
   return ports.write();
}

} // namespace test
} // namespace tavrind

#endif
