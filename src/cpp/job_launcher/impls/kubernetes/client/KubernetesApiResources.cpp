/*
 * Reads, lists, creates and deletes Kubernetes objects over the REST API and reports each outcome
 * through handlers. A call builds its target, goes through admit for a place in the gate, creates
 * a client there and sends one request through exchange; the reply is parsed before the caller's
 * handlers see it. Lists go round through getCollectionImpl, getPage and continueList, one request
 * per page, with their state in a shared CollectionPaging. Deleting a whole job chains the Job,
 * its service and its pods in that order, each step started once the one before it is settled. The
 * Sync methods hand the same asynchronous ones to runSync.
 */
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

#include <core/http/IAsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/Util.hpp>

#include "client/DebugLog.hpp"
#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "objects/KubernetesServiceObject.hpp"
#include "client/KubernetesReplies.hpp"
#include "client/RequestNames.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Jobs belong to the batch API, while pods, services, events and nodes belong to the core one.
// namespacePath and buildUri complete these prefixes: "jobs" in the namespace tavrind ends up as
// /apis/batch/v1/namespaces/tavrind/jobs.
const char* const kBatchApi = "apis/batch/v1";
const char* const kCoreApi = "api/v1";

// A Job deletion whose precondition named the job's uid, answered 409: a Job
// of that name is another one by now, and the job's own is gone.
bool metAnotherJobOfItsName(const std::string& uid, const core::Error& error)
{
   // Without a uid the deletion carried no precondition, so a 409 says nothing about another Job
   // and has to stay an error.
   return !uid.empty() && isConflict(error);
}
const char* const kAnotherJobOfItsName =
   "a Job of that name now is another one, which is left alone";

// Text from the server as one path segment or query value.
std::string encoded(const std::string& text)
{
   // Callers pass a single name, value or token and never a target that is already put together,
   // whose own separators have to stay as they are.
   return core::http::util::percentEncode(text);
}

// A job's pods by the uid of its Kubernetes job when it is known: the name
// may be another Job's by now.
std::string jobPodsQuery(const std::string& jobName, const std::string& uid)
{
   if (!uid.empty())
      return std::string("pods?labelSelector=") + kControllerUidLabel + "=" + encoded(uid);
   // For a job named sim-1 this gives pods?labelSelector=job-name=sim-1. The selector also matches
   // the pods of a later Job that took the same name, so a caller that knows the uid should pass
   // it.
   return "pods?labelSelector=job-name=" + encoded(jobName);
}

Reply replyOf(const core::http::Response& response)
{
   return Reply{response.statusCode(), response.statusMessage(), response.body()};
}

void debugLogReply(const char* kind, const std::string& target, const Reply& reply)
{
   // The text is put together inside the lambda, so that debugLogIfEnabled can skip that work,
   // which grows with the body, when nothing is to be logged.
   debugLogIfEnabled([&]() {
      return std::string("Received ") + kind + " response from " + target + ": " +
             dumpedText(reply.statusMessage) + " - " + dumpedText(reply.body);
   });
}

// Gives the call's place in the gate back once its outcome is there (the
// client has closed its connection by then), before the outcome is handled.
void releasePass(const RequestGate::PassPtr& pass)
{
   // A call on a private context gets an empty pass from admit, as it never entered the gate, and
   // has nothing to give back.
   if (pass)
      pass->release();
}

// Sends one request without a chunk handler; the reply goes to onReply.
void exchange(const RequestGate::PassPtr& pass,
              const std::shared_ptr<core::http::IAsyncClient>& client, const std::string& method,
              const std::string& target, const boost::function<void(const Reply&)>& onReply,
              const KubernetesApi::ErrorHandler& onError)
{
   // The caller must have finished the client by now: limits, body and connect handler have to be
   // in place before execute starts the call.
   client->request().setMethod(method);
   client->request().setUri(target);
   // Both handlers hold the pass, so the place stays taken for as long as the request runs.
   // Releasing it before the outcome is handled means that a call started by that handler, such as
   // the next step of a deletion, does not wait for the place of the call it follows.
   client->execute(
      [pass, onReply](const core::http::Response& response) {
         releasePass(pass);
         onReply(replyOf(response));
      },
      [pass, onError](const core::Error& error) {
         releasePass(pass);
         onError(error);
      });
}

// The target with an equality label selector for the plugin's own key and
// the value, encoded as the job-name selectors' values are.
std::string labelSelected(const std::string& target, const std::string& key,
                          const std::string& value)
{
   // The key goes out as it is, so it must not hold characters that have a meaning in a query. A
   // key app with the value web adds labelSelector=app=web.
   return core::http::util::addQueryParam(target, "labelSelector=" + key + "=" + encoded(value));
}

// "jobs list at /apis/batch/v1/namespaces/tavrind/jobs": the resource is
// the target's last path segment.
std::string describeList(const std::string& target)
{
   // Without a query, find gives npos and substr keeps the whole target. For
   // /api/v1/namespaces/n/pods?limit=5 the path ends at pods, and the result is "pods list at "
   // followed by the full target, query included.
   const std::string path = target.substr(0, target.find('?'));
   return path.substr(path.rfind('/') + 1) + " list at " + target;
}

