/*
 * Runs the FilePath operations that touch the disk and compares the outcome with what the file
 * system really holds. Most tests build a small tree in a temporary directory with plain system
 * calls, call one operation, then look at contents, modes and the returned Error, where false
 * means success. expectPathError takes the expected code, the path and the target path, the last
 * one empty when the operation has no target. Cases that depend on permissions run as an
 * unprivileged user, because root passes the mode checks, and the case that edits the environment
 * runs in a child process.
 */
#include <shared_core/FilePath.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FilePathTestHelpers.hpp"

#include <test_support/ForkedChild.hpp>
#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace core {
namespace {

using namespace test_helpers;

// ---------------------------------------------------------------- creation and removal

TEST(FilePathOperationsTest, CreateDirectoryCompletesAgainstThisPath)
{
   test::TempDir dir;
   const FilePath base(dir.path());
   // A relative argument is completed against base, and missing parents are created on the way:
   // both b and b/c appear.
   EXPECT_FALSE(base.createDirectory("b/c"));
   EXPECT_TRUE(FilePath(dir.file("b/c")).isDirectory());

   // An absolute argument stands on its own and is not appended to base.
   EXPECT_FALSE(base.createDirectory(dir.file("x/y")));
   EXPECT_TRUE(FilePath(dir.file("x/y")).isDirectory());

   EXPECT_FALSE(FilePath(dir.file("b")).createDirectory()); // existing directory
   EXPECT_FALSE(FilePath(dir.file("trailing/")).createDirectory());
   EXPECT_TRUE(FilePath(dir.file("trailing")).isDirectory());
}

TEST(FilePathOperationsTest, ExistingFileSatisfiesEnsureButNotCreate)
{
   test::TempDir dir;
   writeFile(dir.file("f"), "content");
   const FilePath file(dir.file("f"));

   // Existence is all that ensureDirectory asks for. A regular file at the path counts as success
   // and stays a file, so a caller that needs a directory still has to test isDirectory().
   EXPECT_FALSE(file.ensureDirectory());
   EXPECT_FALSE(file.ensureFile());
   EXPECT_EQ("content", readFile(dir.file("f")));

   // An empty argument means this path itself. createDirectory, unlike ensureDirectory, does
   // notice that a file is in the way.
   Error error = file.createDirectory("");
   ASSERT_TRUE(error);
   EXPECT_EQ(EEXIST, error.getCode());
   // The "target-dir" property is present even when the argument was empty, and it comes after
   // "path".
   const Error::Properties expected = {{"path", dir.file("f")}, {"target-dir", ""}};
   EXPECT_EQ(expected, error.getProperties());
}

TEST(FilePathOperationsTest, EnsureFileCreatesAnEmptyFileOrReportsTheMissingDirectory)
{
   test::TempDir dir;
   EXPECT_FALSE(FilePath(dir.file("new")).ensureFile());
   EXPECT_TRUE(FilePath(dir.file("new")).isRegularFile());
   EXPECT_EQ(0u, FilePath(dir.file("new")).getSize());

   // Parents are not created for a file, in contrast to createDirectory, so the missing directory
   // surfaces as ENOENT.
   Error error = FilePath(dir.file("missing/new")).ensureFile();
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(dir.file("missing/new"), error.getProperty("path"));
}

TEST(FilePathOperationsTest, CopyHonoursOverwriteAndNeverTruncatesItsSource)
{
   test::TempDir dir;
   writeFile(dir.file("short"), "ab");
   writeFile(dir.file("long"), "a much longer text");
   // Mode 0640 makes the mode copy visible further down: under the common umask 022 a newly
   // created file would end up as 0644.
   ASSERT_EQ(0, ::chmod(dir.file("short").c_str(), 0640));
   const FilePath source(dir.file("short"));
   const FilePath target(dir.file("long"));

   expectPathError(source.copy(target, false), EEXIST, dir.file("short"), dir.file("long"));
   EXPECT_EQ("a much longer text", readFile(dir.file("long")));

   // The target held 18 characters and the source has 2. Reading back exactly "ab" shows that no
   // tail of the old text is left.
   EXPECT_FALSE(source.copy(target, true));
   EXPECT_EQ("ab", readFile(dir.file("long")));

   EXPECT_FALSE(source.copy(FilePath(dir.file("new")), false));
   EXPECT_EQ("ab", readFile(dir.file("new")));
   EXPECT_EQ(0640u, modeOf(dir.file("new")));

   // Onto itself, directly or through a link: refused, content kept.
   ASSERT_EQ(0, ::symlink("short", dir.file("link").c_str()));
   // Source and target are one file here, so truncating the target would empty the source before
   // it was read. The refusal therefore holds even with overwrite set.
   expectPathError(source.copy(source, true), EEXIST, dir.file("short"), dir.file("short"));
   expectPathError(source.copy(FilePath(dir.file("link")), true), EEXIST, dir.file("short"),
                   dir.file("link"));
   EXPECT_EQ("ab", readFile(dir.file("short")));

   expectPathError(FilePath(dir.file("missing")).copy(FilePath(dir.file("t")), false), ENOENT,
                   dir.file("missing"), dir.file("t"));
}

TEST(FilePathOperationsTest, RemoveHandlesMissingPathsLinksAndTrees)
{
   test::TempDir dir;
   // A path that is already gone counts as removed, so callers need no existence check first.
   EXPECT_FALSE(FilePath(dir.file("missing")).remove());
   EXPECT_FALSE(FilePath(dir.file("missing")).removeIfExists());

   ASSERT_EQ(0, ::mkdir(dir.file("tree").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("tree/sub").c_str(), 0755));
   writeFile(dir.file("tree/sub/f"), "x");
   // The link is removed while the tree still has its file. Following the link would delete
   // tree/sub/f, which the check after the removal would reveal.
   ASSERT_EQ(0, ::symlink(dir.file("tree").c_str(), dir.file("link").c_str()));

   EXPECT_FALSE(FilePath(dir.file("link")).remove());
   EXPECT_FALSE(existsOnDisk(dir.file("link")));
   EXPECT_TRUE(existsOnDisk(dir.file("tree/sub/f")));

   EXPECT_FALSE(FilePath(dir.file("tree")).remove());
   EXPECT_FALSE(existsOnDisk(dir.file("tree")));
}

TEST(FilePathOperationsTest, ResetDirectoryLeavesAnEmptyDirectory)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("d").c_str(), 0755));
   writeFile(dir.file("d/f"), "x");
   EXPECT_FALSE(FilePath(dir.file("d")).resetDirectory());
   EXPECT_TRUE(FilePath(dir.file("d")).isDirectory());
   EXPECT_FALSE(existsOnDisk(dir.file("d/f")));
}

