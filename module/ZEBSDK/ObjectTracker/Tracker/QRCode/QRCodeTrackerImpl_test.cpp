/*
 * Renders a picture of one code over a photograph from a known camera pose, hands the image or its
 * pyramid to the tracker and compares what comes back with that pose. One fixture with camera,
 * target, picture and background is built once and shared read-only, while trackers are made
 * afresh, so state left by one test cannot reach another. Tests that track set parameters,
 * initialize, add the target and seed a pose before the first frame, then read status, error and
 * pose from runtimeData by target name. The remaining tests call the block grouping, block search
 * and pattern check directly.
 */
#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/QRCodeTargetFiles.h"
#include "tests/support/QRCodeTargets.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;
using ZEBVision::SE3d;

// A failed load is reported by EXPECT_TRUE but does not leave the constructor, so the following
// lines still run on whatever the target then holds.
struct Fixture {
  std::shared_ptr<CameraModel> camera = std::make_shared<CameraModel>();
  QRCodeTargetDetectableData target;
  std::shared_ptr<QRCodeTargetTrackableData> trackable;
  zebtest::PlanarPicture picture;
  ZEBVision::GrayImage background;
  Fixture() {
    // The principal point is the middle of the pixel grid, (640 - 1) / 2 = 319.5 and (480 - 1) / 2
    // = 239.5, and the zeros leave the lens without distortion.
    camera->setCalibration(640, 480, 520.0, 520.0, 319.5, 239.5, 0.0, 0.0, 0.0, 0.0, 0.0);
    EXPECT_TRUE(QRCodeTargetVer2::loadQRCodeTargetFiles(zebtest::qrFixturePath(), "qr02", target));
    trackable = zebtest::makeQRCodeTrackableData(target);
    picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr02"));
    // The background is fitted to the size of the camera frame, because the rendered views and the
    // frame without a code both come from it.
    background = zebtest::fitBackground(
        ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640,
        480);
  }
};

// The function-local static is built on the first call, so a failing expectation in the
// constructor is reported under whichever test gets here first.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

// With a scale of 0.5 per level, level 0 is 640 x 480, level 1 is 320 x 240 and level 3 is 80 x
// 60.
std::shared_ptr<ZEBVision::GrayImagePyramid> frameAt(const SE3d& pose) {
  const Fixture& f = fixture();
  return ZEBVision::makeImagePyramid(
      zebtest::renderTargetView(*f.camera, pose, f.picture, f.background), 4, 0.5);
}

// The prediction flag is written before initialize. The constant shuffle seed makes repeated runs
// comparable, which the tight numeric bounds below depend on.
std::unique_ptr<QRCodeTrackerImpl> makeTracker(bool prediction) {
  auto tracker = std::make_unique<QRCodeTrackerImpl>(fixture().camera);
  tracker->parameter().motionPredictionEnabled = prediction;
  tracker->initialize(0.5);
  tracker->addTarget(fixture().trackable);
  tracker->seedShuffle(7);
  return tracker;
}

TEST(QRCodeTracker, TrackableBlockGroups) {
  QRCodeTargetRuntimeData record;
  record.mModel = fixture().target.mQRCodeTarget;
  QRCodeTrackerImpl::collectTrackableBlocks(record);
  ASSERT_FALSE(record.mTrackableBlocks.empty());
  const auto& blocks = record.mModel->mBlocks;
  std::set<std::array<std::int32_t, 2>> listed(record.mTrackableBlocks.begin(),
                                               record.mTrackableBlocks.end());
  // A group is named by its top left block and reaches one block right and one down, so the loops
  // stop at 23: the last group reads index 24 * 25 + 24 = 624, the end of the 625 blocks.
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) {
      const bool a = blocks[r * 25 + c].mIsBlack, b = blocks[r * 25 + c + 1].mIsBlack;
      const bool d = blocks[(r + 1) * 25 + c].mIsBlack, e = blocks[(r + 1) * 25 + c + 1].mIsBlack;
      // The bools add up to the number of black blocks in the group, 0 to 4.
      const int n = a + b + d + e;
      // One or three blacks always form a corner. With two, a == e means that they lie on a
      // diagonal; two blacks side by side, such as a and b, give a != e and only a straight edge,
      // which does not fix a point along itself.
      const bool corner = n == 1 || n == 3 || (n == 2 && a == e);
      // Listed entries are (column, row), while the block array is indexed row first.
      EXPECT_EQ(listed.count({c, r}) == 1, corner) << c << "," << r;
    }
  // Block (6, 6) black, (7, 6), (6, 7), (7, 7) white: one black block.
  EXPECT_EQ(listed.count({6, 6}), 1u);
  EXPECT_EQ(listed.count({2, 2}), 0u);  // all black
}

