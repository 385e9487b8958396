/*
 * Describes a file by path, kind, size and last write time, either read from disk at construction
 * or supplied by the caller.
 */
#include <core/FileInfo.hpp>

#include <ostream>

#include <shared_core/FilePath.hpp>

namespace tavrind {
namespace core {

FileInfo::FileInfo(const FilePath& filePath, bool isSymlink)
   : absolutePath_(filePath.getAbsolutePath()), isDirectory_(filePath.isDirectory()), size_(0),
     lastWriteTime_(0), isSymlink_(isSymlink)
{
   // Directories and missing files keep size 0 and time 0, so zeros do not prove an empty file.
   if (!isDirectory_ && filePath.exists())
   {
      size_ = filePath.getSize();
      lastWriteTime_ = filePath.getLastWriteTime();
   }
}

// For callers that know only the path and kind; the disk is not consulted.
FileInfo::FileInfo(const std::string& absolutePath, bool isDirectory, bool isSymlink)
   : FileInfo(absolutePath, isDirectory, 0, 0, isSymlink)
{}

FileInfo::FileInfo(const std::string& absolutePath, bool isDirectory, std::uint64_t size,
                   std::time_t lastWriteTime, bool isSymlink)
   : absolutePath_(absolutePath), isDirectory_(isDirectory), size_(size),
     lastWriteTime_(lastWriteTime), isSymlink_(isSymlink)
{}

FileInfo::~FileInfo() = default;

std::ostream& operator<<(std::ostream& os, const FileInfo& fileInfo)
{
   return os << fileInfo.absolutePath();
}

} // namespace core
} // namespace tavrind
