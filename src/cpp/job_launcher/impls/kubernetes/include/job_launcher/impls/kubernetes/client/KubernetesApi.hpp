/*
 * KubernetesApi.hpp
 *
 * The only component that talks to the Kubernetes API server. Every call is
 * one HTTP or HTTPS exchange on a fresh client and a fresh connection, made
 * on the I/O context it was given (the communicator's shared one unless the
 * call names another), and reports through a result handler or an error
 * handler; nothing is retried here. The list calls used at start also exist
 * in a synchronous form that runs a private I/O context on the calling
 * thread. Streaming calls (watches, pod logs) return a StreamHandle; dropping
 * its last copy closes the stream's connection.
 *
 * Threads: initialize and the synchronous calls run on the calling thread
 * (the main thread at start); afterwards the connection fields are read-only
 * and any thread may make calls at the same time. Handlers run on whichever
 * thread of the I/O context completes the exchange and take their own locks.
 * mutex_ is taken only while watch lines are split and handed on, so at most
 * one watch object is handled at a time in the whole process; watch update
 * handlers run while it is held and must not wait for another watch.
 * syncMutex_ guards the private context of the synchronous call that runs
 * and the flag that ends such calls; interruptSyncCalls may come from any
 * thread.
 *
 * Ordinary calls on the shared context (all but the watches, pod logs and
 * websockets) go through one RequestGate (RequestGate.hpp): at most its
 * limit of them are in flight, the rest wait in order, and each call's
 * Order says whether it is prompt (the default: a launcher request or a
 * watch waits for it) or background work (prunes, follow-up fetches). The
 * synchronous calls run one at a time on their private context and are not
 * gated. stopRequests answers every waiting call with error 125.
 *
 * Ownership: always held by a boost::shared_ptr; the paged lists and the
 * composite deletions hold one while they wait for their replies, the other
 * calls rely on the owner keeping it until the pool threads have stopped.
 * The destructor stops the gate, so that no waiting call outlives it.
 */
#ifndef JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_API_HPP
#define JOB_LAUNCHER_IMPLS_KUBERNETES_KUBERNETES_API_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/http/RequestLimits.hpp>

#include <job_launcher/impls/kubernetes/client/RequestGate.hpp>

namespace tavrind {
namespace core {
namespace http {
class IAsyncClient;
class TlsClientContext;
} // namespace http
} // namespace core

namespace job_launcher {
namespace impls {
namespace kubernetes {

class IWebsocketClient;

// The API server's default limit on one request (its --request-timeout):
// a write it has taken may complete until then, and it answers 504 once the
// limit has passed.
constexpr std::chrono::seconds kServerRequestTimeout{60};

class KubernetesApi : public boost::enable_shared_from_this<KubernetesApi>, boost::noncopyable
{
public:
   typedef boost::function<void(const core::Error&)> ErrorHandler;
   typedef boost::function<void(const core::json::Object&)> GetResourceHandler;
   typedef boost::function<void(const core::json::Array&)> GetCollectionHandler;
   // A whole list and the resourceVersion it was taken at, from which a
   // watch goes on without missing a change.
   typedef boost::function<void(const core::json::Array& items, const std::string& resourceVersion)>
      GetListHandler;
   // One page of a list, handed on as soon as it has been read, so that a
   // large list is never held whole.
   typedef boost::function<void(const core::json::Array& items)> GetPageHandler;
   typedef boost::function<void(const core::json::Object&)> CreateResourceHandler;
   typedef boost::function<void()> DeleteHandler;
   typedef boost::function<void()> ActionCompleteHandler;
   typedef boost::function<void(const core::json::Object&)> OnWatchUpdateHandler;
   // True when it took the piece; false declines it and pauses the log
   // until its handle's resume, which offers the declined piece again first.
   typedef boost::function<bool(const std::string&)> OnLogOutputHandler;
   typedef RequestGate::Order Order;
   // The order of background work: it waits behind prompt calls, but for
   // the small share of places kept for it while it waits.
   static Order background() { return Order{RequestGate::Priority::Background, false}; }

