/*
 * Follows planar QR-code targets from frame to frame, starting each from its last pose or a
 * detection's seed. Each target's record carries pose, frame id, status and counters between
 * calls, and track() and catchUp() both run trackTarget() on it. There a coarse whole-code search
 * or the motion predictor moves the translation, patch matches on successively finer levels refine
 * the full pose, and a comparison of the module pattern with the full-resolution image confirms
 * it. Set the parameters first, then call initialize(), which derives the level cameras and search
 * radii from them, before any tracking.
 */
#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "ZEBSDK/ObjectTracker/Tracker/PlaneTurn.h"
#include "config/Profiler.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

using QRCodeTargetVer2::projectModelPoint;

// The random seed makes the block order, and so the matches picked, differ between runs;
// seedShuffle() fixes it.
QRCodeTrackerImpl::QRCodeTrackerImpl(std::shared_ptr<CameraModel> camera)
    : mCamera(std::move(camera)),
      mPoseOptimizer(ZEBVision::SE3<double>(), ZEBVision::Huber<double>(double(1e-31f)), 2, 20,
                     1e-14, 1e-9, true),
      mShuffleEngine(std::random_device{}()) {}

// Builds camera p by scaling the full camera by scale^p, so 0.5 gives level 2 a quarter of the
// size. Levels run up to the larger of topPyramidLevel and coarseLevel, capped at 4; with the
// defaults 0 to 2 are filled and 3 and 4 stay default-constructed. Raising either level or
// changing a search radius later needs another call.
void QRCodeTrackerImpl::initialize(double scale) {
  ZEB_PROFILE_BLOCK("initialize");
  if (mCamera)
    for (int p = 0; p <= std::max<int>(mParameter.topPyramidLevel, mParameter.coarseLevel) && p < 5;
         ++p)
      mLevelCameras[p] = mCamera->scaled(std::pow(scale, p), mParameter.useLensDistortionLookup);
  for (int p = 0; p < 5; ++p) mPatchMatchers[p].setSearchRadius(mParameter.searchRadius[p]);
  mPoseOptimizer.maxIterations = 5;
}

// Lists the 2 x 2 block groups whose meeting point can be located in both directions. The model
// must hold its 25 x 25 blocks row by row: the last group reads index 24 * 25 + 24 = 624.
void QRCodeTrackerImpl::collectTrackableBlocks(QRCodeTargetRuntimeData& runtime) {
  runtime.mTrackableBlocks.clear();
  if (!runtime.mModel) return;
  const auto& blocks = runtime.mModel->mBlocks;
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) {
      const bool a = blocks[r * 25 + c].mIsBlack, b = blocks[r * 25 + c + 1].mIsBlack;
      const bool d = blocks[(r + 1) * 25 + c].mIsBlack, e = blocks[(r + 1) * 25 + c + 1].mIsBlack;
      if (a == b && b == d && d == e) continue;
      // One or three black blocks form a corner. Of the groups with two, only the diagonal ones (a
      // and e, or b and d) get past the next test, as a checkerboard crossing.
      const int black = a + b + d + e;
      // Two black blocks side by side make an edge, not a corner.
      if (black == 2 && ((a && b) || (d && e) || (a && d) || (b && e))) continue;
      // Column first, the order in which searchBlocks() unpacks it; that method takes corner 2 of
      // this block as the meeting point.
      runtime.mTrackableBlocks.push_back({c, r});
    }
}

// Copies what tracking needs into a new record. The model is shared, but mTrackableData is a raw
// pointer, so the caller must keep the target alive for as long as its record is used.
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
  // emplace leaves an existing record of the same name as it is, so adding a name twice keeps the
  // first target and its pose.
  mRuntimeData.emplace(record.mName, std::move(record));
}

// Replaces the starting pose for the next trackTarget(). The frame id matters as much as the pose:
// it sets how far the coarse search reaches and which frames catchUp() passes over. The status is
// left alone until the target is tracked.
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

// Losing one target clears the templates of all of them, including one stored earlier in the same
// track() loop. The names must be registered again because the new predictor knows none.
void QRCodeTrackerImpl::dropPredictorTemplates() {
  // A fresh predictor holds no templates; every target keeps its entry.
  mMotionPredictor = makeMotionPredictor();
  for (const auto& [name, record] : mRuntimeData) mMotionPredictor->addTarget(name);
}

