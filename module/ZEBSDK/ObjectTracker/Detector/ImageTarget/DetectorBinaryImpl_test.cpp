/*
 * Checks the image-target detector on rendered or textured 640 x 480 frames and on synthetic
 * targets. Most detection tests build targets out of the frame's own descriptors, so the number of
 * matches a target gets is known in advance. They share one cached frame, and set the camera
 * before applySettings and train the index before detect, since the mask and extractor take the
 * camera's size and matching needs a trained index. The remaining tests cover the settings, the
 * tracked-point mask, the debug pictures and the target files on disk.
 */
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

// The focal length of 500 turns a pixel threshold into normalised units: 3 pixels become 3 / 500 =
// 0.006. The principal point is the image centre and the distortion is zero.
std::shared_ptr<CameraModel> camera640x480() {
  return std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);
}

// A textured frame and the level-0 descriptors the detector's extractor finds
// on it (same settings), one per distinct descriptor.
struct FrameCorners {
  std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  std::vector<ZEBVision::BinaryDescriptor> descriptors;
};

// Built on first use and then shared by the tests, which must treat the frame as read-only.
const FrameCorners& frameCorners() {
  static const FrameCorners f = [] {
    FrameCorners out;
    const ZEBVision::GrayImage frame =
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);
    out.pyramid = ZEBVision::makeImagePyramid(frame, 4, 0.5);
    ZEBVision::MultiScaleCornerExtractor extractor;
    // These values have to equal the defaults in DetectorBinarySettings. If they drift apart, the
    // detector finds other corners than the ones collected here, and the exact-match tests lose
    // their votes.
    extractor.gridCols = extractor.gridRows = 2;
    extractor.expectedCorners = 2500;
    extractor.minCornerDistance = 2;
    const std::int32_t size[2] = {640, 480}, margin[2] = {0, 0};
    extractor.configureGrid(size, margin);
    extractor.extract(frame, 1, false, nullptr, 0.5);
    std::set<ZEBVision::BinaryDescriptor> seen;
    std::multiset<ZEBVision::BinaryDescriptor> all;
    for (const auto& c : extractor.corners) all.insert(c.descriptors.front());
    // A descriptor carried by two or more corners is dropped altogether, not reduced to one. A
    // target keypoint made from a kept descriptor therefore has exactly one corner at distance 0,
    // and a target gets as many votes as it has keypoints.
    for (const auto& c : extractor.corners)
      if (all.count(c.descriptors.front()) == 1) out.descriptors.push_back(c.descriptors.front());
    return out;
  }();
  return f;
}

// A target whose `count` keypoints carry frame descriptors from `first` on,
// at random plane points (no homography explains them).
std::shared_ptr<ImageTargetDetectableData> votingTarget(const std::string& name, std::size_t first,
                                                        std::size_t count) {
  auto t = std::make_shared<ImageTargetDetectableData>();
  t->mTargetName = name;
  // Seeding with `first` gives the same points on each run, and different ones to targets that
  // start at different descriptors.
  std::mt19937 rng(static_cast<unsigned>(first));
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  for (std::size_t i = 0; i < count; ++i) {
    ImageTargetKeypoint k;
    k.mObjectPoint = {u(rng), u(rng)};
    k.mLevel = 0;
    // Targets in one index need ranges that do not overlap, or they would compete for the same
    // corners. at() throws when the frame yields fewer than first + count usable descriptors, so a
    // shortage shows up as a failure and not as missing votes.
    k.mDescriptor = frameCorners().descriptors.at(first + i);
    t->mKeypoints.push_back(k);
  }
  return t;
}

std::unique_ptr<DetectorBinaryImpl> exactMatchDetector() {
  auto d = std::make_unique<DetectorBinaryImpl>();
  DetectorBinarySettings s = d->getSettings();
  // The bound is exclusive, so 1 admits distance 0 alone.
  s.descriptorMinDist = 1;  // only identical descriptors match
  s.homographyErrThreshold = 3.0;
  d->setSettings(s);
  d->setCamera(camera640x480());
  d->applySettings();
  return d;
}

