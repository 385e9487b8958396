/*
 * Takes URLs apart and works out paths relative to one another by plain text handling, without any
 * percent-decoding. The constructor splits a URL into protocol, host and path, and hostName and
 * port split the host part again on demand. complete and makeRelative are near opposites: one
 * resolves a target against a base, the other expresses a target as seen from a base. Both rest on
 * the same steps, which set the query aside, split the path into directories and a file, normalize
 * the directories and join them again.
 */
#include <core/http/URL.hpp>

#include <cstddef>
#include <ostream>
#include <vector>

#include <boost/regex.hpp>

#include <core/RegexUtils.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

// "/a/b/c.txt" is held as absolute, the directories "a" and "b", and the file "c.txt". A path
// ending in "/" has an empty file.
struct PathParts
{
   bool absolute = false;
   std::vector<std::string> directories;
   std::string file;
};

// The text before the first "?" (else the first "#"), and the rest from
// that character on.
void splitQuery(const std::string& text, std::string* pBase, std::string* pSuffix)
{
   std::string::size_type pos = text.find('?');
   if (pos == std::string::npos)
      pos = text.find('#');
   *pBase = text.substr(0, pos);
   *pSuffix = pos == std::string::npos ? std::string() : text.substr(pos);
}

std::string withoutQuery(const std::string& text)
{
   std::string base, suffix;
   splitQuery(text, &base, &suffix);
   return base;
}

PathParts splitPath(const std::string& path)
{
   PathParts parts;
   if (path.empty())
      return parts;

   std::string remainder = path;
   if (remainder[0] == '/')
   {
      parts.absolute = true;
      remainder.erase(0, 1);
   }

   // For "a/b/" the last slash ends the text, so neither branch applies: the file stays empty and
   // the loop below yields "a", "b" and an empty name, which normalizeDirectories drops.
   std::string::size_type lastSlash = remainder.rfind('/');
   if (lastSlash == std::string::npos)
   {
      parts.file = remainder;
      remainder.clear();
   }
   else if (lastSlash + 1 < remainder.size())
   {
      parts.file = remainder.substr(lastSlash + 1);
      remainder.erase(lastSlash);
   }

   std::string::size_type start = 0;
   while (true)
   {
      std::string::size_type slash = remainder.find('/', start);
      // Without a further slash the count is huge, and substr cuts it off at the end of the text.
      parts.directories.push_back(remainder.substr(start, slash - start));
      if (slash == std::string::npos)
         break;
      start = slash + 1;
   }
   return parts;
}

void normalizeDirectories(PathParts* pParts)
{
   std::vector<std::string> kept;
   for (const std::string& name : pParts->directories)
   {
      if (name.empty() || name == ".")
         continue;
      if (name == "..")
      {
         // A ".." with nothing left to remove is dropped, so "/../a/" gives just "a" and cannot
         // climb above the start.
         if (!kept.empty())
            kept.pop_back();
         continue;
      }
      kept.push_back(name);
   }
   pParts->directories.swap(kept);
}

std::string joinDirectories(const std::vector<std::string>& directories)
{
   std::string result;
   for (const std::string& name : directories)
      result += name + "/";
   return result;
}

// The text up to and including its last "/"; the whole text without one.
std::string directoryOf(const std::string& path)
{
   std::string::size_type lastSlash = path.rfind('/');
   return lastSlash == std::string::npos ? path : path.substr(0, lastSlash + 1);
}

// Splits a URL's host part into the host and the port after it.
void splitHostPart(const std::string& hostPart, std::string* pHostName, std::string* pPort)
{
   std::string::size_type portColon = std::string::npos;
   if (!hostPart.empty() && hostPart[0] == '[')
   {
      // "[::1]:8080" gives "::1" and "8080". Without the closing bracket, the rest of the text
      // becomes the host and the port stays empty.
      std::string::size_type close = hostPart.find(']');
      *pHostName = hostPart.substr(1, close == std::string::npos ? close : close - 1);
      if (close != std::string::npos && close + 1 < hostPart.size() && hostPart[close + 1] == ':')
         portColon = close + 1;
   }
   else
   {
      portColon = hostPart.find(':');
      // Two or more colons without brackets are read as a bare IPv6 address, so "::1" is a host
      // without a port.
      if (portColon != std::string::npos && hostPart.find(':', portColon + 1) != std::string::npos)
         portColon = std::string::npos;
      *pHostName = hostPart.substr(0, portColon);
   }
   *pPort = portColon == std::string::npos ? std::string() : hostPart.substr(portColon + 1);
}

} // anonymous namespace

