/*
 * Implements the value side of FilePath: splitting and joining path text, comparing paths, asking
 * the file system about them and mapping extensions to content types. The text functions work on
 * the stored text alone, while the queries go through statusForQuery or a Boost call with an error
 * code, so a failure is logged and answered with false, 0 or an empty value instead of an
 * exception. Most queries ask exists() first, which keeps missing paths out of the log. Completion
 * runs through completeText and joinText, and completeChildPath adds the isWithin check that keeps
 * the result below its base.
 */
#include <shared_core/FilePath.hpp>

#include <cerrno>
#include <cstring>
#include <locale>
#include <ostream>

#include <boost/filesystem.hpp>

#include <shared_core/Logger.hpp>

#include "FilePathImpl.hpp"

namespace tavrind {
namespace core {

namespace fs = boost::filesystem;

namespace {

// Either part is enough: "/a" has a root directory, while "//host" has only a root name. Both
// count as complete and are not joined to a base.
bool isRooted(const fs::path& path)
{
   return path.has_root_directory() || path.has_root_name();
}

} // anonymous namespace

namespace file_path_detail {

std::string joinText(const std::string& base, const std::string& child)
{
   // An empty child adds no separator, so completing an empty path gives the base itself.
   if (child.empty())
      return base;
   // An empty base must not produce a leading slash, which would make a relative result absolute;
   // getRelativePath starts from an empty string and relies on this. "/" and "a" give "/a", "/a"
   // and "b" give "/a/b".
   if (base.empty() || base.back() == '/')
      return base + child;
   return base + "/" + child;
}

boost::system::error_code completeText(const fs::path& base, const std::string& path,
                                       std::string& out)
{
   boost::system::error_code ec;
   // A rooted path ignores the base and needs no working directory, so this branch cannot fail.
   if (FilePath::isRootPath(path))
   {
      out = path;
      return ec;
   }

   std::string baseText = base.string();
   // With working directory "/w", base "a" and path "b" the result is "/w/a/b". An empty base is
   // relative too and becomes "/w". If the working directory cannot be read, out keeps its old
   // value. Nothing is normalized, so ".." parts stay in the text.
   if (!isRooted(base))
   {
      const fs::path workingDirectory = fs::current_path(ec);
      if (ec)
         return ec;
      baseText = joinText(workingDirectory.string(), baseText);
   }
   out = joinText(baseText, path);
   return ec;
}

} // namespace file_path_detail

using file_path_detail::joinText;

namespace {

// Converts one char at a time by the global locale, so the length stays the same.
std::string toLower(const std::string& text)
{
   std::locale locale;
   std::string result(text);
   for (char& c : result)
      c = std::tolower(c, locale);
   return result;
}

bool equalsNoCase(const std::string& a, const char* b)
{
   std::locale locale;
   // Comparing the lengths first keeps the loop inside both texts and rules out a mere prefix:
   // "htm" does not match "html".
   const std::size_t length = std::strlen(b);
   if (a.size() != length)
      return false;
   for (std::size_t i = 0; i < length; ++i)
   {
      if (std::toupper(a[i], locale) != std::toupper(b[i], locale))
         return false;
   }
   return true;
}

// Reports a failed query: an error from the library's code with the given
// properties, logged with or without the query's location.
void logQueryFailure(const boost::system::error_code& ec,
                     const std::vector<std::pair<std::string, std::string>>& properties,
                     const ErrorLocation& location, bool withLoggedFrom)
{
   Error error(ec, location);
   for (const auto& property : properties)
      error.addProperty(property.first, property.second);
   if (withLoggedFrom)
      log::logError(error, location);
   else
      log::logError(error);
}

// The file status with links followed; false when the library failed to
// read it (a missing path is not a failure, it has the not-found type).
bool readStatus(const fs::path& path, fs::file_status& status, boost::system::error_code& ec)
{
   status = fs::status(path, ec);
   // The type decides and not ec, because Boost can leave an error in ec for a missing path as
   // well.
   return status.type() != fs::status_error;
}

// The status with links followed, for a question about what the path is. A
// failure to read it is logged and leaves the status-error type, which is no
// kind of file; a directory on the way that may not be searched is an answer
// and not logged when the caller takes it as one.
fs::file_status statusForQuery(const fs::path& path, const ErrorLocation& location,
                               bool deniedIsAnswer = false)
{
   boost::system::error_code ec;
   fs::file_status status;
   if (!readStatus(path, status, ec) &&
       !(deniedIsAnswer && ec == boost::system::errc::permission_denied))
   {
      logQueryFailure(ec, {{"path", path.string()}}, location, true);
   }
   return status;
}

// One row of the extension table. The extension is written without its dot, as getMimeContentType
// strips the dot before comparing.
struct MimeType
{
   const char* extension;
   const char* contentType;
};

// Searched from the top, and the first match wins. No extension appears twice, so the order of the
// rows does not affect the result.
const MimeType kMimeTypes[] = {
   {"htm", "text/html"},
   {"html", "text/html"},
   {"shtml", "text/html"},
   {"css", "text/css"},
   {"tvtheme", "text/css"},
   {"sass", "text/sass"},
   {"scss", "text/scss"},
   {"gif", "image/gif"},
   {"jpg", "image/jpeg"},
   {"jpeg", "image/jpeg"},
   {"jpe", "image/jpeg"},
   {"png", "image/png"},
   {"webp", "image/webp"},
   {"svg", "image/svg+xml"},
   {"ico", "image/x-icon"},
   {"tif", "image/tiff"},
   {"tiff", "image/tiff"},
   {"bmp", "image/bmp"},
   {"js", "text/javascript"},
   {"ts", "text/x-typescript"},
   {"json", "application/json"},
   {"pdf", "application/pdf"},
   {"ps", "application/postscript"},
   {"eps", "application/postscript"},
   {"dvi", "application/x-dvi"},
   {"swf", "application/x-shockwave-flash"},
   {"ttf", "application/x-font-ttf"},
   {"woff", "application/font-woff"},
   {"woff2", "application/font-woff2"},
   {"md", "text/x-markdown"},
   {"mdtxt", "text/x-markdown"},
   {"markdown", "text/x-markdown"},
   {"yaml", "text/x-yaml"},
   {"yml", "text/x-yaml"},
   {"f", "text/x-fortran"},
   {"py", "text/x-python"},
   {"sh", "text/x-shell"},
   {"sql", "text/x-sql"},
   {"stan", "text/x-stan"},
   {"clj", "text/x-clojure"},
   {"lua", "text/x-lua"},
   {"xml", "text/xml"},
   {"vcxproj", "text/xml"},
   {"csv", "text/csv"},
   {"tsv", "text/tab-separated-values"},
   {"tab", "text/tab-separated-values"},
   {"zip", "application/zip"},
   {"bz", "application/x-bzip"},
   {"bz2", "application/x-bzip2"},
   {"gz", "application/x-gzip"},
   {"tar", "application/x-tar"},
   {"cl", "text/plain"},
   {"i", "text/plain"},
   {"ini", "text/plain"},
   {"txt", "text/plain"},
   {"log", "text/plain"},
   {"out", "text/plain"},
   {"po", "text/plain"},
   {"pot", "text/plain"},
   {"ps1", "text/plain"},
   {"rst", "text/plain"},
   {"gitignore", "text/plain"},
   {"dcf", "text/debian-control-file"},
   {"mml", "text/mathml"},
   {"csl", "text/x-csl"},
   {"atom", "application/atom+xml"},
   {"rss", "application/rss+xml"},
   {"doc", "application/msword"},
   {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
   {"odt", "application/vnd.oasis.opendocument.text"},
   {"rtf", "application/rtf"},
   {"xls", "application/vnd.ms-excel"},
   {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
   {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
   {"ppt", "application/vnd.ms-powerpoint"},
   {"pps", "application/vnd.ms-powerpoint"},
   {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
   {"sit", "application/x-stuffit"},
   {"sxw", "application/vnd.sun.xml.writer"},
   {"xpi", "application/x-xpinstall"},
   {"iso", "application/octet-stream"},
   {"dmg", "application/octet-stream"},
   {"exe", "application/octet-stream"},
   {"dll", "application/octet-stream"},
   {"deb", "application/octet-stream"},
   {"otf", "application/octet-stream"},
   {"mp2", "audio/mpeg"},
   {"mpg", "video/mpeg"},
   {"mpeg", "video/mpeg"},
   {"flv", "video/x-flv"},
   {"mp4", "video/mp4"},
   {"webm", "video/webm"},
   {"ogv", "video/ogg"},
   {"mp3", "audio/mp3"},
   {"wav", "audio/wav"},
   {"oga", "audio/ogg"},
   {"ogg", "audio/ogg"},
};

} // anonymous namespace

// ---------------------------------------------------------------- construction

FilePath::FilePath() : impl_(std::make_shared<Impl>()) {}

// The text is cut at the first NUL character, where the C calls of the operating system would stop
// reading, so the stored text is the one they see. Without a NUL, find returns npos and substr
// takes the whole text.
FilePath::FilePath(const std::string& path)
   : impl_(std::make_shared<Impl>(path.substr(0, path.find('\0'))))
{}

// ---------------------------------------------------------------- text

bool FilePath::isEmpty() const
{
   return impl_->path.empty();
}

// Returns the stored text and does not make it absolute: a path built from "a/b" answers "a/b".
// Use completePath to get a rooted text.
std::string FilePath::getAbsolutePath() const
{
   return impl_->path.string();
}

std::string FilePath::getFilename() const
{
   return impl_->path.filename().string();
}

// The dot is part of the answer and only the last extension counts: "a.tar.gz" gives ".gz", and
// getStem gives "a.tar".
std::string FilePath::getExtension() const
{
   return impl_->path.extension().string();
}

std::string FilePath::getStem() const
{
   return impl_->path.stem().string();
}

// The argument needs its dot, as in ".txt", and case matters.
bool FilePath::hasExtension(const std::string& extension) const
{
   return getExtension() == extension;
}

std::string FilePath::getExtensionLowerCase() const
{
   return toLower(getExtension());
}

// Only this path's side is lowered, so the argument must already be in lower case; ".TXT" would
// match nothing.
bool FilePath::hasExtensionLowerCase(const std::string& extension) const
{
   return getExtensionLowerCase() == extension;
}

// Decided by the leading dot of the name alone, without asking the file system.
bool FilePath::isHidden() const
{
   const std::string filename = getFilename();
   return !filename.empty() && filename[0] == '.';
}

// Works on the text only: "/a/../b" becomes "/b" even when "/a" is a symbolic link that leads
// elsewhere. getCanonicalPath is the variant that follows links.
std::string FilePath::getLexicallyNormalPath() const
{
   if (isEmpty())
      return std::string();
   return impl_->path.lexically_normal().string();
}

// Drops the components both normalized paths share, then writes one ".." for each remaining
// component of the parent, followed by the rest of the child. For "/a/b/c" against "/a/d" the
// shared part is "/" and "a", and the result is "../b/c".
std::string FilePath::getRelativePath(const FilePath& parentPath) const
{
   const fs::path child = impl_->path.lexically_normal();
   const fs::path base = parentPath.impl_->path.lexically_normal();

   auto childIt = child.begin();
   auto baseIt = base.begin();
   bool anyEqual = false;
   while (childIt != child.end() && baseIt != base.end() && childIt->string() == baseIt->string())
   {
      anyEqual = true;
      ++childIt;
      ++baseIt;
   }

   // Without a common first component, as with "a/b" against "/a", no relative form can be built
   // from the texts, and the answer is empty.
   if (!anyEqual)
      return std::string();
   // Equal paths would leave the result empty, which already means no relation, so they answer "."
   // instead.
   if (childIt == child.end() && baseIt == base.end())
      return ".";

   std::string result;
   for (; baseIt != base.end(); ++baseIt)
      result = joinText(result, "..");
   for (; childIt != child.end(); ++childIt)
      result = joinText(result, childIt->string());
   return result;
}

// Compares whole components of the normalized texts, so "/ab" is not within "/a", although its
// text begins the same way. Links are not resolved.
bool FilePath::isWithin(const FilePath& scopePath) const
{
   if (*this == scopePath)
      return true;

   // Normalizing first is what exposes an escape through "..": "/a/b/../x" becomes "/a/x" and
   // fails against the scope "/a/b".
   const fs::path child(getLexicallyNormalPath());
   const fs::path scope(scopePath.getLexicallyNormalPath());
   if (child.string().size() < scope.string().size())
      return false;

   auto childIt = child.begin();
   for (auto scopeIt = scope.begin(); scopeIt != scope.end(); ++scopeIt)
   {
      const std::string scopeComponent = scopeIt->string();
      // Boost can yield a trailing separator as a "." component. By then the components before it
      // have matched, so the child lies within the scope.
      if (scopeComponent == ".")
         return true;
      // A child that has run out of components supplies an empty string, which keeps the iterator
      // from being read past its end.
      const std::string childComponent = childIt != child.end() ? childIt->string() : std::string();
      if (scopeComponent != childComponent)
         return false;
      if (childIt != child.end())
         ++childIt;
   }
   return true;
}

// True for a path that starts at a root, such as "/a/b", and not just for the root itself.
bool FilePath::isRootPath(const std::string& path)
{
   return !path.empty() && isRooted(fs::path(path));
}

// ---------------------------------------------------------------- path-valued

FilePath FilePath::getParent() const
{
   // The parent is taken from the text: "/a/b" gives "/a", and "a" gives the empty path.
   return FilePath(impl_->path.parent_path().string());
}

// A rooted argument replaces this path entirely, and ".." may lead out of it; completeChildPath is
// the variant that refuses both.
FilePath FilePath::completePath(const std::string& path) const
{
   std::string completed;
   boost::system::error_code ec = file_path_detail::completeText(impl_->path, path, completed);
   if (ec)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}, {"path", path}}, ERROR_LOCATION, false);
      // The caller gets this path back unchanged, and the failure shows only in the log.
      return *this;
   }
   return FilePath(completed);
}

// Accepts an empty path, meaning this path itself, or a relative one that stays below this path
// after normalization. A rooted path is refused even if it points below this one. From "/a/b", "c"
// gives "/a/b/c", while "../x" is refused with ENOENT.
Error FilePath::completeChildPath(const std::string& path, FilePath& out) const
{
   if (path.empty())
   {
      out = *this;
      return Success();
   }

   if (!isRootPath(path))
   {
      out = completePath(path);
      if (out.isWithin(*this))
         return Success();
   }

   // out may already hold the refused path from the attempt above, so it is put back to this path
   // before the error is returned.
   out = *this;
   Error error = systemError(ENOENT, ERROR_LOCATION);
   error.addProperty("path", *this);
   error.addProperty("path", path);
   return error;
}

// For callers that cannot handle an error: a refused path is logged and this path returned,
// because the other overload sets out even when it fails.
FilePath FilePath::completeChildPath(const std::string& path) const
{
   FilePath out;
   Error error = completeChildPath(path, out);
   if (error)
      log::logError(error);
   return out;
}

std::string FilePath::getCanonicalPath() const
{
   if (isEmpty())
      return std::string();

   boost::system::error_code ec;
   // canonical follows links on disk and needs the path to exist, so a missing path is logged and
   // answered with an empty string.
   const fs::path canonical = fs::canonical(impl_->path, ec);
   if (ec)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}}, ERROR_LOCATION, true);
      return std::string();
   }
   return canonical.string();
}