   // Holds the stream's client weakly; its destruction closes the client's
   // connection when the client still exists.
   class StreamHandleImpl
   {
   public:
      explicit StreamHandleImpl(const std::weak_ptr<core::http::IAsyncClient>& client);
      virtual ~StreamHandleImpl();

      // Reads on after the stream's handler declined a piece; from any thread.
      void resume();

   private:
      std::weak_ptr<core::http::IAsyncClient> client_;
   };
   typedef boost::shared_ptr<StreamHandleImpl> StreamHandle;

   // How long one exchange with the API server may take; every call has a
   // limit for each of its phases. A limit that runs out fails the call once
   // (system error 110 naming the limit and the URL) and closes its
   // connection, except where said otherwise.
   struct TimeLimits
   {
      typedef std::chrono::milliseconds Duration;
      // Connecting, the TLS handshake included, for every call.
      Duration connect = std::chrono::seconds(30);
      // The whole answer of an ordinary call: reads, list pages, creations
      // of Services, deletions of other objects, node lists, metrics.
      Duration answer = std::chrono::seconds(60);
      // The whole answer of a Job's creation: longer than the API server's
      // own request timeout, so that the server's 504 (or the created
      // object) comes before this limit; a limit equal to it would give up
      // while a write the server has taken may still complete.
      Duration creationAnswer = kServerRequestTimeout + std::chrono::seconds(15);
      // The whole answer of a Job's deletion (deleteJob), longer than the
      // server's request timeout for the same reason.
      Duration jobDeletionAnswer = kServerRequestTimeout + std::chrono::seconds(15);
      // The answer head of a watch or of a pod log.
      Duration streamHead = std::chrono::seconds(30);
      // A watch's longest silence is its timeout plus this margin, as the
      // server ends a live watch at its timeout; a watch past it counts as
      // one that the server closed (104). A followed pod log has no such
      // limit: a quiet job is normal.
      Duration watchIdleMargin = std::chrono::seconds(30);
      // The timeout that counts for a watch asked for without one: the
      // longest the API server keeps a watch open of itself.
      Duration untimedWatch = std::chrono::seconds(3600);
      // Exec and attach: the server's first message after the websocket
      // handshake, else error 104.
      Duration firstPodMessage = std::chrono::seconds(30);
      // Exec: the command's end (its status, or the close on the old
      // channel protocol) after the command was sent, else error 110.
      Duration podCommandEnd = std::chrono::seconds(30);
   };

   // How much one paged list may hold. A page's body is bounded on its own
   // (the fetch limit of 500 objects makes pages of a few MB); a list whose
   // server hands out continue tokens for ever ends at the page count, and
   // one that repeats a token ends at once. Each ends the list with one
   // error that names the list's resource.
   struct ListLimits
   {
      std::uint64_t pageBodySize = 64ull * 1024 * 1024;
      std::size_t pages = 10000;
   };

   KubernetesApi(boost::asio::io_context& ioService, const std::string& apiUrl,
                 const std::string& authToken, const std::string& namespaceName, bool verifySsl,
                 const std::string& certificateAuthority, uint32_t fetchLimit);
   ~KubernetesApi();

   // Replaces the limits; before any call.
   void setTimeLimits(const TimeLimits& limits) { timeLimits_ = limits; }
   const TimeLimits& getTimeLimits() const { return timeLimits_; }
   void setListLimits(const ListLimits& limits) { listLimits_ = limits; }
   const ListLimits& getListLimits() const { return listLimits_; }

   // Checks the API URL (client/ApiUrlCheck.hpp: an http or https URL with
   // a host name or a bracketed IPv6 address, a port from 1 to 65535 if any,
   // no space or control character and no "@"), decodes the certificate
   // authority (base64 of PEM text) and, for an https URL, builds the TLS
   // context that every REST and websocket client of this object then
   // shares; called once, before any other call. Contacts nobody, so that it
   // also checks a configuration. Each refusal is one error whose
   // description says what is wrong; it quotes a URL only when the URL holds
   // no "@". initialize then warns of what makes the calls unsafe, anonymous
   // or miss their path (plain http, no certificate check, no token, a last
   // path segment without its "/"); checkSettings alone, on a client made
   // only for it, says nothing but its refusal.
   core::Error initialize();
   core::Error checkSettings();
   core::Error parseUrl();
   core::Error decodeCertificateAuthority();

   // A client for the API server with the common headers and the limits of
   // an ordinary call set; method, target and body are left to the caller.
   std::shared_ptr<core::http::IAsyncClient> createClient(boost::asio::io_context& ioService);
   std::shared_ptr<core::http::IAsyncClient> createClient();

   // The request target, or the whole URL, of a path relative to the API.
   std::string buildUri(const std::string& relativePath) const;
   std::string buildUrl(const std::string& relativePath) const;

   boost::asio::io_context& getIoService() const { return ioService_; }

   // Connection fields, as initialize has set them.
   const std::string& getProtocol() const { return protocol_; }
   const std::string& getHost() const { return host_; }
   const std::string& getPort() const { return port_; }
   const std::string& getPath() const { return path_; }
   const std::string& getCertificateAuthority() const { return certificateAuthority_; }

   // Runs one operation whose first parameter is an I/O context to its end on
   // a private context on this thread. The operation's own failure reaches
   // its error handler; only a failure of the run itself is returned, and an
   // interrupted run (interruptSyncCalls) is system error 125.
   template<typename... Params, typename... Args>
   core::Error syncCall(void (KubernetesApi::*operation)(boost::asio::io_context&, Params...),
                        Args&&... args)
   {
      boost::asio::io_context privateService;
      core::Error error = beginSyncRun(&privateService);
      if (error)
         return error;
      (this->*operation)(privateService, std::forward<Args>(args)...);
      error = runToCompletion(privateService);
      return endSyncRun(error);
   }

   // Ends the synchronous call that runs now, and refuses later ones, so that
   // a stop asked for at start does not wait for a server that does not
   // answer. Any thread may call it.
   void interruptSyncCalls();

   // Answers every call still waiting for a place in the gate with system
   // error 125, and every later one; calls in flight run to their end.
   // Throws nothing (a destructor calls it): what a handler throws is logged.
   void stopRequests() noexcept;

   // The gate of the ordinary calls, for tests and benchmarks that count.
   const RequestGate& requestGate() const { return *gate_; }

   // Single objects.
   void getResourceImpl(boost::asio::io_context& ioService, const std::string& target,
                        const GetResourceHandler& onResult, const ErrorHandler& onError);
   void getResource(const std::string& target, const GetResourceHandler& onResult,
                    const ErrorHandler& onError, const Order& order = Order());
   void getJob(const std::string& jobName, const GetResourceHandler& onResult,
               const ErrorHandler& onError, const Order& order = Order());
   void getService(const std::string& serviceName, const GetResourceHandler& onResult,
                   const ErrorHandler& onError);
   void getPodMetrics(const std::string& podName, const GetResourceHandler& onResult,
                      const ErrorHandler& onError);