std::string sizeText(std::uint64_t bytes)
{
   // A limit of 2 * 1024 * 1024 bytes reads as 2 MiB; one byte more is no whole number of
   // mebibytes and is given in bytes, so that the text never rounds the limit.
   const std::uint64_t mebibyte = std::uint64_t{1024} * 1024;
   if (bytes % mebibyte == 0)
      return core::safe_convert::numberToString(bytes / mebibyte, true) + " MiB";
   return core::safe_convert::numberToString(bytes, true) + " bytes";
}

// What a page over the page limit reports; fetch-limit is how an operator
// makes the pages smaller.
std::string pageSizeFailure(const std::string& target, std::uint64_t limit, uint32_t fetchLimit)
{
   return "A page of the " + describeList(target) + " is larger than the page limit of " +
          sizeText(limit) + "; a smaller fetch-limit (now " +
          core::safe_convert::numberToString(fetchLimit, true) + ") makes smaller pages";
}

} // anonymous namespace

typedef boost::asio::executor_work_guard<boost::asio::io_context::executor_type> WorkGuard;

// What the pages of one list share; released with the last page's handler.
struct KubernetesApi::CollectionPaging
{
   CollectionPaging(const boost::shared_ptr<KubernetesApi>& api, boost::asio::io_context& ioService,
                    const Order& order, const std::string& target, const GetListHandler& onResult,
                    const ErrorHandler& onError, const GetPageHandler& onPage)
      : api(api), work(ioService.get_executor()), order(order), target(target), onResult(onResult),
        onError(onError), onPage(onPage)
   {}

   // Keeps the KubernetesApi alive from page to page: the handlers of a page capture the paging
   // object, and continueList is called through this pointer.
   boost::shared_ptr<KubernetesApi> api;
   // Keeps a private context's run going until the last page is handled.
   WorkGuard work;
   // The first page's; the later ones follow it up.
   const Order order;
   // The list's own target without the page parameters, which getCollectionImpl adds afresh for
   // each page. The failure messages name the list by it too.
   const std::string target;
   // Called once, after the last page, and not at all when the list fails.
   const GetListHandler onResult;
   const ErrorHandler onError;
   // When set, each page's items go here and are not gathered.
   const GetPageHandler onPage;
   // Without onPage this grows from page to page until the list ends; with onPage it holds one
   // page at a time.
   core::json::Array items;
   // Every page of a list is read at the first page's version.
   std::string resourceVersion;
   // The pages asked for so far, and the continue tokens given so far.
   std::size_t pages = 0;
   // Holds the tokens of the whole list and not just the last one, so that a cycle over several
   // pages is noticed as well as a token repeated at once.
   std::unordered_set<std::string> continueTokens;
};

// Has the shape that runSync needs, with the context first and the handlers last. The default
// Order has no effect on a private context, since admit starts such a call without asking the
// gate.
void KubernetesApi::getResourceImpl(boost::asio::io_context& ioService, const std::string& target,
                                    const GetResourceHandler& onResult, const ErrorHandler& onError)
{
   getResourceIn(ioService, Order(), target, onResult, onError);
}

void KubernetesApi::getResourceIn(boost::asio::io_context& ioService, const Order& order,
                                  const std::string& target, const GetResourceHandler& onResult,
                                  const ErrorHandler& onError)
{
   // The client is created inside the callback, so a call that waits in the gate holds its target
   // and handlers but no connection yet.
   admit(
      ioService, order,
      [this, &ioService, target, onResult, onError](const RequestGate::PassPtr& pass) {
         exchange(
            pass, createClient(ioService), "GET", target,
            [target, onResult, onError](const Reply& reply) {
               debugLogReply("get resource", target, reply);
               core::json::Object object;
               // An answer that arrived can still be a failure, such as an error status.
               // readResourceReply turns it into an error, so onError hears of refused requests as
               // well as of those that got no answer.
               core::Error error = readResourceReply(reply, target, object);
               if (error)
                  onError(error);
               else
                  onResult(object);
            },
            onError);
      },
      onError);
}

void KubernetesApi::getResource(const std::string& target, const GetResourceHandler& onResult,
                                const ErrorHandler& onError, const Order& order)
{
   getResourceIn(ioService_, order, target, onResult, onError);
}

void KubernetesApi::getJob(const std::string& jobName, const GetResourceHandler& onResult,
                           const ErrorHandler& onError, const Order& order)
{
   // acceptRequestName gets the context and onError so that it can report a name it refuses. All
   // that is left to do here in that case is to send nothing.
   if (acceptRequestName(ioService_, "job", jobName, onError))
      getResource(buildUri(namespacePath(kBatchApi, "jobs/" + encoded(jobName))), onResult, onError,
                  order);
}

void KubernetesApi::getService(const std::string& serviceName, const GetResourceHandler& onResult,
                               const ErrorHandler& onError)
{
   if (acceptRequestName(ioService_, "service", serviceName, onError))
      getResource(buildUri(namespacePath(kCoreApi, "services/" + encoded(serviceName))), onResult,
                  onError);
}

