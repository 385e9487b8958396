/*
 * FileLogDestination.hpp
 *
 * A log destination that appends lines to "<program id>.log" in a directory
 * and, when rotation is on, moves a file that has reached the maximum size to
 * "<program id>.old.log" before writing on in a fresh file. The file is
 * opened again for every line, so a file that another process removes or
 * renames is recreated by the next line. When that open fails (the process
 * has run out of descriptors, say), the line goes to the stream that is
 * still open, and a full file waits for the next line that can open a fresh
 * one to be rotated. A line with no stream to go to (none was opened yet,
 * or a refresh or a failed write closed it) is dropped: writing never
 * reports anything, least of all through the logger, which is what is
 * calling it.
 *
 * writeLog may be called from any thread; a mutex serialises the writes. The
 * destination owns its options, names and stream.
 */
#ifndef CORE_FILE_LOG_DESTINATION_HPP
#define CORE_FILE_LOG_DESTINATION_HPP

#include <memory>
#include <string>

#include <shared_core/FilePath.hpp>
#include <shared_core/ILogDestination.hpp>

namespace tavrind {
namespace core {
namespace log {

// How a log file is written. The file mode and the pid flag are carried for
// the logging set-up; the destination itself uses neither.
class FileLogOptions
{
public:
   explicit FileLogOptions(const FilePath& directory);
   FileLogOptions(const FilePath& directory, std::string fileMode, double maxSizeMb, bool rotate,
                  bool includePid);

   const FilePath& getDirectory() const { return directory_; }
   const std::string& getFileMode() const { return fileMode_; }
   // One megabyte is 1048576 bytes.
   double getMaxSizeMb() const { return maxSizeMb_; }
   bool getRotate() const { return rotate_; }
   bool getIncludePid() const { return includePid_; }

private:
   FilePath directory_;
   std::string fileMode_;
   double maxSizeMb_;
   bool rotate_;
   bool includePid_;
};

class FileLogDestination : public ILogDestination
{
public:
   // Creates the directory when it is missing; a failure there only means
   // that every line is dropped later.
   FileLogDestination(unsigned int id, LogLevel level, const std::string& programId,
                      FileLogOptions&& options);
   ~FileLogDestination() override;

   unsigned int getId() const override;

   // Closes the file; the next line opens it again.
   void refresh() override;

   void writeLog(LogLevel level, const std::string& line) override;

private:
   struct Impl;
   std::shared_ptr<Impl> impl_;
};

} // namespace log
} // namespace core
} // namespace tavrind

#endif