   // Paged lists: the result handler receives the items of every page.
   void getCollection(boost::asio::io_context& ioService, const std::string& target,
                      const GetCollectionHandler& onResult, const ErrorHandler& onError);
   void getCollection(const std::string& target, const GetCollectionHandler& onResult,
                      const ErrorHandler& onError, const Order& order = Order());
   // The same with the list's resourceVersion (its first page's).
   void getList(boost::asio::io_context& ioService, const std::string& target,
                const GetListHandler& onResult, const ErrorHandler& onError);
   // The same, each page's items handed to the page handler as the page is
   // read; the result handler then gets only the version, with no items.
   void getListByPage(boost::asio::io_context& ioService, const std::string& target,
                      const GetPageHandler& onPage, const GetListHandler& onResult,
                      const ErrorHandler& onError);
   void getNodes(const GetCollectionHandler& onResult, const ErrorHandler& onError);
   void getJobsAsync(const GetCollectionHandler& onResult, const ErrorHandler& onError);
   // The namespace's pods, events and services as the watches follow them.
   void getPodsAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                     const GetPageHandler& onPage = GetPageHandler());
   void getEventsAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                       const GetPageHandler& onPage = GetPageHandler());
   void getServicesAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                         const GetPageHandler& onPage = GetPageHandler());
   // The pods of the Kubernetes job: with its uid, those that the job
   // controller labelled with it, so that the pods of another Job that has
   // been given the name are not among them; without, those labelled with
   // the name.
   void getJobPods(const std::string& jobName, const GetCollectionHandler& onResult,
                   const ErrorHandler& onError, const Order& order = Order(),
                   const std::string& uid = std::string());
   // The namespace's jobs whose label `key` has the value.
   void getJobsByLabel(const std::string& key, const std::string& value,
                       const GetCollectionHandler& onResult, const ErrorHandler& onError);

   // The job's first service, or an empty object when it has none.
   void getJobServiceImpl(boost::asio::io_context& ioService, const std::string& jobName,
                          const GetResourceHandler& onResult, const ErrorHandler& onError);
   void getJobService(const std::string& jobName, const GetResourceHandler& onResult,
                      const ErrorHandler& onError, const Order& order = Order());

   // Creation: the result handler receives the object the server created.
   void createResourceImpl(boost::asio::io_context& ioService, const std::string& target,
                           const core::json::Object& object, const CreateResourceHandler& onResult,
                           const ErrorHandler& onError);
   void createResource(const std::string& target, const core::json::Object& object,
                       const CreateResourceHandler& onResult, const ErrorHandler& onError);
   // An outcome after the whole request was written that leaves open
   // whether the server created the job is marked as such (isAnswerLost,
   // KubernetesReplies.hpp): a failure without an HTTP status (a reset, a
   // body cut short, the answer limit, which is TimeLimits::creationAnswer
   // here) and an answer that mayHaveTakenEffect judges so.
   void createJob(const core::json::Object& job, const CreateResourceHandler& onResult,
                  const ErrorHandler& onError);
   void createService(const core::json::Object& service, const CreateResourceHandler& onResult,
                      const ErrorHandler& onError);

   // Deletion: a missing object counts as deleted. An outcome after the
   // whole request was written that leaves open whether the server carried
   // the deletion out is marked as such (isAnswerLost), as for createJob
   // (a Job's deletion has TimeLimits::jobDeletionAnswer as its limit).
   void deleteResourceImpl(boost::asio::io_context& ioService, const std::string& target,
                           const DeleteHandler& onDeleted, const ErrorHandler& onError);
   void deleteResource(const std::string& target, const DeleteHandler& onDeleted,
                       const ErrorHandler& onError, const Order& order = Order());
   // The Job goes with its pods (propagationPolicy "Background": for
   // batch/v1 the server's default leaves them behind). With a uid, the
   // deletion's precondition: a Job of that name with another uid is not
   // deleted, and the error is a conflict (isConflict).
   void deleteJob(const std::string& jobName, const DeleteHandler& onDeleted,
                  const ErrorHandler& onError, const Order& order = Order(),
                  const std::string& uid = std::string());
   void deletePod(const std::string& podName, const DeleteHandler& onDeleted,
                  const ErrorHandler& onError, const Order& order = Order());
   void deleteService(const std::string& serviceName, const DeleteHandler& onDeleted,
                      const ErrorHandler& onError, const Order& order = Order());
   // Every job of the namespace whose label `key` has the value, its pods
   // left to the Job controller (propagationPolicy=Background).
   void deleteJobsByLabel(const std::string& key, const std::string& value,
                          const DeleteHandler& onDeleted, const ErrorHandler& onError);

