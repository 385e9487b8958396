/*
 * Runs an in-process HTTP server that answers like a Kubernetes API server, with the objects held
 * in one State. A request enters State::handle and passes prefix, token, hold and overrides before
 * it reaches discovery, routing and the handler for its method. Changes go through store or erase,
 * which raise one version counter, record history, write to the open watches and tell the
 * observer. A timer thread ends expired watches and plays the later steps of pod deletions.
 * State's handle, runTimers and waitFor lock its mutex themselves; its other methods expect it
 * held, and it must not be locked twice.
 */
#include <test_support/kubernetes/FakeKubernetesApi.hpp>
#include <test_support/kubernetes/KubernetesObjects.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "ApiPaths.hpp"
#include "ObjectAccess.hpp"
#include "PodStreams.hpp"
#include "SimulatedObjects.hpp"
#include "SimulatedScript.hpp"

namespace tavrind {
namespace test {
namespace kubernetes {

namespace json = core::json;
using http::RecordedRequest;
using http::Reply;
using http::ResponseStream;
using StreamPtr = std::shared_ptr<ResponseStream>;

namespace {

// The longest the timer thread sleeps between two looks. A watch's end can come about this much
// late, while pod steps shorten the sleep to their own due time.
constexpr std::chrono::milliseconds kTimeoutTick(50);

// A generated name is five characters drawn at random; one that is taken is
// drawn again, as the API server does, up to this many draws in all.
constexpr size_t kGeneratedNameLength = 5;
constexpr int kNameDraws = 8;

// Two lower-case digits for each byte: "pod" gives "706f64". listObjects puts the last name of a
// page into its continue token this way, and unhexText reads it back.
std::string hexText(const std::string& text)
{
   static const char digits[] = "0123456789abcdef";
   std::string hex;
   // The bytes are taken as unsigned, because a negative char would index in front of the digits.
   for (unsigned char c : text)
   {
      hex += digits[c >> 4];
      hex += digits[c & 15];
   }
   return hex;
}

// Refuses an odd length and a pair that does not start as a hexadecimal number. On failure `text`
// may already hold the bytes read so far.
bool unhexText(const std::string& hex, std::string* text)
{
   if (hex.size() % 2 != 0)
      return false;
   text->clear();
   for (size_t i = 0; i < hex.size(); i += 2)
   {
      int value = 0;
      if (std::sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1)
         return false;
      *text += static_cast<char>(value);
   }
   return true;
}

// Takes plain decimal digits only, with no sign or spaces, and leaves `value` alone on failure.
// Eighteen digits at most keep the number below the limits of both uint64_t and int64_t, so stoull
// cannot throw and requestedGrace can cast the result.
bool readNumber(const std::string& text, uint64_t* value)
{
   if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
       text.size() > 18)
      return false;
   *value = std::stoull(text);
   return true;
}

Reply jsonReply(int code, const json::Object& body)
{
   return Reply::json(code, body.write());
}

// The reason word of a Status with the code.
std::string reasonOf(int code)
{
   static const std::map<int, std::string> reasons = {
      {400, "BadRequest"},    {401, "Unauthorized"},
      {403, "Forbidden"},     {404, "NotFound"},
      {409, "Conflict"},      {410, "Expired"},
      {422, "Invalid"},       {429, "TooManyRequests"},
      {500, "InternalError"}, {503, "ServiceUnavailable"},
      {504, "Timeout"}};
   auto found = reasons.find(code);
   return found == reasons.end() ? "Unknown" : found->second;
}

// The answer behind failNext and failFor: for 503 the reason is "ServiceUnavailable" and the
// message "scripted failure: ServiceUnavailable".
Reply failureReply(int code)
{
   const std::string reason = reasonOf(code);
   return jsonReply(code, FakeKubernetesApi::status(code, reason, "scripted failure: " + reason));
}

// Only Finish sends the closing chunk, so only then does the client see a complete chunked body.
// With Cut or Reset the body breaks off in the middle.
void endStream(const StreamPtr& stream, StreamEnd how)
{
   switch (how)
   {
      case StreamEnd::Finish:
         stream->write(http::lastChunk());
         stream->end(http::Ending::Close);
         break;
      case StreamEnd::Cut:
         stream->end(http::Ending::CloseWithoutNotify);
         break;
      case StreamEnd::Reset:
         stream->end(http::Ending::Reset);
         break;
   }
}

// Ends and forgets the streams of the list that the predicate selects.
template<typename Entries, typename Predicate>
void endMatching(Entries& entries, StreamEnd how, Predicate selected)
{
   for (auto it = entries.begin(); it != entries.end();)
   {
      if (selected(*it))
      {
         endStream(it->stream, how);
         // erase gives the iterator after the removed entry, so the loop steps on by itself only
         // when nothing was removed.
         it = entries.erase(it);
      }
      else
         ++it;
   }
}

// As the API server does for a NodePort Service: each port without a node
// port gets the lowest free one of the node-port range (30000-32767).
void allocateNodePorts(json::Object& service, const std::map<std::string, json::Object>& services)
{
   json::Object spec = childObject(service, "spec");
   if (stringMember(spec, "type") != "NodePort" || !spec.hasMember("ports") ||
       !spec["ports"].isArray())
      return;
   // All node ports in use are gathered before the first one is handed out: those of the stored
   // Services, and then those that this Service names itself.
   std::set<int> used;
   for (const auto& entry : services)
   {
      json::Object existing = entry.second;
      json::Object existingSpec = childObject(existing, "spec");
      if (existingSpec.hasMember("ports") && existingSpec["ports"].isArray())
         for (const json::Value& port : existingSpec["ports"].getArray())
            if (port.isObject() && port.getObject().hasMember("nodePort"))
               used.insert(port.getObject()["nodePort"].getInt());
   }
   // Without this pass a port could get a number that a later port of the same Service asks for.
   // With the ports {} and {nodePort: 30000}, the first one gets 30001.
   for (const json::Value& port : spec["ports"].getArray())
      if (port.isObject() && port.getObject().hasMember("nodePort"))
         used.insert(port.getObject()["nodePort"].getInt());
   json::Array ports;
   for (const json::Value& value : spec["ports"].getArray())
   {
      if (!value.isObject() || value.getObject().hasMember("nodePort"))
      {
         // Entries that already have a node port, or are no objects, keep their place and content.
         ports.push_back(value);
         continue;
      }
      json::Object port = value.getObject();
      int nodePort = 30000;
      while (used.count(nodePort))
         ++nodePort;
      // Marked as used at once, so that the next port of this Service gets a different number.
      used.insert(nodePort);
      port.insert("nodePort", nodePort);
      ports.push_back(port);
   }
   spec["ports"] = ports;
}

} // namespace

// Builds the body of a failed request; "status" is "Failure" whatever the code. The success answer
// of a deletion is built in deleteObject instead.
json::Object FakeKubernetesApi::status(int code, const std::string& reason,
                                       const std::string& message)
{
   json::Object status;
   status.insert("kind", "Status");
   status.insert("apiVersion", "v1");
   status.insert("metadata", json::Object());
   status.insert("status", "Failure");
   status.insert("message", message);
   status.insert("reason", reason);
   status.insert("code", code);
   return status;
}

// Everything the server knows, shared by the server's request handler, the timer thread and the
// test's own calls.
struct FakeKubernetesApi::State
{
   // One entry of the history, from which a watch that starts at an earlier resourceVersion is
   // served. It keeps the object as that change wrote it.
   struct Change
   {
      Resource resource;
      uint64_t version;
      std::string type;
      json::Object object;
   };
   struct Watch
   {
      Resource resource;
      std::string selector;
      StreamPtr stream;
      // The deadline counts only when this is set: startWatch fills it in with the current time
      // even when the request gave no timeout.
      bool hasDeadline;
      std::chrono::steady_clock::time_point deadline;
      bool bookmarks; // asked for with allowWatchBookmarks=true
   };
   // What the kubelet of a pod being deleted (when no one claims it) or the
   // job controller does to a pod at `due`: the kubelet stops its
   // containers (the running ones end with `exitCode`), then deletes it
   // with grace 0; the job controller takes its tracking finalizer off once
   // it has ended. The uid tells the pod from a later one of its name.
   struct PodStep
   {
      enum class Kind
      {
         StopContainers,
         FinalDeletion,
         Untrack
      };
      Kind kind;
      std::string pod;
      std::string uid;
      int exitCode;
      std::chrono::steady_clock::time_point due;
   };
   // A client that follows a pod's log. The entry stays after the client has gone, until
   // endPodLogs removes it, so the counts ask the stream whether it is open.
   struct Follower
   {
      std::string pod;
      StreamPtr stream;
   };
   // A scripted answer for requests with this method whose target contains the text. It is used up
   // by count through `remaining` or, when `timed` is set, by the clock through `until`, and then
   // `remaining` plays no part.
   struct Override
   {
      std::string method;
      std::string contains;
      Reply reply;
      int remaining;
      // Set for an override that answers every match until then instead.
      std::chrono::steady_clock::time_point until{};
      bool timed = false;
   };

   FakeKubernetesOptions options;
   std::unique_ptr<http::HttpTestServer> server;

   mutable std::mutex mutex;
   // Serves two kinds of waiters: the test's threads in waitFor, and the timer thread, which has
   // to work out its next wake-up again when a step is added.
   mutable std::condition_variable changed;
   // Keyed by name alone, since all namespaced objects belong to the one namespace of the options.
   // The sorted order of the map is what the paging of listObjects relies on.
   std::map<Resource, std::map<std::string, json::Object>> objects;
   // One counter for all resources, raised by each store and erase. The first object stored gets
   // version 2.
   uint64_t version = 1;
   uint64_t historyStart = 0; // changes up to this version are forgotten
   std::vector<Change> history;
   std::vector<Watch> watches;
   std::map<std::string, std::string> logs;
   // Pods whose log is complete: a follow request for one gets the text and an end instead of a
   // stream that stays open. erase takes the name out, so a later pod of that name can be followed
   // again.
   std::set<std::string> finishedLogs;
   std::vector<Follower> followers;
   // Searched in the order they were added; the first match answers.
   std::vector<Override> overrides;
   struct ScriptedCreations
   {
      CreationScript script;
      int remaining;
   };
   // Worked off from the front: a script serves its count of creations, then the next one takes
   // over.
   std::map<Resource, std::deque<ScriptedCreations>> scriptedCreations;
   // How many of the next deletions of the resource lose their answer.
   std::map<Resource, int> deletionResets;
   // The deletions answered as timed out and carried out when released
   // (holdDeletions): how many of the next of each resource are held, and
   // those held, in their order.
   struct HeldDeletions
   {
      struct Held
      {
         // Points into the static table of resource types, so it stays valid while the deletion is
         // held.
         const ResourceType* type;
         std::string name;
         RecordedRequest request;
      };
      std::map<Resource, int> toHold;
      std::vector<Held> held;
   } heldDeletions;
   std::map<std::string, PodStreamScript> podStreamScripts = {
      {"exec", PodStreamScript::execDefault()}, {"attach", PodStreamScript::attachDefault()}};
   // Read and waited on without the State's mutex, and handed to each pod stream, which goes on
   // after the request that started it has been handled.
   std::shared_ptr<PodStreamLog> podStreamLog = std::make_shared<PodStreamLog>();
   std::mt19937_64 random{std::random_device{}()};
   // Generated names have their own draws, so that a seed fixes them
   // whatever else the server draws.
   std::mt19937_64 nameRandom{std::random_device{}()};
   // The name that the next creation of the resource with generateName gets
   // instead of a draw (forceNextGeneratedName).
   std::map<Resource, std::string> forcedNames;
   // The request that holdNext waits for, and once it has come, the request
   // and its connection until releaseHeld.
   struct HeldRequest
   {
      // Set while the hold still waits for its request. A request that has come is told by
      // `stream` being set.
      bool armed = false;
      std::string method;
      std::string contains;
      RecordedRequest request;
      StreamPtr stream;
   };
   HeldRequest held;
   ChangeObserver observer;
   KubeletClaim kubeletClaim;
   std::vector<PodStep> podSteps;
   bool stopping = false;
   std::thread timerThread;

