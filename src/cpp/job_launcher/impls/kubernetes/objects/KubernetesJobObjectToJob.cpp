/*
 * Rebuilds a launcher job from a Job object of the API server, from the outside in: metadata,
 * template annotations, pod settings, first container, then status. A table of volumes by name
 * links two of the steps: the pod's volumes fill it with mount sources, the container's volume
 * mounts add path and read-only flag, and the result is copied to the job. A missing required
 * member or one of a wrong type ends the conversion, while some bad list entries are only logged
 * or skipped. The uid kept on the way later tells the job's pods from those of a namesake.
 */
#include "objects/KubernetesJobObject.hpp"

#include <iterator>
#include <map>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

using core::json::Array;
using core::json::Object;
using core::json::readObject;
using core::json::Value;

namespace {

// Volumes by name, in the byte-wise order of the names.
typedef std::map<std::string, Mount> VolumeTable;

// The Kubernetes name becomes the job's id; the user's own job name comes from an annotation
// later. The submission id is optional, and anything but a non-empty string leaves its key absent.
core::Error readMetadata(const Object& object, Job* pJob)
{
   Object metadata;
   core::Error error = readObject(object, "metadata", metadata);
   if (error)
      return error;

   std::string name, creationTimestamp, uid;
   error = readObject(metadata, "name", name, "creationTimestamp", creationTimestamp, "uid", uid);
   if (error)
      return error;
   pJob->id = name;
   // Must be stored as a std::string, since kubernetesUidOf() asks for exactly that type and gives
   // "" for any other.
   pJob->pluginData[kKubernetesUidKey] = uid;
   const core::json::Value labels = metadata.memberValue("labels");
   if (labels.isObject())
   {
      const core::json::Value submissionId = labels.getObject().memberValue(kSubmissionIdLabel);
      if (submissionId.isString() && !submissionId.getString().empty())
         pJob->pluginData[kSubmissionIdKey] = submissionId.getString();
   }
   return kubernetesTimeToPTime(creationTimestamp, &pJob->submissionTime);
}

// Trouble here is logged and does not fail the conversion: text that is not a JSON array gives no
// ports, and a bad element loses only itself. readPorts() later appends the ports with a fixed
// host port behind these.
void readServicePortsAnnotation(const std::string& text, Job* pJob)
{
   Array ports;
   if (ports.parse(text))
   {
      core::log::logErrorMessage("Invalid service_ports annotation: " + text, ERROR_LOCATION);
      return;
   }
   for (const Value& element : ports)
   {
      if (!element.isObject())
      {
         core::log::logErrorMessage("Could not read exposed port from Kubernetes job object: " +
                                       element.write(),
                                    ERROR_LOCATION);
         continue;
      }
      ExposedPort port;
      if (ExposedPort::fromJson(element.getObject(), &port))
      {
         core::log::logErrorMessage("Could not read exposed port from kubernetes job object: " +
                                       element.write(),
                                    ERROR_LOCATION);
         continue;
      }
      pJob->exposedPorts.push_back(port);
   }
}

void readAnnotations(const Object& annotations, Job* pJob)
{
   const std::string tagPrefix = "USER_TAG";
   for (const Object::Member& member : annotations)
   {
      const Value value = member.getValue();
      if (!value.isString())
         continue;

      const std::string& name = member.getName();
      if (name.compare(0, tagPrefix.size(), tagPrefix) == 0)
         pJob->tags.push_back(value.getString());
      else if (name == kUserAnnotation)
         pJob->user = value.getString();
      else if (name == kNameAnnotation)
         pJob->name = value.getString();
      else if (name == kStdinAnnotation)
         pJob->standardIn = value.getString();
      else if (name == kServicePortsAnnotation)
         readServicePortsAnnotation(value.getString(), pJob);
   }
}

// Like the other readers of a volume kind, sets *pSource only on success. The "type" member is not
// read, since convertMount() writes the same one for every host path.
core::Error readHostPath(const Object& settings, MountSource* pSource)
{
   HostMountSource host;
   core::Error error = readObject(settings, "path", host.path);
   if (!error)
      *pSource = MountSource(TypedMountSource(host));
   return error;
}

core::Error readNfs(const Object& settings, MountSource* pSource)
{
   NfsMountSource nfs;
   core::Error error = readObject(settings, "path", nfs.path, "server", nfs.host);
   if (!error)
      *pSource = MountSource(TypedMountSource(nfs));
   return error;
}

// The monitors are required, while an absent path, user or secretFile is read as "".
core::Error readCephFs(const Object& settings, MountSource* pSource)
{
   CephFsMountSource ceph;
   core::Error error = readObject(settings, "monitors", ceph.monitors);
   if (!error)
      error = readObject(settings, "path", std::string(), ceph.path);
   if (!error)
      error = readObject(settings, "user", std::string(), ceph.user);
   if (!error)
      error = readObject(settings, "secretFile", std::string(), ceph.secretFile);
   if (!error)
      error = readObject(settings, "secretRef", std::string(), ceph.secretRef);
   if (!error)
      *pSource = MountSource(TypedMountSource(ceph));
   return error;
}

core::Error readGlusterFs(const Object& settings, MountSource* pSource)
{
   GlusterFsMountSource gluster;
   core::Error error = readObject(settings, "endpoints", gluster.endpoints, "path", gluster.path);
   if (!error)
      *pSource = MountSource(TypedMountSource(gluster));
   return error;
}

core::Error readAzureFile(const Object& settings, MountSource* pSource)
{
   AzureFileMountSource azure;
   core::Error error =
      readObject(settings, "secretName", azure.secretName, "shareName", azure.shareName);
   if (!error)
      *pSource = MountSource(TypedMountSource(azure));
   return error;
}

// Keeps the whole settings object under the type name that convertMount() looks for. claimName is
// read only to make sure that it is there and is a string.
core::Error readPersistentVolumeClaim(const Object& settings, MountSource* pSource)
{
   std::string claimName;
   core::Error error = readObject(settings, "claimName", claimName);
   if (!error)
      *pSource = MountSource("kubernetesPersistentVolumeClaim", settings);
   return error;
}

// Ties the member name of a volume kind to the function that reads its settings. The order of the
// table decides which kind wins when a volume has settings for more than one.
struct VolumeKind
{
   const char* member;
   core::Error (*read)(const Object& settings, MountSource* pSource);
};

// In the order in which they are looked for.
const VolumeKind kVolumeKinds[] = {
   {"hostPath", readHostPath},   {"nfs", readNfs},
   {"cephfs", readCephFs},       {"glusterfs", readGlusterFs},
   {"azureFile", readAzureFile}, {"persistentVolumeClaim", readPersistentVolumeClaim},
};

// Lets readPassthrough() pass over an empty object of a known kind, which readVolume() has already
// counted as absent.
bool isVolumeKindMember(const std::string& name)
{
   for (const VolumeKind& kind : kVolumeKinds)
      if (name == kind.member)
         return true;
   return false;
}

// Any other kind of volume is kept as it is: its first member with an object
// value. False when it has none.
bool readPassthrough(const Object& volume, MountSource* pSource)
{
   // From {"name": "v", "nfs": {}, "emptyDir": {}} the name is not an object and nfs is a known
   // kind, so {"emptyDir": {}} is kept, in the form that convertMount() merges into a volume.
   for (const Object::Member& member : volume)
   {
      const Value value = member.getValue();
      if (!value.isObject() || isVolumeKindMember(member.getName()))
         continue;
      Object passthrough;
      passthrough[member.getName()] = value;
      *pSource = MountSource(TypedMountSource(passthrough));
      return true;
   }
   return false;
}

// Fills in only the source of the mount; its path and flag come from readVolumeMounts(). A volume
// without a readable kind is left out of the table without an error, and its volume mounts then
// find no entry.
core::Error readVolume(const Object& volume, VolumeTable* pVolumes)
{
   std::string name;
   core::Error error = readObject(volume, "name", name);
   if (error)
      return error;

   // Every kind's member is read, so that one of a wrong type fails even
   // when another kind is in use.
   std::vector<Object> settings(std::size(kVolumeKinds));
   for (std::size_t i = 0; i < settings.size(); ++i)
   {
      error = readObject(volume, kVolumeKinds[i].member, Object(), settings[i]);
      if (error)
         return error;
   }

   Mount mount;
   bool found = false;
   // settings[i] belongs to kVolumeKinds[i], and an absent member was read as an empty object, so
   // the first kind with any settings is taken.
   for (std::size_t i = 0; i < settings.size() && !found; ++i)
   {
      if (settings[i].isEmpty())
         continue;
      error = kVolumeKinds[i].read(settings[i], &mount.mountSource);
      if (error)
         return error;
      found = true;
   }
   if (!found && !readPassthrough(volume, &mount.mountSource))
      return core::Success();

   (*pVolumes)[name] = mount;
   return core::Success();
}

core::Error readVolumes(const Object& podSpec, VolumeTable* pVolumes)
{
   Array volumes;
   core::Error error = readObject(podSpec, "volumes", Array(), volumes);
   if (error)
      return error;
   for (const Value& volume : volumes)
   {
      if (!volume.isObject())
         continue;
      error = readVolume(volume.getObject(), pVolumes);
      if (error)
         return error;
   }
   return core::Success();
}

core::Error readSecurityContext(const Object& podSpec, Container* pContainer)
{
   Object context;
   core::Error error = readObject(podSpec, "securityContext", Object(), context);
   // An absent or empty context also returns here, with an error object that holds no error, so
   // the ids stay unset. readCommand(), readContainer() and readStatus() use the same form of
   // return.
   if (error || context.isEmpty())
      return error;

   int runAsUser = 0, runAsGroup = 0;
   Array supplementalGroups;
   error = readObject(context, "runAsUser", 0, runAsUser);
   if (!error)
      error = readObject(context, "runAsGroup", 0, runAsGroup);
   if (!error)
      error = readObject(context, "supplementalGroups", Array(), supplementalGroups);
   if (error)
      return error;

   if (runAsUser != 0)
      pContainer->runAsUserId = runAsUser;
   if (runAsGroup != 0)
      pContainer->runAsGroupId = runAsGroup;
   // The ids before the first element that is not an integer are kept and
   // the rest dropped, which is all the answer would say.
   supplementalGroups.toVectorInt(&pContainer->supplementalGroupIds);
   return core::Success();
}

core::Error readNodeSelector(const Object& podSpec, Job* pJob)
{
   Object nodeSelector;
   core::Error error = readObject(podSpec, "nodeSelector", Object(), nodeSelector);
   if (error)
      return error;
   // Each member becomes one placement constraint. A value that is not a string is logged and
   // costs only that constraint.
   for (const Object::Member& member : nodeSelector)
   {
      const Value value = member.getValue();
      if (value.isString())
         pJob->placementConstraints.emplace_back(member.getName(), value.getString());
      else
         core::log::logErrorMessage("Invalid nodeSelector value: " + value.write(), ERROR_LOCATION);
   }
   return core::Success();
}

core::Error readCommand(const Object& container, Job* pJob)
{
   Array command, args;
   core::Error error = readObject(container, "command", Array(), command);
   if (!error)
      error = readObject(container, "args", Array(), args);
   if (error || command.isEmpty() || !command[0].isString())
      return error;

   std::vector<std::string> collected;
   for (const Value& arg : args)
      if (arg.isString())
         collected.push_back(arg.getString());

   const std::string program = command[0].getString();
   // What a job with a shell command line was written as.
   if (program == "/bin/sh" && collected.size() == 2 && collected[0] == "-c")
   {
      // ["/bin/sh"] with ["-c", "echo a b"] gives the command "echo a b" and no args, as they were
      // joined into it when it was written. An executable /bin/sh with these two args is read the
      // same way, and is written as the same container command again.
      pJob->command = collected[1];
      return core::Success();
   }
   pJob->exe = program;
   pJob->args = collected;
   return core::Success();
}

// Completes the entries that readVolumes() put into the table, so it must run after it. A mount
// whose name is not in the table is skipped.
core::Error readVolumeMounts(const Object& container, VolumeTable* pVolumes)
{
   Array volumeMounts;
   core::Error error = readObject(container, "volumeMounts", Array(), volumeMounts);
   if (error)
      return error;
   for (const Value& element : volumeMounts)
   {
      if (!element.isObject())
         continue;
      const Object volumeMount = element.getObject();
      std::string name, mountPath;
      error = readObject(volumeMount, "name", name, "mountPath", mountPath);
      if (error)
         return error;

      auto volume = pVolumes->find(name);
      if (volume == pVolumes->end())
         continue;
      bool readOnly = false;
      error = readObject(volumeMount, "readOnly", false, readOnly);
      if (error)
         return error;
      volume->second.mountPath = mountPath;
      volume->second.readOnly = readOnly;
   }
   return core::Success();
}

core::Error readPorts(const Object& container, Job* pJob)
{
   Array ports;
   core::Error error = readObject(container, "ports", Array(), ports);
   if (error)
      return error;
   for (const Value& element : ports)
   {
      if (!element.isObject())
         continue;
      const Object port = element.getObject();
      int containerPort = 0, hostPort = 0;
      std::string protocol;
      // The protocol can be required because Kubernetes fills in TCP for a port that was sent
      // without one.
      error = readObject(port, "containerPort", containerPort, "protocol", protocol);
      // The container port just read is the default here, so this needs its own call after the one
      // above: 8080 without a host port gives host port 8080.
      if (!error)
         error = readObject(port, "hostPort", containerPort, hostPort);
      if (error)
         return error;
      pJob->exposedPorts.emplace_back(containerPort, hostPort, protocol);
   }
   return core::Success();
}

// Joins the three names into the text that environment() splits: secret "db", key "password" and
// variable DB_PASS give "db:password:DB_PASS". A valueFrom of another kind has no secretKeyRef and
// fails.
core::Error readSecretReference(const Object& valueFrom, const std::string& name, Job* pJob)
{
   Object secretKeyRef;
   std::string secretName, secretKey;
   core::Error error = readObject(valueFrom, "secretKeyRef", secretKeyRef);
   if (!error)
      error = readObject(secretKeyRef, "name", secretName, "key", secretKey);
   if (error)
      return error;

   JobConfig config;
   config.name = "secret";
   config.value = secretName + ":" + secretKey + ":" + name;
   pJob->config.push_back(config);
   return core::Success();
}

core::Error readEnvironment(const Object& container, Job* pJob)
{
   Array env;
   core::Error error = readObject(container, "env", Array(), env);
   if (error)
      return error;
   for (const Value& element : env)
   {
      if (!element.isObject())
         continue;
      const Object entry = element.getObject();
      std::string name, value;
      error = readObject(entry, "name", name);
      // Optional because Kubernetes leaves an empty value out of its answers: {"name": "A"} is the
      // variable A with the value "".
      if (!error)
         error = readObject(entry, "value", std::string(), value);
      if (error)
         return error;

      if (!value.empty())
      {
         pJob->environment.emplace_back(name, value);
         continue;
      }

      // A variable with an empty value is still a variable; only a value
      // taken from elsewhere makes a secret reference.
      boost::optional<Object> valueFrom;
      error = readObject(entry, "valueFrom", valueFrom);
      if (!error && valueFrom)
         error = readSecretReference(*valueFrom, name, pJob);
      else if (!error)
         pJob->environment.emplace_back(name, value);
      if (error)
         return error;
   }
   return core::Success();
}

// Only limits are read back; requests follow from the ratios when a job is written. All values are
// read as strings, since Kubernetes returns quantities that way, even a GPU count that was sent as
// a number.
core::Error readLimits(const Object& container, Job* pJob)
{
   Object resources, limits;
   core::Error error = readObject(container, "resources", Object(), resources);
   if (!error)
      error = readObject(resources, "limits", Object(), limits);
   if (error)
      return error;

   const std::pair<const char*, const char*> kLimits[] = {
      {kKubernetesCpu, kCpuCountResource},
      {kKubernetesMemory, kMemoryResource},
      {kKubernetesNvidiaGpu, kNvidiaGpuResource},
      {kKubernetesAmdGpu, kAmdGpuResource},
   };
   for (const auto& limit : kLimits)
   {
      std::string value;
      error = readObject(limits, limit.first, std::string(), value);
      if (error)
         return error;
      if (value.empty())
         continue;
      // Memory is written in megabytes with an "M"; other units stay as they are.
      if (limit.second == kMemoryResource)
         value.erase(value.find_last_not_of('M') + 1);
      // Memory "1024M" has become "1024" by now, while "1Gi" does not end in "M" and is unchanged.
      // The test above compares pointers, not text, which works because the table takes its
      // members from the same constants.
      pJob->resourceLimits.emplace_back(limit.second, value);
   }
   return core::Success();
}

// Reads the first container only, as the launcher writes just one. pJob->container must already be
// set, because the image is read straight into it.
core::Error readContainer(const Object& podSpec, VolumeTable* pVolumes, Job* pJob)
{
   core::Error error;
   const Array containers = arrayMemberView(podSpec, "containers", &error);
   if (error || containers.isEmpty() || !containers[0].isObject())
      return error;
   const Object container = containers[0].getObject();

   error = readObject(container, "image", pJob->container->image);
   if (!error)
      error = readObject(container, "workingDir", std::string(), pJob->workingDirectory);
   if (!error)
      error = readCommand(container, pJob);
   if (!error)
      error = readVolumeMounts(container, pVolumes);
   if (!error)
      error = readPorts(container, pJob);
   if (error)
      return error;

   // Must follow readVolumeMounts(), or the mounts would be copied without their paths. They come
   // out in the order of the volume names, so "mount10" stands before "mount2".
   for (const auto& volume : *pVolumes)
      pJob->mounts.push_back(volume.second);

   error = readEnvironment(container, pJob);
   if (!error)
      error = readLimits(container, pJob);
   return error;
}

// Takes the message and time from the condition with the latest transition, but the finished
// status from a Failed or Complete one wherever it stands. A condition without a transition time
// is skipped and changes nothing. When Complete at 10:05 is followed by another condition at
// 10:00, the message of Complete is kept.
core::Error readConditions(const Array& conditions, Job* pJob)
{
   boost::posix_time::ptime latest;
   for (const Value& element : conditions)
   {
      if (!element.isObject())
         continue;
      const Object condition = element.getObject();
      std::string type, lastTransitionTime;
      core::Error error = readObject(condition, "type", type);
      if (!error)
         error = readObject(condition, "lastTransitionTime", std::string(), lastTransitionTime);
      if (error)
         return error;
      if (lastTransitionTime.empty())
         continue;

      if (type == "Failed" || type == "Complete")
         pJob->status = Job::kFinished;

      std::string message;
      boost::posix_time::ptime time;
      error = readObject(condition, "message", std::string(), message);
      if (!error)
         error = kubernetesTimeToPTime(lastTransitionTime, &time);
      if (error)
         return error;
      // latest starts as not-a-date-time, so the first condition is let in by its own test and not
      // by the comparison. On equal times the earlier element stays.
      if (latest.is_not_a_date_time() || time > latest)
      {
         pJob->statusMessage = message;
         latest = time;
      }
   }
   pJob->lastUpdateTime = latest;
   return core::Success();
}

// A missing or empty status leaves the job's status and update time as they are. Without
// conditions, the start time is required and serves as the time of the last update.
core::Error readStatus(const Object& object, Job* pJob)
{
   Object status;
   core::Error error = readObject(object, "status", Object(), status);
   if (error || status.isEmpty())
      return error;

   Array conditions;
   error = readObject(status, "conditions", Array(), conditions);
   if (error)
      return error;
   if (!conditions.isEmpty())
      return readConditions(conditions, pJob);

   std::string startTime;
   error = readObject(status, "startTime", startTime);
   if (error)
      return error;
   return kubernetesTimeToPTime(startTime, &pJob->lastUpdateTime);
}

} // anonymous namespace

