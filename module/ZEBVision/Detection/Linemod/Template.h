#pragma once
// Trained view templates: one view of a model at one pyramid level, with the
// features the matcher scores. Plain values; the trainer owns them and the
// detector reads them without a lock.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace ZEBVision::Linemod {

// A feature point: position (relative to its template's box while in a
// template, in level pixels otherwise) and orientation label 0..7.
struct Feature {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint8_t label = 0;
  friend bool operator==(const Feature&, const Feature&) = default;
};

struct Template {
  Eigen::Vector2i boxSize = Eigen::Vector2i::Zero();    // width, height at its level
  Eigen::Vector2i boxOffset = Eigen::Vector2i::Zero();  // top-left in the training view
  std::int32_t pyramidLevel = 0;
  Eigen::Vector4f rotation{0.0f, 0.0f, 0.0f, 1.0f};  // unit quaternion x, y, z, w
  Eigen::Vector3f translation = Eigen::Vector3f::Zero();
  std::vector<Feature> features;
};

// One template per pyramid level, level 0 first.
using TemplatePyramid = std::vector<Template>;

}  // namespace ZEBVision::Linemod
