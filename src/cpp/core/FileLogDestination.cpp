#include <core/FileLogDestination.hpp>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

namespace tavrind {
namespace core {
namespace log {

// Nothing in here may log: the logger calls writeLog while it holds its lock
// and this destination holds its own mutex, so a report from inside would
// wait for itself. That is why the file work below uses the file-system
// library and system calls directly rather than FilePath, whose queries log
// their failures.

namespace fs = boost::filesystem;

namespace {

constexpr double kBytesPerMegabyte = 1048576.0;

std::uintmax_t sizeOf(const std::string& path)
{
   struct stat info;
   if (::stat(path.c_str(), &info) != 0)
      return 0;
   return static_cast<std::uintmax_t>(info.st_size);
}

// A rename, or a copy and removal of the source when the two paths lie on
// different file systems. An existing target is not overwritten.
bool moveFile(const std::string& from, const std::string& to)
{
   struct stat info;
   if (::lstat(to.c_str(), &info) == 0 || errno != ENOENT)
      return false;
   boost::system::error_code ec;
   fs::rename(from, to, ec);
   if (!ec)
      return true;
   if (ec != boost::system::errc::cross_device_link)
      return false;
   fs::copy_file(from, to, fs::copy_options::none, ec);
   if (ec)
      return false;
   fs::remove(from, ec);
   return true;
}

// Log lines can hold what a program's users gave it (a debug log holds job
// environments and input), so a log file is created readable by its owner
// only, whatever the umask. A file that exists is left as it is.
void createPrivately(const std::string& path)
{
   const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd == -1)
      return;
   // The umask may have taken away owner bits that the file needs.
   static_cast<void>(::fchmod(fd, 0600));
   ::close(fd);
}

} // anonymous namespace

FileLogOptions::FileLogOptions(const FilePath& directory)
   : FileLogOptions(directory, "666", 2.0, true, false)
{}

FileLogOptions::FileLogOptions(const FilePath& directory, std::string fileMode, double maxSizeMb,
                               bool rotate, bool includePid)
   : directory_(directory), fileMode_(std::move(fileMode)), maxSizeMb_(maxSizeMb), rotate_(rotate),
     includePid_(includePid)
{}

struct FileLogDestination::Impl
{
   Impl(unsigned int id, const std::string& programId, FileLogOptions&& options)
      : options(std::move(options)), logFileName(programId + ".log"),
        rotatedFileName(programId + ".old.log"), id(id)
   {}

   ~Impl() { closeStream(); }

   // Opens the log file for appending, creating it when missing; the new
   // stream replaces the previous one. When the file cannot be opened (no
   // descriptor left, say) the previous stream stays, so that the line can
   // still go where the lines before it went.
   bool openStream()
   {
      if (logFilePath.empty())
         return false;
      createPrivately(logFilePath);
      auto file = std::make_shared<std::ofstream>(
         logFilePath, std::ios_base::out | std::ios_base::binary | std::ios_base::app);
      if (!file->is_open())
         return false;
      stream = std::move(file);
      return true;
   }

   void closeStream()
   {
      if (stream)
      {
         stream->flush();
         stream.reset();
      }
   }

   // Moves a full log file aside and opens a fresh one. False when the line
   // is to be dropped. The stream stays open across the move: when the fresh
   // file cannot be opened, the line goes on into the moved one, which is
   // where the lines before it are.
   bool rotate()
   {
      if (rotatedFilePath.empty())
         return false;
      boost::system::error_code ec;
      fs::remove_all(rotatedFilePath, ec);
      if (ec)
         return false;
      stream->flush();
      if (!moveFile(logFilePath, rotatedFilePath))
         return false;
      static_cast<void>(openStream());
      return true;
   }

   void write(const std::string& line)
   {
      const bool reopened = openStream();
      if (!stream)
         return;

      // A rotation needs a fresh file to go on in. While the file cannot be
      // opened the lines go on into the open one, past the limit, and the
      // first line that can open the file again rotates it. Rotating without
      // a fresh file would also remove the rotated one, which is where the
      // open stream writes when the reopen after the last rotation failed.
      if (reopened && options.getRotate())
      {
         const auto limit = static_cast<std::uint64_t>(options.getMaxSizeMb() * kBytesPerMegabyte);
         if (sizeOf(logFilePath) >= limit)
         {
            if (!rotate())
               return;
            if (sizeOf(logFilePath) >= limit)
               return;
         }
      }

      *stream << line;
      stream->flush();
      if (!stream->good())
      {
         // A stream that failed is no place for the next line either.
         if (!openStream())
         {
            stream.reset();
            return;
         }
         *stream << line;
         stream->flush();
      }
   }

   FileLogOptions options;
   // Both completed against the directory at construction; empty when the
   // program id would leave the directory, which drops every line.
   std::string logFilePath;
   std::string rotatedFilePath;
   const std::string logFileName;
   const std::string rotatedFileName;
   std::mutex writeMutex;
   const unsigned int id;
   std::shared_ptr<std::ofstream> stream;
};

FileLogDestination::FileLogDestination(unsigned int id, LogLevel level,
                                       const std::string& programId, FileLogOptions&& options)
   : ILogDestination(level), impl_(std::make_shared<Impl>(id, programId, std::move(options)))
{
   const FilePath& directory = impl_->options.getDirectory();
   // A directory that cannot be made is not fatal: every write then fails
   // to open the file and drops its line.
   static_cast<void>(directory.ensureDirectory());

   FilePath logFile, rotatedFile;
   if (!directory.completeChildPath(impl_->logFileName, logFile))
      impl_->logFilePath = logFile.getAbsolutePath();
   if (!directory.completeChildPath(impl_->rotatedFileName, rotatedFile))
      impl_->rotatedFilePath = rotatedFile.getAbsolutePath();
}

FileLogDestination::~FileLogDestination()
{
   try
   {
      std::lock_guard<std::mutex> lock(impl_->writeMutex);
      impl_->closeStream();
   }
   catch (...)
   {}
}

unsigned int FileLogDestination::getId() const
{
   return impl_->id;
}

void FileLogDestination::refresh()
{
   try
   {
      std::lock_guard<std::mutex> lock(impl_->writeMutex);
      impl_->closeStream();
   }
   catch (...)
   {}
}

void FileLogDestination::writeLog(LogLevel level, const std::string& line)
{
   if (!accepts(level))
      return;
   try
   {
      std::lock_guard<std::mutex> lock(impl_->writeMutex);
      impl_->write(line);
   }
   catch (...)
   {
      // The line is lost; nothing may be reported from here.
   }
}

} // namespace log
} // namespace core
} // namespace tavrind