// Pod metrics are served by the separate metrics.k8s.io API, which a cluster has only when a
// provider such as metrics-server is installed. Without one the call ends in onError while the
// other calls work as usual.
void KubernetesApi::getPodMetrics(const std::string& podName, const GetResourceHandler& onResult,
                                  const ErrorHandler& onError)
{
   if (acceptRequestName(ioService_, "pod", podName, onError))
      getResource(
         buildUri(namespacePath("apis/metrics.k8s.io/v1beta1", "pods/" + encoded(podName))),
         onResult, onError);
}

// Leaves out the list's resource version, for callers that need the items alone.
void KubernetesApi::getCollection(boost::asio::io_context& ioService, const std::string& target,
                                  const GetCollectionHandler& onResult, const ErrorHandler& onError)
{
   getList(
      ioService, target,
      [onResult](const core::json::Array& items, const std::string&) { onResult(items); }, onError);
}

void KubernetesApi::getList(boost::asio::io_context& ioService, const std::string& target,
                            const GetListHandler& onResult, const ErrorHandler& onError)
{
   // An empty page handler tests as false in continueList, which then gathers the items for
   // onResult.
   getListByPage(ioService, target, GetPageHandler(), onResult, onError);
}

// With onPage set, each page's items go to it as they arrive, and onResult follows with an empty
// array and the list's version. A caller that passes onPage must therefore take the items there
// and use onResult as the sign that the list is complete.
void KubernetesApi::getListByPage(boost::asio::io_context& ioService, const std::string& target,
                                  const GetPageHandler& onPage, const GetListHandler& onResult,
                                  const ErrorHandler& onError)
{
   getListIn(ioService, Order(), target, onPage, onResult, onError);
}

void KubernetesApi::getListIn(boost::asio::io_context& ioService, const Order& order,
                              const std::string& target, const GetPageHandler& onPage,
                              const GetListHandler& onResult, const ErrorHandler& onError)
{
   // shared_from_this requires that a shared pointer already owns this object, so no list can be
   // started from its constructor. The empty token passed below stands for the first page.
   boost::shared_ptr<CollectionPaging> paging = boost::make_shared<CollectionPaging>(
      shared_from_this(), ioService, order, target, onResult, onError, onPage);
   getCollectionImpl(ioService, paging, std::string());
}

void KubernetesApi::getCollection(const std::string& target, const GetCollectionHandler& onResult,
                                  const ErrorHandler& onError, const Order& order)
{
   getListIn(
      ioService_, order, target, GetPageHandler(),
      [onResult](const core::json::Array& items, const std::string&) { onResult(items); }, onError);
}

core::http::RequestLimits KubernetesApi::pageLimits() const
{
   // A page has the time limits of any other call and a cap on its body as well. Going over the
   // cap reaches getPage's error handler as EMSGSIZE.
   core::http::RequestLimits limits = callLimits();
   limits.maxBodySize = listLimits_.pageBodySize;
   return limits;
}

void KubernetesApi::getCollectionImpl(boost::asio::io_context& ioService,
                                      const boost::shared_ptr<CollectionPaging>& paging,
                                      const std::string& continueToken)
{
   // Every page asks for the list's own target: the previous page's query is
   // never repeated, and the token goes out as the server gave it, encoded
   // as a query value so that none of its bytes can end the request line.
   std::string pageTarget = core::http::util::addQueryParam(paging->target, limitParameter_);
   if (!continueToken.empty())
      pageTarget =
         core::http::util::addQueryParam(pageTarget, "continue=" + encoded(continueToken));

   // Counted before the page is asked for, so in continueList the count is the number of the page
   // just read, starting at 1.
   ++paging->pages;
   // Each later page is derived from the first page's order and not from that of the page before
   // it, so the order does not drift as the list grows.
   const Order order =
      continueToken.empty() ? paging->order : RequestGate::followUpOf(paging->order);
   // Both handlers capture the paging object, which keeps its work guard and the KubernetesApi in
   // place while the page waits in the gate.
   admit(
      ioService, order,
      [this, &ioService, paging, pageTarget](const RequestGate::PassPtr& pass) {
         getPage(ioService, pass, paging, pageTarget);
      },
      [paging](const core::Error& error) { paging->onError(error); });
}

void KubernetesApi::getPage(boost::asio::io_context& ioService, const RequestGate::PassPtr& pass,
                            const boost::shared_ptr<CollectionPaging>& paging,
                            const std::string& pageTarget)
{
   std::shared_ptr<core::http::IAsyncClient> client = createClient(ioService);
   // Takes the place of the limits that createClient has set, which have no cap on the body.
   client->setLimits(pageLimits());
   const std::string pageFailure =
      pageSizeFailure(paging->target, listLimits_.pageBodySize, fetchLimit_);
   exchange(
      pass, client, "GET", pageTarget,
      [&ioService, paging, pageTarget](const Reply& reply) {
         debugLogReply("get collection", pageTarget, reply);
         std::string nextToken;
         std::string pageVersion;
         core::Error error =
            readCollectionPage(reply, pageTarget, paging->items, nextToken, &pageVersion);
         // The first version given is kept and goes to onResult with the items. Kubernetes accepts
         // it as the starting point of a watch, so changes made after the list was read can be
         // followed without a gap.
         if (!error && paging->resourceVersion.empty())
            paging->resourceVersion = pageVersion;
         // The page's text belongs to its client, which goes once this
         // handler has returned: the list goes on after that, so that no
         // page's text is kept while the next one is read or the whole list
         // is handled.
         boost::asio::post(ioService, [&ioService, paging, error, nextToken]() {
            // The error and the token travel as copies, since the reply and the locals of the
            // handler above are gone when this runs.
            paging->api->continueList(ioService, paging, error, nextToken);
         });
      },
      [paging, pageFailure](const core::Error& error) {
         // The client reports a body over maxBodySize as EMSGSIZE of the system category. The
         // category is checked too, because error numbers are unique only within one. The caller
         // gets the text about fetch-limit with the client's error as its cause; other errors go
         // through noAnswerError.
         if (error.getCode() == EMSGSIZE && error.getName() == "system")
            paging->onError(core::systemError(EMSGSIZE, pageFailure, error, ERROR_LOCATION));
         else
            paging->onError(noAnswerError(error));
      });
}

