/*
 * HtmlPadding.hpp
 *
 * Some embedded browsers (Qt's WebKit) do not render an HTML page shorter than
 * a minimum size, so file bodies for them are filled up to it. Stateless.
 */
#ifndef CORE_HTTP_HTML_PADDING_HPP
#define CORE_HTTP_HTML_PADDING_HPP

#include <cstddef>

#include <shared_core/FilePath.hpp>

#include <core/BrowserUtils.hpp>
#include <core/http/Request.hpp>

namespace tavrind {
namespace core {
namespace http {

const std::size_t kMinimumHtmlSize = 1024;

// True for an HTML file asked for by such a browser.
inline bool needsHtmlPadding(const Request& request, const FilePath& file)
{
   return browser_utils::isQt(request.headerValue("User-Agent")) &&
          file.getMimeContentType("text/plain") == "text/html";
}

} // namespace http
} // namespace core
} // namespace tavrind

#endif
