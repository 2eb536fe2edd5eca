#pragma once
// Which sample points of a mesh are visible (not hidden by the mesh itself)
// from each of several camera poses, tested on the GPU: the mesh's depth is
// drawn once per pose into a 4 x 4 grid of camera-sized cells, then every
// pose's points are drawn into its own cell as 2 x 2 pixel squares with
// depth writes off; a point is visible when one of its fragments is nearer
// than the mesh there. A point that projects outside the image or behind
// the camera is not visible; a pose's mesh and points count only inside its
// own cell. Up to 16 poses go in one pass; more run in passes of 16.
//
// Two queries: the common sample points given at construction for every
// pose, or one point set per pose. Results: one vector per pose, one flag
// per point, in the given order. A tester that is not initialised (failed GL
// set-up or start) answers false for every point. Each query sets the GL
// state it needs; renders of other renderers in between do not change its
// answers. The tester keeps copies of the mesh and points, so that an equal
// tester can be built from it. Threads and failure: see MeshRenderer.

#include <array>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Renderer/OpenGL/MeshRenderer.h"

namespace ZEBVision::OpenGL {

class MultiPoseMeshOcclusionTester : public MeshRenderer {
 public:
  // Only width, height, fx, fy, cx and cy of `camera` are taken.
  MultiPoseMeshOcclusionTester(const CameraIntrinsics& camera,
                               std::vector<Eigen::Vector3f> vertices,
                               std::vector<std::uint32_t> indices,
                               std::vector<Eigen::Vector3f> samplePoints);
  ~MultiPoseMeshOcclusionTester() override;

  // Builds the GL objects; sets isInitialized().
  void initialize();

  std::vector<std::vector<bool>> calculateVisibleSamplePoints(const std::vector<SE3<float>>& poses);
  // `pointSets` holds one set per pose.
  std::vector<std::vector<bool>> calculateVisibleSamplePoints(
      const std::vector<SE3<float>>& poses,
      const std::vector<std::vector<Eigen::Vector3f>>& pointSets);

  // Runs both queries once with the mesh in front of the camera in every
  // cell: software GL compiles a program's shader variants on its first
  // draw (about 0.2 s with llvmpipe), and its first pass of all cells costs
  // several later ones, which would otherwise fall on the first frame
  // tracked. Answers after it are as a fresh tester's.
  void warmUp();

  // What the last query drew (mesh white, visible points red or yellow),
  // read back now: pose k's view is the cell at column k % 4, row k / 4 (of
  // the last pass), rows in image order when the cell is.
  const RGBAImage& getImage() override;
  void setClippingPlanes(std::pair<float, float> planes) override;
  void releaseGLObjects() override;

  const std::vector<Eigen::Vector3f>& vertices() const { return mVertices; }
  const std::vector<std::uint32_t>& indices() const { return mIndices; }
  const std::vector<Eigen::Vector3f>& samplePoints() const { return mSamplePoints; }

  static constexpr std::int32_t kMaxPoses = 16;
  static constexpr std::int32_t kGridSize = 4;

 private:
  // A rectangle of a cell, in its pixels (x0 <= x < x1, y0 <= y < y1).
  struct CellRect {
    std::int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
  };

  void updateProjection();
  // Binds the framebuffer, sets the state, clears and draws the mesh depth
  // of `count` poses starting at `first`; `pointBounds` holds what the
  // points of each of them span (model frame).
  void drawDepth(const std::vector<SE3<float>>& poses, std::size_t first, std::size_t count,
                 const std::vector<Eigen::AlignedBox3f>& pointBounds);
  // The part of a cell that a pose of the mesh and of points within `points`
  // can draw into: the projection of their bounding box, or the whole cell
  // when the box reaches behind the camera.
  CellRect reachOf(const SE3<float>& pose, const Eigen::AlignedBox3f& points) const;
  std::vector<std::int32_t> readVisibility(std::uint32_t buffer, std::size_t count);

  std::uint32_t mColorTexture = 0;
  std::int32_t mMaxPoses = kMaxPoses;
  std::int32_t mGridSize = kGridSize;
  Eigen::AlignedBox3f mMeshBounds;
  Eigen::AlignedBox3f mSamplePointBounds;
  // What each cell may hold since the last pass; all of it at first.
  std::array<CellRect, kMaxPoses> mDrawn;
  std::vector<Eigen::Vector3f> mVertices;
  std::vector<std::uint32_t> mIndices;
  std::vector<Eigen::Vector3f> mSamplePoints;
  std::uint32_t mMeshProgram = 0;
  std::uint32_t mPointsProgram = 0;
  std::uint32_t mPointSetsProgram = 0;
  std::uint32_t mMeshVertexArray = 0;
  std::uint32_t mVertexBuffer = 0;
  std::uint32_t mIndexBuffer = 0;
  std::uint32_t mPoseMatrixBuffer = 0;
  std::uint32_t mPointsVertexArray = 0;
  std::uint32_t mPointsBuffer = 0;
  std::uint32_t mPointsVisibilityBuffer = 0;
  std::uint32_t mPointSetsVertexArray = 0;
  std::uint32_t mPointSetsBuffer = 0;
  std::uint32_t mPointSetsVisibilityBuffer = 0;
};

}  // namespace ZEBVision::OpenGL
