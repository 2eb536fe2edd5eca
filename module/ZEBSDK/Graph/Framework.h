#pragma once
// Base of every pipeline: nodes registered by name, directed links between
// names, a root, and an execution order derived once from them.
//
// The base owns no node; a derived framework creates, owns and deletes its
// nodes, builds the graph in initialize() (addNode, linkNodes, root,
// buildExecutionOrder) and walks mExecutionOrder in run() once per frame.
// Set-up and walk run on one thread; the base has no lock.

#include <deque>
#include <map>
#include <string>

#include "ZEBSDK/Graph/BaseNode.h"

namespace ZEBSDK {

class Framework {
 public:
  Framework() = default;
  Framework(const Framework&) = delete;
  Framework& operator=(const Framework&) = delete;
  virtual ~Framework() = default;

  virtual bool initialize() { return true; }
  // Registers under the node's name; a name already present keeps its node.
  virtual void addNode(BaseNode* node);
  // Records from-name -> to-name; nothing is validated until the order is built.
  virtual void linkNodes(BaseNode* from, BaseNode* to);
  virtual void run() = 0;

  // Breadth-first from the root, following links in the order they were added
  // and resolving their targets through the node registry. No visited set: a
  // node reached along k paths appears k times. Empty without a root, and
  // empty (with a logged message naming a node on the cycle) when a cycle is
  // reachable from the root: a pipeline has no order to run it in.
  std::deque<BaseNode*> buildExecutionOrder() const;

  // One step of a walk: skips an inactive node and one whose
  // checkPrecondition() is false; runs a foreground node's process() here
  // (an exception reaches the caller, the claim is given back either way);
  // hands the frame to a background node and gives the claim back when the
  // hand-over misses.
  static void visit(BaseNode& node);

  const std::deque<BaseNode*>& executionOrder() const { return mExecutionOrder; }
  const std::map<std::string, BaseNode*>& nodes() const { return mNodes; }
  void setRoot(BaseNode* root) { mRoot = root; }
  void setExecutionOrder(std::deque<BaseNode*> order) { mExecutionOrder = std::move(order); }
  // Forgets the nodes, links, root and order; before the owner deletes its nodes.
  void clearGraph();

 protected:
  BaseNode* mRoot = nullptr;
  std::deque<BaseNode*> mExecutionOrder;
  std::map<std::string, BaseNode*> mNodes;
  std::multimap<std::string, std::string> mLinks;
};

}  // namespace ZEBSDK
