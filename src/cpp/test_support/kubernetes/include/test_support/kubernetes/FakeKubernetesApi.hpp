/*
 * FakeKubernetesApi.hpp
 *
 * A Kubernetes API server for tests, on the HTTP test server (plain or TLS,
 * 127.0.0.1, port 0). It holds jobs, pods, services and events of one
 * namespace, and nodes and pod metrics, and answers as a real API server
 * does: objects with "kind", "apiVersion" and server-filled metadata; lists
 * with list "metadata", paged by "limit" and "continue"; filtered by
 * equality label selectors; errors as Status objects; creations answered 201
 * with a generated name (drawn again while it is taken, a bounded number of
 * times, or one the test forces), uid, resourceVersion and creation time, and the
 * ports of a NodePort service given free node ports; a pod put for a job
 * (its "job-name" label) tied to the Job's uid by the labels and owner
 * reference that the job controller writes, and made with the job
 * controller's "batch.kubernetes.io/job-tracking" finalizer (unless it is
 * put already ended: its end counted before); deletions
 * answered 200 (or 404; 409 Conflict, deleting nothing, when the
 * DeleteOptions' preconditions name another uid or resourceVersion than
 * the object's), a collection's deletion by label selector with the list
 * of what it deleted, each with the garbage collector's part for its
 * propagationPolicy (DeleteOptions or query): the objects whose owner
 * references name the deleted uid are deleted after it ("Background"),
 * before it ("Foreground"), or lose that reference ("Orphan", the default
 * for batch/v1 Jobs, the others' being "Background").
 *
 * Pods end as a kubelet and the job controller end them, one update at a
 * time (see the options' delays and setKubeletClaim). A graceful deletion
 * (the garbage collector's of a "Background" deletion's pods, or a
 * client's of a pod with finalizers) gives MODIFIED with deletionTimestamp
 * and deletionGracePeriodSeconds (the pod spec's grace); MODIFIED with the
 * terminal phase Failed, the running containers terminated with exit code
 * 143 after SIGTERM (137 for a pod that ignores SIGTERM, a container
 * running `trap '' TERM`, once its grace has run out), reason "Error",
 * finishedAt, not ready, and the Ready and ContainersReady conditions
 * "False"; MODIFIED with deletionGracePeriodSeconds 0, the kubelet's last
 * deletion; for a Job's pod MODIFIED without the finalizer, the job
 * controller having counted it; then DELETED. A pod that never ran has no
 * terminal update, and one without finalizers goes with the kubelet's last
 * deletion. A client's deletion with gracePeriodSeconds=0 removes a pod
 * without finalizers at once; one with them gets deletionTimestamp (when
 * it has none) and deletionGracePeriodSeconds 0, a running one then its
 * terminal update with 137, then loses the finalizer and goes; any other
 * deletion of a pod being deleted leaves it as it is. A deletion cut to
 * grace 0 moves the deletionTimestamp as the API server does: less its
 * grace period, it stays the time the deletion began. A Job's pod that ends
 * on its own (a terminal phase without deletionTimestamp) loses the
 * finalizer shortly after and stays. A replacement of an object keeps its
 * deletion's fields and its finalizers unless it gives its own (an empty
 * list of finalizers is none), an object being deleted with grace 0 goes
 * once it has no finalizers, and a pod's phase never goes back from
 * Succeeded or Failed. Watches stream one event per chunk (the current
 * state first when no resourceVersion is given, else what changed after it,
 * or a 410 ERROR when that version is compacted away), end after
 * "timeoutSeconds", and can be fed, ended and cut by the test. Pod logs are
 * served whole or followed. Pod exec and attach upgrade to websockets
 * (websocketpp's server role over the same connection, so plain or TLS alike)
 * that speak the channel framing: one channel byte, then the data. The
 * bearer token is checked on every request, and every request is recorded
 * (server().requests()). A request can be held unanswered until the test
 * releases it. Kubernetes discovery documents are served so that kubectl
 * can talk to it.
 *
 * Threads: every function may be called from any thread; requests are
 * handled on the HTTP server's I/O thread. One mutex guards the objects, the
 * history, the open streams, the scripted overrides, the held request, the
 * pending steps of the pods' kubelet and job controller, the change
 * observer and the kubelet claim (both called with it held); the websocket
 * record has a mutex of its own. A timer thread of its own ends watches whose time is up and plays
 * the pods' steps that are due. The destructor stops both. A simulated
 * cluster (SimulatedCluster.hpp) plays the cluster's controllers and the
 * kubelet of its pods on top through the observer, the kubelet claim and
 * the pod-stream hooks; the job controller's finalizer stays this server's
 * for every pod.
 *
 * Link: tavrind_test_kubernetes (on tavrind_test_http, tavrind_shared_core and the
 * websocketpp headers).
 */
