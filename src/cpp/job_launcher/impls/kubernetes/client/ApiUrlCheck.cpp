#include "client/ApiUrlCheck.hpp"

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

// What is wrong with the host part ("host", "host:port", "[v6]:port"), or
// empty when nothing is.
std::string hostPartProblem(const std::string& hostPart)
{
   std::string name;
   std::string portText;
   bool hasPort = false;
   if (hostPart[0] == '[')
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
   if (hasPort && !portText.empty() && !isPortNumber(portText))
   {
      return "has a port that is not a number from 1 to 65535 (an IPv6 address goes in "
             "brackets, as https://[fd00::5]:6443)";
   }
   return std::string();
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

   const std::string problem = hostPartProblem(parsed.host());
   if (!problem.empty())
      return urlError(problem);
   return core::Success();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
