/*
 * FilePath.hpp
 *
 * core::FilePath is the value for a file-system path. The text stays as it
 * was given: it is not made absolute, normalised or expanded. A path is read
 * as components: a root name (two separators and a name), the root directory,
 * one component per name, and a final "." when the text ends in a separator
 * after a name (so /a/b/ differs from /a/b).
 *
 * Queries (existence, kind, size, times, parent, completion) answer plain
 * values and log their failures; operations that change or open the file
 * system return a core::Error and never throw.
 *
 * A value is immutable and copies share one body through an atomic count, so
 * values may be copied and read from any thread. The working directory
 * belongs to the process: makeCurrentPath, safeCurrentPath,
 * resolveHomeAlias and RestoreCurrentPathScope change it for every thread,
 * and every relative path resolves against it.
 */
#ifndef SHARED_CORE_FILE_PATH_HPP
#define SHARED_CORE_FILE_PATH_HPP

#include <cstdint>
#include <ctime>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <shared_core/Error.hpp>

namespace tavrind {
namespace core {

namespace system {
class User;
} // namespace system

// The permission modes that the system sets and recognises.
enum class FileMode
{
   USER_READ_WRITE = 0,                          // 0600 rw-------
   USER_READ_WRITE_EXECUTE = 1,                  // 0700 rwx------
   USER_READ_WRITE_GROUP_READ = 2,               // 0640 rw-r-----
   USER_READ_WRITE_ALL_READ = 3,                 // 0644 rw-r--r--
   USER_READ_WRITE_EXECUTE_ALL_READ_EXECUTE = 4, // 0755 rwxr-xr-x
   ALL_READ = 5,                                 // 0444 r--r--r--
   ALL_READ_WRITE = 6,                           // 0666 rw-rw-rw-
   ALL_READ_WRITE_EXECUTE = 7                    // 0777 rwxrwxrwx
};

class FilePath
{
public:
   enum MoveType
   {
      // Rename only.
      MOVE_DIRECT = 0,
      // Rename; across file systems, copy and then remove the source.
      MOVE_CROSS_DEVICE = 1
   };

   // depth is 0 for entries directly inside the walked directory; returning
   // false ends the walk.
   using RecursiveIterationFunction = std::function<bool(int depth, const FilePath& path)>;

   FilePath();
   // A text holding a NUL is cut at the first NUL.
   explicit FilePath(const std::string& path);

   // Copies share the body. Declaring them leaves no implicit move, so a
   // moved-from path still holds its body and stays usable.
   FilePath(const FilePath& other) = default;
   FilePath& operator=(const FilePath& other) = default;

   // ---- text and components (no file-system access, never fail)

   bool isEmpty() const;
   // The text as constructed (not made absolute).
   std::string getAbsolutePath() const;
   // The last component: b for /a/b, "." for /a/b/, "/" for "/".
   std::string getFilename() const;
   // From the last "." of the last component, with the dot; all of .profile.
   std::string getExtension() const;
   std::string getStem() const;
   bool hasExtension(const std::string& extension) const;
   std::string getExtensionLowerCase() const;
   bool hasExtensionLowerCase(const std::string& extension) const;
   // The last component begins with "." (so does any path ending in "/").
   bool isHidden() const;
   std::string getLexicallyNormalPath() const;
   // This path relative to parentPath, lexically: "" when not even the first
   // components agree, "." for the same path.
   std::string getRelativePath(const FilePath& parentPath) const;
   // Lexical containment; nothing is resolved or completed.
   bool isWithin(const FilePath& scopePath) const;
   static bool isRootPath(const std::string& path);

   // ---- path-valued operations

   FilePath getParent() const;
   // The argument completed against this path (this path first completed
   // against the working directory when relative); a rooted argument is
   // taken unchanged. Nothing is normalised.
   FilePath completePath(const std::string& path) const;
   // Like completePath, but refuses a rooted child or one that leaves this
   // path: out is then this path and the result ENOENT with "path" twice.
   Error completeChildPath(const std::string& path, FilePath& out) const;
   // The same, logging a refusal; answers this path after a refusal.
   FilePath completeChildPath(const std::string& path) const;
   // Completed, links resolved, "." and ".." removed by reading the file
   // system; the empty text when that fails (the failure is logged).
   std::string getCanonicalPath() const;
   // The stored target of a symbolic link, else this path.
   FilePath resolveSymlink() const;

   // ---- file-system queries (answer plain values, log failures)

   bool exists() const;
   static bool exists(const std::string& path);
   bool isDirectory() const;
   bool isRegularFile() const;
   bool isSymlink() const;
   std::uintmax_t getSize() const;
   std::time_t getLastWriteTime() const;
   bool isEquivalentTo(const FilePath& other) const;

   // ---- comparison (component by component, bytes)

   bool operator==(const FilePath& other) const;
   bool operator!=(const FilePath& other) const { return !(*this == other); }
   bool operator<(const FilePath& other) const;

   // ---- content types

   std::string getMimeContentType(const std::string& defaultType = "text/plain") const;
   bool hasTextMimeType() const;

   // ---- creation, copying and removal