void KubernetesApi::continueList(boost::asio::io_context& ioService,
                                 const boost::shared_ptr<CollectionPaging>& paging,
                                 const core::Error& pageError, const std::string& nextToken)
{
   // One failed page fails the whole list. Items gathered so far are dropped, but pages already
   // given to onPage cannot be taken back, so such a caller must be ready for a list that breaks
   // off.
   if (pageError)
   {
      paging->onError(pageError);
      return;
   }
   // This comes before the look at the token, so the last page passes through onPage too. A list
   // of three pages calls onPage three times and then onResult once.
   if (paging->onPage)
   {
      paging->onPage(paging->items);
      // Without this the next page would be added to the items that onPage has already had, and
      // they would be handed over twice.
      paging->items = core::json::Array();
   }
   if (nextToken.empty())
   {
      paging->onResult(paging->items, paging->resourceVersion);
      return;
   }

   // A server that hands out continue tokens for ever, or one seen before,
   // would keep the list (and the start-up that waits for it) going without
   // end.
   const std::string pages = core::safe_convert::numberToString(paging->pages, true);
   // Checked after a page that still gave a token. With a limit of 3, a third page without a token
   // completes the list, while a third page with one fails it and no fourth is asked for.
   if (paging->pages >= listLimits_.pages)
   {
      paging->onError(protocolError("The " + describeList(paging->target) + " did not end within " +
                                       pages + " pages: each of them gave a continue token",
                                    ERROR_LOCATION));
      return;
   }
   // insert reports false in second when the token is already in the set. With the tokens a, b, a
   // the third page ends the list with an error instead of reading the second page again.
   if (!paging->continueTokens.insert(nextToken).second)
   {
      paging->onError(protocolError("The " + describeList(paging->target) + " does not end: page " +
                                       pages + " gave a continue token that an earlier page gave",
                                    ERROR_LOCATION));
      return;
   }
   // This does not deepen the stack from page to page, as continueList is run from a posted
   // handler each time.
   getCollectionImpl(ioService, paging, nextToken);
}

// Nodes belong to the cluster and not to a namespace, so the path is built without namespacePath.
void KubernetesApi::getNodes(const GetCollectionHandler& onResult, const ErrorHandler& onError)
{
   getCollection(buildUri(std::string(kCoreApi) + "/nodes"), onResult, onError);
}

// The methods with Async in their names run on the shared context and so pass through the gate.
// getJobs, getServices and getPods further down go through runSync instead.
void KubernetesApi::getJobsAsync(const GetCollectionHandler& onResult, const ErrorHandler& onError)
{
   getCollection(buildUri(namespacePath(kBatchApi, "jobs")), onResult, onError);
}

void KubernetesApi::getPodsAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                                 const GetPageHandler& onPage)
{
   getListByPage(ioService_, buildUri(namespacePath(kCoreApi, "pods")), onPage, onResult, onError);
}

void KubernetesApi::getEventsAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                                   const GetPageHandler& onPage)
{
   getListByPage(ioService_, buildUri(namespacePath(kCoreApi, "events")), onPage, onResult,
                 onError);
}

void KubernetesApi::getServicesAsync(const GetListHandler& onResult, const ErrorHandler& onError,
                                     const GetPageHandler& onPage)
{
   getListByPage(ioService_, buildUri(namespacePath(kCoreApi, "services")), onPage, onResult,
                 onError);
}

void KubernetesApi::getJobPods(const std::string& jobName, const GetCollectionHandler& onResult,
                               const ErrorHandler& onError, const Order& order,
                               const std::string& uid)
{
   // The name is checked even when the uid alone selects the pods, so a bad name fails the same
   // way with and without a uid.
   if (acceptRequestName(ioService_, "job", jobName, onError))
      getCollection(buildUri(namespacePath(kCoreApi, jobPodsQuery(jobName, uid))), onResult,
                    onError, order);
}

void KubernetesApi::getJobServiceImpl(boost::asio::io_context& ioService,
                                      const std::string& jobName,
                                      const GetResourceHandler& onResult,
                                      const ErrorHandler& onError)
{
   getJobServiceIn(ioService, Order(), jobName, onResult, onError);
}

