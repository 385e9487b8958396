/*
 * Connects the launcher's requests to the work of a plugin. init registers a handler for each
 * request class and then builds the notifier, the repository and the status stream on top of them.
 * A handler checks its request and passes it to an operation such as submitJob or controlJob,
 * whose default here mostly just logs that it is not implemented. Responses go out through the
 * shared communicator and draw their numbers from one counter, responseId_.
 */
#include <job_launcher/impls/ApiBase.hpp>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/WeakHandler.hpp>
#include <shared_core/system/User.hpp>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

constexpr int kSupportedMajorVersion = 2;

// Registers one member of the API as the handler of its request class.
template<typename Request>
void registerHandler(IFrameworkCommunicator& communicator, ApiBase* api,
                     void (ApiBase::*handler)(const boost::shared_ptr<Request>&))
{
   // The bound pointer is a plain one and keeps nothing alive, so the API object must exist for as
   // long as the communicator can call the handler. The request type in the function's signature
   // tells the registrations apart.
   communicator.registerRequestHandler(boost::function<void(boost::shared_ptr<Request>)>(
      boost::bind(handler, api, boost::placeholders::_1)));
}

} // anonymous namespace

ApiBase::ApiBase(const boost::shared_ptr<IFrameworkCommunicator>& communicator)
   : launcherCommunicator_(communicator), responseId_(0)
{}

ApiBase::~ApiBase() = default;

void ApiBase::interruptInit() {}

// This cannot be part of the constructor, because shared_from_this works only once a shared_ptr
// owns the object.
core::Error ApiBase::init()
{
   IFrameworkCommunicator& communicator = *launcherCommunicator_;
   registerHandler(communicator, this, &ApiBase::handleBootstrap);
   registerHandler(communicator, this, &ApiBase::handleGetClusterInfo);
   registerHandler(communicator, this, &ApiBase::handleSubmitJob);
   registerHandler(communicator, this, &ApiBase::handleGetJobState);
   registerHandler(communicator, this, &ApiBase::handleGetJobStatus);
   registerHandler(communicator, this, &ApiBase::handleControlJob);
   registerHandler(communicator, this, &ApiBase::handleGetJobOutput);
   registerHandler(communicator, this, &ApiBase::handleGetJobResourceUtilization);
   registerHandler(communicator, this, &ApiBase::handleGetJobNetwork);

   jobStatusNotifier_ = createJobStatusNotifier();
   jobRepository_ = createJobRepository();

   // The stream takes the repository and the notifier, so both must exist by now. The callback is
   // a weak handler since this object holds the stream, and a strong pointer back would form a
   // cycle that is never freed.
   jobStatusStream_ = boost::make_shared<JobStatusStream>(
      jobRepository_, jobStatusNotifier_,
      core::weakHandler(shared_from_this(), &ApiBase::onJobStatusData));
   jobStatusStream_->start();
   return core::Success();
}

// Request 12 for job "34" gives "12.34". The request id is decimal, so the first dot ends it even
// when the job id contains dots; onJobPruned relies on this to find a job's entries.
std::string ApiBase::getOutputStreamKey(uint64_t requestId, const std::string& jobId)
{
   return std::to_string(requestId) + "." + jobId;
}

void ApiBase::handleBootstrap(const boost::shared_ptr<plugins::BootstrapRequest>& request)
{
   // Only the major number decides: 2.0 and 2.9 are both accepted, while 3.0 is refused with its
   // full version in the message.
   if (request->getMajorVersion() != kSupportedMajorVersion)
   {
      sendErrorResponse(
         request->getRequestId(), plugins::ErrorCode::UnsupportedVersion,
         "The plugin supports API version " + std::to_string(kSupportedMajorVersion) +
            ".X.XXXX. The launcher's API version is " + std::to_string(request->getMajorVersion()) +
            "." + std::to_string(request->getMinorVersion()) + "." +
            std::to_string(request->getPatchVersion()));
      return;
   }
   bootstrap(request);
}

void ApiBase::handleGetClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>& request)
{
   getClusterInfo(request);
}

// Reached only after handleBootstrap has accepted the version. The default has nothing to prepare
// and answers at once.
void ApiBase::bootstrap(const boost::shared_ptr<plugins::BootstrapRequest>& request)
{
   launcherCommunicator_->sendResponse(
      plugins::BootstrapResponse(request->getRequestId(), responseId_++));
}

// Like the other defaults below that only log, this sends no response, so an implementation has to
// answer the request itself.
void ApiBase::getClusterInfo(const boost::shared_ptr<plugins::ClusterInfoRequest>&)
{
   core::log::logErrorMessage("getClusterInfo not implemented", ERROR_LOCATION);
}

void ApiBase::submitJob(const boost::shared_ptr<plugins::SubmitJobRequest>&, const JobPtr&)
{
   core::log::logErrorMessage("submitJob not implemented", ERROR_LOCATION);
}

ResourceUtilizationStreamPtr ApiBase::createJobResourceUtilizationStream(
   const boost::shared_ptr<plugins::JobResourceUtilizationRequest>&, const JobPtr&)
{
   core::log::logErrorMessage("createJobResourceUtilizationStream not implemented", ERROR_LOCATION);
   // On a null stream the handler returns without adding anything to its table;
   // createJobOutputStream follows the same convention.
   return ResourceUtilizationStreamPtr();
}

OutputStreamPtr ApiBase::createJobOutputStream(const boost::shared_ptr<plugins::JobOutputRequest>&,
                                               const JobPtr&)
{
   core::log::logErrorMessage("createJobOutputStream not implemented", ERROR_LOCATION);
   return OutputStreamPtr();
}

void ApiBase::controlJob(const boost::shared_ptr<plugins::JobControlRequest>&, const JobPtr&)
{
   core::log::logErrorMessage("controlJob not implemented", ERROR_LOCATION);
}

void ApiBase::getJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>&, const JobPtr&)
{
   core::log::logErrorMessage("getJobNetwork not implemented", ERROR_LOCATION);
}

// When this returns false the error response has already been sent, so the caller should just
// return and not answer a second time.
bool ApiBase::getUser(uint64_t requestId, const std::string& userName, core::system::User* user)
{
   core::Error error = core::system::User::getUserFromUsername(userName, *user);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      sendErrorResponse(requestId, plugins::ErrorCode::PluginFailure,
                        "Could not get user information for " + userName);
      return false;
   }
   return true;
}

// Follows the same rule as getUser: false means the request has been answered, and *job is then
// null.
bool ApiBase::getJob(uint64_t requestId, const std::string& jobId, const std::string& user,
                     JobPtr* job)
{
   *job = jobRepository_->getJob(jobId, user);
   if (*job)
      return true;
   sendErrorResponse(requestId, plugins::ErrorCode::JobNotFound, "Job not found");
   return false;
}

void ApiBase::sendJobNotRunningError(uint64_t requestId)
{
   sendErrorResponse(requestId, plugins::ErrorCode::JobNotRunning,
                     "The job is not currently running");
}

void ApiBase::sendJobOutputNotFoundError(uint64_t requestId)
{
   sendErrorResponse(requestId, plugins::ErrorCode::JobOutputNotFound,
                     "The job output could not be found");
}

// The error helpers above end here. The counter is advanced once per response sent, so an error
// takes its place in the same numbering as a normal response.
void ApiBase::sendErrorResponse(uint64_t requestId, plugins::ErrorCode code,
                                const std::string& message)
{
   launcherCommunicator_->sendResponse(
      plugins::ErrorResponse(requestId, responseId_++, code, message));
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
