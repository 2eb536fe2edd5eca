#include "ZEBSDK/Graph/Framework.h"

#include <cstddef>
#include <utility>

namespace ZEBSDK {

void Framework::addNode(BaseNode* node) {
  if (node == nullptr) return;
  mNodes.emplace(node->name(), node);
}

void Framework::linkNodes(BaseNode* from, BaseNode* to) {
  if (from == nullptr || to == nullptr) return;
  mLinks.emplace(from->name(), to->name());
}

std::deque<BaseNode*> Framework::buildExecutionOrder() const {
  std::deque<BaseNode*> order;
  if (mRoot == nullptr) return order;
  // In an acyclic graph no path is longer than the registry (plus a root that
  // may be unregistered); a deeper entry can only come from a cycle.
  const std::size_t maxDepth = mNodes.size() + 1;
  std::deque<std::pair<BaseNode*, std::size_t>> queue{{mRoot, 0}};
  while (!queue.empty()) {
    const auto [node, depth] = queue.front();
    queue.pop_front();
    order.push_back(node);
    if (depth >= maxDepth) continue;
    const auto [first, last] = mLinks.equal_range(node->name());
    for (auto link = first; link != last; ++link) {
      const auto target = mNodes.find(link->second);
      if (target != mNodes.end() && target->second != nullptr)
        queue.emplace_back(target->second, depth + 1);
    }
  }
  return order;
}

}  // namespace ZEBSDK
