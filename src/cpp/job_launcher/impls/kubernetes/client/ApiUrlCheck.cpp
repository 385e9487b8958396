#include "client/ApiUrlCheck.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>

#include <boost/algorithm/string/case_conv.hpp>

#include <core/StringUtils.hpp>
#include <core/http/URL.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

const char* const kUrlExample = "such as https://k8s.example.com:6443";

core::Error urlError(const std::string& problem)
{
   return core::systemError(EINVAL, "api-url " + problem, ERROR_LOCATION);
}

std::string atPosition(std::size_t index)
{
   return "at position " + std::to_string(index + 1);
}

// No URL holds one: a space or a line break of a paste would otherwise go
// into the request line and the Host header as written.
bool isSpaceOrControl(char c)
{
   const auto byte = static_cast<unsigned char>(c);
   return byte <= 0x20 || byte == 0x7f;
}

// What a host name of DNS or of a hosts file is written with.
bool isHostNameCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_';
}

// Of a non-empty text: a port is written as decimal digits without a
// leading zero, the one way that every reader takes alike and that the Host
// header repeats.
bool isPortNumber(const std::string& text)
{
   if (text[0] == '0')
      return false;
   std::size_t value = 0;
   for (char c : text)
   {
      if (c < '0' || c > '9')
         return false;
      value = value * 10 + static_cast<std::size_t>(c - '0');
      if (value > 65535)
         return false;
   }
   return true;
}

// What is wrong with the text between the brackets, or empty when it is an
// IPv6 address: the connection would otherwise look the text up as a name,
// and the Host header would carry a bracketed name that no server expects.
std::string bracketedAddressProblem(const std::string& address)
{
   if (address.find('%') != std::string::npos)
   {
      return "has an IPv6 address with a zone (after \"%\"), which it cannot take: use an "
             "address that needs no zone";
   }
   in6_addr parsed{};
   if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
   {
      return "has text in brackets that is not an IPv6 address: brackets hold an IPv6 address "
             "only, as https://[fd00::5]:6443, and a host name goes without them";
   }
   return std::string();
}

// What is wrong with a host name that begins at index offset of the URL, or
// empty when nothing is.
std::string hostNameProblem(const std::string& name, std::size_t offset)
{
   for (std::size_t at = 0; at < name.size(); ++at)
   {
      if (!isHostNameCharacter(name[at]))
      {
         return "has a character that a host name cannot hold " + atPosition(offset + at) +
                " (a host name is letters, digits, \"-\", \".\" and \"_\"; an IPv6 address "
                "goes in brackets, as https://[fd00::5]:6443)";
      }
   }
   return std::string();
}

// What is wrong with the host part ("host", "host:port", "[v6]:port"), which
// begins at index offset of the URL, or empty when nothing is.
std::string hostPartProblem(const std::string& hostPart, std::size_t offset)
{
   std::string name;
   std::string portText;
   bool hasPort = false;
   const bool bracketed = hostPart[0] == '[';
   if (bracketed)
   {
      const std::size_t close = hostPart.find(']');
      if (close == std::string::npos)
         return "has an IPv6 address without its closing \"]\"";
      name = hostPart.substr(1, close - 1);
      const std::string rest = hostPart.substr(close + 1);
      if (!rest.empty() && rest[0] != ':')
         return "has text after the \"]\" of its IPv6 address where only a port may follow";
      hasPort = !rest.empty();
      portText = hasPort ? rest.substr(1) : std::string();
   }
   else
   {
      const std::size_t colon = hostPart.find(':');
      name = hostPart.substr(0, colon);
      hasPort = colon != std::string::npos;
      portText = hasPort ? hostPart.substr(colon + 1) : std::string();
   }

   if (name.empty())
      return std::string("has an empty host: name the API server, ") + kUrlExample;
   std::string nameProblem =
      bracketed ? bracketedAddressProblem(name) : hostNameProblem(name, offset);
   if (!nameProblem.empty())
      return nameProblem;
   if (hasPort && !portText.empty() && !isPortNumber(portText))
   {
      return "has a port that is not a number from 1 to 65535 (an IPv6 address goes in "
             "brackets, as https://[fd00::5]:6443)";
   }
   return std::string();
}

// The path without its query, cut as the resolution of request paths cuts it
// (at the first "?", else the first "#"), and at a "#" before that "?" too,
// so that nothing after either is shown.
std::string pathWithoutQuery(const std::string& path)
{
   return path.substr(0, path.find_first_of("?#"));
}

} // anonymous namespace

core::Error checkApiUrl(const std::string& url)
{
   if (url.find('@') != std::string::npos)
   {
      return urlError("may hold no user information and no \"@\" anywhere: give the token with "
                      "auth-token, and write an \"@\" of the path as %40");
   }

   core::http::URL parsed(url);
   const std::string scheme = boost::algorithm::to_lower_copy(parsed.protocol());
   if (!parsed.isValid() || !(scheme == "http" || scheme == "https"))
   {
      return core::systemError(
         EINVAL,
         "Invalid Kubernetes URL \"" + core::string_utils::quoteUntrustedText(url) +
            "\": api-url takes an http or https URL with a host, " + kUrlExample,
         ERROR_LOCATION);
   }

   for (std::size_t at = 0; at < url.size(); ++at)
   {
      if (isSpaceOrControl(url[at]))
      {
         return urlError("has a space or a control character " + atPosition(at) +
                         ", which no URL holds: check for a line break or spaces copied with "
                         "it, and write a space of the path as %20");
      }
   }

   const std::string problem = hostPartProblem(parsed.host(), url.find("://") + 3);
   if (!problem.empty())
      return urlError(problem);
   return core::Success();
}

std::string apiUrlPrefixWarning(const std::string& url)
{
   const core::http::URL parsed(url);
   const std::string path = pathWithoutQuery(parsed.path());
   const std::size_t lastSlash = path.rfind('/');
   if (lastSlash == std::string::npos || lastSlash + 1 == path.size())
      return std::string();

   const std::string segment = path.substr(lastSlash + 1);
   const std::string kept = path.substr(0, lastSlash + 1);
   using core::string_utils::quoteUntrustedText;
   return "api-url ends in \"" + quoteUntrustedText(segment) +
          "\" without a final \"/\", so every request path drops that segment (" +
          quoteUntrustedText(kept) + "api/... rather than " + quoteUntrustedText(path) +
          "/api/...): write api-url as " +
          quoteUntrustedText(parsed.protocol() + "://" + parsed.host() + path + "/") +
          " to keep it";
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