void QRCodeTrackerImpl::track(const ZEBVision::GrayImagePyramid& pyramid, const TaggedId& frameId,
                              const std::map<std::string, bool>& targets) {
  ZEB_PROFILE_BLOCK("track");
  for (auto& [name, record] : mRuntimeData) {
    // Only the presence of the name counts; the bool is not read. A target left out keeps its pose
    // and frame id, so it can resume from there when named again.
    if (targets.count(name) == 0) {
      record.mStatus = 0;
      continue;
    }
    trackTarget(record, pyramid, frameId);
  }
}

void QRCodeTrackerImpl::catchUp(
    const std::string& name,
    const std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>>& frames) {
  ZEB_PROFILE_BLOCK("catchUp");
  const auto it = mRuntimeData.find(name);
  if (it == mRuntimeData.end()) return;
  QRCodeTargetRuntimeData& record = it->second;
  for (const auto& frame : frames) {
    // The seed's own frame is not passed over, so a detection is first refined on the image it was
    // made on. The id compared moves forward as frames are accepted.
    if (!frame.picture || frame.frameId.value < record.mFrameId.value) continue;
    // trackTarget() changes the pose even when it ends with the target lost, hence the copy to
    // restore.
    const ZEBVision::SE3<double> seed = record.mPose;
    trackTarget(record, *frame.picture, frame.frameId);
    // A frame lost on the way is bridged from the last one found.
    if (record.mStatus != 3) record.mPose = seed;
  }
}

