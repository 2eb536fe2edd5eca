/*
 * Recovers a lost camera pose from the newest frame: its corners become descriptor keypoints,
 * their votes choose one stored keyframe, and PnP runs on the matches with that keyframe's
 * observations. process() wraps each attempt in a catch-all, relocalizeByCoarseToFineMethod() runs
 * the gates and detects the keypoints, and relocalizeFromKeypoints() does the rest. Map data is
 * copied into entries under the map lock, so the slow steps after it need no map. Those steps are
 * joined by indices: a match names a keypoint and an entry, an inlier names a position in the
 * matched points. initialize() has to run once the camera is set, or the RANSAC threshold is not
 * derived from it.
 */
#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "ZEBSDK/Records/TargetFrameState.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBSDK::SLAM {

RelocalizerNode::CornerDetector::CornerDetector(std::uint64_t expectedCorners,
                                                std::int32_t gridColumns, std::int32_t gridRows,
                                                std::uint8_t minCornerDistance)
    : mExtractor(std::make_unique<ZEBVision::MultiScaleCornerExtractor>()) {
  mExtractor->gridCols = gridColumns;
  mExtractor->gridRows = gridRows;
  mExtractor->expectedCorners = expectedCorners;
  mExtractor->minCornerDistance = static_cast<std::int8_t>(minCornerDistance);
}

const std::vector<ZEBVision::MultiScaleCornerExtractor::Corner>&
RelocalizerNode::CornerDetector::run(const ZEBVision::GrayImagePyramid& pyramid,
                                     std::uint8_t levels) {
  const ZEBVision::GrayImage& image = pyramid.getImage(0);
  // mNone is never filled, so the reference returned for an empty image or a failed extraction
  // stays valid and empty for as long as the detector lives.
  if (image.empty()) return mNone;
  // The extractor refuses frames of another size than its grid's, which
  // would end relocalisation for good after a change of camera mode.
  if (!mGridReady || image.width() != mExtractor->occupancyMask.width() ||
      image.height() != mExtractor->occupancyMask.height()) {
    const std::int32_t size[2] = {image.width(), image.height()};
    const std::int32_t margin[2] = {0, 0};
    mExtractor->configureGrid(size, margin);
    // Set only after configureGrid() returns: if the first layout throws, the next frame tries it
    // again.
    mGridReady = true;
  }
  // A failed extraction leaves the last frame's corners in the extractor.
  if (!mExtractor->extract(image, levels, false, nullptr, pyramid.getDownSamplingFactor()))
    return mNone;
  // This is the extractor's own list, not a copy, so a caller that needs the corners beyond the
  // next run has to copy them.
  return mExtractor->corners;
}

RelocalizerNode::RelocalizerNode(const std::string& name, bool runOnBackground,
                                 const SLAMNodeParameters& parameters)
    : ProcessNode<SLAMFrameState>(name, runOnBackground) {
  mParameters.copyValuesFrom(parameters);
}

// Called here because the base destructor runs only after this class's members and its process()
// override are gone.
RelocalizerNode::~RelocalizerNode() { stop(); }

void RelocalizerNode::initialize() {
  mLastMessage = "SLAM Relocalizer is initializing.";
  const CameraModel* camera = mFrameState ? mFrameState->mCamera.get() : nullptr;
  if (camera != nullptr) {
    // Dividing by fx turns pixels into units of the normalised image plane: 3.5 px at fx = 600
    // gives about 0.00583. Only fx is used, so the limit is exact in pixels only along x.
    const double threshold = mInlierThresholdPixel / camera->focal.x();
    // An fx of zero gives infinity or NaN and a negative one a negative limit; in these cases the
    // estimator keeps the threshold it had.
    if (std::isfinite(threshold) && threshold > 0.0) mPnPRansac.inlierThreshold = threshold;
  }
  mPnPRansac.maxIterations = mRansacMaxIterations;
  mPnPRansac.refineBest = mRefinePose;
}

