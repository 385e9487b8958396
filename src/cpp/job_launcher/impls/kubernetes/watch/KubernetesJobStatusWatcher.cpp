/*
 * Keeps jobs in step with the cluster through three long-running watches, for pods, events and
 * services. Each kind goes round the same loop: without a resource version it lists the current
 * objects and then opens a watch at the list's version; with one it opens the watch directly. Any
 * error drops the watch handle and starts a timer whose delay grows with the retries, after which
 * the loop begins again. Listed items are wrapped as ADDED events, so lists and streams pass
 * through the same handlers. mutex_ guards versions and handles, and callbacks hold the watcher
 * weakly.
 */
#include <job_launcher/impls/kubernetes/watch/KubernetesJobStatusWatcher.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/lock_guard.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/WeakHandler.hpp>
#include <shared_core/json/JsonReaders.hpp>
#include <shared_core/system/HeapMemory.hpp>

#include <core/StringUtils.hpp>
#include <core/http/Status.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/JobPruner.hpp>
#include <job_launcher/impls/JobStatusNotifier.hpp>
#include "objects/KubernetesJobObject.hpp"
#include <job_launcher/impls/kubernetes/watch/KubernetesJobRepository.hpp>
#include "client/KubernetesReplies.hpp"
#include "objects/KubernetesObjectReaders.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// Runs a step under the watcher's mutex in the guarded-block convention: a
// failure to take the mutex or an exception inside is logged, and the
// caller goes on after the step.
template<typename Step>
void underMutex(boost::mutex& mutex, const Step& step)
{
   // The most specific type is caught first: thread_resource_error is itself a std::exception, and
   // the later clause would otherwise take it and lose its error code.
   try
   {
      boost::lock_guard<boost::mutex> guard(mutex);
      step();
   }
   catch (const boost::thread_resource_error& e)
   {
      core::log::logError(core::Error(e.code(), ERROR_LOCATION), ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
}

// Each thread has its own engine, so no lock is needed. Seeding from random_device keeps separate
// processes from drawing the same delays and reconnecting in step. The result is at least 0 and
// below 1.
double threadRandomFraction()
{
   thread_local std::mt19937 engine{std::random_device()()};
   return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

} // anonymous namespace

// Takes an int so that a value outside the enumeration still gets a printable name.
std::string KubernetesJobStatusWatcher::watchTypeName(int type)
{
   switch (type)
   {
      case Pod:
         return "Pod";
      case Event:
         return "Event";
      case Service:
         return "Service";
      default:
         return "Unknown";
   }
}

KubernetesJobStatusWatcher::KubernetesJobStatusWatcher(
   const boost::shared_ptr<KubernetesJobRepository>& repository,
   const boost::shared_ptr<KubernetesApi>& kubernetesApi,
   const boost::shared_ptr<JobStatusNotifier>& notifier, const boost::shared_ptr<JobPruner>& pruner,
   uint32_t watchTimeoutSeconds)
   : repository_(repository), kubernetesApi_(kubernetesApi), notifier_(notifier), pruner_(pruner),
     watchTimeoutSeconds_(watchTimeoutSeconds),
     randomFraction_(threadRandomFraction), retryCounts_{{0}, {0}, {0}}, unanswered_{{false},
                                                                                     {false},
                                                                                     {false}},
     updateIdCounter_(0)
{}

// mutex_ is not taken: the last owner is gone by now, so a weak handler can no longer enter the
// watcher.
KubernetesJobStatusWatcher::~KubernetesJobStatusWatcher()
{
   watchHandles_[Service].reset();
   watchHandles_[Event].reset();
   watchHandles_[Pod].reset();
}

// Replaces the source of jitter, for example with a constant for predictable delays. Values
// outside 0 to 1 are clamped by jitteredDelay.
void KubernetesJobStatusWatcher::setRandomFraction(const RandomFraction& randomFraction)
{
   randomFraction_ = randomFraction;
}

void KubernetesJobStatusWatcher::setRefusedJobDeleter(
   const boost::shared_ptr<RefusedJobDeleter>& refusedJobs)
{
   refusedJobs_ = refusedJobs;
}

core::Error KubernetesJobStatusWatcher::initialize()
{
   return initialize(WatchStartState());
}

// The watcher must already be owned by a shared_ptr, since every path from here calls
// shared_from_this. Pods given with a version are treated as the last page of a finished list:
// they are applied, pods missing from them are handled, and the watch opens at that version.
// Without a version the pods are listed first.
core::Error KubernetesJobStatusWatcher::initialize(const WatchStartState& start)
{
   core::log::logDebugMessage("Initializing job status watcher...");
   // The rebuild has read every Service's ports already; its pods still have
   // to reach their jobs' statuses.
   if (start.podsVersion.empty())
      initPodWatch();
   else
      onListed(Pod, std::make_shared<ListedPods>(), start.pods, start.podsVersion);
   initEventWatch();
   // Must come before initServiceWatch: startWatch looks at the stored version, and finding one it
   // opens the watch without listing the services again.
   if (!start.servicesVersion.empty())
      setResourceVersion(start.servicesVersion, resourceVersions_[Service]);
   initServiceWatch();
   return core::Success();
}

void KubernetesJobStatusWatcher::initPodWatch()
{
   startWatch(Pod);
}

void KubernetesJobStatusWatcher::initEventWatch()
{
   startWatch(Event);
}

void KubernetesJobStatusWatcher::initServiceWatch()
{
   startWatch(Service);
}

// The table is indexed by the WatchType value, so its rows must stay in the order Pod, Event,
// Service, and a new type needs a row at its own index. Each row ties together the log texts, the
// client's watch and list calls and the handler for one object.
const KubernetesJobStatusWatcher::WatchKind& KubernetesJobStatusWatcher::watchKind(WatchType type)
{
   static const WatchKind kinds[] = {
      {"Starting pod watch...", "Listing pods before the pod watch...", "Pod",
       &KubernetesApi::watchPods, &KubernetesApi::getPodsAsync,
       &KubernetesJobStatusWatcher::onPodUpdate},
      {"Starting event watch...", "Listing events before the event watch...", "Event",
       &KubernetesApi::watchEvents, &KubernetesApi::getEventsAsync,
       &KubernetesJobStatusWatcher::onEvent},
      {"Starting service watch...", "Listing services before the service watch...", "Service",
       &KubernetesApi::watchServices, &KubernetesApi::getServicesAsync,
       &KubernetesJobStatusWatcher::onServiceUpdate},
   };
   return kinds[type];
}

void KubernetesJobStatusWatcher::startWatch(WatchType type)
{
   // A watch without a version would start from "now" and never hear of
   // what was deleted meanwhile: the list says what is left.
   if (getResourceVersion(type).empty())
      listThenWatch(type);
   else
      openWatch(type);
}

// A failed list goes to the same error handler as a failed watch, so it is retried with the same
// growing delay.
void KubernetesJobStatusWatcher::listThenWatch(WatchType type)
{
   core::log::logDebugMessage(watchKind(type).listMessage);
   // Shared by both handlers below: each page adds its pod names to the set, and the final
   // callback needs them all.
   const std::shared_ptr<ListedPods> listed = std::make_shared<ListedPods>();
   ((*kubernetesApi_).*watchKind(type).list)(
      core::weakHandler(shared_from_this(), &KubernetesJobStatusWatcher::onListed, type, listed),
      watchErrorHandler(type),
      core::weakHandler(shared_from_this(), &KubernetesJobStatusWatcher::onListPage, type, listed));
}

// Pages are applied as they arrive and need not be held until the list is complete. Pods that are
// gone cannot be told yet, since a later page may still name them.
void KubernetesJobStatusWatcher::onListPage(WatchType type,
                                            const std::shared_ptr<ListedPods>& listed,
                                            const core::json::Array& items)
{
   applyListItems(type, items, *listed);
}

// Receives the last items and the list's version. The retry count is left alone on purpose, as
// only a working stream clears it.
void KubernetesJobStatusWatcher::onListed(WatchType type, const std::shared_ptr<ListedPods>& listed,
                                          const core::json::Array& items,
                                          const std::string& version)
{
   unanswered_[type].store(false);
   applyListItems(type, items, *listed);
   // Runs only once the last items are in the set; with a partial set, pods of the pages still to
   // come would look as if they were gone.
   if (type == Pod)
      applyPodsGone(*listed, boost::posix_time::second_clock::universal_time());
   // Lists come again after every failed watch: what the last one left free
   // goes back, so that repeated lists do not keep each arena at its peak.
   // The release walks the whole heap: it runs on the trimming thread, not
   // on this I/O thread.
   core::system::releaseFreedMemorySoon();
   // A list without a version leaves the watch to start from "now", which
   // repeats the list's objects and changes nothing.
   setResourceVersion(version, resourceVersions_[type]);
   // Comes last, so that the stream's changes follow the state they build on, and the stream
   // starts at the version just stored.
   openWatch(type);
}

void KubernetesJobStatusWatcher::openWatch(WatchType type)
{
   const WatchKind& kind = watchKind(type);
   core::log::logDebugMessage(kind.startMessage);

   // A configured timeout of 0 leaves this empty, and the client is then given no timeout at all.
   boost::optional<uint32_t> timeout;
   if (watchTimeoutSeconds_ != 0)
      timeout = watchTimeoutSeconds_;

   const boost::shared_ptr<KubernetesJobStatusWatcher> self = shared_from_this();
   underMutex(mutex_, [&]() {
      // The member is read directly because getResourceVersion would lock mutex_ a second time,
      // and a boost::mutex is not recursive: the thread would block on itself.
      boost::optional<std::string> version;
      if (!resourceVersions_[type].empty())
         version = resourceVersions_[type];

      // The client never calls a handler before it has returned, so the
      // mutex may be held across the call.
      watchHandles_[type] = ((*kubernetesApi_).*kind.watch)(
         timeout, version,
         core::weakHandler(self, &KubernetesJobStatusWatcher::onWatchObject, kind.handler),
         watchErrorHandler(type));
   });
}

// The count goes up before the new attempt, so a further failure waits longer. It is not reset
// here or by a list that succeeds, only in acceptUpdate.
void KubernetesJobStatusWatcher::retryWatch(WatchType type)
{
   retryCounts_[type].fetch_add(1);
   startWatch(type);
}

// Applies a complete list in one call. It stores no version and opens no watch, so a running
// stream goes on undisturbed.
void KubernetesJobStatusWatcher::applyList(WatchType type, const core::json::Array& items,
                                           const boost::posix_time::ptime& listTime)
{
   ListedPods listed;
   applyListItems(type, items, listed);
   if (type == Pod)
      applyPodsGone(listed, listTime);
}

// Turns each item into the event a watch would send for a new object, so one handler per kind
// serves both sources. Handlers therefore see objects they already know as ADDED again after each
// new list. Origin::List keeps acceptUpdate from taking these for signs of a live stream.
void KubernetesJobStatusWatcher::applyListItems(WatchType type, const core::json::Array& items,
                                                ListedPods& listedPods)
{
   const WatchKind& kind = watchKind(type);
   for (const core::json::Value& item : items)
   {
      if (!item.isObject())
         continue; // a list page holds objects only
      core::json::Object event;
      event.insert("type", "ADDED");
      event.insert("object", item);
      core::json::Object object = event["object"].getObject();
      // Kubernetes leaves the kind out of the items of a list, while the object in a watch event
      // carries it.
      if (!object.hasMember("kind"))
         object.insert("kind", kind.itemKind);
      (this->*kind.handler)(event, nextUpdateId(), Origin::List);

      std::string podName;
      // getObjectName returns an error, so the negation means that the name was read. An item
      // without a readable name is not added to the set.
      if (type == Pod && !getObjectName(item.getObject(), &podName))
         listedPods.insert(podName);
   }
}

// One counter serves all three kinds, lists and streams alike, so ids can be compared across them:
// the larger id was handed out later.
uint64_t KubernetesJobStatusWatcher::nextUpdateId()
{
   return updateIdCounter_.fetch_add(1);
}

// A version that is missing, empty or unreadable leaves the stored one as it was, so a single odd
// object does not throw away the point to resume from.
void KubernetesJobStatusWatcher::setResourceVersion(const core::json::Object& metadata,
                                                    std::string& version)
{
   std::string value;
   core::Error error = core::json::readObject(metadata, "resourceVersion", std::string(), value);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return;
   }
   if (!value.empty())
      setResourceVersion(value, version);
}

// Stores the value even when it is empty. onListed depends on this: after a list without a
// version, an older one must not be used for the watch.
void KubernetesJobStatusWatcher::setResourceVersion(const std::string& value, std::string& version)
{
   underMutex(mutex_, [&]() { version = value; });
}

void KubernetesJobStatusWatcher::clearResourceVersion(std::string& version)
{
   underMutex(mutex_, [&]() { version.clear(); });
}

// Returns a copy taken under the mutex. If the mutex cannot be taken the copy stays empty, and
// startWatch then falls back to a list.
std::string KubernetesJobStatusWatcher::getResourceVersion(WatchType type)
{
   std::string version;
   underMutex(mutex_, [&]() { version = resourceVersions_[type]; });
   return version;
}

// Returns true only when the event was an ERROR; onError has then already dropped the watch and
// set the retry timer, and the caller must not process the event further. Kubernetes reports an
// expired version this way, inside an open stream, and not only as an HTTP status.
bool KubernetesJobStatusWatcher::handleWatchError(const core::json::Object& event, WatchType type)
{
   // Only an error event's object is read here: reading it takes a copy,
   // and every other event's object is read again by its handler, which
   // also reports one that cannot be read.
   std::string eventType;
   core::Error error = core::json::readObject(event, "type", eventType);
   if (!error && eventType != "ERROR")
      return false;
   core::json::Object object;
   if (!error)
      error = core::json::readObject(event, "object", object);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return false;
   }

   bool forget = true;
   bool logAsError = true;
   std::string message;
   int code = 0;
   // A status that cannot be read is logged, but it still ends in onError below: an ERROR event
   // restarts the watch whatever its object holds.
   error = core::json::readObject(object, "message", message, "code", code);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
   }
   else if (code == core::http::status::Gone)
   {
      // The server no longer holds the version asked for. The version its
      // message names is the oldest it still holds, so resuming there would
      // skip every change in between: start again from the current state.
      logAsError = false;
   }

   onError(protocolError("Received unexpected error object from Kubernetes: " +
                            core::string_utils::quoteUntrustedText(event.write()),
                         ERROR_LOCATION),
           type, forget, logAsError);
   return true;
}