TEST(DetectorBinaryImpl, SettingsReachTheRansacAndTheMask) {
  DetectorBinaryImpl d;
  // Nothing has been applied by the test yet: the constructor itself must have passed the defaults
  // on.
  EXPECT_EQ(d.ransac().settings.method, 1);
  EXPECT_EQ(d.ransac().settings.errorThreshold, 4.0);
  EXPECT_EQ(d.ransac().settings.minIterations, 500u);
  EXPECT_FALSE(d.ransac().settings.normalizationEnabled);
  EXPECT_EQ(d.ransac().settings.maxIterations, 5000u);
  DetectorBinarySettings s = d.getSettings();
  // Values other than 0 and 1 are mapped onto them: 2 ends as method 0 and 7 as method 1.
  for (const auto& [method, expected] : {std::pair{0, 0}, {2, 0}, {1, 1}, {7, 1}}) {
    s.homographyMethod = method;
    d.setSettings(s);
    d.applySettings();
    EXPECT_EQ(d.ransac().settings.method, expected) << method;
  }
}

TEST(DetectorBinaryImpl, RegistrationKeepsOneIdentifierPerName) {
  DetectorBinaryImpl d;
  EXPECT_FALSE(d.addTarget(nullptr, false));
  EXPECT_TRUE(d.addTarget(votingTarget("a", 0, 20), false));
  EXPECT_TRUE(d.addTarget(votingTarget("b", 20, 20), false));
  EXPECT_FALSE(d.addTarget(votingTarget("a", 40, 20), false));  // would alias "b"
  ASSERT_TRUE(d.trainIndex(1));
  // 20 + 20 entries: the refused second "a" must not have added its descriptors. Entries 0 and 39
  // are the first of "a" and the last of "b", so they show the ids 0 and 1 in order of
  // registration.
  ASSERT_EQ(d.index().pairMatchedIndex.size(), 40u);
  EXPECT_EQ(d.index().pairMatchedIndex[0].trainId, 0u);
  EXPECT_EQ(d.index().pairMatchedIndex[39].trainId, 1u);
}

TEST(DetectorBinaryImpl, EarlyExitsLeaveNoResults) {
  auto d = exactMatchDetector();
  ASSERT_TRUE(d->addTarget(votingTarget("a", 0, 20), false));
  ASSERT_TRUE(d->trainIndex(1));
  const auto& frame = frameCorners();
  // Fills the results first, so that the first failing call below has an entry to clear.
  ASSERT_TRUE(d->detect({"a"}, frame.pyramid, {}));
  ASSERT_EQ(d->getResults().size(), 1u);

  auto noLevels = std::make_shared<ZEBVision::GrayImagePyramid>();
  // One level of 320 x 240 against a 640 x 480 camera.
  auto small = ZEBVision::makeImagePyramid(ZEBVision::GrayImage(320, 240), 1, 0.5);
  struct Case {
    const char* what;
    std::unordered_set<std::string> names;
    std::shared_ptr<ZEBVision::GrayImagePyramid> pyramid;
  };
  const Case cases[] = {{"no pyramid", {"a"}, nullptr},
                        {"pyramid without levels", {"a"}, noLevels},
                        {"no names", {}, frame.pyramid},
                        {"frame not the camera's size", {"a"}, small}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(d->detect(c.names, c.pyramid, {}));
    EXPECT_TRUE(d->getResults().empty());
  }
  // A name never registered gets no entry.
  EXPECT_TRUE(d->detect({"unknown"}, frame.pyramid, {}));
  // The call still succeeds, because the frame's corners match the registered "a"; asking for an
  // unknown name is not a failure of the detection.
  EXPECT_TRUE(d->getResults().empty());
  DetectorBinaryImpl empty;
  EXPECT_FALSE(empty.detect({"a"}, frame.pyramid, {}));
}

