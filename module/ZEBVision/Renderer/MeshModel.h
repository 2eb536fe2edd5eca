#pragma once
// The triangle mesh of a CAD target, imported from its model file by the
// constructor (Assimp). Vertex positions are in model units times `scale`.
// A failed import logs the importer's message and leaves the defaults:
// `loaded` false, empty arrays, bounds at (FLT_MAX, -FLT_MAX).
// Built once, then only read; no lock.

#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <Eigen/Core>

namespace ZEBVision {

class MeshModel {
 public:
  struct Vertex {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  };

  // An empty textureFolder means the model file's own folder.
  MeshModel(const std::filesystem::path& modelPath, const std::filesystem::path& textureFolder,
            bool computeFaceAdjacency, float scale);

  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;
  float maxDistanceToCentroid = 1.0f;
  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
  bool loaded = false;
  Eigen::Vector3f minBound = Eigen::Vector3f::Constant(FLT_MAX);
  Eigen::Vector3f maxBound = Eigen::Vector3f::Constant(-FLT_MAX);
};

}  // namespace ZEBVision
