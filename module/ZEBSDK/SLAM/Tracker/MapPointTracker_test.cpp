/*
 * Checks the tracker with synthetic data whose true pose is known, from its single steps up to
 * whole tracking runs. The helpers build a pinhole camera, random textures and points on a plane.
 * The same pyramid often serves as both reference and frame, so the truth is then the identity
 * pose. Early tests call the warp, patch search and pose update directly and probe their limits.
 * Later ones go through addMap, setMapPose and track() in that order and read results() and
 * mapStates(). In those the frame ids matter, because they decide which start pose may be used.
 */
#include "ZEBSDK/SLAM/Tracker/MapPointTracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SLAMMapBuilder.h"
#include "tests/support/SceneMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBVision::GrayImage;
using ZEBVision::GrayImagePyramid;

constexpr double kPi = 3.141592653589793;

// Without distortion, and with a focal length of 600 and the centre at (320, 240), expected pixels
// can be worked out by hand: a point (x, y, 1) lands at (320 + 600x, 240 + 600y).
std::shared_ptr<CameraModel> testCamera() {
  auto camera = std::make_shared<CameraModel>();
  camera->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  return camera;
}

// The length of the rotation vector is the angle in radians and its direction the axis. A zero
// vector has no direction, so it takes the identity branch instead of dividing by zero.
SE3d poseOf(const Eigen::Vector3d& rotationVector, const Eigen::Vector3d& translation) {
  const double angle = rotationVector.norm();
  const Eigen::Quaterniond q =
      angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotationVector / angle))
                : Eigen::Quaterniond::Identity();
  return SE3d(q, translation);
}

// Smooth random texture: noise through two 3 x 3 box filters.
GrayImage texture(int width, int height, unsigned seed) {
  // The fixed seed gives the same noise on every run, so the tests' exact match counts are
  // repeatable.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<double> a(std::size_t(width) * height), b(a.size());
  for (double& v : a) v = byte(rng);
  for (int pass = 0; pass < 2; ++pass) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            // Coordinates past the border are clamped to it, so edge pixels also average nine
            // values and the division by 9 holds everywhere.
            const int xx = std::clamp(x + dx, 0, width - 1), yy = std::clamp(y + dy, 0, height - 1);
            sum += a[std::size_t(yy) * width + xx];
          }
        // The sums go to a second buffer, because smoothing in place would mix already filtered
        // neighbours into later pixels. The swap after the pass leaves the newest result in `a`.
        b[std::size_t(y) * width + x] = sum / 9.0;
      }
    std::swap(a, b);
  }
  GrayImage image(width, height);
  // Two box filters shrink the spread of the noise from about 74 grey levels to about 17. The gain
  // of 3 around the mean brings it back to about 50, so patches keep enough contrast to be told
  // apart, and the clamp keeps the rare outliers in byte range.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      image(x, y)[0] = static_cast<unsigned char>(
          std::clamp(128.0 + 3.0 * (a[std::size_t(y) * width + x] - 127.5), 0.0, 255.0));
  return image;
}

// A point of the plane z = `depth` seen at `pixel` by a keyframe at the
// identity pose whose images are `pyramid`.
TrackData pointAt(std::int64_t id, const Eigen::Vector2d& pixel, double depth,
                  const std::shared_ptr<GrayImagePyramid>& pyramid) {
  TrackData d;
  d.mMapPoint.mId = TaggedId{id, 0};
  // Inverts the projection of testCamera(): pixel (200, 160) at depth 1 becomes (-0.2, -0.133, 1).
  // A negative depth puts the point behind the camera although it still divides to the same pixel,
  // which the window test uses.
  d.mMapPoint.mPosition =
      Eigen::Vector3d((pixel.x() - 320.0) / 600.0, (pixel.y() - 240.0) / 600.0, 1.0) * depth;
  d.mReferencePixel = pixel;
  d.mReferencePyramid = pyramid;
  return d;
}

// Pixels on a 16-pixel grid (multiples of 8, so every level sees them at
// whole pixels), off the column x = 320 where the warp plane is undefined.
std::vector<Eigen::Vector2d> gridPixels() {
  // Gives 18 rows of 27 columns, 486 pixels. The columns next to the centre are 312 and 328, so
  // 320 is never hit. At level 3, an 80 x 60 image, the grid spans x 13 to 65 and y 13 to 47,
  // which leaves a border of at least 12 pixels for the search window.
  std::vector<Eigen::Vector2d> pixels;
  for (int y = 104; y <= 376; y += 16)
    for (int x = 104; x <= 520; x += 16) pixels.emplace_back(x, y);
  return pixels;
}

