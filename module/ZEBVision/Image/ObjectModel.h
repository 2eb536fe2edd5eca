#pragma once
// The description of a CAD target's 3D model: where its model file is, its
// name (also the class id of its templates), view constraints, the scale
// from model units to metres, and a slot for an imported mesh. Made by the
// CAD target loader and shared as a pointer to const; the mesh slot is the
// only member a user fills later (the template trainer keeps its mesh there).

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

class MeshModel;

template <typename T>
struct ObjectModel {
  using Vector3 = Eigen::Matrix<T, 3, 1>;

  std::filesystem::path modelPath;
  std::string name;
  // Empty for the targets the loader builds; starts the CAD detector's key.
  std::string textureFolder;
  Vector3 upVector{T(0), T(1), T(0)};
  Vector3 forwardVector{T(0), T(0), T(1)};
  std::vector<std::array<T, 6>> symmetryAxes;
  std::vector<SE3<T>> symmetryTransforms;
  T scale = T(0.001);
  mutable std::shared_ptr<MeshModel> mesh;
};

}  // namespace ZEBVision
