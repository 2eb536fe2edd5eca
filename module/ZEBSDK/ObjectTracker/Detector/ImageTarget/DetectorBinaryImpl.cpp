/*
 * Finds picture targets in a grey frame and derives each one's pose from a homography. Descriptors
 * of the registered targets share one index, where a train identifier tells whose they are. For
 * each frame, detect() extracts corners, drops those near points already tracked, matches the rest
 * against the index, lets the matches vote for targets and fits a homography for those with the
 * most votes. Settings and camera take effect through applySettings(), and the index has to be
 * trained after the last addTarget() and before detect(). Buffers are members reused from frame to
 * frame, so one instance serves one detection at a time.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/PoseFromHomography.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/Profiler.h"

namespace ZEBSDK {

// Shared by all detectors of the process, so two of them never take the same picture number.
std::atomic<std::int32_t> DetectorBinaryImpl::debugImageCounter{0};

namespace {

// Messages of this layer are composed for the caller and written nowhere.
void compose(const char* text) { (void)std::string(text); }

}  // namespace

namespace {

// RANSAC budget of one frame's detection, per candidate target.
constexpr std::uint64_t kFrameRansacMinIterations = 100;
constexpr std::uint64_t kFrameRansacMaxIterations = 300;
// The pool limits go with poolCount, which detect() derives for each target from its number of
// correspondences.
constexpr std::uint64_t kFramePoolMinIterations = 50;
constexpr std::uint64_t kFramePoolMaxIterations = 200;

}  // namespace

// Without a camera this sets up the RANSAC only; the tracked mask and the extractor need another
// applySettings() once the camera is set.
DetectorBinaryImpl::DetectorBinaryImpl() { applySettings(); }

DetectorBinaryImpl::~DetectorBinaryImpl() = default;

// Carries the settings over to the parts that use them. A homographyMethod other than 0 or 1
// leaves the method as it was. The error threshold and minimum iterations written here are
// replaced by detect() before it fits anything.
void DetectorBinaryImpl::applySettings() {
  if (mSettings.homographyMethod == 0) mRansacSettings.method = 0;
  if (mSettings.homographyMethod == 1) mRansacSettings.method = 1;
  mRansacSettings.normalizationEnabled = mSettings.homographyNormalizationEnabled;
  mRansacSettings.errorThreshold = mSettings.homographyErrThreshold;
  mRansacSettings.minIterations = static_cast<std::uint64_t>(mSettings.homographyMinIter);
  mRansac.settings = mRansacSettings;
  if (!mCamera) return;
  const std::int32_t w = mCamera->width, h = mCamera->height;
  if (mTrackedMask.width() != w || mTrackedMask.height() != h)
    mTrackedMask = ZEBVision::GrayImage(std::max(w, 0), std::max(h, 0));
  // detect() relies on a mask that is zero between frames: any byte left set would hide corners
  // there for good.
  if (!mTrackedMask.empty())
    for (std::int32_t y = 0; y < mTrackedMask.height(); ++y)
      std::memset(mTrackedMask.row(y), 0, static_cast<std::size_t>(mTrackedMask.width()));
  if (w > 0 && h > 0) makeExtractor(w, h);
}

// Replaces the extractor together with its corner list, so it must not run while detect() still
// reads corners through a pointer into the old one.
void DetectorBinaryImpl::makeExtractor(std::int32_t width, std::int32_t height) {
  mExtractor = std::make_unique<ZEBVision::MultiScaleCornerExtractor>();
  mExtractor->numThreads = std::max<std::int32_t>(mSettings.threads, 1);
  mExtractor->gridCols = mSettings.fastGridBinSize[0];
  mExtractor->gridRows = mSettings.fastGridBinSize[1];
  mExtractor->expectedCorners = mSettings.fastExpectedRawCorners;
  mExtractor->minCornerDistance = static_cast<std::int8_t>(
      static_cast<std::uint8_t>(mSettings.minDistanceBetweenCorners & 0xFF));
  // The comparison is unsigned, so negative grid settings are raised to 0 first; otherwise they
  // would turn into huge products. Too low a number is no error, and the extractor is configured
  // all the same.
  if (mSettings.fastExpectedRawCorners <
      static_cast<std::uint64_t>(std::max(mExtractor->gridCols, 0)) *
          static_cast<std::uint64_t>(std::max(mExtractor->gridRows, 0)))
    compose("The expected number of corners is fewer than the number of grid bins");
  const std::int32_t size[2] = {width, height};
  const std::int32_t margin[2] = {0, 0};
  mExtractor->configureGrid(size, margin);
}

// Registers the target and adds its descriptors to the shared index. With train false the index is
// left untrained, so that several targets can be added and trainIndex() called once. If training
// fails the target stays registered, and adding it again returns false.
bool DetectorBinaryImpl::addTarget(const std::shared_ptr<ImageTargetDetectableData>& target,
                                   bool train) {
  if (!target) return false;
  const std::string& name = target->mTargetName;
  // A second registration would give the name another target's identifier.
  if (mTargets.count(name) != 0) return false;
  // Identifiers count up from 0 in order of registration. detect() uses them as positions in
  // arrays of mTargets.size() elements, so they must stay without gaps.
  const auto trainId = static_cast<std::uint32_t>(mTargets.size());
  mTargets.emplace(name, Registered{target, trainId});
  // The descriptors must keep the order of mKeypoints: detect() uses the index's keypointIndex to
  // look up the keypoint, and with it the object point, in that list.
  std::vector<ZEBVision::BinaryDescriptor> descriptors;
  descriptors.reserve(target->mKeypoints.size());
  for (const ImageTargetKeypoint& k : target->mKeypoints) descriptors.push_back(k.mDescriptor);
  mIndex.addDescriptors(descriptors, static_cast<int>(trainId));
  return train ? mIndex.train(1) : true;
}

bool DetectorBinaryImpl::trainIndex(int splitMode) {
  // Converted to unsigned, a negative mode would become a very large one.
  if (splitMode < 0) return false;
  return mIndex.train(static_cast<unsigned>(splitMode));
}

// Returns false, with no results, when the frame cannot be searched or yields too few corners or
// matches. True means only that the search ran to its end: a target that was fitted but rejected
// has an entry with inlierCount 0, and one that never got as far as a fit has none. Callers
// therefore have to check both the entry and its inlierCount.
bool DetectorBinaryImpl::detect(const std::unordered_set<std::string>& names,
                                const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                                const TrackerNodeData& tracked) {
  ZEB_PROFILE_BLOCK("detect");
  mResults.clear();
  if (!pyramid || pyramid->mLevels.empty() || pyramid->mLevels[0].empty()) {
    compose("Input image is empty.");
    return false;
  }
  if (mTargets.empty() || names.empty()) {
    compose("No target to detect, thus image target detector does not run.");
    return false;
  }
  const ZEBVision::GrayImage& frame = pyramid->mLevels[0];
  // Corners are undistorted with the camera and masked with its mask, and the
  // grid is laid out once: frames of another size cannot be read correctly.
  if (!mCamera || frame.width() != mCamera->width || frame.height() != mCamera->height) {
    compose("The frame size differs from the camera's.");
    return false;
  }

  // Points either into the extractor or at mKept; the queryIndex of each match counts in this
  // list, so it must not change before the end of the call.
  const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>* keptCorners = nullptr;
  {
    ZEB_PROFILE_BLOCK("FAST Corner Detection");
    if (!mExtractor) makeExtractor(frame.width(), frame.height());
    // A failed extraction would leave the previous frame's corners.
    if (!mExtractor->extract(frame, 1, false, nullptr, pyramid->mDownSamplingFactor)) {
      compose("Corner extraction failed.");
      return false;
    }

    // The tracked points' windows are marked on the blank tracked mask for
    // this frame and cleared after it (also when this step throws): a copy
    // of the mask per frame was a frame's worth of memory traffic.
    const bool anyTracked = std::any_of(
        tracked.results.begin(), tracked.results.end(),
        [](const auto& r) { return r.second.status > 1 && !pointsOf(r.second.points).empty(); });
    struct Unmark {
      ZEBVision::GrayImage* mask;
      const TrackerNodeData& tracked;
      ~Unmark() {
        // Clearing goes by the same points as marking, so overlapping windows need no care: all of
        // them end at 0.
        if (mask) markTrackedPoints(*mask, tracked, 0);
      }
    } unmark{nullptr, tracked};
    if (anyTracked) {
      // Set before the marking starts, so that an exception halfway through still clears the
      // windows already written.
      unmark.mask = &mTrackedMask;
      markTrackedPoints(mTrackedMask, tracked);
    }
    // Without tracked points every corner is kept and read where it is (a
    // copy of each was 3 % of a detection); otherwise the unmasked ones are
    // assigned over the last frame's records, reusing their descriptor
    // storage.
    keptCorners = &mExtractor->corners;
    if (anyTracked) {
      std::size_t kept = 0;
      for (const auto& corner : mExtractor->corners) {
        const auto x = static_cast<std::int32_t>(corner.position.x());
        const auto y = static_cast<std::int32_t>(corner.position.y());
        const bool inside =
            x >= 0 && y >= 0 && x < mTrackedMask.width() && y < mTrackedMask.height();
        // A corner outside the mask cannot be looked up and is kept.
        if (inside && mTrackedMask(x, y)[0] != 0) continue;
        if (kept < mKept.size())
          mKept[kept] = corner;
        else
          mKept.push_back(corner);
        ++kept;
      }
      // Cuts off what a frame with more corners left behind: after 500 kept corners and now 420,
      // the last 80 records are old ones.
      mKept.resize(kept);
      keptCorners = &mKept;
    }
    // The same setting guards three stages, the last more strictly. With a value of 20, 20 corners
    // and 20 matches are enough to go on, but a pose needs at least 21 inliers.
    if (keptCorners->size() < mSettings.minInlierForGoodDetect) {
      compose("Query corner points is very small number {}");
      return false;
    }
    // One descriptor per corner, in the order of keptCorners, which is what lets queryIndex lead
    // back to the corner. Each corner must have at least one descriptor, since front() is taken
    // unchecked.
    mQueryDescriptors.clear();
    for (const auto& corner : *keptCorners) mQueryDescriptors.push_back(corner.descriptors.front());
  }

  {
    // The query slots go back to the pool also when taking or matching them
    // throws (no memory, also on a worker): they would be lost to it for good.
    struct ReleaseQueries {
      ZEBVision::DescriptorIndex& index;
      std::vector<ZEBVision::BinaryMatchable*>& queries;
      ~ReleaseQueries() {
        try {
          index.releaseMatchables(queries);
        } catch (...) {  // no memory to list them free: those left are lost
        }
        // The slots belong to the index, so the pointers must not outlive their release.
        queries.clear();
      }
    } release{mIndex, mQueryMatchables};
    {
      ZEB_PROFILE_BLOCK("Binary Tree - set query");
      mQueryMatchables.clear();
      mQueryMatchables.reserve(mQueryDescriptors.size());
      mIndex.makeQuery(mQueryDescriptors, mQueryMatchables);
    }
    {
      // After a failed match the list is emptied, or the votes would be counted from the last
      // frame's matches.
      ZEB_PROFILE_BLOCK("Binary Tree - match");
      // Written over the last frame's records, whose lists are reused.
      if (!mIndex.match(mQueryMatchables, mMatches, mSettings.descriptorMinDist,
                        std::max<std::uint8_t>(mSettings.threads, 1)))
        mMatches.clear();
    }
  }
  compose("Matched Corners : {}");
  if (mMatches.size() < mSettings.minInlierForGoodDetect) {
    compose("Match inliers is very small number {}");
    return false;
  }

  // The fit compares points that undistort() has freed from the focal length, so the threshold in
  // pixels is divided by it: 3 pixels at a focal length of 500 become 0.006. The x focal length
  // stands for both axes.
  const double threshold = mSettings.homographyErrThreshold * mCamera->inverseFocal.x();
  mRansacSettings.errorThreshold = threshold;
  // The per-frame budget replaces the configured minimum: detection must
  // stay bounded per frame whatever "Detect.ImageTarget.HomographyMinIter" says.
  mRansacSettings.minIterations = kFrameRansacMinIterations;
  mRansacSettings.maxIterations = kFrameRansacMaxIterations;
  mRansacSettings.poolMinIterations = kFramePoolMinIterations;
  mRansacSettings.poolMaxIterations = kFramePoolMaxIterations;
  mRansac.settings = mRansacSettings;

  // Votes per train identifier, counted once over the matches.
  const std::vector<ZEBVision::PairMatchedIndex>& pairs = mIndex.pairMatchedIndex;
  std::vector<std::uint64_t> counts(mTargets.size(), 0);
  // Each reference of a match is a vote, so one match can support several targets or one target
  // repeatedly: references to targets 0, 0 and 2 give two votes to the first and one to the last.
  for (const auto& match : mMatches)
    for (const std::uint64_t r : match.referenceIndices)
      if (r < pairs.size() && pairs[r].trainId < counts.size()) ++counts[pairs[r].trainId];
  // One slot per train identifier. Targets that were not requested keep 0 votes and an empty name,
  // and the vote minimum below ends the loop before it reaches them.
  std::vector<std::pair<std::uint64_t, std::string>> votes(mTargets.size(), {0, std::string()});
  std::size_t requested = 0;
  for (const std::string& name : names) {
    // Unknown names use up the limit too, and as the set is unordered, which names fall beyond it
    // is not defined.
    if (requested++ >= kMaxRequestedTargets) break;
    const auto found = mTargets.find(name);
    if (found == mTargets.end()) continue;
    votes[found->second.trainId] = {counts[found->second.trainId], name};
  }
  // Most votes first; equal counts are ordered by name, so the order does not depend on that of
  // the set.
  std::sort(votes.begin(), votes.end(), std::greater<>());

  std::int32_t tried = 0;
  for (const auto& [count, name] : votes) {
    // The votes are sorted, so no later target can have enough either.
    if (count <= static_cast<std::uint64_t>(kMinCandidateVotes)) break;
    // Lets kMaxCandidates + 1 targets through: with a limit of 2, the third is still tried and the
    // fourth ends the loop.
    if (++tried > kMaxCandidates + 1) break;
    const auto found = mTargets.find(name);
    if (found == mTargets.end()) continue;
    const ImageTargetDetectableData& target = *found->second.target;
    const std::uint32_t trainId = found->second.trainId;

    mCorrespondences.clear();
    {
      ZEB_PROFILE_BLOCK("Compute Homography");
      for (std::size_t m = 0; m < mMatches.size(); ++m) {
        const ZEBVision::DescriptorMatch& match = mMatches[m];
        // Indices from the matcher are checked against the lists they point into before use, here
        // and in the two checks below.
        if (match.queryIndex >= keptCorners->size()) continue;
        for (const std::uint64_t r : match.referenceIndices) {
          if (r >= pairs.size() || pairs[r].trainId != trainId) continue;
          if (pairs[r].keypointIndex >= target.mKeypoints.size()) continue;
          // The pose is fitted to detectionPosition, whereas the tracked mask and the debug
          // picture go by position.
          const Eigen::Vector2d& pixel = (*keptCorners)[match.queryIndex].detectionPosition;
          TargetCorrespondence c;
          c.targetPoint = target.mKeypoints[pairs[r].keypointIndex].mObjectPoint;
          c.imagePoint = mCamera->undistort(pixel.x(), pixel.y());
          c.distance = match.distance;
          // Remembers the match, because the sort below destroys the order in which the pairs were
          // collected.
          c.matchIndex = m;
          mCorrespondences.push_back(c);
        }
      }
    }
    // A homography has eight degrees of freedom and each pair fixes two, so fewer than four pairs
    // cannot determine it. The target then gets no entry in the results.
    if (mCorrespondences.size() <= 3) continue;
    // Closest descriptors first. The inlier indices of the fit refer to this order, so the list
    // must stay as it is until the debug picture is written.
    std::sort(mCorrespondences.begin(), mCorrespondences.end(),
              [](const TargetCorrespondence& a, const TargetCorrespondence& b) {
                return a.distance < b.distance;
              });
    // From target plane to image: poseFromHomography() is given the matrix in this direction, and
    // swapping src and dst would hand it the inverse.
    ZEBVision::HomographyData data;
    data.src.reserve(mCorrespondences.size());
    data.dst.reserve(mCorrespondences.size());
    for (const auto& c : mCorrespondences) {
      data.src.push_back(c.targetPoint);
      data.dst.push_back(c.imagePoint);
    }
    // One pool for every full 30 pairs and one more: 29 pairs give 1, 30 give 2 and 95 give 4. The
    // settings have to be assigned to mRansac again, as it works on its own copy.
    mRansacSettings.poolCount = mCorrespondences.size() / 30 + 1;
    mRansac.settings = mRansacSettings;
    const bool fitted = mRansac.estimateHomographyRansac(data);
    const std::uint64_t inliers = mRansac.result.residuals.inliers.size();

    ZEB_PROFILE_BLOCK("Pose Estimation");
    // Creates the entry before the outcome is known, so a rejected fit is reported too.
    ImageDetectionResult& entry = mResults[name];
    entry.name = name;
    entry.pose = ZEBVision::SE3<double>::identity();
    if (fitted && inliers > mSettings.minInlierForGoodDetect) {
      poseFromHomography(mRansac.result.homography, entry.pose);
      entry.homography = mRansac.result.homography;
      entry.rmse = mRansac.result.residuals.error;
      entry.inlierCount = inliers;
      if (mSettings.writeImageEnabled) {
        std::vector<ZEBVision::DescriptorMatch> inlierMatches;
        inlierMatches.reserve(inliers);
        // Two steps lead back from an inlier to its match: position in the sorted pairs, then the
        // matchIndex stored there.
        for (const std::size_t i : mRansac.result.residuals.inliers)
          inlierMatches.push_back(mMatches[mCorrespondences[i].matchIndex]);
        writeDetectionImage(target, frame, *keptCorners, true, entry.pose, inlierMatches);
      }
    } else {
      // A rejected target keeps the identity pose set above and reports the threshold itself as
      // its error; inlierCount 0 is what marks it as not found.
      entry.homography.setZero();
      entry.rmse = threshold;
      entry.inlierCount = 0;
    }
  }
  return true;
}

// Writes value into a square window around the first position of every tracked point. detect()
// calls it twice per frame, to mark and to clear, and both calls must see the same points or marks
// would remain.
void DetectorBinaryImpl::markTrackedPoints(ZEBVision::GrayImage& mask,
                                           const TrackerNodeData& tracked, std::uint8_t value) {
  const std::int32_t half = kMaskWindow / 2;
  for (const auto& [name, result] : tracked.results) {
    // The same condition as in detect()'s test for tracked points; the two have to change
    // together.
    if (result.status <= 1) continue;
    for (const auto& [id, state] : pointsOf(result.points)) {
      // Adding 0.5 before the cut rounds to the nearest pixel: 10.6 becomes 11.
      const std::int32_t cx = static_cast<std::int32_t>(state.positions[0][0] + 0.5);
      const std::int32_t cy = static_cast<std::int32_t>(state.positions[0][1] + 0.5);
      // A window that would cross the border is left out whole, not clipped, which also keeps the
      // writes below inside the mask. Rows span 2 * half + 1 and columns kMaskWindow, which agree
      // only for an odd window: 5 gives 5 by 5, but 6 gives 7 rows of 6.
      if (cx - half < 0 || cy - half < 0 || cx + half >= mask.width() || cy + half >= mask.height())
        continue;
      for (std::int32_t y = cy - half; y <= cy + half; ++y)
        std::memset(mask.row(y) + (cx - half), value, static_cast<std::size_t>(kMaskWindow));
    }
  }
}

// Copies the top 360 rows and fills the lower 120 with black. Nothing is shifted or scaled, so
// corner positions and projected points still fit the padded picture.
ZEBVision::GrayImage DetectorBinaryImpl::padTo640x480(const ZEBVision::GrayImage& frameImage) {
  ZEBVision::GrayImage out(640, 480);
  for (std::int32_t y = 0; y < 480; ++y) {
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(out.row(y));
    if (y < 360 && y < frameImage.height())
      std::memcpy(row, frameImage.row(y),
                  static_cast<std::size_t>(std::min(640, frameImage.width())));
    else
      std::memset(row, 0, 640);
  }
  return out;
}

// Puts the frame on the left and the target picture on the right and joins each match by a line.
// Both must have the same size. On false, out is empty, which is how writeDetectionImage() notices
// it.
bool DetectorBinaryImpl::composeMatchImage(
    const ZEBVision::GrayImage& frameImage, const ZEBVision::GrayImage& targetImage,
    const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>& corners,
    const std::vector<ImageTargetKeypoint>& keypoints,
    const std::vector<ZEBVision::DescriptorMatch>& matches, ZEBVision::RGBImage& out) const {
  out = ZEBVision::RGBImage();
  if (frameImage.width() != targetImage.width() || frameImage.height() != targetImage.height()) {
    compose("input images should be same size.");
    return false;
  }
  const std::int32_t w = frameImage.width(), h = frameImage.height();
  if (frameImage.empty()) return false;
  ZEBVision::GrayImage joined(2 * w, h);
  for (std::int32_t y = 0; y < h; ++y) {
    std::memcpy(joined.row(y), frameImage.row(y), static_cast<std::size_t>(w));
    std::memcpy(joined.row(y) + w, targetImage.row(y), static_cast<std::size_t>(w));
  }
  out = ZEBVision::convertGrayToRGB(joined);
  const ZEBVision::RGBPixel lineColour{{192, 192, 192}};
  const ZEBVision::RGBPixel circleColour{{0, 255, 255}};
  const auto& pairs = mIndex.pairMatchedIndex;
  for (const auto& match : matches) {
    if (match.referenceIndices.empty() || match.queryIndex >= corners.size()) continue;
    // A match is drawn once, to the first of its references.
    const std::uint64_t r = match.referenceIndices.front();
    if (r >= pairs.size() || pairs[r].keypointIndex >= keypoints.size()) continue;
    const Eigen::Vector2d& kp = keypoints[pairs[r].keypointIndex].mImagePoint;
    const Eigen::Vector2d& cp = corners[match.queryIndex].position;
    // The target picture starts at column w of the joined one: with w = 640, a keypoint at x = 100
    // is drawn at 740.
    const ZEBVision::ImagePoint a{static_cast<std::int32_t>(kp.x()) + w,
                                  static_cast<std::int32_t>(kp.y())};
    const ZEBVision::ImagePoint b{static_cast<std::int32_t>(cp.x()),
                                  static_cast<std::int32_t>(cp.y())};
    ZEBVision::drawLine(out, a, b, lineColour, 1, false);
    ZEBVision::drawCircle(out, a, circleColour, 2, 1);
    ZEBVision::drawCircle(out, b, circleColour, 2, 1);
  }
  return true;
}

void DetectorBinaryImpl::writeDetectionImage(
    const ImageTargetDetectableData& target, const ZEBVision::GrayImage& frameImage,
    const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>& corners, bool drawPose,
    const ZEBVision::SE3<double>& pose,
    const std::vector<ZEBVision::DescriptorMatch>& inlierMatches) {
  // A 640 x 360 frame is padded so that it can stand beside a 640 x 480 target picture, as
  // composeMatchImage() takes equal sizes only.
  const ZEBVision::GrayImage left = frameImage.width() == 640 && frameImage.height() == 360
                                        ? padTo640x480(frameImage)
                                        : frameImage;
  // Lets targetImage be a reference in both cases, without copying the picture. With the empty one
  // the sizes differ, so nothing is composed or written.
  static const ZEBVision::GrayImage kNoImage;
  const ZEBVision::GrayImage& targetImage = target.mImages.empty() ? kNoImage : target.mImages[0];
  ZEBVision::RGBImage composite;
  composeMatchImage(left, targetImage, corners, target.mKeypoints, inlierMatches, composite);
  if (drawPose && mCamera && !composite.empty()) {
    // The frame begins at the composite's column 0, so pixels projected with the camera land on it
    // without an offset.
    ZEBVision::drawAxes(*mCamera, pose, composite, 1, 0.1);
    const Eigen::Vector2d& L = target.mTargetLeftTopObjPoint;
    const Eigen::Vector2d& R = target.mTargetRightBottomObjPoint;
    // The corners of the target's rectangle in its own plane, z = 0; the pose takes them into the
    // camera's frame before projection, and those that do not project are skipped.
    const Eigen::Vector3d cornersOnPlane[4] = {
        {L.x(), L.y(), 0.0}, {R.x(), L.y(), 0.0}, {R.x(), R.y(), 0.0}, {L.x(), R.y(), 0.0}};
    for (const Eigen::Vector3d& c : cornersOnPlane) {
      Eigen::Vector2i pixel;
      if (mCamera->projectToPixel(pose * c, pixel, true))
        ZEBVision::drawPoint(composite, {pixel.x(), pixel.y()}, ZEBVision::RGBPixel{{255, 0, 0}},
                             1);
    }
  }
  char name[50];
  // Number 7 gives detected_image_00007.png. The number is used up even when there is no composite
  // to write, so the sequence can have gaps.
  std::snprintf(name, sizeof(name), "detected_image_%05d.png", debugImageCounter.fetch_add(1));
  if (!composite.empty())
    ZEBVision::writeImageByExtension(composite, mSettings.debugOutputPath / name, false, 95);
}

}  // namespace ZEBSDK