// `count` of the grid points, spread over the grid.
TrackDataTable gridTable(std::size_t count, const std::shared_ptr<GrayImagePyramid>& pyramid) {
  const std::vector<Eigen::Vector2d> pixels = gridPixels();
  TrackDataTable table;
  for (std::size_t i = 0; i < count; ++i) {
    // Scales the index instead of taking the first `count` pixels, so that small tables still
    // cover the view and fix the pose well. With 30 points the picks are 0, 16, 32, 48, 64, 81 and
    // so on. Pixels stay distinct only while `count` is at most 486.
    const Eigen::Vector2d& p = pixels[i * pixels.size() / count];
    table.emplace(TaggedId{std::int64_t(i + 1), 0}, pointAt(std::int64_t(i + 1), p, 1.0, pyramid));
  }
  return table;
}

struct Fixture {
  std::mutex mutex;
  std::shared_ptr<CameraModel> camera = testCamera();
  MapPointTracker tracker{camera, &mutex};
  Fixture() { tracker.initialize(4, 0.5); }
};

TEST(MapPointTrackerWarp, DeterminantRulesAndReferenceLevel) {
  const CameraModel camera = *testCamera();
  const Eigen::Vector3d P(0.1, 0.05, 1.0);
  // A camera behind the plane z = 1, looking back at it: a mirrored view.
  const Eigen::Vector3d behindCentre(0.0, 0.0, 2.0);
  const Eigen::Quaterniond turned(Eigen::AngleAxisd(kPi, Eigen::Vector3d::UnitY()));
  // A pose maps world to camera, so a camera centred at c has the translation -(R * c). Here that
  // is (0, 0, 2), and P ends up at depth 1 in front of the turned camera. The case therefore fails
  // for its mirrored view and not for a point behind the camera.
  const SE3d behind(turned, -(turned * behindCentre));
  struct Case {
    const char* what;
    Eigen::Vector3d point;
    SE3d current;
    bool ok;
    double det;
  } cases[] = {
      {"same view", P, SE3d(), true, 1.0},
      {"twice as far", P, SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 1)), true,
       0.25},
      {"mirrored", P, behind, false, 0.0},
      {"normal without x", Eigen::Vector3d(0.0, 0.05, 1.0), SE3d(), false, 0.0},
  };
  for (const Case& c : cases) {
    // The start values 7 and -7 are results no case expects, so a write on the failure path would
    // show.
    Eigen::Matrix2d inverse = Eigen::Matrix2d::Constant(7.0);
    double det = -7.0;
    EXPECT_EQ(MapPointTracker::computePatchWarp(c.point, SE3d(), c.current, camera, inverse, det),
              c.ok)
        << c.what;
    if (!c.ok) {
      EXPECT_EQ(det, -7.0) << c.what;  // outputs untouched on failure
      continue;
    }
    // Moving the camera back by 1 doubles the depth, halves lengths and quarters areas, hence 0.25
    // forward and 4 for the inverse. The one percent tolerance is needed because the plane faces
    // the keyframe along the ray to P, not along z, which shifts the value slightly.
    EXPECT_NEAR(det, c.det, 1e-2 * c.det) << c.what;
    EXPECT_NEAR(inverse.determinant(), 1.0 / c.det, 1e-2 / c.det) << c.what;
  }
  // Equal views give the identity exactly, so the reference level is 0.
  Eigen::Matrix2d inverse;
  double det = 0;
  ASSERT_TRUE(MapPointTracker::computePatchWarp(P, SE3d(), SE3d(), camera, inverse, det));
  EXPECT_EQ(det, 1.0);
  EXPECT_EQ(inverse, Eigen::Matrix2d::Identity());

  // Squared scales of four levels at scale 0.5, so each is a quarter of the one before.
  const std::vector<double> squared{1.0, 0.25, 0.0625, 1.0 / 64};
  // 0.625 lies midway between 1 and 0.25, and the tie goes to the first. The last level is taken
  // only strictly below its own value: exactly 1/64 still gives 2, the nearest of the others,
  // while a hair less gives 3.
  const struct {
    double det;
    std::size_t level;
  } offsets[] = {
      {1.0, 0},  {1.5, 0}, {0.625, 0}, {0.3, 1}, {0.0625, 2}, {1.0 / 64, 2}, {1.0 / 64 - 1e-12, 3},
      {0.001, 3}};
  for (const auto& o : offsets)
    EXPECT_EQ(MapPointTracker::referenceLevelOffset(o.det, squared), o.level) << o.det;
  EXPECT_EQ(MapPointTracker::referenceLevelOffset(0.5, {}), 0u);
}

