#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "config/Profiler.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

using QRCodeTargetVer2::projectModelPoint;

QRCodeTrackerImpl::QRCodeTrackerImpl(std::shared_ptr<CameraModel> camera)
    : mCamera(std::move(camera)),
      mPoseOptimizer(ZEBVision::SE3<double>(), ZEBVision::Huber<double>(double(1e-31f)), 2, 20,
                     1e-14, 1e-9, true),
      mShuffleEngine(std::random_device{}()) {}

void QRCodeTrackerImpl::initialize(double scale) {
  ZEB_PROFILE_BLOCK("initialize");
  if (mCamera)
    for (int p = 0; p <= mParameter.topPyramidLevel && p < 5; ++p)
      mLevelCameras[p] = mCamera->scaled(std::pow(scale, p), mParameter.useLensDistortionLookup);
  for (int p = 0; p < 5; ++p) mPatchMatchers[p].setSearchRadius(mParameter.searchRadius[p]);
  mPoseOptimizer.maxIterations = 5;
}

void QRCodeTrackerImpl::collectTrackableBlocks(QRCodeTargetRuntimeData& runtime) {
  runtime.mTrackableBlocks.clear();
  if (!runtime.mModel) return;
  const auto& blocks = runtime.mModel->mBlocks;
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) {
      const bool a = blocks[r * 25 + c].mIsBlack, b = blocks[r * 25 + c + 1].mIsBlack;
      const bool d = blocks[(r + 1) * 25 + c].mIsBlack, e = blocks[(r + 1) * 25 + c + 1].mIsBlack;
      if (a == b && b == d && d == e) continue;
      const int black = a + b + d + e;
      // Two black blocks side by side make an edge, not a corner.
      if (black == 2 && ((a && b) || (d && e) || (a && d) || (b && e))) continue;
      runtime.mTrackableBlocks.push_back({c, r});
    }
}

void QRCodeTrackerImpl::addTarget(const std::shared_ptr<QRCodeTargetTrackableData>& target) {
  ZEB_PROFILE_BLOCK("addTarget");
  if (!target || !target->model) return;  // "Because target is empty, ..."
  QRCodeTargetRuntimeData record;
  record.mName = target->name;
  record.mTemplatePyramid = target->pyramid;
  record.mModel = target->model;
  record.mTrackableData = target.get();
  collectTrackableBlocks(record);
  if (mParameter.motionPredictionEnabled) {
    if (!mMotionPredictor) mMotionPredictor = makeMotionPredictor();
    mMotionPredictor->addTarget(record.mName);
  }
  mRuntimeData.emplace(record.mName, std::move(record));
}

void QRCodeTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                      const ZEBVision::SE3<double>& pose) {
  ZEB_PROFILE_BLOCK("setTargetPose");
  const auto it = mRuntimeData.find(name);
  if (it == mRuntimeData.end()) return;  // "Cannot find QR target {}"
  it->second.mPose = pose;
  it->second.mFrameId = frameId;
}

std::unique_ptr<ImageMotionPredictor> QRCodeTrackerImpl::makeMotionPredictor() const {
  // Codes are small in the image: align on the coarser level 3, with more
  // iterations than the image-target tracker's predictor.
  return std::make_unique<ImageMotionPredictor>(mCamera, 3, 10);
}

void QRCodeTrackerImpl::dropPredictorTemplates() {
  // A fresh predictor holds no templates; every target keeps its entry.
  mMotionPredictor = makeMotionPredictor();
  for (const auto& [name, record] : mRuntimeData) mMotionPredictor->addTarget(name);
}