   // Composite deletions; each reports at most one failure. Their steps
   // after the first are follow-ups of the order given. A Job deletion that
   // fails deletes no Service and no pod. With the Kubernetes job's uid,
   // every step chooses what that job owns: the Job by the uid's
   // precondition, its Service by the name the uid gives it (jobServiceName)
   // and its pods by getJobPods with the uid. A Job of the name with another
   // uid (409) is another Job, which the name now belongs to: that job is
   // gone, nothing of the name is deleted, and its own Service and pods that
   // are left still go (logged at INFO); the deletion then completes. Without
   // a uid, the Service and pods are those labelled with the name.
   // A Job deletion whose outcome is unknown (isAnswerLost) is settled by
   // sending it again, with the same precondition and propagation: taken
   // (200, the Job deleted or already being deleted), not found (404) or,
   // with a uid, another uid's (409) means that the Job is gone or going,
   // and the steps after it run (logged at INFO); a second deletion that
   // fails too reports the first one's error, still marked as lost (it may
   // yet be carried out), with the second one's summary added.
   // `onJobGone`, when given, is told once the Job itself is gone (deleted,
   // not found, or another uid's), before the steps after it; a failure
   // reported after it is one of those steps'. `onPodsRead`, when given, is
   // told the pods that the pod step read, before it deletes them.
   void fullyDeleteJob(const std::string& jobName, const DeleteHandler& onComplete,
                       const ErrorHandler& onError, const Order& order = Order(),
                       const std::string& uid = std::string(),
                       const DeleteHandler& onJobGone = DeleteHandler(),
                       const GetCollectionHandler& onPodsRead = GetCollectionHandler());
   void deleteJobService(const std::string& jobName, const DeleteHandler& onComplete,
                         const ErrorHandler& onError, const Order& order = Order(),
                         const std::string& uid = std::string());
   void deleteJobPods(const std::string& jobName, const DeleteHandler& onComplete,
                      const ErrorHandler& onError, const Order& order = Order(),
                      const std::string& uid = std::string(),
                      const GetCollectionHandler& onPodsRead = GetCollectionHandler());

   // Synchronous forms, for the start of the plugin.
   void getJobs(const GetListHandler& onResult, const ErrorHandler& onError);
   void getServices(const GetListHandler& onResult, const ErrorHandler& onError);
   void getPods(const GetListHandler& onResult, const ErrorHandler& onError);
   void getJobPodsSync(const std::string& jobName, const GetCollectionHandler& onResult,
                       const ErrorHandler& onError);
   void getCollectionSync(const std::string& target, const GetCollectionHandler& onResult,
                          const ErrorHandler& onError);
   void getListSync(const std::string& target, const GetListHandler& onResult,
                    const ErrorHandler& onError);
   void getResourceSync(const std::string& target, const GetResourceHandler& onResult,
                        const ErrorHandler& onError);
   void getJobServiceSync(const std::string& jobName, const GetResourceHandler& onResult,
                          const ErrorHandler& onError);
   void createResourceSync(const std::string& target, const core::json::Object& object,
                           const CreateResourceHandler& onResult, const ErrorHandler& onError);
   void deleteResourceSync(const std::string& target, const DeleteHandler& onDeleted,
                           const ErrorHandler& onError);

   // Watches: one JSON event object per line of a successful reply, read as
   // it arrives whatever its framing; an error answer (not 2xx) is an error
   // with its Status's reason and message, never read for events. The
   // relative path already carries a query. The end of the reply, and the
   // idle limit of a watch that has its answer head, are error 104; a
   // failure before the server said anything (no connection, no answer
   // head within the limits) is marked as one without an answer
   // (isNoAnswer, client/KubernetesReplies.hpp), as is a list page's.
   StreamHandle watch(const std::string& relativePath,
                      const boost::optional<uint32_t>& timeoutSeconds,
                      const boost::optional<std::string>& resourceVersion,
                      const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError);
   // The namespace's watches ask for bookmarks: a quiet namespace still moves
   // their version on, so a watch resumed later finds it held.
   StreamHandle watchPods(const boost::optional<uint32_t>& timeoutSeconds,
                          const boost::optional<std::string>& resourceVersion,
                          const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError);
   StreamHandle watchEvents(const boost::optional<uint32_t>& timeoutSeconds,
                            const boost::optional<std::string>& resourceVersion,
                            const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError);
   StreamHandle watchServices(const boost::optional<uint32_t>& timeoutSeconds,
                              const boost::optional<std::string>& resourceVersion,
                              const OnWatchUpdateHandler& onUpdate, const ErrorHandler& onError);

