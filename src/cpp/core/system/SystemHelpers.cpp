/*
 * Small helpers around process identity, the search path and path comparison. The only state
 * changed is the PATH of this process, which children started later can inherit.
 */
#include <core/system/SystemHelpers.hpp>

#include <algorithm>

#include <unistd.h>
#include <uuid/uuid.h>

#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

#include <core/Hash.hpp>
#include <core/system/Environment.hpp>
#include <core/system/PosixSystem.hpp>

namespace tavrind {
namespace core {
namespace system {

std::string generateUuid(bool includeDashes)
{
   uuid_t uuid;
   ::uuid_generate_random(uuid);
   // The text form has 36 characters, 32 hex digits and 4 dashes, plus the terminating zero.
   char text[37];
   ::uuid_unparse_lower(uuid, text);

   std::string result(text);
   if (!includeDashes)
      result.erase(std::remove(result.begin(), result.end(), '-'), result.end());
   return result;
}

std::string generateShortenedUuid()
{
   // A CRC-32 has only 32 bits, so two results can coincide far more easily than two full UUIDs.
   return hash::crc32HexHash(generateUuid(false));
}

std::string processIdText()
{
   return std::to_string(::getpid());
}

void addDirectoryToPath(const FilePath& directory, bool prepend)
{
   // An empty element would put the current directory on the search path.
   std::string path = getenv("PATH");
   addToPath(&path, directory.getAbsolutePath(), prepend);
   setenv("PATH", path);
}

// Compares the paths after resolving them, so a link equals its target. If either cannot be
// resolved the answer is false, even when both are the same text.
bool realPathsEqual(const FilePath& a, const FilePath& b)
{
   FilePath realA;
   Error error = realPath(a, &realA);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return false;
   }

   FilePath realB;
   error = realPath(b, &realB);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return false;
   }

   return realA == realB;
}

} // namespace system
} // namespace core
} // namespace tavrind