void KubernetesApi::getJobServiceIn(boost::asio::io_context& ioService, const Order& order,
                                    const std::string& jobName, const GetResourceHandler& onResult,
                                    const ErrorHandler& onError)
{
   // Uses the context of this call and not ioService_, because a synchronous call runs on another
   // one and a refusal has to be reported there.
   if (!acceptRequestName(ioService, "job", jobName, onError))
      return;
   getListIn(
      ioService, order,
      buildUri(namespacePath(kCoreApi, "services?labelSelector=job-name=" + encoded(jobName))),
      GetPageHandler(),
      [onResult](const core::json::Array& services, const std::string&) {
         // A job without a service is no error: the caller gets an empty object and has to test
         // for it, as deleteJobService does. When several services carry the label, the first one
         // is taken.
         if (services.isEmpty())
            onResult(core::json::Object());
         else
            onResult(services.getFront().getObject());
      },
      onError);
}

void KubernetesApi::getJobService(const std::string& jobName, const GetResourceHandler& onResult,
                                  const ErrorHandler& onError, const Order& order)
{
   getJobServiceIn(ioService_, order, jobName, onResult, onError);
}

void KubernetesApi::createResourceImpl(boost::asio::io_context& ioService,
                                       const std::string& target, const core::json::Object& object,
                                       const CreateResourceHandler& onResult,
                                       const ErrorHandler& onError)
{
   postObject(ioService, target, object, callLimits(), onResult, onError);
}

void KubernetesApi::postObject(boost::asio::io_context& ioService, const std::string& target,
                               const core::json::Object& object,
                               const core::http::RequestLimits& limits,
                               const CreateResourceHandler& onResult, const ErrorHandler& onError)
{
   // The body is written out once, when the call starts.
   auto body = std::make_shared<const std::string>(object.write());
   // The lambda holds the body through a shared pointer, so copies of the lambda on its way
   // through the gate share one text. The limits are held by value, as the caller's may be gone
   // when the call starts.
   admit(
      ioService, Order(),
      [this, &ioService, target, body, limits, onResult,
       onError](const RequestGate::PassPtr& pass) {
         std::shared_ptr<core::http::IAsyncClient> client = createClient(ioService);
         // Replaces the limits from createClient, since createJob allows its own time for the
         // answer.
         client->setLimits(limits);
         client->request().setBody(*body);
         // Once the whole request is written, the server may have created
         // the object even when its answer never arrives, is cut, or is an
         // error the server sends while the write may still complete.
         auto written = std::make_shared<std::atomic<bool>>(false);
         // The flag is shared because this handler and the error handler below may both run after
         // the function that made it has returned, and it is atomic so that they may do so on
         // different threads.
         client->setConnectHandler([written]() { *written = true; });
         exchange(
            pass, client, "POST", target,
            [target, onResult, onError](const Reply& reply) {
               debugLogReply("post resource", target, reply);
               core::json::Object created;
               core::Error error = readCreateReply(reply, target, created);
               if (!error)
               {
                  onResult(created);
                  return;
               }
               // Some error answers do not rule out that the object was created. The mark lets a
               // caller tell these, through isAnswerLost, from a plain refusal, after which
               // nothing exists on the server.
               if (mayHaveTakenEffect(reply))
                  markAnswerLost(error);
               onError(error);
            },
            [written, onError](const core::Error& error) {
               // The request was not written in full, so there is no creation to be unsure about
               // and the error goes on unmarked.
               if (!*written)
               {
                  onError(error);
                  return;
               }
               core::Error lost = error;
               markAnswerLost(lost);
               onError(lost);
            });
      },
      onError);
}

void KubernetesApi::createResource(const std::string& target, const core::json::Object& object,
                                   const CreateResourceHandler& onResult,
                                   const ErrorHandler& onError)
{
   createResourceImpl(ioService_, target, object, onResult, onError);
}

void KubernetesApi::createJob(const core::json::Object& job, const CreateResourceHandler& onResult,
                              const ErrorHandler& onError)
{
   core::http::RequestLimits limits = callLimits();
   // Only the time for the answer differs from other calls. This is why the method goes to
   // postObject directly and not through createResource, which uses callLimits unchanged.
   limits.response = timeLimits_.creationAnswer;
   postObject(ioService_, buildUri(namespacePath(kBatchApi, "jobs")), job, limits, onResult,
              onError);
}

void KubernetesApi::getJobsByLabel(const std::string& key, const std::string& value,
                                   const GetCollectionHandler& onResult,
                                   const ErrorHandler& onError)
{
   getCollection(labelSelected(buildUri(namespacePath(kBatchApi, "jobs")), key, value), onResult,
                 onError);
}

// A DELETE on the collection removes the matching Jobs in a single request. The label selector is
// what bounds it: without it the request would cover every Job in the namespace.
void KubernetesApi::deleteJobsByLabel(const std::string& key, const std::string& value,
                                      const DeleteHandler& onDeleted, const ErrorHandler& onError)
{
   // In the background, as the deletion of one job by the launcher: the
   // Job controller then removes the pods.
   deleteResource(core::http::util::addQueryParam(
                     labelSelected(buildUri(namespacePath(kBatchApi, "jobs")), key, value),
                     "propagationPolicy=Background"),
                  onDeleted, onError);
}