// A failed allocation while the frame's descriptors are matched (on a worker
// of the matching loop) reaches the caller, and the query slots go back to
// the index's pool: lost, they would make it grow with every such frame.
TEST(DetectorBinaryImpl, AFailedMatchGivesTheQuerySlotsBack) {
  auto d = exactMatchDetector();
  ASSERT_TRUE(d->addTarget(votingTarget("a", 0, 20), false));
  ASSERT_TRUE(d->trainIndex(1));
  const auto& frame = frameCorners();
  // An ordinary run before counting lets the lists that keep their capacity grow, so the later
  // runs allocate more alike.
  ASSERT_TRUE(d->detect({"a"}, frame.pyramid, {}));
  const std::uint64_t inUse = d->index().matchablesInUse;
  std::int64_t allocations = 0;
  {
    // A grant of 2^40 is far beyond what one detection allocates, so this run only counts.
    const zebtest::FailingAllocations counting(zebtest::FailingAllocations::Where::ParallelRegions,
                                               std::int64_t{1} << 40);
    ASSERT_TRUE(d->detect({"a"}, frame.pyramid, {}));
    allocations = counting.counted();
  }
  // The last allocations in parallel regions are the matching loop's.
  int failures = 0;
  // Moves the failure through the last four counted allocations: with 10 counted, the grants are
  // 6, 7, 8 and 9. The max keeps the first grant from going negative when fewer than four were
  // counted.
  for (std::int64_t grant = std::max<std::int64_t>(0, allocations - 4); grant < allocations;
       ++grant) {
    {
      const zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::ParallelRegions,
                                                grant);
      try {
        d->detect({"a"}, frame.pyramid, {});
      } catch (const std::bad_alloc&) {
        ++failures;
      }
    }
    // Checked after each attempt, whether it threw or not: the slots in use must be back at the
    // level of a normal detection.
    EXPECT_EQ(d->index().matchablesInUse, inUse) << grant;
  }
  EXPECT_GT(failures, 0);
  // The same detector must still work after the failures.
  ASSERT_TRUE(d->detect({"a"}, frame.pyramid, {}));
  EXPECT_EQ(d->getResults().size(), 1u);
}

TEST(DetectorBinaryImpl, CandidatesNeedMoreThanFifteenVotesAndAtMostSevenAreTried) {
  auto d = exactMatchDetector();
  // "x15" and "x16": 15 and 16 votes. "a" .. "h": 20 votes each, so the
  // seven with the larger names are tried, "a" is not.
  ASSERT_TRUE(d->addTarget(votingTarget("x15", 0, 15), false));
  ASSERT_TRUE(d->addTarget(votingTarget("x16", 15, 16), false));
  // Descriptors 0 to 14 belong to "x15" and 15 to 30 to "x16", so the next free one is 31. Eight
  // targets of 20 then use 31 to 190, which means the frame must supply at least 191 usable
  // descriptors.
  std::size_t next = 31;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
    ASSERT_TRUE(d->addTarget(votingTarget(name, next, 20), false));
    next += 20;
  }
  ASSERT_TRUE(d->trainIndex(1));
  const auto& frame = frameCorners();

  ASSERT_TRUE(d->detect({"x15", "x16"}, frame.pyramid, {}));
  // 15 votes are not more than 15, so "x15" gets no entry at all, while "x16" is tried and gets
  // one even though its fit fails.
  ASSERT_EQ(d->getResults().size(), 1u);
  const ImageDetectionResult& r = d->getResults().at("x16");
  // Random plane points: the fit is rejected.
  EXPECT_EQ(r.name, "x16");
  EXPECT_EQ(r.inlierCount, 0u);
  EXPECT_EQ(r.homography, Eigen::Matrix3d::Zero());
  // A rejected fit reports the threshold in normalised units, here 0.006, in place of a measured
  // error.
  EXPECT_DOUBLE_EQ(r.rmse, 3.0 / 500.0);
  EXPECT_EQ(r.pose.rotation.coeffs(), Eigen::Quaterniond::Identity().coeffs());
  EXPECT_EQ(r.pose.translation, Eigen::Vector3d::Zero());

  ASSERT_TRUE(d->detect({"a", "b", "c", "d", "e", "f", "g", "h"}, frame.pyramid, {}));
  std::set<std::string> names;
  for (const auto& [name, entry] : d->getResults()) names.insert(name);
  // All eight tie at 20 votes, so the name decides, and the smallest name falls outside the seven
  // places.
  EXPECT_EQ(names, (std::set<std::string>{"b", "c", "d", "e", "f", "g", "h"}));
}