   void handle(const RecordedRequest& request, const StreamPtr& stream);
   // With the mutex held: keeps the request when the hold waits for it.
   bool holdIfAsked(const RecordedRequest& request, const StreamPtr& stream);

   // With the mutex held.
   json::Object store(Resource resource, json::Object object);
   bool erase(Resource resource, const std::string& name, json::Object* removed);
   // As the job controller writes a Job's pods: a pod that names its job by
   // the "job-name" label alone is tied to the Job's uid by labels and its
   // owner reference (a replacement to the uid of the pod it replaces).
   void tieToJob(json::Object& pod);
   // Erases the object and, as the garbage collector does for the
   // propagation policy (one the caller has checked), its dependents: the
   // objects whose owner references name its uid go after it ("Background",
   // pods gracefully) or before it ("Foreground"), or lose that reference
   // and stay ("Orphan").
   bool eraseWithDependents(Resource resource, const std::string& name, const std::string& policy,
                            json::Object* removed);
   // As the garbage collector deletes a pod: with the grace period of its
   // spec (deletePod).
   void deleteGracefully(const std::string& pod);
   // As the API server deletes a pod with the grace period: one that is not
   // being deleted gets its deletionTimestamp and deletionGracePeriodSeconds
   // and its kubelet is told, unless the deletion is the kubelet's own; grace
   // 0 hurries one that is (a longer one changes nothing), and removes one
   // without finalizers at once. `answer` gets the pod as stored or removed;
   // false when there is none.
   bool deletePod(const std::string& name, int64_t grace, bool byKubelet, json::Object* answer);
   // The kubelet of the pod (stored with its deletion's marks) learns of its
   // deletion: whoever claims it, else this server, which stops its
   // containers after the options' delays.
   void tellKubelet(const json::Object& pod, int64_t grace);
   // As the job controller follows the pods it tracks: the finalizer of one
   // that has ended is taken off after the option's delay.
   void trackEnd(const json::Object& pod);
   // A client's deletion of one object with the request's DeleteOptions
   // (the caller has checked its preconditions and policy): a pod being
   // deleted or holding finalizers as deletePod has it, else the object and
   // its dependents at once.
   bool deleteAsAsked(Resource resource, const std::string& name, const std::string& policy,
                      const json::Object& options, const RecordedRequest& request,
                      json::Object* answer);
   void runDuePodSteps(std::chrono::steady_clock::time_point now);
   void playPodStep(const PodStep& step);
   void emit(Resource resource, const std::string& type, const json::Object& object);
   void emitText(Resource resource, const std::string& text, const json::Object* subject);
   std::string randomName(size_t length);
   // A name from generateName that no stored object of the resource has;
   // empty when every draw was taken.
   std::string generatedName(Resource resource, const std::string& generateName);
   std::string randomUid();

   Reply objectStatus(int code, const std::string& reason, const std::string& message,
                      const ResourceType& type, const std::string& name, const char* kind) const;
   Reply notFound(const ResourceType& type, const std::string& name) const;
   Reply alreadyExists(const ResourceType& type, const std::string& name) const;
   Reply namespaceReply(const std::string& name) const;
   Reply createObject(const ResourceType& type, const RecordedRequest& request);
   // With the request's DeleteOptions, whose preconditions it honours.
   Reply deleteObject(const ResourceType& type, const std::string& name,
                      const RecordedRequest& request);
   Reply deleteCollection(const ResourceType& type, const RecordedRequest& request);
   // A deletion of one object that holdDeletions asked to hold: kept for
   // releaseHeldDeletions, and `answer` is the server's timeout. False for
   // any other.
   bool holdDeletion(const ResourceType& type, const std::string& name,
                     const RecordedRequest& request, Reply* answer);
   Reply listObjects(const ResourceType& type, const RecordedRequest& request);
   void startWatch(const ResourceType& type, const RecordedRequest& request,
                   const StreamPtr& stream);
   void servePodLog(const std::string& pod, const RecordedRequest& request,
                    const StreamPtr& stream);
   void servePodStream(const Route& route, const RecordedRequest& request, const StreamPtr& stream);

   // The predicate runs with the mutex held, so it must read the State directly and not call the
   // public methods that lock it.
   template<typename Predicate>
   bool waitFor(std::chrono::milliseconds timeout, Predicate predicate) const
   {
      // Taken before the lock, so time spent waiting for the mutex counts towards the timeout.
      auto deadline = std::chrono::steady_clock::now() + timeout;
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate is asked before the clock, so a condition that already holds gives true even
      // with a timeout of zero.
      while (!predicate())
      {
         if (std::chrono::steady_clock::now() >= deadline)
            return false;
         // Streams close on the server's thread without telling this mutex:
         // look again after a short while.
         changed.wait_for(lock, std::chrono::milliseconds(20));
      }
      return true;
   }

