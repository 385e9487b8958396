/*
 * Reads process details from the Linux /proc file system and uses them to find and signal the
 * descendants of a process. A scan turns each numeric directory name into a record, built from the
 * cmdline and stat files and from the owner of the cmdline file. Looking up children scans all of
 * /proc, links the records into a tree and collects what hangs below the requested process;
 * termination then signals the collected descendants one by one. Processes come and go during a
 * scan, so a record that cannot be read is skipped and does not fail the call.
 */
#include <core/system/ProcessInfo.hpp>

#include <cerrno>
#include <csignal>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include <core/DateTime.hpp>
#include <core/FileSerializer.hpp>
#include <core/system/ProcessTree.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

template<typename T>
T convertOr(const std::string& text, T fallback)
{
   // The cast takes the text only as a whole, so for an int both "12a" and an empty string give
   // the fallback. Callers pick a fallback that real data does not use, such as -1 for a pid.
   try
   {
      return boost::lexical_cast<T>(text);
   }
   catch (const boost::bad_lexical_cast&)
   {
      return fallback;
   }
}

std::string procDirectory(pid_t pid)
{
   return "/proc/" + std::to_string(pid);
}

std::vector<std::string> splitAtSpaces(const std::string& text)
{
   std::vector<std::string> fields;
   // Adjacent spaces are not merged: two in a row give an empty field between them, which keeps
   // later fields at their positions.
   boost::algorithm::split(fields, text, boost::algorithm::is_any_of(" "));
   return fields;
}

// The fields of a stat line, numbered from 1 in the proc documentation as
// index + 1. The command name (field 2) may hold spaces and parentheses, so it
// is the text between the first "(" and the last ")", and the fields after it
// are split at single spaces. A line without that shape is split whole.
std::vector<std::string> statFields(const std::string& text)
{
   std::string::size_type open = text.find('(');
   std::string::size_type close = text.rfind(')');
   // The tests run left to right, so text[open - 1] is read only once open is at least 1, and
   // text[close + 1] only once the text is long enough. For "7 (a b) S 1", open is 2 and close is
   // 6, which gives the fields "7", "a b", "S" and "1".
   if (open == std::string::npos || close == std::string::npos || close < open || open < 1 ||
       close + 2 > text.size() || text[open - 1] != ' ' || text[close + 1] != ' ')
   {
      return splitAtSpaces(text);
   }

   std::vector<std::string> fields;
   fields.push_back(text.substr(0, open - 1));
   fields.push_back(text.substr(open + 1, close - open - 1));
   std::vector<std::string> rest = splitAtSpaces(text.substr(close + 2));
   fields.insert(fields.end(), rest.begin(), rest.end());
   return fields;
}

Error readStatFields(pid_t pid, std::vector<std::string>* pFields)
{
   FilePath statPath = FilePath(procDirectory(pid)).completeChildPath("stat");
   if (!statPath.exists())
      return fileNotFoundError(statPath, ERROR_LOCATION);

   std::string contents;
   Error error = readStringFromFile(statPath, &contents);
   if (error)
      return error;

   std::vector<std::string> fields = statFields(contents);
   // creationTime reads index 21, so fewer than 22 fields are refused here and callers can index
   // up to there without a test of their own.
   if (fields.size() < 22)
   {
      error = systemError(EPROTO, ERROR_LOCATION);
      error.addProperty("stat-fields", contents);
      return error;
   }

   *pFields = fields;
   return Success();
}

Error bootTime(double* pSeconds)
{
   std::vector<std::string> lines;
   Error error = readStringVectorFromFile(FilePath("/proc/stat"), &lines, true);
   if (error)
      return error;

   for (const std::string& line : lines)
   {
      if (!boost::algorithm::starts_with(line, "btime"))
         continue;

      std::vector<std::string> pieces;
      boost::algorithm::split(pieces, line, boost::algorithm::is_any_of(" \t"));
      if (pieces.size() < 2)
         continue;

      // A number that cannot be read becomes 0.0, which leaves the loop for the error below;
      // pSeconds is then left unset.
      double seconds = convertOr<double>(pieces[1], 0.0);
      if (seconds == 0.0)
         break;
      *pSeconds = seconds;
      return Success();
   }

   return systemError(EPROTO, "Unable to find btime in /proc/stat", ERROR_LOCATION);
}

} // anonymous namespace

Error ProcessInfo::creationTime(boost::posix_time::ptime* pCreationTime) const
{
   long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
   if (ticksPerSecond == -1)
      return systemError(errno, ERROR_LOCATION);

   double bootSeconds = 0;
   Error error = bootTime(&bootSeconds);
   if (error)
      return error;

   std::vector<std::string> fields;
   error = readStatFields(pid, &fields);
   if (error)
      return error;

   // Field 22 counts clock ticks from boot to the start of the process, so it has to be scaled and
   // added to the boot time. With a boot time of 1000 and 100 ticks per second, 250 ticks give
   // 1002.5 seconds since the epoch.
   double startTicks = convertOr<double>(fields[21], 0.0);
   double startSeconds = bootSeconds + startTicks / static_cast<double>(ticksPerSecond);
   *pCreationTime = date_time::timeFromSecondsSinceEpoch(startSeconds);
   return Success();
}

