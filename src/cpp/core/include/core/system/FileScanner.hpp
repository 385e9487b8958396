/*
 * FileScanner.hpp
 *
 * Lists a directory into a tree of FileInfo records, optionally descending
 * into sub-directories, in byte-wise name order, with a caller's filter and a
 * caller's check before each directory is read.
 *
 * FileInfoTree is an ordered tree owned by its caller; a node's position (a
 * pointer) stays valid until that node is removed. The scan runs on the
 * calling thread and takes no lock: the caller owns the tree for the call.
 * A scan honours a Boost.Thread interruption request at each entry.
 */
#ifndef CORE_SYSTEM_FILE_SCANNER_HPP
#define CORE_SYSTEM_FILE_SCANNER_HPP

#include <list>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include <core/FileInfo.hpp>

namespace tavrind {
namespace core {

class Error;

namespace system {

class FileInfoTree
{
public:
   struct Node
   {
      explicit Node(const FileInfo& fileInfo) : info(fileInfo) {}

      FileInfo info;
      std::list<Node> children;
   };

   using iterator = Node*;

   explicit FileInfoTree(const FileInfo& root) : root_(root) {}

   iterator root() { return &root_; }

   // Removes the node's children with their whole subtrees.
   void clearChildren(iterator node) { node->children.clear(); }

   // Appends a child holding a copy of info after the node's last child.
   iterator appendChild(iterator node, const FileInfo& info)
   {
      node->children.emplace_back(info);
      return &node->children.back();
   }

private:
   Node root_;
};

struct FileScannerOptions
{
   bool recursive = false;

   // With recursive set, sched_yield once before each directory is read.
   bool yieldEachDirectory = false;

   // An entry for which it answers false is left out (and, for a directory,
   // not descended into).
   boost::function<bool(const FileInfo&)> filter;

   // Called with a directory's record before it is read; an error ends the
   // scan of that directory.
   boost::function<Error(const FileInfo&)> beforeScanning;
};

// Replaces the children of fromNode, whose record names a directory, by the
// directory's entries. A directory is recorded with size and time 0; other
// entries with their own size and modification time, a symbolic link as
// such (and never as a directory, so a link is not followed). Entries that
// vanish or may not be read are left out; other entry errors are logged.
// The errors of beforeScanning and of reading the directory itself
// (carrying "path") and an interruption request (EINTR, expected) are
// returned; a sub-directory's scan error is logged and the scan goes on.
Error scanFiles(FileInfoTree::iterator fromNode, const FileScannerOptions& options,
                FileInfoTree* pTree);

// The entry names of a directory without "." and "..", in strcmp order. A
// failure carries "path".
Error scanDir(const std::string& path, std::vector<std::string>* pNames);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