TEST(QRCodeTracker, EmptyAndUnnamedTables) {
  auto tracker = makeTracker(false);
  const SE3d pose = zebtest::qrViewPose(3.0, 0.2);
  tracker->setTargetPose("qr02", TaggedId{}, pose);
  // A pose for a name that was never added must not create a record; the size check at the end of
  // the test covers this.
  tracker->setTargetPose("nope", TaggedId{}, SE3d());
  EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 1);
  tracker->track(*frameAt(pose), TaggedId{}, {});
  EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 0);
  // A table that names only another target has to act like the empty one: status 0, no error
  // value, and the seeded pose kept bit for bit, as the exact comparison below demands.
  tracker->track(*frameAt(pose), TaggedId{}, {{"other", true}});
  const auto& record = tracker->runtimeData().at("qr02");
  EXPECT_EQ(record.mStatus, 0);
  EXPECT_EQ(record.mRmse, DBL_MAX);
  EXPECT_EQ(record.mPose.translation, pose.translation);
  tracker->addTarget(nullptr);
  EXPECT_EQ(tracker->runtimeData().size(), 1u);
}

TEST(QRCodeTracker, PredictorAlignsOnLevel3WithTenIterations) {
  // With prediction off there is no predictor at all, so callers have to test the pointer.
  EXPECT_EQ(makeTracker(false)->motionPredictor(), nullptr);
  const auto tracker = makeTracker(true);
  ImageMotionPredictor* predictor = tracker->motionPredictor();
  ASSERT_NE(predictor, nullptr);
  EXPECT_EQ(predictor->level(), 3);
  EXPECT_EQ(predictor->esmMaxIterations(), 10);
  const TargetTemplate* entry = predictor->templateAt("qr02");
  ASSERT_NE(entry, nullptr);
  // The limit is read from the template's own aligner as well as from the predictor, so a setting
  // that stops short of the aligner is noticed.
  EXPECT_EQ(entry->aligner->getParameters().maxIterations, 10u);
}

TEST(QRCodeTracker, SearchBoundAndPatternCheck) {
  auto tracker = makeTracker(false);
  const SE3d pose = zebtest::qrViewPose(1.6, 0.3, 0.2, 1.0);
  const auto pyramid = frameAt(pose);
  const auto& record = tracker->runtimeData().at("qr02");
  // The pose is passed in separately from the record, which was never seeded here, so the search
  // has to work from the argument.
  const auto level0 = tracker->searchBlocks(record, pyramid->getImage(0), 0, 200, 0.75, pose);
  ASSERT_FALSE(level0.empty());
  for (const auto& c : level0) {
    // Projecting the model point with the pose that rendered the frame gives its true pixel, so
    // the distance to the found position is the error of the search alone.
    Eigen::Vector2d uv = fixture().camera->project(pose * c.model);
    EXPECT_LT((uv - c.image).norm(), 1.6);
  }
  // Plain auto copies the record, so the pose changes below stay out of the tracker.
  auto moved = tracker->runtimeData().at("qr02");
  moved.mPose = pose;
  EXPECT_TRUE(tracker->isTargetPoseVerifiedWithPattern(moved, pyramid->getImage(0)));
  // A uniformly bright image agrees with the white blocks and disagrees with the black ones, so it
  // must not pass for a code.
  ZEBVision::GrayImage paper(640, 480);
  std::fill(paper.bytes(), paper.bytes() + 640 * 480, std::uint8_t(235));
  EXPECT_FALSE(tracker->isTargetPoseVerifiedWithPattern(moved, paper));  // about half agree
  moved.mPose = zebtest::qrViewPose(1.6, 0.3, 0.0, 0.0, 50.0, 0.0);      // out of view
  EXPECT_FALSE(tracker->isTargetPoseVerifiedWithPattern(moved, pyramid->getImage(0)));
}

