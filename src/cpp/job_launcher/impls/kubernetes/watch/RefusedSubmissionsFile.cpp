#include "watch/RefusedSubmissionsFile.hpp"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/date_time/posix_time/posix_time.hpp>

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

} // anonymous namespace

core::Error readRefusedSubmissions(const std::string& path, std::vector<RefusedEntry>* pEntries)
{
   pEntries->clear();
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
   for (const core::json::Value& item : refused.getArray())
   {
      if (!item.isObject())
         return damaged(path, "an entry is not an object");
      const core::json::Object entry = item.getObject();
      const core::json::Value key = entry.memberValue("key");
      const core::json::Value since = entry.memberValue("since");
      const core::json::Value uid = entry.memberValue("uid");
      if (!key.isString() || key.getString().empty() || !since.isInt64())
         return damaged(path, "an entry has no key or no time");
      if (!uid.isNull() && !uid.isString())
         return damaged(path, "an entry's uid is not a string");
      pEntries->push_back(RefusedEntry{key.getString(),
                                       kEpoch + boost::posix_time::seconds(since.getInt64()),
                                       uid.isString() ? uid.getString() : std::string()});
   }
   return core::Success();
}

core::Error writeRefusedSubmissions(const std::string& path,
                                    const std::vector<RefusedEntry>& entries)
{
   core::json::Array refused;
   for (const RefusedEntry& entry : entries)
   {
      core::json::Object item;
      item["key"] = entry.key;
      item["since"] = static_cast<int64_t>((entry.since - kEpoch).total_seconds());
      if (!entry.uid.empty())
         item["uid"] = entry.uid;
      refused.push_back(item);
   }
   core::json::Object document;
   document["refused"] = refused;
   const std::string text = document.write();

   // A new file under a name of its own, which must not exist: what lies
   // there (a symlink, a file of another run) is removed, not followed.
   const std::string newPath = path + ".new";
   if (::unlink(newPath.c_str()) != 0 && errno != ENOENT)
      return fileError(errno, "Could not remove the earlier new file", newPath);
   core::Error error;
   {
      Descriptor file(::open(newPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             S_IRUSR | S_IWUSR));
      if (file.fd < 0)
         return fileError(errno, "Could not create the file", newPath);
      error = writeAll(file.fd, newPath, text);
      if (!error && ::fsync(file.fd) != 0)
         error = fileError(errno, "Could not flush the file", newPath);
   }
   if (!error && ::rename(newPath.c_str(), path.c_str()) != 0)
      error = fileError(errno, "Could not move the file into place", path);
   if (error)
      ::unlink(newPath.c_str());
   return error;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
