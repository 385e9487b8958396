/*
 * KubernetesServiceObject.hpp
 *
 * The NodePort Service that makes a job's unpublished ports reachable from
 * outside the cluster, selecting the job's pods by their "job-name" label,
 * and the node ports that the cluster assigns read back into the job as its
 * published ports.
 *
 * No lock of their own: the Service is built for a job no other thread
 * changes, and a caller that shares the job holds its lock around
 * readServicePorts.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_SERVICE_OBJECT_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_SERVICE_OBJECT_HPP

#include <job_launcher/impls/Job.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

// True when an exposed port of the job has no published port: only such a
// job needs a Service. The caller holds the job's lock if it is shared.
bool hasUnpublishedPort(const Job& job);

// The name of the Service of the Kubernetes job with that uid: the job's
// own, whatever name the job has.
std::string jobServiceName(const std::string& uid);

// The uid in a name that jobServiceName gives, "" for a name of another
// form: "service-" and a uid as the API server writes one (a UUID: 36
// characters, hyphens at 8, 13, 18 and 23, lowercase hexadecimal digits
// elsewhere). The name that a job whose uid is unknown gets ("service-" and
// the job's name) is of another form.
std::string uidOfJobServiceName(const std::string& serviceName);

// Whether a Service labelled with the job's name is the job's own: with the
// uid of the job's Kubernetes job known, only the one that jobServiceName
// names, never a Service of another Job that has been given the name; with
// none, any. The caller holds the job's lock if it is shared.
bool isServiceOfJob(const Job& job, const std::string& serviceName);

// Writes the job's v1 Service, named by jobServiceName, into the empty
// *pObject.
void jobToKubernetesServiceObject(const JobPtr& job, core::json::Object* pObject);

// Gives each exposed port the node port of the Service port with its target
// port, adding a published port for a target the job does not list. Stops
// at the first port that does not read; the ports before it stay changed.
core::Error readServicePorts(const JobPtr& job, const core::json::Object& service);

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