// Follows one link only; a target that is itself a link is returned as such. The target is the
// text stored in the link, with no base added.
FilePath FilePath::resolveSymlink() const
{
   if (!isSymlink())
      return *this;

   boost::system::error_code ec;
   const fs::path target = fs::read_symlink(impl_->path, ec);
   if (ec)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}}, ERROR_LOCATION, true);
      return *this;
   }
   return FilePath(target.string());
}

// ---------------------------------------------------------------- queries

bool FilePath::exists() const
{
   if (isEmpty())
      return false;
   // Passing true makes a directory that may not be searched count as "does not exist" without a
   // log entry. Links are followed, so a link whose target is missing does not exist either.
   return fs::exists(statusForQuery(impl_->path, ERROR_LOCATION, true));
}

// Unlike the member function, this one logs a denied search, though the answer is false in both
// cases.
bool FilePath::exists(const std::string& path)
{
   if (path.empty())
      return false;
   return fs::exists(statusForQuery(fs::path(path), ERROR_LOCATION));
}

bool FilePath::isDirectory() const
{
   // Asking exists() first lets a denied search end quietly here; the query below would log it.
   // The path may vanish between the two calls, in which case the second one answers false.
   if (!exists())
      return false;
   return fs::is_directory(statusForQuery(impl_->path, ERROR_LOCATION));
}

