/*
 * Fills a file tree from the disk. scanFiles empties the given node, runs the caller's hook, reads
 * the directory's names through scanDir and turns each name into a record with readEntry. Entries
 * that pass the filter become child nodes, and in recursive mode scanFiles calls itself on each
 * child directory, so the tree grows depth first.
 */
#include <core/system/FileScanner.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <boost/thread/thread.hpp>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace system {

namespace {

// scandir keeps the entries for which this is nonzero. If "." were kept, a recursive scan would
// enter the same directory again and again.
int notDotOrDotDot(const struct dirent* entry)
{
   return std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0;
}

// Compares raw bytes, so the order does not depend on the locale: "B" (66) comes before "a" (97).
int byteOrder(const struct dirent** a, const struct dirent** b)
{
   return std::strcmp((*a)->d_name, (*b)->d_name);
}

// The record of one entry, or false when it is to be left out.
bool readEntry(const FilePath& path, FileInfo* pInfo)
{
   const std::string absolute = path.getAbsolutePath();
   struct stat status;
   // lstat describes a link itself, so a link to a directory is recorded as a non-directory and
   // scanFiles does not descend through it.
   if (::lstat(absolute.c_str(), &status) != 0)
   {
      // An entry may vanish between the listing and this call, or be out of reach; both cases are
      // left out without a log line.
      if (errno != ENOENT && errno != EACCES)
      {
         Error error = systemError(errno, ERROR_LOCATION);
         error.addProperty("path", absolute);
         log::logError(error);
      }
      return false;
   }

   if (S_ISDIR(status.st_mode))
      *pInfo = FileInfo(absolute, true, false);
   else
      *pInfo = FileInfo(absolute, false, static_cast<std::uint64_t>(status.st_size),
                        status.st_mtime, S_ISLNK(status.st_mode));
   return true;
}

} // anonymous namespace

Error scanDir(const std::string& path, std::vector<std::string>* pNames)
{
   struct dirent** entries = nullptr;
   int count = ::scandir(path.c_str(), &entries, notDotOrDotDot, byteOrder);
   if (count < 0)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("path", path);
      return error;
   }

   for (int i = 0; i < count; ++i)
   {
      pNames->push_back(entries[i]->d_name);
      std::free(entries[i]);
   }
   std::free(entries);
   return Success();
}

Error scanFiles(FileInfoTree::iterator fromNode, const FileScannerOptions& options,
                FileInfoTree* pTree)
{
   pTree->clearChildren(fromNode);
   const std::string directory = fromNode->info.absolutePath();

   if (options.recursive && options.yieldEachDirectory)
      ::sched_yield();

   if (options.beforeScanning)
   {
      Error error = options.beforeScanning(fromNode->info);
      if (error)
         return error;
   }

   std::vector<std::string> names;
   Error error = scanDir(directory, &names);
   if (error)
      return error;

   const FilePath directoryPath(directory);
   for (const std::string& name : names)
   {
      if (boost::this_thread::interruption_requested())
      {
         Error interrupted = systemError(EINTR, ERROR_LOCATION);
         interrupted.setExpected();
         return interrupted;
      }

      FileInfo info(std::string(), false, false);
      if (!readEntry(directoryPath.completeChildPath(name), &info))
         continue;
      // Runs before the append, so a rejected directory is neither in the tree nor entered.
      if (options.filter && !options.filter(info))
         continue;

      FileInfoTree::iterator child = pTree->appendChild(fromNode, info);
      if (info.isDirectory() && options.recursive)
      {
         // A failure below this child is logged, not returned, so one unreadable subdirectory does
         // not end the scan of its siblings.
         Error inner = scanFiles(child, options, pTree);
         if (inner)
            log::logError(inner);
      }
   }
   return Success();
}

} // namespace system
} // namespace core
} // namespace tavrind
