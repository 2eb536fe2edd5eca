#pragma once
// Per-frame records that the object-tracking pipeline exchanges through the
// shared frame state: the input frame, and the camera, detector and tracker
// outputs of one frame. All are values; images share their pixel buffers.
// A record under a frame id is written by one node and only copied by others.

#include <array>
#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

using CameraModel = ZEBVision::Camera<ZEBVision::RadTanModel<5, double>, double>;

// One input frame as the frame intake stores it.
struct FrameData {
  TaggedId id = TaggedId::none();
  double timeStamp = -1.0;  // -1 when the caller gave none
  ZEBVision::GrayImage grayImage;
  ZEBVision::RGBImage colorImage;
  std::filesystem::path sourcePath;
  std::shared_ptr<void> attachment;
};

// The camera node's output for one frame. `name` and `id` stay empty and
// none; readers take the frame from `frameId`, the key it is stored under.
// The images share the input frame's pixels and pyramid level 0 shares the
// grey image's; a stored record always has a pyramid.
struct CameraNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  ZEBVision::GrayImage grayImage;
  ZEBVision::RGBImage colorImage;
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  std::filesystem::path path;
  std::shared_ptr<void> frameExtra;
  TaggedId frameId = TaggedId::none();
};

// One point of a tracker over five pyramid levels (index = level). Levels a
// producer leaves alone keep the empty values.
struct TrackedPoint {
  static constexpr int kLevels = 5;

  std::array<double, kLevels> scores{-1.0, -1.0, -1.0, -1.0, -1.0};
  std::array<double, kLevels> errors{DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
  std::array<std::array<double, 2>, kLevels> positions{
      {{-1.0, -1.0}, {-1.0, -1.0}, {-1.0, -1.0}, {-1.0, -1.0}, {-1.0, -1.0}}};
  std::array<std::int32_t, kLevels> states{};
};
static_assert(std::is_trivially_copyable_v<TrackedPoint>);

// Point id (64-bit value) to its record.
using TrackedPointTable = std::unordered_map<std::int64_t, TrackedPoint>;

// A frame's point table as the records carry it: written once by its
// producer, then only read. Records pass it from node to node and into the
// result history several times a frame; sharing it spares copying the
// hundreds of points of every tracked target at each step. Null: no points.
using SharedTrackedPoints = std::shared_ptr<const TrackedPointTable>;

// The table behind `points`, or an empty one.
inline const TrackedPointTable& pointsOf(const SharedTrackedPoints& points) {
  static const TrackedPointTable kNone;
  return points ? *points : kNone;
}

// One CAD detection hypothesis: its composed pose, widened score and box.
struct CADCandidate {
  ZEBVision::SE3<double> pose;
  double score = 0.0;
  std::array<std::int32_t, 4> box{};
};

// The most candidates a CAD detection hands over: as many as a restart of
// the CAD tracker starts particles from (its 16 particles take the best 4
// at three depths and the next 4 as they are), so that each is tried.
inline constexpr std::size_t kMaxCADCandidates = 8;

// Result status written by the nodes: not found in this frame, or found
// (detected or tracked). No other value is written.
inline constexpr std::int32_t kStatusNotFound = 0;
inline constexpr std::int32_t kStatusFound = 3;

// One target's detection in one frame. `homography` is left zero by CAD and
// relocated results; `candidates` only CAD results fill (best first).
struct DetectorResult {
  std::int32_t targetType = 1;
  std::string targetName;
  Eigen::Matrix3d homography = Eigen::Matrix3d::Zero();
  std::uint64_t inliers = 0;
  double rmse = 0.0;
  ZEBVision::SE3<double> pose;
  TaggedId frameId = TaggedId::none();
  std::int32_t status = kStatusNotFound;
  std::vector<CADCandidate> candidates;
  SharedTrackedPoints points;
};

// One target's tracking result in one frame. Readers take the name from the
// map key and the frame from the record's `id`: the tracker node sets neither
// field here (the SLAM node sets both).
struct TrackerResult {
  std::string targetName;
  std::int32_t targetType = 1;
  TaggedId frameId = TaggedId::none();
  std::uint64_t inliers = 0;
  double rmse = 0.0;
  ZEBVision::SE3<double> pose;
  std::int32_t status = kStatusNotFound;
  SharedTrackedPoints points;
  // The tracker ran on the target for this frame; false for a target it
  // only lists as not found.
  bool attempted = false;
  // A CAD target the tracker follows on its own, its pose not firm enough
  // to report (status 0): it takes no detection while it is followed.
  bool followed = false;
};

// Detector and tracker outputs of one frame: `id` is the frame the node last
// worked on, `results` one entry per target name (plain string order).
struct DetectorNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  // The current frame when the record was stored: a detection slower than
  // the frame period lands frames after the one it was made on.
  TaggedId landed = TaggedId::none();
  std::map<std::string, DetectorResult> results;
};

struct TrackerNodeData {
  std::string name;
  TaggedId id = TaggedId::none();
  std::map<std::string, TrackerResult> results;
};

}  // namespace ZEBSDK