   // A pod's log, followed: a successful reply's text in pieces as it
   // arrives, whatever its framing, and an empty text at its end; an error
   // answer (not 2xx) is an error with its Status's reason and message,
   // never output. While the handler has declined a piece nothing more is
   // read, so the connection's window holds the server back, and no time
   // limit runs.
   StreamHandle watchPodLogs(const std::string& podName, const OnLogOutputHandler& onOutput,
                             const ErrorHandler& onError);

   // Pod exec and attach. Each call opens one websocket through the pod's
   // "exec" or "attach" subresource and, once the server has spoken, sends
   // one frame on the standard-input channel (the text and a newline).
   // Exactly one of the two handlers is called, later, on a pool thread.
   boost::shared_ptr<IWebsocketClient> createWebsocketClient(
      const std::string& url, const std::vector<std::string>& subprotocols = {});
   // Runs the command line through /bin/bash in the pod's default container,
   // then ends the shell's standard input, and waits for the shell to end:
   // onComplete only when the server reports success, else onError with
   // the server's text quoted in the error's description.
   void execPod(const std::string& podName, const std::string& commandLine,
                const ActionCompleteHandler& onComplete, const ErrorHandler& onError);
   // Attach closes normally once the frame is handed to the connection, and
   // then calls onComplete.
   void writeStdinToPod(const std::string& podName, const std::string& text,
                        const ActionCompleteHandler& onComplete, const ErrorHandler& onError);
   // Writes to the first of the job's pods (getJobPods: by the uid of its
   // Kubernetes job when it is known) that is running; a job without a
   // running pod is an error.
   void writeStdinToJob(const std::string& jobName, const std::string& text,
                        const ActionCompleteHandler& onComplete, const ErrorHandler& onError,
                        const std::string& uid = std::string());

private:
   // POSTs the object, once the gate gives it a place, on a client with
   // these limits, and judges the reply as createJob says.
   void postObject(boost::asio::io_context& ioService, const std::string& target,
                   const core::json::Object& object, const core::http::RequestLimits& limits,
                   const CreateResourceHandler& onResult, const ErrorHandler& onError);

   void sendToPodChannel(const std::string& relativePath, const std::string& podName,
                         const std::string& text, const std::string& failureMessage,
                         const ActionCompleteHandler& onComplete, const ErrorHandler& onError);

   // Runs the start of an ordinary call once the gate gives it a place; a
   // call on a private context starts at once, without a pass.
   void admit(boost::asio::io_context& ioService, const Order& order,
              const RequestGate::Start& start, const ErrorHandler& onError);
   // The ordered forms of the single read, the paged list and the deletion.
   void getResourceIn(boost::asio::io_context& ioService, const Order& order,
                      const std::string& target, const GetResourceHandler& onResult,
                      const ErrorHandler& onError);
   void getListIn(boost::asio::io_context& ioService, const Order& order, const std::string& target,
                  const GetPageHandler& onPage, const GetListHandler& onResult,
                  const ErrorHandler& onError);
   void getJobServiceIn(boost::asio::io_context& ioService, const Order& order,
                        const std::string& jobName, const GetResourceHandler& onResult,
                        const ErrorHandler& onError);
   // Sends again the Job deletion whose answer was lost (`lost`, the error)
   // and goes on with `taken` or reports to onError as fullyDeleteJob says.
   void settleJobDeletion(const std::string& jobName, const std::string& uid,
                          const core::Error& lost, const DeleteHandler& taken,
                          const ErrorHandler& onError, const Order& order);
   // options: the DeleteOptions body, or "" for none; limits: the client's.
   void deleteResourceIn(boost::asio::io_context& ioService, const Order& order,
                         const std::string& target, const std::string& options,
                         const core::http::RequestLimits& limits, const DeleteHandler& onDeleted,
                         const ErrorHandler& onError);

