/*
 * Multipart.hpp
 *
 * The reader of "multipart/form-data" request bodies: plain fields go to a
 * field list in body order, file parts to a map by field name. Stateless: any
 * thread may call it; the outputs belong to the caller.
 */
#ifndef CORE_HTTP_MULTIPART_HPP
#define CORE_HTTP_MULTIPART_HPP

#include <map>
#include <string>

#include <core/http/Util.hpp>

namespace tavrind {
namespace core {
namespace http {

// One uploaded file: the client's file name, the part's content type
// ("application/octet-stream" when it sent none) and the bytes as received.
struct File
{
   std::string name;
   std::string contentType;
   std::string contents;
};

// Uploaded files by form-field name; the first file of a name is kept.
using Files = std::map<std::string, File>;

namespace util {

// Splits body at the boundary named in contentType and appends its parts: a
// part whose "Content-Disposition" is form-data with a name and a filename is
// a file, one with only a name a field (value trimmed); other parts, a
// preamble and whatever follows the last delimiter are skipped.
void parseMultipartForm(const std::string& contentType, const std::string& body, Fields* pFields,
                        Files* pFiles);

} // namespace util
} // namespace http
} // namespace core
} // namespace tavrind

#endif
