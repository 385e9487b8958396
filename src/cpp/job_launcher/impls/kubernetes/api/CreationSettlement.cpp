/*
 * Finds out whether a Job exists after its creation gave no clear answer, by repeated label
 * look-ups that end in one outcome. Each look leads to a listing or an error; a listing with a
 * usable Job ends the work, and anything else goes to the step that either sets a timer for the
 * next look or closes the window. The count of looks done is the only state that changes, and it
 * doubles as the index of the next time in the schedule. Since each step starts the next as its
 * last act, the object lives only through the handlers that capture it.
 */
#include "api/CreationSettlement.hpp"

#include <algorithm>
#include <tuple>

#include <boost/algorithm/string/join.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <shared_core/Logger.hpp>

#include <core/StringUtils.hpp>

#include "objects/KubernetesConstants.hpp"
#include "objects/KubernetesJobObject.hpp"
#include "objects/KubernetesObjectReaders.hpp"
#include "watch/RefusedJobDeleter.hpp"
#include "watch/RefusedSubmissions.hpp"
#include <job_launcher/impls/kubernetes/client/KubernetesApi.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// A Job of the submission as a look found it.
struct FoundJob
{
   // First sort key when several Jobs match; the name breaks a tie.
   boost::posix_time::ptime creationTime;
   std::string name;
   std::string uid;
   core::json::Object object;
};

// Quotes each name on its own before joining, because the names come from the server's answer and
// go into log lines.
std::string quotedNames(const std::vector<std::string>& names)
{
   std::vector<std::string> quoted;
   quoted.reserve(names.size());
   for (const std::string& name : names)
      quoted.push_back(core::string_utils::quoteUntrustedText(name));
   return boost::algorithm::join(quoted, ", ");
}

} // anonymous namespace

CreationSettling CreationSettling::standard()
{
   const boost::posix_time::time_duration serverTimeout =
      boost::posix_time::seconds(static_cast<long>(kServerRequestTimeout.count()));
   return CreationSettling{{boost::posix_time::seconds(0), boost::posix_time::seconds(2),
                            boost::posix_time::seconds(10),
                            serverTimeout + boost::posix_time::seconds(10)}};
}

void CreationSettlement::start(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                               const boost::shared_ptr<RefusedJobDeleter>& deleter,
                               const std::string& submissionId, const CreationSettling& settling,
                               const CreatedHandler& onCreated, const FailedHandler& onRefused,
                               const FailedHandler& onFailed)
{
   // No one keeps the pointer made here: the first look captures it in its handlers before this
   // statement ends. The object must be owned by a shared_ptr, since look() calls
   // shared_from_this().
   boost::make_shared<CreationSettlement>(kubernetesApi, deleter, submissionId, settling, onCreated,
                                          onRefused, onFailed)
      ->look();
}

CreationSettlement::CreationSettlement(const boost::shared_ptr<KubernetesApi>& kubernetesApi,
                                       const boost::shared_ptr<RefusedJobDeleter>& deleter,
                                       const std::string& submissionId,
                                       const CreationSettling& settling,
                                       const CreatedHandler& onCreated,
                                       const FailedHandler& onRefused,
                                       const FailedHandler& onFailed)
   : kubernetesApi_(kubernetesApi), deleter_(deleter), submissionId_(submissionId),
     settling_(settling), onCreated_(onCreated), onRefused_(onRefused), onFailed_(onFailed),
     started_(std::chrono::steady_clock::now())
{}

void CreationSettlement::look()
{
   // Counted before the request goes out, so that when an answer arrives looksDone_ is already the
   // index of the next look. The first look is made directly by start(), so the first time in the
   // schedule is counted but not waited for.
   ++looksDone_;
   boost::shared_ptr<CreationSettlement> self = shared_from_this();
   kubernetesApi_->getJobsByLabel(
      kSubmissionIdLabel, submissionId_,
      [self](const core::json::Array& jobs) { self->onListed(jobs); },
      [self](const core::Error& error) { self->onListFailed(error); });
}

