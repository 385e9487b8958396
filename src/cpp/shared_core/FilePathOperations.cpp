/*
 * Implements the operations of FilePath that change or walk the file system: creating, copying,
 * moving and removing, listing, opening streams, and setting modes and times. Failures come back
 * as an Error, usually with the paths involved as properties, while void and value-returning
 * functions log them instead. Walks go through walkDirectory, which hands a directory to the
 * callback before its contents; copyTree depends on that order to create a directory before
 * filling it. move tries a rename first and falls back to copyTree or copy, then remove.
 */
#include <shared_core/FilePath.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <shared_core/Logger.hpp>

#include "FilePathImpl.hpp"

namespace tavrind {
namespace core {

namespace fs = boost::filesystem;

using file_path_detail::joinText;

namespace {

// One mode in three forms. bits is what changeFileMode sets and text is what getFileMode looks
// for, so the two must describe the same mode, as 0640 and "rw-r-----" do.
struct ModeEntry
{
   FileMode fileMode;
   mode_t bits;
   const char* text;
};

// The order in which a mode read from disk is matched.
const ModeEntry kModes[] = {
   {FileMode::USER_READ_WRITE, 0600, "rw-------"},
   {FileMode::USER_READ_WRITE_EXECUTE, 0700, "rwx------"},
   {FileMode::USER_READ_WRITE_GROUP_READ, 0640, "rw-r-----"},
   {FileMode::USER_READ_WRITE_ALL_READ, 0644, "rw-r--r--"},
   {FileMode::ALL_READ, 0444, "r--r--r--"},
   {FileMode::ALL_READ_WRITE, 0666, "rw-rw-rw-"},
   {FileMode::ALL_READ_WRITE_EXECUTE, 0777, "rwxrwxrwx"},
   {FileMode::USER_READ_WRITE_EXECUTE_ALL_READ_EXECUTE, 0755, "rwxr-xr-x"},
};

} // anonymous namespace

namespace file_path_detail {

Error pathError(const boost::system::error_code& ec, const FilePath& path,
                const ErrorLocation& location)
{
   Error error(ec, location);
   error.addProperty("path", path);
   return error;
}

Error pathError(const boost::system::error_code& ec, const FilePath& path,
                const FilePath& targetPath, const ErrorLocation& location)
{
   Error error = pathError(ec, path, location);
   error.addProperty("target-path", targetPath);
   return error;
}

Error errnoPathError(int value, const std::string& path, const ErrorLocation& location)
{
   Error error = systemError(value, location);
   error.addProperty("path", path);
   return error;
}

} // namespace file_path_detail

using file_path_detail::errnoPathError;
using file_path_detail::pathError;

namespace {

// ENOENT with "path", or without a property for the empty path.
Error missingPathError(const FilePath& path, const ErrorLocation& location)
{
   Error error = systemError(ENOENT, location);
   if (!path.isEmpty())
      error.addProperty("path", path);
   return error;
}

// Goes from bit 8, the owner's read bit, down to bit 0, and (8 - bit) % 3 picks the letter: 0640
// gives "rw-r-----". Higher bits such as the sticky bit or the file type are ignored.
std::string permissionText(mode_t mode)
{
   const char letters[] = {'r', 'w', 'x'};
   std::string text;
   for (int bit = 8; bit >= 0; --bit)
      text += (mode & (1u << bit)) ? letters[(8 - bit) % 3] : '-';
   return text;
}

// Walks the directory dir (whose text is dirText) below the walked root.
// stopped is set when the callback ends the walk.
Error walkDirectory(const FilePath& root, const fs::path& dir, const std::string& dirText,
                    int depth, const FilePath::RecursiveIterationFunction& iterationFunction,
                    bool& stopped)
{
   boost::system::error_code ec;
   fs::directory_iterator it(dir, ec);
   if (ec)
      return pathError(ec, root, ERROR_LOCATION);

   // When increment fails, Boost turns the iterator into the end iterator, so the loop can finish
   // as if the directory were done. The check of ec after the loop tells the two apart.
   for (; it != fs::directory_iterator(); it.increment(ec))
   {
      if (ec)
         break;

      // Built from the text of the walked root and not from the iterator's path, so that each
      // entry starts with that text; relativeToRoot cuts it off by length.
      const std::string entryText = joinText(dirText, it->path().filename().string());
      // The callback runs before the descent, so a directory is reported ahead of its contents.
      // Direct children of the root have depth 0.
      if (!iterationFunction(depth, FilePath(entryText)))
      {
         stopped = true;
         return Success();
      }

      // Links to directories are reported but never entered.
      const fs::file_status linkStatus = it->symlink_status(ec);
      // Errors name the walked root, even when they arise several levels below it.
      if (ec)
         return pathError(ec, root, ERROR_LOCATION);
      if (fs::is_directory(linkStatus))
      {
         Error error =
            walkDirectory(root, it->path(), entryText, depth + 1, iterationFunction, stopped);
         // A stop returns Success with stopped set, so both must be tested for the outer levels to
         // end as well.
         if (error || stopped)
            return error;
      }
   }

   if (ec)
      return pathError(ec, root, ERROR_LOCATION);
   return Success();
}

// The part of an entry's text below the walked root's text.
std::string relativeToRoot(const FilePath& root, const FilePath& entry)
{
   const std::string rootText = root.getAbsolutePath();
   const std::string entryText = entry.getAbsolutePath();
   // Measures the root plus its separator, if one is added: "/a" joins to "/a/x" with 4
   // characters, so the prefix is 3 and "/a/b" leaves "b". For the root "/" the prefix is 1. The
   // entry must come from a walk of this root.
   const std::size_t prefix = joinText(rootText, "x").size() - 1;
   return entryText.substr(prefix);
}

// Copies the content of the file from (links followed) to the file to, which
// is created with from's permission bits, or truncated when it exists and
// overwrite is set. Answers 0 or the errno of the failing call. Written with
// plain reads and writes because the filesystem library's kernel-side copy
// fails between some file systems (EXDEV).
int copyFileContent(const std::string& from, const std::string& to, bool overwrite)
{
   // O_CLOEXEC keeps the descriptor from passing to a program started by another thread during the
   // copy.
   const int input = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
   if (input < 0)
      return errno;

   struct stat info;
   // POSIX lets a directory be opened for reading, so it has to be turned down here, before the
   // target is created or truncated.
   if (::fstat(input, &info) != 0 || S_ISDIR(info.st_mode))
   {
      const int result = S_ISDIR(info.st_mode) ? EISDIR : errno;
      ::close(input);
      return result;
   }

   // Without overwrite, O_EXCL makes the existence check and the creation one step: an existing
   // target fails with EEXIST and keeps its content.
   const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
   // The mode applies only to a newly created file and is reduced by the umask: 0666 under umask
   // 022 gives 0644. The mask 0777 drops the set-id and sticky bits. An existing target keeps its
   // own mode.
   const int output = ::open(to.c_str(), flags, info.st_mode & 0777);
   if (output < 0)
   {
      // Saved before close, which may overwrite errno.
      const int result = errno;
      ::close(input);
      return result;
   }

   int result = 0;
   char buffer[65536];
   for (;;)
   {
      const ssize_t count = ::read(input, buffer, sizeof(buffer));
      // A signal can interrupt the read before any data arrives; that is no failure, so the read
      // is repeated.
      if (count < 0 && errno == EINTR)
         continue;
      if (count < 0)
      {
         result = errno;
         break;
      }
      if (count == 0)
         break;

      const char* data = buffer;
      std::size_t left = static_cast<std::size_t>(count);
      // write may take fewer bytes than offered: if 40000 of 65536 are written, the next round
      // offers the remaining 25536.
      while (left > 0 && result == 0)
      {
         const ssize_t written = ::write(output, data, left);
         if (written < 0 && errno == EINTR)
            continue;
         if (written < 0)
            result = errno;
         else
         {
            data += written;
            left -= static_cast<std::size_t>(written);
         }
      }
      if (result != 0)
         break;
   }

   ::close(input);
   // close can report a write error that was delayed until now, so its result counts, unless an
   // earlier error is already held. After a failure the target keeps whatever was written so far.
   if (::close(output) != 0 && result == 0)
      result = errno;
   return result;
}

} // anonymous namespace

// ---------------------------------------------------------------- creation and removal

Error FilePath::createDirectory(const std::string& path) const
{
   // An empty path means this directory itself; otherwise the path is completed against this one,
   // and a rooted path is used as it stands.
   FilePath target = *this;
   boost::system::error_code ec;
   if (!path.empty())
   {
      std::string completed;
      ec = file_path_detail::completeText(impl_->path, path, completed);
      target = FilePath(completed);
   }
   // Skipped when the completion failed, since the target is then not usable. Missing parents are
   // created too, and a directory that already exists is no error.
   if (!ec)
      fs::create_directories(target.impl_->path, ec);

   if (ec)
   {
      Error error = pathError(ec, *this, ERROR_LOCATION);
      error.addProperty("target-dir", path);
      return error;
   }
   return Success();
}

Error FilePath::ensureDirectory() const
{
   if (exists())
      return Success();
   return createDirectory(std::string());
}

Error FilePath::ensureFile() const
{
   // This test protects the content of an existing file, which the truncating open below would
   // erase.
   if (exists())
      return Success();

   std::shared_ptr<std::ostream> stream;
   Error error = openForWrite(stream, true);
   if (error)
      return error;
   stream->flush();
   stream.reset();
   return Success();
}

Error FilePath::copy(const FilePath& target, bool overwrite) const
{
   // Copying a file onto itself would truncate it before reading it.
   if (target.exists() && isEquivalentTo(target))
   {
      return pathError(boost::system::error_code(EEXIST, boost::system::system_category()), *this,
                       target, ERROR_LOCATION);
   }

   // The target is the new file's own path; no file name is added when it is a directory, and the
   // copy then fails. The result is an errno value, which is why it is paired with the system
   // category.
   const int result = copyFileContent(getAbsolutePath(), target.getAbsolutePath(), overwrite);
   if (result != 0)
      return pathError(boost::system::error_code(result, boost::system::system_category()), *this,
                       target, ERROR_LOCATION);
   return Success();
}

// A missing path is no failure, because Boost's remove reports no error for it.
Error FilePath::remove() const
{
   boost::system::error_code ec;
   // remove_all removes a symbolic link itself, never what it points to.
   if (isDirectory())
      fs::remove_all(impl_->path, ec);
   else
      fs::remove(impl_->path, ec);

   if (ec)
      return pathError(ec, *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::removeIfExists() const
{
   if (exists())
      return remove();
   return Success();
}

// Removal comes first, and if it fails nothing is created. If the creation fails, the old contents
// are already gone.
Error FilePath::resetDirectory() const
{
   Error error = removeIfExists();
   if (error)
      return error;
   return ensureDirectory();
}

namespace {

// Copies every entry of source below target. Entries that fail are logged,
// the walk goes on, and the first such failure is kept in firstEntryFailure.
Error copyTree(const FilePath& source, const FilePath& target, bool overwrite,
               Error& firstEntryFailure)
{
   // The top directory must exist before the walk, as copying a file creates no parent
   // directories.
   Error error = target.ensureDirectory();
   if (error)
      return error;

   return source.getChildrenRecursive([&](int, const FilePath& entry) {
      // With source "/s", target "/t" and entry "/s/a/b" the destination is "/t/a/b".
      const FilePath destination = target.completePath(relativeToRoot(source, entry));
      Error entryError =
         entry.isDirectory() ? destination.ensureDirectory() : entry.copy(destination, overwrite);
      if (entryError)
      {
         log::logError(entryError);
         // Only the first failure is kept; move uses it to decide whether the source may be
         // removed.
         if (!firstEntryFailure)
            firstEntryFailure = entryError;
      }
      // Returning true even after a failure lets the remaining entries still be copied.
      return true;
   });
}

} // anonymous namespace

// The returned error covers creating the target and walking the source. Failures of single entries
// are only logged, so success does not prove that each entry arrived.
Error FilePath::copyDirectoryRecursive(const FilePath& target, bool overwrite) const
{
   Error ignoredEntryFailure;
   return copyTree(*this, target, overwrite, ignoredEntryFailure);
}

// overwrite matters only for the copy between file systems; a POSIX rename replaces an existing
// file regardless. The two ways also treat a directory target differently: the copy goes below it,
// so "/x/f" moved to the directory "/y" arrives as "/y/f", while the rename takes the target as
// the new name itself.
Error FilePath::move(const FilePath& target, MoveType type, bool overwrite) const
{
   boost::system::error_code ec;
   fs::rename(impl_->path, target.impl_->path, ec);
   if (!ec)
      return Success();

   // Only a rename refused for crossing file systems leads to the copy, and only if the caller
   // allowed it by type.
   if (type != MOVE_CROSS_DEVICE || ec != boost::system::errc::cross_device_link)
      return pathError(ec, *this, target, ERROR_LOCATION);

   // Across file systems: copy, then remove the source only when every part
   // of it arrived.
   const FilePath destination = target.isDirectory() ? target.completePath(getFilename()) : target;

   Error error;
   if (isDirectory())
   {
      Error entryFailure;
      error = copyTree(*this, destination, overwrite, entryFailure);
      // A failed entry must count as a failure of the whole move, or the source would be removed
      // along with the file that was not copied.
      if (!error)
         error = entryFailure;
   }
   else
   {
      error = copy(destination, overwrite);
   }
   if (error)
      return error;

   Error removeError = remove();
   // The target is complete by now, so a source that cannot be removed is logged and the move
   // still counts as done; both copies then exist.
   if (removeError)
      log::logError(removeError);
   return Success();
}

// ---------------------------------------------------------------- walks

Error FilePath::getChildren(std::vector<FilePath>& children) const
{
   if (!exists())
      return missingPathError(*this, ERROR_LOCATION);

   boost::system::error_code ec;
   fs::directory_iterator it(impl_->path, ec);
   // Children are appended, so what the vector held before stays. After an error it also keeps the
   // entries read up to that point.
   for (; !ec && it != fs::directory_iterator(); it.increment(ec))
      children.emplace_back(joinText(getAbsolutePath(), it->path().filename().string()));

   if (ec)
      return pathError(ec, *this, ERROR_LOCATION);
   return Success();
}

// A callback that returns false ends the walk with Success, so a caller who must know about the
// stop has to record it in the callback.
Error FilePath::getChildrenRecursive(const RecursiveIterationFunction& iterationFunction) const
{
   if (!exists())
      return missingPathError(*this, ERROR_LOCATION);

   bool stopped = false;
   return walkDirectory(*this, impl_->path, getAbsolutePath(), 0, iterationFunction, stopped);
}

std::uintmax_t FilePath::getSizeRecursive() const
{
   if (!isDirectory())
      return getSize();

   std::uintmax_t total = 0;
   Error error = getChildrenRecursive([&total](int, const FilePath& entry) {
      // A link to a file adds the size of its target, since getSize follows links. A link to a
      // directory adds nothing and is not entered.
      if (!entry.isDirectory())
         total += entry.getSize();
      return true;
   });
   if (error)
      log::logError(error);
   // After a failed walk this is the sum of what was reached before the error.
   return total;
}

// ---------------------------------------------------------------- streams

namespace {

// Opens a file stream of type Stream. A failure is the errno of the open
// itself, so that an unreadable file is not reported as a missing one;
// ENOENT when the stream left none.
template<typename Stream, typename Base>
Error openStream(const FilePath& path, std::ios_base::openmode mode, std::shared_ptr<Base>& stream,
                 const ErrorLocation& location)
{
   try
   {
      auto opened = std::make_shared<Stream>();
      // Cleared because a successful call does not reset errno, and a stale value would be taken
      // for the reason of this failure.
      errno = 0;
      opened->open(path.getAbsolutePath().c_str(), mode);
      // Copied at once, before later calls can change errno.
      const int openErrno = errno;
      if (!opened->is_open() || !opened->good())
         return errnoPathError(openErrno != 0 ? openErrno : ENOENT, path.getAbsolutePath(),
                               location);
      // Assigned only after a successful open, so a failure leaves the caller's stream as it was.
      stream = opened;
      return Success();
   }
   catch (const std::exception& e)
   {
      Error error = systemError(EIO, location);
      error.addProperty("what", e.what());
      error.addProperty("path", path);
      return error;
   }
}

} // anonymous namespace

Error FilePath::openForRead(std::shared_ptr<std::istream>& stream) const
{
   return openStream<std::ifstream>(*this, std::ios_base::in | std::ios_base::binary, stream,
                                    ERROR_LOCATION);
}

Error FilePath::openForWrite(std::shared_ptr<std::ostream>& stream, bool truncate) const
{
   // Without truncate the stream appends, so writes go to the end of the existing content. A
   // missing file is created in both cases.
   const std::ios_base::openmode mode = std::ios_base::out | std::ios_base::binary |
                                        (truncate ? std::ios_base::trunc : std::ios_base::app);
   return openStream<std::ofstream>(*this, mode, stream, ERROR_LOCATION);
}

Error FilePath::testWritePermissions() const
{
   std::shared_ptr<std::iostream> stream;
   // Opening for reading and writing without truncation requires an existing file and leaves its
   // content alone. The stream closes on return, and the open's result is the answer.
   return openStream<std::fstream>(*this,
                                   std::ios_base::in | std::ios_base::out | std::ios_base::binary,
                                   stream, ERROR_LOCATION);
}

// ---------------------------------------------------------------- permissions and times

namespace {

// EACCES is an answer and sets allowed to false. Other failures, such as a missing file or a
// read-only file system in a write test, are errors and leave allowed unset. access checks with
// the real user id, not the effective one.
Error accessTest(const std::string& path, int mode, bool& allowed, const ErrorLocation& location)
{
   if (::access(path.c_str(), mode) == 0)
   {
      allowed = true;
      return Success();
   }
   if (errno == EACCES)
   {
      allowed = false;
      return Success();
   }
   return systemError(errno, location);
}

} // anonymous namespace

Error FilePath::isReadable(bool& readable) const
{
   return accessTest(getAbsolutePath(), R_OK, readable, ERROR_LOCATION);
}

Error FilePath::isWriteable(bool& writeable) const
{
   return accessTest(getAbsolutePath(), W_OK, writeable, ERROR_LOCATION);
}

Error FilePath::getFileMode(FileMode& fileMode) const
{
   struct stat info;
   if (::stat(getAbsolutePath().c_str(), &info) != 0)
      return errnoPathError(errno, getAbsolutePath(), ERROR_LOCATION);

   // Only the exact modes of the table are recognized: 0750 reads as "rwxr-x---", matches no entry
   // and ends in EOPNOTSUPP. Special bits do not show in the text, so 01777 is found as 0777.
   const std::string text = permissionText(info.st_mode);
   for (const ModeEntry& entry : kModes)
   {
      if (text == entry.text)
      {
         fileMode = entry.fileMode;
         return Success();
      }
   }
   return systemError(EOPNOTSUPP, ERROR_LOCATION);
}

namespace {

Error setMode(const std::string& path, mode_t mode, const ErrorLocation& location)
{
   errno = 0;
   // chmod is not subject to the umask, so 0666 stays 0666, unlike the mode given when a file is
   // created.
   if (::chmod(path.c_str(), mode) != 0)
      return errnoPathError(errno, path, location);
   return Success();
}

} // anonymous namespace

Error FilePath::changeFileMode(FileMode fileMode, bool setStickyBit) const
{
   for (const ModeEntry& entry : kModes)
   {
      if (entry.fileMode == fileMode)
      {
         // chmod replaces the old mode, so a sticky bit that was set before is dropped when
         // setStickyBit is false. With it, 0777 becomes 01777.
         const mode_t mode = entry.bits | (setStickyBit ? S_ISVTX : 0);
         return setMode(getAbsolutePath(), mode, ERROR_LOCATION);
      }
   }
   return systemError(EOPNOTSUPP, ERROR_LOCATION);
}

Error FilePath::changeFileMode(const std::string& fileModeText) const
{
   // Read as a signed number: an unsigned extraction would turn a leading
   // minus into every mode bit at once.
   long value = 0;
   std::istringstream stream(fileModeText);
   stream >> std::oct >> value;
   // The text is read as octal, so "755" gives 0755. Empty, non-numeric or negative text falls
   // back to 0666 instead of giving an error; text after the digits is not examined.
   const mode_t mode = (stream.fail() || value < 0) ? 0666 : static_cast<mode_t>(value);
   return setMode(getAbsolutePath(), mode, ERROR_LOCATION);
}

void FilePath::setLastWriteTime(std::time_t time) const
{
   if (!exists())
      return;

   struct timespec times[2];
   times[0].tv_sec = 0;
   // The first element is the access time, which UTIME_OMIT leaves as it is; the second is the
   // write time, set to a whole second.
   times[0].tv_nsec = UTIME_OMIT;
   times[1].tv_sec = time;
   times[1].tv_nsec = 0;
   if (::utimensat(AT_FDCWD, getAbsolutePath().c_str(), times, 0) != 0)
      log::logError(errnoPathError(errno, getAbsolutePath(), ERROR_LOCATION), ERROR_LOCATION);
}

// ---------------------------------------------------------------- unique and temporary names

Error FilePath::uniqueFilePath(const std::string& basePath, FilePath& out)
{
   return uniqueFilePath(basePath, std::string(), out);
}

// Only makes up a name: no file is created, and none is looked for. A relative basePath is
// completed against the working directory, and out is set only on success.
Error FilePath::uniqueFilePath(const std::string& basePath, const std::string& extension,
                               FilePath& out)
{
   boost::system::error_code ec;
   // Each percent sign becomes a random hexadecimal digit, 16 in all, so a clash is unlikely but
   // not ruled out.
   const fs::path name = fs::unique_path("%%%%-%%%%-%%%%-%%%%", ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);

   std::string completed;
   ec = file_path_detail::completeText(fs::path(basePath), name.string(), completed);
   if (ec)
      return Error(ec, ERROR_LOCATION);

   // The extension is appended as given, so it must bring its own dot, as in ".txt".
   out = FilePath(completed + extension);
   return Success();
}

Error FilePath::tempFilePath(FilePath& out)
{
   return tempFilePath(std::string(), out);
}

Error FilePath::tempFilePath(const std::string& extension, FilePath& out)
{
   boost::system::error_code ec;
   // Boost takes the directory from environment variables such as TMPDIR, or else uses /tmp, and
   // reports an error if it is not a directory.
   const fs::path directory = fs::temp_directory_path(ec);
   if (ec)
      return Error(ec, ERROR_LOCATION);
   return uniqueFilePath(directory.string(), extension, out);
}

} // namespace core
} // namespace tavrind