   // The timer thread: ends the watches whose time is up and plays the
   // pods' steps that are due.
   void runTimers();
};

// The alphabet has no vowels, so no words come about by chance. `sizeof` counts the closing null
// character, hence the minus one. The draws come from nameRandom, so the same seed and the same
// order of creations give the same names.
std::string FakeKubernetesApi::State::randomName(size_t length)
{
   static const char alphabet[] = "bcdfghjklmnpqrstvwxz2456789";
   std::string name;
   for (size_t i = 0; i < length; ++i)
      name += alphabet[nameRandom() % (sizeof(alphabet) - 1)];
   return name;
}

std::string FakeKubernetesApi::State::generatedName(Resource resource,
                                                    const std::string& generateName)
{
   const std::map<std::string, json::Object>& stored = objects[resource];
   for (int draw = 0; draw < kNameDraws; ++draw)
   {
      std::string name = generateName + randomName(kGeneratedNameLength);
      if (!stored.count(name))
         return name;
   }
   return std::string();
}

// Has the layout of a random (version 4) UUID: the third group starts with 4. In the fourth, the
// mask 0x3fff and the bit 0x8000 leave the top two bits at 10, so it starts with 8, 9, a or b. The
// text takes 36 characters and a closing null.
std::string FakeKubernetesApi::State::randomUid()
{
   char text[40];
   uint64_t a = random();
   uint64_t b = random();
   std::snprintf(text, sizeof(text), "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                 static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                 static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                 static_cast<unsigned long long>(b & 0xffffffffffffULL));
   return text;
}

namespace {

// A view of the object's metadata, or an empty object.
json::Object metadataOf(const json::Object& object)
{
   auto found = object.find("metadata");
   return found != object.end() && found->getValue().isObject() ? found->getValue().getObject()
                                                                : json::Object();
}

// The owner references of the object's metadata (a view), or an empty array.
json::Array ownerReferences(const json::Object& metadata)
{
   auto found = metadata.find("ownerReferences");
   return found != metadata.end() && found->getValue().isArray() ? found->getValue().getArray()
                                                                 : json::Array();
}

// Ownership goes by uid and not by name, so a Job made again under an old name does not own the
// pods of the earlier one.
bool ownedBy(const json::Object& object, const std::string& uid)
{
   for (const json::Value& owner : ownerReferences(metadataOf(object)))
   {
      if (owner.isObject() && stringMember(owner.getObject(), "uid") == uid)
         return true;
   }
   return false;
}

bool terminating(const json::Object& object)
{
   return metadataOf(object).hasMember("deletionTimestamp");
}

// The deletion's grace period as it stands; -1 for an object not being
// deleted.
int64_t graceLeft(const json::Object& object)
{
   const json::Object metadata = metadataOf(object);
   if (!metadata.hasMember("deletionTimestamp"))
      return -1;
   // A deletionTimestamp without a whole number of seconds beside it counts as a deletion with no
   // grace left.
   auto found = metadata.find("deletionGracePeriodSeconds");
   return found != metadata.end() && found->getValue().isInt64() ? found->getValue().getInt64() : 0;
}

// The deletionTimestamp of an object being deleted whose grace period is cut
// to `grace` seconds: as the API server moves it, so that the timestamp less
// the grace period stays the time the deletion began.
std::string cutDeletionTimestamp(const json::Object& object, int64_t grace)
{
   const std::string text = stringMember(metadataOf(object), "deletionTimestamp");
   std::tm utc{};
   // A timestamp in another form cannot be moved, so the new one is reckoned from the present time
   // instead.
   if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc) == nullptr)
      return nowTimestamp(grace);
   // A deletion marked 12:00:30 with 30 seconds of grace began at 12:00:00, and cut to 0 it gets
   // that time. timegm reads the fields as UTC, where mktime would apply the local time zone.
   return timestampAt(::timegm(&utc) - static_cast<std::time_t>(graceLeft(object)) +
                      static_cast<std::time_t>(grace));
}

// The finalizers of the object's metadata (a view), or an empty array.
json::Array finalizersOf(const json::Object& object)
{
   const json::Object metadata = metadataOf(object);
   auto found = metadata.find("finalizers");
   return found != metadata.end() && found->getValue().isArray() ? found->getValue().getArray()
                                                                 : json::Array();
}

bool hasFinalizer(const json::Object& object, const std::string& finalizer)
{
   for (const json::Value& entry : finalizersOf(object))
   {
      if (entry.isString() && entry.getString() == finalizer)
         return true;
   }
   return false;
}

// A pod without a status or phase gives an empty text, which counts neither as ended nor as
// running.
std::string podPhase(const json::Object& pod)
{
   auto found = pod.find("status");
   return found != pod.end() && found->getValue().isObject()
             ? stringMember(found->getValue().getObject(), "phase")
             : std::string();
}

bool terminalPhase(const std::string& phase)
{
   return phase == "Succeeded" || phase == "Failed";
}

// Whether the job controller counts the pod as ended: it has ended and is
// not being deleted, or its deletion has no grace left and nothing of it
// runs. A pod that ended while being deleted gracefully is counted once
// its kubelet has deleted it with grace 0.
bool endCounted(const json::Object& pod)
{
   const std::string phase = podPhase(pod);
   // A Failed pod with 30 seconds of grace left is not counted yet. A Pending one deleted with
   // grace 0 is, as nothing of it ever ran.
   return (terminalPhase(phase) && !terminating(pod)) ||
          (graceLeft(pod) == 0 && phase != "Running");
}

// The grace period of the pod's deletion: its spec's, else the default.
int64_t gracePeriodOf(const json::Object& pod)
{
   constexpr int64_t kDefaultGracePeriod = 30;
   auto spec = pod.find("spec");
   if (spec == pod.end() || !spec->getValue().isObject())
      return kDefaultGracePeriod;
   // A negative or non-integer period is passed over and the default of 30 seconds used.
   const json::Object specObject = spec->getValue().getObject();
   auto found = specObject.find("terminationGracePeriodSeconds");
   return found != specObject.end() && found->getValue().isInt64() &&
                found->getValue().getInt64() >= 0
             ? found->getValue().getInt64()
             : kDefaultGracePeriod;
}

// Whether a container of the pod ignores SIGTERM (its command runs
// `trap '' TERM`, read as the simulated cluster reads it).
bool podIgnoresSigterm(const json::Object& pod)
{
   auto spec = pod.find("spec");
   if (spec == pod.end() || !spec->getValue().isObject())
      return false;
   const json::Object specObject = spec->getValue().getObject();
   auto found = specObject.find("containers");
   if (found == specObject.end() || !found->getValue().isArray())
      return false;
   // One such container is enough: tellKubelet then lets the whole grace run out, and all running
   // containers of the pod end with the same exit code.
   for (const json::Value& container : found->getValue().getArray())
   {
      if (container.isObject() && ignoresSigterm(container.getObject()))
         return true;
   }
   return false;
}

// The pod's condition of the type made "False" for a pod that has ended,
// as the kubelet writes it; added when the pod has none.
void setEndedCondition(json::Array& conditions, const std::string& type)
{
   // Replaces the old condition as a whole, so fields that the earlier one had besides these are
   // gone.
   json::Object condition;
   condition.insert("type", type);
   condition.insert("status", "False");
   condition.insert("lastProbeTime", json::Value());
   condition.insert("lastTransitionTime", nowTimestamp());
   condition.insert("reason", "PodCompleted");
   for (unsigned i = 0; i < conditions.getSize(); ++i)
   {
      if (conditions[i].isObject() && stringMember(conditions[i].getObject(), "type") == type)
      {
         conditions[i] = condition;
         return;
      }
   }
   conditions.push_back(condition);
}

// As the kubelet ends a pod's containers: each running one ends with the
// exit code (143 after SIGTERM, 137 after SIGKILL), none is ready, and the
// pod fails. False, changing nothing, when none of them ran.
bool stopContainers(json::Object& pod, int exitCode)
{
   json::Object status = childObject(pod, "status");
   // A pod in the Running phase counts as having run even when it lists no containers, so it still
   // ends as Failed.
   bool ran = stringMember(status, "phase") == "Running";
   auto found = status.find("containerStatuses");
   if (found != status.end() && found->getValue().isArray())
   {
      json::Array stopped;
      for (const json::Value& value : found->getValue().getArray())
      {
         if (!value.isObject())
         {
            stopped.push_back(value);
            continue;
         }
         json::Object container = value.getObject();
         json::Object state = childObject(container, "state");
         // Containers that wait or have already ended keep their state, and with it their own exit
         // code.
         auto running = state.find("running");
         if (running != state.end() && running->getValue().isObject())
         {
            json::Object terminated;
            terminated.insert("exitCode", exitCode);
            // The kubelet's reason for any end but an OOM kill.
            terminated.insert("reason", "Error");
            terminated.insert("startedAt",
                              stringMember(running->getValue().getObject(), "startedAt"));
            terminated.insert("finishedAt", nowTimestamp());
            if (!stringMember(container, "containerID").empty())
               terminated.insert("containerID", stringMember(container, "containerID"));
            json::Object ended;
            ended.insert("terminated", terminated);
            container.insert("state", ended);
            container.insert("ready", false);
            container.insert("started", false);
            ran = true;
         }
         stopped.push_back(container);
      }
      status.insert("containerStatuses", stopped);
   }
   // The caller then stores nothing, so watches see no change for a pod that had nothing to stop.
   if (!ran)
      return false;
   // A copy, stored over the list when it is complete.
   json::Array conditions;
   auto listed = status.find("conditions");
   if (listed != status.end() && listed->getValue().isArray())
      conditions = listed->getValue().getArray();
   // Both go to "False" together: with its containers ended, neither the pod nor its containers
   // are ready.
   for (const char* type : {"Ready", "ContainersReady"})
      setEndedCondition(conditions, type);
   status.insert("conditions", conditions);
   status.insert("phase", "Failed");
   return true;
}

// The answer that a lost reply gets: the connection reset.
Reply connectionReset()
{
   // Carries no status line and no body, so the client cannot tell whether its request was carried
   // out.
   Reply reset;
   reset.end(http::Ending::Reset);
   return reset;
}

} // namespace

// Creates or replaces an object. The server-owned fields are completed first; then the object
// takes the next version, goes into the map and the history, and is announced to the watches and
// the observer. A pod being deleted without grace and without finalizers is then erased in the
// same call.
json::Object FakeKubernetesApi::State::store(Resource resource, json::Object object)
{
   const ResourceType& type = resourceType(resource);
   std::string name = objectName(object);
   // Checked before anything is changed. createObject settles a generated name before it calls
   // this; put and update pass the test's object as it is.
   if (name.empty())
      throw std::invalid_argument("a Kubernetes object needs metadata.name");
   // Has to come before the choice of the tracking finalizer below, which compares the
   // "controller-uid" label set here with the Job's uid.
   if (resource == Resource::Pods)
      tieToJob(object);
   object.insert("kind", type.kind);
   object.insert("apiVersion", type.apiVersion());
   // A view into the object: what is inserted here becomes part of what is stored and sent. The
   // test's namespace is set over any other.
   json::Object metadata = childObject(object, "metadata");
   if (type.namespaced)
      metadata.insert("namespace", options.namespaceName);
   auto& stored = objects[resource];
   auto existing = stored.find(name);
   // An object that brings a uid keeps it. Otherwise a replacement takes over the stored uid, so
   // that owner references to it still hold, and a new object draws one.
   if (stringMember(metadata, "uid").empty())
      metadata.insert("uid", existing != stored.end()
                                ? stringMember(childObject(existing->second, "metadata"), "uid")
                                : randomUid());
   // A replacement keeps the server-owned creation time.
   std::string created =
      existing != stored.end()
         ? stringMember(childObject(existing->second, "metadata"), "creationTimestamp")
         : std::string();
   if (stringMember(metadata, "creationTimestamp").empty())
      metadata.insert("creationTimestamp", created.empty() ? nowTimestamp() : created);
   if (existing != stored.end())
   {
      // A replacement undoes neither a deletion that has begun nor the end
      // of a pod (the pod's phase never goes back from Succeeded or
      // Failed), and one that leaves the finalizers out keeps them: the
      // tests' and the simulated kubelet's objects carry none of these.
      const json::Object before = metadataOf(existing->second);
      for (const char* field : {"deletionTimestamp", "deletionGracePeriodSeconds", "finalizers"})
      {
         auto kept = before.find(field);
         // A field that the new object has itself wins over the stored one. This is how deletePod
         // cuts a grace period, and how an empty finalizer list from playPodStep takes the last
         // finalizer off.
         if (kept != before.end() && !metadata.hasMember(field))
            metadata.insert(field, kept->getValue());
      }
   }
   else if (resource == Resource::Pods && !terminalPhase(podPhase(object)) &&
            !hasFinalizer(object, kJobTrackingFinalizer))
   {
      // As the job controller makes the pods of its Job: tracked by a
      // finalizer until it has counted their end. A pod put as ended
      // stands for one that ended earlier, its end counted then.
      json::Object labels = childObject(childObject(object, "metadata"), "labels");
      // The name alone is not enough: a pod labelled with the uid of an earlier Job of this name
      // is not tracked.
      auto job = objects[Resource::Jobs].find(stringMember(labels, "job-name"));
      if (job != objects[Resource::Jobs].end() &&
          uidOfObject(job->second) == stringMember(labels, "controller-uid"))
      {
         json::Array finalizers;
         for (const json::Value& entry : finalizersOf(object))
            finalizers.push_back(entry);
         finalizers.push_back(json::Value(kJobTrackingFinalizer));
         childObject(object, "metadata").insert("finalizers", finalizers);
      }
   }
   // No finalizers are left out, as the server writes them.
   if (metadata.hasMember("finalizers") && finalizersOf(object).isEmpty())
      (void)metadata.erase("finalizers");
   // The version is also the object's place in the history, so each stored state has a number of
   // its own.
   metadata.insert("resourceVersion", std::to_string(++version));
   // The whole status is put back, not just the phase: a stored pod that Failed and is then
   // written as Running keeps its container statuses and conditions too.
   if (existing != stored.end() && resource == Resource::Pods &&
       terminalPhase(podPhase(existing->second)) && !terminalPhase(podPhase(object)))
      object.insert("status", childObject(existing->second, "status"));
   std::string change = existing == stored.end() ? "ADDED" : "MODIFIED";
   stored[name] = object;
   history.push_back({resource, version, change, object});
   emit(resource, change, object);
   // Called with the mutex held, on the thread that made the change. An observer that called one
   // of the methods that lock this mutex would lock it a second time.
   if (observer)
      observer(resource, change, object);
   // Comes after the pod is in the map, since the step added here later looks the pod up by its
   // name.
   if (resource == Resource::Pods)
      trackEnd(object);
   changed.notify_all();
   // An object deleted without grace goes once its finalizers are off.
   if (graceLeft(object) == 0 && finalizersOf(object).isEmpty())
      erase(resource, name, nullptr);
   // The object as this call wrote it, also when it has just been erased again, so deletePod still
   // has something to answer with.
   return object;
}

// Removes one object at once, whatever its finalizers, grace or dependents; the callers have to
// see to those. `removed` may be null, and is left alone when there is no such object.
bool FakeKubernetesApi::State::erase(Resource resource, const std::string& name,
                                     json::Object* removed)
{
   auto& stored = objects[resource];
   auto found = stored.find(name);
   if (found == stored.end())
      return false;
   json::Object object = found->second;
   stored.erase(found);
   if (resource == Resource::Pods)
      finishedLogs.erase(name);
   // The deletion takes a version of its own. A watch that resumes from the object's last version
   // looks for later changes only, and would miss the deletion if it shared that number.
   childObject(object, "metadata").insert("resourceVersion", std::to_string(++version));
   history.push_back({resource, version, "DELETED", object});
   emit(resource, "DELETED", object);
   if (observer)
      observer(resource, "DELETED", object);
   changed.notify_all();
   if (removed)
      *removed = object;
   return true;
}

// Does nothing for a pod without a "job-name" label or with a "controller-uid" already. The labels
// and owner references are changed through views, so the pod itself gets them.
void FakeKubernetesApi::State::tieToJob(json::Object& pod)
{
   json::Object metadata = childObject(pod, "metadata");
   json::Object labels = childObject(metadata, "labels");
   const std::string jobName = stringMember(labels, "job-name");
   if (jobName.empty() || !stringMember(labels, "controller-uid").empty())
      return;
   std::string uid;
   auto replaced = objects[Resource::Pods].find(stringMember(metadata, "name"));
   auto job = objects[Resource::Jobs].find(jobName);
   // The stored pod comes before the Job: an update to a pod keeps the tie it had, even when its
   // Job is gone or another Job has taken the name.
   if (replaced != objects[Resource::Pods].end())
      uid = stringMember(childObject(childObject(replaced->second, "metadata"), "labels"),
                         "controller-uid");
   else if (job != objects[Resource::Jobs].end())
      uid = uidOfObject(job->second);
   if (uid.empty())
      return;
   labels.insert("controller-uid", uid);
   labels.insert("batch.kubernetes.io/controller-uid", uid);
   labels.insert("batch.kubernetes.io/job-name", jobName);
   // A view of the pod's own references when it has them.
   const bool hasOwners = metadata.find("ownerReferences") != metadata.end() &&
                          metadata.find("ownerReferences")->getValue().isArray();
   json::Array owners = ownerReferences(metadata);
   bool jobOwner = false;
   for (const json::Value& entry : owners)
   {
      if (!entry.isObject() || stringMember(entry.getObject(), "kind") != "Job")
         continue;
      jobOwner = true;
      json::Object owner = entry.getObject();
      // An owner entry for this Job that was written without a uid gets it here. One with a uid is
      // left as it is.
      if (stringMember(owner, "name") == jobName && stringMember(owner, "uid").empty())
         owner.insert("uid", uid);
   }
   // Only a new pod is given an owner. A replacement without a Job among its owners stays without
   // one, so an orphaned pod is not claimed again by an update.
   if (!jobOwner && replaced == objects[Resource::Pods].end())
      owners.push_back(jobOwnerReference(jobName, uid));
   if (!hasOwners)
      metadata.insert("ownerReferences", owners);
}

bool FakeKubernetesApi::State::eraseWithDependents(Resource resource, const std::string& name,
                                                   const std::string& policy, json::Object* removed)
{
   auto found = objects[resource].find(name);
   if (found == objects[resource].end())
      return false;
   // Read before the owner is erased, as its dependents can be found by this uid alone.
   const std::string uid = uidOfObject(found->second);
   // The names are gathered first, because storing and erasing change the maps that the loop walks
   // through. Only direct dependents are taken.
   std::vector<std::pair<Resource, std::string>> dependents;
   for (auto& [kind, stored] : objects)
   {
      for (auto& [dependentName, object] : stored)
      {
         if (ownedBy(object, uid))
            dependents.emplace_back(kind, dependentName);
      }
   }
   if (policy == "Orphan")
   {
      // Each dependent is stored without the reference before the owner goes, so watches see these
      // MODIFIED events ahead of the owner's DELETED.
      for (const auto& [kind, dependentName] : dependents)
      {
         json::Object object = objects[kind][dependentName];
         dropOwnerReferences(object, uid);
         store(kind, object);
      }
      return erase(resource, name, removed);
   }
   if (policy == "Foreground")
   {
      for (const auto& [kind, dependentName] : dependents)
         erase(kind, dependentName, nullptr);
      return erase(resource, name, removed);
   }
   // Any other policy is carried out as Background: the owner's DELETED comes first and the
   // changes to its dependents follow.
   const bool erased = erase(resource, name, removed);
   for (const auto& [kind, dependentName] : dependents)
   {
      // A pod gets its own grace period and passes through its kubelet; other dependents are
      // removed at once.
      if (kind == Resource::Pods)
         deleteGracefully(dependentName);
      else
         erase(kind, dependentName, nullptr);
   }
   return erased;
}

// A pod that has gone meanwhile is passed over.
void FakeKubernetesApi::State::deleteGracefully(const std::string& name)
{
   auto found = objects[Resource::Pods].find(name);
   if (found != objects[Resource::Pods].end())
      deletePod(name, gracePeriodOf(found->second), false, nullptr);
}

// The one place where a pod's graceful deletion begins or is cut short. `byKubelet` marks the last
// deletion, made once the containers have stopped; it must not be told to the kubelet again.
bool FakeKubernetesApi::State::deletePod(const std::string& name, int64_t grace, bool byKubelet,
                                         json::Object* answer)
{
   auto found = objects[Resource::Pods].find(name);
   if (found == objects[Resource::Pods].end())
      return false;
   json::Object pod = found->second;
   // -1 means that no deletion has begun. With 30 seconds left, a request for 10 changes nothing
   // and gets the pod as it stands, while a request for 0 goes on.
   const int64_t left = graceLeft(pod);
   // A deletion under way may only be cut to grace 0.
   if (left == 0 || (left > 0 && grace > 0))
   {
      if (answer)
         *answer = pod;
      return true;
   }
   // Nothing holds the pod back, so it goes with a DELETED event and no MODIFIED one before it.
   if (grace == 0 && finalizersOf(pod).isEmpty())
      return erase(Resource::Pods, name, answer);
   json::Object metadata = childObject(pod, "metadata");
   metadata.insert("deletionTimestamp",
                   left > 0 ? cutDeletionTimestamp(pod, grace) : nowTimestamp(grace));
   metadata.insert("deletionGracePeriodSeconds", grace);
   // With grace 0 the pod is still here only because of its finalizers. Once nothing of it runs,
   // store has the tracking finalizer taken off after a delay, and storing the pod without its
   // last finalizer erases it.
   const json::Object stored = store(Resource::Pods, pod);
   if (answer)
      *answer = stored;
   if (!byKubelet)
      tellKubelet(stored, grace);
   return true;
}

// Starts the stop of a pod's containers, or hurries one that is under way. The steps go by uid, so
// that they never touch a later pod of the same name.
void FakeKubernetesApi::State::tellKubelet(const json::Object& pod, int64_t grace)
{
   const std::string name = objectName(pod);
   const std::string uid = uidOfObject(pod);
   const auto now = std::chrono::steady_clock::now();
   // SIGTERM, and SIGKILL once the grace has run out, or at once for none.
   const bool killed = grace == 0 || podIgnoresSigterm(pod);
   // Untrack steps belong to the job controller and say nothing about who plays the kubelet.
   auto own = std::find_if(podSteps.begin(), podSteps.end(), [&uid](const PodStep& step) {
      return step.uid == uid && step.kind != PodStep::Kind::Untrack;
   });
   if (own != podSteps.end())
   {
      // This server plays the pod's kubelet already: a deletion without
      // grace kills what still runs.
      if (own->kind == PodStep::Kind::StopContainers)
      {
         // The step is only ever moved forward: one due in 30 seconds is brought to podStopDelay
         // from now, while one that is due sooner keeps its time. A step that already waits to
         // delete the pod is left alone.
         own->exitCode = kKilledExitCode;
         own->due = std::min(own->due, now + options.podStopDelay);
      }
   }
   else if (!kubeletClaim || !kubeletClaim(name, grace))
   {
      // No one has claimed the pod. One that heeds SIGTERM stops after podStopDelay, and so does
      // one with grace 0. One that ignores it, with 5 seconds of grace, stops after 5 seconds, or
      // after podStopDelay if that is longer.
      auto wait = options.podStopDelay;
      if (killed && grace > 0)
         wait = std::max<std::chrono::milliseconds>(wait, std::chrono::seconds(grace));
      podSteps.push_back({PodStep::Kind::StopContainers, name, uid,
                          killed ? kKilledExitCode : kTerminatedExitCode, now + wait});
   }
   // Wakes the timer thread, which may be sleeping past the time of the new or hurried step.
   changed.notify_all();
}

// Called for each pod that is stored, so it must be cheap to pass and must not add a step twice.
void FakeKubernetesApi::State::trackEnd(const json::Object& pod)
{
   if (!hasFinalizer(pod, kJobTrackingFinalizer) || !endCounted(pod))
      return;
   const std::string uid = uidOfObject(pod);
   // A pod may be stored several times after its end; the step that is already waiting is enough.
   for (const PodStep& step : podSteps)
   {
      if (step.uid == uid && step.kind == PodStep::Kind::Untrack)
         return;
   }
   podSteps.push_back({PodStep::Kind::Untrack, objectName(pod), uid, 0,
                       std::chrono::steady_clock::now() + options.jobTrackingDelay});
}

void FakeKubernetesApi::State::runDuePodSteps(std::chrono::steady_clock::time_point now)
{
   // Taken out first: a step's changes may add steps.
   std::vector<PodStep> due;
   for (auto it = podSteps.begin(); it != podSteps.end();)
   {
      // A step due exactly now is played now.
      if (it->due > now)
      {
         ++it;
         continue;
      }
      due.push_back(*it);
      it = podSteps.erase(it);
   }
   for (const PodStep& step : due)
      playPodStep(step);
}

// Plays one step on the pod as it is at this moment, not as it was when the step was added.
void FakeKubernetesApi::State::playPodStep(const PodStep& step)
{
   auto found = objects[Resource::Pods].find(step.pod);
   // Removed meanwhile (a deletion without grace), perhaps made again.
   if (found == objects[Resource::Pods].end() || uidOfObject(found->second) != step.uid)
      return;
   json::Object pod = found->second;
   switch (step.kind)
   {
      case PodStep::Kind::StopContainers:
         // A pod deleted with 30 seconds of grace is stored here as Failed, and its removal
         // follows after podRemovalDelay. One with grace 0 needs no such step: it goes when its
         // finalizers are off.
         if (stopContainers(pod, step.exitCode))
            store(Resource::Pods, pod);
         // Once it has stopped them, the kubelet deletes the pod with grace
         // 0, unless a deletion has done so already.
         if (graceLeft(pod) > 0)
            podSteps.push_back({PodStep::Kind::FinalDeletion, step.pod, step.uid, 0,
                                std::chrono::steady_clock::now() + options.podRemovalDelay});
         return;
      case PodStep::Kind::FinalDeletion:
         // The last deletion, marked as the kubelet's own so that no further stop is started.
         // Finalizers can still keep the pod after it.
         deletePod(step.pod, 0, true, nullptr);
         return;
      case PodStep::Kind::Untrack:
      {
         if (!endCounted(pod))
            return; // counted later, when it has ended after all
         // Other finalizers stay, and keep the pod in place if it is being deleted.
         json::Array kept;
         for (const json::Value& entry : finalizersOf(pod))
         {
            if (!entry.isString() || entry.getString() != kJobTrackingFinalizer)
               kept.push_back(entry);
         }
         // Inserted even when it is empty: if the list were missing, store would put the old
         // finalizers back.
         childObject(pod, "metadata").insert("finalizers", kept);
         store(Resource::Pods, pod);
         return;
      }
   }
}

void FakeKubernetesApi::State::emit(Resource resource, const std::string& type,
                                    const json::Object& object)
{
   // The event's text is written only for a watch that may take it: most
   // changes (a created job, with only pods and events watched) have none.
   const bool watched = std::any_of(watches.begin(), watches.end(), [resource](const Watch& watch) {
      return watch.resource == resource && watch.stream->isOpen();
   });
   if (!watched)
      return;
   json::Object event;
   event.insert("type", type);
   event.insert("object", object);
   // The object goes along as the subject, so that each watch's selector can be applied to it.
   emitText(resource, event.write() + "\n", &object);
}

// Also forgets the watches whose streams have closed. Without a subject the text goes to every
// open watch of the resource, whatever its selector, which is how scripted events and raw text are
// sent.
void FakeKubernetesApi::State::emitText(Resource resource, const std::string& text,
                                        const json::Object* subject)
{
   for (auto it = watches.begin(); it != watches.end();)
   {
      if (!it->stream->isOpen())
      {
         it = watches.erase(it);
         continue;
      }
      if (it->resource == resource && (!subject || matchesSelector(*subject, it->selector)))
         it->stream->writeChunk(text);
      ++it;
   }
}

// A Status that names the object it is about, as the API server writes
// them for a missing or taken name.
Reply FakeKubernetesApi::State::objectStatus(int code, const std::string& reason,
                                             const std::string& message, const ResourceType& type,
                                             const std::string& name, const char* kind) const
{
   json::Object body = status(code, reason, message);
   json::Object details;
   details.insert("name", name);
   if (*type.group)
      details.insert("group", type.group);
   details.insert("kind", kind);
   body.insert("details", details);
   return jsonReply(code, body);
}

// Jobs give the message `jobs.batch "name" not found`. PodMetrics are named "podmetrics" in the
// details as well, since their plural would read as the core Pods.
Reply FakeKubernetesApi::State::notFound(const ResourceType& type, const std::string& name) const
{
   return objectStatus(404, "NotFound", type.qualifiedName() + " \"" + name + "\" not found", type,
                       name, type.resource == Resource::PodMetrics ? "podmetrics" : type.plural);
}

Reply FakeKubernetesApi::State::alreadyExists(const ResourceType& type,
                                              const std::string& name) const
{
   return objectStatus(409, "AlreadyExists",
                       type.qualifiedName() + " \"" + name + "\" already exists", type, name,
                       type.plural);
}

Reply FakeKubernetesApi::State::namespaceReply(const std::string& name) const
{
   // Only the namespace of the options exists; it is made up here and not kept among the objects.
   if (name != options.namespaceName)
      return jsonReply(404, status(404, "NotFound", "namespaces \"" + name + "\" not found"));
   json::Object object;
   object.insert("kind", "Namespace");
   object.insert("apiVersion", "v1");
   json::Object metadata;
   metadata.insert("name", name);
   object.insert("metadata", metadata);
   json::Object phase;
   phase.insert("phase", "Active");
   object.insert("status", phase);
   return jsonReply(200, object);
}

// Checks the body, settles the name, fills in what the server owns and stores the object. The
// checks come first, so a refused request leaves no object behind.
Reply FakeKubernetesApi::State::createObject(const ResourceType& type,
                                             const RecordedRequest& request)
{
   json::Object object;
   // parse gives an error that is true when the text could not be read.
   if (object.parse(request.body))
      return jsonReply(400, status(400, "BadRequest",
                                   "the body of the request could not be read as a JSON object"));
   std::string kind = stringMember(object, "kind");
   // The kind and, below, the namespace may be left out; they are refused only when they
   // contradict the path.
   if (!kind.empty() && kind != type.kind)
      return jsonReply(400, status(400, "BadRequest",
                                   "the kind in the data (" + kind +
                                      ") does not match the expected kind (" + type.kind + ")"));
   json::Object metadata = childObject(object, "metadata");
   std::string objectNamespace = stringMember(metadata, "namespace");
   if (!objectNamespace.empty() && objectNamespace != options.namespaceName)
      return jsonReply(
         400, status(400, "BadRequest",
                     "the namespace of the provided object does not match the namespace sent on "
                     "the request"));
   std::string name = stringMember(metadata, "name");
   std::string generateName = stringMember(metadata, "generateName");
   // One of the two is needed. When both are given, the name counts and generateName is not used.
   if (name.empty() && generateName.empty())
      return jsonReply(422, status(422, "Invalid",
                                   std::string(type.kind) +
                                      " \"\" is invalid: metadata.name: Required value: "
                                      "name or generateName is required"));
   auto forced = forcedNames.find(type.resource);
   if (name.empty() && forced != forcedNames.end())
   {
      // A forced name is not drawn again when it is taken: the creation
      // meets the name as a creation that gave it explicitly would.
      name = forced->second;
      // Used up even when the name is taken: the creation then fails with a conflict, and a second
      // try draws a random name.
      forcedNames.erase(forced);
      if (objects[type.resource].count(name))
         return alreadyExists(type, name);
   }
   else if (name.empty())
   {
      name = generatedName(type.resource, generateName);
      // All draws were taken. The prefix is reported, as there is no full name to speak of.
      if (name.empty())
         return jsonReply(409, status(409, "AlreadyExists",
                                      type.qualifiedName() + " \"" + generateName +
                                         "\" could not be created: failed to generate a unique "
                                         "name after " +
                                         std::to_string(kNameDraws) + " attempts"));
   }
   else if (objects[type.resource].count(name))
      return alreadyExists(type, name);

   metadata.insert("name", name);
   // Drawn here and not left to store, because a Job's labels and selector below need it. A uid or
   // creation time in the request is overwritten.
   std::string uid = randomUid();
   metadata.insert("uid", uid);
   metadata.insert("creationTimestamp", nowTimestamp());
   if (type.resource == Resource::Jobs)
   {
      // As the job controller's admission does: the pods of a job carry
      // its name and uid as labels, and the job selects them by its uid.
      json::Object spec = childObject(object, "spec");
      json::Object templateSpec = childObject(spec, "template");
      json::Object templateLabels = childObject(childObject(templateSpec, "metadata"), "labels");
      templateLabels.insert("controller-uid", uid);
      templateLabels.insert("job-name", name);
      json::Object matchLabels = childObject(childObject(spec, "selector"), "matchLabels");
      matchLabels.insert("controller-uid", uid);
   }
   // Done before the Service is stored, so the stored ones it is compared with do not include it.
   if (type.resource == Resource::Services)
      allocateNodePorts(object, objects[Resource::Services]);
   if (!object.hasMember("status"))
      object.insert("status", json::Object());
   return jsonReply(201, store(type.resource, object));
}

namespace {

// The request's propagation policy (its DeleteOptions', else its query's),
// or the server's default for the resource: batch/v1 Jobs orphan their pods.
std::string propagationPolicy(Resource resource, const json::Object& options,
                              const RecordedRequest& request)
{
   std::string policy = stringMember(options, "propagationPolicy");
   if (policy.empty())
      policy = request.queryValue("propagationPolicy");
   if (policy.empty())
      policy = resource == Resource::Jobs ? "Orphan" : "Background";
   return policy;
}

// DeleteOptions from the request's body (none: empty options), or the
// answer to a body that is not DeleteOptions or a policy that does not exist.
bool readDeleteOptions(Resource resource, const RecordedRequest& request, json::Object* options,
                       std::string* policy, Reply* refusal)
{
   // A request without a body is fine and leaves the options empty; the policy is then looked for
   // in the query.
   if (!request.body.empty() && options->parse(request.body))
   {
      *refusal = jsonReply(
         400, FakeKubernetesApi::status(
                 400, "BadRequest", "the body of the request could not be read as DeleteOptions"));
      return false;
   }
   *policy = propagationPolicy(resource, *options, request);
   if (*policy == "Orphan" || *policy == "Background" || *policy == "Foreground")
      return true;
   *refusal = jsonReply(422, FakeKubernetesApi::status(
                                422, "Invalid",
                                "DeleteOptions.propagationPolicy: Unsupported value: \"" + *policy +
                                   "\": supported values: \"Foreground\", "
                                   "\"Background\", \"Orphan\""));
   return false;
}

// The deletion's grace period (gracePeriodSeconds, in its DeleteOptions or
// its query), else the fallback.
int64_t requestedGrace(const json::Object& options, const RecordedRequest& request,
                       int64_t fallback)
{
   auto found = options.find("gracePeriodSeconds");
   // A negative or non-integer value in the body is passed over, and the query is asked next.
   if (found != options.end() && found->getValue().isInt64() && found->getValue().getInt64() >= 0)
      return found->getValue().getInt64();
   uint64_t seconds = 0;
   // readNumber takes no more than 18 digits, so the cast keeps the value.
   return readNumber(request.queryValue("gracePeriodSeconds"), &seconds)
             ? static_cast<int64_t>(seconds)
             : fallback;
}

} // namespace

bool FakeKubernetesApi::State::deleteAsAsked(Resource resource, const std::string& name,
                                             const std::string& policy, const json::Object& options,
                                             const RecordedRequest& request, json::Object* answer)
{
   auto found = objects[resource].find(name);
   if (found == objects[resource].end())
      return false;
   // A pod with finalizers is not removed while they remain; one being
   // deleted stays until its end, unless this deletion allows it no grace.
   if (resource == Resource::Pods &&
       (terminating(found->second) || !finalizersOf(found->second).isEmpty()))
      return deletePod(name, requestedGrace(options, request, gracePeriodOf(found->second)), false,
                       answer);
   // A pod that has not begun to be deleted and has no finalizers also comes here. It goes at
   // once, whatever grace was asked for.
   return eraseWithDependents(resource, name, policy, answer);
}

Reply FakeKubernetesApi::State::deleteObject(const ResourceType& type, const std::string& name,
                                             const RecordedRequest& request)
{
   auto& stored = objects[type.resource];
   auto found = stored.find(name);
   // Comes before the options are read, so an unknown name gives 404 even with a body that cannot
   // be read.
   if (found == stored.end())
      return notFound(type, name);
   json::Object options;
   std::string policy;
   Reply refusal;
   if (!readDeleteOptions(type.resource, request, &options, &policy, &refusal))
      return refusal;
   // As the API server checks them: each precondition given against the
   // stored object's metadata; a mismatch is a conflict and deletes nothing.
   const json::Object preconditions = childObject(options, "preconditions");
   const json::Object metadata = childObject(found->second, "metadata");
   for (const char* field : {"uid", "resourceVersion"})
   {
      const std::string wanted = stringMember(preconditions, field);
      const std::string actual = stringMember(metadata, field);
      // A precondition that is not given holds. The uid is compared first, and only the first
      // mismatch is reported.
      if (wanted.empty() || wanted == actual)
         continue;
      const std::string label = field == std::string("uid") ? "UID" : "ResourceVersion";
      return jsonReply(409, status(409, "Conflict",
                                   "Operation cannot be fulfilled on " + type.qualifiedName() +
                                      " \"" + name + "\": Precondition failed: " + label +
                                      " in precondition: " + wanted + ", " + label +
                                      " in object meta: " + actual));
   }
   json::Object removed;
   if (!deleteAsAsked(type.resource, name, policy, options, request, &removed))
      return notFound(type, name);
   // A pod's deletion answers with the pod itself, which may still be there with its deletion
   // marks. Other resources get a Success status that names the object and its uid.
   if (type.resource == Resource::Pods)
      return jsonReply(200, removed);
   json::Object body;
   body.insert("kind", "Status");
   body.insert("apiVersion", "v1");
   body.insert("metadata", json::Object());
   body.insert("status", "Success");
   json::Object details;
   details.insert("name", name);
   if (*type.group)
      details.insert("group", type.group);
   details.insert("kind", type.plural);
   details.insert("uid", stringMember(childObject(removed, "metadata"), "uid"));
   body.insert("details", details);
   return jsonReply(200, body);
}

namespace {

// A list of the resource's kind, as every list answer of the API server is
// framed.
Reply listReply(const ResourceType& type, const json::Object& metadata, const json::Array& items)
{
   json::Object list;
   list.insert("kind", type.listKind());
   list.insert("apiVersion", type.apiVersion());
   list.insert("metadata", metadata);
   list.insert("items", items);
   return jsonReply(200, list);
}

} // namespace

Reply FakeKubernetesApi::State::deleteCollection(const ResourceType& type,
                                                 const RecordedRequest& request)
{
   json::Object options;
   std::string policy;
   Reply refusal;
   if (!readDeleteOptions(type.resource, request, &options, &policy, &refusal))
      return refusal;
   const std::string selector = request.queryValue("labelSelector");
   // The names are gathered first, as the deletions change the map. An empty selector takes every
   // object of the resource.
   std::vector<std::string> names;
   for (const auto& [name, object] : objects[type.resource])
   {
      if (matchesSelector(object, selector))
         names.push_back(name);
   }
   // As the API server answers a collection deletion: the list of the
   // objects it deleted.
   json::Array items;
   for (const std::string& name : names)
   {
      json::Object removed;
      // A name can be gone by now, removed as the dependent of an earlier one; it is then left out
      // of the answer.
      if (deleteAsAsked(type.resource, name, policy, options, request, &removed))
         items.push_back(removed);
   }
   json::Object metadata;
   // Read after the loop, so a watch from this version does not repeat these deletions.
   metadata.insert("resourceVersion", std::to_string(version));
   return listReply(type, metadata, items);
}

// Pages through the objects in the order of their names. With a, b and c and a limit of 2, the
// first page has a and b, one remaining item and the token "c62", where 62 is "b" in hexadecimal.
// The next page takes the names after "b".
Reply FakeKubernetesApi::State::listObjects(const ResourceType& type,
                                            const RecordedRequest& request)
{
   uint64_t limit = 0;
   // A limit of 0 means no limit, the same as none.
   if (request.hasQuery("limit") && !readNumber(request.queryValue("limit"), &limit))
      return jsonReply(400,
                       status(400, "BadRequest", "invalid limit: " + request.queryValue("limit")));
   std::string after;
   std::string token = request.queryValue("continue");
   if (!token.empty() && (token[0] != 'c' || !unhexText(token.substr(1), &after)))
      return jsonReply(400, status(400, "BadRequest", "continue key is not valid: " + token));

   std::string selector = request.queryValue("labelSelector");
   json::Array items;
   uint64_t remaining = 0;
   std::string lastName;
   for (const auto& [name, object] : objects[type.resource])
   {
      if ((!token.empty() && name <= after) || !matchesSelector(object, selector))
         continue;
      if (limit != 0 && items.getSize() >= limit)
      {
         // Only matching objects get this far, so the count of remaining items respects the
         // selector too.
         ++remaining;
         continue;
      }
      // List items carry no kind or apiVersion of their own.
      json::Object item = object;
      item.erase("kind");
      item.erase("apiVersion");
      items.push_back(item);
      lastName = name;
   }
   json::Object metadata;
   metadata.insert("resourceVersion", std::to_string(version));
   if (remaining > 0)
   {
      metadata.insert("continue", "c" + hexText(lastName));
      metadata.insert("remainingItemCount", remaining);
   }
   return listReply(type, metadata, items);
}

// Answers bad parameters with a plain refusal, else opens a chunked stream, sends what the client
// has missed, and registers it for later changes. The mutex stays held throughout, so no change
// falls between the two and none is sent twice.
void FakeKubernetesApi::State::startWatch(const ResourceType& type, const RecordedRequest& request,
                                          const StreamPtr& stream)
{
   std::string versionText = request.queryValue("resourceVersion");
   uint64_t since = 0;
   // Without a version, or with "0", the watch starts with the present objects as ADDED events.
   bool fromState = versionText.empty() || versionText == "0";
   if (!fromState && !readNumber(versionText, &since))
      return stream->play(
         jsonReply(400, status(400, "BadRequest", "invalid resource version: " + versionText)));
   uint64_t timeout = 0;
   if (request.hasQuery("timeoutSeconds") &&
       !readNumber(request.queryValue("timeoutSeconds"), &timeout))
      return stream->play(jsonReply(400, status(400, "BadRequest", "invalid timeoutSeconds")));

   // From here on the status is 200, so later trouble can be told only as an event in the stream.
   stream->write(
      http::head(200, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}));
   Watch watch{type.resource,
               request.queryValue("labelSelector"),
               stream,
               timeout > 0,
               std::chrono::steady_clock::now() + std::chrono::seconds(timeout),
               request.queryValue("allowWatchBookmarks") == "true"};
   // What is sent first passes the same selector as the later events do.
   auto send = [&](const std::string& change, const json::Object& object) {
      if (!matchesSelector(object, watch.selector))
         return;
      json::Object event;
      event.insert("type", change);
      event.insert("object", object);
      stream->writeChunk(event.write() + "\n");
   };
   if (fromState)
   {
      for (const auto& entry : objects[type.resource])
         send("ADDED", entry.second);
   }
   else if (since < historyStart)
   {
      // The changes after that version are forgotten. If the history was cut at version 12, a
      // watch from 11 ends here, while one from 12 has missed nothing and goes on. The watch is
      // never registered.
      json::Object event;
      event.insert("type", "ERROR");
      event.insert("object", status(410, "Expired",
                                    "too old resource version: " + versionText + " (" +
                                       std::to_string(historyStart) + ")"));
      stream->writeChunk(event.write() + "\n");
      endStream(stream, StreamEnd::Finish);
      return;
   }
   else
   {
      // Only later changes are sent: the client already has the state at the version it names.
      for (const Change& change : history)
         if (change.resource == type.resource && change.version > since)
            send(change.type, change.object);
   }
   watches.push_back(watch);
   // Lets waitForWatches see the new watch at once.
   changed.notify_all();
}