#ifndef TEST_SUPPORT_KUBERNETES_FAKE_KUBERNETES_API_HPP
#define TEST_SUPPORT_KUBERNETES_FAKE_KUBERNETES_API_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <shared_core/json/Json.hpp>
#include <test_support/http/HttpTestServer.hpp>

namespace tavrind {
namespace test {
namespace kubernetes {

enum class Resource
{
   Jobs,
   Pods,
   Services,
   Events,
   Nodes,
   PodMetrics
};

// How open watches or log streams end.
enum class StreamEnd
{
   Finish, // the last chunk, then an orderly close: the reply is complete
   Cut,    // the connection closes without the last chunk (no TLS close_notify)
   Reset   // the connection is reset
};

// What the server does on a pod exec or attach websocket.
struct PodStreamScript
{
   enum class Mode
   {
      Serve,               // upgrade, then follow the steps below
      CloseWithoutMessage, // upgrade, then a normal close before any message
      Refuse               // answer the upgrade request with `refuseStatus` and a Status body
   };
   Mode mode = Mode::Serve;
   int refuseStatus = 403;
   // On opening, one message per channel holding only its channel byte, as
   // the API server signals that it is ready.
   bool readyFrames = true;

   // exec: the websocket subprotocols the server speaks. It takes the first
   // one the client offers that it speaks; a client that offers none gets the
   // old channel protocol, one that offers only others is refused with 400.
   // Empty: the server ignores the offer and speaks the old protocol.
   std::vector<std::string> subprotocols = {"v5.channel.k8s.io", "v4.channel.k8s.io",
                                            "v3.channel.k8s.io", "v2.channel.k8s.io",
                                            "channel.k8s.io"};

   // exec: the pod's /bin/bash. It runs the lines of its standard input one
   // by one and ends at `exit` (with the code given, or the last line's for
   // `exit $?`), or when its standard input is closed (v5's message on
   // channel 255 naming channel 0). The server then reports the end as the
   // protocol has it (v4 and v5: a Status on channel 3, "Success", or
   // "Failure" with reason "NonZeroExitCode" and the exit code as a cause;
   // older ones: the failure's text on channel 3, nothing for success) and
   // closes normally.
   enum class Shell
   {
      Runs,
      Missing, // the image has no /bin/bash: the exec fails at once, as the runtime reports it
      Drops,   // the connection is reset once the first line has arrived, before any end
      Silent   // takes its input and never ends
   };
   Shell shell = Shell::Runs;
   // The exit code of every line the shell runs, unless `runCommand` says.
   int exitCode = 0;

   // Hooks of a simulated cluster, empty for scripted streams. `refusal` is
   // asked before the upgrade, with the server's lock held: a non-empty text
   // refuses it with 400 and that message (a container that does not run).
   // `runCommand` runs one line of an exec's shell, `answerStdin` gets the
   // data of every standard-input message of an attach, without the channel
   // byte; both run on the connection's thread (possibly with the server's
   // lock held), and the messages `answerStdin` returns are sent. None of
   // them may call back into the server.
   struct CommandRun
   {
      int exitCode = 0;
      std::string errors; // sent on channel 2 when not empty
   };
   std::function<std::string(const std::string& pod)> refusal;
   std::function<CommandRun(const std::string& pod, const std::string& line)> runCommand;
   std::function<std::vector<std::string>(const std::string& pod, const std::string& data)>
      answerStdin;

