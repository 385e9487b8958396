/*
 * BrowserUtils.hpp
 *
 * Tests on an HTTP user-agent text: which engine it names and whether its
 * version is older than a required one. Stateless; any thread may call them.
 */
#ifndef CORE_BROWSER_UTILS_HPP
#define CORE_BROWSER_UTILS_HPP

#include <string>

namespace tavrind {
namespace core {
namespace browser_utils {

bool isChrome(const std::string& userAgent);
bool isFirefox(const std::string& userAgent);

// Names "Safari" or "AppleWebKit" but not "Chrome".
bool isSafari(const std::string& userAgent);

// Names both "AppleWebKit" and "Qt".
bool isQt(const std::string& userAgent);
bool isTrident(const std::string& userAgent);

// The engine test holds and the version the user agent gives is below the
// given one. A user agent without a version counts as new enough.
bool isChromeOlderThan(const std::string& userAgent, double version);
bool isFirefoxOlderThan(const std::string& userAgent, double version);
bool isSafariOlderThan(const std::string& userAgent, double version);
bool isTridentOlderThan(const std::string& userAgent, double version);

// A known engine (Chrome, Firefox, Safari or Trident) that is not older than
// the oldest version supported.
bool hasRequiredBrowser(const std::string& userAgent);

} // namespace browser_utils
} // namespace core
} // namespace tavrind

#endif