TEST(FilePathOperationsTest, CopyDirectoryRecursiveCopiesTheTreeAndSkipsFailedEntries)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("src").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("src/sub").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("src/linked").c_str(), 0755));
   writeFile(dir.file("src/linked/inner"), "inner");
   writeFile(dir.file("src/a"), "a");
   writeFile(dir.file("src/sub/b"), "b");
   writeFile(dir.file("src/sub/existing"), "new");
   // Relative link targets resolve from the directory of the link, so both links point at entries
   // inside src.
   ASSERT_EQ(0, ::symlink("linked", dir.file("src/dirlink").c_str()));
   ASSERT_EQ(0, ::symlink("a", dir.file("src/filelink").c_str()));
   ASSERT_EQ(0, ::mkdir(dir.file("dst").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("dst/sub").c_str(), 0755));
   // With overwrite off, this file makes exactly one entry fail while the rest of the tree can
   // still be copied.
   writeFile(dir.file("dst/sub/existing"), "old");

   // Capturing has to begin before the copy, because a skipped entry is reported in the log and
   // not in the returned Error.
   test::ScopedLogCapture capture;
   // A trailing separator on the source names the same tree.
   EXPECT_FALSE(
      FilePath(dir.file("src/")).copyDirectoryRecursive(FilePath(dir.file("dst")), false));

   EXPECT_EQ("a", readFile(dir.file("dst/a")));
   EXPECT_EQ("b", readFile(dir.file("dst/sub/b")));
   EXPECT_EQ("old", readFile(dir.file("dst/sub/existing")));
   // A link to a file arrives as a regular file with the content of its target, not as a link.
   EXPECT_EQ("a", readFile(dir.file("dst/filelink")));
   EXPECT_FALSE(FilePath(dir.file("dst/filelink")).isSymlink());
   // A link to a directory arrives as a plain, empty directory. The walk does not enter links, so
   // linked/inner is not copied a second time below dirlink.
   EXPECT_TRUE(FilePath(dir.file("dst/dirlink")).isDirectory());
   EXPECT_FALSE(existsOnDisk(dir.file("dst/dirlink/inner")));
   EXPECT_FALSE(existsOnDisk(dir.file("a"))); // nothing landed beside the target

   // One line for the one failed entry. Since the call itself returned success, this is where a
   // partial copy shows.
   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("target-path: " + dir.file("dst/sub/existing")))
      << lines[0];
}

