// The handlers of the requests that act on jobs as records: submitting,
// querying states, controlling, asking for network addresses; and the
// resource-limit check that a plugin's submitJob uses.

#include <job_launcher/impls/ApiBase.hpp>

#include <cmath>
#include <locale>

#include <boost/algorithm/string/join.hpp>
#include <boost/lexical_cast.hpp>

#include <shared_core/SafeConvert.hpp>

#include <core/DateTime.hpp>

#include <job_launcher/Util.hpp>
#include <job_launcher/impls/IFrameworkCommunicator.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {

namespace {

using plugins::JobControlOperation;

std::string textOrNone(const boost::optional<std::string>& text)
{
   return text ? *text : "none";
}

// Letter case does not count; each character is upper-cased through the global locale.
bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
   // Equal length is also what makes it valid to index b with positions of a below.
   if (a.size() != b.size())
      return false;
   const std::locale locale;
   for (std::string::size_type i = 0; i < a.size(); ++i)
      if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
         return false;
   return true;
}

// The caller holds the job's lock, as the status and times can change. A start or end that is not
// set places no bound, and both bounds are inclusive: a job submitted exactly at start or end
// passes.
bool passesStateFilters(const Job& job, const boost::posix_time::ptime& start,
                        const boost::posix_time::ptime& end,
                        const plugins::JobStateRequest& request)
{
   // A submission time that is not set counts as later than every time.
   const bool submittedUnknown = job.submissionTime.is_not_a_date_time();
   if (!start.is_not_a_date_time() && !submittedUnknown && job.submissionTime < start)
      return false;
   if (!end.is_not_a_date_time() && (submittedUnknown || job.submissionTime > end))
      return false;
   // Tags must all be present on the job, whereas one matching status is enough.
   if (request.getTags() && !job.containsAllTags(*request.getTags()))
      return false;
   // A list that is present but empty matches no job; only an absent list leaves the status open.
   if (request.getStatuses())
   {
      bool matched = false;
      for (const std::string& status : *request.getStatuses())
         matched = matched || equalsIgnoringCase(job.status, status);
      if (!matched)
         return false;
   }
   return true;
}

// The statuses in which an operation is allowed, and the message sent when the job is in neither
// of them.
struct ControlRule
{
   const char* firstStatus;
   const char* secondStatus; // or null
   const char* refusal;
};

// Indexed by operation number: suspend, resume, stop, kill, cancel.
const ControlRule kControlRules[] = {
   {Job::kRunning, nullptr, "Job must be running to suspend it"},
   {Job::kSuspended, nullptr, "Job must be suspended to resume it"},
   {Job::kRunning, nullptr, "Job must be running to stop it"},
   {Job::kRunning, Job::kSuspended, "Job must be running to kill it"},
   {Job::kPending, nullptr, "Job must be pending to cancel it"},
};

} // anonymous namespace

// Settles which user the job runs for before submitJob sees it. The job and the request are
// checked here, so submitJob gets a parsed job with a user that is neither empty nor the wildcard.
void ApiBase::handleSubmitJob(const boost::shared_ptr<plugins::SubmitJobRequest>& request)
{
   JobPtr job;
   core::Error error = Job::fromJson(request->getJobObject(), &job, true);
   if (error)
   {
      // A read error of the JSON layer (a member missing or of the wrong
      // type) says what is wrong in its message; the job's own checks in
      // their description.
      std::string reason = error.getProperty("description");
      if (reason.empty())
         reason = error.getMessage();
      sendErrorResponse(request->getRequestId(), plugins::ErrorCode::InvalidRequest,
                        "Invalid job object: " + reason);
      return;
   }

   // A request for all users submits for the user the job names.
   std::string user = request->getUsername();
   // With request user "ann" the job runs for ann, whatever user its JSON names. With "*" the name
   // in the job is used, and it still has to pass the two checks below.
   if (user != "*")
      job->user = user;
   else
      user = job->user;

   if (user.empty())
   {
      sendErrorResponse(request->getRequestId(), plugins::ErrorCode::InvalidRequest,
                        "Username must not be empty");
      return;
   }
   // The request's own wildcard has been replaced by now, so this is a job that names "*" as its
   // user.
   if (user == "*")
   {
      sendErrorResponse(request->getRequestId(), plugins::ErrorCode::InvalidRequest,
                        "Username invalid - wildcard not supported");
      return;
   }
   submitJob(request, job);
}

// Returns true if the limit is acceptable; on false the error response has been sent and the
// caller must not answer again. An empty value counts as 0, which passes only with allowZero. A
// maxValue of 0 means no upper limit.
bool ApiBase::validateResourceLimits(uint64_t requestId, const std::string& value,
                                     const std::string& name, bool allowZero, double maxValue,
                                     bool mustBeWhole)
{
   double amount = 0;
   bool valid = true;
   if (!value.empty())
   {
      try
      {
         // The cast accepts "inf" and "nan" as numbers, which is why the result is checked with
         // isfinite afterwards.
         amount = boost::lexical_cast<double>(value);
      }
      catch (const boost::bad_lexical_cast&)
      {
         // Text that is not a number counts as 0, except where a whole
         // number is needed: there it would silently drop the request.
         valid = !mustBeWhole;
      }
   }
   // With mustBeWhole, "2" passes and "2.5" does not, since its floor is 2.
   valid = valid && std::isfinite(amount) && (!mustBeWhole || amount == std::floor(amount));

   // Zero has to be let through here, before the test for a positive amount would refuse it.
   if (valid && allowZero && amount == 0)
      return true;
   if (!valid || !(amount > 0))
   {
      sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest,
                        "Specified " + name +
                           " resource limit invalid. Must be a positive non-zero number.");
      return false;
   }
   // The maximum itself is allowed: with maxValue 8, "8" passes and "8.5" is refused.
   if (maxValue != 0 && amount > maxValue)
   {
      sendErrorResponse(
         requestId, plugins::ErrorCode::InvalidRequest,
         "Specified " + name +
            " resource limit invalid. Must be a positive non-zero number which is less than "
            "or equal to " +
            core::safe_convert::numberToString(maxValue, true));
      return false;
   }
   return true;
}

void ApiBase::handleGetJobState(const boost::shared_ptr<plugins::JobStateRequest>& request)
{
   const uint64_t requestId = request->getRequestId();
   // A default ptime is not_a_date_time, which passesStateFilters reads as no bound, so a time
   // missing from the request needs no further handling.
   boost::posix_time::ptime start, end;
   if (request->getStartTime() &&
       !core::date_time::parseUtcTimeFromIso8601String(*request->getStartTime(), &start))
   {
      sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest, "Invalid start time");
      return;
   }
   if (request->getEndTime() &&
       !core::date_time::parseUtcTimeFromIso8601String(*request->getEndTime(), &end))
   {
      sendErrorResponse(requestId, plugins::ErrorCode::InvalidRequest, "Invalid end time");
      return;
   }

   util::debugLog([&request] {
      return "Received getJobState request for " + request->getUsername() +
             ": jobID: " + request->getJobId() +
             " startTime: " + textOrNone(request->getStartTime()) +
             " endTime: " + textOrNone(request->getEndTime()) + " statuses: " +
             (request->getStatuses() ? boost::algorithm::join(*request->getStatuses(), ", ")
                                     : "none");
   });

   std::vector<JobPtr> jobs;
   if (request->getJobId() == "*")
   {
      // The repository has already kept only the user's jobs.
      for (const JobPtr& job : jobRepository_->getJobs(request->getUsername()))
      {
         // The lock lasts for one turn of the loop, so only one job is held at a time.
         JobLock lock = job->lock();
         if (passesStateFilters(*job, start, end, *request))
            jobs.push_back(job);
      }
   }
   else
   {
      JobPtr job;
      if (!getJob(requestId, request->getJobId(), request->getUsername(), &job))
         return;
      // A job asked for by its id is returned as it is: the time, tag and status filters apply
      // only to the "*" query.
      jobs.push_back(job);
   }

   core::json::Array array;
   for (const JobPtr& job : jobs)
   {
      // The lock taken while filtering is gone, so the job is locked again and its JSON shows the
      // state at this moment, which may be newer than the one that passed the filters.
      JobLock lock = job->lock();
      array.push_back(job->toJson());
   }

   if (request->getFieldSet())
   {
      std::set<std::string> fields = *request->getFieldSet();
      // The id is kept even if the request did not list it, so that a reduced record can still be
      // matched to its job.
      fields.insert("id");
      for (core::json::Value element : array)
      {
         // The response is built from array, so element and object must refer to its data and not
         // to copies.
         core::json::Object object = element.getObject();
         for (auto member = object.begin(); member != object.end();)
         {
            if (fields.count((*member).getName()) == 0)
               member = object.erase(member);
            else
               ++member;
         }
      }
   }

   // If no job passed the filters, the array is empty and is still sent as a normal response.
   launcherCommunicator_->sendResponse(plugins::JobStateResponse(requestId, responseId_++, array));
}

void ApiBase::handleControlJob(const boost::shared_ptr<plugins::JobControlRequest>& request)
{
   // As an unsigned number a negative operation becomes very large, so the single upper bound
   // check below refuses it as well.
   const unsigned operation = static_cast<unsigned>(request->getOperation());
   util::debugLog([&request, operation] {
      return "Received controlJob request for " + request->getUsername() +
             ": jobID: " + request->getJobId() + " operation " +
             std::to_string(static_cast<int>(operation));
   });

   JobPtr job;
   if (!getJob(request->getRequestId(), request->getJobId(), request->getUsername(), &job))
      return;

   // Must come before the table is indexed. The table has five rows, so 0 to 4 are valid and 5 is
   // refused.
   if (operation >= sizeof(kControlRules) / sizeof(kControlRules[0]))
   {
      sendErrorResponse(request->getRequestId(), plugins::ErrorCode::InvalidRequest,
                        "Operation not supported");
      return;
   }

   const ControlRule& rule = kControlRules[operation];
   bool allowed = false;
   {
      // The lock covers only the comparison. It is released before controlJob runs, so controlJob
      // cannot count on the status still being the one seen here.
      JobLock lock = job->lock();
      // Kill, operation 3, is the one rule with a second status: a suspended job can be killed,
      // but stopping it is refused.
      allowed =
         job->status == rule.firstStatus || (rule.secondStatus && job->status == rule.secondStatus);
   }
   if (!allowed)
   {
      sendErrorResponse(request->getRequestId(), plugins::ErrorCode::InvalidJobState, rule.refusal);
      return;
   }
   controlJob(request, job);
}

// No status is required here: a job in any state is passed on, and getJobNetwork has to deal with
// one that is not running.
void ApiBase::handleGetJobNetwork(const boost::shared_ptr<plugins::JobNetworkRequest>& request)
{
   util::debugLog([&request] {
      return "Received getJobNetwork request for " + request->getUsername() +
             ": jobID: " + request->getJobId();
   });

   JobPtr job;
   if (!getJob(request->getRequestId(), request->getJobId(), request->getUsername(), &job))
      return;
   getJobNetwork(request, job);
}

} // namespace impls
} // namespace job_launcher
} // namespace tavrind
