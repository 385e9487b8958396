#include "watch/RefusedSubmissionsFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>
#include <shared_core/json/Json.hpp>

#include <core/system/PosixCall.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// 10,000 entries take about a megabyte; anything far larger is not ours.
constexpr off_t kMaxFileSize = off_t(16) * 1024 * 1024;

const boost::posix_time::ptime kEpoch(boost::gregorian::date(1970, 1, 1));

core::Error fileError(int value, const std::string& what, const std::string& path)
{
   core::Error error = core::systemError(value, what, ERROR_LOCATION);
   error.addProperty("path", path);
   return error;
}

core::Error damaged(const std::string& path, const std::string& what)
{
   core::Error error("RefusedSubmissionsFile", 1, "Damaged file: " + what, ERROR_LOCATION);
   error.addProperty("path", path);
   return error;
}

// Closes the descriptor when it goes.
struct Descriptor
{
   explicit Descriptor(int value) : fd(value) {}
   ~Descriptor()
   {
      if (fd >= 0)
         ::close(fd);
   }
   Descriptor(const Descriptor&) = delete;
   Descriptor& operator=(const Descriptor&) = delete;
   int fd;
};

core::Error readAll(int fd, const std::string& path, std::string* pText)
{
   char buffer[65536];
   for (;;)
   {
      const ssize_t count =
         core::system::posixCall([&] { return ::read(fd, buffer, sizeof(buffer)); });
      if (count < 0)
         return fileError(errno, "Could not read the file", path);
      if (count == 0)
         return core::Success();
      pText->append(buffer, static_cast<std::size_t>(count));
      if (pText->size() > static_cast<std::size_t>(kMaxFileSize))
         return damaged(path, "it is too large");
   }
}

core::Error writeAll(int fd, const std::string& path, const std::string& text)
{
   std::size_t written = 0;
   while (written < text.size())
   {
      const ssize_t count = core::system::posixCall(
         [&] { return ::write(fd, text.data() + written, text.size() - written); });
      if (count < 0)
         return fileError(errno, "Could not write the file", path);
      written += static_cast<std::size_t>(count);
   }
   return core::Success();
}

// How far ahead of the reader's clock an entry's time may be (a clock
// stepped back since it was written) and still be taken.
constexpr int64_t kMostSecondsAhead = int64_t{24} * 60 * 60;

int64_t secondsSinceEpoch(const boost::posix_time::ptime& time)
{
   return static_cast<int64_t>((time - kEpoch).total_seconds());
}

// The one form an entry has in the file.
core::json::Object refusedEntryObject(const RefusedEntry& entry)
{
   core::json::Object item;
   item["key"] = entry.key;
   item["since"] = secondsSinceEpoch(entry.since);
   if (!entry.uid.empty())
      item["uid"] = entry.uid;
   return item;
}

// What tells an entry from another: every field of its form but its time,
// so that a field added to the form needs nothing here.
std::string refusedEntryIdentity(const RefusedEntry& entry)
{
   core::json::Object item = refusedEntryObject(entry);
   (void)item.erase("since");
   return item.write();
}

// One entry of each identity, at its latest time, oldest first; none older
// than the bounds allow, and only the newest of their count.
std::vector<RefusedEntry> mergedRefusedEntries(const std::vector<RefusedEntry>& entries,
                                               const RefusedFileBounds& bounds)
{
   std::map<std::string, RefusedEntry> latest;
   for (const RefusedEntry& entry : entries)
   {
      if (entry.since < bounds.oldest)
         continue;
      auto inserted = latest.emplace(refusedEntryIdentity(entry), entry);
      if (!inserted.second && inserted.first->second.since < entry.since)
         inserted.first->second = entry;
   }
   std::vector<RefusedEntry> merged;
   merged.reserve(latest.size());
   for (const auto& entry : latest)
      merged.push_back(entry.second);
   std::stable_sort(merged.begin(), merged.end(),
                    [](const RefusedEntry& a, const RefusedEntry& b) { return a.since < b.since; });
   if (merged.size() > bounds.count)
      merged.erase(merged.begin(), merged.end() - static_cast<std::ptrdiff_t>(bounds.count));
   return merged;
}

