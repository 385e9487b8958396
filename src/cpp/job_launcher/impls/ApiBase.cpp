#include <job_launcher/impls/ApiBase.hpp>

#include <job_launcher/impls/IFrameworkCommunicator.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

ApiBase::ApiBase(const boost::shared_ptr<IFrameworkCommunicator>& communicator)
   : launcherCommunicator_(communicator), responseId_(0)
{
}

ApiBase::~ApiBase() = default;

core::Error ApiBase::init()
{
   return core::Success();
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