void FakeKubernetesApi::State::servePodLog(const std::string& pod, const RecordedRequest& request,
                                           const StreamPtr& stream)
{
   if (!objects[Resource::Pods].count(pod))
      return stream->play(notFound(resourceType(Resource::Pods), pod));
   const std::string& text = logs[pod];
   // A finished log has no more to come, so following it gives the same answer as reading it.
   if (request.queryValue("follow") != "true" || finishedLogs.count(pod))
      return stream->play(Reply::withBody(200, text, {{"Content-Type", "text/plain"}}));
   stream->write(
      http::head(200, {{"Content-Type", "text/plain"}, {"Transfer-Encoding", "chunked"}}));
   // In a chunked body an empty chunk marks the end, so an empty log sends none.
   if (!text.empty())
      stream->writeChunk(text);
   followers.push_back({pod, stream});
   changed.notify_all();
}

// Checks a request for exec or attach and then hands its connection to a pod stream. The order of
// the checks decides the answer: an unknown pod first, then the upgrade, the script's refusals
// and, for exec, the subprotocol.
void FakeKubernetesApi::State::servePodStream(const Route& route, const RecordedRequest& request,
                                              const StreamPtr& stream)
{
   if (!objects[Resource::Pods].count(route.name))
      return stream->play(notFound(*route.type, route.name));
   // The header's value is compared in lower case, as its spelling may vary.
   std::string upgrade = request.header("Upgrade");
   for (char& c : upgrade)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   if (upgrade.find("websocket") == std::string::npos)
      return stream->play(jsonReply(400, status(400, "BadRequest", "Upgrade request required")));
   const PodStreamScript& script = podStreamScripts[route.subresource];
   // The script may refuse by pod name, ahead of its general mode. An empty text lets the request
   // pass. It is asked with the mutex held.
   std::string refusal = script.refusal ? script.refusal(route.name) : std::string();
   if (!refusal.empty())
      return stream->play(jsonReply(400, status(400, "BadRequest", refusal)));
   if (script.mode == PodStreamScript::Mode::Refuse)
   {
      int code = script.refuseStatus;
      return stream->play(
         jsonReply(code, status(code, code == 403 ? "Forbidden" : "BadRequest",
                                "scripted refusal of the " + route.subresource + " upgrade")));
   }
   PodStreamRecord record;
   // Only exec has its subprotocol chosen from the client's offer; attach goes on without this
   // step.
   if (route.subresource == "exec")
   {
      std::string offered = request.header("Sec-WebSocket-Protocol");
      if (!choosePodStreamSubprotocol(offered, script.subprotocols, &record.subprotocol))
         return stream->play(jsonReply(
            400, status(400, "BadRequest", "requested protocol(s) are not supported: " + offered)));
   }
   record.pod = route.name;
   record.subresource = route.subresource;
   record.target = request.target;
   record.headers = request.headers;
   // The record and the log go along, so that the test can follow the stream after this request
   // has been handled.
   startPodStream(request, stream, std::move(record), script, podStreamLog);
}

