/*
 * Runs scanFiles over a small real directory tree and compares the nodes it fills in with an
 * expected text. The fixture creates the files, directories and links, scan() starts at the root
 * node of tree_, and shape() writes the resulting nodes as one line. The tests vary recursion, the
 * filter and the beforeScanning hook, then turn to errors. One scan runs as an unprivileged user
 * and another on a thread with a pending interruption, because neither condition can be had on the
 * plain test thread.
 */
#include <core/system/FileScanner.hpp>

#include <cerrno>
#include <chrono>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include <shared_core/Error.hpp>

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

#include <gtest/gtest.h>

namespace tavrind {
namespace core {
namespace system {
namespace {

void makeFile(const std::string& path, const std::string& content)
{
   std::ofstream(path) << content;
}

// The names of the node's children, a directory's children in brackets.
std::string shape(const FileInfoTree::Node& node, const std::string& root)
{
   std::string text;
   for (const FileInfoTree::Node& child : node.children)
   {
      if (!text.empty())
         text += " ";
      // Cuts off the root and the slash after it, so a nested entry keeps its path below the root:
      // "sub/deeper", not "deeper". Every path must therefore start with root.
      text += child.info.absolutePath().substr(root.size() + 1);
      // Brackets appear only around existing children, so a file, an empty directory and a
      // directory that was not entered all look alike in the text.
      if (!child.children.empty())
         text += "[" + shape(child, root) + "]";
   }
   return text;
}

class FileScannerTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      ASSERT_EQ(0, ::mkdir(dir_.file("sub").c_str(), 0755));
      ASSERT_EQ(0, ::mkdir(dir_.file("sub/deeper").c_str(), 0755));
      makeFile(dir_.file("sub/deeper/leaf"), "x");
      makeFile(dir_.file("a10"), "12345");
      makeFile(dir_.file("a9"), "");
      makeFile(dir_.file("Bee"), "");
      ASSERT_EQ(0, ::symlink(dir_.file("sub").c_str(), dir_.file("link").c_str()));
      // A link loop: following it would never end.
      ASSERT_EQ(0, ::symlink(dir_.file("sub/loop").c_str(), dir_.file("sub/loop").c_str()));
   }

   Error scan(const FileScannerOptions& options)
   {
      return scanFiles(tree_.root(), options, &tree_);
   }