void RelocalizerNode::process() {
  try {
    mLastMessage = "SLAM Relocalizer is running.";
    ZEB_PROFILE_BLOCK("Relocalize");
    if (mFrameState == nullptr) return;
    relocalizeByCoarseToFineMethod(mFrameState->mMaps);
  } catch (...) {  // the attempt is abandoned; the next frame tries again
    reportCurrentException();
  }
}

void RelocalizerNode::relocalizeByCoarseToFineMethod(
    std::map<std::string, std::shared_ptr<Map>>& maps) {
  SLAMFrameState& state = *mFrameState;
  // This return and the next two leave the message at the "running" text set by process().
  if (state.mTracked.load()) return;
  if (state.mInputFrames.lockedSize() == 0) return;
  {
    // The mapper creates the tree under this lock.
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    // Only an early exit. The lock is released at the end of this scope, so queryKeyframeIndex()
    // tests the tree again under the lock taken for the query.
    if (state.mKeyframeIndex.isEmpty()) return;
  }
  ZEB_PROFILE_BLOCK("relocalizeByCoarseToFineMethod");
  SLAMFrameData frame;
  // The id in this copy goes with the attempt to the stored result, so frames that arrive during
  // detection or RANSAC do not change which frame the pose belongs to.
  if (!copyNewestFrame(state, frame)) return;
  if (!state.mCamera) {
    mLastMessage = "SLAM Relocalizer has no camera.";
    return;
  }

  std::vector<Keyframe::Keypoint> keypoints;
  {
    ZEB_PROFILE_BLOCK("FeatureDetection");
    // The detector is made once, so later changes to the corner count, grid or corner distance
    // have no effect on it; mPyramidLevels is passed on every run and does.
    if (!mCornerDetector) {
      // The product is taken in 64 bits. This only sets a message, and the detector is made all
      // the same; the defaults, 1000 corners for 2 x 2 = 4 bins, do not trigger it.
      if (mExpectedCorners <
          static_cast<std::uint64_t>(mGridColumns) * static_cast<std::uint64_t>(mGridRows))
        mLastMessage = "The expected number of corners is fewer than the number of grid bins";
      mCornerDetector = std::make_unique<CornerDetector>(mExpectedCorners, mGridColumns, mGridRows,
                                                         mMinCornerDistance);
    }
    if (frame.mImagePyramid) {
      ZEB_PROFILE_BLOCK("run");
      const auto& corners = mCornerDetector->run(*frame.mImagePyramid, mPyramidLevels);
      keypoints.reserve(corners.size());
      for (const auto& corner : corners) {
        Keyframe::Keypoint& k = keypoints.emplace_back();
        k.mPosition = corner.position;
        k.mScore = static_cast<double>(corner.score);
        k.mFromKnownPoint = 0;
        k.mDescriptors.assign(corner.descriptors.begin(), corner.descriptors.end());
      }
    }
    // A frame without a pyramid also ends here, since it adds no keypoints.
    if (keypoints.empty()) {
      mLastMessage = "No corners are found.";
      return;
    }
  }
  relocalizeFromKeypoints(maps, frame.mFrameId, keypoints);
}

