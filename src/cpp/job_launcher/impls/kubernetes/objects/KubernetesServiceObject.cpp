/*
 * Builds the NodePort Service for the ports a job has not published, and copies the node ports
 * assigned by the cluster back into the job. The Service's name normally carries the uid of the
 * Kubernetes job, so the uid should be known before the Service is built; the same name later
 * serves to recover that uid or to check ownership. Label and selector both come from the job's
 * id.
 */
#include "objects/KubernetesServiceObject.hpp"

#include <algorithm>

#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesJobObject.hpp"
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

using core::json::Array;
using core::json::Object;

namespace {

// Shared by the functions that build names and the one that takes them apart; with another prefix,
// Services that already exist would no longer be recognized.
const std::string kServiceNamePrefix = "service-";

// Kubernetes names have at most 63 characters.
const std::size_t kMaxNameLength = 63;

std::string serviceName(const Job& job)
{
   const std::string uid = kubernetesUidOf(job);
   if (!uid.empty())
      return jobServiceName(uid);

   core::log::logWarningMessage("Missing Kubernetes UID for job " + job.id +
                                   " - falling back to non-unique service name generation based "
                                   "on job name",
                                ERROR_LOCATION);
   // The prefix takes 8 of the 63 characters, which leaves 55 for the converted job id.
   return kServiceNamePrefix + toKubernetesName(job.id, kMaxNameLength - kServiceNamePrefix.size());
}

// Used both as the Service's own label and as its pod selector, so the pods must carry this label
// with the same job id.
Object jobNameLabel(const Job& job)
{
   Object label;
   label[kJobNameLabel] = job.id;
   return label;
}

} // anonymous namespace

std::string jobServiceName(const std::string& uid)
{
   return kServiceNamePrefix + uid;
}

std::string uidOfJobServiceName(const std::string& serviceName)
{
   const std::size_t uidLength = 36;
   // Only a name of 8 + 36 = 44 characters with the prefix goes on, so the substr below yields
   // exactly 36.
   if (serviceName.size() != kServiceNamePrefix.size() + uidLength ||
       serviceName.compare(0, kServiceNamePrefix.size(), kServiceNamePrefix) != 0)
      return std::string();
   std::string uid = serviceName.substr(kServiceNamePrefix.size());
   for (std::size_t i = 0; i < uid.size(); ++i)
   {
      const char c = uid[i];
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // Hyphen positions accept nothing but a hyphen, and the others reject uppercase hexadecimal
      // too.
      if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
         return std::string();
   }
   return uid;
}

bool isServiceOfJob(const Job& job, const std::string& serviceName)
{
   const std::string uid = kubernetesUidOf(job);
   // Without a uid there is no name to compare with, so the Service is accepted.
   return uid.empty() || serviceName == jobServiceName(uid);
}

bool hasUnpublishedPort(const Job& job)
{
   for (const ExposedPort& port : job.exposedPorts)
      if (!port.publishedPort)
         return true;
   return false;
}

void jobToKubernetesServiceObject(const JobPtr& job, Object* pObject)
{
   Object metadata;
   metadata["name"] = serviceName(*job);
   metadata["labels"] = jobNameLabel(*job);

   Array ports;
   for (std::size_t i = 0; i < job->exposedPorts.size(); ++i)
   {
      const ExposedPort& exposed = job->exposedPorts[i];
      if (exposed.publishedPort)
         continue;
      Object port;
      // Numbered by position among all exposed ports: if the first of three is published, the
      // names are "port1" and "port2". They stay distinct, as Kubernetes requires of a Service
      // with several ports.
      port["name"] = "port" + std::to_string(i);
      port["protocol"] = exposed.protocol;
      // No nodePort is set, which leaves the choice to the cluster; readServicePorts picks it up
      // later.
      port["port"] = exposed.targetPort;
      port["targetPort"] = exposed.targetPort;
      ports.push_back(port);
   }

   Object spec;
   spec["ports"] = ports;
   spec["selector"] = jobNameLabel(*job);
   spec["clusterIP"] = "";
   spec["type"] = "NodePort";

   Object& object = *pObject;
   object["apiVersion"] = "v1";
   object["kind"] = "Service";
   object["metadata"] = metadata;
   object["spec"] = spec;
}

core::Error readServicePorts(const JobPtr& job, const Object& service)
{
   Object spec;
   Array ports;
   core::Error error = core::json::readObject(service, "spec", spec);
   if (!error)
      error = core::json::readObject(spec, "ports", ports);
   if (error)
      return error;

   for (const core::json::Value& element : ports)
   {
      if (!element.isObject())
         continue;
      int targetPort = 0, nodePort = 0;
      std::string protocol;
      // All three members are required, so a port without a node port ends the read with an error.
      error = core::json::readObject(element.getObject(), "targetPort", targetPort, "nodePort",
                                     nodePort, "protocol", protocol);
      if (error)
         return error;

      // A Service port with target 8080 and node port 31234 sets publishedPort to 31234 on the
      // job's entry for 8080, or appends a new entry if there is none.
      auto exposed = std::find_if(
         job->exposedPorts.begin(), job->exposedPorts.end(),
         [targetPort](const ExposedPort& port) { return port.targetPort == targetPort; });
      if (exposed != job->exposedPorts.end())
         exposed->publishedPort = nodePort;
      else
         job->exposedPorts.emplace_back(targetPort, nodePort, protocol);
   }
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