void KubernetesApi::createService(const core::json::Object& service,
                                  const CreateResourceHandler& onResult,
                                  const ErrorHandler& onError)
{
   createResource(buildUri(namespacePath(kCoreApi, "services")), service, onResult, onError);
}

void KubernetesApi::deleteResourceImpl(boost::asio::io_context& ioService,
                                       const std::string& target, const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError)
{
   deleteResourceIn(ioService, Order(), target, std::string(), callLimits(), onDeleted, onError);
}

void KubernetesApi::deleteResourceIn(boost::asio::io_context& ioService, const Order& order,
                                     const std::string& target, const std::string& options,
                                     const core::http::RequestLimits& limits,
                                     const DeleteHandler& onDeleted, const ErrorHandler& onError)
{
   admit(
      ioService, order,
      [this, &ioService, target, options, limits, onDeleted,
       onError](const RequestGate::PassPtr& pass) {
         std::shared_ptr<core::http::IAsyncClient> client = createClient(ioService);
         client->setLimits(limits);
         // A deletion without options sends no body. Pod and service deletions are of this kind
         // and carry their grace period in the target's query instead.
         if (!options.empty())
            client->request().setBody(options);
         // Once the whole request is written, the server may have carried the
         // deletion out even when its answer never arrives or is an error it
         // sends while the write may still complete.
         auto written = std::make_shared<std::atomic<bool>>(false);
         client->setConnectHandler([written]() { *written = true; });
         exchange(
            pass, client, "DELETE", target,
            [target, onDeleted, onError](const Reply& reply) {
               debugLogReply("delete resource", target, reply);
               core::Error error = checkDeleteReply(reply, target);
               if (!error)
               {
                  onDeleted();
                  return;
               }
               if (mayHaveTakenEffect(reply))
                  markAnswerLost(error);
               onError(error);
            },
            [written, onError](const core::Error& error) {
               core::Error failure = error;
               // The mark decides what happens next in fullyDeleteJob, which sends a Job deletion
               // again when its answer was lost but takes an unmarked error as final, except for a
               // conflict over the uid.
               if (*written)
                  markAnswerLost(failure);
               onError(failure);
            });
      },
      onError);
}

void KubernetesApi::deleteResource(const std::string& target, const DeleteHandler& onDeleted,
                                   const ErrorHandler& onError, const Order& order)
{
   deleteResourceIn(ioService_, order, target, std::string(), callLimits(), onDeleted, onError);
}

void KubernetesApi::deleteJob(const std::string& jobName, const DeleteHandler& onDeleted,
                              const ErrorHandler& onError, const Order& order,
                              const std::string& uid)
{
   if (!acceptRequestName(ioService_, "job", jobName, onError))
      return;
   core::json::Object deleteOptions;
   deleteOptions["kind"] = "DeleteOptions";
   deleteOptions["apiVersion"] = "v1";
   // For batch/v1 Jobs the server's default orphans the pods: a pod
   // deletion of the plugin's own that fails, or that never comes, would
   // leave them running.
   deleteOptions["propagationPolicy"] = "Background";
   if (!uid.empty())
   {
      // With this precondition the server deletes the Job only while its uid is still the given
      // one, and answers 409 otherwise. A newer Job under the same name is thus left alone, and
      // metAnotherJobOfItsName recognises the answer.
      core::json::Object preconditions;
      preconditions["uid"] = uid;
      deleteOptions["preconditions"] = preconditions;
   }
   core::http::RequestLimits limits = callLimits();
   // The deletion of a Job has an answer limit of its own; the other limits stay those of any
   // call.
   limits.response = timeLimits_.jobDeletionAnswer;
   deleteResourceIn(ioService_, order,
                    buildUri(namespacePath(kBatchApi, "jobs/" + encoded(jobName))),
                    deleteOptions.write(), limits, onDeleted, onError);
}

void KubernetesApi::deletePod(const std::string& podName, const DeleteHandler& onDeleted,
                              const ErrorHandler& onError, const Order& order)
{
   // A grace period of 0 has the server remove the pod at once instead of waiting for its
   // containers to stop. The query is added after the name is encoded, so that its question mark
   // stays a separator.
   if (acceptRequestName(ioService_, "pod", podName, onError))
      deleteResource(
         buildUri(namespacePath(kCoreApi, "pods/" + encoded(podName) + "?gracePeriodSeconds=0")),
         onDeleted, onError, order);
}

void KubernetesApi::deleteService(const std::string& serviceName, const DeleteHandler& onDeleted,
                                  const ErrorHandler& onError, const Order& order)
{
   if (acceptRequestName(ioService_, "service", serviceName, onError))
      deleteResource(buildUri(namespacePath(kCoreApi, "services/" + encoded(serviceName) +
                                                         "?gracePeriodSeconds=0")),
                     onDeleted, onError, order);
}