bool RelocalizerNode::relocalizeFromKeypoints(std::map<std::string, std::shared_ptr<Map>>& maps,
                                              const TaggedId& frameId,
                                              const std::vector<Keyframe::Keypoint>& keypoints) {
  SLAMFrameState& state = *mFrameState;
  // Tested again because this method is public and can be called directly with ready keypoints.
  if (!state.mCamera) {
    mLastMessage = "SLAM Relocalizer has no camera.";
    return false;
  }
  std::shared_ptr<Map> map;
  std::string mapName;
  std::vector<RelocalizationEntry> entries;
  {
    ZEB_PROFILE_BLOCK("FeatureQuery");
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    const std::vector<KeyframeVote> votes =
        queryKeyframeIndex(state.mKeyframeIndex, keypoints, mMaxDescriptorDistance);
    if (votes.empty()) {
      mLastMessage = "No close keyframes are found.";
      return false;
    }
    const std::uint64_t chosen = votes[chooseKeyframe(votes)].identifier;
    // The index numbers keyframes in unsigned 64 bits and TaggedId in signed; a larger number
    // would turn negative in the cast below.
    if (chosen > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    const TaggedId keyframeId{static_cast<std::int64_t>(chosen), 0};

    // Copied under the lock: the keyframe creator and bundle adjustment
    // change these tables, and matching and RANSAC take too long to stall
    // tracking for.
    for (const auto& [name, candidate] : maps) {
      if (candidate && candidate->findKeyframe(keyframeId) != nullptr) {
        map = candidate;
        break;
      }
    }
    // The index may name a keyframe that none of the maps holds; the attempt then ends without
    // trying the next best vote.
    if (!map) return false;
    mapName = map->mName;
    const IdSet& observationIds = map->observationsOfKeyframe(keyframeId);
    entries.reserve(observationIds.size());
    for (const TaggedId& observationId : observationIds) {
      const Observation* observation = map->findObservation(observationId);
      if (observation == nullptr) continue;
      RelocalizationEntry& entry = entries.emplace_back();
      entry.mMapPointId = observation->mMapPointId;
      entry.mDescriptors = observation->mDescriptors;
      // An entry whose point is gone stays in the list with mHasPoint false, so it can still win a
      // match.
      if (const MapPoint* point = map->findMapPoint(observation->mMapPointId)) {
        entry.mHasPoint = true;
        entry.mPosition = point->mPosition;
      }
    }
  }

  std::vector<RelocalizationMatch> matches;
  {
    ZEB_PROFILE_BLOCK("FeatureMatching");
    matches = matchObservations(keypoints, entries);
  }

  ZEB_PROFILE_BLOCK("PnP");
  if (matches.size() < mMinMatches) {
    mLastMessage = "Not enough feature matches to perform the pose estimation.";
    return false;
  }
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> observations;
  points.reserve(matches.size());
  observations.reserve(matches.size());
  for (const RelocalizationMatch& match : matches) {
    const RelocalizationEntry& entry = entries[match.mEntryIndex];
    // One match to an entry without a point ends the whole attempt, even if the others would be
    // enough for a pose.
    if (!entry.mHasPoint) return false;
    points.push_back(entry.mPosition);
    observations.push_back(state.mCamera->undistort(keypoints[match.mKeypointIndex].mPosition));
  }
  if (!mPnPRansac.estimate(points, observations)) return false;
  // Has to follow a successful estimate(), which leaves the pose and the inlier indices read here;
  // those indices refer to points, not to entries.
  const std::size_t supported =
      inliersInFront(mPnPRansac.bestPose, points, mPnPRansac.bestEvaluation.inliers);
  // With the default of 30, 45 inliers of which 16 lie behind the camera leave 29 and are refused;
  // 15 behind leave 30 and pass.
  if (supported < mMinInliers) {
    mLastMessage =
        fmt::format("The pose found has too few inliers in front of the camera ({} of {} matches).",
                    supported, matches.size());
    return false;
  }

  TrackResult result;
  result.mName = mapName;
  result.mFrameId = frameId;
  result.mPose = mPnPRansac.bestPose;
  // result is moved from here, so the message below uses mapName and frameId instead of its
  // fields.
  state.mRelocalizationResults.store(frameId, std::move(result));
  mLastMessage =
      fmt::format("SLAM Relocalizer found frame {} in map {} ({} of {} inliers).", frameId.value,
                  mapName, mPnPRansac.bestEvaluation.inliers.size(), matches.size());
  return true;
}

std::size_t RelocalizerNode::inliersInFront(const ZEBVision::SE3d& pose,
                                            const std::vector<Eigen::Vector3d>& points,
                                            const std::vector<std::size_t>& inliers) {
  std::size_t count = 0;
  // The pose takes map points into camera coordinates, where z is the depth; a point at depth
  // exactly 0 does not count.
  for (const std::size_t i : inliers)
    if (i < points.size() && (pose * points[i]).z() > 0.0) ++count;
  return count;
}

std::vector<KeyframeVote> RelocalizerNode::queryKeyframeIndex(
    const KeyframeIndex& index, const std::vector<Keyframe::Keypoint>& keypoints,
    std::uint8_t maxDistance) {
  if (!index.mTree) return {};
  // Owns the query objects while the list below holds raw pointers to them; both go when the
  // function returns.
  std::vector<std::unique_ptr<KeyframeIndex::Matchable>> owned;
  srrg_hbst::BinaryTree::MatchableList queries;
  std::uint64_t number = 0;
  for (const Keyframe::Keypoint& keypoint : keypoints)
    for (const Descriptor& descriptor : keypoint.mDescriptors) {
      // The number runs on across keypoints, so each descriptor gets its own: keypoints with one
      // and two descriptors give 0, then 1 and 2.
      owned.push_back(std::make_unique<KeyframeIndex::Matchable>(descriptor, 0, number++));
      queries.push_back(owned.back().get());
    }
  return index.mTree->scorePerIdentifier(queries, true, maxDistance);
}

std::size_t RelocalizerNode::chooseKeyframe(const std::vector<KeyframeVote>& votes) {
  // The list is ordered by score, not by votes, so it has to be scanned. An empty list also gives
  // 0, which is no valid position, so callers test for emptiness first.
  std::size_t best = 0;
  for (std::size_t i = 1; i < votes.size(); ++i)
    if (votes[i].votes > votes[best].votes) best = i;
  return best;
}

namespace {

// Bit counts of the 32 bytes of v, per byte (a nibble table).
inline __m256i popcountBytes(__m256i v) {
  // The 16 counts appear twice because the byte shuffle looks up within each 128-bit lane
  // separately.
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2,
                                         1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  // The shift works on 16-bit units and drags in bits of the neighbouring byte, which the mask
  // removes. For the byte 0xB7 the nibbles 7 and B count 3 each, giving 6.
  return _mm256_add_epi8(
      _mm256_shuffle_epi8(table, _mm256_and_si256(v, low)),
      _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
}

// Distances from `a` to the four descriptors at b, as four dwords.
inline __m128i hammingDistances4(__m256i a, const Descriptor* b) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i s[4];
  // The sum against zero adds each group of 8 byte counts into one qword, so s[k] holds four
  // partial distances of at most 64 each.
  for (int k = 0; k < 4; ++k)
    s[k] =
        _mm256_sad_epu8(popcountBytes(_mm256_xor_si256(
                            a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b[k].data())))),
                        zero);
  // Qword sums of descriptors 0 and 1 (2 and 3) in alternate dwords, the
  // two qwords of each lane added, then one descriptor per dword.
  __m256i x = _mm256_or_si256(s[0], _mm256_slli_epi64(s[1], 32));
  __m256i y = _mm256_or_si256(s[2], _mm256_slli_epi64(s[3], 32));
  // 0x4E swaps the two qwords of each lane, so after the addition both hold the lane's sums for
  // the same two descriptors.
  x = _mm256_add_epi32(x, _mm256_shuffle_epi32(x, 0x4E));
  y = _mm256_add_epi32(y, _mm256_shuffle_epi32(y, 0x4E));
  // 0xCC takes the upper qword of each lane from y, so each lane reads descriptors 0, 1, 2, 3;
  // adding the two lanes completes the distances.
  const __m256i xy = _mm256_blend_epi32(x, y, 0xCC);
  return _mm_add_epi32(_mm256_castsi256_si128(xy), _mm256_extracti128_si256(xy, 1));
}

}  // namespace

