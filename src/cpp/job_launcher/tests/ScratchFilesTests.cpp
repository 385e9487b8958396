/*
 * The plugin's own files in the scratch path, given to the server user at a
 * start as root: a regular file goes to that user; whatever else stands
 * under the name (a symlink to a file of root's, a hard link, a FIFO) keeps
 * its owner, and a missing file is no error.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <job_launcher/impls/ScratchFiles.hpp>
#include <shared_core/FilePath.hpp>
#include <shared_core/system/User.hpp>
#include <test_support/FileOwner.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace job_launcher {
namespace impls {
namespace {

TEST(ScratchFilesTest, OnlyARegularFileWithOneLinkIsGivenToTheServerUser)
{
   if (::geteuid() != 0)
      GTEST_SKIP() << "Only root can give a file to another account";
   core::system::User server(false);
   ASSERT_FALSE(core::system::User::getUserFromUserId(test::kUnprivilegedUserId, server));

   test::TempDir dir;
   const std::string outside = dir.writeFile("root-only", "root's");
   const struct
   {
      const char* name;
      std::function<void(const std::string& path)> make;
      bool given;
      bool error;
   } cases[] = {
      {"a regular file", [](const std::string& path) { ::close(::creat(path.c_str(), 0600)); },
       true, false},
      {"nothing", [](const std::string&) {}, false, false},
      {"a symlink to a file of root's",
       [&outside](const std::string& path) {
          ASSERT_EQ(0, ::symlink(outside.c_str(), path.c_str()));
       },
       false, true},
      {"a hard link to a file of root's",
       [&outside](const std::string& path) { ASSERT_EQ(0, ::link(outside.c_str(), path.c_str())); },
       false, true},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }, false,
       true},
   };
   for (const auto& entry : cases)
   {
      SCOPED_TRACE(entry.name);
      const std::string path = dir.file("state.json");
      ::unlink(path.c_str());
      entry.make(path);
      core::Error error = giveScratchFile(core::FilePath(dir.path()), "state.json", server);
      EXPECT_EQ(entry.error, static_cast<bool>(error)) << error.asString();
      if (entry.given)
      {
         EXPECT_EQ(test::kUnprivilegedUserId, test::ownerOf(path));
      }
      EXPECT_EQ(0u, test::ownerOf(outside));
   }
}

} // namespace
} // namespace impls
} // namespace job_launcher
} // namespace tavrind