// The Job has to go first: as long as it exists, its controller may start new pods in place of
// deleted ones. A failure that is not settled below ends the chain and goes to onError, and the
// later steps are not tried. onJobGone and onPodsRead may be empty.
void KubernetesApi::fullyDeleteJob(const std::string& jobName, const DeleteHandler& onComplete,
                                   const ErrorHandler& onError, const Order& order,
                                   const std::string& uid, const DeleteHandler& onJobGone,
                                   const GetCollectionHandler& onPodsRead)
{
   KubernetesApi* self = this;
   // The deletion of the Job keeps the caller's order, and the steps after it enter the gate as
   // its follow-ups.
   const Order next = RequestGate::followUpOf(order);
   // What the Kubernetes job owns besides its Job, once the Job is gone.
   const DeleteHandler deleteOwned = [self, jobName, uid, onComplete, onError, next, onJobGone,
                                      onPodsRead]() {
      // Runs before the service and the pods are touched, however the end of the Job was
      // established: by a plain success, by a deletion sent again, or by a 409 that shows another
      // Job under the name.
      if (onJobGone)
         onJobGone();
      self->deleteJobService(
         jobName,
         [self, jobName, uid, onComplete, onError, next, onPodsRead]() {
            self->deleteJobPods(jobName, onComplete, onError, next, uid, onPodsRead);
         },
         onError, next, uid);
   };
   deleteJob(
      jobName, deleteOwned,
      [self, jobName, uid, deleteOwned, onError, order](const core::Error& error) {
         // Failures part three ways here. A lost answer is settled by sending the deletion again,
         // a 409 with a known uid counts as success, and anything else stops with the service and
         // pods left in place.
         if (isAnswerLost(error))
         {
            self->settleJobDeletion(jobName, uid, error, deleteOwned, onError, order);
            return;
         }
         if (!metAnotherJobOfItsName(uid, error))
         {
            onError(error);
            return;
         }
         core::log::logInfoMessage("Job " + jobName + " is gone: " + kAnotherJobOfItsName);
         deleteOwned();
      },
      order, uid);
}

// Sends the deletion once more and no further: the handlers below do not come back here, so a
// second lost answer ends in onError.
void KubernetesApi::settleJobDeletion(const std::string& jobName, const std::string& uid,
                                      const core::Error& lost, const DeleteHandler& taken,
                                      const ErrorHandler& onError, const Order& order)
{
   // One read right after the answer may come before the server's write:
   // the deletion is sent again instead, which the server judges against
   // the Job as it is by then.
   debugLogIfEnabled([&]() {
      return "The answer to the deletion of job " + jobName + " was lost (" + lost.getSummary() +
             "): the deletion is sent again";
   });
   const std::string lostText = "the answer to its deletion was lost (" + lost.getSummary() + ")";
   deleteJob(
      jobName,
      [jobName, lostText, taken]() {
         core::log::logInfoMessage("Job " + jobName + " is gone or being deleted: " + lostText +
                                   ", and the deletion sent again was answered as done");
         taken();
      },
      [jobName, uid, lost, lostText, taken, onError](const core::Error& error) {
         // Say the first deletion removed the Job with uid A and a new Job with uid B has since
         // taken the name. The repeated deletion, still asking for A, is answered 409, which
         // proves that A is gone, and the chain goes on to A's service and pods.
         if (metAnotherJobOfItsName(uid, error))
         {
            core::log::logInfoMessage("Job " + jobName + " is gone: " + lostText + ", and " +
                                      kAnotherJobOfItsName);
            taken();
            return;
         }
         // Still marked as lost: the first deletion may yet be carried out.
         core::Error unsettled = lost;
         // The second failure is added as text only, so the code and the other properties the
         // caller sees are those of the first error.
         unsettled.addOrUpdateProperty("description", lost.getProperty("description") +
                                                         "; sent again, the deletion failed too (" +
                                                         error.getSummary() + ")");
         onError(unsettled);
      },
      RequestGate::followUpOf(order), uid);
}

void KubernetesApi::deleteJobService(const std::string& jobName, const DeleteHandler& onComplete,
                                     const ErrorHandler& onError, const Order& order,
                                     const std::string& uid)
{
   // With a uid the service's name follows from it and no read is needed. Without one the service
   // has to be found by the job-name label first, which takes a second request.
   if (!uid.empty())
   {
      deleteService(jobServiceName(uid), onComplete, onError, order);
      return;
   }
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   const Order next = RequestGate::followUpOf(order);
   getJobService(
      jobName,
      [self, onComplete, onError, next](const core::json::Object& service) {
         // Nothing to delete counts as done; otherwise a job without a service would never get to
         // the deletion of its pods.
         if (service.isEmpty())
         {
            onComplete();
            return;
         }
         std::string name;
         core::Error error = getObjectName(service, &name);
         if (error)
            onError(error);
         else
            self->deleteService(name, onComplete, onError, next);
      },
      onError, order);
}

namespace {

// The pod deletions of one job run in parallel and meet here: the last
// success completes the whole, and only the first failure is reported, so
// that the caller hears of the deletion once.
struct PodDeletions
{
   // The count must not be zero, since completion comes from the last success and there would be
   // none. deleteJobPods handles an empty list before it makes one of these.
   PodDeletions(std::size_t count, const KubernetesApi::DeleteHandler& onComplete,
                const KubernetesApi::ErrorHandler& onError)
      : count(count), onComplete(onComplete), onError(onError)
   {}

