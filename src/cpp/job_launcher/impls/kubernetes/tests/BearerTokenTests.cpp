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
   const std::string tooShort = "auth-token is shorter than 16 characters";
   const std::string badAt =
      "auth-token has a character that a bearer token cannot hold at position ";
   struct Case
   {
      std::string token;
      std::string problem; // empty: taken
   };
   const Case cases[] = {
      {"", ""}, // no credentials, warned of at start
      {jwt, ""},
      {"0123456789abcdef", ""},
      {"0123456789abcde=", ""},
      {"abcdefghijklmnop==", ""},
      {"e", tooShort},
      {"0123456789abcde", tooShort},
      {"abcdefghij ", badAt + "11 "},
      {"abcdefgh ijklmnopqrst", badAt + "9 "},
      {"\"" + jwt + "\"", badAt + "1 "},
      {"abcdefgh=ijklmnopqrst", badAt + "10 "},
      {"=abcdefghijklmnopqrst", badAt + "1 "},
      {jwt + "\t", badAt + std::to_string(jwt.size() + 1) + " "},
      {"abcdefgh\xc3\xa9ijklmnopq", badAt + "9 "},
      // The position is said before the length: both need the token fixed.
      {"ab cd", badAt + "3 "},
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
      // (A one-letter token is in any text.)
      if (c.token.size() > 1)
      {
         EXPECT_EQ(std::string::npos, problem.find(c.token)) << problem;
      }
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
