/*
 * Finds the working directory and the direct children of a process. The general entry points go to
 * the /proc versions, which hand over to lsof or pgrep when /proc does not exist. Those two build
 * a command line, run it through runTool and pick the answer out of its output line by line.
 * Callers get no error: a lookup that fails returns an empty path or an empty list, which looks
 * the same as having found nothing.
 */
#include <core/system/Subprocesses.hpp>

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <core/FileSerializer.hpp>
#include <core/RegexUtils.hpp>
#include <core/system/Process.hpp>
#include <core/system/ShellUtils.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/SafeConvert.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

const char* const kProc = "/proc";

int toInt(const std::string& text)
{
   // -1 marks text that is not an int, and callers compare against it, so it cannot be a valid pid
   // here.
   return safe_convert::stringTo<int>(text, -1);
}

bool isDigits(const std::string& text)
{
   return !text.empty() &&
          std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs a tool's command line; false (the failure logged) when it could not
// run or exited with another status than 0.
bool runTool(const std::string& command, const ProcessOptions& options, ProcessResult* pResult)
{
   // Starting from a nonzero status keeps a run that never sets one from counting as success.
   pResult->exitStatus = -1;
   Error error = runCommand(command, options, pResult);
   if (error)
   {
      log::logError(error);
      return false;
   }
   // A nonzero exit is reported by the return value alone. It need not be a fault: pgrep exits
   // with 1 when no process matches.
   return pResult->exitStatus == 0;
}

// Fills the child's entry when the stat line names pid as its parent. A
// malformed line logs what is wrong with it; another parent is skipped
// silently.
bool parseStatLine(const std::string& stat, PidType pid, SubprocInfo* pInfo)
{
   // The name in parentheses may itself hold spaces and parentheses, so its end is the last ')'
   // and its start the first '('. In "42 (a) b) S 7 42" these are at 8 and 3, which gives the name
   // "a) b", parent 7 and child 42.
   const std::string::size_type close = stat.rfind(')');
   if (close == std::string::npos)
   {
      log::logErrorMessage("no closing parenthesis");
      return false;
   }
   // The state between the name and the parent id is a letter, so the first digits after the name
   // are the parent id.
   const std::string::size_type start = stat.find_first_of("0123456789", close);
   if (start == std::string::npos)
   {
      log::logErrorMessage("no integer after closing parenthesis");
      return false;
   }
   // Digits that run to the end of the text may be a number cut short, so they are not accepted.
   const std::string::size_type end = stat.find_first_not_of("0123456789", start);
   if (end == std::string::npos)
   {
      log::logErrorMessage("no non-int after first int");
      return false;
   }
   const int parent = toInt(stat.substr(start, end - start));
   if (parent == -1)
   {
      log::logErrorMessage("unrecognized parent process id");
      return false;
   }
   // Comparing the parent first spares the remaining parsing for processes that belong to someone
   // else.
   if (parent != pid)
      return false;

   const std::string::size_type open = stat.find('(');
   if (open == std::string::npos)
   {
      log::logErrorMessage("no opening parenthesis");
      return false;
   }
   // At least one digit and a space must come before the parenthesis, which also keeps open - 1
   // below from being zero or wrapping around.
   if (open < 2)
   {
      log::logErrorMessage("no pid before exe name");
      return false;
   }
   if (close < open)
   {
      log::logErrorMessage("closing paren before open paren");
      return false;
   }
   const int child = toInt(stat.substr(0, open - 1));
   if (child == -1)
   {
      log::logErrorMessage("unrecognized child process id");
      return false;
   }
   pInfo->pid = child;
   pInfo->exe = stat.substr(open + 1, close - open - 1);
   return true;
}

} // anonymous namespace

FilePath currentWorkingDir(PidType pid)
{
   return currentWorkingDirViaProcFs(pid);
}

