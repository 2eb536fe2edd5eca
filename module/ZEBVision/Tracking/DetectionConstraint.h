#pragma once
// Plausibility tests of a refined pose. The edge tracker asks its constraint
// (held by shared pointer, shared by every tracker of one CAD tracker) about
// each refined particle and drops the particle when the answer is false.
// `check` is called from the tracker's worker threads at once, so members
// must allow concurrent tests. The context argument is handed through
// unchanged; the tracker passes an empty one.
//
// CompositeConstraints passes a pose when every member, asked in list
// order, passes it, and stops at the first that does not; an empty list
// passes every pose, and so does an empty pointer in it.

#include <memory>
#include <utility>
#include <vector>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

// What a caller may tell a constraint besides the pose; nothing yet.
struct ConstraintContext {};

template <typename T>
class DetectionConstraint {
 public:
  virtual ~DetectionConstraint() = default;
  virtual bool check(const SE3<T>& pose, const ConstraintContext& context) const = 0;
};

template <typename T>
class CompositeConstraints : public DetectionConstraint<T> {
 public:
  CompositeConstraints() = default;
  explicit CompositeConstraints(std::vector<std::shared_ptr<DetectionConstraint<T>>> members)
      : mMembers(std::move(members)) {}

  bool check(const SE3<T>& pose, const ConstraintContext& context) const override {
    for (const auto& member : mMembers)
      if (member && !member->check(pose, context)) return false;
    return true;
  }

  std::vector<std::shared_ptr<DetectionConstraint<T>>>& members() { return mMembers; }

 private:
  std::vector<std::shared_ptr<DetectionConstraint<T>>> mMembers;
};

}  // namespace ZEBVision