TEST(DetectorBinaryImpl, TrackedPointsMaskTheirSquare) {
  struct Case {
    double x, y;
    std::int32_t status;
    bool marks;
  };
  // The centre is the position plus 0.5, truncated, and the square reaches 5 pixels to each side.
  // 4.6 gives 5 and columns 0 to 10, which fit; 4.4 gives 4 and would start at -1. 634.4 gives 634
  // and ends at 639, the last column, while 634.5 gives 635 and would end at 640. A square that
  // does not fit is left out whole, not clipped. Status 0 and 1 do not count as tracked.
  const Case cases[] = {{4.6, 10.0, 3, true},    {4.4, 10.0, 3, false},  {-1.0, -1.0, 3, false},
                        {30.0, 30.0, 0, false},  {30.0, 30.0, 1, false}, {634.4, 474.4, 3, true},
                        {634.5, 100.0, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " status " << c.status);
    TrackerNodeData tracked;
    TrackedPoint p;
    p.positions[0] = {c.x, c.y};
    tracked.results["t"].status = c.status;
    tracked.results["t"].points =
        std::make_shared<const TrackedPointTable>(TrackedPointTable{{7, p}});
    ZEBVision::GrayImage mask(640, 480);
    for (std::int32_t y = 0; y < 480; ++y)
      for (std::int32_t x = 0; x < 640; ++x) mask(x, y)[0] = 0;
    DetectorBinaryImpl::markTrackedPoints(mask, tracked);
    int marked = 0;
    for (std::int32_t y = 0; y < 480; ++y)
      for (std::int32_t x = 0; x < 640; ++x) marked += mask(x, y)[0] == 255;
    // 11 x 11 = 121 pixels, or none.
    EXPECT_EQ(marked, c.marks ? 121 : 0);
    if (c.marks) {
      const auto cx = static_cast<std::int32_t>(c.x + 0.5),
                 cy = static_cast<std::int32_t>(c.y + 0.5);
      // Two opposite corners together with the count of 121 pin down where the square lies.
      EXPECT_EQ(mask(cx - 5, cy - 5)[0], 255);
      EXPECT_EQ(mask(cx + 5, cy + 5)[0], 255);
    }
  }
}

