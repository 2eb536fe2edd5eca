/*
 * Checks the order that a graph yields and how one walk step balances claims against releases. The
 * order tests register foreground stubs, link them, build the order and compare names, sizes or
 * node pointers; nothing is processed there. The walk test passes nodes that count their claims,
 * calls and releases to visit(), covering an inactive node, one that throws and a background one
 * whose mutex is taken.
 */
#include "ZEBSDK/Graph/Framework.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// Runs in the foreground, so a test can create many of these without starting a thread for each.
class StubNode : public BaseNode {
 public:
  explicit StubNode(const std::string& name) : BaseNode(name, false) {}
  void process() override {}
};

class GraphFramework : public Framework {
 public:
  void run() override {}
  using Framework::mLinks;
};

struct OrderCase {
  std::string label;
  std::vector<std::string> registered;  // "A" is always the root
  std::vector<std::pair<std::string, std::string>> links;
  std::string expected;  // node names concatenated

  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }
};

class ExecutionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ExecutionOrder, IsBreadthFirstFromTheRoot) {
  const OrderCase& c = GetParam();
  std::vector<std::unique_ptr<StubNode>> owned;
  // Each call makes a new object, so a link's endpoints are not the registered nodes of the same
  // name; only the names tie them together. `owned` keeps them all alive until the order has been
  // read.
  auto make = [&](const std::string& name) {
    owned.push_back(std::make_unique<StubNode>(name));
    return owned.back().get();
  };
  GraphFramework framework;
  BaseNode* root = make("A");
  for (const auto& name : c.registered) framework.addNode(name == "A" ? root : make(name));
  // Links go by name: the endpoints need not be registered.
  for (const auto& [from, to] : c.links) framework.linkNodes(make(from), make(to));
  framework.setRoot(root);
  std::string order;
  for (BaseNode* node : framework.buildExecutionOrder()) order += node->name();
  EXPECT_EQ(order, c.expected);
}

// The expected strings follow the queue. In the diamond it goes A, then B C, then C D, then D D,
// so D is listed once through B and once through C. In the threaded case D queues K before T
// queues S and P; in the inline case D queues T and K together. Both therefore end in KSP.
INSTANTIATE_TEST_SUITE_P(
    Graphs, ExecutionOrder,
    ::testing::Values(
        OrderCase{"LinksInAddedOrder", {"A", "B", "C"}, {{"A", "B"}, {"A", "C"}}, "ABC"},
        OrderCase{"LinksInReverseOrder", {"A", "B", "C"}, {{"A", "C"}, {"A", "B"}}, "ACB"},
        OrderCase{"DiamondVisitsJoinTwice",
                  {"A", "B", "C", "D"},
                  {{"A", "B"}, {"A", "C"}, {"B", "D"}, {"C", "D"}},
                  "ABCDD"},
        OrderCase{"UnregisteredTargetAddsNothing", {"A", "B"}, {{"A", "X"}, {"A", "B"}}, "AB"},
        OrderCase{"UnreachableNodeIsLeftOut", {"A", "B", "C"}, {{"A", "B"}, {"C", "B"}}, "AB"},
        OrderCase{"UnregisteredRootStillLeads", {"B"}, {{"A", "B"}}, "AB"},
        // Object-tracker shapes: detector inline, then threaded detector with
        // a map mode and both sinks.
        OrderCase{"TrackerBehindDetector", {"A", "D", "T"}, {{"A", "D"}, {"D", "T"}}, "ADT"},
        OrderCase{"ThreadedDetectorWithSinksAndSlam",
                  {"A", "D", "T", "S", "P", "K"},
                  {{"A", "D"}, {"A", "T"}, {"T", "S"}, {"T", "P"}, {"D", "K"}},
                  "ADTKSP"},
        OrderCase{"InlineDetectorWithSinksAndSlam",
                  {"A", "D", "T", "S", "P", "K"},
                  {{"A", "D"}, {"D", "T"}, {"T", "S"}, {"T", "P"}, {"D", "K"}},
                  "ADTKSP"}),
    [](const auto& info) { return info.param.label; });

TEST(Framework, NoRootGivesAnEmptyOrder) {
  GraphFramework framework;
  StubNode a("A");
  framework.addNode(&a);
  EXPECT_TRUE(framework.buildExecutionOrder().empty());
}

TEST(Framework, FirstNodeOfANameWins) {
  GraphFramework framework;
  StubNode root("A"), first("B"), second("B");
  framework.addNode(&root);
  framework.addNode(&first);
  framework.addNode(&second);
  // The link is made with `second`, but only its name is stored, and that name resolves to the
  // node registered first.
  framework.linkNodes(&root, &second);
  framework.setRoot(&root);
  const auto order = framework.buildExecutionOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1], &first);
}

