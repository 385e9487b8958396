/*
 * Pins down how FilePath splits, compares, joins and queries paths. Many of the tests are tables
 * of input and expected text run through one loop, with the failing row named in the message. The
 * lexical tests need no files, while the query tests build theirs in a temporary directory with
 * plain C calls. Where silence or logging is part of the contract, a log capture is opened before
 * the calls and its lines are checked after them.
 */
#include <shared_core/FilePath.hpp>

#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "FilePathTestHelpers.hpp"

#include <test_support/LogCapture.hpp>
#include <test_support/TempDir.hpp>
#include <test_support/UnprivilegedUser.hpp>

namespace tavrind {
namespace core {
namespace {

using namespace test_helpers;

TEST(FilePathTest, ComponentsOfTheText)
{
   // A trailing slash counts as a last component ".": "/a/b/" has filename ".", parent "/a/b" and
   // normal form "/a/b/.". Hidden means that the filename starts with a dot, so ".", ".." and
   // ".profile" all qualify. In ".profile" the whole name is the extension and the stem is empty,
   // while "." and ".." have no extension at all. Only the last dot splits a name:
   // "archive.tar.gz" gives "archive.tar" and ".gz".
   const struct
   {
      const char* path;
      const char* filename;
      const char* extension;
      const char* stem;
      const char* parent;
      const char* normal;
      bool hidden;
   } cases[] = {
      {"", "", "", "", "", "", false},
      {"/", "/", "", "/", "", "/", false},
      {"/a", "a", "", "a", "/", "/a", false},
      {"/a/b", "b", "", "b", "/a", "/a/b", false},
      {"/a/b/", ".", "", ".", "/a/b", "/a/b/.", true},
      {"a", "a", "", "a", "", "a", false},
      {".profile", ".profile", ".profile", "", "", ".profile", true},
      {"archive.tar.gz", "archive.tar.gz", ".gz", "archive.tar", "", "archive.tar.gz", false},
      {"/x/..", "..", "", "..", "/x", "/", true},
      {"a/..", "..", "", "..", "a", ".", true},
      {"/a/./b/../c//d", "d", "", "d", "/a/./b/../c", "/a/c/d", false},
      {"dir/x.PNG", "x.PNG", ".PNG", "x", "dir", "dir/x.PNG", false},
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.path);
      const FilePath path(c.path);
      EXPECT_EQ(c.path, path.getAbsolutePath());
      EXPECT_EQ(c.filename, path.getFilename());
      EXPECT_EQ(c.extension, path.getExtension());
      EXPECT_EQ(c.stem, path.getStem());
      EXPECT_EQ(c.parent, path.getParent().getAbsolutePath());
      EXPECT_EQ(c.normal, path.getLexicallyNormalPath());
      EXPECT_EQ(c.hidden, path.isHidden());
   }
}

TEST(FilePathTest, TextIsKeptAsGivenAndCutAtNul)
{
   EXPECT_TRUE(FilePath().isEmpty());
   EXPECT_EQ("rel/../x", FilePath("rel/../x").getAbsolutePath());
   EXPECT_EQ("~/x", FilePath("~/x").getAbsolutePath());
   // The length 5 puts the NUL and the "/b" after it into the string; without it the literal would
   // already end at the NUL and the cut would not be tested.
   EXPECT_EQ("/a", FilePath(std::string("/a\0/b", 5)).getAbsolutePath());

   // A moved-from path keeps a body: using it must not crash.
   FilePath source("/moved");
   FilePath target(std::move(source));
   FilePath assigned;
   assigned = std::move(target);
   EXPECT_EQ("/moved", assigned.getAbsolutePath());
   // Reading the moved-from objects is intended here: both must still answer, and neither may
   // report itself empty.
   EXPECT_FALSE(source.isEmpty());
   EXPECT_FALSE(target.isEmpty());
}

TEST(FilePathTest, ExtensionsCompareWithAndWithoutCase)
{
   const FilePath path("x.PNG");
   EXPECT_FALSE(path.hasExtension(".png"));
   EXPECT_TRUE(path.hasExtension(".PNG"));
   // Only the path's extension is lowered, not the argument, so an argument with capitals such as
   // ".PNG" can never match.
   EXPECT_TRUE(path.hasExtensionLowerCase(".png"));
   EXPECT_FALSE(path.hasExtensionLowerCase(".PNG"));
   EXPECT_EQ(".png", path.getExtensionLowerCase());
}

TEST(FilePathTest, EqualityAndOrderAreComponentWise)
{
   // Repeated slashes add no component, so "a//b" equals "a/b", but the trailing slash of "a/b/"
   // adds a "." and makes it differ. A path sorts before its own extension by further components.
   // Plain order goes by character code, where 'B' (66) precedes 'a' (97); the NoCase comparison
   // puts "a" first.
   EXPECT_EQ(FilePath("a//b"), FilePath("a/b"));
   EXPECT_NE(FilePath("a/b/"), FilePath("a/b"));
   EXPECT_LT(FilePath("a"), FilePath("a/b"));
   EXPECT_LT(FilePath("B"), FilePath("a"));
   EXPECT_FALSE(FilePath("a") < FilePath("a"));
   EXPECT_TRUE(compareAbsolutePathNoCase(FilePath("a"), FilePath("B")));
   EXPECT_FALSE(compareAbsolutePathNoCase(FilePath("B"), FilePath("a")));

   std::ostringstream stream;
   stream << FilePath("/x y");
   EXPECT_EQ("/x y", stream.str());
}

TEST(FilePathTest, IsWithinIsLexical)
{
   // Both sides are compared by component after ".." is resolved in the text: "/a/x/../b/c"
   // becomes "/a/b/c" and lies in "/a/b", while "/a/b/../../c" becomes "/c" and leaves "/a".
   // "/a/bc" shares only characters with "/a/b", not a component. A path is within itself, an
   // empty scope admits the paths tried here, and an absolute and a relative path do not contain
   // each other.
   const struct
   {
      const char* path;
      const char* scope;
      bool within;
   } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a/b/c", "/a/b/", true},
      {"/a/bc", "/a/b", false},
      {"a/b", "/a", false},
      {"/a/b", "a", false},
      {"/a/b", "", true},
      {"", "", true},
      {"/a/x/../b/c", "/a/b", true},
      {"/a/b/../../c", "/a", false},
      {"/a", "/a/b", false},
      {"a/b", "a", true},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.within, FilePath(c.path).isWithin(FilePath(c.scope)))
         << c.path << " within " << c.scope;
}

TEST(FilePathTest, RelativePaths)
{
   // A trailing slash on the parent matters here, unlike in isWithin: "/a/b/" ends in a "."
   // component, so reaching "/a/b/c" takes a step up and gives "../c". Equal paths give ".", and a
   // relative path against an absolute parent gives an empty text, as the two have no common
   // start.
   const struct
   {
      const char* path;
      const char* parent;
      const char* relative;
   } cases[] = {
      {"/a/b/c", "/a", "b/c"},   {"/a/x", "/a/b", "../x"},    {"/a", "/a", "."},
      {"a", "/a", ""},           {"/a/b/c", "/a/b/", "../c"}, {"/a/./b", "/a", "b"},
      {"/a", "/a/b/c", "../.."}, {"x/y", "x", "y"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.relative, FilePath(c.path).getRelativePath(FilePath(c.parent)))
         << c.path << " against " << c.parent;
}

TEST(FilePathTest, RootPaths)
{
   EXPECT_FALSE(FilePath::isRootPath(""));
   EXPECT_FALSE(FilePath::isRootPath("a/b"));
   EXPECT_TRUE(FilePath::isRootPath("/"));
   // The answer is true for a path that begins at a root, not just for the root itself.
   EXPECT_TRUE(FilePath::isRootPath("/a"));
   EXPECT_TRUE(FilePath::isRootPath("//net/x"));
}

TEST(FilePathTest, CompletePathJoinsWithoutNormalising)
{
   // An empty or relative base is completed from the working directory, so the expected texts are
   // built from it. An absolute argument replaces the base, an empty one adds no trailing slash,
   // and ".." stays in the result.
   const std::string cwd = workingDirectory();
   EXPECT_EQ(cwd + "/x", FilePath().completePath("x").getAbsolutePath());
   EXPECT_EQ(cwd, FilePath().completePath("").getAbsolutePath());
   EXPECT_EQ(cwd + "/rel/x", FilePath("rel").completePath("x").getAbsolutePath());
   EXPECT_EQ("/abs", FilePath("/base").completePath("/abs").getAbsolutePath());
   EXPECT_EQ("/base/a/../b", FilePath("/base").completePath("a/../b").getAbsolutePath());
   EXPECT_EQ("/base/x", FilePath("/base/").completePath("x").getAbsolutePath());
   EXPECT_EQ("/base", FilePath("/base").completePath("").getAbsolutePath());
}

TEST(FilePathTest, CompleteChildPathAcceptsOnlyPathsInside)
{
   const FilePath parent("/srv/logs");
   // A ".." is fine as long as the path stays inside the parent, and it is kept in the result:
   // "sub/../2.log" is accepted but not shortened.
   const struct
   {
      const char* child;
      const char* result;
   } accepted[] = {
      {"", "/srv/logs"},
      {"1.log", "/srv/logs/1.log"},
      {"sub/../2.log", "/srv/logs/sub/../2.log"},
   };
   for (const auto& c : accepted)
   {
      FilePath out;
      EXPECT_FALSE(parent.completeChildPath(c.child, out)) << c.child;
      EXPECT_EQ(c.result, out.getAbsolutePath());
   }

   // "sub/../../x" ends at "/srv/x", outside the parent. "/srv/logs/x" does lie inside but is
   // refused too, because a child must be given as a relative path.
   for (const char* child : {"../x", "/etc/x", "sub/../../x", "/srv/logs/x"})
   {
      SCOPED_TRACE(child);
      // Starts with an unrelated path to show that a refusal overwrites the output with the parent
      // instead of leaving it alone.
      FilePath out("/elsewhere");
      Error error = parent.completeChildPath(child, out);
      ASSERT_TRUE(error);
      EXPECT_EQ(ENOENT, error.getCode());
      EXPECT_EQ("system", error.getName());
      // Both properties are named "path", the parent first and the child second, so they are read
      // by index and not by name.
      ASSERT_EQ(2u, error.getProperties().size());
      EXPECT_EQ(Error::Property("path", "/srv/logs"), error.getProperties()[0]);
      EXPECT_EQ(Error::Property("path", child), error.getProperties()[1]);
      EXPECT_EQ(parent, out);
   }

   FilePath out;
   // The parent must be absolute: a relative one is refused even for a harmless child.
   EXPECT_TRUE(FilePath("relative").completeChildPath("x", out));
}

TEST(FilePathTest, OneArgumentCompleteChildPathLogsARefusal)
{
   test::ScopedLogCapture capture;
   // This form has no way to return the error, so it falls back to the parent and writes the
   // refusal to the log.
   EXPECT_EQ(FilePath("/srv/logs"), FilePath("/srv/logs").completeChildPath("../x"));
   const std::vector<std::string> lines = capture.lines();
   ASSERT_EQ(1u, lines.size());
   EXPECT_NE(std::string::npos, lines[0].find("[path: /srv/logs, path: ../x]")) << lines[0];
   EXPECT_EQ(std::string::npos, lines[0].find("LOGGED FROM")) << lines[0];
}

TEST(FilePathTest, EmptyPathAnswersWithoutFileSystemAccess)
{
   test::ScopedLogCapture capture;
   const FilePath empty;
   EXPECT_FALSE(empty.exists());
   EXPECT_FALSE(FilePath::exists(""));
   EXPECT_FALSE(empty.isDirectory());
   EXPECT_EQ(0u, empty.getSize());
   EXPECT_EQ("", empty.getCanonicalPath());
   EXPECT_TRUE(capture.lines().empty());
}

TEST(FilePathTest, QueriesOfFilesLinksAndDirectories)
{
   test::TempDir dir;
   writeFile(dir.file("ten"), "0123456789");
   // The link targets are relative texts, which matters for resolveSymlink below: it returns "ten"
   // as stored in the link, not joined to the directory.
   ASSERT_EQ(0, ::symlink("ten", dir.file("link").c_str()));
   ASSERT_EQ(0, ::symlink("missing", dir.file("dangling").c_str()));
   ASSERT_EQ(0, ::link(dir.file("ten").c_str(), dir.file("hard").c_str()));

   test::ScopedLogCapture capture;
   const FilePath file(dir.file("ten"));
   const FilePath link(dir.file("link"));
   const FilePath dangling(dir.file("dangling"));
   const FilePath directory(dir.path());

   EXPECT_TRUE(file.exists());
   EXPECT_TRUE(FilePath::exists(file.getAbsolutePath()));
   EXPECT_TRUE(file.isRegularFile());
   EXPECT_FALSE(file.isDirectory());
   EXPECT_FALSE(file.isSymlink());
   EXPECT_EQ(10u, file.getSize());
   EXPECT_GT(file.getLastWriteTime(), 0);

   // Apart from isSymlink and resolveSymlink, the queries follow the link: type, size and
   // canonical path are those of "ten".
   EXPECT_TRUE(link.isSymlink());
   EXPECT_TRUE(link.isRegularFile());
   EXPECT_EQ(10u, link.getSize());
   EXPECT_EQ("ten", link.resolveSymlink().getAbsolutePath());
   EXPECT_EQ(file.getCanonicalPath(), link.getCanonicalPath());

   EXPECT_FALSE(dangling.exists());
   // A link whose target is missing is not reported as a link, and resolving it gives back the
   // path itself.
   EXPECT_FALSE(dangling.isSymlink());
   EXPECT_FALSE(dangling.isRegularFile());
   EXPECT_EQ(dangling, dangling.resolveSymlink());

   EXPECT_TRUE(directory.isDirectory());
   EXPECT_EQ(0u, directory.getSize());

   // Equivalence means the same file on disk, reached by a symbolic or a hard link alike. Two
   // missing paths are not equivalent.
   EXPECT_TRUE(file.isEquivalentTo(link));
   EXPECT_TRUE(file.isEquivalentTo(FilePath(dir.file("hard"))));
   EXPECT_FALSE(file.isEquivalentTo(directory));
   EXPECT_FALSE(FilePath(dir.file("x")).isEquivalentTo(FilePath(dir.file("y"))));

   EXPECT_TRUE(capture.lines().empty());
}

TEST(FilePathTest, UnsearchableDirectoryIsSilentForMembersAndLoggedForText)
{
   test::TempDir dir;
   ASSERT_EQ(0, ::mkdir(dir.file("locked").c_str(), 0700));
   writeFile(dir.file("locked/f"), "x");
   // The file has to be written before the directory loses its permissions. The temporary
   // directory is then opened to others, so that "locked" is what stops the unprivileged user.
   ASSERT_EQ(0, ::chmod(dir.file("locked").c_str(), 0));
   ASSERT_EQ(0, ::chmod(dir.path().c_str(), 0755));

   // Root passes permission checks, so the refusal can only be seen under another user.
   test::runAsUnprivilegedUser([&] {
      test::ScopedLogCapture capture;
      const std::string inside = dir.file("locked/f");
      EXPECT_FALSE(FilePath(inside).exists());
      EXPECT_TRUE(capture.lines().empty());

      // The static form takes a text and logs the failure, here 13 (EACCES), whereas the member
      // above answers false in silence.
      EXPECT_FALSE(FilePath::exists(inside));
      const std::vector<std::string> lines = capture.lines();
      ASSERT_EQ(1u, lines.size());
      EXPECT_NE(std::string::npos, lines[0].find("system error 13")) << lines[0];
      EXPECT_NE(std::string::npos, lines[0].find("[path: " + inside + "]")) << lines[0];
   });
}

TEST(FilePathTest, MimeContentTypes)
{
   // The lookup ignores the case of the extension. Dot files such as ".gitignore" match by their
   // whole name, which is their extension. "dir/" ends in the component "." and has no extension,
   // so it gets the caller's default, as unknown extensions do.
   const struct
   {
      const char* path;
      const char* type;
   } cases[] = {
      {"x.PNG", "image/png"},
      {"page.HTML", "text/html"},
      {"a/.gitignore", "text/plain"},
      {".tvtheme", "text/css"},
      {"doc.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"song.ogg", "audio/ogg"},
      {"noextension", "default/type"},
      {"x.unknownext", "default/type"},
      {"dir/", "default/type"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.type, FilePath(c.path).getMimeContentType("default/type")) << c.path;

   EXPECT_TRUE(FilePath("a.csv").hasTextMimeType());
   EXPECT_TRUE(FilePath("feed.rss").hasTextMimeType());
   EXPECT_FALSE(FilePath("a.zip").hasTextMimeType());
   EXPECT_FALSE(FilePath("noextension").hasTextMimeType());
}

TEST(FilePathTest, PathErrorHelpersAndProperties)
{
   Error exists = fileExistsError(FilePath("/a"), ERROR_LOCATION);
   EXPECT_EQ(EEXIST, exists.getCode());
   EXPECT_EQ("/a", exists.getProperty("path"));
   EXPECT_TRUE(fileExistsError(ERROR_LOCATION).getProperties().empty());

   EXPECT_TRUE(isFileNotFoundError(fileNotFoundError("/b", ERROR_LOCATION)));
   EXPECT_EQ("/b", fileNotFoundError(FilePath("/b"), ERROR_LOCATION).getProperty("path"));
   EXPECT_TRUE(isFileNotFoundError(fileNotFoundError(ERROR_LOCATION)));
   EXPECT_FALSE(isFileNotFoundError(exists));
   EXPECT_FALSE(isFileNotFoundError(Success()));

   // addProperty appends, while addOrUpdateProperty replaces a value where it stands and appends
   // only a new name. So "path" goes from empty to "/p" and stays first, before "other", and "new"
   // comes last.
   Error error = systemError(EIO, ERROR_LOCATION);
   error.addProperty("path", FilePath());
   error.addProperty("other", FilePath("/o"));
   error.addOrUpdateProperty("path", FilePath("/p"));
   error.addOrUpdateProperty("new", FilePath("/n"));
   const Error::Properties expected = {{"path", "/p"}, {"other", "/o"}, {"new", "/n"}};
   EXPECT_EQ(expected, error.getProperties());
}

} // anonymous namespace
} // namespace core
} // namespace tavrind
