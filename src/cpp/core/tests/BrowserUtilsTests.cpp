/*
 * Feeds browser identification strings to the engine tests, the version comparisons and the
 * overall check for a supported browser. Two helpers build Chrome and Safari strings around a
 * given version, and the other strings are written out in full.
 */
#include <core/BrowserUtils.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace browser_utils {
namespace {

// The text also contains "Safari" and "AppleWebKit", as real Chrome strings do, so isSafari has to
// rule Chrome out.
const char* const kChrome =
   "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/%s "
   "Safari/537.36";

std::string chrome(const std::string& version)
{
   char text[256];
   std::snprintf(text, sizeof(text), kChrome, version.c_str());
   return text;
}

// An empty token gives a Safari string with no "Version/" part at all.
std::string safari(const std::string& versionToken)
{
   return "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15 (KHTML, like "
          "Gecko) " +
          versionToken + " Safari/605.1.15";
}

TEST(BrowserUtilsTest, EngineTests)
{
   const std::string ua = chrome("100.0.4896.75");
   EXPECT_TRUE(isChrome(ua));
   EXPECT_FALSE(isSafari(ua));
   EXPECT_FALSE(isFirefox(ua));
   EXPECT_TRUE(isSafari(safari("Version/13.0")));
   // The engine name alone is enough, without the word "Safari".
   EXPECT_TRUE(isSafari("AppleWebKit only"));
   EXPECT_TRUE(isQt("Mozilla/5.0 AppleWebKit/537.36 QtWebEngine/5.15.2"));
   // QtWebEngine without AppleWebKit does not count as Qt.
   EXPECT_FALSE(isQt("Mozilla/5.0 QtWebEngine/5.15.2"));
   EXPECT_TRUE(isTrident("Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko"));
}

TEST(BrowserUtilsTest, RequiredBrowserVersions)
{
   struct Case
   {
      std::string userAgent;
      bool supported;
   };
   // The cases sit on both sides of each limit: Chrome 69, Firefox 68, Safari 12.1 and Trident 7.
   // Chrome 100 shows that versions compare as numbers, since as text "100" would sort before
   // "69".
   const Case cases[] = {
      {chrome("68.0.3440.106"), false},
      {chrome("69.0.3497.100"), true},
      {chrome("100.0.4896.75"), true},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:67.0) Gecko/20100101 Firefox/67.0", false},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:68.0) Gecko/20100101 Firefox/68.0", true},
      {safari("Version/12.0"), false},
      {safari("Version/12.1"), true},
      {safari("Version/13.0"), true},
      {safari(""), true},
      {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.1; Trident/6.0)", false},
      {"Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko", true},
      // No version after the engine's name counts as new enough.
      {"SomeChrome/beta", true},
      {"", false},
      {"Lynx/2.8.9rel.1 libwww-FM/2.14", false},
   };
   for (const Case& c : cases)
      EXPECT_EQ(c.supported, hasRequiredBrowser(c.userAgent)) << c.userAgent;
}

TEST(BrowserUtilsTest, OlderThanComparesWithFoundVersion)
{
   EXPECT_TRUE(isFirefoxOlderThan("Firefox/67", 68.0));
   EXPECT_FALSE(isFirefoxOlderThan("Firefox/68", 68.0));
   // An engine that is not in the string is never reported as older, however low the other version
   // is.
   EXPECT_FALSE(isFirefoxOlderThan("Chrome/10", 68.0));
   // A version equal to the limit is not older, so the number read from the text must match the
   // literal 12.1.
   EXPECT_FALSE(isSafariOlderThan(safari("Version/12.1"), 12.1));
   EXPECT_TRUE(isSafariOlderThan(safari("Version/12.0"), 12.1));
   EXPECT_FALSE(isChromeOlderThan(chrome("69.0"), 69.0));
   EXPECT_TRUE(isTridentOlderThan("Trident/6.0", 7.0));
}

} // anonymous namespace
} // namespace browser_utils
} // namespace core
} // namespace tavrind