// ---------------------------------------------------------------- moving

TEST(FilePathOperationsTest, MoveWithinOneFileSystemRenames)
{
   test::TempDir dir;
   writeFile(dir.file("a"), "source");
   writeFile(dir.file("b"), "target");
   // A rename replaces an existing target even though overwrite is false. The flag matters on the
   // copying route between file systems, which refuses with EEXIST.
   EXPECT_FALSE(
      FilePath(dir.file("a")).move(FilePath(dir.file("b")), FilePath::MOVE_DIRECT, false));
   EXPECT_EQ("source", readFile(dir.file("b")));
   EXPECT_FALSE(existsOnDisk(dir.file("a")));

   ASSERT_EQ(0, ::mkdir(dir.file("d").c_str(), 0755));
   writeFile(dir.file("f"), "f");
   // MOVE_CROSS_DEVICE still tries the rename first, and on a single file system its EISDIR is
   // final: the file is not placed inside d. Between file systems the same call would create d/f.
   expectPathError(
      FilePath(dir.file("f")).move(FilePath(dir.file("d")), FilePath::MOVE_CROSS_DEVICE, false),
      EISDIR, dir.file("f"), dir.file("d"));
   EXPECT_TRUE(existsOnDisk(dir.file("f")));
}

// Two directories on different file systems: /dev/shm and the work disk.
class CrossDeviceMoveTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      struct stat shm;
      struct stat work;
      // Both stat calls must succeed before the device numbers are compared, and || stops at the
      // first true condition. Equal numbers mean one file system, where a rename would work and
      // EXDEV could not occur.
      if (::stat("/dev/shm", &shm) != 0 || ::stat(local_.path().c_str(), &work) != 0 ||
          shm.st_dev == work.st_dev || ::access("/dev/shm", W_OK) != 0)
      {
         // Skipping in SetUp keeps the test body from running, but TearDown is still called.
         GTEST_SKIP() << "/dev/shm and the work disk are not two writable file systems";
      }
      // mkdtemp overwrites the trailing X characters in place, so this has to be a writable array
      // and not a pointer to a literal.
      char templ[] = "/dev/shm/tavrind-move-XXXXXX";
      ASSERT_NE(nullptr, ::mkdtemp(templ));
      remote_ = templ;
   }

   void TearDown() override
   {
      // remote_ stays empty when SetUp skipped the test or could not create the directory, and
      // then there is nothing to remove.
      if (!remote_.empty())
      {
         EXPECT_FALSE(FilePath(remote_).remove()) << remote_;
      }
   }

   std::string local(const std::string& name) const { return local_.file(name); }
   std::string remote(const std::string& name) const { return remote_ + "/" + name; }

   test::TempDir local_;
   std::string remote_;
};