   // exec: a shell that runs every line well.
   static PodStreamScript execDefault();
   // attach: nothing more; the connection stays until the client closes it.
   static PodStreamScript attachDefault();
};

// One exec or attach websocket that the server upgraded.
struct PodStreamRecord
{
   std::string pod;
   std::string subresource;           // "exec" or "attach"
   std::string target;                // path and query of the upgrade request
   http::Headers headers;             // of the upgrade request
   std::string subprotocol;           // the one the server chose; empty for none
   std::vector<std::string> received; // the client's messages, channel byte first
   bool binaryOnly = true;            // false once a client message came as text
   bool closed = false;               // the websocket has ended
   int clientCloseCode = -1;          // the close code the client sent; -1 when it sent none
};

struct FakeKubernetesOptions
{
   std::string namespaceName = "tavrind-jobs";
   std::string token = "fake7f3c9a1e5b2d4068token";
   // Served over TLS when set (see test_support/http/TestPki.hpp).
   bool tls = false;
   http::TlsIdentity identity;
   // A path before every API path, for example "/k8s"; empty for none.
   std::string pathPrefix;
   // Seeds the draws of generated names (generateName), so that two servers
   // with one seed draw the same names in turn; 0 draws them from a random
   // start.
   uint64_t nameSeed = 0;
   // A pod being deleted, when no one claims its kubelet: the time from its
   // deletionTimestamp until its kubelet stops its containers (a running
   // pod fails with exit code 143 after SIGTERM; with 137 when it is
   // deleted without grace, and when it ignores SIGTERM once its grace has
   // run out, if that is later), and from then until the kubelet's last
   // deletion of it, with grace 0.
   // Short, so that tests run quickly, and not zero, so that a client's own
   // deletion usually comes first.
   std::chrono::milliseconds podStopDelay{100};
   std::chrono::milliseconds podRemovalDelay{100};
   // The time from a Job pod's end (its terminal phase; for a pod being
   // deleted, its deletion with grace 0 once nothing of it runs) until the
   // job controller takes its tracking finalizer off.
   std::chrono::milliseconds jobTrackingDelay{50};
};

class FakeKubernetesApi
{
public:
   explicit FakeKubernetesApi(const FakeKubernetesOptions& options = {});
   ~FakeKubernetesApi();
   FakeKubernetesApi(const FakeKubernetesApi&) = delete;
   FakeKubernetesApi& operator=(const FakeKubernetesApi&) = delete;

   const FakeKubernetesOptions& options() const;

   // "http(s)://127.0.0.1:<port>" and the path prefix, with a final "/".
   std::string apiUrl() const;

   // The server underneath, for its request record and connection counts.
   http::HttpTestServer& server();

   // --- objects ---

   // Creates or replaces an object (by metadata.name) as a client's change
   // would: the server fills namespace, uid, creation time and a new
   // resourceVersion, and open watches get ADDED or MODIFIED. Returns the
   // stored object.
   core::json::Object put(Resource resource, const core::json::Object& object);

   // Replaces an object that is there, as put does; false, changing nothing,
   // when there is none (it has been deleted meanwhile).
   bool update(Resource resource, const core::json::Object& object);

   // Removes an object at once, as a deletion without grace does; open
   // watches get DELETED. False when there was none.
   bool remove(Resource resource, const std::string& name);

   // The same as a client's deletion with that propagationPolicy does
   // ("Orphan", "Background" or "Foreground"): the objects whose owner
   // references name its uid lose that reference and stay, or go after it
   // (pods gracefully, as described above), or before it.
   bool remove(Resource resource, const std::string& name, const std::string& propagationPolicy);

   // The stored object (empty when there is none) and all stored objects.
   core::json::Object get(Resource resource, const std::string& name) const;
   std::vector<core::json::Object> list(Resource resource) const;

