#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Detection/Verification/DetectionUtilities.h"
#include "config/Format.h"
#include "config/FrameworkConfiguration.h"
#include "targets/Target.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {
namespace {

// Alternatives to a kept hypothesis: as many as a tracker's restart starts
// from, each turned at least this far from the ones before it.
constexpr std::size_t kMaxCandidatesPerTarget = kMaxCADCandidates;
constexpr float kDistinctViewRadians = 0.26f;  // 15 degrees

// "<x y z> <qx qy qz qw>" of a pose, for the verified-pose message.
std::string poseText(const ZEBVision::SE3<float>& pose) {
  return fmt::format("t: [{}, {}, {}], q: [{}, {}, {}, {}]", pose.translation.x(),
                     pose.translation.y(), pose.translation.z(), pose.rotation.x(),
                     pose.rotation.y(), pose.rotation.z(), pose.rotation.w());
}

}  // namespace

ZEBVision::GrayImage centredEllipseMask(std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return {};
  ZEBVision::GrayImage mask(width, height);
  const std::int64_t cx = width / 2, cy = height / 2;
  const std::int64_t a = width / 3, b = height / 3;
  const auto fillRows = [&](std::int64_t x, std::int64_t y) {
    for (const std::int64_t row : {cy + y, cy - y}) {
      if (row < 0 || row >= height) continue;
      const std::int64_t from = std::max<std::int64_t>(0, cx - x);
      const std::int64_t to = std::min<std::int64_t>(width - 1, cx + x);
      if (from <= to)
        std::memset(mask.bytes() + row * mask.rowBytes() + from, 255,
                    static_cast<std::size_t>(to - from + 1));
    }
  };
  // Every term of the decisions is a multiple of 1/4, so doubles hold them
  // exactly while a^2 b^2 stays below 2^51 (images up to 30000 pixels wide).
  const double a2 = double(a) * double(a), b2 = double(b) * double(b);
  std::int64_t x = 0, y = b;
  fillRows(x, y);
  if (b2 < a2 * (double(b) - 0.5)) {
    double d = b2 - a2 * double(b) + a2 / 4.0;
    do {
      ++x;
      if (d >= 0.0) {
        const std::int64_t before = y--;
        d += b2 * double(2 * x + 1) + 2.0 * a2 * double(1 - before);
      } else {
        d += b2 * double(2 * x + 1);
      }
      fillRows(x, y);
    } while (b2 * double(x + 1) < a2 * (double(y) - 0.5));
  }
  if (y > 0) {
    double d =
        a2 * double(y - 1) * double(y - 1) + b2 * (double(x) + 0.5) * (double(x) + 0.5) - a2 * b2;
    while (y > 0) {
      const std::int64_t before = y--;
      if (d >= 0.0) {
        d += a2 * double(3 - 2 * before);
      } else {
        ++x;
        d += 2.0 * b2 * double(x) + a2 * double(3 - 2 * before);
      }
      fillRows(x, y);
    }
  }
  return mask;
}

CADTargetDetector::CADTargetDetector(const CameraModel& camera)
    : mCamera(ZEBVision::CameraIntrinsics::fromPinhole(
          camera.width, camera.height, static_cast<float>(camera.focal.x()),
          static_cast<float>(camera.focal.y()), static_cast<float>(camera.principalPoint.x()),
          static_cast<float>(camera.principalPoint.y()))) {}

CADTargetDetector::~CADTargetDetector() = default;

void CADTargetDetector::initialize(const FrameworkConfiguration& configuration) {
  mDetector =
      std::make_unique<ZEBVision::Linemod::LinemodDetector>(ZEBVision::Linemod::LinemodParameter{});
  if (configuration.detectorCADTargetDetectOnlyCenter.current)
    mMask = centredEllipseMask(mCamera.width, mCamera.height);
}

bool CADTargetDetector::addTarget(const std::shared_ptr<const CADTargetDetectableData>& target) {
  if (!target || !target->mObjectModel) {
    mLastMessage = "Target not provided. Therefore it cannot be added to the detector";
    return false;
  }
  const ZEBVision::ObjectModel<float>& model = *target->mObjectModel;
  if (mTargets.count(model.name) != 0) {
    mLastMessage =
        fmt::format("Because target is already added, target isn't added. id: {}", model.name);
    return false;
  }
  // Before initialize there is nothing to load the templates into.
  if (!mDetector) return false;
  mTargets.emplace(model.name, target);
  return mDetector->addModel(model, mCamera, target->mEdgeModel, model.modelPath.parent_path(),
                             CAD_TEMPLATE_FILE, 0) == 0;
}

DetectionHypothesisTable CADTargetDetector::detect(const ZEBVision::GrayImage& image,
                                                   const std::set<std::string>& requested) {
  DetectionHypothesisTable result;
  if (!mDetector) return result;
  std::vector<std::shared_ptr<const ZEBVision::ObjectModel<float>>> models;
  for (const auto& [name, target] : mTargets)
    if (requested.count(name) != 0) models.push_back(target->mObjectModel);
  for (const std::string& name : requested)
    if (mTargets.count(name) == 0)
      mLastMessage = fmt::format("Requested target {} not found in model database!", name);

  const std::vector<ZEBVision::DetectionHypothesis<float>> hypotheses =
      mDetector->detect(image, mCamera, models, mMask);
  const std::vector<bool> keep = ZEBVision::DetectionVerifier::verify(hypotheses);
  const auto keyOf = [](const ZEBVision::DetectionHypothesis<float>& h) {
    return h.model->textureFolder + ":" + h.model->name;
  };
  for (std::size_t i = 0; i < hypotheses.size(); ++i) {
    if (!keep[i]) continue;
    const ZEBVision::DetectionHypothesis<float>& h = hypotheses[i];
    const std::string key = keyOf(h);
    mLastMessage = fmt::format("{}, verified pose: {}", key, poseText(h.pose));
    result[key].push_back(h);
  }
  // Against a background full of edges the template scores saturate: a
  // view half a turn away can outscore the right one in the same place. The
  // tracker verifies poses against the frame, so the best differing views
  // that the overlap test put behind a kept one of their target go with it.
  std::vector<std::size_t> order(hypotheses.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return hypotheses[a].score > hypotheses[b].score;
  });
  for (const std::size_t i : order) {
    if (keep[i]) continue;
    const ZEBVision::DetectionHypothesis<float>& h = hypotheses[i];
    const auto found = result.find(keyOf(h));
    if (found == result.end() || found->second.size() >= kMaxCandidatesPerTarget) continue;
    std::vector<ZEBVision::DetectionHypothesis<float>>& list = found->second;
    const bool behindKept = std::any_of(list.begin(), list.end(), [&](const auto& kept) {
      return ZEBVision::intersectionOverUnion(kept.box, h.box) >
             ZEBVision::DetectionVerifier::kOverlapThreshold;
    });
    const bool differs = std::all_of(list.begin(), list.end(), [&](const auto& other) {
      return other.pose.rotation.angularDistance(h.pose.rotation) > kDistinctViewRadians;
    });
    if (behindKept && differs) list.push_back(h);
  }
  return result;
}

}  // namespace ZEBSDK