TEST_F(CrossDeviceMoveTest, DirectMoveFailsAndChangesNothing)
{
   writeFile(local("f"), "data");
   // Overwrite does not permit copying. The move type decides that, so a direct move passes on the
   // EXDEV of the rename.
   expectPathError(FilePath(local("f")).move(FilePath(remote("f")), FilePath::MOVE_DIRECT, true),
                   EXDEV, local("f"), remote("f"));
   EXPECT_EQ("data", readFile(local("f")));
   EXPECT_FALSE(existsOnDisk(remote("f")));
}

TEST_F(CrossDeviceMoveTest, FileMovesByCopyingIntoADirectoryOrOntoAFile)
{
   writeFile(local("f"), "data");
   ASSERT_EQ(0, ::mkdir(remote("dir").c_str(), 0755));
   // The target is an existing directory, so the file goes into it under its own name, giving
   // dir/f.
   Error e = FilePath(local("f")).move(FilePath(remote("dir")), FilePath::MOVE_CROSS_DEVICE, false);
   EXPECT_FALSE(e) << e;
   EXPECT_EQ("data", readFile(remote("dir/f")));
   EXPECT_FALSE(existsOnDisk(local("f")));

   writeFile(local("g"), "new");
   writeFile(remote("g"), "old");
   // The source is deleted after a successful copy, so a refused copy must leave both files as
   // they were.
   expectPathError(
      FilePath(local("g")).move(FilePath(remote("g")), FilePath::MOVE_CROSS_DEVICE, false), EEXIST,
      local("g"), remote("g"));
   EXPECT_EQ("new", readFile(local("g")));
   EXPECT_EQ("old", readFile(remote("g")));

   EXPECT_FALSE(
      FilePath(local("g")).move(FilePath(remote("g")), FilePath::MOVE_CROSS_DEVICE, true));
   EXPECT_EQ("new", readFile(remote("g")));
   EXPECT_FALSE(existsOnDisk(local("g")));
}

