/*
 * FileInfo.hpp
 *
 * The record of one file-system entry as a directory listing sees it: path
 * text, directory flag, size, modification time and symbolic-link flag. A
 * plain copyable value; derived records may be destroyed through a base
 * pointer.
 */
#ifndef CORE_FILE_INFO_HPP
#define CORE_FILE_INFO_HPP

#include <cstdint>
#include <ctime>
#include <iosfwd>
#include <string>

namespace tavrind {
namespace core {

class FilePath;

class FileInfo
{
public:
   // Reads the entry: its absolute path and directory flag, and for an
   // existing entry that is no directory its size and modification time
   // (whose failures are logged and read as 0).
   FileInfo(const FilePath& filePath, bool isSymlink);

   // size and lastWriteTime 0.
   FileInfo(const std::string& absolutePath, bool isDirectory, bool isSymlink);

   FileInfo(const std::string& absolutePath, bool isDirectory, std::uint64_t size,
            std::time_t lastWriteTime, bool isSymlink);

   virtual ~FileInfo();

   const std::string& absolutePath() const { return absolutePath_; }
   bool isDirectory() const { return isDirectory_; }
   std::uint64_t size() const { return size_; }
   std::time_t lastWriteTime() const { return lastWriteTime_; }
   bool isSymlink() const { return isSymlink_; }

private:
   std::string absolutePath_;
   bool isDirectory_;
   std::uint64_t size_;
   std::time_t lastWriteTime_;
   bool isSymlink_;
};

// Writes the path text only.
std::ostream& operator<<(std::ostream& os, const FileInfo& fileInfo);

} // namespace core
} // namespace tavrind

#endif