TEST(MapPointTracker, PredictionWindowAndDepth) {
  Fixture f;
  const auto pyramid = ZEBVision::makeImagePyramid(texture(640, 480, 3), 4, 0.5);
  // Predictions are rounded to the nearest pixel before the border test. The accepted range is 12
  // to size minus 13, so 627 is the last column of 640 and 467 the last row of 480. The cases sit
  // just either side of these limits.
  const struct {
    const char* what;
    Eigen::Vector2d pixel;
    double depth;
    std::size_t found;
  } cases[] = {
      {"u 11.4 (iu 11)", {11.4, 240.0}, 1.0, 0},
      {"u 11.6 (iu 12)", {11.6, 240.0}, 1.0, 1},
      {"u 627.4 (iu 627)", {627.4, 200.0}, 1.0, 1},
      {"u 627.6 (iu 628)", {627.6, 200.0}, 1.0, 0},
      {"v 11.6", {200.0, 11.6}, 1.0, 1},
      {"v 467.6", {200.0, 467.6}, 1.0, 0},
      // Projects to (290, 228) all the same, where its patch would match.
      {"behind the camera", {290.0, 228.0}, -1.0, 0},
  };
  for (const auto& c : cases) {
    TrackDataTable table;
    table.emplace(TaggedId{1, 0}, pointAt(1, c.pixel, c.depth, pyramid));
    // A lone point is below the minimum count of every level, so no pose update can move the start
    // pose. Level 0 predicts from exactly the identity, and success stays false even when the
    // point is found.
    const TrackResult r = f.tracker.trackSingleMapImpl("m", table, SE3d(), *pyramid);
    ASSERT_EQ(r.mCorrespondences.size(), c.found) << c.what;
    EXPECT_FALSE(r.mSuccess);
    if (c.found) {
      EXPECT_NEAR(r.mCorrespondences[0].mPixel.x(), std::floor(c.pixel.x() + 0.5), 1.0) << c.what;
      EXPECT_GT(r.mCorrespondences[0].mScore, 0.75) << c.what;
    }
  }
}

// Template t = 100 ± 6 on a balanced random pattern; the frame shows
// t + e with e orthogonal to t and to constants, |e|² = 1792 / `shrink`².
// With shrink 1 the correlation is exactly 36 / sqrt(36 · 64) = 0.75.
void drawScorePatches(GrayImage& reference, GrayImage& frame, int cx, int cy, int shrink) {
  std::mt19937 rng(11);
  std::vector<int> sign(64);
  // Half the pixels are +1 and half -1, so the template has mean 100 and variance 36.
  for (int i = 0; i < 64; ++i) sign[i] = i < 32 ? 1 : -1;
  std::shuffle(sign.begin(), sign.end(), rng);
  // Each group holds 32 values that sum to zero, with squares 8 * 4 + 24 * 36 = 896. Shuffling one
  // copy over the bright pixels and another over the dark ones keeps both sums at zero, which
  // makes e orthogonal to the template and to constants whatever the order.
  std::vector<int> group{2, 2, 2, 2, -2, -2, -2, -2};
  for (int i = 0; i < 12; ++i) group.push_back(6), group.push_back(-6);
  std::vector<int> plus = group, minus = group;
  std::shuffle(plus.begin(), plus.end(), rng);
  std::shuffle(minus.begin(), minus.end(), rng);
  std::size_t ip = 0, im = 0;
  for (int k = 0; k < 64; ++k) {
    // Covers cx - 4 to cx + 3 in both directions, the 8 x 8 patch the matcher takes around an
    // integer pixel. Shifting it would spoil the exact score.
    const int x = cx - 4 + k % 8, y = cy - 4 + k / 8;
    const int e = sign[k] > 0 ? plus[ip++] : minus[im++];
    reference(x, y)[0] = static_cast<unsigned char>(100 + 6 * sign[k]);
    // All values of e are even, so dividing by 2 is exact. With shrink 2 the frame's variance is
    // 36 + 7 = 43 and the score 36 / sqrt(36 * 43), about 0.915. Grey values stay between 88 and
    // 112, so nothing is cut off.
    frame(x, y)[0] = static_cast<unsigned char>(100 + 6 * sign[k] + e / shrink);
  }
}

