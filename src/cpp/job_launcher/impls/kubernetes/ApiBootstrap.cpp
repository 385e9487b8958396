#include <job_launcher/impls/kubernetes/Api.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

core::Error Api::bootstrap()
{
   // Completed jobs past their expiry go before the watches begin.
   jobPruner_->pruneJobs();
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