TEST(Framework, RebuildingReplacesTheOrder) {
  GraphFramework framework;
  StubNode a("A"), b("B"), c("C");
  for (BaseNode* n : {&a, &b, &c}) framework.addNode(n);
  framework.setRoot(&a);
  framework.linkNodes(&a, &b);
  framework.setExecutionOrder(framework.buildExecutionOrder());
  EXPECT_EQ(framework.executionOrder().size(), 2u);
  // The stored order is a snapshot: C, registered but unlinked, is missing from the first one, and
  // this link counts only once the order is built and set again.
  framework.linkNodes(&b, &c);
  framework.setExecutionOrder(framework.buildExecutionOrder());
  ASSERT_EQ(framework.executionOrder().size(), 3u);
  EXPECT_EQ(framework.executionOrder()[2], &c);
}

TEST(Framework, CycleReachableFromTheRootIsRefused) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> links;
    bool refused;
  };
  const Case cases[] = {
      {{{"A", "B"}, {"B", "A"}}, true},
      {{{"A", "B"}, {"B", "C"}, {"C", "B"}}, true},
      {{{"A", "A"}}, true},
      // Joins are not cycles; a cycle the root cannot reach is never walked.
      {{{"A", "B"}, {"A", "C"}, {"B", "C"}, {"C", "D"}, {"B", "D"}}, false},
      {{{"A", "B"}, {"C", "D"}, {"D", "C"}}, false},
  };
  for (const Case& c : cases) {
    GraphFramework framework;
    StubNode a("A"), b("B"), cNode("C"), d("D");
    for (BaseNode* n : std::initializer_list<BaseNode*>{&a, &b, &cNode, &d}) framework.addNode(n);
    const std::map<std::string, BaseNode*> byName{{"A", &a}, {"B", &b}, {"C", &cNode}, {"D", &d}};
    for (const auto& [from, to] : c.links) framework.linkNodes(byName.at(from), byName.at(to));
    framework.setRoot(&a);
    // An accepted order holds at least the root, so with a root set an empty result can only mean
    // refusal. In the fourth case D is already done, through C, when B's own link reaches it.
    EXPECT_EQ(framework.buildExecutionOrder().empty(), c.refused) << c.links.size() << " links";
  }
}

// Claims a frame in checkPrecondition() and counts what the walk does.
class ClaimingNode : public BaseNode {
 public:
  ClaimingNode(bool background, bool throws) : BaseNode("Claiming", background), mThrows(throws) {}
  // Stopping here ends the thread of a background node while the counters and the overrides it
  // uses still exist.
  ~ClaimingNode() override { stop(); }
  // The comma drops the old count and returns true, so `claims` tells how often the walk asked.
  bool checkPrecondition() override { return claims.fetch_add(1), true; }
  void process() override {
    calls.fetch_add(1);
    if (mThrows) throw std::runtime_error("no");
  }
  void releaseClaim() override { releases.fetch_add(1); }
  std::atomic<int> claims{0}, calls{0}, releases{0};

 private:
  bool mThrows;
};

// Opens the protected mutex to the test, which can then make the node look busy without a slow
// process() call.
class LockedNode : public ClaimingNode {
 public:
  LockedNode() : ClaimingNode(true, false) {}
  std::mutex& mutex() { return mMutex; }
};

TEST(Framework, VisitGivesTheClaimBackWhateverHappens) {
  ClaimingNode inactive(false, false);
  inactive.setActive(false);
  Framework::visit(inactive);
  EXPECT_EQ(inactive.claims.load(), 0);

  ClaimingNode throwing(false, true);
  EXPECT_THROW(Framework::visit(throwing), std::runtime_error);
  EXPECT_EQ(throwing.releases.load(), 1);

  LockedNode busy;  // a node whose thread holds its mutex misses the frame
  {
    std::lock_guard<std::mutex> hold(busy.mutex());
    // handOver() tries to lock the mutex, and try_lock on a std::mutex is undefined for the thread
    // that already owns it, so the visit needs another thread. The join comes before `hold` goes
    // out of scope, so the mutex is held for the whole visit.
    std::thread walker([&] { Framework::visit(busy); });
    walker.join();
  }
  // One claim, one release and no call: the release came from visit() itself, after the missed
  // hand-over.
  EXPECT_EQ(busy.claims.load(), 1);
  EXPECT_EQ(busy.releases.load(), 1);
  EXPECT_EQ(busy.calls.load(), 0);
}

}  // namespace
}  // namespace ZEBSDK