TEST(MapPointTracker, PatchScoreMustExceedThreshold) {
  for (const int shrink : {1, 2}) {
    Fixture f;
    GrayImage reference(640, 480), frame(640, 480);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x) reference(x, y)[0] = frame(x, y)[0] = 100;
    drawScorePatches(reference, frame, 200, 160, shrink);
    const auto referencePyramid = ZEBVision::makeImagePyramid(reference, 4, 0.5);
    const auto framePyramid = ZEBVision::makeImagePyramid(frame, 4, 0.5);
    TrackDataTable table;
    table.emplace(TaggedId{1, 0}, pointAt(1, {200.0, 160.0}, 1.0, referencePyramid));
    // The search itself applies no score threshold: it returns position and score even for the
    // 0.75 match.
    const auto m = f.tracker.findCorrespondence(table.at(TaggedId{1, 0}), f.tracker.levelCamera(0),
                                                frame, {200.0, 160.0}, SE3d(), 0);
    EXPECT_EQ(m.mX, 200.0);
    EXPECT_EQ(m.mY, 160.0);
    if (shrink == 1)
      EXPECT_EQ(m.mScore, 0.75);
    else
      EXPECT_GT(m.mScore, 0.9);
    // The threshold acts here, and strictly: a score equal to mMinNCCScore is dropped, so shrink 1
    // leaves no correspondence and shrink 2 leaves one.
    const TrackResult r = f.tracker.trackSingleMapImpl("m", table, SE3d(), *framePyramid);
    EXPECT_EQ(r.mCorrespondences.size(), shrink == 1 ? 0u : 1u) << shrink;
  }
}

TEST(MapPointTracker, FindCorrespondenceFailureCodes) {
  Fixture f;
  const auto pyramid = ZEBVision::makeImagePyramid(texture(640, 480, 5), 4, 0.5);
  const GrayImage& image = pyramid->getImage(0);
  const CameraModel& camera = f.tracker.levelCamera(0);
  const TrackData good = pointAt(1, {200.0, 160.0}, 1.0, pyramid);
  TrackData noPyramid = good;
  noPyramid.mReferencePyramid.reset();
  TrackData nearEdge = good;
  nearEdge.mReferencePixel = {2.0, 160.0};  // the patch leaves the reference image
  TrackData noX = pointAt(1, {320.0, 160.0}, 1.0, pyramid);
  // The depth grows from 1 to 10, so the determinant falls below 1/64, the last squared scale, and
  // the offset becomes 3. Started from level 1 this asks for reference level 4, while the pyramid
  // ends at 3.
  const SE3d far(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 9.0));  // det 1/100
  // Each case breaks one condition and leaves the rest valid, so the code returned identifies the
  // check that stopped the search.
  const struct {
    const char* what;
    const TrackData* d;
    SE3d pose;
    int level;
    Eigen::Vector2d predicted;
    double score;
  } cases[] = {
      {"no reference pyramid", &noPyramid, SE3d(), 0, {200, 160}, -4},
      {"patch leaves the reference", &nearEdge, SE3d(), 0, {200, 160}, -4},
      {"warp without x", &noX, SE3d(), 0, {320, 160}, -2},
      {"reference level past the pyramid", &good, far, 1, {100, 80}, -3},
      {"search window leaves the frame", &good, SE3d(), 0, {3, 160}, -1},
  };
  for (const auto& c : cases) {
    const auto m = f.tracker.findCorrespondence(*c.d, camera, image, c.predicted, c.pose, c.level);
    EXPECT_EQ(m.mScore, c.score) << c.what;
    EXPECT_EQ(m.mX, -1.0) << c.what;
  }
}