   void succeeded()
   {
      // The atomic increment gives each success its own number, so exactly one of them meets the
      // count: with three pods they see 1, 2 and 3, and the third completes. A failed pod is never
      // counted, so after a failure the number stays below the count and onComplete does not run.
      if (++deleted == count)
         onComplete();
   }

   void failed(const core::Error& error)
   {
      // exchange returns the previous value, which is false for the first failure alone. Later
      // ones are logged, so they are not lost although the caller does not hear of them.
      if (failures.exchange(true))
         core::log::logError(error, ERROR_LOCATION);
      else
         onError(error);
   }

   const std::size_t count;
   const KubernetesApi::DeleteHandler onComplete;
   const KubernetesApi::ErrorHandler onError;
   std::atomic<std::size_t> deleted{0};
   std::atomic<bool> failures{false};
};

} // anonymous namespace

void KubernetesApi::deleteJobPods(const std::string& jobName, const DeleteHandler& onComplete,
                                  const ErrorHandler& onError, const Order& order,
                                  const std::string& uid, const GetCollectionHandler& onPodsRead)
{
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   const Order next = RequestGate::followUpOf(order);
   getJobPods(
      jobName,
      [self, onComplete, onError, next, onPodsRead](const core::json::Array& pods) {
         // Shows the pods before any of them is deleted, and also when there are none.
         if (onPodsRead)
            onPodsRead(pods);
         if (pods.isEmpty())
         {
            onComplete();
            return;
         }
         // Held by the handlers of the pod deletions, so it lasts until the last of them is gone.
         boost::shared_ptr<PodDeletions> deletions =
            boost::make_shared<PodDeletions>(pods.getSize(), onComplete, onError);
         for (const core::json::Value& pod : pods)
         {
            std::string name;
            core::Error error = getObjectName(pod.getObject(), &name);
            if (error)
            {
               // Ends the loop, but deletions already started go on and still report here. As this
               // pod never counts as deleted, they cannot bring about onComplete.
               deletions->failed(error);
               return;
            }
            // The loop does not wait for one deletion before it asks for the next; the gate
            // decides when each is sent.
            self->deletePod(
               name, [deletions]() { deletions->succeeded(); },
               [deletions](const core::Error& error) { deletions->failed(error); }, next);
         }
      },
      onError, order, uid);
}

void KubernetesApi::getCollectionSync(const std::string& target,
                                      const GetCollectionHandler& onResult,
                                      const ErrorHandler& onError)
{
   // runSync takes the method as a member pointer, then the handlers, then the method's own
   // arguments. getCollection is overloaded, and the one meant here is the overload that takes the
   // context first.
   runSync(&KubernetesApi::getCollection, onResult, onError, target);
}

void KubernetesApi::getListSync(const std::string& target, const GetListHandler& onResult,
                                const ErrorHandler& onError)
{
   runSync(&KubernetesApi::getList, onResult, onError, target);
}

void KubernetesApi::getJobs(const GetListHandler& onResult, const ErrorHandler& onError)
{
   // Uses getListSync and not getCollectionSync, so that onResult also gets the version at which
   // the list was read.
   getListSync(buildUri(namespacePath(kBatchApi, "jobs")), onResult, onError);
}

void KubernetesApi::getServices(const GetListHandler& onResult, const ErrorHandler& onError)
{
   getListSync(buildUri(namespacePath(kCoreApi, "services")), onResult, onError);
}

void KubernetesApi::getPods(const GetListHandler& onResult, const ErrorHandler& onError)
{
   getListSync(buildUri(namespacePath(kCoreApi, "pods")), onResult, onError);
}

void KubernetesApi::getJobPodsSync(const std::string& jobName, const GetCollectionHandler& onResult,
                                   const ErrorHandler& onError)
{
   // checkObjectName returns its error, so a bad name is reported directly, before this method
   // returns and without a context being run. The pods are selected by the job's name, as no uid
   // is given here.
   core::Error error = checkObjectName("job", jobName);
   if (error)
      onError(error);
   else
      getCollectionSync(buildUri(namespacePath(kCoreApi, jobPodsQuery(jobName, std::string()))),
                        onResult, onError);
}

void KubernetesApi::getResourceSync(const std::string& target, const GetResourceHandler& onResult,
                                    const ErrorHandler& onError)
{
   runSync(&KubernetesApi::getResourceImpl, onResult, onError, target);
}

void KubernetesApi::getJobServiceSync(const std::string& jobName,
                                      const GetResourceHandler& onResult,
                                      const ErrorHandler& onError)
{
   runSync(&KubernetesApi::getJobServiceImpl, onResult, onError, jobName);
}

void KubernetesApi::createResourceSync(const std::string& target, const core::json::Object& object,
                                       const CreateResourceHandler& onResult,
                                       const ErrorHandler& onError)
{
   runSync(&KubernetesApi::createResourceImpl, onResult, onError, target, object);
}

void KubernetesApi::deleteResourceSync(const std::string& target, const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError)
{
   // Goes out with no options and the usual limits, so whatever the deletion needs beyond that
   // must be in the target's query.
   runSync(&KubernetesApi::deleteResourceImpl, onDeleted, onError, target);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