bool FakeKubernetesApi::State::holdIfAsked(const RecordedRequest& request, const StreamPtr& stream)
{
   if (!held.armed || held.method != request.method ||
       request.target.find(held.contains) == std::string::npos)
      return false;
   // Switched off before the request is kept: when it is released it passes through handle again
   // and must not be caught a second time.
   held.armed = false;
   held.request = request;
   held.stream = stream;
   changed.notify_all();
   return true;
}

// Decides on one request from start to end with the mutex held, so requests are worked off one at
// a time. The order of the steps matters: what a test scripts comes after the token check and
// before anything is looked up or changed.
void FakeKubernetesApi::State::handle(const RecordedRequest& request, const StreamPtr& stream)
{
   std::lock_guard<std::mutex> lock(mutex);
   std::string path = request.path();
   const std::string& prefix = options.pathPrefix;
   if (!prefix.empty())
   {
      // The slash is part of the comparison: with the prefix "/p", "/p/api" is read as "/api",
      // while "/px/api" is not found.
      if (path.compare(0, prefix.size() + 1, prefix + "/") != 0)
         return stream->play(jsonReply(
            404, status(404, "NotFound", "the server could not find the requested resource")));
      path = path.substr(prefix.size());
   }
   // A request with a wrong token gets 401 and uses up no hold or override.
   if (request.header("Authorization") != "Bearer " + options.token)
      return stream->play(jsonReply(401, status(401, "Unauthorized", "Unauthorized")));

   // A held request gets no answer yet. Overrides are looked at only when it is released.
   if (holdIfAsked(request, stream))
      return;

   const auto now = std::chrono::steady_clock::now();
   for (auto it = overrides.begin(); it != overrides.end();)
   {
      if (it->timed && it->until <= now)
      {
         // Entries whose time is over are cleared away as the search passes them.
         it = overrides.erase(it);
         continue;
      }
      if (it->method == request.method && request.target.find(it->contains) != std::string::npos)
      {
         // Copied first, because the entry may be erased on the next line. With a count of 2 the
         // first match leaves 1 remaining, and the second brings it to 0 and removes it.
         Reply reply = it->reply;
         if (!it->timed && --it->remaining <= 0)
            overrides.erase(it);
         return stream->play(reply);
      }
      ++it;
   }

   if (request.method == "GET")
   {
      // An empty document means that the path is not a discovery path, and the request goes on.
      std::string document = discoveryDocument(path);
      if (!document.empty())
         return stream->play(Reply::json(200, document));
   }

   const std::string namespacePath = "/api/v1/namespaces/";
   // A namespace itself is answered here, since readRoute takes its name as the prefix of a longer
   // path and finds no resource.
   if (request.method == "GET" && path.compare(0, namespacePath.size(), namespacePath) == 0 &&
       path.find('/', namespacePath.size()) == std::string::npos)
      return stream->play(namespaceReply(path.substr(namespacePath.size())));

   Route route = readRoute(path);
   if (!route.found)
      return stream->play(jsonReply(
         404, status(404, "NotFound", "the server could not find the requested resource")));
   const ResourceType& type = *route.type;
   // Cluster resources such as Nodes belong to no namespace, so they always count as ours.
   bool ours = !type.namespaced || route.namespaceName == options.namespaceName;

   if (!route.subresource.empty())
   {
      if (type.resource == Resource::Pods && route.subresource == "log" && request.method == "GET")
         return ours ? servePodLog(route.name, request, stream)
                     : stream->play(notFound(type, route.name));
      if (type.resource == Resource::Pods &&
          (route.subresource == "exec" || route.subresource == "attach"))
         return ours ? servePodStream(route, request, stream)
                     : stream->play(notFound(type, route.name));
      return stream->play(jsonReply(
         404, status(404, "NotFound", "the server could not find the requested resource")));
   }

   if (request.method == "GET" && route.name.empty())
   {
      // A list in another namespace is empty and not an error, while a single object there is not
      // found.
      if (!ours)
         return stream->play(Reply::json(200, "{\"kind\":\"" + type.listKind() +
                                                 "\",\"apiVersion\":\"" + type.apiVersion() +
                                                 "\",\"metadata\":{\"resourceVersion\":\"" +
                                                 std::to_string(version) + "\"},\"items\":[]}"));
      std::string watch = request.queryValue("watch");
      if (watch == "true" || watch == "1")
         return startWatch(type, request, stream);
      return stream->play(listObjects(type, request));
   }
   if (request.method == "GET")
   {
      auto& stored = objects[type.resource];
      auto found = stored.find(route.name);
      if (!ours || found == stored.end())
         return stream->play(notFound(type, route.name));
      return stream->play(jsonReply(200, found->second));
   }
   if (request.method == "POST" && route.name.empty())
   {
      if (!ours)
         return stream->play(jsonReply(
            404, status(404, "NotFound", "namespaces \"" + route.namespaceName + "\" not found")));
      std::deque<ScriptedCreations>& scripts = scriptedCreations[type.resource];
      if (scripts.empty())
         return stream->play(createObject(type, request));
      // Copied before the entry is taken from the queue, as it is still needed afterwards.
      const CreationScript script = scripts.front().script;
      if (--scripts.front().remaining <= 0)
         scripts.pop_front();
      Reply reply;
      json::Object first;
      // Each copy is a creation of its own. With generateName they become separate objects; with a
      // fixed name the second meets a conflict. The client gets the answer to the first unless the
      // script has its own.
      for (int copy = 0; copy < script.copies; ++copy)
      {
         Reply made = createObject(type, request);
         if (copy == 0)
            reply = made;
         const std::string bytes = made.bytes();
         // The created object is read back from the first reply: its body starts behind the empty
         // line that ends the headers, four bytes after the position found.
         const std::string::size_type body = bytes.find("\r\n\r\n");
         if (copy == 0 && body != std::string::npos)
            (void)first.parse(bytes.substr(body + 4));
      }
      // With nothing created, the script's answer is given the object as the client sent it.
      if (script.copies <= 0)
         (void)first.parse(request.body);
      return stream->play(script.answer ? script.answer(first) : reply);
   }
   if (request.method == "DELETE" && !route.name.empty())
   {
      if (!ours)
         return stream->play(notFound(type, route.name));
      Reply timedOut;
      // Has to come before the deletion: a held one changes nothing until it is released.
      if (holdDeletion(type, route.name, request, &timedOut))
         return stream->play(timedOut);
      Reply reply = deleteObject(type, route.name, request);
      int& resets = deletionResets[type.resource];
      // The deletion has been carried out by now and only its answer is lost, so a client that
      // tries again may find the object gone.
      if (resets > 0)
      {
         --resets;
         reply = connectionReset();
      }
      return stream->play(reply);
   }
   if (request.method == "DELETE" && ours)
      return stream->play(deleteCollection(type, request));
   // Takes what no branch above handles, PUT and PATCH for example.
   stream->play(
      jsonReply(405, status(405, "MethodNotAllowed",
                            "the server does not allow this method on the requested resource")));
}

