/*
 * Runs a composite constraint over stub members with scripted answers and checks both the combined
 * verdict and how many members were asked before it was settled.
 */
#include "ZEBVision/Tracking/DetectionConstraint.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace ZEBVision {
namespace {

// Answers a fixed value and counts how often it was asked.
class FixedConstraint : public DetectionConstraint<float> {
 public:
  explicit FixedConstraint(bool answer) : mAnswer(answer) {}
  bool check(const SE3<float>&, const ConstraintContext&) const override {
    ++calls;
    return mAnswer;
  }
  // Mutable because check is const in the interface, yet each call has to be counted.
  mutable int calls = 0;

 private:
  bool mAnswer;
};

TEST(CompositeConstraints, PassesWhenAllMembersPassAndStopsAtTheFirstFailure) {
  struct Case {
    std::vector<bool> answers;
    bool expected;
    // One expected count per answer; a 0 marks a member behind the first failure.
    std::vector<int> calls;
  };
  const Case cases[] = {
      {{}, true, {}},
      {{true, true}, true, {1, 1}},
      {{false, true}, false, {1, 0}},
      {{true, false, true}, false, {1, 1, 0}},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<FixedConstraint>> members;
    CompositeConstraints<float> composite;
    for (const bool answer : c.answers) {
      members.push_back(std::make_shared<FixedConstraint>(answer));
      // The same object goes into both lists, so its counter can still be read through the
      // concrete type.
      composite.members().push_back(members.back());
    }
    const DetectionConstraint<float>& asBase = composite;
    EXPECT_EQ(asBase.check(SE3<float>(), {}), c.expected);
    for (std::size_t i = 0; i < members.size(); ++i) EXPECT_EQ(members[i]->calls, c.calls[i]);
  }
}

}  // namespace
}  // namespace ZEBVision