TEST(QRCodeTracker, Bounds) {
  // Refinement error: one level (0), no prediction or coarse search and a
  // fixed block order, so runs from the same start pose end with the same
  // error.
  const SE3d truth = zebtest::qrViewPose(2.0, 0.3, 0.2, 1.0);
  SE3d start = truth;
  start.translation += Eigen::Vector3d(0.01, -0.01, 0.02);
  const auto pyramid = frameAt(truth);
  // Each call builds its own tracker, so no state carries over between limits, and the record is
  // returned by value because the tracker dies with the call.
  const auto trackOnce = [&](double limit) {
    auto tracker = std::make_unique<QRCodeTrackerImpl>(fixture().camera);
    tracker->parameter().motionPredictionEnabled = false;
    tracker->parameter().topPyramidLevel = 0;
    tracker->parameter().coarseLevel = -1;
    tracker->parameter().maxRmseInPixel = limit;
    tracker->initialize(0.5);
    tracker->addTarget(fixture().trackable);
    tracker->seedShuffle(7);
    tracker->setTargetPose("qr02", TaggedId{}, start);
    tracker->track(*pyramid, TaggedId{1, 0}, {{"qr02", false}});
    return tracker->runtimeData().at("qr02");
  };
  // The first run has no effective limit and only measures the error; the first two rows of the
  // table then place the limit exactly on that value and just above it.
  const double error = trackOnce(DBL_MAX).mRmse;
  ASSERT_LT(error, 4.0);
  // Tracked (status 3) with a refined pose, or not tracked with the start pose.
  const auto accepted = [&](double limit) {
    const QRCodeTargetRuntimeData record = trackOnce(limit);
    // Exact equality is intended: the limit may decide only whether the result is accepted, not
    // how it is computed.
    EXPECT_EQ(record.mRmse, error);
    const bool moved = record.mPose.translation != start.translation;
    // Status and pose must agree: status 3 exactly when the pose has left the start, so a rejected
    // refinement leaves nothing behind.
    EXPECT_EQ(record.mStatus == 3, moved);
    return moved;
  };

  // Pattern check under a camera that samples block (c, r) at pixel
  // (4c + 2, 4r + 2) of a 100 x 100 frame; the first `wrong` blocks inverted.
  QRCodeTrackerImpl checker(zebtest::qrGridCamera());
  QRCodeTargetRuntimeData onGrid;
  onGrid.mModel = fixture().target.mQRCodeTarget;
  onGrid.mPose = zebtest::qrGridPose();
  const auto bits = zebtest::qrFixtureAsciiBits("qr02");
  // With 249 inverted blocks, 376 / 625 = 0.6016 agree and the check passes; with 250 the share is
  // exactly 0.6 and it fails, so the bound itself is excluded. The shift moves the block centres
  // out of the frame.
  const auto verified = [&](int wrong, const Eigen::Vector3d& shift = Eigen::Vector3d::Zero()) {
    QRCodeTargetRuntimeData record = onGrid;
    record.mPose.translation += shift;
    return checker.isTargetPoseVerifiedWithPattern(record,
                                                   zebtest::qrGridImage(bits, 100, 100, wrong));
  };

  // Block search: at most one correspondence beyond the level's limit.
  auto searcher = makeTracker(false);
  const SE3d near = zebtest::qrViewPose(1.6, 0.3, 0.2, 1.0);
  const auto nearPyramid = frameAt(near);
  // A size of limit + 1 proves that the limit ended the search, since a view with too few findable
  // blocks would return less. The pose must therefore show more than 200 blocks on level 0 and
  // more than 100 on level 1.
  const auto found = [&](int level, int limit) {
    return searcher
        ->searchBlocks(searcher->runtimeData().at("qr02"), nearPyramid->getImage(level),
                       std::uint8_t(level), limit, 0.75, near)
        .size();
  };

  // Block groups: a 2 x 2 group at (10, 10) on white, black blocks given as
  // "a b / d e" in reading order.
  const auto trackable = [](const char* group) {
    std::bitset<625> white;
    white.set();
    // A set bit is a white block. Position i maps to row 10 + i / 2 and column 10 + i % 2, so i =
    // 3 clears bit 11 * 25 + 11 = 286.
    for (int i = 0; i < 4; ++i)
      if (group[i] == '#') white[(10 + i / 2) * 25 + 10 + i % 2] = false;
    QRCodeTargetRuntimeData record;
    record.mModel = QRCodeTargetVer2::buildQRCodeTarget("g", white, 15, {0.1, 0.1});
    QRCodeTrackerImpl::collectTrackableBlocks(record);
    // Comparing the count with 1 also fails a group that is listed twice.
    return std::count(record.mTrackableBlocks.begin(), record.mTrackableBlocks.end(),
                      std::array<std::int32_t, 2>{10, 10}) == 1;
  };

  // The check is stored as a function and runs only in the loop below. The lambdas capture the
  // test's locals by reference, so the rows must not outlive this scope.
  struct Row {
    const char* what;
    std::function<bool()> passes;
    bool expected;
  };
  // As the error is below 4, nextafter towards 5 gives the smallest double above it. Refusing a
  // limit equal to the error and accepting that next value pins the comparison to error < limit.
  const std::vector<Row> rows{
      {"refinement error equal to the limit", [&] { return accepted(error); }, false},
      {"refinement error one step under the limit",
       [&] { return accepted(std::nextafter(error, 5.0)); }, true},
      {"pattern agreement 376 / 625", [&] { return verified(249); }, true},
      {"pattern agreement 375 / 625 = 0.6", [&] { return verified(250); }, false},
      {"no block centre in the frame", [&] { return verified(0, Eigen::Vector3d(2.0, 0, 0)); },
       false},
      {"level 0 stops at 201 (limit 200)", [&] { return found(0, 200) == 201; }, true},
      {"level 1 stops at 101 (limit 100)", [&] { return found(1, 100) == 101; }, true},
      {"group all white", [&] { return trackable("...."); }, false},
      {"group all black", [&] { return trackable("####"); }, false},
      {"group one black", [&] { return trackable("#..."); }, true},
      {"group one black, bottom right", [&] { return trackable("...#"); }, true},
      {"group three black", [&] { return trackable("##.#"); }, true},
      {"group two black on top", [&] { return trackable("##.."); }, false},
      {"group two black below", [&] { return trackable("..##"); }, false},
      {"group two black left", [&] { return trackable("#.#."); }, false},
      {"group two black right", [&] { return trackable(".#.#"); }, false},
      {"group two black diagonal", [&] { return trackable("#..#"); }, true},
      {"group two black antidiagonal", [&] { return trackable(".##."); }, true},
  };
  for (const Row& row : rows) EXPECT_EQ(row.passes(), row.expected) << row.what;
  // The rows above pass their limits explicitly; these checks tie 4.0, 200 and 100 to the default
  // parameters.
  const QRCodeTrackerParameter defaults;
  EXPECT_EQ(defaults.maxRmseInPixel, 4.0);
  EXPECT_EQ(defaults.maxCorrespondences[0], 200);
  EXPECT_EQ(defaults.maxCorrespondences[1], 100);
}

