#include <core/system/ProcessTree.hpp>

#include <gtest/gtest.h>

#include "ChildProcessTestSupport.hpp"

namespace tavrind {
namespace core {
namespace system {
namespace {

ProcessInfo record(pid_t pid, pid_t ppid, const std::string& exe = std::string())
{
   ProcessInfo info;
   info.pid = pid;
   info.ppid = ppid;
   info.exe = exe;
   return info;
}

std::vector<pid_t> childPids(const boost::shared_ptr<ProcessTreeNode>& node)
{
   std::vector<pid_t> result;
   for (const boost::shared_ptr<ProcessTreeNode>& child : node->childNodes)
      result.push_back(child->info->pid);
   return result;
}

// Links among nodes can form cycles; cut them so the nodes are freed.
void release(ProcessTreeMap* pTree)
{
   for (ProcessTreeMap::value_type& entry : *pTree)
      entry.second->childNodes.clear();
}

TEST(ProcessTreeTest, BuildKeepsFirstRecordOfPidAndOrdersChildrenByPid)
{
   ProcessTreeMap tree;
   buildProcessTree({record(1, 0), record(30, 1, "first"), record(20, 1), record(30, 20, "second"),
                     record(40, 20), record(50, 99)},
                    &tree);

   ASSERT_EQ(5u, tree.size());
   EXPECT_EQ("first", tree[30]->info->exe);
   EXPECT_EQ((std::vector<pid_t>{20, 30}), childPids(tree[1]));
   EXPECT_EQ((std::vector<pid_t>{40}), childPids(tree[20]));
   EXPECT_TRUE(tree[30]->childNodes.empty());
   EXPECT_TRUE(tree[50]->childNodes.empty());

   // 50's parent is missing, so it hangs under no node.
   for (const ProcessTreeMap::value_type& entry : tree)
   {
      for (pid_t child : childPids(entry.second))
         EXPECT_NE(50, child);
   }
   release(&tree);
}

TEST(ProcessTreeTest, DescendantsAreDepthFirstAndAppended)
{
   ProcessTreeMap tree;
   buildProcessTree(
      {record(1, 0), record(2, 1), record(3, 2), record(4, 1), record(5, 3), record(6, 4)}, &tree);

   std::vector<ProcessInfo> out = {record(77, 0)};
   collectDescendants(tree[1], &out, 0);
   EXPECT_EQ((std::vector<pid_t>{77, 2, 3, 5, 4, 6}), pidsOf(out));
   release(&tree);
}

TEST(ProcessTreeTest, DescendantsStopHundredLevelsDown)
{
   std::vector<ProcessInfo> chain;
   for (pid_t pid = 1; pid <= 150; ++pid)
      chain.push_back(record(pid, pid - 1));
   ProcessTreeMap tree;
   buildProcessTree(chain, &tree);

   std::vector<ProcessInfo> out;
   collectDescendants(tree[1], &out, 0);
   ASSERT_EQ(100u, out.size());
   EXPECT_EQ(2, out.front().pid);
   EXPECT_EQ(101, out.back().pid);
   release(&tree);
}

TEST(ProcessTreeTest, NodeThatIsItsOwnParentIsTakenHundredTimes)
{
   ProcessTreeMap tree;
   buildProcessTree({record(7, 7)}, &tree);
   ASSERT_EQ((std::vector<pid_t>{7}), childPids(tree[7]));

   std::vector<ProcessInfo> out;
   collectDescendants(tree[7], &out, 0);
   EXPECT_EQ(std::vector<pid_t>(100, 7), pidsOf(out));
   release(&tree);
}

TEST(ProcessTreeTest, PidRepeatedAmongChildrenOfOneNodeIsTakenOnce)
{
   boost::shared_ptr<ProcessTreeNode> parent(new ProcessTreeNode());
   parent->info.reset(new ProcessInfo(record(1, 0)));
   boost::shared_ptr<ProcessTreeNode> child(new ProcessTreeNode());
   child->info.reset(new ProcessInfo(record(2, 1)));
   parent->childNodes = {child, child};

   std::vector<ProcessInfo> out;
   collectDescendants(parent, &out, 0);
   EXPECT_EQ((std::vector<pid_t>{2}), pidsOf(out));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace tavrind