// Tells a handler whether to go on with an event. Listed items pass without touching the stream's
// state. If they cleared the retry count, a watch that fails after every successful list would be
// retried at the shortest delay for ever.
bool KubernetesJobStatusWatcher::acceptUpdate(const core::json::Object& event, WatchType type,
                                              Origin origin)
{
   if (origin != Origin::Watch)
      return true;
   unanswered_[type].store(false);
   if (handleWatchError(event, type))
      return false;
   // Reached only when the event was not an ERROR, so a stream that opens and then sends nothing
   // but errors keeps its growing delay.
   retryCounts_[type].store(0);
   return true;
}

// Returns true for every bookmark, even one whose metadata cannot be read, since there is no
// object in it to process. Storing its version lets a quiet watch resume from a recent point.
bool KubernetesJobStatusWatcher::handleBookmark(const std::string& eventType,
                                                const core::json::Object& object, WatchType type)
{
   if (eventType != "BOOKMARK")
      return false;
   // A bookmark carries nothing but the version the stream has reached.
   core::json::Object metadata;
   core::Error error = core::json::readObject(object, "metadata", metadata);
   if (error)
      core::log::logError(error, ERROR_LOCATION);
   else
      setResourceVersion(metadata, resourceVersions_[type]);
   return true;
}

// Doubles from 100 ms: 0 retries give 100 ms, 3 give 800 ms and 5 give 3200 ms. From 6 on it stays
// at 5 s, which also keeps the shift small however long an outage lasts.
boost::posix_time::time_duration KubernetesJobStatusWatcher::retryDelay(uint64_t retries)
{
   if (retries > 5)
      return boost::posix_time::microseconds(5000000);
   return boost::posix_time::milliseconds(100 << retries);
}

