#include <job_launcher/impls/EntryPoint.hpp>

#include <csignal>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>
#include <shared_core/system/PosixSystem.hpp>

#include <core/system/ExitCodes.hpp>
#include <core/system/LogSetup.hpp>

#include <job_launcher/impls/ApiBase.hpp>
#include <job_launcher/impls/FrameworkCommunicator.hpp>

#include "StartupStopWatch.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace entry_point {

namespace {

// A process asks to stop once; the flag is never reset.
boost::mutex s_stopMutex;
boost::condition_variable s_stopCondition;
bool s_stopRequested = false;

void signalStop()
{
   boost::lock_guard<boost::mutex> lock(s_stopMutex);
   s_stopRequested = true;
   s_stopCondition.notify_all();
}

void onSignal(int signal)
{
   core::log::logInfoMessage("Received signal " + core::safe_convert::numberToString(signal, true),
                             ERROR_LOCATION);
   signalStop();
}

bool stopWasRequested()
{
   boost::lock_guard<boost::mutex> lock(s_stopMutex);
   return s_stopRequested;
}

void waitForStopRequest()
{
   // The stop mutex is held only while the flag is tested, so that a stop
   // requested from a pool thread while the pool is being joined returns at
   // once.
   boost::unique_lock<boost::mutex> lock(s_stopMutex);
   while (!s_stopRequested)
      s_stopCondition.wait(lock);
}

} // anonymous namespace

void onFrameworkError(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   core::log::logErrorMessage(
      "Received fatal error while attempting to communicate with Vez Avudovod Framework.",
      ERROR_LOCATION);
   signalStop();
}

int run(const boost::shared_ptr<ApiBase>& api,
        const boost::shared_ptr<FrameworkCommunicator>& communicator)
{
   core::Error error = core::system::posix::ignoreSignal(SIGPIPE);
   if (error)
      core::log::logError(error, ERROR_LOCATION);

   // The set lives until run returns; destroying it gives SIGINT and SIGTERM
   // back their default action. Only the first signal is handled: later ones
   // are absorbed by the set while the plugin stops.
   boost::asio::signal_set signals(communicator->getIoService());
   boost::system::error_code signalError;
   signals.add(SIGINT, signalError);
   if (!signalError)
      signals.add(SIGTERM, signalError);
   if (signalError)
      return core::system::logAndFail(core::Error(signalError, ERROR_LOCATION), ERROR_LOCATION);

   signals.async_wait([](const boost::system::error_code& waitError, int signal) {
      if (!waitError)
         onSignal(signal);
   });

   error = core::system::posix::enableCoreDumps();
   if (error)
      return core::system::logAndFail(error, ERROR_LOCATION);

   {
      // The communicator's threads, which serve the signal set and read
      // standard input, run only after init; until then this watch hears a
      // stop, and init gives up waiting on its peers.
      StartupStopWatch watch(
         [api](int signal) {
            onSignal(signal);
            api->interruptInit();
         },
         [api] {
            core::Error ended(boost::asio::error::eof, ERROR_LOCATION);
            ended.addProperty("description", "Could not read from stdin");
            onFrameworkError(ended);
            api->interruptInit();
         });
      error = api->init();
   }
   // The reason was logged when the stop came; an init it cut short is no
   // failure of its own.
   if (stopWasRequested())
   {
      core::log::logInfoMessage("Stopping plugin...", ERROR_LOCATION);
      return 0;
   }
   if (error)
      return core::system::logAndFail(error, ERROR_LOCATION);

   error = communicator->start();
   if (error)
      return core::system::logAndFail(error, ERROR_LOCATION);

   // Start-up is over: from here on only the configured destinations log.
   core::system::removeStartupLogDestination();

   waitForStopRequest();

   core::log::logInfoMessage("Stopping plugin...", ERROR_LOCATION);
   communicator->stop();
   communicator->wait();
   return 0;
}

} // namespace entry_point
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