// The tracked points mask their windows for their own frame only: after a
// frame whose tracked points cover everything, a frame with one tracked
// point in a corner finds the target again.
TEST(DetectorBinaryImpl, TrackedWindowsMaskOnlyTheirFrame) {
  const auto camera = camera640x480();
  const auto target = std::make_shared<ImageTargetDetectableData>(
      zebtest::makeImageTargetFromPicture(zebtest::readTestImage("astronaut.jpg"), 0.18, "a"));
  std::mt19937 rng(7);
  const ZEBVision::GrayImage frame = zebtest::renderTargetView(
      *camera, zebtest::randomTargetPose(rng, 0.3, 0.4, 0.3, 0.02), zebtest::pictureOf(*target),
      zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480));
  const auto pyramid = ZEBVision::makeImagePyramid(frame, 4, 0.5);
  auto trackedAt = [](const std::vector<std::array<double, 2>>& at) {
    TrackerNodeData tracked;
    TrackedPointTable table;
    for (std::size_t i = 0; i < at.size(); ++i) {
      TrackedPoint p;
      p.positions[0] = at[i];
      table.emplace(i, p);
    }
    tracked.results["t"].status = 3;
    tracked.results["t"].points = std::make_shared<const TrackedPointTable>(std::move(table));
    return tracked;
  };
  std::vector<std::array<double, 2>> everywhere;
  // Squares 11 wide at a step of 10 overlap by one pixel: centre 6 covers 1 to 11 and centre 16
  // covers 11 to 21. The last centres, 626 and 466, reach column 631 and row 471, so only a border
  // of at most 8 pixels stays unmarked, and too few corners may come from it.
  for (int y = 6; y < 474; y += 10)
    for (int x = 6; x < 634; x += 10) everywhere.push_back({double(x), double(y)});
  // The single point marks only columns and rows 15 to 25.
  const TrackerNodeData all = trackedAt(everywhere), one = trackedAt({{20.0, 20.0}});
  auto d = std::make_unique<DetectorBinaryImpl>();
  d->setCamera(camera);
  d->applySettings();
  d->addTarget(target, true);
  // The second round repeats the switch on a mask that has already been marked and cleared, so
  // leftovers from either kind of frame would show.
  for (int round = 0; round < 2; ++round) {
    EXPECT_FALSE(d->detect({"a"}, pyramid, all));  // no corner left
    ASSERT_TRUE(d->detect({"a"}, pyramid, one));
    ASSERT_EQ(d->getResults().count("a"), 1u);
    EXPECT_GT(d->getResults().at("a").inlierCount, 20u) << round;
  }
}

TEST(DetectorBinaryImpl, DebugPictures) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("detector_");
  DetectorBinaryImpl d;
  DetectorBinarySettings s = d.getSettings();
  s.debugOutputPath = dir;
  d.setSettings(s);
  // A 640 x 360 frame is the one size that gets padded; the principal row is 180 to match.
  d.setCamera(std::make_shared<CameraModel>(640, 360, 500.0, 500.0, 320.0, 180.0, 0, 0, 0, 0, 0));
  ImageTargetDetectableData target;
  target.mImages.push_back(
      zebtest::fitBackground(zebtest::readTestImage("astronaut.jpg"), 640, 480));
  // 0.18 x 0.135 has the 4:3 shape of the 640 x 480 picture. At depth 0.5 the corners project 500
  // * 0.0675 / 0.5 = 67.5 pixels from row 180, well above the padded rows.
  target.mTargetLeftTopObjPoint = {-0.09, -0.0675};
  target.mTargetRightBottomObjPoint = {0.09, 0.0675};
  ZEBVision::SE3d pose;
  pose.translation = {0, 0, 0.5};
  const auto name = [&](std::int32_t n) {
    char buffer[50];
    std::snprintf(buffer, sizeof(buffer), "detected_image_%05d.png", n);
    return dir / buffer;
  };

  ZEBVision::GrayImage frame(640, 360);
  for (std::int32_t y = 0; y < 360; ++y)
    for (std::int32_t x = 0; x < 640; ++x) frame(x, y)[0] = 100;
  // The counter belongs to the process and other tests may have advanced it, so the expected file
  // names are relative to its current value.
  const std::int32_t first = DetectorBinaryImpl::debugImageCounter.load();
  d.writeDetectionImage(target, frame, {}, true, pose, {});
  const ZEBVision::GrayImage written = ZEBVision::readImageFile(name(first), false);
  // Frame and target image side by side: 640 + 640 columns.
  ASSERT_EQ(written.width(), 1280);
  ASSERT_EQ(written.height(), 480);
  // The padding is black and lies below the frame, whose first pixel keeps its place and value.
  for (std::int32_t y = 360; y < 480; ++y)
    for (std::int32_t x = 0; x < 640; ++x) ASSERT_EQ(written(x, y)[0], 0) << x << "," << y;
  EXPECT_EQ(written(0, 0)[0], 100);

  // Sizes that do not fit write nothing but use up their number.
  d.writeDetectionImage(target, ZEBVision::GrayImage(320, 240), {}, true, pose, {});
  // 320 x 240 is not padded and so differs in size from the 640 x 480 target image.
  EXPECT_FALSE(std::filesystem::exists(name(first + 1)));
  EXPECT_EQ(DetectorBinaryImpl::debugImageCounter.load(), first + 2);

  // A missing folder is not created.
  s.debugOutputPath = dir / "missing";
  d.setSettings(s);
  d.writeDetectionImage(target, frame, {}, true, pose, {});
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  EXPECT_EQ(DetectorBinaryImpl::debugImageCounter.load(), first + 3);
  std::filesystem::remove_all(dir);
}

