#pragma once
// ViSP's model-based edge tracker (vpMbEdgeTracker) behind plain types, for
// the edge-tracker benchmark's comparison. ViSP 3.5's headers do not compile
// as C++20, so the implementation builds as C++17 and no ViSP type crosses
// this header. Poses are model to camera (x right, y down, z forward,
// metres), row-major 4 x 4. One thread at a time; nothing here throws: a
// failure returns false and leaves its message in `error()`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace zebbench {

using RowMajorPose = std::array<double, 16>;

// Writes a triangle mesh as ViSP's .cao model: the vertices as 3D points and
// each triangle of non-zero area as a face from 3D points (0-based indices,
// corners in the mesh's order). Returns the faces written, 0 when the file
// cannot be written.
std::size_t writeCaoModel(const std::filesystem::path& file, const std::vector<float>& xyz,
                          const std::vector<std::uint32_t>& triangles);

struct ViSPSettings {
  double fx = 0, fy = 0, cx = 0, cy = 0;  // pinhole, pixels
  unsigned range = 12;                    // moving-edge search, pixels each way
  double sampleStep = 6.0;                // pixels between moving edges
  double threshold = 10000.0;             // moving-edge likelihood threshold
  bool scanLineVisibility = true;         // occlusion by the model's own faces
  double nearClip = 0.05, farClip = 5.0;  // metres
};

// What the tracker holds after `start` or `track`: faces, lines (visible and
// all, at full resolution) and moving edges.
struct ViSPCounts {
  unsigned faces = 0, lines = 0, visibleLines = 0, movingEdges = 0;
};

class ViSPEdgeTracker {
 public:
  ViSPEdgeTracker();
  ~ViSPEdgeTracker();
  ViSPEdgeTracker(const ViSPEdgeTracker&) = delete;
  ViSPEdgeTracker& operator=(const ViSPEdgeTracker&) = delete;

  // Loads the model and initialises from `cMo` on the image last set.
  bool start(const std::filesystem::path& caoFile, const ViSPSettings& settings,
             const RowMajorPose& cMo);
  // Copies a grey image (row stride in pixels) for the next start or track.
  void setImage(const std::uint8_t* pixels, int width, int height, int stride);
  // One frame on the image last set, from the last pose.
  bool track();
  // Restarts from `cMo` on the image last set (after a failed track).
  bool reset(const RowMajorPose& cMo);

  RowMajorPose pose() const;
  ViSPCounts counts() const;
  const std::string& error() const { return mError; }

 private:
  struct Impl;
  std::unique_ptr<Impl> mImpl;
  std::string mError;
};

}  // namespace zebbench
