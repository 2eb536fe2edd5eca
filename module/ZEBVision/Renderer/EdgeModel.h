#pragma once
// The edges of a CAD model along which it shows as lines in an image: pairs
// of adjacent faces, sharpest crease first, with sample points along each
// shared edge. Held by std::shared_ptr and not changed once loaded.
//
// load: an empty pointer (and "Failed to find file {}." on the vision log)
// when the path is not a regular file; otherwise the model read from the
// file (cereal portable binary). A file that ends early, whose vector blocks
// are not 3 x 1, or whose counts cannot fit in the rest of the file throws
// cereal::Exception before anything is allocated for them.
// save: false only when the folder is missing and cannot be created; write
// errors throw cereal::Exception.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

namespace ZEBVision {

class EdgeModel {
 public:
  struct Edge {
    Eigen::Vector3f pointA = Eigen::Vector3f::Zero();
    Eigen::Vector3f pointB = Eigen::Vector3f::Zero();
  };
  struct SampledFacePair {
    Eigen::Vector3f normalA = Eigen::Vector3f::Zero();
    Eigen::Vector3f normalB = Eigen::Vector3f::Zero();
    Edge edge;
    std::vector<Eigen::Vector3f> samplePoints;
  };

  static std::shared_ptr<EdgeModel> load(const std::filesystem::path& path);
  bool save(const std::filesystem::path& path) const;

  std::vector<SampledFacePair> facePairs;
  std::int32_t numSharpEdges = 0;
  std::int32_t numConsideredEdges = 0;
  float sampleSpacing = 0.004f;
  float sharpEdgeAngle = 44.0f;
  float consideredEdgeAngle = 1.0f;
  std::int32_t maxSharpSamples = 1000;
  std::optional<std::int32_t> targetSampleCount;
};

}  // namespace ZEBVision