   struct CollectionPaging;
   void getCollectionImpl(boost::asio::io_context& ioService,
                          const boost::shared_ptr<CollectionPaging>& paging,
                          const std::string& continueToken);
   // One page's exchange, once it has its place.
   void getPage(boost::asio::io_context& ioService, const RequestGate::PassPtr& pass,
                const boost::shared_ptr<CollectionPaging>& paging, const std::string& pageTarget);
   // After a page has been read: the next page, the whole list, or the
   // list's one error.
   void continueList(boost::asio::io_context& ioService,
                     const boost::shared_ptr<CollectionPaging>& paging,
                     const core::Error& pageError, const std::string& nextToken);
   // The client limits of one page of a list.
   core::http::RequestLimits pageLimits() const;
   // True for an https URL, in any letter case: the token then travels
   // encrypted.
   bool usesTls() const;

   // The TLS context of an https URL (left empty otherwise); a context that
   // cannot be made fails the initialisation.
   core::Error createTlsContext();

   static core::Error runToCompletion(boost::asio::io_context& ioService);

   // The client limits of an ordinary call, and of a watch with its timeout.
   core::http::RequestLimits callLimits() const;
   core::http::RequestLimits watchLimits(const boost::optional<uint32_t>& timeoutSeconds) const;

   // A synchronous form: the operation with the handlers last, and the error
   // handler with the run's own failure when neither handler has run (an
   // interrupted run leaves the exchange unanswered).
   template<typename... Params, typename ResultHandler, typename... Args>
   void runSync(void (KubernetesApi::*operation)(boost::asio::io_context&, Params...),
                const ResultHandler& onResult, const ErrorHandler& onError, Args&&... args)
   {
      auto answered = std::make_shared<bool>(false);
      core::Error error = syncCall(operation, std::forward<Args>(args)...,
                                   ResultHandler([onResult, answered](const auto&... values) {
                                      *answered = true;
                                      onResult(values...);
                                   }),
                                   ErrorHandler([onError, answered](const core::Error& failure) {
                                      *answered = true;
                                      onError(failure);
                                   }));
      if (!error)
         return;
      if (!*answered)
         onError(error);
      // A stop that came once the call was answered is no failure of it:
      // the next call hears of it, refused.
      else if (!isInterruption(error))
         core::log::logError(error, ERROR_LOCATION);
   }

   core::Error beginSyncRun(boost::asio::io_context* pContext);
   static core::Error interruptedError(const core::ErrorLocation& location);
   static bool isInterruption(const core::Error& error);
   core::Error endSyncRun(const core::Error& runError);

   std::string namespacePath(const std::string& prefix, const std::string& rest) const;

   boost::asio::io_context& ioService_;
   const std::string apiUrl_;
   const std::string authToken_;
   const std::string namespaceName_;
   const bool verifySsl_;
   std::string certificateAuthority_;
   std::string protocol_;
   std::string host_;
   std::string port_;
   std::string path_;
   // The headers every request carries, made once: set with the URL by
   // initialize (the Host) and at construction (the token's), read-only
   // afterwards.
   std::string hostHeader_;
   const std::string authorizationHeader_;
   const uint32_t fetchLimit_;
   const std::string limitParameter_;
   // Set by initialize for an https URL; read-only afterwards.
   std::shared_ptr<core::http::TlsClientContext> tlsContext_;
   TimeLimits timeLimits_;
   ListLimits listLimits_;
   const std::shared_ptr<RequestGate> gate_;
   boost::mutex mutex_;

   // Guards the two members after it: the private context of the
   // synchronous call that runs now, and whether such calls were ended.
   boost::mutex syncMutex_;
   boost::asio::io_context* syncContext_ = nullptr;
   bool syncInterrupted_ = false;
};

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind

#endif
