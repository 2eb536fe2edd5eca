#include "ZEBSDK/Graph/Framework.h"

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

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
  std::string expected;                 // node names concatenated

  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }
};

class ExecutionOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ExecutionOrder, IsBreadthFirstFromTheRoot) {
  const OrderCase& c = GetParam();
  std::vector<std::unique_ptr<StubNode>> owned;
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
        OrderCase{"TrackerBehindDetector",
                  {"A", "D", "T"},
                  {{"A", "D"}, {"D", "T"}},
                  "ADT"},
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
  framework.linkNodes(&b, &c);
  framework.setExecutionOrder(framework.buildExecutionOrder());
  ASSERT_EQ(framework.executionOrder().size(), 3u);
  EXPECT_EQ(framework.executionOrder()[2], &c);
}

TEST(Framework, CycleGivesAFiniteOrder) {
  GraphFramework framework;
  StubNode a("A"), b("B");
  framework.addNode(&a);
  framework.addNode(&b);
  framework.linkNodes(&a, &b);
  framework.linkNodes(&b, &a);
  framework.setRoot(&a);
  const auto order = framework.buildExecutionOrder();
  EXPECT_GE(order.size(), 2u);
  EXPECT_LE(order.size(), 4u);
}

}  // namespace
}  // namespace ZEBSDK