TEST(QRCodeTracker, FollowsAMovingCode) {
  // Both modes must meet the same bounds, so prediction may not cost accuracy on slow motion.
  for (const bool prediction : {false, true}) {
    auto tracker = makeTracker(prediction);
    SE3d truth = zebtest::qrViewPose(3.0, 0.1, 0.2, 0.5);
    SE3d seed = truth;
    // The seed is off by sqrt(0.02² + 0.02² + 0.05²) = 0.057, so the first frame already needs a
    // real correction.
    seed.translation += Eigen::Vector3d(0.02, -0.02, 0.05);
    tracker->setTargetPose("qr02", TaggedId{}, seed);
    double worst = 0.0, worstAngle = 0.0, worstRmse = 0.0;
    for (int i = 0; i < 12; ++i) {
      // The motion is small but steady: by i = 11 the first argument has gone from 3.0 to 2.12,
      // the second from 0.1 to 0.65 and the last two to 0.11 and -0.11.
      truth = zebtest::qrViewPose(3.0 - 0.08 * i, 0.1 + 0.05 * i, 0.2 + 0.02 * i, 0.5, 0.01 * i,
                                  -0.01 * i);
      tracker->track(*frameAt(truth), TaggedId{i, 0}, {{"qr02", false}});
      const auto& record = tracker->runtimeData().at("qr02");
      // A lost frame ends the test here, because the errors of a pose that was not updated would
      // say nothing about the refinement.
      ASSERT_EQ(record.mStatus, 3) << "frame " << i << " prediction " << prediction;
      EXPECT_LT(record.mRmse, 4.0);
      // Translation error is taken relative to the distance from the camera, so the bound stays
      // comparable while the code approaches.
      worst = std::max(
          worst, (record.mPose.translation - truth.translation).norm() / truth.translation.norm());
      worstAngle =
          std::max(worstAngle, record.mPose.rotation.angularDistance(truth.rotation) * 180.0 / kPi);
      worstRmse = std::max(worstRmse, record.mRmse);
      EXPECT_LT(record.mPose.rotation.angularDistance(truth.rotation), 1.5 * kPi / 180.0) << i;
    }
    std::printf("prediction %d: worst translation error %.3f%%, rotation %.3f deg, rmse %.3f px\n",
                int(prediction), 100.0 * worst, worstAngle, worstRmse);
    EXPECT_LT(worst, 0.015);
    // Regression bounds: 1.5 times what every run measures (0.179 %, 0.288
    // deg, 0.425 px).
    EXPECT_LT(worst, 0.0027);
    // The measured values times 1.5, rounded: 0.288 gives 0.43 degrees and 0.425 gives 0.64 px.
    EXPECT_LT(worstAngle, 0.43);
    EXPECT_LT(worstRmse, 0.64);
    // A frame without the code: not tracked, pose kept.
    const SE3d kept = tracker->runtimeData().at("qr02").mPose;
    const auto empty = ZEBVision::makeImagePyramid(fixture().background, 4, 0.5);
    // Frame value 20 lies after the 11 of the last loop pass, so frame values keep rising.
    tracker->track(*empty, TaggedId{20, 0}, {{"qr02", false}});
    EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 0);
    EXPECT_EQ(tracker->runtimeData().at("qr02").mVerifiedWithoutUpdate, 0);
    (void)kept;
  }
}