URL::URL(const std::string& text) : text_(text)
{
   // Compiled once: every request's path is completed through this, and
   // matching against a const expression is safe from any thread.
   static const boost::regex pattern("(http|https|file|ftp|ftps)://([^/#?]+)(.*)",
                                     boost::regex::icase);
   boost::smatch match;
   if (regex_utils::regexMatch(text.begin(), text.end(), match, pattern))
   {
      protocol_ = match[1];
      host_ = match[2];
      path_ = match[3];
   }
}

std::string URL::hostName() const
{
   std::string hostName, port;
   splitHostPart(host_, &hostName, &port);
   return hostName;
}

std::string URL::port() const
{
   std::string hostName, port;
   splitHostPart(host_, &hostName, &port);
   return port;
}

// The reverse of splitHostPart: "::1" and "443" give "[::1]:443". The host must come without
// brackets, since a colon in it is what adds them.
std::string URL::hostPart(const std::string& hostName, const std::string& port)
{
   const std::string host =
      hostName.find(':') != std::string::npos ? "[" + hostName + "]" : hostName;
   return port.empty() ? host : host + ":" + port;
}

std::string URL::complete(const std::string& base, const std::string& target)
{
   if (URL(target).isValid())
      return target;

   std::string prefix;
   std::string baseDirectory;
   URL baseUrl(base);
   if (baseUrl.isValid())
   {
      prefix = baseUrl.protocol() + "://" + baseUrl.host();
      baseDirectory = directoryOf(withoutQuery(baseUrl.path()));
      if (baseDirectory.empty())
         baseDirectory = "/";
   }
   else
   {
      baseDirectory = directoryOf(withoutQuery(base));
   }

   std::string joined = !target.empty() && target[0] == '/' ? target : baseDirectory + target;
   return prefix + normalizePath(joined);
}

// Normalizes the directories and leaves the query alone: "/a/./b/../c?x=../y" becomes
// "/a/c?x=../y".
std::string URL::normalizePath(const std::string& path)
{
   std::string base, suffix;
   splitQuery(path, &base, &suffix);

   PathParts parts = splitPath(base);
   normalizeDirectories(&parts);

   return (parts.absolute ? "/" : "") + joinDirectories(parts.directories) + parts.file + suffix;
}

// From base "/a/b/c" to target "/a/d/e?x" the shared directory is "a", one ".." leaves "b", and
// the result is "../d/e?x".
std::string URL::makeRelative(const std::string& base, const std::string& target)
{
   std::string baseOnly = withoutQuery(base);
   std::string targetBase, targetSuffix;
   splitQuery(target, &targetBase, &targetSuffix);

   PathParts baseParts = splitPath(baseOnly);
   if (!baseParts.absolute)
      return targetBase;

   PathParts targetParts = splitPath(targetBase);
   // A relative target is first resolved against the base, so that both directory lists start from
   // the root.
   if (!targetParts.absolute)
      targetParts = splitPath(complete(baseOnly, targetBase));

   // Without this, a "." or ".." would be compared as if it were a directory name, and the shared
   // part would be miscounted.
   normalizeDirectories(&baseParts);
   normalizeDirectories(&targetParts);

   std::vector<std::string>& from = baseParts.directories;
   std::vector<std::string>& to = targetParts.directories;
   std::size_t common = 0;
   while (common < from.size() && common < to.size() && from[common] == to[common])
      ++common;

   std::vector<std::string> result(from.size() - common, "..");
   result.insert(result.end(), to.begin() + static_cast<std::ptrdiff_t>(common), to.end());
   return joinDirectories(result) + targetParts.file + targetSuffix;
}

// Writes just the parts it finds: an empty URL leaves both outputs untouched, and "a?" sets the
// path but not the query. Callers must therefore initialise both strings.
void URL::split(const std::string& url, std::string* pPath, std::string* pQuery)
{
   if (url.empty())
      return;

   std::string::size_type question = url.find('?');
   if (question == std::string::npos)
   {
      *pPath = url;
      return;
   }
   *pPath = url.substr(0, question);
   if (question + 1 < url.size())
      *pQuery = url.substr(question + 1);
}

std::ostream& operator<<(std::ostream& os, const URL& url)
{
   return os << url.text();
}

} // namespace http
} // namespace core
} // namespace tavrind