void RelocalizerNode::hammingDistances(const Descriptor& a, const Descriptor* b, std::size_t n,
                                       std::uint16_t* out) {
  const __m256i query = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.data()));
  std::size_t k = 0;
  // Whole batches of eight only, so nothing is read or written past n: for n = 21 this covers 16
  // and the loop below the last 5.
  for (; k + 8 <= n; k += 8) {
    // Packing to 16 bits loses nothing, as a distance is at most 256, and keeps the order: the
    // first four results go to the low half.
    const __m128i d =
        _mm_packus_epi32(hammingDistances4(query, b + k), hammingDistances4(query, b + k + 4));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), d);
  }
  for (; k < n; ++k) out[k] = static_cast<std::uint16_t>(srrg_hbst::descriptorDistance(a, b[k]));
}

std::vector<RelocalizationMatch> RelocalizerNode::matchObservations(
    const std::vector<Keyframe::Keypoint>& keypoints,
    const std::vector<RelocalizationEntry>& entries) {
  // Entries' descriptors by slot: slot s holds every entry's s-th
  // descriptor, so that one pass over a slot serves all entries, in the
  // order the pairs are tried (keypoint descriptor outer, slot inner).
  const std::size_t m = entries.size();
  std::size_t slots = 0;
  for (const RelocalizationEntry& entry : entries)
    slots = std::max(slots, entry.mDescriptors.size());
  // Laid out slot after slot: with 3 entries, slot 1 of entry 2 is at 1 * 3 + 2 = 5. Unfilled
  // places keep a filler descriptor whose distance means nothing, hence the table of gaps below.
  std::vector<Descriptor> bySlot(slots * m);
  // Added to the distances of slots an entry does not fill: out of reach.
  constexpr std::uint16_t kAbsent = 0x200;
  std::vector<std::uint16_t> absent(slots * m, 0);
  for (std::size_t j = 0; j < m; ++j) {
    const std::vector<Descriptor>& own = entries[j].mDescriptors;
    for (std::size_t s = 0; s < slots; ++s) {
      if (s < own.size())
        bySlot[s * m + j] = own[s];
      else
        absent[s * m + j] = kAbsent;
    }
  }

  // Marks an entry with no pair within reach yet; it lies above every real distance, so the
  // minimum below ignores such entries.
  constexpr std::uint16_t kNone = 0xFFFF;
  static_assert(kMaxMatchDistance < kAbsent);
  std::vector<std::uint16_t> distance(m), candidate(m);
  std::vector<RelocalizationMatch> matches;
  for (std::size_t q = 0; q < keypoints.size(); ++q) {
    // Each entry's distance: its first pair within reach.
    std::fill(distance.begin(), distance.end(), kNone);
    for (const Descriptor& a : keypoints[q].mDescriptors)
      for (std::size_t s = 0; s < slots; ++s) {
        hammingDistances(a, bySlot.data() + s * m, m, candidate.data());
        const std::uint16_t* gap = absent.data() + s * m;
        for (std::size_t j = 0; j < m; ++j) {
          // The OR acts as an addition because distances up to 256 never use the bit of 0x200: a
          // filler at distance 10 becomes 522.
          const std::uint16_t d = static_cast<std::uint16_t>(candidate[j] | gap[j]);
          // Once set, a distance stays, even if a later pair is closer. With pairs at 70 and then
          // 0 the entry keeps 70 and loses to another entry at 60.
          distance[j] = (distance[j] == kNone && d <= kMaxMatchDistance) ? d : distance[j];
        }
      }
    // The closest entry, the first on a tie.
    std::uint16_t best = kNone;
    for (std::size_t j = 0; j < m; ++j) best = std::min(best, distance[j]);
    // Also skips keypoints without descriptors and an empty entry list, where best is still kNone;
    // past this line the search below is sure to find its value.
    if (best > kMaxMatchDistance) continue;
    const std::size_t entry = static_cast<std::size_t>(
        std::find(distance.begin(), distance.end(), best) - distance.begin());
    matches.push_back({q, entry, best});
  }
  return matches;
}

}  // namespace ZEBSDK::SLAM
