#include "objects/ObjectNames.hpp"

#include <cerrno>

#include <shared_core/Logger.hpp>

#include <core/UntrustedText.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

constexpr std::size_t kMaxSubdomainLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
// A refused name is quoted up to a little more than the longest valid one.
constexpr std::size_t kMaxQuotedNameBytes = 300;

bool isLowerAlnum(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// One part of a name from begin to end: not empty, lower-case letters,
// digits and "-", a letter or digit at both ends. A subdomain's parts have
// no length of their own; only the whole name is bounded.
bool isDnsPart(const std::string& text, std::size_t begin, std::size_t end)
{
   if (end <= begin)
      return false;
   if (!isLowerAlnum(text[begin]) || !isLowerAlnum(text[end - 1]))
      return false;
   for (std::size_t i = begin; i < end; ++i)
   {
      if (!isLowerAlnum(text[i]) && text[i] != '-')
         return false;
   }
   return true;
}

bool isDnsSubdomain(const std::string& name)
{
   if (name.empty() || name.size() > kMaxSubdomainLength)
      return false;
   std::size_t begin = 0;
   for (;;)
   {
      const std::size_t dot = name.find('.', begin);
      const std::size_t end = dot == std::string::npos ? name.size() : dot;
      if (!isDnsPart(name, begin, end))
         return false;
      if (dot == std::string::npos)
         return true;
      begin = dot + 1;
   }
}

} // anonymous namespace

NameRule nameRuleOf(const std::string& kind)
{
   return kind == "service" ? NameRule::DNS_LABEL : NameRule::DNS_SUBDOMAIN;
}

bool isValidObjectName(const std::string& name, NameRule rule)
{
   if (rule == NameRule::DNS_LABEL)
      return name.size() <= kMaxLabelLength && isDnsPart(name, 0, name.size()) && name[0] >= 'a' &&
             name[0] <= 'z';
   return isDnsSubdomain(name);
}

core::Error checkObjectName(const std::string& kind, const std::string& name)
{
   if (isValidObjectName(name, nameRuleOf(kind)))
      return core::Success();
   return core::systemError(EINVAL,
                            "Invalid Kubernetes " + kind + " name: \"" +
                               core::string_utils::quoteUntrustedText(name, kMaxQuotedNameBytes) +
                               "\"",
                            ERROR_LOCATION);
}

bool acceptObjectName(const std::string& kind, const std::string& name)
{
   const core::Error error = checkObjectName(kind, name);
   if (!error)
      return true;
   core::log::logWarningMessage(error.getProperty("description") + "; skipping it");
   return false;
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