// Sorts the listed items into the submission's own Jobs and foreign ones, then answers with the
// oldest of its own. A listing with nothing but foreign Jobs is treated like an empty one.
void CreationSettlement::onListed(const core::json::Array& jobs)
{
   // A proxy or compatibility layer may drop the selector: only the
   // submission's own Jobs, and only the plugin's, are answers.
   std::vector<FoundJob> own;
   std::vector<std::string> foreign;
   for (const core::json::Value& item : jobs)
   {
      if (!item.isObject())
         continue;
      const core::json::Object object = item.getObject();
      FoundJob found;
      JobPtr converted;
      // A true result is an error. Such an item can't be named or deleted by uid, so it is only
      // mentioned in the warning.
      if (readObjectMetadata(object, &found.name, &found.uid, &found.creationTime))
      {
         foreign.push_back("(a Job without readable metadata)");
         continue;
      }
      // The conversion serves purely as a test that the object is a Job of the plugin; its result
      // is dropped and the raw object is what gets handed on.
      if (submissionIdOf(object) != submissionId_ || kubernetesJobObjectToJob(object, &converted))
      {
         foreign.push_back(found.name);
         continue;
      }
      found.object = object;
      own.push_back(found);
   }
   if (!foreign.empty())
   {
      core::log::logWarningMessage(
         "The look-up of the jobs with submission id " + submissionId_ +
         " returned jobs of other submissions, which are ignored: " + quotedNames(foreign));
   }
   // The listing itself succeeded, so false is passed: if this was the last look, the absence of a
   // Job is taken as known.
   if (own.empty())
   {
      lookAgainOrEnd(false);
      return;
   }

   // With Jobs b at 10:00:05, c at 10:00:03 and a at 10:00:05, the order is c, a, b: c is kept, a
   // and b are deleted. The order doesn't depend on how the server lists them, so the same set
   // gives the same choice.
   std::sort(own.begin(), own.end(), [](const FoundJob& a, const FoundJob& b) {
      return std::tie(a.creationTime, a.name) < std::tie(b.creationTime, b.name);
   });
   std::vector<Copy> others;
   if (own.size() > 1)
   {
      std::vector<std::string> names;
      for (std::size_t i = 1; i < own.size(); ++i)
      {
         others.push_back(Copy{own[i].name, own[i].uid});
         names.push_back(own[i].name);
      }
      core::log::logWarningMessage("The submission with id " + submissionId_ + " created " +
                                   std::to_string(own.size()) +
                                   " jobs: " + core::string_utils::quoteUntrustedText(own[0].name) +
                                   " is kept and these are deleted: " + quotedNames(names));
      // The copies are refused before onCreated_ runs, so the handler receives a list whose
      // deletion has already been requested.
      deleteOthers(others);
   }
   core::log::logInfoMessage("The job with submission id " + submissionId_ +
                             " was created although its answer was lost");
   onCreated_(own[0].object, others);
}

// A failed look doesn't end the settlement; it uses up one place in the schedule like any other.
void CreationSettlement::onListFailed(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   lookAgainOrEnd(true);
}

// Only the last look decides whether the Job's absence is known; failures of earlier looks are not
// carried over. With the four standard looks, the call after the first finds looksDone_ at 1 and
// waits for the 2 s mark, and the call after the fourth finds 4 and ends the window.
void CreationSettlement::lookAgainOrEnd(bool lastLookFailed)
{
   if (looksDone_ >= settling_.looks.size())
   {
      // Runs ahead of both endings, so onRefused_ has been called by the time onFailed_ is,
      // whichever path follows.
      refused();
      if (!lastLookFailed)
      {
         core::log::logInfoMessage("No job with submission id " + submissionId_ +
                                   " exists: its creation failed");
         onFailed_();
         return;
      }
      // Whether the Job exists is unknown: it is deleted, so that none runs
      // that the launcher is told has failed.
      boost::shared_ptr<CreationSettlement> self = shared_from_this();
      kubernetesApi_->deleteJobsByLabel(
         kSubmissionIdLabel, submissionId_, [self]() { self->onFailed_(); },
         [self](const core::Error& error) {
            core::log::logError(error, ERROR_LOCATION);
            core::log::logErrorMessage(
               "A job with submission id " + self->submissionId_ +
               " may run although its submission was refused: it is deleted when the plugin sees "
               "it");
            // Called after a failed deletion as well, since the submission must still get its
            // final answer.
            self->onFailed_();
         });
      return;
   }

   // The time is counted from started_ and not from now, so slow answers don't push the schedule
   // back. If the look at 2 s is answered at 6 s, the next still comes at 10 s; if it is answered
   // at 12 s, the time has passed and the timer expires at once.
   const std::chrono::steady_clock::time_point at =
      started_ + std::chrono::microseconds(settling_.looks[looksDone_].total_microseconds());
   boost::shared_ptr<boost::asio::steady_timer> timer =
      boost::make_shared<boost::asio::steady_timer>(kubernetesApi_->getIoService());
   timer->expires_at(at);
   boost::shared_ptr<CreationSettlement> self = shared_from_this();
   // The handler keeps its timer; a stopped I/O context drops both.
   timer->async_wait([self, timer](const boost::system::error_code& ec) {
      // An error code means the wait was cancelled, and then no further look is made.
      if (!ec)
         self->look();
   });
}

void CreationSettlement::refused()
{
   // Remembered in every case: a creation that lands after the window is
   // then deleted once it is seen. Told before any deletion by the label,
   // which takes the pods of what the plugin holds of the submission away.
   deleter_->refused()->remember(submissionId_);
   onRefused_();
}

// Each copy is passed with its uid, so a different Job that has since taken the same name is not
// the one refused.
void CreationSettlement::deleteOthers(const std::vector<Copy>& copies)
{
   for (const Copy& copy : copies)
      deleter_->refuseCopy(copy.name, copy.uid);
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