TEST(MapPointTracker, CorrespondenceCountsPerLevel) {
  const auto pyramid = ZEBVision::makeImagePyramid(texture(640, 480, 7), 4, 0.5);
  // About a pixel off the truth (the identity).
  const SE3d start = poseOf({0.001, -0.002, 0.001}, {0.002, -0.001, 0.003});
  // The limits come from level 0's settings: at least 30 correspondences for an update, more than
  // 30 inliers for success, and a scan that ends once the count exceeds 300. In the 29-point case
  // the inlier count still reads 29 although no level 0 correspondence is flagged, so it is not a
  // count of those flags.
  const struct {
    std::size_t points;
    std::size_t levelZero;  // correspondences kept
    bool updated;           // level 0's pose update ran
    bool success;
    std::uint64_t inliers;
  } cases[] = {
      {29, 29, false, false, 29},  // too few: level 0 is not updated
      {30, 30, true, false, 30},   // updated, but 30 inliers are not more than 30
      {31, 31, true, true, 31},
      {400, 301, true, true, 301},  // scanning stops after the 301st
  };
  for (const auto& c : cases) {
    Fixture f;
    const TrackDataTable table = gridTable(c.points, pyramid);
    // Frame and keyframe share one pyramid and the grid falls on whole pixels at every level, so
    // whole-pixel matches carry no rounding error. That is why the pose can be expected to reach
    // the identity within 1e-6.
    const TrackResult r = f.tracker.trackSingleMapImpl("grid", table, start, *pyramid);
    EXPECT_EQ(r.mName, "grid");
    EXPECT_EQ(r.mCorrespondences.size(), c.levelZero) << c.points;
    EXPECT_EQ(r.mSuccess, c.success) << c.points;
    EXPECT_EQ(r.mNumInliers, c.inliers) << c.points;
    // The coarse levels have brought the pose to the truth either way.
    EXPECT_LT(r.mPose.translation.norm(), 1e-6) << c.points;
    // DBL_MAX and a zero flag are what a correspondence holds until updatePose() fills it in, so
    // they show whether level 0's update ran.
    for (const MapPointCorrespondence& m : r.mCorrespondences) {
      EXPECT_EQ(m.mError != DBL_MAX, c.updated) << c.points;
      EXPECT_EQ(m.mInlier != 0, c.updated) << c.points;
    }
  }
}

// The pixels are exact projections under the true pose, so every point is an inlier and only the
// count decides. Level 0 has a minimum of 30 and level 3 of 10, and each is tried at the minimum
// and one above it.
TEST(MapPointTracker, UpdatePoseNeedsMoreInliersThanTheMinimum) {
  const SE3d truth = poseOf({0.05, -0.1, 0.02}, {0.03, -0.02, 0.1});
  const SE3d start = poseOf({0.051, -0.099, 0.021}, {0.031, -0.021, 0.102});
  const struct {
    int level;
    std::size_t points;
    bool success;
  } cases[] = {{0, 30, false}, {0, 31, true}, {3, 10, false}, {3, 11, true}};
  for (const auto& c : cases) {
    Fixture f;
    const CameraModel& levelCamera = f.tracker.levelCamera(c.level);
    std::vector<MapPointCorrespondence> list;
    for (std::size_t i = 0; i < c.points; ++i) {
      MapPointCorrespondence m;
      // Six columns per row, with i / 6 as a deliberate integer division for the row. The depth
      // cycles through 1.0, 1.05 and 1.1, so the points do not lie in one plane and hold the pose
      // firmly.
      m.mMapPoint.mPosition = {-0.3 + 0.6 * double(i % 6) / 5, -0.2 + 0.4 * double(i / 6) / 6,
                               1.0 + 0.05 * double(i % 3)};
      m.mPixel = levelCamera.project(truth * m.mMapPoint.mPosition);
      list.push_back(m);
    }
    SE3d pose = start;
    const auto u = f.tracker.updatePose(list, c.level, pose);
    EXPECT_EQ(u.mSuccess, c.success) << c.level << " " << c.points;
    EXPECT_EQ(u.mNumInliers, c.points);
    // The error is tiny in the failing cases too: the refinement has converged, but its pose is
    // handed back only on success.
    EXPECT_LT(u.mErrorSum, 1e-16 * double(c.points));
    if (c.success)
      EXPECT_LT((pose.translation - truth.translation).norm(), 1e-9);
    else
      EXPECT_EQ(pose.translation, start.translation);  // untouched on failure
    // Checked for failures as well, since the normalized coordinates are filled in either way.
    EXPECT_NEAR(list[0].mNormalized.x(),
                (list[0].mPixel.x() - levelCamera.principalPoint.x()) / levelCamera.focal.x(),
                1e-12);
  }
}

