#include "objects/BearerToken.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {
namespace {

TEST(BearerTokenTest, ATokenIsTakenOrRefusedByItsPositionOrLengthWithoutShowingIt)
{
   const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ0YXZyaW5kIn0.c2lnbmF0dXJl-_~+/";
   // A cluster manager's proxy issues "<id>:<secret>".
   const std::string proxy = "kubeconfig-u-h7x2k.c-m-9qzt4:q8Zr2mVb7Kx4pLw9sT3nQe6yHj";
   const std::string tooShort = "auth-token is shorter than 16 characters";
   const std::string badAt =
      "auth-token has a character that a bearer token cannot hold at position ";
   const std::string quoted = "auth-token begins and ends with a quote (positions 1 and ";
   struct Case
   {
      std::string token;
      std::string problem; // empty: taken
   };
   const Case cases[] = {
      {"", ""}, // no credentials, warned of at start
      {jwt, ""},
      {proxy, ""},
      {"0123456789abcdef", ""},
      {"abcdefghijklmnop==", ""},
      {"abcdefgh=ijklmnopqrst", ""},
      // Every visible ASCII character, the first and the last included.
      {"!\"#$%&'()*+,-./0123456789:;<=>?@[\\]^_`{|}~", ""},
      {"\"abcdefghijklmnopqrst", ""},
      {"abcdefghijklmnopqrst'", ""},
      {"e", tooShort},
      {"0123456789abcde", tooShort},
      {"abcdefghij ", badAt + "11 "},
      {"abcdefgh ijklmnopqrst", badAt + "9 "},
      {" " + proxy, badAt + "1 "},
      {jwt + "\t", badAt + std::to_string(jwt.size() + 1) + " "},
      {proxy + "\r\n", badAt + std::to_string(proxy.size() + 1) + " "},
      {"abcdefgh\x7fijklmnopq", badAt + "9 "},
      {"abcdefgh\xc3\xa9ijklmnopq", badAt + "9 "},
      {std::string("abcdefgh\0ijklmnopq", 18), badAt + "9 "},
      {"\"" + jwt + "\"", quoted + std::to_string(jwt.size() + 2) + ")"},
      {"'" + proxy + "'", quoted + std::to_string(proxy.size() + 2) + ")"},
      {"\"" + proxy + "'", quoted + std::to_string(proxy.size() + 2) + ")"},
      // A bad character and quotes are said before the length: each needs
      // the token fixed.
      {"ab cd", badAt + "3 "},
      {"\"ab\"", quoted + "4)"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.token);
      const std::string problem = bearerTokenProblem(c.token);
      if (c.problem.empty())
      {
         EXPECT_EQ("", problem);
         continue;
      }
      EXPECT_EQ(0u, problem.find(c.problem)) << problem;
      // No piece of the token longer than a word of the text itself.
      for (std::size_t at = 0; at + 6 <= c.token.size(); ++at)
      {
         EXPECT_EQ(std::string::npos, problem.find(c.token.substr(at, 6))) << problem;
      }
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