// The file's entries, leaving out those whose time is not plausible (before
// the epoch, more than a day after utcNow, or no whole number of seconds
// that fits 64 bits): they are counted, and no time is computed from them.
core::Error readRefusedFile(const std::string& path, const boost::posix_time::ptime& utcNow,
                            std::vector<RefusedEntry>* pEntries, std::size_t* pImplausible)
{
   pEntries->clear();
   *pImplausible = 0;
   Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
   if (file.fd < 0)
      return errno == ENOENT ? core::Success() : fileError(errno, "Could not open the file", path);
   struct stat status = {};
   if (::fstat(file.fd, &status) != 0)
      return fileError(errno, "Could not examine the file", path);
   if (!S_ISREG(status.st_mode))
      return damaged(path, "it is not a regular file");

   std::string text;
   core::Error error = readAll(file.fd, path, &text);
   if (error)
      return error;
   core::json::Object document;
   if (document.parse(text))
      return damaged(path, "it is not a JSON object");
   const core::json::Value refused = document.memberValue("refused");
   if (!refused.isArray())
      return damaged(path, "it has no \"refused\" array");
   const int64_t latest = secondsSinceEpoch(utcNow) + kMostSecondsAhead;
   for (const core::json::Value& item : refused.getArray())
   {
      if (!item.isObject())
         return damaged(path, "an entry is not an object");
      const core::json::Object entry = item.getObject();
      const core::json::Value key = entry.memberValue("key");
      const core::json::Value since = entry.memberValue("since");
      const core::json::Value uid = entry.memberValue("uid");
      if (!key.isString() || key.getString().empty() ||
          !(since.isInt64() || since.isUInt64() || since.isDouble()))
         return damaged(path, "an entry has no key or no time");
      if (!uid.isNull() && !uid.isString())
         return damaged(path, "an entry's uid is not a string");
      if (!since.isInt64() || since.getInt64() < 0 || since.getInt64() > latest)
      {
         ++*pImplausible;
         continue;
      }
      pEntries->push_back(RefusedEntry{key.getString(),
                                       kEpoch + boost::posix_time::seconds(since.getInt64()),
                                       uid.isString() ? uid.getString() : std::string()});
   }
   return core::Success();
}

// The directory of the file, which the lock is taken on.
std::string directoryOf(const core::FilePath& file)
{
   const std::string parent = file.getParent().getAbsolutePath();
   return parent.empty() ? std::string(".") : parent;
}

// Opens the directory and tries its exclusive lock once, which is held until
// the descriptor is closed. A file system without locks is no error: the
// write goes on without one.
core::Error lockDirectory(const std::string& directory, Descriptor* pLock, RefusedFileLock* pState)
{
   pLock->fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (pLock->fd < 0)
      return fileError(errno, "Could not open the directory", directory);
   if (core::system::posixCall([&] { return ::flock(pLock->fd, LOCK_EX | LOCK_NB); }) == 0)
   {
      *pState = RefusedFileLock::Held;
      return core::Success();
   }
   switch (errno)
   {
      case EWOULDBLOCK:
         *pState = RefusedFileLock::Busy;
         return fileError(EWOULDBLOCK, "Another process holds the lock of the directory",
                          directory);
      case ENOLCK:
      case EOPNOTSUPP:
      case ENOSYS:
         *pState = RefusedFileLock::Unsupported;
         return core::Success();
      default:
         return fileError(errno, "Could not lock the directory", directory);
   }
}

// Under the lock no other writer is between its new file and its rename: a
// new file of this form is a dead writer's, and goes.
void removeDeadWritersFiles(int directoryFd, const core::FilePath& file)
{
   const std::string prefix = file.getFilename() + ".new-";
   const int copy = ::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0);
   if (copy < 0)
      return;
   DIR* listing = ::fdopendir(copy);
   if (!listing)
   {
      ::close(copy);
      return;
   }
   // The directory stream is this call's own.
   while (const struct dirent* entry = ::readdir(listing)) // NOLINT(concurrency-mt-unsafe)
   {
      const std::string name = entry->d_name;
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0)
         ::unlinkat(directoryFd, name.c_str(), 0);
   }
   ::closedir(listing);
}

