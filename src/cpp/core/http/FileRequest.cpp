/*
 * Answers requests for static files below a URI prefix from a directory on disk. handleFileRequest
 * strips the query and the prefix from the URI, and requestedFile maps the rest to a real path or
 * to an empty one. An empty path becomes a "not found" answer whatever the cause, so the reason
 * shows up only in the log, if at all.
 */
#include <core/http/FileRequest.hpp>

#include <cerrno>

#include <boost/algorithm/string/predicate.hpp>

#include <shared_core/Logger.hpp>

#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {
namespace http {
namespace util {

FilePath requestedFile(const std::string& wwwDirectory, const std::string& relativePath)
{
   // The test for ".." looks at the whole text, not at path segments, so a name such as "a..b" is
   // refused as well.
   if (boost::algorithm::starts_with(relativePath, "/") ||
       relativePath.find("..") != std::string::npos)
      return FilePath();

   FilePath wwwPath;
   // The directory is resolved like the file below; if it were itself reached through a link, the
   // two paths could not be compared as text.
   Error error = system::realPath(wwwDirectory, &wwwPath);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return FilePath();
   }

   FilePath filePath;
   error = system::realPath(wwwPath.completePath(relativePath).getAbsolutePath(), &filePath);
   if (error)
   {
      // A missing file is an ordinary miss, not worth a log line.
      if (!(error.getName() == "system" && error.getCode() == ENOENT))
      {
         error.addProperty("requested-path", relativePath);
         log::logError(error, ERROR_LOCATION);
      }
      return FilePath();
   }

   // A link inside the directory may point anywhere; only what resolves
   // inside it is served.
   const std::string directory = wwwPath.getAbsolutePath();
   const std::string file = filePath.getAbsolutePath();
   // The added slash ends the directory's name: without it "/srv/www2/a" would pass for
   // "/srv/www". The root already ends in one, and "//" would match no file.
   if (file != directory &&
       !boost::algorithm::starts_with(file, directory == "/" ? directory : directory + "/"))
   {
      log::logWarningMessage("Non www-local-path URI requested: " + relativePath, ERROR_LOCATION);
      return FilePath();
   }
   return filePath;
}

void handleFileRequest(const std::string& wwwDirectory, const std::string& prefix,
                       const Request& request, Response* pResponse)
{
   std::string uri = request.uri();
   // Without a '?' find gives npos and substr keeps the whole URI.
   uri = uri.substr(0, uri.find('?'));

   // The prefix is expected to end in a slash: for "/docs/" a request for "/docs" is redirected,
   // so that relative links in the page resolve below it.
   if (!prefix.empty() && uri == prefix.substr(0, prefix.size() - 1))
   {
      pResponse->setMovedPermanently(request, prefix);
      return;
   }
   if (!boost::algorithm::starts_with(uri, prefix))
   {
      pResponse->setNotFoundError(request);
      return;
   }

   if (uri == prefix)
      uri += "index.htm";
   const FilePath file = requestedFile(wwwDirectory, uri.substr(prefix.size()));
   if (file.isEmpty())
   {
      pResponse->setNotFoundError(request);
      return;
   }
   pResponse->setCacheWithRevalidationHeaders();
   pResponse->setCacheableFile(file, request, NullOutputFilter());
}

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind
