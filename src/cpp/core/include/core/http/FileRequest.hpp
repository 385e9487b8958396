/*
 * FileRequest.hpp
 *
 * Static files for a server: the mapping of a path relative to a www
 * directory onto a real file inside it, refusing anything that leads out of
 * the directory, and the answer to a request below a URI prefix. No shared
 * state: any thread may call them; the file system is read synchronously.
 */
#ifndef CORE_HTTP_FILE_REQUEST_HPP
#define CORE_HTTP_FILE_REQUEST_HPP

#include <string>

#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {
namespace http {

class Request;
class Response;

namespace util {

// The real path of relativePath below wwwDirectory, the directory itself
// included; the empty path for a rooted path, one holding "..", a missing
// file, or one that resolves outside the directory (through a link).
FilePath requestedFile(const std::string& wwwDirectory, const std::string& relativePath);

// Answers a request below prefix (which ends in "/") with the file it names:
// the prefix without its "/" redirects to it, the prefix itself serves
// "index.htm", files are sent with revalidation headers and the modification
// time check; anything else is not found.
void handleFileRequest(const std::string& wwwDirectory, const std::string& prefix,
                       const Request& request, Response* pResponse);

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind

#endif