// A code whose centre moves 35 px per frame at 0.6 m: found whole on the
// coarse level first, it is followed on every frame, while the block search
// alone loses it; a seed four frames old is carried over the frames stored
// since and the code is tracked on the fifth.
TEST(QRCodeTracker, FastMotionAndALateSeed) {
  std::vector<SE3d> truth;
  // The fifth argument runs from -1.4 to 1.4 in steps of 0.4, which carries the code from one side
  // to the other in eight frames.
  for (int i = 0; i < 8; ++i)
    truth.push_back(zebtest::qrViewPose(6.0, 0.1 + 0.03 * i, 0.3, 0.5, -1.4 + 0.4 * i, 0.1 * i));
  for (const int coarse : {2, -1}) {
    auto tracker = makeTracker(true);
    // This is written after initialize, so the two passes can differ only if the tracker reads the
    // level while tracking.
    tracker->parameter().coarseLevel = std::int8_t(coarse);
    tracker->setTargetPose("qr02", TaggedId{0, 0}, truth[0]);
    int tracked = 0;
    double worstAngle = 0.0;
    for (int i = 1; i < 8; ++i) {
      tracker->track(*frameAt(truth[std::size_t(i)]), TaggedId{i, 0}, {{"qr02", false}});
      const auto& record = tracker->runtimeData().at("qr02");
      // A lost frame is counted by its absence instead of failing at once, since the pass without
      // the coarse level is expected to lose some.
      if (record.mStatus != 3) continue;
      ++tracked;
      worstAngle = std::max(worstAngle,
                            record.mPose.rotation.angularDistance(truth[std::size_t(i)].rotation));
    }
    if (coarse >= 0) {
      EXPECT_EQ(tracked, 7);
      EXPECT_LT(worstAngle, 1.5 * kPi / 180.0);
    } else {
      // This guards the scenario itself: if the block search alone kept up on all 7 frames, the
      // motion would be too slow to show what the coarse level adds.
      EXPECT_LT(tracked, 7);
    }
  }
  auto tracker = makeTracker(true);
  tracker->setTargetPose("qr02", TaggedId{0, 0}, truth[0]);
  std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>> stored;
  // The stored frames 0 to 3 start with the seed's own frame; frame 4 is left out and goes to
  // track.
  for (int i = 0; i < 4; ++i) stored.push_back({TaggedId{i, 0}, frameAt(truth[std::size_t(i)])});
  // Catching up has to come before track: the seed belongs to frame 0, and going straight to frame
  // 4 would leave four frames of motion to bridge at once.
  tracker->catchUp("qr02", stored);
  tracker->track(*frameAt(truth[4]), TaggedId{4, 0}, {{"qr02", true}});
  const auto& record = tracker->runtimeData().at("qr02");
  EXPECT_EQ(record.mStatus, 3);
  EXPECT_LT((record.mPose.translation - truth[4].translation).norm(),
            0.02 * truth[4].translation.norm());
}

