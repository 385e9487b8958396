// The reading side of a request, which a server relies on: query, form and
// cookies parsed on first use, accepted types and encodings, the conditional
// date, and the address of the request as the browser sees it behind proxies.
#include <core/http/Request.hpp>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>
#include <boost/tokenizer.hpp>

#include <shared_core/Logger.hpp>

#include <core/RegexUtils.hpp>
#include <core/http/Cookie.hpp>
#include <core/http/HttpDate.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace core {
namespace http {

namespace {

// The first capture of a search for pattern in text; empty when not found.
std::string firstCapture(const std::string& text, const boost::regex& pattern)
{
   boost::smatch match;
   if (regex_utils::regexSearch(text.begin(), text.end(), match, pattern))
      return match[1];
   return std::string();
}

} // anonymous namespace

void Request::resetReadingState()
{
   cookiesParsed_ = false;
   cookies_.clear();
   formParsed_ = false;
   formFields_.clear();
   // A file kept from the last body would shadow a new upload of the same
   // field name, so the files go with the form.
   files_.clear();
   queryParsed_ = false;
   queryParams_.clear();
}

const Fields& Request::queryParams() const
{
   if (!queryParsed_)
   {
      util::parseQueryString(queryString(), &queryParams_);
      queryParsed_ = true;
   }
   return queryParams_;
}

std::string Request::queryParamValue(const std::string& name) const
{
   return util::fieldValue(queryParams(), name);
}

void Request::ensureFormParsed() const
{
   if (formParsed_)
      return;
   const std::string type = contentType();
   if (type == "application/x-www-form-urlencoded")
      util::parseForm(body(), &formFields_);
   else if (boost::algorithm::starts_with(type, "multipart/form-data"))
      util::parseMultipartForm(type, body(), &formFields_, &files_);
   formParsed_ = true;
}

const Fields& Request::formFields() const
{
   ensureFormParsed();
   return formFields_;
}

std::string Request::formFieldValue(const std::string& name) const
{
   return util::fieldValue(formFields(), name);
}

const File& Request::uploadedFile(const std::string& name) const
{
   ensureFormParsed();
   const auto it = files_.find(name);
   return it != files_.end() ? it->second : emptyFile_;
}

std::string Request::cookieValue(const std::string& name) const
{
   if (!cookiesParsed_)
   {
      for (const Header& header : headers())
         if (HeaderNamePredicate("cookie")(header))
            util::parseFields(header.value, ";, ", "= ", &cookies_, util::FieldDecodeNone);
      cookiesParsed_ = true;
   }
   // A SameSite=None cookie travels with a "-legacy" twin for user agents
   // that drop it; the twin stands in for it.
   std::string value = util::fieldValue(cookies_, name);
   if (value.empty())
      value = util::fieldValue(cookies_, name + "-legacy");
   return value;
}

void Request::addCookie(const std::string& name, const std::string& value)
{
   // The list is written unquoted into one header: a text that could end the
   // header or split a pair is refused.
   if (!isSafeCookieText(name) || !isSafeCookieText(value))
   {
      log::logWarningMessage("Refused cookie with unsafe characters: " + name, ERROR_LOCATION);
      return;
   }
   cookies_.emplace_back(name, value);
   std::string header;
   for (const auto& cookie : cookies_)
   {
      if (!header.empty())
         header += "; ";
      header += cookie.first + "=" + cookie.second;
   }
   setHeader("Cookie", header);
}

std::string Request::headerFieldValue(const std::string& headerName) const
{
   Fields fields;
   util::parseFields(headerValue(headerName), ";, ", "= ", &fields, util::FieldDecodeNone);
   return fields.empty() ? std::string() : fields.front().second;
}

bool Request::acceptsContentType(const std::string& contentType) const
{
   return headerValue("Accept").find(contentType) != std::string::npos;
}

bool Request::acceptsEncoding(const std::string& encoding) const
{
   const std::string accepted = headerValue("Accept-Encoding");
   const boost::char_separator<char> separators(", ");
   const boost::tokenizer<boost::char_separator<char>> tokens(accepted, separators);
   for (const std::string& token : tokens)
      if (token == encoding)
         return true;
   return false;
}

boost::posix_time::ptime Request::ifModifiedSince() const
{
   const std::string value = headerValue("If-Modified-Since");
   if (value.empty())
      return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
   return util::parseHttpDate(value);
}

std::string Request::rootPath() const
{
   std::string root = headerValue("X-Tavrind-Root-Path");
   if (root.empty() || root[0] != '/')
      root.insert(0, "/");
   if (root.size() >= 2 && root.back() == '/')
      root.pop_back();
   return root;
}

std::string Request::absoluteUri() const
{
   std::string browserUri = headerValue("X-Tavrind-Request");
   if (!browserUri.empty())
      return browserUri;

   const std::string target = rootPath() + headerValue("X-Tavrind-Virtual-Path") + "/" + uri();

   std::string protocol;
   std::string host;
   const std::string forwarded = headerValue("Forwarded");
   if (!forwarded.empty())
   {
      static const boost::regex hostPattern("host=([\\w.:]+);?");
      static const boost::regex protoPattern("proto=([\\w.:]+);?");
      host = firstCapture(forwarded, hostPattern);
      protocol = firstCapture(forwarded, protoPattern);
      if (protocol.empty())
         protocol = "http";
   }
   else
   {
      protocol = headerValue("X-Forwarded-Proto");
      if (protocol.empty())
         protocol = "http";
      host = headerValue("X-Forwarded-Host");
      if (host.empty())
      {
         host = headerValue("Host");
      }
      else
      {
         const std::string port = headerValue("X-Forwarded-Port");
         if (!port.empty())
            host = host.substr(0, host.find(':')) + ":" + port;
      }
   }
   return URL::complete(protocol + "://" + host, target);
}

bool Request::isSecure() const
{
   return URL(absoluteUri()).protocol() == "https";
}

std::string Request::internalUri() const
{
   return URL(absoluteUri()).protocol() + "://" + headerValue("Host") + uri();
}

std::string Request::baseUri(bool emptyAtRoot) const
{
   if (rootPath() != "/")
      return absoluteUri();
   return emptyAtRoot ? std::string() : internalUri();
}

} // namespace http
} // namespace core
} // namespace tavrind
