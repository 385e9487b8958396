// The program entry of the Kubernetes plugin: hands the process-wide options
// to the framework's start-up, loads the user profiles, builds the Api and
// runs the framework's loop until the plugin is told to stop. It checks
// every setting it can before it reads the launcher's input; with
// "test-config" it makes the same checks, short of contacting the cluster,
// and exits.
#include <exception>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/JsonHeap.hpp>
#include <shared_core/system/HeapMemory.hpp>

#include <core/ProgramOptions.hpp>
#include <core/system/ExitCodes.hpp>

#include <job_launcher/impls/EntryPoint.hpp>
#include <job_launcher/impls/FrameworkCommunicator.hpp>
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>
#include "api/Api.hpp"
#include "objects/Options.hpp"
#include "objects/UserProfiles.hpp"

using namespace tavrind;
using namespace tavrind::job_launcher::impls;

namespace {

const char* const kProgramId = "tavrind-kubernetes-launcher";

// Computed in 64 bits: hour counts far beyond a year stay exact.
boost::posix_time::time_duration hours(uint32_t count)
{
   return boost::posix_time::microseconds(static_cast<int64_t>(count) * 3600000000LL);
}

// Loads the profiles file of the options; a failure is logged.
bool loadProfiles(const kubernetes::Options& options, kubernetes::UserProfiles* profiles)
{
   core::Error error = profiles->load(options.getProfileConfig());
   if (!error)
      return true;
   core::log::logError(error, ERROR_LOCATION);
   return false;
}

// The rest of what start-up checks before it reads the launcher's input or
// asks the cluster anything: the profiles, loaded into *profiles, and the API
// URL and certificate authority as the Api's initialisation takes them, on a
// client that sends nothing. Each failure is logged as start-up logs it, and
// ends the program with 1. A check of the configuration also says what the
// Api's initialisation warns of at start.
enum class Check
{
   Configuration,
   StartUp
};

int checkSettings(const kubernetes::Options& options, Check check,
                  kubernetes::UserProfiles* profiles)
{
   if (!loadProfiles(options, profiles))
      return 1;

   try
   {
      boost::asio::io_context unused;
      boost::shared_ptr<kubernetes::KubernetesApi> client =
         boost::make_shared<kubernetes::KubernetesApi>(
            unused, options.getApiUrl(), options.getAuthToken(), options.getKubernetesNamespace(),
            options.getVerifySslCerts(), options.getCertificateAuthority(),
            options.getFetchLimit());
      core::Error error =
         check == Check::Configuration ? client->initialize() : client->checkSettings();
      if (error)
         return core::system::logAndFail(error, ERROR_LOCATION);
      return 0;
   }
   catch (const std::exception& e)
   {
      return core::system::logMessageAndFail("Unexpected exception: " + std::string(e.what()),
                                             ERROR_LOCATION);
   }
}

} // anonymous namespace

int main(int argc, char** argv)
{
   // Start-up lists and watch events are large JSON documents of many small
   // heap blocks.
   core::json::prepareHeapForDocuments();

   kubernetes::Options& options = kubernetes::Options::instance();
   boost::shared_ptr<FrameworkCommunicator> communicator;
   core::ProgramStatus status =
      entry_point::initialize(argc, argv, kProgramId, &options, communicator);
   if (status.exit())
   {
      if (status.exitCode() == 0 && options.isTestConfigRequested())
      {
         kubernetes::UserProfiles profiles;
         return checkSettings(options, Check::Configuration, &profiles);
      }
      return status.exitCode();
   }

   // Two arenas per pool thread: enough that the threads seldom wait on
   // each other's allocations, few enough that the lists they parse in
   // turn reuse the same freed memory. The pool starts in run, below.
   core::system::limitHeapArenas(std::size_t(2) * options.getThreadPoolSize());

   // A bad setting is named before the launcher's input is read, so that
   // input that ends at once does not hide it.
   boost::shared_ptr<kubernetes::UserProfiles> profiles =
      boost::make_shared<kubernetes::UserProfiles>();
   const int code = checkSettings(options, Check::StartUp, profiles.get());
   if (code != 0)
      return code;

   boost::shared_ptr<kubernetes::Api> api = boost::make_shared<kubernetes::Api>(
      options.getApiUrl(), options.getAuthToken(), options.getKubernetesNamespace(),
      options.getVerifySslCerts(), options.getCertificateAuthority(), options.getFetchLimit(),
      options.getWatchTimeoutSeconds(), hours(options.getJobExpiryHours()), hours(1), profiles,
      communicator);
   // Under the scratch path, which start-up has made and handed to the
   // server user.
   api->keepRefusedSubmissionsIn(options.getScratchPath()
                                    .completeChildPath(kubernetes::kRefusedSubmissionsFileName)
                                    .getAbsolutePath());

   // The pool threads are joined inside run, so nothing runs when the Api,
   // then the profiles, then the communicator are released here.
   return entry_point::run(api, communicator);
}