// Fills pInfo only after every read has succeeded, so a returned error leaves the caller's record
// as it was.
Error processInfo(pid_t pid, ProcessInfo* pInfo)
{
   FilePath cmdlinePath(procDirectory(pid) + "/cmdline");
   FilePath statPath(procDirectory(pid) + "/stat");

   if (!cmdlinePath.exists())
      return systemError(ENOENT, ERROR_LOCATION);

   std::string cmdline;
   Error error = readStringFromFile(cmdlinePath, &cmdline);
   if (error)
      return error;

   boost::algorithm::trim_right(cmdline);
   boost::algorithm::trim_left(cmdline);
   // Kernel threads and zombies have an empty command line, so they end here with an error and a
   // scan leaves them out.
   if (cmdline.empty())
      return systemError(EPROTO, ERROR_LOCATION);

   std::vector<std::string> pieces;
   // The arguments in cmdline are separated by null characters. The separator is built as a
   // one-character string because the literal "\0" would be taken as an empty C string and name no
   // separator at all.
   boost::algorithm::split(pieces, cmdline, boost::algorithm::is_any_of(std::string(1, '\0')),
                           boost::algorithm::token_compress_on);
   if (pieces.empty())
      return systemError(EPROTO, ERROR_LOCATION);

   if (!statPath.exists())
      return systemError(ENOENT, ERROR_LOCATION);

   // The stat line holds no user id, so the user name is taken from the owner of the cmdline file.
   struct stat status;
   if (::stat(cmdlinePath.getAbsolutePath().c_str(), &status) == -1)
   {
      error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", cmdlinePath.getAbsolutePath());
      return error;
   }

   User owner;
   error = User::getUserFromUserId(status.st_uid, owner);
   if (error)
      return error;

   std::string statText;
   error = readStringFromFile(statPath, &statText);
   if (error)
      return error;

   std::vector<std::string> fields = statFields(statText);
   // Index 4 is the highest one read below, so five fields are enough here.
   if (fields.size() < 5)
   {
      return systemError(
         EPROTO, "Expected at least 5 stat fields but read: " + std::to_string(fields.size()),
         ERROR_LOCATION);
   }

   pInfo->pid = pid;
   pInfo->ppid = convertOr<int>(fields[3], -1);
   pInfo->pgrp = convertOr<int>(fields[4], -1);
   pInfo->state = fields[2];
   pInfo->username = owner.getUsername();
   // Only the file name is kept, so "/usr/bin/foo" becomes "foo", and that is what the scan
   // compares with the requested name.
   pInfo->exe = FilePath(pieces[0]).getFilename();
   pInfo->arguments.assign(pieces.begin() + 1, pieces.end());
   return Success();
}

// An empty process name matches every process, and an empty filter accepts every record. Only a
// failure to open /proc is returned as an error; a process that cannot be read is at most logged.
Error processInfo(const std::string& process, std::vector<ProcessInfo>* pInfo, bool suppressErrors,
                  const ProcessFilter& filter)
{
   pInfo->clear();

   DIR* pDir = ::opendir("/proc");
   if (!pDir)
      return systemError(errno, ERROR_LOCATION);

   // The filter is the caller's code and may throw. Catching here makes sure that closedir below
   // is reached; the scan ends early and keeps the records found so far.
   try
   {
      // The directory stream is this call's own.
      while (struct dirent* pEntry = ::readdir(pDir)) // NOLINT(concurrency-mt-unsafe)
      {
         // Entries such as "self" or "cpuinfo" are not numbers and fall back to -1, so only
         // process directories go further.
         pid_t pid = convertOr<int>(pEntry->d_name, -1);
         if (pid == -1)
            continue;

         ProcessInfo info;
         Error error = processInfo(pid, &info);
         if (error)
         {
            if (!suppressErrors)
               log::logError(error);
            continue;
         }

         if ((process.empty() || info.exe == process) && (!filter || filter(info)))
            pInfo->push_back(info);
      }
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }

   ::closedir(pDir);
   return Success();
}

Error getChildProcesses(pid_t pid, std::vector<ProcessInfo>* pOutProcesses)
{
   if (!pOutProcesses)
      return systemError(EINVAL, ERROR_LOCATION);

   std::vector<ProcessInfo> processes;
   // Errors are suppressed because processes that end during the scan are expected.
   Error error = processInfo(std::string(), &processes, true, ProcessFilter());
   if (error)
      return error;

   ProcessTreeMap tree;
   buildProcessTree(processes, &tree);

   // A pid that is not in the tree adds nothing to the output and still counts as success.
   ProcessTreeMap::const_iterator it = tree.find(pid);
   if (it != tree.end())
      collectDescendants(it->second, pOutProcesses, 0);

   // Records read at different moments can name each other as parents; the
   // links would then keep the nodes alive in a cycle.
   for (ProcessTreeMap::value_type& entry : tree)
      entry.second->childNodes.clear();
   return Success();
}

Error getChildProcesses(std::vector<ProcessInfo>* pOutProcesses)
{
   return getChildProcesses(::getpid(), pOutProcesses);
}

Error terminateChildProcesses(pid_t pid, int signal)
{
   std::vector<ProcessInfo> descendants;
   Error error = getChildProcesses(pid, &descendants);
   if (error)
      return error;

   for (const ProcessInfo& descendant : descendants)
   {
      // A descendant may have ended since the scan, in which case kill fails with ESRCH. The
      // failure is logged and the remaining ones are still signalled.
      if (::kill(descendant.pid, signal) == -1)
         log::logError(systemError(errno, ERROR_LOCATION));
   }
   return Success();
}

Error terminateChildProcesses(int signal)
{
   return terminateChildProcesses(::getpid(), signal);
}

Error terminateChildProcesses()
{
   return terminateChildProcesses(::getpid(), SIGTERM);
}

} // namespace system
} // namespace core
} // namespace tavrind