   test::TempDir dir_;
   // Must stay below dir_: members are initialized in the order of their declaration, and this
   // initializer calls dir_.path().
   FileInfoTree tree_{FileInfo(dir_.path(), true, false)};
};

TEST_F(FileScannerTest, ListsOneLevelInByteOrderWithRecords)
{
   ASSERT_FALSE(scan(FileScannerOptions()));
   // Byte order puts "B" before "a", and "a10" before "a9" because the character 1 sorts before 9.
   // An order that ignored case or compared numbers would give another text.
   EXPECT_EQ("Bee a10 a9 link sub", shape(*tree_.root(), dir_.path()));

   // The first child is Bee. The node after it is a10, the file of five bytes, and the steps below
   // count from there: two further is link, three further is sub.
   const FileInfo& a10 = tree_.root()->children.begin()->info;
   EXPECT_EQ(dir_.file("Bee"), a10.absolutePath());
   auto it = std::next(tree_.root()->children.begin());
   EXPECT_EQ(5u, it->info.size());
   EXPECT_GT(it->info.lastWriteTime(), 0);
   EXPECT_FALSE(it->info.isDirectory());

   const FileInfo& link = std::next(it, 2)->info;
   // The record describes the link and not its target, so it is no directory although it points to
   // one.
   EXPECT_TRUE(link.isSymlink());
   EXPECT_FALSE(link.isDirectory());

   const FileInfo& sub = std::next(it, 3)->info;
   EXPECT_TRUE(sub.isDirectory());
   EXPECT_FALSE(sub.isSymlink());
   // A directory is recorded with size 0 and time 0, whatever the file system holds for it.
   EXPECT_EQ(0u, sub.size());
   EXPECT_EQ(0, sub.lastWriteTime());
}

TEST_F(FileScannerTest, RecursiveScanSkipsLinksAndReplacesEarlierChildren)
{
   FileScannerOptions options;
   options.recursive = true;
   options.yieldEachDirectory = true;
   ASSERT_FALSE(scan(options));
   // link has no brackets although its target has contents, and sub/loop is listed without being
   // followed.
   EXPECT_EQ("Bee a10 a9 link sub[sub/deeper[sub/deeper/leaf] sub/loop]",
             shape(*tree_.root(), dir_.path()));

   // A second scan starts from an empty node.
   ASSERT_FALSE(scan(FileScannerOptions()));
   EXPECT_EQ("Bee a10 a9 link sub", shape(*tree_.root(), dir_.path()));
}

TEST_F(FileScannerTest, FilterLeavesOutEntriesAndTheirContents)
{
   FileScannerOptions options;
   options.recursive = true;
   // The filter receives full paths. Leaving out sub/deeper also loses the leaf below it, since
   // the directory is then not entered, while its neighbour sub/loop stays.
   options.filter = [this](const FileInfo& info) {
      return info.absolutePath() != dir_.file("sub/deeper") &&
             info.absolutePath() != dir_.file("a9");
   };
   ASSERT_FALSE(scan(options));
   EXPECT_EQ("Bee a10 link sub[sub/loop]", shape(*tree_.root(), dir_.path()));
}

TEST_F(FileScannerTest, BeforeScanningErrorEndsThatDirectoryOnly)
{
   FileScannerOptions options;
   options.recursive = true;
   // An error for sub stops only that directory: it stays listed without children, one line is
   // logged and the scan as a whole succeeds.
   options.beforeScanning = [this](const FileInfo& info) -> Error {
      if (info.absolutePath() == dir_.file("sub"))
         return systemError(EPERM, ERROR_LOCATION);
      return Success();
   };
   test::ScopedLogCapture capture(log::LogLevel::ERROR);
   ASSERT_FALSE(scan(options));
   EXPECT_EQ("Bee a10 a9 link sub", shape(*tree_.root(), dir_.path()));
   EXPECT_EQ(1u, capture.lines().size());

   options.beforeScanning = [](const FileInfo&) -> Error {
      return systemError(EPERM, ERROR_LOCATION);
   };
   // For the starting directory the same error is returned to the caller. The children of the scan
   // before are gone too, so a failed scan leaves an empty node and no stale entries.
   EXPECT_EQ(EPERM, scan(options).getCode());
   EXPECT_TRUE(tree_.root()->children.empty());
}

TEST_F(FileScannerTest, EmptyDirectoryAndNonDirectory)
{
   // The record claims that a regular file is a directory. Opening it as one then fails with
   // ENOTDIR, and the error carries the path.
   FileInfoTree empty(FileInfo(dir_.file("sub/deeper/leaf"), true, false));
   Error error = scanFiles(empty.root(), FileScannerOptions(), &empty);
   EXPECT_EQ(ENOTDIR, error.getCode());
   EXPECT_EQ(dir_.file("sub/deeper/leaf"), error.getProperty("path"));

   ASSERT_EQ(0, ::mkdir(dir_.file("void").c_str(), 0755));
   FileInfoTree none(FileInfo(dir_.file("void"), true, false));
   ASSERT_FALSE(scanFiles(none.root(), FileScannerOptions(), &none));
   EXPECT_TRUE(none.root()->children.empty());
}

TEST_F(FileScannerTest, UnreadableSubdirectoryIsListedWithoutChildren)
{
   // The other user must be able to list the root but not to enter sub, which is left to its owner
   // alone.
   ASSERT_EQ(0, ::chmod(dir_.path().c_str(), 0755));
   ASSERT_EQ(0, ::chmod(dir_.file("sub").c_str(), 0700));
   const std::string root = dir_.path();
   // Root could read sub in spite of its mode, hence the other user. The callback takes a copy of
   // the path and builds its own tree and capture, without touching the fixture.
   test::runAsUnprivilegedUser([root] {
      FileInfoTree tree(FileInfo(root, true, false));
      FileScannerOptions options;
      options.recursive = true;
      test::ScopedLogCapture capture(log::LogLevel::ERROR);
      ASSERT_FALSE(scanFiles(tree.root(), options, &tree));
      EXPECT_EQ("Bee a10 a9 link sub", shape(*tree.root(), root));
      ASSERT_EQ(1u, capture.lines().size());
      EXPECT_NE(std::string::npos, capture.lines()[0].find(root + "/sub"));
   });
}

TEST_F(FileScannerTest, InterruptionStopsTheScanAsExpectedError)
{
   Error error;
   bool sawRequest = false;
   // Waits until the interruption is visible, so the scan is certain to start with the request
   // pending. The deadline of 10 seconds turns a lost request into a failed check instead of a
   // test that hangs.
   boost::thread scanner([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!boost::this_thread::interruption_requested() &&
             std::chrono::steady_clock::now() < deadline)
         boost::this_thread::yield();
      sawRequest = boost::this_thread::interruption_requested();
      error = scan(FileScannerOptions());
   });
   scanner.interrupt();
   // The thread writes error and sawRequest without a lock, so they may be read only after the
   // join.
   scanner.join();
   ASSERT_TRUE(sawRequest);
   EXPECT_EQ(EINTR, error.getCode());
   EXPECT_TRUE(error.isExpected());
   EXPECT_TRUE(tree_.root()->children.empty());
}

} // namespace
} // namespace system
} // namespace core
} // namespace tavrind
