/*
 * TempDir.hpp
 *
 * A private temporary directory for one test, removed with everything in it
 * when the object goes out of scope. Used by one thread; owns the directory.
 */
#ifndef TEST_SUPPORT_TEMP_DIR_HPP
#define TEST_SUPPORT_TEMP_DIR_HPP

#include <string>

namespace tavrind {
namespace test {

class TempDir
{
public:
   TempDir();
   ~TempDir();
   TempDir(const TempDir&) = delete;
   TempDir& operator=(const TempDir&) = delete;

   // The absolute path of the directory, without a trailing slash.
   const std::string& path() const { return path_; }

   // path() + "/" + name.
   std::string file(const std::string& name) const;

   // Writes the content, byte for byte, to file(name) and returns its path.
   std::string writeFile(const std::string& name, const std::string& content) const;

private:
   std::string path_;
};

} // namespace test
} // namespace tavrind

#endif
