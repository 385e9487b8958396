/*
 * Opens a crash-report database, either on a real directory or as an installed observer dictates.
 * With an observer the file system is left alone, and its answers choose between no database, one
 * without settings and a normal one. Without one, the directory must exist or be creatable.
 */
#include <crashpad/CrashReportDatabase.hpp>

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

#include <crashpad/CallObserver.hpp>

namespace crashpad {

namespace {

// A database without a settings record, as an observer may ask for.
class DatabaseWithoutSettings : public CrashReportDatabase
{
public:
   explicit DatabaseWithoutSettings(const base::FilePath& path) : CrashReportDatabase(path) {}
   Settings* GetSettings() override { return nullptr; }
};

bool ensureDatabaseDirectory(const std::string& path)
{
   if (path.empty())
      return false;
   // Creates the last path component only, so a missing parent ends in false.
   if (::mkdir(path.c_str(), 0700) == 0)
      return true;
   if (errno != EEXIST)
      return false;

   // EEXIST is also reported for a plain file, so the type still has to be checked.
   struct stat info;
   return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // anonymous namespace

std::unique_ptr<CrashReportDatabase> CrashReportDatabase::Initialize(const base::FilePath& path)
{
   if (CallObserver* observer = callObserver())
   {
      bool hasSettings = true;
      if (!observer->onDatabaseInitialize(path.value(), &hasSettings))
         return nullptr;
      if (!hasSettings)
         return std::unique_ptr<CrashReportDatabase>(new DatabaseWithoutSettings(path));
      return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
   }

   if (!ensureDatabaseDirectory(path.value()))
      return nullptr;
   return std::unique_ptr<CrashReportDatabase>(new CrashReportDatabase(path));
}

CrashReportDatabase::CrashReportDatabase(const base::FilePath& path) : path_(path) {}

CrashReportDatabase::~CrashReportDatabase() = default;

Settings* CrashReportDatabase::GetSettings()
{
   return &settings_;
}

} // namespace crashpad
