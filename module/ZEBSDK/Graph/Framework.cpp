/*
 * Turns nodes and links kept by name into a breadth-first run order, and carries out one step of a
 * walk over such an order. Names are resolved only when the order is built, and a link to an
 * unregistered name is passed over. A depth-first search for a cycle runs first, because the
 * breadth-first pass keeps no visited set and would never end on a cyclic graph.
 */
#include "ZEBSDK/Graph/Framework.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "config/Logger.h"

namespace ZEBSDK {

void Framework::addNode(BaseNode* node) {
  if (node == nullptr) return;
  mNodes.emplace(node->name(), node);
}

void Framework::linkNodes(BaseNode* from, BaseNode* to) {
  if (from == nullptr || to == nullptr) return;
  mLinks.emplace(from->name(), to->name());
}

void Framework::clearGraph() {
  mExecutionOrder.clear();
  mNodes.clear();
  mLinks.clear();
  mRoot = nullptr;
}

namespace {

// Depth-first over the links that the walk would follow; the name of a node
// on a cycle, or empty.
std::string findCycle(const BaseNode& root, const std::map<std::string, BaseNode*>& nodes,
                      const std::multimap<std::string, std::string>& links) {
  enum class Mark { open, done };
  std::map<std::string, Mark> marks;
  struct Frame {
    std::string name;
    std::multimap<std::string, std::string>::const_iterator next, last;
  };
  std::vector<Frame> stack;
  auto enter = [&](const std::string& name) {
    marks[name] = Mark::open;
    const auto [first, last] = links.equal_range(name);
    stack.push_back({name, first, last});
  };
  enter(root.name());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.last) {
      marks[top.name] = Mark::done;
      stack.pop_back();
      continue;
    }
    // The iterator moves on before enter() is called, since its push_back may reallocate the stack
    // and leave `top` dangling; `target` refers into the links and stays valid.
    const std::string& target = (top.next++)->second;
    const auto node = nodes.find(target);
    if (node == nodes.end() || node->second == nullptr) continue;
    const auto mark = marks.find(target);
    // An open target is on the current path and closes a cycle. A done one is only a join: with
    // A-B, A-C, B-D, C-D the second arrival at D finds it done and the search goes on.
    if (mark == marks.end())
      enter(target);
    else if (mark->second == Mark::open)
      return target;
  }
  return {};
}

}  // namespace

std::deque<BaseNode*> Framework::buildExecutionOrder() const {
  std::deque<BaseNode*> order;
  if (mRoot == nullptr) return order;
  const std::string cycleNode = findCycle(*mRoot, mNodes, mLinks);
  if (!cycleNode.empty()) {
    ZEBVision::log(5, "The node graph has a cycle through node {}; it cannot be run", cycleNode);
    return order;
  }
  std::deque<BaseNode*> queue{mRoot};
  while (!queue.empty()) {
    BaseNode* node = queue.front();
    queue.pop_front();
    order.push_back(node);
    const auto [first, last] = mLinks.equal_range(node->name());
    for (auto link = first; link != last; ++link) {
      const auto target = mNodes.find(link->second);
      if (target != mNodes.end() && target->second != nullptr) queue.push_back(target->second);
    }
  }
  return order;
}

void Framework::visit(BaseNode& node) {
  // The active test comes first, so an inactive node never makes a claim that nobody would give
  // back.
  if (!node.isActive() || !node.checkPrecondition()) return;
  if (!node.runsOnBackground())
    node.runProcess();
  else if (!node.handOver())
    node.releaseClaim();
}

}  // namespace ZEBSDK
