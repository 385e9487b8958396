/*
 * Creates a uniquely named directory under the temporary location and removes it with its contents
 * on destruction, with helpers that build paths and write files beneath it.
 */
#include <test_support/TempDir.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tavrind {
namespace test {

TempDir::TempDir()
{
   const char* base = std::getenv("TMPDIR");
   std::string templ = std::string(base && *base ? base : "/tmp") + "/tavrind-test-XXXXXX";
   // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
   std::vector<char> buffer(templ.begin(), templ.end());
   buffer.push_back('\0');
   if (::mkdtemp(buffer.data()) == nullptr)
      throw std::runtime_error("mkdtemp failed for " + templ);
   path_ = buffer.data();
}

TempDir::~TempDir()
{
   // The error_code overloads report failures here instead of throwing out of a destructor.
   std::error_code ec;
   // Tests may leave read-only directories behind; make them writable first.
   for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
        !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
   {
      // Setting permissions follows links, so links are skipped to leave directories outside the
      // tree alone. The change comes before the increment that descends into the directory.
      if (it->is_directory(ec) && !it->is_symlink(ec))
         std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                      std::filesystem::perm_options::add, ec);
   }
   std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& name) const
{
   return path_ + "/" + name;
}

std::string TempDir::writeFile(const std::string& name, const std::string& content) const
{
   const std::string path = file(name);
   std::ofstream(path, std::ios::binary) << content;
   return path;
}

} // namespace test
} // namespace tavrind
