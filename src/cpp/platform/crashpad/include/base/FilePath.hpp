/*
 * FilePath.hpp
 *
 * The crash-reporting client's own path value: a path text, possibly empty.
 * A plain value; copies are independent.
 */
#ifndef BASE_FILE_PATH_HPP
#define BASE_FILE_PATH_HPP

#include <string>

namespace base {

class FilePath
{
public:
   FilePath() = default;
   explicit FilePath(const std::string& path) : path_(path) {}

   const std::string& value() const { return path_; }
   bool empty() const { return path_.empty(); }

private:
   std::string path_;
};

} // namespace base

#endif