void FakeKubernetesApi::State::runTimers()
{
   std::unique_lock<std::mutex> lock(mutex);
   while (!stopping)
   {
      // Sleeps until the next step is due, and no longer than the tick.
      auto wake = std::chrono::steady_clock::now() + kTimeoutTick;
      for (const PodStep& step : podSteps)
         wake = std::min(wake, step.due);
      // Gives up the mutex while it waits. Each change to the State wakes it too; that does no
      // harm, as the due times are compared with the clock afterwards.
      changed.wait_until(lock, wake);
      auto now = std::chrono::steady_clock::now();
      endMatching(watches, StreamEnd::Finish,
                  [now](const Watch& watch) { return watch.hasDeadline && watch.deadline <= now; });
      runDuePodSteps(now);
   }
}

FakeKubernetesApi::FakeKubernetesApi(const FakeKubernetesOptions& options)
   : state_(std::make_shared<State>())
{
   state_->options = options;
   // A seed of 0 stands for none and leaves the random one in place.
   if (options.nameSeed != 0)
      state_->nameRandom.seed(options.nameSeed);
   state_->server = options.tls ? std::make_unique<http::HttpTestServer>(options.identity)
                                : std::make_unique<http::HttpTestServer>();
   // The handler and the thread get a plain pointer: the State owns both, so a shared one would
   // keep it alive for ever. The destructor ends them while the State still exists.
   State* state = state_.get();
   state_->server->setHandler([state](const RecordedRequest& request, const StreamPtr& stream) {
      state->handle(request, stream);
   });
   state_->timerThread = std::thread([state] { state->runTimers(); });
}

