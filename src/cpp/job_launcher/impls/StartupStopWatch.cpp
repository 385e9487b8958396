#include "StartupStopWatch.hpp"

#include <unistd.h>

#include <csignal>

#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

StartupStopWatch::StartupStopWatch(std::function<void(int)> onSignal,
                                   std::function<void()> onInputEnd)
   : onSignal_(std::move(onSignal)), onInputEnd_(std::move(onInputEnd)), signals_(context_),
     input_(context_)
{
   watchSignals();
   watchInput();
   thread_ = std::thread([this] {
      try
      {
         context_.run();
      }
      catch (const std::exception& e)
      {
         core::log::logErrorMessage("Unexpected exception: " + std::string(e.what()),
                                    ERROR_LOCATION);
      }
   });
}

StartupStopWatch::~StartupStopWatch()
{
   context_.stop();
   thread_.join();
}

void StartupStopWatch::watchSignals()
{
   boost::system::error_code error;
   signals_.add(SIGINT, error);
   if (!error)
      signals_.add(SIGTERM, error);
   if (error)
   {
      // The run loop's own set still handles them once the plugin runs.
      core::log::logError(core::Error(error, ERROR_LOCATION), ERROR_LOCATION);
      return;
   }
   signals_.async_wait([this](const boost::system::error_code& waitError, int signal) {
      if (!waitError && fire())
         onSignal_(signal);
   });
}

void StartupStopWatch::watchInput()
{
   // A descriptor of its own, so that closing it here leaves standard input
   // to the communicator.
   const int input = ::dup(STDIN_FILENO);
   if (input == -1)
      return;
   boost::system::error_code error;
   input_.assign(input, error);
   if (error)
   {
      ::close(input);
      return;
   }
   // An error wait ends on the hang-up of a pipe or socket whose other end
   // is closed, data or not; input that merely arrives does not end it. A
   // descriptor that cannot be watched (a file) ends it with an error.
   input_.async_wait(boost::asio::posix::stream_descriptor::wait_error,
                     [this](const boost::system::error_code& waitError) {
                        if (!waitError && fire())
                           onInputEnd_();
                     });
}

bool StartupStopWatch::fire()
{
   if (fired_)
      return false;
   fired_ = true;
   return true;
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