// A map of the grid points with one keyframe at the identity pose.
std::shared_ptr<Map> gridMap(const std::string& name,
                             const std::shared_ptr<GrayImagePyramid>& pyramid, std::size_t count) {
  // The tracker files its results and states under mName, so tests must pass this same name to
  // setMapPose() and track().
  auto map = std::make_shared<Map>();
  map->mName = name;
  const TaggedId keyframe = map->insertKeyframe(SE3d(), pyramid);
  for (const auto& [id, d] : gridTable(count, pyramid)) {
    // The map hands out its own ids, so those of the table are dropped and the observation is made
    // with the returned ones. Keyframe and point must therefore be inserted before it.
    const TaggedId point = map->insertMapPoint(d.mMapPoint.mPosition, true);
    const Eigen::Vector3d& X = d.mMapPoint.mPosition;
    const TaggedId seen =
        map->insertObservation(keyframe, point, d.mReferencePixel, {X.x() / X.z(), X.y() / X.z()});
    // Both references are set by hand to the only keyframe and to the point's observation in it.
    map->findMapPoint(point)->mReferenceKeyframeId = keyframe;
    map->findMapPoint(point)->mReferenceObservationId = seen;
  }
  return map;
}

TEST(MapPointTracker, StartPoseAndStates) {
  Fixture f;
  const auto pyramid = ZEBVision::makeImagePyramid(texture(640, 480, 9), 4, 0.5);
  f.tracker.addMap(gridMap("plane", pyramid, 200));
  f.tracker.addMap(nullptr);
  f.tracker.setMapPose("no map", TaggedId{40, 255}, SE3d());
  // One name is entirely unknown and the other has a pose but no map. Neither may leave an entry
  // in the results.
  f.tracker.track({"unknown", "no map"}, TaggedId{40, 255}, *pyramid);
  EXPECT_TRUE(f.tracker.results().empty());

  const SE3d near = poseOf({0.001, 0.0, -0.001}, {0.002, 0.001, -0.002});
  // Turned half round: every point behind the camera, nothing can match.
  const SE3d away = poseOf({0.0, kPi, 0.0}, {0.0, 0.0, 0.5});
  f.tracker.setMapPose("plane", TaggedId{40, 255}, near);
  f.tracker.track({"plane"}, TaggedId{41, 255}, *pyramid);
  ASSERT_TRUE(f.tracker.results().at("plane").mSuccess);
  EXPECT_EQ(f.tracker.mapStates().at("plane").mLastTrackedFrameId, (TaggedId{41, 255}));

  // Frame 42 directly follows the tracked frame 41, so the last tracked pose takes precedence over
  // the one just given. Success proves it, because nothing could match from `away`.
  f.tracker.setMapPose("plane", TaggedId{41, 255}, away);
  f.tracker.track({"plane"}, TaggedId{42, 255}, *pyramid);  // from frame 41's pose
  EXPECT_TRUE(f.tracker.results().at("plane").mSuccess);

  // 43 missed; `away` belongs to frame 41, before the last track: no start.
  f.tracker.track({"plane"}, TaggedId{44, 255}, *pyramid);
  const TrackResult& r = f.tracker.results().at("plane");
  // A failure for want of a start pose still writes a result. It carries the new frame id and, bit
  // for bit, the pose last given, while the last tracked frame stays at 42.
  EXPECT_FALSE(r.mSuccess);
  EXPECT_EQ(r.mFrameId, (TaggedId{44, 255}));
  EXPECT_EQ(r.mPose.translation, away.translation);
  EXPECT_EQ(r.mPose.rotation.coeffs(), away.rotation.coeffs());
  EXPECT_TRUE(r.mCorrespondences.empty());
  EXPECT_EQ(f.tracker.mapStates().at("plane").mLastTrackedFrameId, (TaggedId{42, 255}));
  EXPECT_EQ(f.tracker.results().size(), 1u);
}

// An uninitialized tracker leaves even a known map without a result entry, so callers learn of it
// only through the message.
TEST(MapPointTracker, TrackWithoutInitializeDoesNothing) {
  std::mutex mutex;
  MapPointTracker tracker(testCamera(), &mutex);
  const auto pyramid = ZEBVision::makeImagePyramid(texture(64, 48, 1), 4, 0.5);
  tracker.addMap(gridMap("plane", pyramid, 3));
  tracker.track({"plane"}, TaggedId{1, 255}, *pyramid);
  EXPECT_TRUE(tracker.results().empty());
  EXPECT_EQ(tracker.lastMessage(), "SLAM Tracker is not initialized.");
}