TEST_F(CrossDeviceMoveTest, DirectoryKeepsItsSourceUnlessEveryEntryArrived)
{
   ASSERT_EQ(0, ::mkdir(local("tree").c_str(), 0755));
   writeFile(local("tree/a"), "a");
   writeFile(local("tree/b"), "b");
   // The target is a directory, so the tree moves into it as parent/tree.
   ASSERT_EQ(0, ::mkdir(remote("parent").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(remote("parent/tree").c_str(), 0755));
   // This older b stands in the way of one of the two entries, while nothing blocks a.
   writeFile(remote("parent/tree/b"), "old");

   test::ScopedLogCapture capture;
   // Unlike copyDirectoryRecursive, the move reports the failed entry in its result. The whole
   // source stays, including a, so nothing is lost whichever entries had already arrived.
   Error error =
      FilePath(local("tree")).move(FilePath(remote("parent")), FilePath::MOVE_CROSS_DEVICE, false);
   ASSERT_TRUE(error);
   EXPECT_EQ(EEXIST, error.getCode());
   EXPECT_EQ(remote("parent/tree/b"), error.getProperty("target-path"));
   EXPECT_EQ("a", readFile(local("tree/a")));
   EXPECT_EQ("b", readFile(local("tree/b")));
   EXPECT_EQ("old", readFile(remote("parent/tree/b")));

   // The second attempt runs against whatever the first one left behind. With overwrite on, every
   // entry arrives and the source tree may go.
   EXPECT_FALSE(
      FilePath(local("tree")).move(FilePath(remote("parent")), FilePath::MOVE_CROSS_DEVICE, true));
   EXPECT_EQ("a", readFile(remote("parent/tree/a")));
   EXPECT_EQ("b", readFile(remote("parent/tree/b")));
   EXPECT_FALSE(existsOnDisk(local("tree")));
}

// ---------------------------------------------------------------- walks

TEST(FilePathOperationsTest, GetChildrenAppendsEntries)
{
   test::TempDir dir;
   std::vector<FilePath> children;
   Error error = FilePath(dir.file("missing")).getChildren(children);
   ASSERT_TRUE(error);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_EQ(dir.file("missing"), error.getProperty("path"));
   // With an empty path there is no name to report, so no property is attached, in contrast to the
   // missing directory above.
   EXPECT_TRUE(FilePath().getChildren(children).getProperties().empty());

   EXPECT_FALSE(FilePath(dir.path()).getChildren(children));
   EXPECT_TRUE(children.empty());

   writeFile(dir.file("x"), "");
   // The trailing slash must not double the separator in the child paths. The two calls list the
   // same file, and since results are appended to the vector and not replaced, x is in it twice.
   EXPECT_FALSE(FilePath(dir.path() + "/").getChildren(children));
   EXPECT_FALSE(FilePath(dir.path()).getChildren(children));
   ASSERT_EQ(2u, children.size());
   EXPECT_EQ(dir.file("x"), children[0].getAbsolutePath());
   EXPECT_EQ(dir.file("x"), children[1].getAbsolutePath());

   expectPathError(FilePath(dir.file("x")).getChildren(children), ENOTDIR, dir.file("x"), "");
}

TEST(FilePathOperationsTest, RecursiveWalkIsPreOrderAndDoesNotEnterLinks)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("a").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("a/b").c_str(), 0755));
   writeFile(dir.file("a/b/c"), "");
   ASSERT_EQ(0, ::symlink("b", dir.file("a/link").c_str()));

   std::vector<std::pair<int, std::string>> seen;
   EXPECT_FALSE(FilePath(dir.file("a")).getChildrenRecursive([&](int depth, const FilePath& path) {
      seen.emplace_back(depth, path.getAbsolutePath());
      return true;
   }));

   // Three entries: a/b, a/b/c and a/link. The starting directory itself is not passed to the
   // callback.
   ASSERT_EQ(3u, seen.size());
   // Siblings come in whatever order the directory yields them, so entries are looked up by name.
   // The result is -1 for an entry that was not visited.
   const auto position = [&](const std::string& name) {
      for (std::size_t i = 0; i < seen.size(); ++i)
         if (seen[i].second == dir.file(name))
            return static_cast<int>(i);
      return -1;
   };
   // These two checks end the test on failure, because the positions are used as indexes into seen
   // further down.
   ASSERT_GE(position("a/b"), 0);
   ASSERT_GE(position("a/link"), 0);
   // Pre-order means that a directory is followed at once by its content, and c is the single
   // entry in b. Depth counts from 0 for direct children, so c has depth 1.
   EXPECT_EQ(position("a/b") + 1, position("a/b/c"));
   EXPECT_EQ(0, seen[position("a/b")].first);
   EXPECT_EQ(1, seen[position("a/b/c")].first);
   EXPECT_EQ(0, seen[position("a/link")].first);

   int calls = 0;
   EXPECT_FALSE(FilePath(dir.file("a")).getChildrenRecursive([&](int, const FilePath&) {
      ++calls;
      // Returning false stops the whole walk, not just the current branch. That is not an error,
      // and no second call follows.
      return false;
   }));
   EXPECT_EQ(1, calls);

   Error error =
      FilePath(dir.file("missing")).getChildrenRecursive([](int, const FilePath&) { return true; });
   EXPECT_EQ(ENOENT, error.getCode());
}

TEST(FilePathOperationsTest, RecursiveWalkEndsAtADirectoryItCannotOpen)
{
   test::TempDir dir;
   // The other user must be able to pass through the temporary directory. Then root can be listed,
   // and closed with its mode 0700 is the one obstacle.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("root").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("root/closed").c_str(), 0700));

   test::runAsUnprivilegedUser([&] {
      std::vector<std::string> seen;
      Error error = FilePath(dir.file("root")).getChildrenRecursive([&](int, const FilePath& p) {
         seen.push_back(p.getAbsolutePath());
         return true;
      });
      ASSERT_TRUE(error);
      // The closed directory is handed to the callback before the attempt to open it, so it
      // appears in seen. The error names the start of the walk, not the directory that refused.
      EXPECT_EQ(EACCES, error.getCode());
      EXPECT_EQ(dir.file("root"), error.getProperty("path"));
      EXPECT_EQ(std::vector<std::string>{dir.file("root/closed")}, seen);
   });
}

