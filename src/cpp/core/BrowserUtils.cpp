/*
 * Judges browsers by searching their user agent string, with no state but the compiled patterns.
 * The plain tests look for name fragments, the OlderThan tests add a version comparison, and
 * hasRequiredBrowser combines both into one verdict. A version that cannot be found never makes a
 * browser too old.
 */
#include <core/BrowserUtils.hpp>

#include <boost/lexical_cast.hpp>

#include <core/RegexUtils.hpp>

namespace tavrind {
namespace core {
namespace browser_utils {

namespace {

bool contains(const std::string& text, const char* pattern)
{
   return text.find(pattern) != std::string::npos;
}

// True when the version that the first group of versionPattern finds is below
// required. No match counts as new enough; a group that is no number counts
// as the required version.
bool isOlderThan(const std::string& userAgent, const boost::regex& versionPattern, double required)
{
   boost::smatch match;
   if (!regex_utils::regexSearch(userAgent.begin(), userAgent.end(), match, versionPattern))
      return false;

   double found = required;
   try
   {
      found = boost::lexical_cast<double>(match[1].str());
   }
   catch (const boost::bad_lexical_cast&)
   {}
   // Strict, so a browser at exactly the required version passes.
   return required > found;
}

} // anonymous namespace

bool isChrome(const std::string& userAgent)
{
   return contains(userAgent, "Chrome");
}

bool isFirefox(const std::string& userAgent)
{
   return contains(userAgent, "Firefox");
}

bool isSafari(const std::string& userAgent)
{
   // Chrome's user agent also carries "Safari" and "AppleWebKit", so its own name has to rule it
   // out.
   return (contains(userAgent, "Safari") || contains(userAgent, "AppleWebKit")) &&
          !contains(userAgent, "Chrome");
}

bool isQt(const std::string& userAgent)
{
   return contains(userAgent, "AppleWebKit") && contains(userAgent, "Qt");
}

bool isTrident(const std::string& userAgent)
{
   return contains(userAgent, "Trident");
}

bool isChromeOlderThan(const std::string& userAgent, double version)
{
   // Only the major number is captured: "Chrome/68.0.3440" compares as 68, below 69.0. The pattern
   // is compiled once, on the first call.
   static const boost::regex pattern("(?:Chrome)/(\\d{1,4})");
   return isChrome(userAgent) && isOlderThan(userAgent, pattern, version);
}

bool isFirefoxOlderThan(const std::string& userAgent, double version)
{
   static const boost::regex pattern("Firefox/(\\d{1,4})");
   return isFirefox(userAgent) && isOlderThan(userAgent, pattern, version);
}

bool isSafariOlderThan(const std::string& userAgent, double version)
{
   static const boost::regex pattern("Version/(\\d{1,4}\\.\\d)");
   // "Version/" is not Safari's alone: Android web views send it next to "Chrome/", and without
   // the isSafari test that number would be compared here.
   return isSafari(userAgent) && isOlderThan(userAgent, pattern, version);
}

bool isTridentOlderThan(const std::string& userAgent, double version)
{
   static const boost::regex pattern("Trident/(\\d{1,4})");
   return isTrident(userAgent) && isOlderThan(userAgent, pattern, version);
}

bool hasRequiredBrowser(const std::string& userAgent)
{
   // Each test passes browsers it does not recognise, so an agent that carries several names must
   // satisfy every minimum that applies to it.
   if (isChromeOlderThan(userAgent, 69.0) || isFirefoxOlderThan(userAgent, 68.0) ||
       isSafariOlderThan(userAgent, 12.1) || isTridentOlderThan(userAgent, 7.0))
   {
      return false;
   }

   // Not being too old is not enough: an agent with none of the known names gets this far and ends
   // as false.
   if (isChrome(userAgent) || isFirefox(userAgent) || isSafari(userAgent))
      return true;
   return isTrident(userAgent);
}

} // namespace browser_utils
} // namespace core
} // namespace tavrind