bool FilePath::isRegularFile() const
{
   if (!exists())
      return false;
   return fs::is_regular_file(statusForQuery(impl_->path, ERROR_LOCATION));
}

// exists() follows the link, so a link whose target is missing answers false. symlink_status then
// looks at the link itself, which statusForQuery would skip over.
bool FilePath::isSymlink() const
{
   if (!exists())
      return false;

   boost::system::error_code ec;
   const fs::file_status status = fs::symlink_status(impl_->path, ec);
   if (status.type() == fs::status_error)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}}, ERROR_LOCATION, true);
      return false;
   }
   return fs::is_symlink(status);
}

std::uintmax_t FilePath::getSize() const
{
   if (!exists())
      return 0;

   boost::system::error_code ec;
   fs::file_status status;
   if (readStatus(impl_->path, status, ec))
   {
      // file_size reports an error for a directory, so anything but a regular file answers 0 here
      // without a log entry.
      if (!fs::is_regular_file(status))
         return 0;
      const std::uintmax_t size = fs::file_size(impl_->path, ec);
      if (!ec)
         return size;
   }
   // Reached when either the status or the size could not be read; ec holds the error of whichever
   // call failed.
   logQueryFailure(ec, {{"path", getAbsolutePath()}}, ERROR_LOCATION, false);
   return 0;
}