TEST(FilePathOperationsTest, SizeRecursiveAddsRegularFiles)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("d").c_str(), 0755));
   ASSERT_EQ(0, ::mkdir(dir.file("d/empty").c_str(), 0755));
   writeFile(dir.file("d/three"), "123");
   writeFile(dir.file("d/four"), "1234");
   // 3 + 4 bytes; directories add nothing of their own. A single file gives its own size, and a
   // missing path gives 0 instead of an error.
   EXPECT_EQ(7u, FilePath(dir.file("d")).getSizeRecursive());
   EXPECT_EQ(3u, FilePath(dir.file("d/three")).getSizeRecursive());
   EXPECT_EQ(0u, FilePath(dir.file("missing")).getSizeRecursive());
}

// ---------------------------------------------------------------- modes

TEST(FilePathOperationsTest, FileModesRoundTripThroughTheTable)
{
   test::TempDir dir;
   writeFile(dir.file("f"), "");
   const FilePath file(dir.file("f"));

   // The second argument adds the sticky bit: 0755 becomes 01755. Reading the mode back ignores
   // that bit and still finds the matching enumerator.
   EXPECT_FALSE(file.changeFileMode(FileMode::USER_READ_WRITE_EXECUTE_ALL_READ_EXECUTE, true));
   EXPECT_EQ(01755u, modeOf(dir.file("f")));
   // Starts with a different value, so that a successful call that did not write the result would
   // be noticed.
   FileMode mode = FileMode::ALL_READ;
   EXPECT_FALSE(file.getFileMode(mode));
   EXPECT_EQ(FileMode::USER_READ_WRITE_EXECUTE_ALL_READ_EXECUTE, mode);

   const FileMode all[] = {FileMode::USER_READ_WRITE,
                           FileMode::USER_READ_WRITE_EXECUTE,
                           FileMode::USER_READ_WRITE_GROUP_READ,
                           FileMode::USER_READ_WRITE_ALL_READ,
                           FileMode::ALL_READ,
                           FileMode::ALL_READ_WRITE,
                           FileMode::ALL_READ_WRITE_EXECUTE};
   for (FileMode expected : all)
   {
      EXPECT_FALSE(file.changeFileMode(expected, false));
      EXPECT_FALSE(file.getFileMode(mode));
      EXPECT_EQ(expected, mode);
   }

   // The set-user-ID bit is ignored as well: 04600 is matched by its permission bits 0600.
   ASSERT_EQ(0, ::chmod(dir.file("f").c_str(), 04600));
   EXPECT_FALSE(file.getFileMode(mode));
   EXPECT_EQ(FileMode::USER_READ_WRITE, mode);

   // No enumerator stands for 0750. The call fails without path properties and leaves the output
   // variable at its earlier value.
   ASSERT_EQ(0, ::chmod(dir.file("f").c_str(), 0750));
   mode = FileMode::ALL_READ;
   Error error = file.getFileMode(mode);
   EXPECT_EQ(EOPNOTSUPP, error.getCode());
   EXPECT_TRUE(error.getProperties().empty());
   EXPECT_EQ(FileMode::ALL_READ, mode);

   // A value that is not in the table is refused before the file is touched, hence the unchanged
   // 0750 below.
   error = file.changeFileMode(static_cast<FileMode>(8), false);
   EXPECT_EQ(EOPNOTSUPP, error.getCode());
   EXPECT_EQ(0750u, modeOf(dir.file("f")));

   expectPathError(FilePath(dir.file("missing")).getFileMode(mode), ENOENT, dir.file("missing"),
                   "");
   expectPathError(FilePath(dir.file("missing")).changeFileMode(FileMode::ALL_READ, false), ENOENT,
                   dir.file("missing"), "");
}