// Runs one target through prediction, refinement and verification, and leaves pose, status, error
// and counters in its record. On a loss the pose may still have moved; catchUp() undoes that,
// track() does not.
void QRCodeTrackerImpl::trackTarget(QRCodeTargetRuntimeData& record,
                                    const ZEBVision::GrayImagePyramid& pyramid,
                                    const TaggedId& frameId) {
  const std::string& name = record.mName;
  // The per-level arrays have five entries, so the level is held to 0 to 4.
  const int top = std::clamp<int>(mParameter.topPyramidLevel, 0, 4);
  if (pyramid.getImages().size() <= std::size_t(top)) {
    record.mStatus = 0;
    return;
  }
  const ZEBVision::SE3<double> start = record.mPose;
  // A code moving tens of pixels per frame is first found whole on a
  // coarse level; the image motion predictor's rotation comes from a box
  // mostly of background, so only its translation is taken.
  // A pose frames old (a gap bridged on the way from a late detection) is
  // searched for as much further.
  const std::int64_t since = frameId.value > record.mFrameId.value && record.mFrameId.value >= 0
                                 ? frameId.value - record.mFrameId.value
                                 : 1;
  // With the default 12, a pose from frame 10 searched for on frame 12 gets a radius of 24 pixels
  // of the coarse level; from three frames on it stays at 36.
  const int radius = mParameter.coarseRadius * int(std::clamp<std::int64_t>(since, 1, 3));
  const int coarse = mParameter.coarseLevel;
  const bool shifted =
      coarse >= 0 && coarse < 5 && pyramid.getImages().size() > std::size_t(coarse) &&
      findCodeShift(record, pyramid.getImage(coarse), coarse, radius, record.mPose);
  // The predictor runs only when the coarse search failed, which leaves the pose untouched. The
  // last argument is true only while the count of pattern-only frames stands at one.
  if (!shifted && mMotionPredictor &&
      mMotionPredictor->estimate(pyramid, name, record.mPose, frameId,
                                 record.mVerifiedWithoutUpdate == 1))
    if (const TargetTemplate* t = mMotionPredictor->templateAt(name))
      record.mPose.translation = t->predictedPose.translation;
  // Kept as the fallback for a rejected refinement: its translation is already moved, its rotation
  // is still that of the start.
  const ZEBVision::SE3<double> predicted = record.mPose;
  // Stays at DBL_MAX when no level finds enough matches, which makes the error test below fail.
  double last = DBL_MAX;
  // Coarse to fine: each level searches around the pose the previous one left, so a level that is
  // skipped or rejected hands on the pose it was given.
  for (int i = top; i >= 0; --i) {
    const auto list =
        searchBlocks(record, pyramid.getImage(i), std::uint8_t(i), mParameter.maxCorrespondences[i],
                     mParameter.minNccScore[i], record.mPose);
    if (static_cast<std::int32_t>(list.size()) < mParameter.minCorrespondences) continue;
    std::vector<Eigen::Vector3d> points;
    std::vector<Eigen::Vector2d> observations;
    for (const BlockCorrespondence& c : list) {
      points.push_back(c.model);
      observations.push_back(mLevelCameras[i].undistort(c.image));
    }
    mPoseOptimizer.refine(points, observations, record.mPose);
    // The observations are undistorted, in units of focal length, so the focal length turns the
    // error into pixels of this level: 0.005 at a focal length of 600 is 3 pixels, under the
    // default limit of 4.
    const double err = mPoseOptimizer.workspace->error * mLevelCameras[i].focal.x();
    if (err < mParameter.maxRmseInPixel) record.mPose = mPoseOptimizer.pose;
    // Recorded even when the pose was rejected, so a bad finest level fails the error test
    // although a coarser level's pose was kept.
    last = err;
  }
  if (last < mParameter.maxRmseInPixel &&
      normalTurn(start, record.mPose) > mParameter.maxFrameTurn) {
    // Rules out acceptance by error, but the pattern check still runs on the predicted pose and
    // can keep the target tracked.
    last = DBL_MAX;
    record.mPose = predicted;
  }
  std::size_t blocksInView = 0;
  // Must come after the last change to the pose, since it projects the blocks with record.mPose.
  const bool verified = isTargetPoseVerifiedWithPattern(record, pyramid.getImage(0), &blocksInView);
  record.mRmse = last;
  if (last < mParameter.maxRmseInPixel && verified) {
    record.mStatus = 3;
    record.mFrameId = frameId;
    // The template is refreshed only here, so it is never taken at a pose whose error was not
    // accepted.
    if (mMotionPredictor) {
      const auto& c = record.mModel->mNormalizedCorners;
      mMotionPredictor->updateTargetTemplate(pyramid, name, record.mPose, {c.begin(), c.end()},
                                             frameId);
    }
    record.mVerifiedWithoutUpdate = 0;
  } else if (mMotionPredictor) {
    // For 625 blocks at least 156 must be in view.
    if (verified && blocksInView >= record.mModel->mBlocks.size() / 4) {
      record.mStatus = 3;
      // Stops at 255 because a wrap to 0 would bring the count back to 1, the value the estimate()
      // call above tests for.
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

// Draws the code once at the given pose, then slides that drawing over the image and scores each
// whole-pixel shift by normalized correlation. Rotation and depth are left as they are.
bool QRCodeTrackerImpl::findCodeShift(const QRCodeTargetRuntimeData& runtime,
                                      const ZEBVision::GrayImage& image, int level, int radius,
                                      ZEBVision::SE3<double>& pose) {
  ZEB_PROFILE_BLOCK("findCodeShift");
  if (!runtime.mModel || image.empty() || level < 0 || level > 4) return false;
  const CameraModel& camera = mLevelCameras[level];
  const auto& blocks = runtime.mModel->mBlocks;
  if (blocks.size() != 625) return false;
  // The code and one module of its quiet zone, in model units.
  constexpr double kHalf = 0.5 + 1.0 / 25.0;
  double minX = DBL_MAX, minY = DBL_MAX, maxX = -DBL_MAX, maxY = -DBL_MAX;
  for (const double x : {-kHalf, kHalf})
    for (const double y : {-kHalf, kHalf}) {
      Eigen::Vector2d uv;
      if (!projectModelPoint(camera, pose, Eigen::Vector3d(x, y, 0.0), uv)) return false;
      minX = std::min(minX, uv.x()), maxX = std::max(maxX, uv.x());
      minY = std::min(minY, uv.y()), maxY = std::max(maxY, uv.y());
    }
  const int r = radius;
  // Too small to show the modules' layout, or large enough that the finer
  // levels' search covers the motion that matters.
  if (!(maxX - minX > 6.0 && maxY - minY > 6.0 && maxX - minX < 96.0 && maxY - minY < 96.0))
    return false;
  const int x0 = int(std::floor(minX)), x1 = int(std::ceil(maxX));
  const int y0 = int(std::floor(minY)), y1 = int(std::ceil(maxY));
  if (!(minX > -1e4 && minY > -1e4 && maxX < 1e4 && maxY < 1e4)) return false;

  // The code drawn at the pose: every pixel wholly on the card, its value
  // the share of white among four samples.
  const Eigen::Matrix3d R = pose.rotationMatrix();
  // The target plane is the set of points whose dot product with the normal equals offset. A
  // viewing ray meets it at offset / normal.dot(ray); for a code facing the camera at z = 2 that
  // is 2 for every ray.
  const Eigen::Vector3d normal = R.col(2);
  const double offset = normal.dot(pose.translation);
  mCodeView.clear();
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      int white = 0;
      bool inside = true;
      for (int k = 0; k < 4 && inside; ++k) {
        const Eigen::Vector2d m = camera.undistort(
            Eigen::Vector2d(x + (k & 1 ? 0.25 : -0.25), y + (k & 2 ? 0.25 : -0.25)));
        const Eigen::Vector3d ray(m.x(), m.y(), 1.0);
        const double depth = offset / normal.dot(ray);
        const Eigen::Vector3d X = R.transpose() * (depth * ray - pose.translation);
        inside = depth > 0.0 && std::abs(X.x()) < kHalf && std::abs(X.y()) < kHalf;
        // Maps -0.5..0.5 to modules 0..24: x = 0.1 gives 0.6 * 25 = 15. The quiet zone falls
        // outside, as x = -0.51 gives -1, and counts as white.
        const int c = int(std::floor((X.x() + 0.5) * 25.0)),
                  row = int(std::floor((X.y() + 0.5) * 25.0));
        white += !(c >= 0 && c < 25 && row >= 0 && row < 25 && blocks[row * 25 + c].mIsBlack);
      }
      if (inside) mCodeView.push_back({float(x), float(y), 0.25f * float(white)});
    }
  const double n = double(mCodeView.size());
  // A strongly tilted code can pass the box test and still cover few pixels.
  if (n < 36) return false;

  // Every shift is scored on the drawn pixels it keeps in the image, when
  // they are most of them: a code near the border is found where it is, not
  // at the nearest shift that keeps all of it in view.
  const std::uint8_t* pixels = image.bytes();
  const std::int64_t stride = image.rowPixels();
  const int w = image.width(), h = image.height();
  double best = -1.0;
  int bestX = 0, bestY = 0;
  for (int dy = -r; dy <= r; ++dy)
    for (int dx = -r; dx <= r; ++dx) {
      // Sums for the correlation of drawing and image over the pixels in view. Subtracting the
      // means and dividing by the spreads makes the score independent of brightness and contrast.
      double m = 0.0, sumT = 0.0, sumTT = 0.0, sumI = 0.0, sumII = 0.0, sumTI = 0.0;
      for (const auto& p : mCodeView) {
        const int x = int(p[0]) + dx, y = int(p[1]) + dy;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        const double v = pixels[std::int64_t(y) * stride + x], t = p[2];
        m += 1.0, sumT += t, sumTT += t * t, sumI += v, sumII += v * v, sumTI += v * t;
      }
      // As n is at least 36, this also keeps m at 27 or more, so the divisions by m below are
      // defined.
      if (m < 0.75 * n) continue;
      const double varT = sumTT - sumT * sumT / m, varI = sumII - sumI * sumI / m;
      // A drawing or image patch of one value has no variance and would divide by zero.
      if (!(varT > 0.0 && varI > 0.0)) continue;
      const double score = (sumTI - sumT * sumI / m) / std::sqrt(varT * varI);
      if (score > best) best = score, bestX = dx, bestY = dy;
    }
  // When no shift could be scored best is still -1, which the default threshold rejects.
  if (!(best > mParameter.minCoarseScore)) return false;
  Eigen::Vector2d centre;
  if (!projectModelPoint(camera, pose, Eigen::Vector3d::Zero(), centre)) return false;
  const Eigen::Vector2d moved = camera.undistort(centre + Eigen::Vector2d(bestX, bestY));
  const double z = pose.translation.z();
  // The code's centre is the model origin, so its camera position is the translation itself. Depth
  // is kept and the moved ray scaled to it: (0.1, -0.05) at z = 2 gives (0.2, -0.1, 2).
  pose.translation = Eigen::Vector3d(moved.x() * z, moved.y() * z, z);
  return true;
}

// Matches the code's corners on one level. For each, an 8 x 8 patch is cut from the module image
// as the pose would show it, then searched for around the projected corner. The results are still
// distorted pixels of this level, which trackTarget() undistorts.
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
  // The shortest of the three lists bounds j, which indexes all of them.
  const std::size_t nLevels =
      std::min({areas.size(), scales.size(), runtime.mTemplatePyramid.size()});
  if (nLevels == 0) return out;
  std::vector<std::size_t> order(runtime.mTrackableBlocks.size());
  std::iota(order.begin(), order.end(), 0);
  // The loop below stops once it has enough matches; in stored order those would crowd into the
  // code's top rows and constrain the pose poorly.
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
    // Image movement for one step along each axis of the module image, so det is the image area
    // that one unit square covers.
    const Eigen::Vector2d I = ux - u, M = uy - u;
    const double det = I.x() * M.y() - I.y() * M.x();
    if (det == 0.0 || !std::isfinite(det)) continue;
    // The inverse: the module-image step for one image pixel to the right (Q) and down (R). With I
    // = (0.5, 0) and M = (0, 0.5), det is 0.25, Q = (2, 0) and R = (0, 2).
    Eigen::Vector2d Q(M.y() / det, -I.y() / det), R(-M.x() / det, I.x() / det);
    std::size_t j = 0;
    if (nLevels > 2)
      for (std::size_t k = 1; k + 1 < nLevels; ++k)
        if (std::abs(det - areas[k]) < std::abs(det - areas[j])) j = k;
    const ZEBVision::GrayImage& T = runtime.mTemplatePyramid[j];
    if (T.empty()) continue;
    // Converts the steps to pixels of the chosen template level. With a scale of 0.5 the step of 2
    // above becomes 1, so the template is sampled at about the image's own resolution.
    Q *= scales[j];
    R *= scales[j];
    const Eigen::Vector2d U = g * scales[j];
    bool footprint = true;
    for (const Eigen::Vector2d& p :
         {Eigen::Vector2d(U - 4 * Q + 4 * R), Eigen::Vector2d(U + 4 * Q + 4 * R),
          Eigen::Vector2d(U + 4 * Q - 4 * R), Eigen::Vector2d(U - 4 * Q - 4 * R)}) {
      // Written so that NaN fails too; casting such a value or a huge one to an integer is
      // undefined.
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
    // Sample k = l = 4 falls exactly on the corner U.
    const Eigen::Vector2d origin = U - 4 * Q - 4 * R;
    for (int k = 0; k < 8; ++k)
      for (int l = 0; l < 8; ++l) {
        const Eigen::Vector2d P = origin + l * Q + k * R;
        const auto x0 = static_cast<std::int64_t>(P.x()), y0 = static_cast<std::int64_t>(P.y());
        if (!(x0 >= 0 && x0 < T.width() - 1 && y0 >= 0 && y0 < T.height() - 1)) continue;
        // The fraction in 15-bit fixed point: 10.25 * 32768 = 335872, whose low 15 bits are 8192,
        // a quarter of 32768.
        const std::int64_t ax = static_cast<std::int64_t>(P.x() * 32768) & 0x7FFF;
        const std::int64_t ay = static_cast<std::int64_t>(P.y() * 32768) & 0x7FFF;
        // Bilinear weights that add up to at most 32768, so the blend cannot exceed 255. For ax =
        // ay = 8192 they are 18432, 6144, 2048 and 6144.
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

// Samples the pixel nearest each projected block centre and asks how many are dark or bright as
// the model says. Blocks that fall outside the image are left out instead of counting against the
// pose. An early false leaves blocksInView unwritten, so callers should set it beforehand.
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
  // The best of several thresholds counts, so a darker or brighter picture can still agree.
  for (const std::uint8_t t : mPatternThresholds) {
    std::size_t disagree = 0;
    for (const auto& [value, black] : samples)
      if ((value < t && !black) || (value >= t && black)) ++disagree;
    const float ratio = float(samples.size() - disagree) / float(samples.size());
    best = any ? std::max(best, ratio) : ratio;
    any = true;
  }
  // Strictly more than 0.6: of 625 samples 375 in agreement fail and 376 pass.
  return any && best > 0.6f;
}

}  // namespace ZEBSDK
