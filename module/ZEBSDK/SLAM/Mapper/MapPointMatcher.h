#pragma once
// Finding, in one keyframe (the target), the pixel that shows a feature known
// from another keyframe (the source), by 8x8 patches compared with
// zero-mean normalised cross-correlation (ZNCC).
//
// The source patch is resampled through an affine warp that models how a
// small planar neighbourhood of the 3D point looks from both keyframes
// (computeAffineWarp), then searched for around the point's predicted
// position in the target:
// - searchMapPoint: a map point with a position and a source pixel; one
//   search on level 0 around the projection (integer projection strictly
//   between 7 and width - 8, and height - 8 likewise).
// - searchRawCornerFast: a corner without depth, placed on its viewing ray
//   at a depth; a coarse search on level 1 and a fine one on level 0. The
//   second form takes the depth from the map: the median depth of the source
//   keyframe's observed points clamped to the range, 1.0 when it has none.
// - searchRawCorner: a corner searched along its epipolar segment between
//   two depths, every window on a one-pixel band around the segment; the
//   first best in increasing x, then y, wins.
//
// Every search returns a MapPointMatch; a failure is the failure record
// (ids none, score 0). Success means score > minimum score (and > 0).
// Positions are full-resolution pixels, centres at integers. Nothing throws
// except std::bad_alloc.
//
// The matcher must carry the camera (Patch8x8Matcher::setCamera) and be set
// up with setSearchRadius; its buffers are used by every call, so one matcher
// serves one thread at a time. Maps and keyframes are only read: the caller
// keeps them from changing meanwhile (the mapper thread is their only
// writer). Images are addressed with their width as row stride.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK::SLAM {

struct alignas(16) MapPointMatch {
  TaggedId mMapPointId = TaggedId::none();  // set by searchMapPoints only
  TaggedId mSourceKeyframeId = TaggedId::none();
  TaggedId mTargetKeyframeId = TaggedId::none();
  Eigen::Vector2d mSourcePosition = Eigen::Vector2d::Zero();
  Eigen::Vector2d mTargetPosition = Eigen::Vector2d::Zero();  // integer values
  double mScore = 0.0;                                        // ZNCC; 0 when failed
  std::vector<Descriptor> mDescriptors;                       // filled by the keyframe creator
  std::vector<Descriptor> mExtraDescriptors;                  // never filled
};

// Maps a pixel offset around the point's projection in the target to the
// matching offset in the source (columns: source step per target pixel in x,
// in y). Invalid when the direction from the point to the source camera
// centre has (almost) no x component (the plane's first direction is taken
// towards the x axis), the projected plane is degenerate, the determinant
// is not positive or a value is not finite.
struct AffineWarp {
  Eigen::Matrix2d matrix = Eigen::Matrix2d::Identity();
  double determinant = 1.0;
  bool valid = false;
};

// Near and far depth of a corner on its viewing ray, source camera units.
using DepthRange = std::pair<double, double>;

// Best window of searchRawCornerBest; score 0 (position unspecified) when
// nothing was found.
struct CornerScore {
  double x = 0.0;
  double y = 0.0;
  double score = 0.0;
};

// Pixel of a map point in keyframe `keyframe`, projected with the camera's
// lens model; the depth is not tested.
Eigen::Vector2d projectToKeyframe(const ZEBVision::CameraRadTan& camera, const Keyframe& keyframe,
                                  const Eigen::Vector3d& point);

// 15-bit fixed-point bilinear sample; nothing when the 2x2 neighbourhood
// leaves the image (or the position is not finite).
std::optional<std::uint8_t> sampleBilinear(const ZEBVision::GrayImage& image,
                                           const Eigen::Vector2d& position);

// The plane through `point` perpendicular to the direction towards the
// source camera centre.
AffineWarp computeAffineWarp(const Patch8x8Matcher& matcher, const Eigen::Vector3d& point,
                             const Keyframe& target, const Keyframe& source);

MapPointMatch searchMapPoint(Patch8x8Matcher& matcher, const Keyframe& target,
                             const Keyframe& source, const Eigen::Vector3d& point,
                             const Eigen::Vector2d& sourcePosition, double minimumScore);

// Each candidate with a map point and an observation in a keyframe of the
// map is searched in `target` from its first observation (minimum score
// 0.7); matches in the candidates' order, mMapPointId set.
std::vector<MapPointMatch> searchMapPoints(Patch8x8Matcher& matcher, const Map& map,
                                           const IdSet& candidates, const Keyframe& target);

MapPointMatch searchRawCornerFast(Patch8x8Matcher& matcher, const Keyframe& target,
                                  const Keyframe& source, const Eigen::Vector2d& corner,
                                  double depth, double minimumScore);

// The first form at cornerDepth(map, source, depthRange).
MapPointMatch searchRawCornerFast(Patch8x8Matcher& matcher, const Map& map, const Keyframe& target,
                                  const Eigen::Vector2d& corner, const Keyframe& source,
                                  const DepthRange& depthRange, double minimumScore);

// Median depth, in `keyframe`'s camera, of the map points it observes (in
// front of it), clamped to the range; 1.0 without such points. Callers
// searching many corners of one keyframe compute it once and use the first
// form of searchRawCornerFast.
double cornerDepth(const Map& map, const Keyframe& keyframe, const DepthRange& depthRange);

MapPointMatch searchRawCorner(Patch8x8Matcher& matcher, const Keyframe& target,
                              const Keyframe& source, const Eigen::Vector2d& corner,
                              const DepthRange& depthRange, double minimumScore);

CornerScore searchRawCornerBest(Patch8x8Matcher& matcher, const Keyframe& target,
                                const Keyframe& source, const Eigen::Vector2d& corner,
                                const DepthRange& depthRange);

// One record per corner (failure records for masked-out corners; an empty
// mask searches all), each searched with the range {0.3, 1.5}.
std::vector<MapPointMatch> searchRawCorners(Patch8x8Matcher& matcher, const Keyframe& target,
                                            const std::vector<Eigen::Vector2d>& corners,
                                            const std::vector<bool>& mask, const Keyframe& source,
                                            double minimumScore);

}  // namespace ZEBSDK::SLAM