// Makes the new file, mode 0600, exclusively and following no symlink, and
// gives it the directory's owner when that is another account than root's
// and this process runs as root: the plugins that run as that account must
// read it.
core::Error createNewFile(int directoryFd, std::string* pNewPath, Descriptor* pFile)
{
   pFile->fd = ::mkostemp(&(*pNewPath)[0], O_CLOEXEC);
   if (pFile->fd < 0)
      return fileError(errno, "Could not create the file", *pNewPath);
   struct stat directory = {};
   if (::geteuid() != 0 || ::fstat(directoryFd, &directory) != 0 || directory.st_uid == 0)
      return core::Success();
   if (::fchown(pFile->fd, directory.st_uid, directory.st_gid) != 0)
      return fileError(errno, "Could not give the file to the owner of its directory", *pNewPath);
   return core::Success();
}

} // anonymous namespace

core::Error readRefusedSubmissions(const std::string& path, const boost::posix_time::ptime& utcNow,
                                   std::vector<RefusedEntry>* pEntries)
{
   std::size_t implausible = 0;
   core::Error error = readRefusedFile(path, utcNow, pEntries, &implausible);
   if (!error && implausible > 0)
      core::log::logWarningMessage(
         "Ignoring " + std::to_string(implausible) +
         " entries of the refused submissions file whose time is before 1970 or more than a day "
         "ahead: " +
         path);
   return error;
}

core::Error writeRefusedSubmissions(const std::string& path,
                                    const std::vector<RefusedEntry>& entries,
                                    const boost::posix_time::ptime& utcNow,
                                    const RefusedFileBounds& bounds, RefusedFileWrite* pWrite)
{
   const core::FilePath file(path);
   const std::string directoryPath = directoryOf(file);
   Descriptor directory(-1);
   core::Error error = lockDirectory(directoryPath, &directory, &pWrite->lock);
   if (error)
      return error;
   if (pWrite->lock == RefusedFileLock::Held)
      removeDeadWritersFiles(directory.fd, file);

   // What other plugins on this path wrote since this one read the file
   // stays; a file that cannot be read has nothing to keep.
   std::vector<RefusedEntry> merged;
   std::size_t implausible = 0;
   error = readRefusedFile(path, utcNow, &merged, &implausible);
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      merged.clear();
   }
   merged.insert(merged.end(), entries.begin(), entries.end());
   merged = mergedRefusedEntries(merged, bounds);

   core::json::Array refused;
   for (const RefusedEntry& entry : merged)
      refused.push_back(refusedEntryObject(entry));
   core::json::Object document;
   document["refused"] = refused;
   const std::string text = document.write();

   // A new file under a name no other writer uses, its data on the disk
   // before its name is.
   std::string newPath = path + ".new-XXXXXX";
   {
      Descriptor newFile(-1);
      error = createNewFile(directory.fd, &newPath, &newFile);
      if (newFile.fd < 0)
         return error;
      if (!error)
         error = writeAll(newFile.fd, newPath, text);
      if (!error && ::fsync(newFile.fd) != 0)
         error = fileError(errno, "Could not flush the file", newPath);
   }
   if (!error && ::rename(newPath.c_str(), path.c_str()) != 0)
      error = fileError(errno, "Could not move the file into place", path);
   if (error)
   {
      ::unlink(newPath.c_str());
      return error;
   }
   // The rename is an entry of the directory: until the directory is on the
   // disk too, a power loss can bring back the file's earlier content, and
   // with it a refused copy that then runs. The descriptor is the lock's,
   // open whether the file system has locks or not. A file system that
   // cannot flush a directory at all says EINVAL: no try would ever do
   // better, and the file is in place.
   if (::fsync(directory.fd) != 0)
   {
      if (errno != EINVAL)
         return fileError(errno, "Could not flush the directory", directoryPath);
      pWrite->unflushableDirectory = directoryPath;
   }
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