// 0 stands for a missing path or a failed read and cannot be told from a real time at the epoch.
std::time_t FilePath::getLastWriteTime() const
{
   if (!exists())
      return 0;

   boost::system::error_code ec;
   const std::time_t time = fs::last_write_time(impl_->path, ec);
   if (ec)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}}, ERROR_LOCATION, true);
      return 0;
   }
   return time;
}

// Asks whether both paths lead to the same file on disk, as two hard links or a link and its
// target do, whatever their texts say.
bool FilePath::isEquivalentTo(const FilePath& other) const
{
   if (!exists() || !other.exists())
      return false;

   boost::system::error_code ec;
   const bool equivalent = fs::equivalent(impl_->path, other.impl_->path, ec);
   if (ec)
   {
      logQueryFailure(ec, {{"path", getAbsolutePath()}, {"equivalent-to", other.getAbsolutePath()}},
                      ERROR_LOCATION, false);
      return false;
   }
   return equivalent;
}

// ---------------------------------------------------------------- comparison

bool FilePath::operator==(const FilePath& other) const
{
   // Boost compares component by component, so "a//b" equals "a/b", but "a/../b" does not equal
   // "b". Two names of one file are unequal here; isEquivalentTo covers that case.
   return impl_->path == other.impl_->path;
}