// Stops the timer thread first and the server after it, with the State still there for any handler
// that is running. A std::thread that is not joined would end the process when it is destroyed.
FakeKubernetesApi::~FakeKubernetesApi()
{
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Set under the mutex, so the timer thread cannot miss the wake-up between its check and its
      // wait.
      state_->stopping = true;
   }
   state_->changed.notify_all();
   state_->timerThread.join();
   state_->server.reset();
}

const FakeKubernetesOptions& FakeKubernetesApi::options() const
{
   return state_->options;
}

std::string FakeKubernetesApi::apiUrl() const
{
   return state_->server->url(state_->options.pathPrefix + "/");
}

http::HttpTestServer& FakeKubernetesApi::server()
{
   return *state_->server;
}

// Creates or replaces without the checks of a client's creation: scripts, holds and node ports
// play no part. Watches and the observer learn of it as of any change. An object without a name
// throws.
json::Object FakeKubernetesApi::put(Resource resource, const json::Object& object)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->store(resource, object);
}

// The check and the write happen under one lock, so an object removed meanwhile is not brought
// back by the update.
bool FakeKubernetesApi::update(Resource resource, const json::Object& object)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   if (!state_->objects[resource].count(objectName(object)))
      return false;
   state_->store(resource, object);
   return true;
}

// Removes the object at once and leaves its dependents alone. Neither grace nor finalizers delay
// it, which suits an object that vanishes without warning.
bool FakeKubernetesApi::remove(Resource resource, const std::string& name)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->erase(resource, name, nullptr);
}

// Treats the dependents as the policy says. The policy is not checked here: anything but "Orphan"
// or "Foreground" acts as "Background".
bool FakeKubernetesApi::remove(Resource resource, const std::string& name,
                               const std::string& propagationPolicy)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->eraseWithDependents(resource, name, propagationPolicy, nullptr);
}

// An empty object stands for one that does not exist.
json::Object FakeKubernetesApi::get(Resource resource, const std::string& name) const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   auto& stored = state_->objects[resource];
   auto found = stored.find(name);
   return found == stored.end() ? json::Object() : json::Object(found->second);
}

std::vector<json::Object> FakeKubernetesApi::list(Resource resource) const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   std::vector<json::Object> all;
   for (const auto& entry : state_->objects[resource])
      all.push_back(entry.second);
   return all;
}

bool FakeKubernetesApi::waitForRemoval(Resource resource, const std::string& name,
                                       std::chrono::milliseconds timeout) const
{
   // True at once for a name that was never stored. Only the state at each look counts, so an
   // object that is quickly made again can go unnoticed.
   return state_->waitFor(timeout, [&] { return state_->objects[resource].count(name) == 0; });
}

// The predicate is called with the mutex held and must not call back into this server's locking
// methods.
bool FakeKubernetesApi::waitForObject(Resource resource,
                                      const std::function<bool(const json::Object&)>& predicate,
                                      std::chrono::milliseconds timeout) const
{
   return state_->waitFor(timeout, [&] {
      for (const auto& entry : state_->objects[resource])
         if (predicate(entry.second))
            return true;
      return false;
   });
}

std::string FakeKubernetesApi::resourceVersion() const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return std::to_string(state_->version);
}

// Makes a later watch from an earlier version fail as expired. Open watches go on undisturbed,
// since they no longer need the history.
void FakeKubernetesApi::compactHistory()
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->historyStart = state_->version;
   state_->history.clear();
}

size_t FakeKubernetesApi::openWatches(Resource resource) const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   size_t count = 0;
   // Each comparison adds 0 or 1. Closed streams can still be in the list, as they are removed
   // only when text is next sent.
   for (const State::Watch& watch : state_->watches)
      count += watch.resource == resource && watch.stream->isOpen();
   return count;
}

// Waits for exactly this number and not for at least as many, so it can also be used to wait until
// watches have closed.
bool FakeKubernetesApi::waitForWatches(Resource resource, size_t count,
                                       std::chrono::milliseconds timeout) const
{
   return state_->waitFor(timeout, [&] {
      size_t open = 0;
      for (const State::Watch& watch : state_->watches)
         open += watch.resource == resource && watch.stream->isOpen();
      return open == count;
   });
}

// Goes out to the open watches only: nothing is stored, no version is taken and the history does
// not get it. A watch that starts later will not see it.
void FakeKubernetesApi::sendWatchEvent(Resource resource, const std::string& type,
                                       const json::Object& object)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   json::Object event;
   event.insert("type", type);
   event.insert("object", object);
   state_->emitText(resource, event.write() + "\n", nullptr);
}

void FakeKubernetesApi::sendBookmark(Resource resource)
{
   const ResourceType& type = resourceType(resource);
   json::Object object;
   object.insert("kind", type.kind);
   object.insert("apiVersion", type.apiVersion());
   json::Object metadata;
   json::Object event;
   event.insert("type", "BOOKMARK");
   // Held from here to the end, so no change can come between the version read and its bookmark.
   std::lock_guard<std::mutex> lock(state_->mutex);
   metadata.insert("resourceVersion", std::to_string(state_->version));
   object.insert("metadata", metadata);
   event.insert("object", object);
   // As a real server, only to the watches that asked for bookmarks.
   const std::string text = event.write() + "\n";
   for (const State::Watch& watch : state_->watches)
      if (watch.resource == resource && watch.bookmarks && watch.stream->isOpen())
         watch.stream->writeChunk(text);
}