std::string kubernetesUidOf(const Job& job)
{
   auto found = job.pluginData.find(kKubernetesUidKey);
   if (found == job.pluginData.end())
      return std::string();
   // The pointer form of any_cast gives null instead of throwing when the stored value has another
   // type, so that case ends in "" like a missing key.
   const std::string* uid = boost::any_cast<std::string>(&found->second);
   return uid ? *uid : std::string();
}

bool isPodOfJob(const Job& job, const std::string& podJobUid)
{
   const std::string uid = kubernetesUidOf(job);
   // With the job's uid "a", a pod of "b" is refused while "a" and "" are accepted. If the job's
   // own uid is unknown, the name alone decides.
   return uid.empty() || podJobUid.empty() || uid == podJobUid;
}

core::Error kubernetesJobObjectToJob(const Object& object, JobPtr* pJob)
{
   // Everything is read into a local job, so an early return drops the half-read one and leaves
   // the caller's pointer alone.
   JobPtr job = boost::make_shared<Job>();
   // readSecurityContext() and readContainer() write through job->container without testing it, so
   // it is set before them.
   job->container = Container();

   core::Error error = readMetadata(object, job.get());
   if (error)
      return error;

   // Each level down to the pod's containers holds nearly the whole job:
   // the levels are read in place, not copied one by one.
   const Object spec = objectMemberView(object, "spec", &error);
   if (error)
      return error;
   const Object podTemplate = objectMemberView(spec, "template", &error);
   if (error)
      return error;
   Object templateMetadata, annotations;
   // Both members are required: a Job whose template has no annotations fails here.
   error = readObject(podTemplate, "metadata", templateMetadata);
   if (!error)
      error = readObject(templateMetadata, "annotations", annotations);
   if (error)
      return error;
   readAnnotations(annotations, job.get());

   const Object podSpec = objectMemberView(podTemplate, "spec", &error);
   if (error)
      return error;

   VolumeTable volumes;
   // The volumes must be read before the container, whose volume mounts are looked up among them.
   // After a failure the remaining steps are passed over and the first error is returned.
   error = readVolumes(podSpec, &volumes);
   if (!error)
      error = readSecurityContext(podSpec, &*job->container);
   if (!error)
      error = readNodeSelector(podSpec, job.get());
   if (!error)
      error = readContainer(podSpec, &volumes, job.get());
   if (!error)
      error = readStatus(object, job.get());
   if (error)
      return error;

   // Only readConditions() sets a status, for a Job that has ended. A Job with just a start time
   // is therefore pending here, even if its pod is already running.
   if (job->status.empty())
      job->status = Job::kPending;
   *pJob = job;
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