   // Creates this path, or the argument completed against it, and every
   // missing directory above; an existing directory is no error.
   Error createDirectory(const std::string& path = std::string()) const;
   // Success when this path exists, whatever its kind.
   Error ensureDirectory() const;
   Error ensureFile() const;
   Error copy(const FilePath& target, bool overwrite = false) const;
   // A directory with its whole tree; a link itself, never its target; a
   // missing path is no error.
   Error remove() const;
   Error removeIfExists() const;
   Error resetDirectory() const;
   Error move(const FilePath& target, MoveType type = MOVE_CROSS_DEVICE,
              bool overwrite = false) const;
   // Entries that fail to copy are logged and skipped.
   Error copyDirectoryRecursive(const FilePath& target, bool overwrite = false) const;

   // ---- walks

   // Appends the entries directly inside this directory (not cleared first).
   Error getChildren(std::vector<FilePath>& children) const;
   // Depth first, each entry before the entries inside it; links to
   // directories are reported but not entered.
   Error getChildrenRecursive(const RecursiveIterationFunction& iterationFunction) const;
   std::uintmax_t getSizeRecursive() const;
   // Entries met in the walk are re-owned without following links; this path
   // itself with links followed.
   Error changeOwnership(
      const system::User& newUser, bool recursive = false,
      const RecursiveIterationFunction& shouldChown = RecursiveIterationFunction()) const;

   // ---- streams (any open failure is ENOENT with "path")

   Error openForRead(std::shared_ptr<std::istream>& stream) const;
   // truncate false appends every write at the end.
   Error openForWrite(std::shared_ptr<std::ostream>& stream, bool truncate = true) const;
   Error testWritePermissions() const;

   // ---- permissions, ownership and times

   // Access test of the real user; EACCES answers false.
   Error isReadable(bool& readable) const;
   Error isWriteable(bool& writeable) const;
   // EOPNOTSUPP when the mode is not one of FileMode's.
   Error getFileMode(FileMode& fileMode) const;
   Error changeFileMode(FileMode fileMode, bool setStickyBit = false) const;
   // The text read as an octal number; 0666 when it yields none.
   Error changeFileMode(const std::string& fileModeText) const;
   // Keeps the access time; nothing when the path does not exist.
   void setLastWriteTime(std::time_t time) const;

   // ---- unique and temporary names (nothing is created or tested)

   // Four groups of four random lower-case hexadecimal digits joined by "-",
   // completed against basePath, extension appended unchanged.
   static Error uniqueFilePath(const std::string& basePath, FilePath& out);
   static Error uniqueFilePath(const std::string& basePath, const std::string& extension,
                               FilePath& out);
   // uniqueFilePath in TMPDIR, TMP, TEMP or TEMPDIR (the first set), else /tmp.
   static Error tempFilePath(FilePath& out);
   static Error tempFilePath(const std::string& extension, FilePath& out);

   // ---- working directory and home aliases

   Error makeCurrentPath(bool autoCreate = false) const;
   static Error makeCurrentPath(const std::string& path);
   // Keeps a string literal from choosing the bool overload.
   static Error makeCurrentPath(const char* path);
   // The working directory; when it cannot be read (removed), revertToPath
   // (or the home directory when that does not exist) is made current and
   // answered.
   static FilePath safeCurrentPath(const FilePath& revertToPath);
   // "" and "~" give the home path, ~/x the home path joined with /x;
   // anything else is completed against the working directory.
   static FilePath resolveHomeAlias(const std::string& path, const FilePath& userHomePath);
   // "~" or ~/relative for paths within the home path, else the text.
   static std::string createHomeAlias(const FilePath& path, const FilePath& userHomePath);

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

// The texts lower-cased and compared as bytes: a orders before B.
bool compareAbsolutePathNoCase(const FilePath& a, const FilePath& b);

// Writes the text and nothing else.
std::ostream& operator<<(std::ostream& stream, const FilePath& path);

// EEXIST, with "path" in the second form.
Error fileExistsError(const ErrorLocation& location);
Error fileExistsError(const FilePath& path, const ErrorLocation& location);

// ENOENT, with "path" in the forms that take one.
Error fileNotFoundError(const ErrorLocation& location);
Error fileNotFoundError(const std::string& path, const ErrorLocation& location);
Error fileNotFoundError(const FilePath& path, const ErrorLocation& location);

// The error equals an ENOENT system error (same code and category name).
bool isFileNotFoundError(const Error& error);

// Makes the working directory restorePath again when it goes out of scope;
// failures are logged with the creator's location, never thrown.
class RestoreCurrentPathScope : boost::noncopyable
{
public:
   RestoreCurrentPathScope(const FilePath& restorePath, const ErrorLocation& location);
   virtual ~RestoreCurrentPathScope();

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

// Removes the path (a whole tree for a directory) when it goes out of scope;
// a failure is logged with the creator's location, never thrown.
class RemoveOnExitScope : boost::noncopyable
{
public:
   RemoveOnExitScope(const FilePath& path, const ErrorLocation& location);
   virtual ~RemoveOnExitScope();

private:
   struct Impl;
   std::unique_ptr<Impl> impl_;
};

} // namespace core
} // namespace tavrind

#endif