TEST(FilePathOperationsTest, FileModeTextIsReadAsOctal)
{
   test::TempDir dir;
   writeFile(dir.file("f"), "");
   const FilePath file(dir.file("f"));
   // Leading blanks are skipped and reading stops at the first character that is not an octal
   // digit, so "755x" gives 0755. Text without a usable number, such as "9", "-1" or an empty
   // string, gives 0666 and still reports success.
   const struct
   {
      const char* text;
      mode_t mode;
   } cases[] = {
      {"644", 0644}, {"755x", 0755}, {" 600", 0600}, {"rw-r--r--", 0666},
      {"9", 0666},   {"", 0666},     {"-1", 0666},
   };
   for (const auto& c : cases)
   {
      // Clears the mode before each case. Several neighbouring cases expect 0666, and without this
      // a call that did nothing would pass on the mode left by the case before.
      ASSERT_EQ(0, ::chmod(dir.file("f").c_str(), 0));
      EXPECT_FALSE(file.changeFileMode(c.text)) << c.text;
      EXPECT_EQ(c.mode, modeOf(dir.file("f"))) << "'" << c.text << "'";
   }
}

// ---------------------------------------------------------------- streams and access

TEST(FilePathOperationsTest, OpenForWriteAppendsOrTruncates)
{
   test::TempDir dir;
   writeFile(dir.file("f"), "start-");
   const FilePath file(dir.file("f"));

   std::shared_ptr<std::ostream> stream;
   ASSERT_FALSE(file.openForWrite(stream, false));
   *stream << "more";
   // Dropping the pointer destroys the stream, which flushes and closes the file. Before that, the
   // text might still be in the buffer.
   stream.reset();
   EXPECT_EQ("start-more", readFile(dir.file("f")));

   // Opening with truncation empties the file at once, even though nothing is written.
   ASSERT_FALSE(file.openForWrite(stream, true));
   stream.reset();
   EXPECT_EQ("", readFile(dir.file("f")));

   std::shared_ptr<std::istream> input;
   writeFile(dir.file("f"), "read me");
   ASSERT_FALSE(file.openForRead(input));
   std::string word;
   *input >> word;
   EXPECT_EQ("read", word);
}

TEST(FilePathOperationsTest, OpenFailuresNameTheirCause)
{
   test::TempDir dir;
   std::shared_ptr<std::ostream> output;
   Error error = FilePath(dir.path()).openForWrite(output, true);
   expectPathError(error, EISDIR, dir.path(), "");
   // A failed open leaves the pointer null, so callers must look at the Error before using the
   // stream.
   EXPECT_EQ(nullptr, output);

   std::shared_ptr<std::istream> input;
   expectPathError(FilePath(dir.file("missing")).openForRead(input), ENOENT, dir.file("missing"),
                   "");
   EXPECT_EQ(nullptr, input);

   // Testing for write access must not create the file, as simply opening it for writing would do.
   expectPathError(FilePath(dir.file("missing")).testWritePermissions(), ENOENT,
                   dir.file("missing"), "");
   EXPECT_FALSE(existsOnDisk(dir.file("missing")));
}

TEST(FilePathOperationsTest, AccessTestsAnswerForTheRealUser)
{
   test::TempDir dir;
   // Keeps the directory passable for the other user, so that the refusals below come from the
   // file's own mode 0600.
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));
   writeFile(dir.file("private"), "secret");
   ASSERT_EQ(0, ::chmod(dir.file("private").c_str(), 0600));

   bool flag = true;
   Error error = FilePath(dir.file("missing")).isReadable(flag);
   EXPECT_EQ(ENOENT, error.getCode());
   EXPECT_TRUE(error.getProperties().empty());
   // On an error the flag is not written, so it still has its starting value and says nothing
   // about access.
   EXPECT_TRUE(flag);

   test::runAsUnprivilegedUser([&] {
      const FilePath file(dir.file("private"));
      bool readable = true;
      bool writeable = true;
      // Being denied access is an answer, not an error: the call succeeds and sets the flag to
      // false. Both flags start as true so that the change is visible.
      EXPECT_FALSE(file.isReadable(readable));
      EXPECT_FALSE(file.isWriteable(writeable));
      EXPECT_FALSE(readable);
      EXPECT_FALSE(writeable);

      std::shared_ptr<std::istream> input;
      // Not "no such file": an operator would look for a missing file.
      expectPathError(file.openForRead(input), EACCES, dir.file("private"), "");
      expectPathError(file.testWritePermissions(), EACCES, dir.file("private"), "");
   });
}

