/*
 * FilePathImpl.hpp
 *
 * The body of core::FilePath, shared by the units that implement it: the
 * filesystem library's path value holding the text exactly as given. Never
 * changed after construction. Also the text and error helpers those units
 * share; stateless, any thread may call them.
 */
#ifndef SHARED_CORE_FILE_PATH_IMPL_HPP
#define SHARED_CORE_FILE_PATH_IMPL_HPP

#include <shared_core/FilePath.hpp>

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

namespace tavrind {
namespace core {

struct FilePath::Impl
{
   Impl() = default;
   explicit Impl(const std::string& text) : path(text) {}

   const boost::filesystem::path path;
};

namespace file_path_detail {

// base and child joined by one separator (none added after a trailing one).
std::string joinText(const std::string& base, const std::string& child);

// The text of path completed against base, base first completed against the
// working directory when relative; a rooted path is taken unchanged. Fails
// only when the working directory cannot be read.
boost::system::error_code completeText(const boost::filesystem::path& base, const std::string& path,
                                       std::string& out);

// Errors of the operations: the library's code, or an errno value, with
// "path" (and "target-path").
Error pathError(const boost::system::error_code& ec, const FilePath& path,
                const ErrorLocation& location);
Error pathError(const boost::system::error_code& ec, const FilePath& path,
                const FilePath& targetPath, const ErrorLocation& location);
Error errnoPathError(int value, const std::string& path, const ErrorLocation& location);

} // namespace file_path_detail

} // namespace core
} // namespace tavrind

#endif
