#pragma once
// The edges of a CAD model along which it shows as lines in an image: pairs
// of adjacent faces, sharpest crease first, with sample points along each
// shared edge. The leading `numSharpEdges` pairs (normals at least
// `sharpEdgeAngle` apart) are taken whatever the pose; the pairs up to
// `numConsideredEdges` are silhouette candidates (getSilhouetteEdges).
// Held by std::shared_ptr and not changed once built or loaded; several
// threads may read one model and ask it for silhouettes at once.
//
// Building from a mesh needs its adjacent faces (MeshModel with adjacency).
// Random steps use two engines per thread (sampling, thinning), made on a
// thread's first use from the given seed or else from the random device
// ("Random seed set to {}." on the vision log); a later seed on the same
// thread does not reseed them. Surplus sharp samples are dropped with an
// engine seeded from the random device on every build.
//
// load: an empty pointer (and "Failed to find file {}." on the vision log)
// when the path is not a regular file; otherwise the model read from the
// file (cereal portable binary). A file that ends early, whose vector blocks
// are not 3 x 1, or whose counts cannot fit in the rest of the file throws
// cereal::Exception before anything is allocated for them. So does one
// with bytes after its settings when the settings read as the shape of a
// 3 x 1 block (sharp-edge count 3, considered-edge count 1: a face pair or
// sample point that the counts left out); other bytes after the settings
// are kept as a ReadNotes note.
// save: false only when the folder is missing and cannot be created; the
// file is written under a temporary name and renamed into place, so a failed
// save leaves any earlier file as it was. Write errors throw
// cereal::Exception.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

class MeshModel;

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
  struct Settings {
    float sampleSpacing = 0.004f;  // mesh units; also the sharp-sample cell size
    float sharpEdgeAngle = 44.0f;  // degrees
    float consideredEdgeAngle = 1.0f;
    std::int32_t maxSharpSamples = 1000;
    std::optional<std::int32_t> targetSampleCount;  // thin all samples towards this total
  };

  EdgeModel() = default;
  EdgeModel(const MeshModel& mesh, const Settings& settings, std::optional<std::uint32_t> seed);

  // Points per edge and per model (each pass over the sharp and the other
  // edges) at most about these: longer edges are sampled more sparsely.
  static constexpr double kMaxEdgeSamples = 65536.0;
  static constexpr double kMaxModelSamples = 4194304.0;

  // Points strictly between the edge's ends by recursive halving: a piece
  // longer than 2 x spacing adds its midpoint and is halved; a shorter one
  // adds its midpoint with probability length / (2 x spacing). A spacing
  // that is not positive and finite gives no points, nor does an edge
  // longer than the largest float; the spacing is raised to
  // 2 x length / kMaxEdgeSamples where that is more.
  static std::vector<Eigen::Vector3f> calculateSamplePoints(const Edge& edge, float spacing,
                                                            std::optional<std::uint32_t> seed);

  // One flag per face pair: true for the pairs of which exactly one face
  // turns towards the camera at `pose` (model to camera). Tested are the
  // considered pairs after the sharp ones, or with `includeSharpEdges` all
  // considered pairs; the others are false.
  std::vector<bool> getSilhouetteEdges(const SE3<float>& pose,
                                       bool includeSharpEdges = false) const;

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

 private:
  std::int32_t countEdges(float angle) const;
  void sampleEdges(std::optional<std::uint32_t> seed);
  void thinSamples(std::int32_t target, std::optional<std::uint32_t> seed);
};

// Why `edges` cannot be followed on a mesh whose box is [minBound, maxBound]
// (metres; sizes are named in millimetres, as the model file is read): no
// face pairs; a value that is not a finite number; a negative sharp or
// considered count (counts beyond the pairs stop at the last pair); a
// sample spacing that is not positive, an angle outside 0 to 180 degrees,
// a negative sharp-sample limit; a face normal neither of length 1 (within
// 1 %) nor 0; edges whose box disagrees in size with the mesh's (more than
// 1.5 times its diagonal with most edge ends outside the mesh's box, or
// under a hundredth of it with most inside; a factor of about 1000 asks
// whether the mesh is in metres, or in millimetres where the edges were
// made in metres); an edge end outside the box by more than a hundredth of
// its diagonal (such edges are never seen where the mesh is drawn); sample
// points on an edge of length 0; a sample point off its pair's edge by
// more than a thousandth of the edge's length (the builder's lie on it up
// to float rounding); no sample point on the sharp and considered pairs.
// Pairs without samples are allowed: the builder leaves some so, and the
// tracker passes over them. A sharp-edge count of 0 is a mesh without
// creases (the builder writes it for a smooth one): its considered pairs
// are followed where they outline the model; it is refused where the first
// pair's normals are at least sharpEdgeAngle apart (the count then leaves
// out the sharp pairs, which the outline alone cannot replace). Empty when
// the model can be followed.
std::string edgeModelDefect(const EdgeModel& edges, const Eigen::Vector3f& minBound,
                            const Eigen::Vector3f& maxBound);

// One face pair seen from a pose: the image positions of its sample points
// (in their order) and the direction perpendicular to its projected edge,
// as an angle in [-pi/2, 3pi/2] and the unit vector (cos, sin) of it.
struct ProjectedSamples {
  std::vector<Eigen::Vector2f> points;
  Eigen::Vector2f normal = Eigen::Vector2f::Zero();
  float angle = 0.0f;
};

// Projects through the full matrix K of `camera` (no distortion, no test
// for points behind the camera), in single precision. The normal is the
// edge direction from pointA to pointB turned by +90 degrees, its angle from
// a polynomial arctangent good to 2e-4 rad; an edge whose ends land on
// one position gets the angle pi/2.
ProjectedSamples projectPoints(const EdgeModel::SampledFacePair& pair, const SE3<float>& pose,
                               const CameraIntrinsics& camera);

}  // namespace ZEBVision