TEST(FilePathOperationsTest, SetLastWriteTimeKeepsTheAccessTime)
{
   test::TempDir dir;
   writeFile(dir.file("f"), "");
   // The first entry is the access time, the second the modification time. They differ so that a
   // mix-up would show.
   struct timespec times[2] = {{1000, 0}, {2000, 0}};
   ASSERT_EQ(0, ::utimensat(AT_FDCWD, dir.file("f").c_str(), times, 0));

   FilePath(dir.file("f")).setLastWriteTime(123456);
   struct stat info;
   ASSERT_EQ(0, ::stat(dir.file("f").c_str(), &info));
   EXPECT_EQ(123456, info.st_mtime);
   // The underlying system calls set both times together, so the old access time has to be carried
   // over on purpose.
   EXPECT_EQ(1000, info.st_atime);
   EXPECT_EQ(123456, FilePath(dir.file("f")).getLastWriteTime());

   FilePath(dir.file("missing")).setLastWriteTime(1); // nothing happens
   EXPECT_FALSE(existsOnDisk(dir.file("missing")));
}

// ---------------------------------------------------------------- unique and temporary names

TEST(FilePathOperationsTest, UniqueFilePathsAreRandomHexGroups)
{
   // Four groups of four lower-case hexadecimal digits joined by "-".
   const auto isUniqueName = [](const std::string& name) {
      // Four groups of 4 digits and 3 dashes make 19 characters. The dashes sit at indexes 4, 9
      // and 14, which are the positions where i % 5 is 4.
      if (name.size() != 19)
         return false;
      for (std::size_t i = 0; i < name.size(); ++i)
      {
         const char c = name[i];
         if (i % 5 == 4 ? c != '-' : !(std::isdigit(c) || (c >= 'a' && c <= 'f')))
            return false;
      }
      return true;
   };
   FilePath first;
   FilePath second;
   ASSERT_FALSE(FilePath::uniqueFilePath("/tmp", ".log", first));
   ASSERT_FALSE(FilePath::uniqueFilePath("/tmp", ".log", second));
   EXPECT_TRUE(first.hasExtension(".log")) << first;
   EXPECT_TRUE(isUniqueName(first.getStem())) << first;
   EXPECT_EQ("/tmp", first.getParent().getAbsolutePath());
   EXPECT_NE(first, second);

   FilePath relative;
   // A relative parent is completed with the working directory. Only a name is produced: neither
   // the file nor rel has to exist.
   ASSERT_FALSE(FilePath::uniqueFilePath("rel", relative));
   EXPECT_EQ(workingDirectory() + "/rel", relative.getParent().getAbsolutePath());
   EXPECT_FALSE(relative.exists());
}

TEST(FilePathOperationsTest, TempFilePathFollowsTheEnvironment)
{
   test::TempDir dir;
   // setenv changes the whole process, so the edits are confined to a child and cannot reach other
   // tests.
   test::runInChild([&] {
      ::setenv("TMPDIR", dir.file("missing").c_str(), 1);
      FilePath out("/unchanged");
      // A TMPDIR that names a missing directory is an error, with no fallback to another place,
      // and out keeps its old value.
      EXPECT_TRUE(FilePath::tempFilePath(".x", out));
      EXPECT_EQ("/unchanged", out.getAbsolutePath());

      ::unsetenv("TMPDIR");
      ::setenv("TMP", dir.path().c_str(), 1);
      // With TMPDIR gone, TMP is consulted and supplies the parent directory.
      ASSERT_FALSE(FilePath::tempFilePath(".x", out));
      EXPECT_EQ(dir.path(), out.getParent().getAbsolutePath());
      EXPECT_TRUE(out.hasExtension(".x"));
   });
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
