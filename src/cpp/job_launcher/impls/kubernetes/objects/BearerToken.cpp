#include "objects/BearerToken.hpp"

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace kubernetes {

namespace {

bool isTokenCharacter(char c)
{
   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
}

// The position of the first character outside the alphabet, or npos.
std::size_t firstBadCharacter(const std::string& token)
{
   std::size_t at = 0;
   while (at < token.size() && isTokenCharacter(token[at]))
      ++at;
   // Padding ends the token and needs something before it.
   std::size_t padding = at;
   while (at > 0 && padding < token.size() && token[padding] == '=')
      ++padding;
   return padding == token.size() ? std::string::npos : padding;
}

} // anonymous namespace

std::string bearerTokenProblem(const std::string& token)
{
   if (token.empty())
      return std::string();

   const std::size_t bad = firstBadCharacter(token);
   if (bad != std::string::npos)
   {
      return "auth-token has a character that a bearer token cannot hold at position " +
             std::to_string(bad + 1) +
             " (a bearer token is letters, digits and - . _ ~ + /, then = only): check "
             "for quotes, spaces or a line break copied with it";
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