// Sends the error as an event on the open watches and leaves them open; endWatches ends them. The
// mutex is locked inside sendWatchEvent, so it must not be held here.
void FakeKubernetesApi::sendWatchError(Resource resource, int code, const std::string& message)
{
   std::string reason = code == 410 ? "Expired" : code == 500 ? "InternalError" : "";
   sendWatchEvent(resource, "ERROR", status(code, reason, message));
}

// The text is sent unchanged, with no line end added, so a test can send half an event or
// something that is not JSON.
void FakeKubernetesApi::sendWatchText(Resource resource, const std::string& text)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->emitText(resource, text, nullptr);
}

// Ends the streams and forgets them under one lock, so no event can be written to one after its
// end.
void FakeKubernetesApi::endWatches(Resource resource, StreamEnd how)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   endMatching(state_->watches, how,
               [resource](const State::Watch& watch) { return watch.resource == resource; });
}

void FakeKubernetesApi::setChangeObserver(ChangeObserver observer)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->observer = std::move(observer);
}

// The claim is asked with the mutex held, with the pod's name and its grace, so it must not call
// this server's locking methods. If it returns true, this server adds no steps, and whoever
// claimed the pod ends the deletion with finishPodDeletion.
void FakeKubernetesApi::setKubeletClaim(KubeletClaim claim)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->kubeletClaim = std::move(claim);
}

// The last step of a kubelet played elsewhere: a deletion with grace 0 that is not told to the
// kubelet again. False when there is no such pod; finalizers can still keep one that exists.
bool FakeKubernetesApi::finishPodDeletion(const std::string& pod)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   return state_->deletePod(pod, 0, true, nullptr);
}

// The text is kept for later readers and sent to the present followers under one lock, so a client
// that joins meanwhile gets it exactly once.
void FakeKubernetesApi::appendPodLog(const std::string& pod, const std::string& text)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->logs[pod] += text;
   for (const State::Follower& follower : state_->followers)
      if (follower.pod == pod && !text.empty())
         follower.stream->writeChunk(text);
}

size_t FakeKubernetesApi::logFollowers(const std::string& pod) const
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   size_t count = 0;
   for (const State::Follower& follower : state_->followers)
      count += follower.pod == pod && follower.stream->isOpen();
   return count;
}

// The number has to match exactly, so 0 waits until all followers have gone.
bool FakeKubernetesApi::waitForLogFollowers(const std::string& pod, size_t count,
                                            std::chrono::milliseconds timeout) const
{
   return state_->waitFor(timeout, [&] {
      size_t open = 0;
      for (const State::Follower& follower : state_->followers)
         open += follower.pod == pod && follower.stream->isOpen();
      return open == count;
   });
}

// Ends the streams and nothing else: the log is not finished, and a client that comes back can
// follow it again from its start.
void FakeKubernetesApi::endPodLogs(const std::string& pod, StreamEnd how)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   endMatching(state_->followers, how,
               [&pod](const State::Follower& follower) { return follower.pod == pod; });
}

void FakeKubernetesApi::finishPodLog(const std::string& pod)
{
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // Set before the streams end: a client that asks again at once then gets the whole text with
      // an end and is not taken on as a new follower.
      state_->finishedLogs.insert(pod);
   }
   // Called after the block has given the mutex back, as endPodLogs locks it too.
   endPodLogs(pod, StreamEnd::Finish);
}

// Added behind the earlier overrides, so of two that match the same request the older one is used
// up first.
void FakeKubernetesApi::overrideNext(const std::string& method, const std::string& targetContains,
                                     const Reply& reply, int count)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->overrides.push_back({method, targetContains, reply, count});
}

void FakeKubernetesApi::overrideFor(const std::string& method, const std::string& targetContains,
                                    const Reply& reply, std::chrono::milliseconds duration)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   // The count of 0 has no effect, since a timed entry is not counted down.
   State::Override entry{method, targetContains, reply, 0};
   entry.until = std::chrono::steady_clock::now() + duration;
   entry.timed = true;
   state_->overrides.push_back(entry);
}

// Ends the timed overrides before their time; the counted ones stay.
void FakeKubernetesApi::endTimedOverrides()
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   std::vector<State::Override>& overrides = state_->overrides;
   overrides.erase(std::remove_if(overrides.begin(), overrides.end(),
                                  [](const State::Override& entry) { return entry.timed; }),
                   overrides.end());
}

// There is one hold for the whole server: a second call replaces what the first one waits for.
void FakeKubernetesApi::holdNext(const std::string& method, const std::string& targetContains)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->held.armed = true;
   state_->held.method = method;
   state_->held.contains = targetContains;
}

// True from the moment the request has come until releaseHeld takes it.
bool FakeKubernetesApi::waitForHeld(std::chrono::milliseconds timeout) const
{
   return state_->waitFor(timeout, [this] { return state_->held.stream != nullptr; });
}

// Lets the held request go on, or calls off a hold that no request has met. The swap empties the
// held stream, so a second call does nothing.
void FakeKubernetesApi::releaseHeld()
{
   RecordedRequest request;
   StreamPtr stream;
   {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->held.armed = false;
      request = state_->held.request;
      stream.swap(state_->held.stream);
   }
   if (!stream)
      return;
   // On the connection's strand, where requests are handled.
   State* state = state_.get();
   // The request runs through handle as if it came now, so it meets the objects and overrides of
   // this moment. It is posted outside the lock, because handle takes the mutex.
   stream->post([state, request, stream] { state->handle(request, stream); });
}

// A watch that opens with status 200 and fails in its first event, then ends properly. It is a
// reply for overrideNext or overrideFor, whereas sendWatchError writes to watches that are already
// open.
Reply FakeKubernetesApi::watchErrorReply(int code, const std::string& message)
{
   json::Object event;
   event.insert("type", "ERROR");
   event.insert("object", status(code, reasonOf(code), message));
   return Reply::chunked(200, {{"Content-Type", "application/json"}})
      .chunk(event.write() + "\n")
      .last();
}

// Goes through the queue of creation scripts, so it takes its turn behind scripts set earlier for
// the resource.
void FakeKubernetesApi::resetAfterCreate(Resource resource, int count)
{
   CreationScript script;
   script.answer = [](const json::Object&) { return connectionReset(); };
   scriptCreations(resource, script, count);
}

// Adds to the deletions still to be reset: calls with 1 and 2 make three.
void FakeKubernetesApi::resetAfterDelete(Resource resource, int count)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->deletionResets[resource] += count;
}

bool FakeKubernetesApi::State::holdDeletion(const ResourceType& type, const std::string& name,
                                            const RecordedRequest& request, Reply* answer)
{
   // The count goes down whether or not the object exists, since nothing is looked up before the
   // release.
   int& toHold = heldDeletions.toHold[type.resource];
   if (toHold <= 0)
      return false;
   --toHold;
   // The whole request is kept, so its options and preconditions are judged against the object as
   // it is at the release.
   heldDeletions.held.push_back({&type, name, request});
   *answer = jsonReply(504, status(504, "Timeout",
                                   "Timeout: request did not complete within requested timeout - "
                                   "context deadline exceeded"));
   return true;
}

void FakeKubernetesApi::holdDeletions(Resource resource, int count)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->heldDeletions.toHold[resource] += count;
}

// Carries out the held deletions in the order they came. The number returned counts them all,
// including those that find their object gone or changed.
size_t FakeKubernetesApi::releaseHeldDeletions()
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   std::vector<State::HeldDeletions::Held> held;
   held.swap(state_->heldDeletions.held);
   // Each as if its request came now; its answer has been given already.
   for (const State::HeldDeletions::Held& deletion : held)
      (void)state_->deleteObject(*deletion.type, deletion.name, deletion.request);
   return held.size();
}

// One name for each resource: a second call before it is used replaces the first.
void FakeKubernetesApi::forceNextGeneratedName(Resource resource, const std::string& name)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->forcedNames[resource] = name;
}

void FakeKubernetesApi::scriptCreations(Resource resource, const CreationScript& script, int count)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->scriptedCreations[resource].push_back({script, count});
}

// A shorthand for overrideNext, which locks the mutex itself; failFor does the same with
// overrideFor.
void FakeKubernetesApi::failNext(const std::string& method, const std::string& targetContains,
                                 int code, int count)
{
   overrideNext(method, targetContains, failureReply(code), count);
}

void FakeKubernetesApi::failFor(const std::string& method, const std::string& targetContains,
                                int code, std::chrono::milliseconds duration)
{
   overrideFor(method, targetContains, failureReply(code), duration);
}

PodStreamScript PodStreamScript::execDefault()
{
   return PodStreamScript();
}

PodStreamScript PodStreamScript::attachDefault()
{
   return PodStreamScript();
}

// Puts the channel's number in front as a single byte: channel 1 with "hi" gives the three bytes
// 1, "h" and "i".
std::string FakeKubernetesApi::channelMessage(int channel, const std::string& data)
{
   return std::string(1, static_cast<char>(channel)) + data;
}

// Takes effect for upgrades that are handled after this call.
void FakeKubernetesApi::setPodStreamScript(const std::string& subresource,
                                           const PodStreamScript& script)
{
   std::lock_guard<std::mutex> lock(state_->mutex);
   state_->podStreamScripts[subresource] = script;
}

// The stream log is asked directly, without the State's mutex, so it can be read while a request
// is being handled.
std::vector<PodStreamRecord> FakeKubernetesApi::podStreams() const
{
   return state_->podStreamLog->records();
}

bool FakeKubernetesApi::waitForPodStreams(size_t count, std::chrono::milliseconds timeout) const
{
   // At least this number of streams is enough, unlike the exact counts for watches and log
   // followers.
   return state_->podStreamLog->waitFor(
      timeout,
      [count](const std::vector<PodStreamRecord>& records) { return records.size() >= count; });
}

bool FakeKubernetesApi::waitForPodStreamMessages(size_t index, size_t count,
                                                 std::chrono::milliseconds timeout) const
{
   // An index without a record yet counts as not there, so a test may wait for the messages of a
   // stream before the stream has begun.
   return state_->podStreamLog->waitFor(timeout, [=](const std::vector<PodStreamRecord>& records) {
      return index < records.size() && records[index].received.size() >= count;
   });
}

bool FakeKubernetesApi::waitForPodStreamClosed(size_t index,
                                               std::chrono::milliseconds timeout) const
{
   return state_->podStreamLog->waitFor(timeout, [=](const std::vector<PodStreamRecord>& records) {
      return index < records.size() && records[index].closed;
   });
}

void FakeKubernetesApi::sendOnPodStream(size_t index, const std::string& message)
{
   // Nothing is sent when the log has no session at this index.
   if (auto session = state_->podStreamLog->session(index))
      sendOnSession(session, message);
}

void FakeKubernetesApi::closePodStream(size_t index, int code)
{
   if (auto session = state_->podStreamLog->session(index))
      closeSession(session, code);
}

} // namespace kubernetes
} // namespace test
} // namespace tavrind