bool FilePath::operator<(const FilePath& other) const
{
   return impl_->path < other.impl_->path;
}

// An ordering for sorting by text. Paths that differ only in case compare as neither less nor
// greater, so a set ordered by it would keep just one of them.
bool compareAbsolutePathNoCase(const FilePath& a, const FilePath& b)
{
   return toLower(a.getAbsolutePath()) < toLower(b.getAbsolutePath());
}

std::ostream& operator<<(std::ostream& stream, const FilePath& path)
{
   stream << path.getAbsolutePath();
   return stream;
}

// ---------------------------------------------------------------- content types

std::string FilePath::getMimeContentType(const std::string& defaultType) const
{
   const std::string extension = getExtensionLowerCase();
   if (extension.empty())
      return defaultType;

   // Drops the dot: "A.HTML" has the extension ".html" and the key "html". A name ending in a bare
   // dot leaves an empty key, which matches no row and gives the default.
   const std::string key = extension.substr(1);
   for (const MimeType& mimeType : kMimeTypes)
   {
      if (equalsNoCase(key, mimeType.extension))
         return mimeType.contentType;
   }
   return defaultType;
}

bool FilePath::hasTextMimeType() const
{
   // The binary default makes an unknown or missing extension count as not text.
   const std::string type = getMimeContentType("application/octet-stream");
   const std::string xmlSuffix = "+xml";
   // The "+xml" ending lets "image/svg+xml" count as text. The size test comes first because the
   // subtraction would wrap around for a shorter type.
   return type.compare(0, 5, "text/") == 0 ||
          (type.size() >= xmlSuffix.size() &&
           type.compare(type.size() - xmlSuffix.size(), xmlSuffix.size(), xmlSuffix) == 0);
}

// ---------------------------------------------------------------- error helpers

Error fileExistsError(const ErrorLocation& location)
{
   return systemError(EEXIST, location);
}

Error fileExistsError(const FilePath& path, const ErrorLocation& location)
{
   Error error = systemError(EEXIST, location);
   error.addProperty("path", path);
   return error;
}

Error fileNotFoundError(const ErrorLocation& location)
{
   return systemError(ENOENT, location);
}

Error fileNotFoundError(const std::string& path, const ErrorLocation& location)
{
   Error error = systemError(ENOENT, location);
   error.addProperty("path", path);
   return error;
}

Error fileNotFoundError(const FilePath& path, const ErrorLocation& location)
{
   return fileNotFoundError(path.getAbsolutePath(), location);
}

// completeChildPath refuses a path with the same ENOENT code, so by code alone that refusal looks
// like a missing file.
bool isFileNotFoundError(const Error& error)
{
   return error == systemError(ENOENT, ErrorLocation());
}

// ---------------------------------------------------------------- error properties

void Error::addProperty(const std::string& name, const FilePath& value)
{
   // Records the stored text, which may be relative or empty.
   addProperty(name, value.getAbsolutePath());
}

void Error::addOrUpdateProperty(const std::string& name, const FilePath& value)
{
   addOrUpdateProperty(name, value.getAbsolutePath());
}

} // namespace core
} // namespace tavrind
