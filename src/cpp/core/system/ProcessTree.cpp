/*
 * Links a flat list of processes into nodes keyed by pid, and flattens everything below one node
 * back into a list, each parent ahead of its own children.
 */
#include <core/system/ProcessTree.hpp>

#include <set>

namespace tavrind {
namespace core {
namespace system {

namespace {

const int kMaxDepth = 99;

} // anonymous namespace

void buildProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeMap* pTree)
{
   for (const ProcessInfo& process : processes)
   {
      if (pTree->count(process.pid))
         continue;
      boost::shared_ptr<ProcessTreeNode> node(new ProcessTreeNode());
      node->info.reset(new ProcessInfo(process));
      (*pTree)[process.pid] = node;
   }

   // Linking waits for the finished map, because a child may be listed before its parent.
   for (const ProcessTreeMap::value_type& entry : *pTree)
   {
      ProcessTreeMap::iterator parent = pTree->find(entry.second->info->ppid);
      if (parent != pTree->end())
         parent->second->childNodes.push_back(entry.second);
   }
}

void collectDescendants(const boost::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* pOut, int depth)
{
   std::set<pid_t> taken;
   for (const boost::shared_ptr<ProcessTreeNode>& child : node->childNodes)
   {
      // The pid set covers one node's children only, so the depth limit is what ends a walk around
      // a cycle. From depth 0, children are still added at 99 and skipped at 100.
      if (taken.count(child->info->pid) || depth > kMaxDepth)
         continue;
      taken.insert(child->info->pid);
      pOut->push_back(*child->info);
      collectDescendants(child, pOut, depth + 1);
   }
}

} // namespace system
} // namespace core
} // namespace tavrind
