/*
 * ReusedJobName.hpp
 *
 * A fake cluster in which a job's name has been given to another Job: the
 * job's own Job was deleted without its pods (the pod left behind, or none
 * at all), and a Job of the same name, with another uid, then came with a
 * running pod of its own; or only that second step, for a job whose Job and
 * pods are there already. For the tests of what chooses a job's pods and
 * Service by the uid of its Kubernetes job. Test thread only.
 */
#ifndef KUBERNETES_TESTS_REUSED_JOB_NAME_HPP
#define KUBERNETES_TESTS_REUSED_JOB_NAME_HPP

#include <string>

#include <gtest/gtest.h>

#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

namespace tavrind {
namespace test {

struct ReusedJobName
{
   std::string uid;      // of the job's own Kubernetes job
   std::string otherUid; // of the Job that has the name now
};

// The job's own Job, which the cluster has, is deleted without its pods,
// and a Job of its name comes with otherPod running. Returns the new Job's
// uid.
inline std::string reuseJobName(kubernetes::FakeKubernetesApi& cluster, const std::string& jobName,
                                const std::string& otherPod)
{
   using kubernetes::Resource;
   EXPECT_TRUE(cluster.remove(Resource::Jobs, jobName, "Orphan"));
   const std::string otherUid =
      kubernetes::uidOfObject(cluster.put(Resource::Jobs, kubernetes::jobObject(jobName)));
   cluster.put(Resource::Pods, kubernetes::podObject(otherPod, jobName, "Running"));
   return otherUid;
}

// ownPod: the running pod of the job's own Job, which outlives it; empty for
// none. otherPod: the other Job's running pod.
inline ReusedJobName giveTheNameToAnotherJob(kubernetes::FakeKubernetesApi& cluster,
                                             const std::string& jobName, const std::string& ownPod,
                                             const std::string& otherPod)
{
   using kubernetes::Resource;
   ReusedJobName reused;
   reused.uid =
      kubernetes::uidOfObject(cluster.put(Resource::Jobs, kubernetes::jobObject(jobName)));
   if (!ownPod.empty())
      cluster.put(Resource::Pods, kubernetes::podObject(ownPod, jobName, "Running"));
   reused.otherUid = reuseJobName(cluster, jobName, otherPod);
   EXPECT_NE(reused.uid, reused.otherUid);
   return reused;
}

} // namespace test
} // namespace tavrind

#endif