// Spreads the delay between half and one and a half times the step, so that many clients do not
// return at the same moment. A step of 800 ms with a fraction of 0.25 gives a factor of 0.75 and a
// delay of 600 ms.
boost::posix_time::time_duration KubernetesJobStatusWatcher::jitteredDelay(
   const boost::posix_time::time_duration& step, double fraction)
{
   const double factor = 0.5 + std::min(std::max(fraction, 0.0), 1.0);
   return boost::posix_time::microseconds(
      static_cast<int64_t>(static_cast<double>(step.total_microseconds()) * factor));
}

// Every failure of a list or a watch ends here, and each of the three cases leads to the same
// retry at the end. They differ in what is logged and in whether the version survives: no answer,
// a closed connection, or an answer that is an error.
void KubernetesJobStatusWatcher::onError(const core::Error& error, WatchType type,
                                         bool forgetResourceVersion, bool logAsError)
{
   const std::string name = watchTypeName(type);
   if (isNoAnswer(error))
   {
      // An outage is told once, not at every retry; the server's next
      // answer ends it.
      if (!unanswered_[type].exchange(true))
         core::log::logErrorMessage(name + " watch: the Kubernetes API server did not answer (" +
                                       describeFailure(error) +
                                       "); retrying, and not logged again until it answers",
                                    ERROR_LOCATION);
      else
         util::debugLogError(error);
      if (forgetResourceVersion)
         clearResourceVersion(resourceVersions_[type]);
   }
   else if (error.getCode() == ECONNRESET)
   {
      unanswered_[type].store(false);
      core::log::logDebugMessage(name + " watch connection closed");
   }
   else
   {
      unanswered_[type].store(false);
      if (logAsError)
         core::log::logError(error, ERROR_LOCATION);
      else
         util::debugLogError(error);
      if (forgetResourceVersion)
         clearResourceVersion(resourceVersions_[type]);
   }

   // Read before retryWatch raises it, so a first failure uses step 0 and waits between 50 and 150
   // ms after the jitter.
   const uint64_t retries = retryCounts_[type].load();
   underMutex(mutex_, [&]() { watchHandles_[type].reset(); });

   const boost::posix_time::time_duration delay =
      jitteredDelay(retryDelay(retries), randomFraction_());
   core::log::logDebugMessage("Reconnecting to " + name + " watch in " +
                              core::safe_convert::numberToString(delay.total_seconds(), true) +
                              " seconds");

   // A steady timer: a clock stepped back must not hold the watch off.
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(
         kubernetesApi_->getIoService(), std::chrono::microseconds(delay.total_microseconds()));
   // The handler keeps its timer, and the watcher only weakly.
   auto retry =
      core::weakHandler(shared_from_this(), &KubernetesJobStatusWatcher::retryWatch, type)
         .orElse([type] {
            core::log::logWarningMessage("Retry timer callback for " + watchTypeName(type) +
                                         " watch not invoked because instance has been freed");
         });
   // The wait is asynchronous, and capturing the timer here keeps it alive after this function
   // returns; its destruction would cancel the wait. A cancelled wait reports operation_aborted
   // and must not start a watch.
   timer->async_wait([retry, timer](const boost::system::error_code& ec) {
      if (ec != boost::asio::error::operation_aborted)
         retry();
   });
}

void KubernetesJobStatusWatcher::onWatchObject(UpdateHandler handler,
                                               const core::json::Object& object)
{
   (this->*handler)(object, nextUpdateId(), Origin::Watch);
}

// Asks for the version to be forgotten, so the next attempt starts with a list, except after a
// closed connection, where onError keeps it.
void KubernetesJobStatusWatcher::onWatchError(WatchType type, const core::Error& error)
{
   onError(error, type, true, true);
}

// Serves both the list and the watch calls. The fallback captures only the type and calls a static
// method, because it runs when the watcher no longer exists.
KubernetesApi::ErrorHandler KubernetesJobStatusWatcher::watchErrorHandler(WatchType type)
{
   return core::weakHandler(shared_from_this(), &KubernetesJobStatusWatcher::onWatchError, type)
      .orElse([type] {
         core::log::logWarningMessage("Error callback for " + watchTypeName(type) +
                                      " watch not invoked because instance has been freed");
      });
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
