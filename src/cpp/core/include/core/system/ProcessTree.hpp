/*
 * ProcessTree.hpp
 *
 * A tree of processes built from a list of records, one node per pid, each
 * node holding the nodes of its child processes; and the walk that collects
 * the descendants of a node. Plain values owned by their caller.
 */
#ifndef CORE_SYSTEM_PROCESS_TREE_HPP
#define CORE_SYSTEM_PROCESS_TREE_HPP

#include <map>
#include <vector>

#include <sys/types.h>

#include <boost/shared_ptr.hpp>

#include <core/system/ProcessInfo.hpp>

namespace tavrind {
namespace core {
namespace system {

struct ProcessTreeNode
{
   boost::shared_ptr<ProcessInfo> info;

   // The nodes whose parent pid is this node's pid, in ascending pid order.
   std::vector<boost::shared_ptr<ProcessTreeNode>> childNodes;
};

using ProcessTreeMap = std::map<pid_t, boost::shared_ptr<ProcessTreeNode>>;

// Enters one node per pid into the empty *pTree (the first record of a pid
// wins) and links each node under the node of its parent pid when there is
// one; a node whose parent is missing stays a root.
void buildProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeMap* pTree);

// Appends the descendants of node, depth first, each before its own
// descendants. A pid repeated among the children of one node is taken once,
// and nothing deeper than 100 levels below the node (depth starts at 0) is
// taken, which also ends a walk through a node that is its own parent.
void collectDescendants(const boost::shared_ptr<ProcessTreeNode>& node,
                        std::vector<ProcessInfo>* pOut, int depth);

} // namespace system
} // namespace core
} // namespace tavrind

#endif