void QRCodeTrackerImpl::track(const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& frameId,
                              const std::map<std::string, bool>& targets) {
  ZEB_PROFILE_BLOCK("track");
  if (targets.empty()) {
    for (auto& [name, record] : mRuntimeData) record.mStatus = 0;
    return;
  }
  const int top = std::clamp<int>(mParameter.topPyramidLevel, 0, 4);
  for (auto& [name, record] : mRuntimeData) {
    if (targets.count(name) == 0 || pyramid.getImages().size() <= std::size_t(top)) {
      record.mStatus = 0;
      continue;
    }
    if (mMotionPredictor && mMotionPredictor->estimate(pyramid, name, record.mPose, frameId,
                                                       record.mVerifiedWithoutUpdate == 1))
      if (const TargetTemplate* t = mMotionPredictor->templateAt(name))
        record.mPose = t->predictedPose;
    double last = DBL_MAX;
    for (int i = top; i >= 0; --i) {
      const auto list =
          searchBlocks(record, pyramid.getImage(i), std::uint8_t(i),
                       mParameter.maxCorrespondences[i], mParameter.minNccScore[i], record.mPose);
      if (static_cast<std::int32_t>(list.size()) < mParameter.minCorrespondences) continue;
      std::vector<Eigen::Vector3d> points;
      std::vector<Eigen::Vector2d> observations;
      for (const BlockCorrespondence& c : list) {
        points.push_back(c.model);
        observations.push_back(mLevelCameras[i].undistort(c.image));
      }
      mPoseOptimizer.refine(points, observations, record.mPose);
      const double err = mPoseOptimizer.workspace->error * mLevelCameras[i].focal.x();
      if (err < mParameter.maxRmseInPixel) record.mPose = mPoseOptimizer.pose;
      last = err;
    }
    std::size_t blocksInView = 0;
    const bool verified =
        isTargetPoseVerifiedWithPattern(record, pyramid.getImage(0), &blocksInView);
    record.mRmse = last;
    if (last < mParameter.maxRmseInPixel && verified) {
      record.mStatus = 3;
      if (mMotionPredictor) {
        const auto& c = record.mModel->mNormalizedCorners;
        mMotionPredictor->updateTargetTemplate(pyramid, name, record.mPose, {c.begin(), c.end()},
                                               frameId);
      }
      record.mVerifiedWithoutUpdate = 0;
    } else if (mMotionPredictor) {
      if (verified && blocksInView >= record.mModel->mBlocks.size() / 4) {
        record.mStatus = 3;
        if (record.mVerifiedWithoutUpdate < 255) ++record.mVerifiedWithoutUpdate;
      } else {
        record.mStatus = 0;
        record.mVerifiedWithoutUpdate = 0;
        dropPredictorTemplates();
      }
    } else {
      record.mStatus = 0;
      record.mVerifiedWithoutUpdate = 0;
    }
  }
}

std::vector<BlockCorrespondence> QRCodeTrackerImpl::searchBlocks(
    const QRCodeTargetRuntimeData& runtime, const ZEBVision::GrayImage& levelImage,
    std::uint8_t level, int maxCount, double minScore, const ZEBVision::SE3<double>& pose) {
  ZEB_PROFILE_BLOCK("searchBlocks");
  std::vector<BlockCorrespondence> out;
  if (!runtime.mModel || !runtime.mTrackableData || level > 4 || levelImage.empty()) return out;
  const auto& model = *runtime.mModel;
  const auto& camera = mLevelCameras[level];
  const auto& areas = runtime.mTrackableData->levelFactors.squaredScales;
  const auto& scales = runtime.mTrackableData->levelFactors.scales;
  const std::size_t nLevels =
      std::min({areas.size(), scales.size(), runtime.mTemplatePyramid.size()});
  if (nLevels == 0) return out;
  std::vector<std::size_t> order(runtime.mTrackableBlocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), mShuffleEngine);
  for (const std::size_t index : order) {
    const auto [c, r] = runtime.mTrackableBlocks[index];
    const auto& block = model.mBlocks[r * 25 + c];
    const Eigen::Vector3d X = block.mNormalizedCorners[2];
    const Eigen::Vector2d g = block.mCorners[2];
    Eigen::Vector2d u, ux, uy;
    if (!projectModelPoint(camera, pose, X, u) ||
        !projectModelPoint(camera, pose, model.normalize(g + Eigen::Vector2d(1, 0)), ux) ||
        !projectModelPoint(camera, pose, model.normalize(g + Eigen::Vector2d(0, 1)), uy))
      continue;
    const Eigen::Vector2d I = ux - u, M = uy - u;
    const double det = I.x() * M.y() - I.y() * M.x();
    if (det == 0.0 || !std::isfinite(det)) continue;
    Eigen::Vector2d Q(M.y() / det, -I.y() / det), R(-M.x() / det, I.x() / det);
    std::size_t j = 0;
    if (nLevels > 2)
      for (std::size_t k = 1; k + 1 < nLevels; ++k)
        if (std::abs(det - areas[k]) < std::abs(det - areas[j])) j = k;
    const ZEBVision::GrayImage& T = runtime.mTemplatePyramid[j];
    if (T.empty()) continue;
    Q *= scales[j];
    R *= scales[j];
    const Eigen::Vector2d U = g * scales[j];
    bool footprint = true;
    for (const Eigen::Vector2d& p :
         {Eigen::Vector2d(U - 4 * Q + 4 * R), Eigen::Vector2d(U + 4 * Q + 4 * R),
          Eigen::Vector2d(U + 4 * Q - 4 * R), Eigen::Vector2d(U - 4 * Q - 4 * R)}) {
      if (!(std::abs(p.x()) < 1e9 && std::abs(p.y()) < 1e9)) {
        footprint = false;
        break;
      }
      const auto x = static_cast<std::int64_t>(p.x()), y = static_cast<std::int64_t>(p.y());
      if (!(x > 0 && x < T.width() - 1 && y > 0 && y < T.height() - 1)) footprint = false;
    }
    if (!footprint) continue;
    const std::uint8_t* t = T.bytes();
    const std::int64_t stride = T.rowPixels();
    const Eigen::Vector2d origin = U - 4 * Q - 4 * R;
    for (int k = 0; k < 8; ++k)
      for (int l = 0; l < 8; ++l) {
        const Eigen::Vector2d P = origin + l * Q + k * R;
        const auto x0 = static_cast<std::int64_t>(P.x()), y0 = static_cast<std::int64_t>(P.y());
        if (!(x0 >= 0 && x0 < T.width() - 1 && y0 >= 0 && y0 < T.height() - 1)) continue;
        const std::int64_t ax = static_cast<std::int64_t>(P.x() * 32768) & 0x7FFF;
        const std::int64_t ay = static_cast<std::int64_t>(P.y() * 32768) & 0x7FFF;
        const std::int64_t w00 = ((32768 - ax) * (32768 - ay)) >> 15,
                           w10 = ((32768 - ay) * ax) >> 15;
        const std::int64_t w11 = (ax * ay) >> 15, w01 = (ay * (32768 - ax)) >> 15;
        const std::uint8_t* p = t + y0 * stride + x0;
        mTemplatePatch[k * 8 + l] = static_cast<std::uint8_t>(
            (w00 * p[0] + w10 * p[1] + w11 * p[stride + 1] + w01 * p[stride]) >> 15);
      }
    // A flat window has no correlation (the matcher scores it infinite with
    // no variance floor), so windows need some variance.
    const PatchMatch match =
        mPatchMatchers[level].run(mTemplatePatch.data(), levelImage, {u.x(), u.y()}, 1);
    if (match.score > minScore && match.score <= 1.0 + 1e-9)
      out.push_back({X, Eigen::Vector2d(match.x, match.y)});
    if (static_cast<int>(out.size()) > maxCount) break;
  }
  return out;
}

bool QRCodeTrackerImpl::isTargetPoseVerifiedWithPattern(const QRCodeTargetRuntimeData& runtime,
                                                        const ZEBVision::GrayImage& grey,
                                                        std::size_t* blocksInView) const {
  ZEB_PROFILE_BLOCK("isTargetPoseVerifiedWithPattern");
  if (!runtime.mModel || !mCamera || grey.empty()) return false;
  std::vector<std::pair<std::uint8_t, bool>> samples;
  for (const auto& block : runtime.mModel->mBlocks) {
    Eigen::Vector2d uv;
    std::int32_t x, y;
    if (!projectModelPoint(*mCamera, runtime.mPose, block.mNormalizedCenter, uv) ||
        !QRCodeTargetVer2::nearestPixel(uv, grey.width(), grey.height(), x, y))
      continue;
    samples.emplace_back(grey(x, y)[0], block.mIsBlack);
  }
  if (blocksInView != nullptr) *blocksInView = samples.size();
  if (samples.empty()) return false;
  float best = 0.0f;
  bool any = false;
  for (const std::uint8_t t : mPatternThresholds) {
    std::size_t disagree = 0;
    for (const auto& [value, black] : samples)
      if ((value < t && !black) || (value >= t && black)) ++disagree;
    const float ratio = float(samples.size() - disagree) / float(samples.size());
    best = any ? std::max(best, ratio) : ratio;
    any = true;
  }
  return any && best > 0.6f;
}

}  // namespace ZEBSDK