TEST(DetectorBinaryImpl, BuiltTargetReloadsOnTheRule) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("built_target_");
  const ZEBVision::GrayImage picture = zebtest::readTestImage("astronaut.jpg");
  ASSERT_TRUE(zebtest::saveImageTargetFromPicture(dir, picture, 0.18, "astronaut"));
  ImageTargetDetectableData loaded;
  ASSERT_TRUE(loadImageTargetFiles(dir, "astronaut", loaded));
  // Physical size of one picture pixel, the same in both directions; 0.18 is the width of the
  // whole target.
  const double f = 0.18 / picture.width();
  EXPECT_EQ(loaded.mFactorFromImageToPhysics, Eigen::Vector2d(f, f));
  EXPECT_NEAR(loaded.mTargetLeftTopObjPoint.x(), -0.09, 1e-15);
  EXPECT_NEAR(loaded.mTargetLeftTopObjPoint.y(), -0.5 * picture.height() * f, 1e-15);
  // The plane's origin is the centre of the picture, so the corners are exact negatives of each
  // other.
  EXPECT_EQ(loaded.mTargetRightBottomObjPoint, -loaded.mTargetLeftTopObjPoint);
  std::set<std::int32_t> levels;
  for (const ImageTargetKeypoint& k : loaded.mKeypoints) {
    // A keypoint refers to the centre of its pixel, hence the 0.5. In a picture 600 pixels wide, f
    // is 0.0003 and column 0 lies at -0.09 + 0.00015 = -0.08985.
    const Eigen::Vector2d rule =
        loaded.mTargetLeftTopObjPoint + (k.mImagePoint + Eigen::Vector2d(0.5, 0.5)) * f;
    ASSERT_LT((k.mObjectPoint - rule).norm(), 1e-15);
    levels.insert(k.mLevel);
  }
  EXPECT_GE(levels.size(), 4u);
  EXPECT_GT(loaded.mKeypoints.size(), 1000u);
  const std::filesystem::path folder = dir / "MORVA_astronaut";
  // A fixed 9 bytes plus 112 for each keypoint: 1000 keypoints make 112009 bytes. A change to the
  // stored record changes this size and breaks files already written.
  EXPECT_EQ(std::filesystem::file_size(folder / "MORVA_IMG_TARGET_KPT.dat"),
            9 + 112 * loaded.mKeypoints.size());
  // 33 bytes plus one for each pixel. The factors are widened before the product so that it is not
  // computed in int.
  EXPECT_EQ(std::filesystem::file_size(folder / "MORVA_IMG_TARGET_IMG.dat"),
            33u + std::uintmax_t(picture.width()) * std::uintmax_t(picture.height()));
  EXPECT_EQ(std::filesystem::file_size(folder / "MORVA_IMG_TARGET_CAM.cam"), 113u);
  EXPECT_EQ(loaded.mCamera.width, picture.width());
  // The built target's camera has a focal length equal to the picture's width in pixels.
  EXPECT_EQ(loaded.mCamera.focal.x(), double(picture.width()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBSDK
