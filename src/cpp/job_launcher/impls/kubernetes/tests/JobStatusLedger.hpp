/*
 * JobStatusLedger.hpp
 *
 * What a plugin process told the launcher of each job's status, for the
 * check that every process test makes when its plugin goes: a job ends
 * once. Each message the test reads is noted in arrival order; check()
 * reports, as test failures, a job whose status stream (each request's
 * its own) went on after a final status ("Finished", "Failed", "Killed",
 * "Canceled"), a job whose job-state answers and streams name
 * different final statuses, and a job that a job-state answer (the only
 * message that carries the exit code) names "Killed" with exit code 0: the
 * fake cluster's kill ends a pod with 143 or 137, so such a code was read
 * from a pod that ended by itself. Only
 * what arrived is judged: a status still on its way when the test ended
 * is neither required nor missed.
 *
 * Used from the test's thread only.
 */
#ifndef KUBERNETES_TESTS_JOB_STATUS_LEDGER_HPP
#define KUBERNETES_TESTS_JOB_STATUS_LEDGER_HPP

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <shared_core/json/Json.hpp>

namespace tavrind {
namespace test {

class JobStatusLedger
{
public:
   // The types of the messages that carry a job's status.
   static constexpr int kJobState = 2;
   static constexpr int kJobStatus = 3;

   static bool isFinal(const std::string& status)
   {
      return status == "Finished" || status == "Failed" || status == "Killed" ||
             status == "Canceled";
   }

   // Notes a message the plugin wrote (given a copy: reading a member that
   // is missing adds it).
   void note(core::json::Object message)
   {
      if (!message["messageType"].isInt())
         return;
      const int type = message["messageType"].getInt();
      if (type == kJobStatus && message["id"].isString() && message["status"].isString() &&
          message["sequences"].isArray())
      {
         for (const core::json::Value& sequence : message["sequences"].getArray())
         {
            if (sequence.isObject() && sequence.getObject()["requestId"].isUInt64())
               told(message["id"].getString(), message["status"].getString(),
                    sequence.getObject()["requestId"].getUInt64());
         }
         return;
      }
      if (type != kJobState || !message["jobs"].isArray())
         return;
      for (const core::json::Value& value : message["jobs"].getArray())
      {
         if (!value.isObject())
            continue;
         core::json::Object job = value.getObject();
         if (!job["id"].isString() || !job["status"].isString())
            continue;
         told(job["id"].getString(), job["status"].getString(), kStateAnswer);
         if (job["status"].getString() == "Killed" && job["exitCode"].isInt() &&
             job["exitCode"].getInt() == 0)
         {
            Told& entry = jobs_[job["id"].getString()];
            entry.history.back() += " exit 0";
            ++entry.killedWithExitZero;
         }
      }
   }

   // Reports every job that was told of more than one end, or of anything
   // after its end in a status stream.
   void check() const
   {
      for (const auto& entry : jobs_)
      {
         const Told& job = entry.second;
         std::string history;
         for (const std::string& line : job.history)
            history += " " + line;
         EXPECT_EQ(0u, job.streamedAfterEnd)
            << "job " << entry.first << " was told more after its end:" << history;
         EXPECT_LE(job.ends.size(), 1u)
            << "job " << entry.first << " was told of more than one end:" << history;
         EXPECT_EQ(0u, job.killedWithExitZero)
            << "job " << entry.first
            << " was told killed with the exit code 0 of a pod that ended by itself:" << history;
      }
   }

private:
   // Where a status was told: a job-state answer, or the status stream of
   // the request with that id.
   static constexpr uint64_t kStateAnswer = 0;

   struct Told
   {
      std::set<uint64_t> streamsEnded; // the streams that have told the job's end
      std::set<std::string> ends;      // every final status told, anywhere
      std::vector<std::string> history;
      unsigned streamedAfterEnd = 0;
      unsigned killedWithExitZero = 0; // job-state answers
   };

   void told(const std::string& id, const std::string& status, uint64_t where)
   {
      Told& job = jobs_[id];
      job.history.push_back(
         (where == kStateAnswer ? std::string("state") : "stream " + std::to_string(where)) + ":" +
         status);
      if (where != kStateAnswer)
      {
         // A stream tells only changes, and a job that has ended changes no
         // more; a job-state answer may come before the stream tells the end
         // or after it.
         if (job.streamsEnded.count(where) > 0)
            ++job.streamedAfterEnd;
         else if (isFinal(status))
            job.streamsEnded.insert(where);
      }
      if (isFinal(status))
         job.ends.insert(status);
   }

   std::map<std::string, Told> jobs_;
};

} // namespace test
} // namespace tavrind

#endif