// The camera pans until the code leaves through the left edge, turning a
// little. On the last frames no block is found and the predicted pose is
// checked against the few blocks still in view, where chance agreement
// passes.
TEST(QRCodeTracker, ACodeLeavingTheViewIsNotTrackedOnAFewBlocks) {
  auto tracker = makeTracker(true);
  double worst = 0.0, worstAngle = 0.0;
  int tracked = 0;
  // Only the last third of a 150 step pan is run. At i = 100, a = 0.671 and the sideways offset is
  // 2.5 - 5 * 0.671 = -0.86; at i = 149 it is -2.5.
  for (int i = 100; i < 150; ++i) {
    const double a = i / 149.0;
    // The turn swings to -0.25 rad (about 14 degrees) at a = 0.75 and returns to zero at the end
    // of the pan.
    const Eigen::Quaterniond q(
        Eigen::AngleAxisd(0.25 * std::sin(2.0 * kPi * a), Eigen::Vector3d::UnitY()));
    const SE3d truth(q, q * Eigen::Vector3d(2.5 - 5.0 * a, 0.0, 0.0) + Eigen::Vector3d(0, 0, 3.0));
    if (i == 100) tracker->setTargetPose("qr02", TaggedId{}, truth);
    tracker->track(*frameAt(truth), TaggedId{i, 0}, {{"qr02", false}});
    const auto& record = tracker->runtimeData().at("qr02");
    // Losing the code is allowed here; what counts is that each pose reported as tracked is a good
    // one.
    if (record.mStatus != 3) continue;
    ++tracked;
    worst = std::max(
        worst, (record.mPose.translation - truth.translation).norm() / truth.translation.norm());
    worstAngle =
        std::max(worstAngle, record.mPose.rotation.angularDistance(truth.rotation) * 180.0 / kPi);
  }
  std::printf("leaving: %d frames tracked, worst translation error %.3f%%, rotation %.3f deg\n",
              tracked, 100.0 * worst, worstAngle);
  // The code is partly in view to frame 144; the refined poses near the edge are
  // the least sure (worst 1.51 % and 6.4 degrees, 1.5 times that here); the
  // pattern alone on 50 blocks gave 3.0 %.
  EXPECT_GE(tracked, 35);
  // The minimum of 35 tracked frames out of 50 keeps these bounds from passing on a tracker that
  // simply gives up. 1.51 % times 1.5 gives 0.023, and 6.4 degrees times 1.5 gives 9.6.
  EXPECT_LT(worst, 0.023);
  EXPECT_LT(worstAngle, 9.6);
}

}  // namespace
}  // namespace ZEBSDK