TEST(MapPointTracker, NearestObservingKeyframe) {
  const auto pyramid = ZEBVision::makeImagePyramid(texture(64, 48, 1), 2, 0.5);
  Map map;
  const TaggedId a = map.insertKeyframe(SE3d(), pyramid);
  const TaggedId b =
      map.insertKeyframe(SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-1.0, 0.0, 0.0)),
                         pyramid);  // centre x = 1
  const TaggedId p = map.insertMapPoint({0.0, 0.0, 2.0}, false);
  const TaggedId q = map.insertMapPoint({0.0, 1.0, 2.0}, false);
  map.insertObservation(a, p, {1, 2}, {0, 0});
  const TaggedId pb = map.insertObservation(b, p, {3, 4}, {0, 0});
  // The camera centres are at x = 0 and x = 1. From x = 0.9 the second is nearer and from 0.1 the
  // first, so the answer depends on distance and not on insertion order. The observation returned
  // must be the one made in the chosen keyframe.
  const auto nearest = MapPointTracker::nearestObservingKeyframe(map, p, {0.9, 0.0, 0.0});
  ASSERT_TRUE(nearest.has_value());
  EXPECT_EQ(nearest->first, b);
  EXPECT_EQ(nearest->second.mId, pb);
  EXPECT_EQ(MapPointTracker::nearestObservingKeyframe(map, p, {0.1, 0.0, 0.0})->first, a);
  EXPECT_FALSE(MapPointTracker::nearestObservingKeyframe(map, q, {0.0, 0.0, 0.0}).has_value());
}

// A wall-sized photograph (0.6 m, filling the view) at 0.5 m: a one-keyframe
// map, then a short orbit of rendered frames, the first seeded 3 mm and 0.5
// degrees off the truth. (On the 0.18 m astronaut alone the tilt is poorly
// fixed by whole-pixel matches over some 200 pixels: rotation errors reach
// about 0.45 degrees there, the translation staying within 0.4 mm.)
TEST(MapPointTracker, RenderedViewsAccuracy) {
  const zebtest::PlanarSLAMScene scene = zebtest::makePhotoSLAMScene("camera.png", 0.6);
  const SE3d keyframePose = zebtest::lookAt({0.02, -0.03, -0.5}, {0.0, 0.0, 0.0});
  auto map = zebtest::buildPlanarMap("astronaut", scene, {keyframePose});
  // With no more than 300 points level 0 would never reach its scan limit, and the accuracy would
  // be measured under other conditions.
  ASSERT_GT(map->mMapPoints.size(), 300u);

  std::mutex mutex;
  auto camera = std::make_shared<CameraModel>(scene.camera);
  MapPointTracker tracker(camera, &mutex);
  tracker.initialize(4, 0.5);
  tracker.addMap(map);

  const int frames = 10;
  double worstCentre = 0, worstAngle = 0;
  for (int i = 0; i < frames; ++i) {
    // The eye runs round an ellipse of 6 by 5 cm while its distance swings between 47 and 51 cm,
    // so views, scale and tilt all change. Neighbouring frames are about 4 cm apart.
    const double a = 2.0 * kPi * i / frames;
    const Eigen::Vector3d eye(0.06 * std::cos(a), 0.05 * std::sin(a),
                              -0.49 + 0.02 * std::sin(2 * a));
    const SE3d truth = zebtest::lookAt(eye, {0.005 * std::sin(a), 0.0, 0.0});
    // Only the first frame gets a pose. Each later one starts from the result before it, so the
    // frame ids must be consecutive and a failure ends the test. The offset multiplies from the
    // left and so acts in camera coordinates.
    if (i == 0) {
      const SE3d offset = poseOf({0.5 * kPi / 180, 0.0, 0.0}, {0.003, 0.0, 0.0});
      tracker.setMapPose("astronaut", TaggedId{0, 255}, offset * truth);
    }
    const auto pyramid = scene.renderPyramid(truth);
    tracker.track({"astronaut"}, TaggedId{i + 1, 255}, *pyramid);
    const TrackResult& r = tracker.results().at("astronaut");
    ASSERT_TRUE(r.mSuccess) << "frame " << i;
    // Compares camera centres, the translations of the inverted poses. The plain translation also
    // depends on the rotation and would mix the two errors.
    const double centre = (r.mPose.inverse().translation - truth.inverse().translation).norm();
    const double angle = r.mPose.rotation.normalized().angularDistance(truth.rotation) * 180 / kPi;
    worstCentre = std::max(worstCentre, centre);
    worstAngle = std::max(worstAngle, angle);
    EXPECT_LT(centre, 0.002) << "frame " << i;
    EXPECT_LT(angle, 0.2) << "frame " << i;
  }
  std::printf("rendered views at 0.5 m: worst camera-centre error %.2f mm, rotation %.3f deg\n",
              worstCentre * 1000, worstAngle);
  // Regression bounds: 1.5 times what every run measures (1.05 mm, 0.108 deg).
  EXPECT_LT(worstCentre, 0.0016);
  EXPECT_LT(worstAngle, 0.16);
}

