/*
 * Offers file helpers built on FilePath: a write probe for directories, a recursive copy, a
 * generator of unused names and a whole-file read. They differ in how they fail: the copy returns
 * an Error for the walk but only logs single entries, whereas the probe and the read fold failures
 * into their plain result.
 */
#include <core/FileUtils.hpp>

#include <fstream>

#include <core/FileSerializer.hpp>
#include <core/StringUtils.hpp>
#include <core/system/SystemHelpers.hpp>
#include <shared_core/Error.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/Logger.hpp>

namespace tavrind {
namespace core {
namespace file_utils {

namespace {

const int kUniquePathAttempts = 100;

// Returns true even after a failure, so an entry that cannot be copied is logged and does not end
// the walk through this callback.
bool copySourceFile(const FilePath& sourceDirectory, const FilePath& targetDirectory,
                    const FilePath& sourcePath)
{
   FilePath targetPath = targetDirectory.completePath(sourcePath.getRelativePath(sourceDirectory));

   Error error =
      sourcePath.isDirectory() ? targetPath.ensureDirectory() : sourcePath.copy(targetPath, false);
   if (error)
      log::logError(error, ERROR_LOCATION);
   return true;
}

} // anonymous namespace

// Finds out by really writing a file under a random name. A probe that cannot be removed is
// logged, but the answer stays true because the write worked.
bool isDirectoryWriteable(const FilePath& directory)
{
   FilePath testFile = directory.completePath(".write-test-" + system::generateUuid(true));
   Error error = writeStringToFile(testFile, "test", string_utils::LineEndingPassthrough, true, 0);
   if (error)
      return false;

   error = testFile.removeIfExists();
   if (error)
      log::logError(error, ERROR_LOCATION);
   return true;
}

Error copyDirectoryContents(const FilePath& sourceDirectory, const FilePath& targetDirectory)
{
   Error error = targetDirectory.ensureDirectory();
   if (error)
      return error;

   return sourceDirectory.getChildrenRecursive([&](int, const FilePath& entry) {
      return copySourceFile(sourceDirectory, targetDirectory, entry);
   });
}

// No file is created, so the name is known to be free only at the moment of the check. After 100
// taken names, a name with the full identifier is returned without a check.
FilePath uniqueFilePath(const FilePath& parent, const std::string& prefix,
                        const std::string& suffix)
{
   for (int attempt = 0; attempt < kUniquePathAttempts; ++attempt)
   {
      FilePath candidate =
         parent.completeChildPath(prefix + system::generateShortenedUuid() + suffix);
      if (!candidate.exists())
         return candidate;
   }
   return parent.completeChildPath(prefix + system::generateUuid(false) + suffix);
}

// An unreadable file and an empty one both give an empty string.
std::string readFile(const FilePath& file)
{
   std::ifstream stream(file.getAbsolutePath(), std::ios::in | std::ios::binary);
   if (!stream)
      return std::string();

   stream.seekg(0, std::ios::end);
   std::streamoff size = stream.tellg();
   // tellg gives -1 on failure, which must not reach the cast to size_t below.
   if (size <= 0)
      return std::string();

   std::string content(static_cast<size_t>(size), '\0');
   stream.seekg(0, std::ios::beg);
   stream.read(&content[0], size);
   // Fewer bytes than measured may arrive, so the unused tail is cut off.
   content.resize(static_cast<size_t>(stream.gcount()));
   return content;
}

} // namespace file_utils
} // namespace core
} // namespace tavrind