   // Until a stored object of the resource satisfies the predicate, which is
   // called with the server's lock held (it must not call back into the
   // server); false when the time runs out first.
   bool waitForObject(Resource resource,
                      const std::function<bool(const core::json::Object&)>& predicate,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
   // Until no object of the resource has the name; false when the time runs
   // out first.
   bool waitForRemoval(Resource resource, const std::string& name,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

   // The resourceVersion of the last change.
   std::string resourceVersion() const;

   // Forgets the change history: a watch asking for an older
   // resourceVersion gets a 410 ERROR event.
   void compactHistory();

   // Called after every change of a stored object, with its type ("ADDED",
   // "MODIFIED", "DELETED") and the object as stored, on the thread that made
   // the change and with the server's lock held: it may only take note (it
   // must not call back into the server). Empty for none.
   using ChangeObserver = std::function<void(Resource resource, const std::string& type,
                                             const core::json::Object& object)>;
   void setChangeObserver(ChangeObserver observer);

   // Who plays the kubelet of a pod being deleted: asked with the pod's
   // name and its deletion's grace period, on the thread of the deletion and
   // with the server's lock held, when the pod gets its deletionTimestamp
   // and again when a deletion without grace hurries it. True: the caller
   // stops the pod's containers (writes its terminal phase: exit code 143
   // after SIGTERM, 137 once the grace has run out or at once for grace 0)
   // and then calls finishPodDeletion; false, or none set, leaves both to
   // this server, after the options' delays (and a pod it has taken on
   // stays its own). It may only take note (it must not call back into the
   // server). A pod claimed by one that then goes away stays terminating.
   using KubeletClaim = std::function<bool(const std::string& pod, int64_t gracePeriodSeconds)>;
   void setKubeletClaim(KubeletClaim claim);

   // The kubelet's last deletion of a pod that it has stopped, with grace 0:
   // a pod with finalizers gets deletionGracePeriodSeconds 0 and goes once
   // the job controller has taken them off; one without goes at once. False
   // when there is no such pod.
   bool finishPodDeletion(const std::string& pod);

   // --- watches ---

   // Open watch streams of the resource, and a wait for them.
   size_t openWatches(Resource resource) const;
   bool waitForWatches(Resource resource, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

   // Sends {"type": type, "object": object} to every open watch of the
   // resource, as given (nothing is stored).
   void sendWatchEvent(Resource resource, const std::string& type,
                       const core::json::Object& object);

   // A BOOKMARK carrying the current resourceVersion, to the watches that
   // asked for bookmarks (allowWatchBookmarks=true).
   void sendBookmark(Resource resource);

   // An ERROR event with a Status of the code and message, for example 410
   // and "too old resource version: 5 (9)".
   void sendWatchError(Resource resource, int code, const std::string& message);

   // Sends the text as one chunk: a partial line, several lines, or a bad one.
   void sendWatchText(Resource resource, const std::string& text);

   // Ends every open watch of the resource.
   void endWatches(Resource resource, StreamEnd how);

   // --- pod logs ---

   // Appends to a pod's log; followers get the text as one chunk.
   void appendPodLog(const std::string& pod, const std::string& text);
   size_t logFollowers(const std::string& pod) const;
   bool waitForLogFollowers(const std::string& pod, size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
   void endPodLogs(const std::string& pod, StreamEnd how);

   // The pod's log is complete (its containers have ended): followers get the
   // last chunk, and later requests get the whole log at once, also with
   // follow=true, until the pod is removed.
   void finishPodLog(const std::string& pod);

   // --- exec and attach websockets ---

   // The script for later websockets of "exec" or "attach".
   void setPodStreamScript(const std::string& subresource, const PodStreamScript& script);

   // The websockets so far, in the order they opened.
   std::vector<PodStreamRecord> podStreams() const;
   bool waitForPodStreams(size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
   // Until the index-th websocket has received `count` messages / has ended.
   bool waitForPodStreamMessages(
      size_t index, size_t count,
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
   bool waitForPodStreamClosed(size_t index,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

   // Sends a binary message (channel byte first) / a close on the index-th websocket.
   void sendOnPodStream(size_t index, const std::string& message);
   void closePodStream(size_t index, int code = 1000);

   // The channel byte followed by the data.
   static std::string channelMessage(int channel, const std::string& data);

   // --- scripted answers ---

   // The next `count` requests of the method whose target contains the text
   // get this reply instead of the normal answer (after the token check).
   void overrideNext(const std::string& method, const std::string& targetContains,
                     const http::Reply& reply, int count = 1);

   // The same with a Status object of the code, for example 500 or 403.
   // Like every scripted reply, it stands in for the request's handling:
   // a DELETE answered so deletes nothing.
   void failNext(const std::string& method, const std::string& targetContains, int code,
                 int count = 1);

   // Every matching request within the time from now gets the reply (or the
   // Status of the code), as a server that is down or refuses a while.
   void overrideFor(const std::string& method, const std::string& targetContains,
                    const http::Reply& reply, std::chrono::milliseconds duration);
   void failFor(const std::string& method, const std::string& targetContains, int code,
                std::chrono::milliseconds duration);
   // Ends every answer given with overrideFor or failFor now, so that a test
   // decides when the outage is over instead of a time a loaded machine can
   // overrun.
   void endTimedOverrides();

   // The next `count` creations of the resource store the object as usual,
   // then reset the connection instead of answering: a creation whose
   // answer is lost.
   void resetAfterCreate(Resource resource, int count = 1);

   // The next `count` deletions of one named object of the resource are
   // carried out as usual (the garbage collector's part too), then reset
   // the connection instead of answering: a deletion whose answer is lost.
   void resetAfterDelete(Resource resource, int count = 1);

   // The next `count` deletions of one named object of the resource are
   // answered 504 with a Status of reason "Timeout", as the API server
   // answers a write that may still complete, and are carried out only when
   // the test calls releaseHeldDeletions: each then does what it would have
   // done at once (its preconditions checked against the object as it is
   // by then, the garbage collector's part, the pods' ends), and one whose
   // object is gone by then does nothing. Gives the number released.
   void holdDeletions(Resource resource, int count = 1);
   size_t releaseHeldDeletions();

   // What a creation does instead of storing one object and answering 201:
   // it stores `copies` objects from the request (each with a name of its
   // own when the request has generateName; 0 stores none), then answers
   // with what `answer` makes of the first one stored (the request's object
   // when none is), or with the normal answer when `answer` is empty.
   struct CreationScript
   {
      int copies = 1;
      std::function<http::Reply(const core::json::Object& created)> answer;
   };
   void scriptCreations(Resource resource, const CreationScript& script, int count = 1);

   // The next creation of the resource with generateName (and no name) gets
   // exactly this name, whatever its generateName, instead of a draw: a test
   // makes a generated name meet one that a client still remembers. When a
   // stored object already has the name, that creation is answered as a
   // taken name is, 409 AlreadyExists, and stores nothing; either way the
   // forced name is used up, and later creations draw again. A second call
   // before that creation replaces the name.
   void forceNextGeneratedName(Resource resource, const std::string& name);

   // --- held requests ---

   // The next request of the method whose target contains the text is held
   // unanswered until releaseHeld, and is then handled as usual, as the
   // objects stand at the release: a slow answer whose moment the test
   // decides. One hold at a time: a second call replaces one that no
   // request has met yet.
   void holdNext(const std::string& method, const std::string& targetContains);
   // Until a request is held; false when the time runs out first.
   bool waitForHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
   // Handles the held request now; a hold that no request has met is
   // dropped.
   void releaseHeld();

   // A watch reply that streams one ERROR event with a Status of the code
   // and message, then ends: how a server answers a watch from a version it
   // no longer holds (410).
   static http::Reply watchErrorReply(int code, const std::string& message);

   // A Status object as the server writes it.
   static core::json::Object status(int code, const std::string& reason,
                                    const std::string& message);

   struct State;

private:
   std::shared_ptr<State> state_;
};

} // namespace kubernetes
} // namespace test
} // namespace tavrind

#endif