// The rendered room (astronaut on gravel, box, wall) mapped from seven views
// along a path that leaves the target and comes back. A start pose a
// quarter of a metre off finds some 30-40 chance patch matches on the gravel
// and used to pass as tracked with the pose 20-30 cm off: a lost map now
// restarts only from a newly given pose, and a restart must look like a
// true lock.
TEST(MapPointTracker, RestartsOnlyFromAFreshPoseThatLocksTruly) {
  const zebtest::TargetScene scene = zebtest::makeTargetScene(false);
  const ZEBVision::CameraRadTan camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera, false);
  const std::vector<SE3d> path =
      zebtest::leaveAndReturnPath(30, 90, 30, Eigen::Vector3d(0.42, -0.08, 0.0), 0.6);
  std::vector<SE3d> keyframes;
  for (const int i : {0, 45, 60, 75, 90, 105, 119}) keyframes.push_back(path[std::size_t(i)]);
  const auto map = zebtest::buildSceneMap("room", scene.scene, rays, camera, keyframes);

  std::mutex mutex;
  MapPointTracker tracker(std::make_shared<CameraModel>(camera), &mutex);
  tracker.initialize(4, 0.5);
  tracker.addMap(map);
  const SE3d& first = path[0];
  const SE3d& back = path[160];  // on the way back, 24.5 cm from the first view
  // Guards the premise: if the two views were close together, starting from the wrong one could
  // lock truly and the steps below would show nothing.
  ASSERT_GT((zebtest::cameraCentre(first) - zebtest::cameraCentre(back)).norm(), 0.24);
  const auto firstView =
      ZEBVision::makeImagePyramid(zebtest::renderScene(rays, first, scene.scene).image, 4, 0.5);
  const auto backView =
      ZEBVision::makeImagePyramid(zebtest::renderScene(rays, back, scene.scene).image, 4, 0.5);

  // Each step: an optional pose given (for frame `givenFor`), then frame
  // `frame` tracked.
  const struct Step {
    const char* what;
    std::int64_t givenFor;  // 0: nothing given
    const SE3d* given;
    std::int64_t frame;
    const GrayImagePyramid* view;
    const SE3d* truth;
    bool tracked;
  } steps[] = {
      {"the build pose given with its frame", 1, &first, 1, firstView.get(), &first, true},
      {"lost, the build pose is stale", 0, nullptr, 5, backView.get(), &back, false},
      {"the build pose given again as it was", 1, &first, 6, backView.get(), &back, false},
      {"a wrong pose given anew: chance matches", 6, &first, 7, backView.get(), &back, false},
      {"that pose is tried once", 0, nullptr, 8, backView.get(), &back, false},
      {"a pose 1 cm off, given 3 frames ago", 5, &path[157], 8, backView.get(), &back, true},
      {"tracked on from the last frame", 0, nullptr, 9, backView.get(), &back, true},
      {"lost; a pose older than the last track", 8, &path[160], 11, backView.get(), &back, false},
  };
  for (const Step& step : steps) {
    // Giving a pose makes it untried again, so steps without one must leave the earlier pose as it
    // is.
    if (step.givenFor != 0) tracker.setMapPose("room", TaggedId{step.givenFor, 255}, *step.given);
    tracker.track({"room"}, TaggedId{step.frame, 255}, *step.view);
    const TrackResult& r = tracker.results().at("room");
    EXPECT_EQ(r.mFrameId, (TaggedId{step.frame, 255})) << step.what;
    EXPECT_EQ(r.mSuccess, step.tracked) << step.what << ": " << tracker.lastMessage();
    if (r.mSuccess) {
      EXPECT_LT((zebtest::cameraCentre(r.mPose) - zebtest::cameraCentre(*step.truth)).norm(), 0.002)
          << step.what;
    }
  }
  // The failed frame 11 must not advance this id, or frame 12 would start from a pose that was
  // never confirmed.
  EXPECT_EQ(tracker.mapStates().at("room").mLastTrackedFrameId, (TaggedId{9, 255}));
}

}  // namespace
}  // namespace ZEBSDK::SLAM
