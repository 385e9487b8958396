/*
 * Moves the process between working directories, converts paths to and from their "~" form, and
 * provides two guards that act when a scope ends. The working directory belongs to the whole
 * process, so a change made here is seen by all its threads. Lookups recover from a vanished
 * directory by moving to a fallback, and the guards log failures instead of throwing.
 */
#include <shared_core/FilePath.hpp>

#include <boost/filesystem.hpp>

#include <shared_core/Logger.hpp>
#include <shared_core/system/User.hpp>

#include "FilePathImpl.hpp"

namespace tavrind {
namespace core {

namespace fs = boost::filesystem;

using file_path_detail::pathError;

// ---------------------------------------------------------------- working directory

Error FilePath::makeCurrentPath(bool autoCreate) const
{
   if (autoCreate)
   {
      Error error = ensureDirectory();
      if (error)
         return error;
   }

   boost::system::error_code ec;
   fs::current_path(impl_->path, ec);
   if (ec)
      return pathError(ec, *this, ERROR_LOCATION);
   return Success();
}

Error FilePath::makeCurrentPath(const std::string& path)
{
   return FilePath(path).makeCurrentPath(false);
}

// The explicit std::string selects the other overload; passing the pointer on would call this
// function again. The path must not be null.
Error FilePath::makeCurrentPath(const char* path)
{
   return makeCurrentPath(std::string(path));
}

FilePath FilePath::safeCurrentPath(const FilePath& revertToPath)
{
   try
   {
      return FilePath(fs::current_path().string());
   }
   catch (const fs::filesystem_error& e)
   {
      // A removed working directory is the case this function is for.
      if (e.code() != boost::system::errc::no_such_file_or_directory)
         log::logError(Error(e.code(), ERROR_LOCATION));
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }

   // Reached only when the lookup failed. The process moves to the fallback, and that path is
   // returned even if the move fails, which is only logged.
   const FilePath path =
      revertToPath.exists() ? revertToPath : system::User::getUserHomePath(std::string());
   Error error = path.makeCurrentPath(false);
   if (error)
      log::logError(error);
   return path;
}

// With home /home/u, "~/docs" loses its "~" and becomes /home/u/docs. A form such as "~bob/x" is
// no alias and is completed like a relative path, which may move the process to the home directory
// if the current one has vanished.
FilePath FilePath::resolveHomeAlias(const std::string& path, const FilePath& userHomePath)
{
   if (path.empty() || path == "~")
      return userHomePath;
   if (path.compare(0, 2, "~/") != 0)
      return safeCurrentPath(userHomePath).completePath(path);
   return FilePath(userHomePath.getAbsolutePath() + path.substr(1));
}

std::string FilePath::createHomeAlias(const FilePath& path, const FilePath& userHomePath)
{
   // Without a home directory there is nothing to abbreviate (every path is
   // lexically within the empty path).
   if (userHomePath.isEmpty())
      return path.getAbsolutePath();

   // A trailing separator on the home directory would cost the relative
   // part a leading "..".
   std::string homeText = userHomePath.getAbsolutePath();
   // Stopping at one character keeps a home of "/" intact, while "/home/u//" becomes "/home/u".
   while (homeText.size() > 1 && homeText.back() == '/')
      homeText.pop_back();
   const FilePath home(homeText);

   if (path == home)
      return "~";
   if (path.isWithin(home))
      return "~/" + path.getRelativePath(home);
   return path.getAbsolutePath();
}

// ---------------------------------------------------------------- scope guards

struct RestoreCurrentPathScope::Impl
{
   FilePath path;
   ErrorLocation location;
};

// Only stores the path to return to; the current directory is neither read nor changed here.
RestoreCurrentPathScope::RestoreCurrentPathScope(const FilePath& restorePath,
                                                 const ErrorLocation& location)
   : impl_(new Impl{restorePath, location})
{}

RestoreCurrentPathScope::~RestoreCurrentPathScope()
{
   try
   {
      Error error = impl_->path.makeCurrentPath(false);
      if (error)
         log::logError(error, impl_->location);
   }
   catch (...)
   {
      // Building or logging this message can throw too, and an exception leaving a destructor
      // would terminate the process.
      try
      {
         log::logErrorMessage(
            "An unexpected error occurred when attempting to restore the working directory.",
            impl_->location);
      }
      catch (...)
      {}
   }
}

struct RemoveOnExitScope::Impl
{
   FilePath path;
   ErrorLocation location;
};

RemoveOnExitScope::RemoveOnExitScope(const FilePath& path, const ErrorLocation& location)
   : impl_(new Impl{path, location})
{}

RemoveOnExitScope::~RemoveOnExitScope()
{
   try
   {
      Error error = impl_->path.removeIfExists();
      if (error)
         log::logError(error, impl_->location);
   }
   catch (...)
   {}
}

} // namespace core
} // namespace tavrind
