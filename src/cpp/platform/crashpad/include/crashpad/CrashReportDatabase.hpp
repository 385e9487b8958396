/*
 * CrashReportDatabase.hpp
 *
 * The crash-report database on one directory. Initialize creates the
 * directory when it is missing (mode 0700) and gives the database or none; the
 * caller owns the result. Used by one thread at a time.
 */
#ifndef CRASHPAD_CRASH_REPORT_DATABASE_HPP
#define CRASHPAD_CRASH_REPORT_DATABASE_HPP

#include <memory>

#include <base/FilePath.hpp>
#include <crashpad/Settings.hpp>

namespace crashpad {

class CrashReportDatabase
{
public:
   static std::unique_ptr<CrashReportDatabase> Initialize(const base::FilePath& path);

   virtual ~CrashReportDatabase();

   // The settings record, or null when the database has none.
   virtual Settings* GetSettings();

   const base::FilePath& path() const { return path_; }

protected:
   explicit CrashReportDatabase(const base::FilePath& path);

private:
   base::FilePath path_;
   Settings settings_;
};

} // namespace crashpad

#endif
