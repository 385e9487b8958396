/*
 * Turns a launcher job into the JSON object of the Kubernetes Job that runs it. The work goes from
 * the inside out: mounts become volumes and volume mounts, the container takes the volume mounts
 * along with its command, environment, ports and limits, and the pod, its template and the Job are
 * then closed around it. Data without a field of its own goes into annotations, whose keys and
 * text the conversion back relies on, so both directions must change together. The first error
 * ends the conversion, possibly with the target object partly filled.
 */
#include "objects/KubernetesJobObject.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/regex.hpp>

#include <job_launcher/Util.hpp>
#include "objects/KubernetesConstants.hpp"
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/Crypto.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

using core::json::Array;
using core::json::Object;

namespace {

// With the "-" that namePrefix() appends, a prefix has at most 63 characters, the longest that a
// Kubernetes label value may be.
const std::size_t kNamePrefixLength = 62;

// The API server wants a name that starts with a letter or digit; a job
// name that cleans up to nothing, or to a leading "-", is put behind this.
const char* const kFallbackNamePrefix = "job";

const std::string kSecretConfigName = "secret";

// Text for generateName, to which the API server adds random characters. "My_Job 1" gives
// "my-job-1-", "_x" cleans up to "-x" and so gives "job-x-", and an empty name gives "job-".
std::string namePrefix(const std::string& jobName)
{
   std::string name = toKubernetesName(jobName, kNamePrefixLength);
   if (name.empty() || name[0] == '-')
      name = (kFallbackNamePrefix + name).substr(0, kNamePrefixLength);
   return name + "-";
}

// 16 random bytes, base64-encoded, each character of that written as two
// lower-case hexadecimal digits: 48 characters.
std::string containerName()
{
   std::vector<unsigned char> bytes;
   core::Error error = core::system::crypto::random(16, bytes);
   if (error)
      core::log::logError(error, ERROR_LOCATION);

   std::string encoded;
   error = core::system::crypto::base64Encode(bytes, encoded);
   if (error)
      core::log::logError(error, ERROR_LOCATION);

   static const char* const kDigits = "0123456789abcdef";
   std::string name;
   // Base64 text can hold upper-case letters, "+", "/" and "=", which a container name must not,
   // hence the second encoding: "A" (0x41) becomes "41" and "=" (0x3d) becomes "3d".
   for (unsigned char c : encoded)
   {
      name += kDigits[c >> 4];
      name += kDigits[c & 0x0f];
   }
   return name;
}

Object annotations(const Job& job)
{
   Object annotations;
   for (std::size_t i = 0; i < job.tags.size(); ++i)
      annotations[kUserTagAnnotationPrefix + std::to_string(i)] = job.tags[i];
   annotations[kStdinAnnotation] = job.standardIn;
   annotations[kUserAnnotation] = job.user;
   annotations[kNameAnnotation] = job.name;

   // Ports without a fixed host port are published through the job's Service.
   Array servicePorts;
   // A port with a fixed host port goes to containerPorts() instead, so each port is written in
   // exactly one of the two places. Annotation values must be strings, so the array is stored as
   // JSON text.
   for (const ExposedPort& port : job.exposedPorts)
   {
      if (!port.publishedPort)
         servicePorts.push_back(port.toJson());
   }
   annotations[kServicePortsAnnotation] = servicePorts.write();
   return annotations;
}

// The volume of mount i, and its volume mount. False when the mount's kind
// has no volume form (the mount is then dropped).
core::Error convertMount(const Mount& mount, std::size_t index, Object* pVolume,
                         Object* pVolumeMount, bool* pConverted)
{
   // The index makes the name unique within the pod, and this name alone ties the volume to its
   // mount. A dropped mount leaves a gap, as in mount0, mount2.
   const std::string name = "mount" + std::to_string(index);
   (*pVolumeMount)["mountPath"] = mount.mountPath;
   (*pVolumeMount)["name"] = name;
   (*pVolumeMount)["readOnly"] = mount.readOnly;
   (*pVolume)["name"] = name;
   *pConverted = true;

   const MountSource& source = mount.mountSource;
   if (source.typedSource)
   {
      const TypedMountSource& typed = *source.typedSource;
      // which() is the position of the held type in the variant, so the cases depend on the order
      // in which TypedMountSource lists its types. boost::get on a reference throws when the type
      // does not match its case.
      switch (typed.which())
      {
         case 0:
         {
            Object hostPath;
            // With this type Kubernetes requires the directory to exist on the node already and
            // does not create it.
            hostPath["type"] = "Directory";
            hostPath["path"] = boost::get<HostMountSource>(typed).path;
            (*pVolume)["hostPath"] = hostPath;
            break;
         }
         case 1:
         {
            const NfsMountSource& nfs = boost::get<NfsMountSource>(typed);
            Object nfsVolume;
            nfsVolume["server"] = nfs.host;
            nfsVolume["path"] = nfs.path;
            (*pVolume)["nfs"] = nfsVolume;
            break;
         }
         case 2:
            (*pVolume)["cephfs"] = boost::get<CephFsMountSource>(typed).toJson();
            break;
         case 3:
            (*pVolume)["glusterfs"] = boost::get<GlusterFsMountSource>(typed).toJson();
            break;
         case 4:
            (*pVolume)["azureFile"] = boost::get<AzureFileMountSource>(typed).toJson();
            break;
         default:
            // A "name" in the passthrough object must not detach the volume
            // from its volume mount.
            *pVolume = Object::mergeObjects(*pVolume, boost::get<Object>(typed));
            (*pVolume)["name"] = name;
            break;
      }
      return core::Success();
   }

   // A claim has no typed form: it comes as a type name and a JSON object, of which only claimName
   // is written.
   if (source.type == "kubernetesPersistentVolumeClaim")
   {
      std::string claimName;
      core::Error error = core::json::readObject(source.source, "claimName", claimName);
      if (error)
      {
         error.addProperty("description", "Invalid KubernetesPersistentVolumeClaim mountSource");
         return error;
      }
      Object claim;
      claim["claimName"] = claimName;
      (*pVolume)["persistentVolumeClaim"] = claim;
      return core::Success();
   }

   // Not an error: the job goes on without this mount. The volume objects already hold a name by
   // now, so the caller must test *pConverted before it uses them.
   core::log::logWarningMessage("Ignoring unknown volume type: " + source.type, ERROR_LOCATION);
   *pConverted = false;
   return core::Success();
}

core::Error convertMounts(const Job& job, Array* pVolumes, Array* pVolumeMounts)
{
   for (std::size_t i = 0; i < job.mounts.size(); ++i)
   {
      Object volume, volumeMount;
      bool converted = false;
      core::Error error = convertMount(job.mounts[i], i, &volume, &volumeMount, &converted);
      if (error)
         return error;
      if (converted)
      {
         pVolumes->push_back(volume);
         pVolumeMounts->push_back(volumeMount);
      }
   }
   return core::Success();
}

core::Error environment(const Job& job, Array* pEnv)
{
   for (const auto& variable : job.environment)
   {
      Object entry;
      entry["name"] = variable.first;
      entry["value"] = variable.second;
      pEnv->push_back(entry);
   }

   // "secret" entries are "[Secret name]:[Secret key]:[Environment var name]".
   for (const JobConfig& config : job.config)
   {
      if (config.name != kSecretConfigName)
         continue;

      // "db:password:DB_PASS" gives the secret "db", its key "password" and the variable DB_PASS.
      // Only these names are written; Kubernetes fills in the value when the container starts.
      // Parts after the third are ignored.
      std::vector<std::string> parts;
      boost::split(parts, config.value, boost::is_any_of(":"));
      if (parts.size() < 3)
         return core::systemError(EINVAL, "Invalid secret configuration value " + config.value,
                                  ERROR_LOCATION);

      Object secretKeyRef;
      secretKeyRef["name"] = parts[0];
      secretKeyRef["key"] = parts[1];
      Object valueFrom;
      valueFrom["secretKeyRef"] = secretKeyRef;
      Object entry;
      entry["name"] = parts[2];
      entry["valueFrom"] = valueFrom;
      pEnv->push_back(entry);
   }
   return core::Success();
}

Array containerPorts(const Job& job)
{
   Array ports;
   for (const ExposedPort& port : job.exposedPorts)
   {
      if (!port.publishedPort)
         continue;
      Object entry;
      entry["containerPort"] = port.targetPort;
      entry["hostPort"] = *port.publishedPort;
      // Kubernetes takes a port without a protocol for TCP; any other one is
      // written so that it survives, and is read back, as it was.
      if (port.protocol != "TCP")
         entry["protocol"] = port.protocol;
      ports.push_back(entry);
   }
   return ports;
}

// A CPU or memory limit, and its request when the ratio makes one.
void quantity(const std::string& value, const std::string& suffix, double ratio,
              const char* resource, Object* pRequests, Object* pLimits)
{
   (*pLimits)[resource] = value + suffix;
   // Kubernetes takes a missing request to be equal to the limit, so a ratio of 1 needs none. With
   // "1024", "M" and a ratio of 0.5 the limit is "1024M" and the request half of that. A product
   // of 0 writes no request either.
   if (ratio == 1.0)
      return;
   const double request = core::safe_convert::stringTo<double>(value, 0.0) * ratio;
   if (request != 0.0)
      (*pRequests)[resource] = core::safe_convert::numberToString(request, true) + suffix;
}

// GPUs are counted in whole devices; "2.0" is 2, and 0 asks for none.
void gpuCount(const std::string& value, const char* resource, Object* pLimits)
{
   const double count = core::safe_convert::stringTo<double>(value, 0.0);
   // Infinity equals its own floor, so it needs the finite test. The range is checked before the
   // cast because converting a double that does not fit an int is undefined. "1.5" writes no
   // limit.
   if (!std::isfinite(count) || count != std::floor(count) || count == 0.0 ||
       std::fabs(count) > std::numeric_limits<int>::max())
      return;
   (*pLimits)[resource] = static_cast<int>(count);
}

// A limit of a type that no branch knows is passed over silently. GPU limits take no ratio, since
// Kubernetes wants the request for such a device to equal its limit.
Object resources(const Job& job, double cpuRequestRatio, double memoryRequestRatio)
{
   Object requests, limits;
   for (const ResourceLimit& limit : job.resourceLimits)
   {
      if (limit.type == kCpuCountResource)
         quantity(limit.value, "", cpuRequestRatio, kKubernetesCpu, &requests, &limits);
      else if (limit.type == kMemoryResource)
         quantity(limit.value, "M", memoryRequestRatio, kKubernetesMemory, &requests, &limits);
      else if (limit.type == kNvidiaGpuResource)
         gpuCount(limit.value, kKubernetesNvidiaGpu, &limits);
      else if (limit.type == kAmdGpuResource)
         gpuCount(limit.value, kKubernetesAmdGpu, &limits);
   }

   Object resources;
   if (!requests.isEmpty())
      resources["requests"] = requests;
   resources["limits"] = limits;
   return resources;
}

// A shell command line wins over an executable when both are set. Command "echo" with args "a" and
// "b" gives /bin/sh with "-c" and "echo a b", so the shell parses the arguments as part of one
// line. An executable gets each argument as its own element; with neither, the image's entry point
// receives them.
void commandAndArgs(const Job& job, Object* pContainer, Array* pArgs)
{
   if (!job.command.empty())
   {
      const std::string joined = boost::algorithm::join(job.args, " ");
      Array command;
      command.push_back("/bin/sh");
      (*pContainer)["command"] = command;
      pArgs->push_back("-c");
      pArgs->push_back(joined.empty() ? job.command : job.command + " " + joined);
      return;
   }

   if (!job.exe.empty())
   {
      Array command;
      command.push_back(job.exe);
      (*pContainer)["command"] = command;
   }
   for (const std::string& arg : job.args)
      pArgs->push_back(arg);
}

core::Error container(const Job& job, double cpuRequestRatio, double memoryRequestRatio,
                      const Array& volumeMounts, Object* pContainer)
{
   Object& container = *pContainer;
   container["name"] = containerName();
   container["image"] = job.container->image;

   Array args;
   commandAndArgs(job, pContainer, &args);
   // Without input, stdin is not opened, and a program that reads it meets the end at once.
   // stdinOnce closes it after the first attached client has gone, which gives the program its end
   // of input.
   container["stdin"] = !job.standardIn.empty();
   container["stdinOnce"] = true;
   container["workingDir"] = job.workingDirectory;
   container["args"] = args;

   Array env;
   core::Error error = environment(job, &env);
   if (error)
      return error;
   container["env"] = env;
   container["ports"] = containerPorts(job);
   container["resources"] = resources(job, cpuRequestRatio, memoryRequestRatio);
   container["volumeMounts"] = volumeMounts;
   return core::Success();
}

// Writes only the ids that are set. An empty result means there is nothing to ask for, and the
// caller then leaves the member out of the pod.
Object securityContext(const Container& container)
{
   Object context;
   if (container.runAsUserId)
      context["runAsUser"] = *container.runAsUserId;
   if (container.runAsGroupId)
      context["runAsGroup"] = *container.runAsGroupId;
   if (!container.supplementalGroupIds.empty())
      context["supplementalGroups"] = core::json::toJsonArray(container.supplementalGroupIds);
   return context;
}

} // anonymous namespace

