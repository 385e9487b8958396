/*
 * Tests a configured token in three steps, for characters, then enclosing quotes, then length, and
 * returns the text of the first one that fails.
 */
#include "objects/BearerToken.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

// What an HTTP field value carries unchanged, and what the logs' redaction
// finds as written.
bool isVisibleAscii(char c)
{
   // A byte above 0x7E fails whether char is signed or not: as a negative value it falls below
   // '!', as a positive one it exceeds '~'.
   return c >= '!' && c <= '~';
}

bool isQuote(char c)
{
   return c == '"' || c == '\'';
}

} // anonymous namespace

std::string bearerTokenProblem(const std::string& token)
{
   if (token.empty())
      return std::string();

   for (std::size_t at = 0; at < token.size(); ++at)
   {
      if (!isVisibleAscii(token[at]))
      {
         return "auth-token has a character that a bearer token cannot hold at position " +
                std::to_string(at + 1) +
                " (a bearer token is visible ASCII characters only, no space, control "
                "character or non-ASCII byte): check for spaces or a line break copied with it";
      }
   }
   // Tested before the length, so that "abc" typed with its quotes (5 characters) is reported as
   // quoted, not as short. The size test keeps a lone quote from counting as both ends.
   if (token.size() >= 2 && isQuote(token.front()) && isQuote(token.back()))
   {
      return "auth-token begins and ends with a quote (positions 1 and " +
             std::to_string(token.size()) +
             "), which would be sent as part of the token: give the token without quotes";
   }
   if (token.size() < kMinBearerTokenLength)
   {
      return "auth-token is shorter than " + std::to_string(kMinBearerTokenLength) +
             " characters, shorter than any real bearer token: check that the whole token "
             "was copied";
   }
   return std::string();
}

} // namespace kubernetes
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