FilePath currentWorkingDirViaProcFs(PidType pid)
{
   if (!FilePath::exists(kProc))
      return currentWorkingDirViaLsof(pid);

   const std::string pidText = safe_convert::numberToString(pid);
   if (pidText.empty())
      return FilePath();

   const FilePath link = FilePath(kProc).completePath(pidText).completePath("cwd");
   // A process that has ended leaves no link, and the result is then an empty path.
   return link.isSymlink() ? link.resolveSymlink() : FilePath();
}

FilePath currentWorkingDirViaLsof(PidType pid)
{
   shell_utils::ShellCommand command("lsof");
   // -a makes lsof require both the pid and the cwd descriptor instead of either, and -Fn prints
   // one field per line behind a letter. EscapePathsOnly leaves "-d cwd" unquoted, so the shell
   // splits it into two words.
   command << shell_utils::EscapePathsOnly << "-a"
           << "-p" << pid << "-d cwd"
           << "-Fn";

   ProcessResult result;
   if (!runTool(command, ProcessOptions(), &result))
      return FilePath();

   const std::string& output = result.stdOut;
   std::string::size_type lineStart = 0;
   while (lineStart < output.size())
   {
      const std::string::size_type lineEnd = output.find('\n', lineStart);
      if (output[lineStart] == 'n')
      {
         // The length leaves out the leading 'n'. In "p42\nfcwd\nn/home/x\n" the line starts at 9
         // and ends at 17, so 7 characters, "/home/x", are taken. Without a final newline the rest
         // of the output is used.
         const std::string::size_type length =
            lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart - 1;
         return FilePath(output.substr(lineStart + 1, length));
      }
      if (lineEnd == std::string::npos)
         break;
      lineStart = lineEnd + 1;
   }
   return FilePath();
}

std::vector<SubprocInfo> getSubprocesses(PidType pid)
{
   return getSubprocessesViaProcFs(pid);
}

std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid)
{
   std::vector<SubprocInfo> subprocesses;
   if (!FilePath::exists(kProc))
      return getSubprocessesViaPgrep(pid);

   std::vector<FilePath> entries;
   Error error = FilePath(kProc).getChildren(entries);
   if (error)
   {
      log::logError(error);
      return subprocesses;
   }

   for (const FilePath& entry : entries)
   {
      if (!isDigits(entry.getFilename()))
         continue;
      std::string stat;
      // A process can end between the listing and this read, so a failed read skips the entry
      // without logging.
      if (readStringFromFile(entry.completePath("stat"), &stat))
         continue;
      SubprocInfo info;
      if (parseStatLine(stat, pid, &info))
         subprocesses.push_back(info);
   }
   return subprocesses;
}

std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid)
{
   shell_utils::ShellCommand command("pgrep");
   command << "-P" << pid << "-l";

   // Its own session keeps pgrep away from the caller's terminal.
   ProcessOptions options;
   options.newSession = true;
   ProcessResult result;
   std::vector<SubprocInfo> subprocesses;
   if (!runTool(shell_utils::redirectStdErrToStdOut(command), options, &result))
      return subprocesses;

   static const boost::regex kLine("^(\\d+)\\s+(.+)");
   std::string::size_type lineStart = 0;
   for (;;)
   {
      const std::string::size_type lineEnd = result.stdOut.find('\n', lineStart);
      const std::string line = result.stdOut.substr(
         lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
      // Output that ends in a newline leaves an empty last piece, which is not an error.
      if (!boost::algorithm::trim_copy(line).empty())
      {
         boost::smatch match;
         if (!regex_utils::regexMatch(line.begin(), line.end(), match, kLine))
         {
            log::logErrorMessage("Unrecognized output from pgrep -l: '" + line + "'");
         }
         else
         {
            // The pattern splits "123 my tool" into 123 and "my tool". A number that does not fit
            // an int becomes -1 and is dropped.
            const int child = toInt(match[1]);
            if (child != -1)
               subprocesses.push_back(SubprocInfo{child, match[2]});
         }
      }
      if (lineEnd == std::string::npos)
         break;
      lineStart = lineEnd + 1;
   }
   return subprocesses;
}

} // namespace system
} // namespace core
} // namespace tavrind