std::string toKubernetesName(const std::string& name, std::size_t maxLength)
{
   std::string result = name;
   boost::algorithm::replace_all(result, " ", "-");
   boost::algorithm::replace_all(result, "_", "-");
   boost::algorithm::to_lower(result);

   // Underscores must be gone by now, since \w matches them and would keep them. "My Job_#1"
   // becomes "my-job-1".
   static const boost::regex kNotNameCharacters("[^\\w-]+");
   result = boost::regex_replace(result, kNotNameCharacters, "");

   // Cutting comes last, so that removed characters do not count towards the limit. The result may
   // still be empty, or begin or end with "-".
   if (result.size() > maxLength)
      result.resize(maxLength);
   return result;
}

core::Error jobToKubernetesJobObject(const JobPtr& job, double cpuRequestRatio,
                                     double memoryRequestRatio, Object* pObject)
{
   if (!job->container)
      return core::systemError(EINVAL, "Job has no container", ERROR_LOCATION);

   const std::string generateName = namePrefix(job->name);
   Object& object = *pObject;
   object["apiVersion"] = "batch/v1";
   object["kind"] = "Job";
   Object metadata;
   metadata["generateName"] = generateName;
   object["metadata"] = metadata;

   Object jobSpec;
   // Together with the restart policy "Never" below, this means that a failed pod is neither
   // restarted nor replaced, so a failure does not run the job's command again.
   jobSpec["backoffLimit"] = 0;
   Object templateMetadata;
   templateMetadata["annotations"] = annotations(*job);
   templateMetadata["generateName"] = generateName;
   Object podTemplate;
   podTemplate["metadata"] = templateMetadata;

   Object podSpec;
   // A node name places the pod on that node without the scheduler; an empty one counts as not
   // given, and the scheduler chooses.
   podSpec["nodeName"] = job->host;
   podSpec["restartPolicy"] = "Never";

   Array volumes, volumeMounts;
   // Must come before container(), which puts the finished volume mounts into the container
   // object.
   core::Error error = convertMounts(*job, &volumes, &volumeMounts);
   if (error)
      return error;
   podSpec["volumes"] = volumes;

   Object containerObject;
   error = container(*job, cpuRequestRatio, memoryRequestRatio, volumeMounts, &containerObject);
   if (error)
      return error;
   Array containers;
   containers.push_back(containerObject);
   podSpec["containers"] = containers;

   if (!job->placementConstraints.empty())
   {
      Object nodeSelector;
      // The selector is a map, so of two constraints with the same name the later one stays.
      for (const PlacementConstraint& constraint : job->placementConstraints)
         nodeSelector[constraint.name] = constraint.value;
      podSpec["nodeSelector"] = nodeSelector;
   }
   Object context = securityContext(*job->container);
   if (!context.isEmpty())
      podSpec["securityContext"] = context;

   podTemplate["spec"] = podSpec;
   jobSpec["template"] = podTemplate;
   object["spec"] = jobSpec;

   if (core::log::isDebugLogEnabled())
   {
      const std::string text = object.write();
      util::debugLog([&text] { return "Constructed kubernetes job: " + text; });
   }
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
