// A CAD target detected and tracked through the exported interface: one
// object per case (the spider, 0.19 m; Wuson, 0.15 m) over 120 rendered
// frames (90 of an orbit, 10 without it, 20 with it back), fed at camera
// rate while the test's own GL context is current, as a host that draws
// would have it. Links only libZEBAPI.so (the internal libraries would bring
// a second process-wide GL context); each object's target, frames and true
// poses come from its fixtures (make_cad_target, make_cad_frames), in
// <ZEB_CAD_FRAMES_DIR>/<name>.

#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/HostContext.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCameraFps = 10.0;
#else
constexpr double kCameraFps = 30.0;
#endif
constexpr int kOrbitFrames = 90, kBackgroundFrames = 10;
constexpr double kFocal = 600.0, kCx = 322.0, kCy = 236.0;

struct TrueFrame {
  bool visible = false;
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

std::vector<TrueFrame> readPoses(const std::filesystem::path& file) {
  std::vector<TrueFrame> frames;
  std::ifstream in(file);
  int index = 0, visible = 0;
  double qx, qy, qz, qw, tx, ty, tz;
  while (in >> index >> visible >> qx >> qy >> qz >> qw >> tx >> ty >> tz)
    frames.push_back({visible != 0, Eigen::Quaterniond(qw, qx, qy, qz).normalized(),
                      Eigen::Vector3d(tx, ty, tz)});
  return frames;
}

QUORVIX::Image<3> readFrame(const std::filesystem::path& file) {
  QUORVIX::Image<3> image;
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load(file.c_str(), &w, &h, &channels, 3);
  if (pixels == nullptr) return image;
  image.width = w, image.height = h, image.stride = 3 * w;
  image.data.assign(pixels, pixels + std::size_t(3 * w * h));
  stbi_image_free(pixels);
  return image;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

Eigen::Vector2d project(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                        const Eigen::Vector3d& p) {
  const Eigen::Vector3d x = R * p + t;
  return {kFocal * x.x() / x.z() + kCx, kFocal * x.y() / x.z() + kCy};
}

// The public camera frame has y and z reversed; CAD targets keep their axes.
const Eigen::Matrix3d kFlip = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();

struct PlayedFrame {
  int index = 0;  // in the folder
  bool visible = false, reported = false;
  double rotationDeg = 0.0, translationShare = 0.0, vertexPx = 0.0, milliseconds = 0.0;
  // Off by more than 10 degrees or 10 % of the distance.
  bool wrong() const { return reported && (rotationDeg > 10.0 || translationShare > 0.1); }
};

// Whether `f` is wrong; a wrong frame is printed with its errors.
bool wrongAndPrinted(const PlayedFrame& f) {
  if (f.wrong())
    std::printf("frame %d wrong: %.1f deg, %.1f %% of the distance\n", f.index, f.rotationDeg,
                100.0 * f.translationShare);
  return f.wrong();
}

std::string frameFile(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%03d.png", index);
  return name;
}

// A framework with the one CAD target `name` of the generated targets; the
// test's GL context stays current.
class CADFramework {
 public:
  explicit CADFramework(const std::string& name) : mName(name) {
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = kFocal;
    calibration.cx = kCx, calibration.cy = kCy;
    ready = mFramework.setCameraCalibration(calibration) &&
            mFramework.setTargetDataPath(ZEB_GENERATED_TARGETS_DIR) &&
            mFramework.setTargetNames({name}) && mFramework.initialize();
    if (ready) model = mFramework.getCADModel();
  }

  // Feeds the frames `indices` of `folder` at camera rate (or `fps`; 0: back
  // to back); a further call goes on at the same pace, its first frame a
  // period after the last one. Ends early (`failed`) when a frame cannot be
  // read or process() fails.
  std::vector<PlayedFrame> play(const std::filesystem::path& folder,
                                const std::vector<TrueFrame>& truth,
                                const std::vector<int>& indices, double fps = kCameraFps) {
    std::vector<PlayedFrame> played;
    const auto period = std::chrono::duration<double>(fps > 0.0 ? 1.0 / fps : 0.0);
    auto& next = mNext;
    if (next == std::chrono::steady_clock::time_point{}) next = std::chrono::steady_clock::now();
    for (const int k : indices) {
      const QUORVIX::Image<3> image = readFrame(folder / frameFile(k));
      if (image.width != 640 || std::size_t(k) >= truth.size()) {
        failed = true;
        break;
      }
      std::this_thread::sleep_until(next);
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      const auto begin = std::chrono::steady_clock::now();
      if (!mFramework.process(image)) {
        failed = true;
        break;
      }
      PlayedFrame f;
      f.index = k;
      f.visible = truth[std::size_t(k)].visible;
      f.milliseconds =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count();
      const auto results = mFramework.getTrackingResult();
      const auto found = results.find(mName);
      f.reported = found != results.end() && found->second.status == 1;
      if (f.reported) measure(found->second, truth[std::size_t(k)], f);
      played.push_back(f);
    }
    return played;
  }

  bool ready = false, failed = false;
  QUORVIX::CADModel model;

 private:
  void measure(const QUORVIX::ObjectTrackResult& r, const TrueFrame& truth, PlayedFrame& f) const {
    Eigen::Matrix3d R;
    for (int a = 0; a < 3; ++a)
      for (int b = 0; b < 3; ++b) R(a, b) = r.rotation[a][b];
    const Eigen::Vector3d t(r.translation[0], r.translation[1], r.translation[2]);
    const Eigen::Matrix3d trueR = kFlip * truth.rotation.toRotationMatrix();
    const Eigen::Vector3d trueT = kFlip * truth.translation;
    f.rotationDeg = Eigen::AngleAxisd(R.transpose() * trueR).angle() * 180.0 / M_PI;
    f.translationShare = (t - trueT).norm() / trueT.norm();
    // Vertices drawn with the reported pose against their true places; the
    // public frame's projection flips y and z back.
    double sum = 0.0;
    for (const auto& v : model.vertices) {
      const Eigen::Vector3d p(v.x, v.y, v.z);
      sum += (project(kFlip * R, kFlip * t, p) - project(kFlip * trueR, kFlip * trueT, p)).norm();
    }
    f.vertexPx = model.vertices.empty() ? 0.0 : sum / double(model.vertices.size());
  }

  QUORVIX::TrackingFramework mFramework;
  std::string mName;
  std::chrono::steady_clock::time_point mNext{};
};

std::vector<int> range(int first, int end) {
  std::vector<int> indices;
  for (int k = first; k < end; ++k) indices.push_back(k);
  return indices;
}

// Bounds near 1.5 x the worst of several Release runs on a loaded machine,
// capped by the floors a correct build must reach: found on 90 % of the
// orbit from its 10th frame, rotation median 1.5 and p95 5 degrees,
// translation median 1.5 % and p95 5 % of the distance, vertices within
// 3 px.
struct SequenceCase {
  const char* name;
  double rotationMedian, rotationP95;        // degrees
  double translationMedian, translationP95;  // share of the distance
  double vertexMedian;                       // pixels
  int backgroundReported, foundAgain;        // frames
  double orbitFound;                         // share of the orbit from its 10th frame
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

const SequenceCase kSequenceCases[] = {
    // Worst of the runs: 81/81 found, 0.66 / 1.11 degrees, 0.56 / 1.12 %,
    // 1.50 px, no report without the object, found again after 8 frames in
    // Release and 9 in the sanitizer tree (a pose from detections is
    // reported once the next frame verifies it too), 14 on a host loaded to
    // 7, where the frames came faster than the tracker took them.
    {"spider", 0.95, 1.5, 0.0075, 0.015, 2.2, 1, 16, 0.9},
    // Smaller, and its elongated body shows less of a turn about its long
    // axis: 77 to 81 of 81 found with the fixture's target, 1.34 / 4.73
    // degrees, 1.06 / 3.71 %, 1.22 px, no report without the object, found
    // again after 1 to 8 frames. Targets trained with other seeds pin its
    // turns less, and more of its poses are followed unreported (48 to 72
    // found with seeds 7 and 1234).
    {"wuson", 1.5, 5.0, 0.014, 0.05, 1.6, 1, 10, 0.85},
};

class CADTargetSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(CADTargetSequence, DetectsTracksLosesAndFindsTheObjectAgain) {
  const SequenceCase& c = GetParam();
  const std::string name = c.name;
  zebtest::HostContext host;
  ASSERT_NE(host.window, nullptr);

  const std::filesystem::path frames = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / name;
  const std::vector<TrueFrame> truth = readPoses(frames / "poses.txt");
  ASSERT_EQ(truth.size(), 120u);

  {
    CADFramework framework(name);
    ASSERT_TRUE(framework.ready);
    EXPECT_EQ(glfwGetCurrentContext(), host.window);
    ASSERT_FALSE(framework.model.vertices.empty());
    const std::vector<PlayedFrame> played = framework.play(frames, truth, range(0, 120));
    ASSERT_FALSE(framework.failed);
    ASSERT_EQ(glfwGetCurrentContext(), host.window);

    std::vector<double> rotationDeg, translationShare, pixelError, milliseconds;
    int orbitCounted = 0, orbitFound = 0, backgroundReported = 0, firstFound = -1, foundAgain = -1;
    for (const PlayedFrame& f : played) {
      milliseconds.push_back(f.milliseconds);
      const int index = f.index;
      if (f.reported && firstFound < 0) firstFound = index;
      if (index >= kOrbitFrames && index < kOrbitFrames + kBackgroundFrames)
        backgroundReported += f.reported ? 1 : 0;
      if (index >= kOrbitFrames + kBackgroundFrames && f.reported && foundAgain < 0)
        foundAgain = index - kOrbitFrames - kBackgroundFrames;
      if (index < 9 || index >= kOrbitFrames) continue;
      ++orbitCounted;
      if (!f.reported) continue;
      ++orbitFound;
      rotationDeg.push_back(f.rotationDeg);
      translationShare.push_back(f.translationShare);
      pixelError.push_back(f.vertexPx);
    }
    std::printf(
        "CAD sequence of %s: first found at frame %d; orbit frames from the 10th found %d/%d; "
        "rotation median %.2f p95 %.2f deg; translation median %.2f p95 %.2f %% of the distance; "
        "vertices %.2f px (median of frame means); reported in the background part %d/%d; found "
        "again after %d frames; %.1f ms per frame (median), %.1f (p95)\n",
        c.name, firstFound, orbitFound, orbitCounted, percentile(rotationDeg, 0.5),
        percentile(rotationDeg, 0.95), 100.0 * percentile(translationShare, 0.5),
        100.0 * percentile(translationShare, 0.95), percentile(pixelError, 0.5), backgroundReported,
        kBackgroundFrames, foundAgain, percentile(milliseconds, 0.5),
        percentile(milliseconds, 0.95));
    EXPECT_GE(orbitFound, static_cast<int>(std::ceil(c.orbitFound * orbitCounted)));
    EXPECT_LT(percentile(rotationDeg, 0.5), c.rotationMedian);
    EXPECT_LT(percentile(rotationDeg, 0.95), c.rotationP95);
    EXPECT_LT(percentile(translationShare, 0.5), c.translationMedian);
    EXPECT_LT(percentile(translationShare, 0.95), c.translationP95);
    EXPECT_LT(percentile(pixelError, 0.5), c.vertexMedian);
    EXPECT_LE(backgroundReported, c.backgroundReported);
    EXPECT_GE(foundAgain, 0);
    EXPECT_LE(foundAgain, c.foundAgain);
  }
  EXPECT_EQ(glfwGetCurrentContext(), host.window);
}

INSTANTIATE_TEST_SUITE_P(Objects, CADTargetSequence, testing::ValuesIn(kSequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

// A jump in the frames: the spider's orbit frames 0 to 39, then 80 to 82
// (22 degrees of true motion later). The pose held from frame 39 must not
// be refined into a wrong one that is reported as tracked. How soon the
// slow CAD detection finds the spider is the machine's speed: until frame
// 39 is reported, the camera goes on back and forth over frames 30 to 39
// at its rate (up to 10 rounds), so that the jump always starts from a
// tracked pose.
TEST(CADTargetJump, NoWrongPoseAfterAJump) {
  zebtest::HostContext host;
  ASSERT_NE(host.window, nullptr);
  const std::filesystem::path frames = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / "spider";
  const std::vector<TrueFrame> truth = readPoses(frames / "poses.txt");
  ASSERT_EQ(truth.size(), 120u);
  CADFramework framework("spider");
  ASSERT_TRUE(framework.ready);
  std::vector<PlayedFrame> before = framework.play(frames, truth, range(0, 40));
  ASSERT_FALSE(framework.failed);
  int foundInOrbit = 0;
  for (std::size_t i = 10; i < before.size(); ++i) foundInOrbit += before[i].reported ? 1 : 0;
  std::vector<int> round;
  for (int k = 38; k >= 30; --k) round.push_back(k);
  for (int k = 31; k <= 39; ++k) round.push_back(k);
  int rounds = 0;
  for (; rounds < 10 && !framework.failed && !before.empty() && !before.back().reported; ++rounds)
    before = framework.play(frames, truth, round);
  ASSERT_FALSE(framework.failed);
  std::printf("found on %d of frames 10 to 39, then %d rounds over frames 30 to 39\n", foundInOrbit,
              rounds);
  // Tracked before the jump, or the case shows nothing.
  ASSERT_TRUE(before.back().reported);
  const std::vector<PlayedFrame> after = framework.play(frames, truth, {80, 81, 82});
  ASSERT_FALSE(framework.failed);
  ASSERT_EQ(after.size(), 3u);
  for (const PlayedFrame& f : after) {
    std::printf("frame %d after the jump: %s, %.1f deg, %.1f %% of the distance\n", f.index,
                f.reported ? "reported" : "not reported", f.rotationDeg,
                100.0 * f.translationShare);
    if (f.reported) {
      EXPECT_LE(f.rotationDeg, 5.0) << f.index;
      EXPECT_LE(f.translationShare, 0.05) << f.index;
    }
  }
}

// Orbits over backgrounds full of edges (a wall of photographs; grey gravel
// under the grey mesh), rendered by the fixtures from several noise seeds
// and starts. No pose more than 10 degrees or 10 % off may be reported as
// tracked on more than 3 % of the found frames, nor any without the object.
// The found floors are a little under the fewest found in Release runs with
// targets of several trainings (two trainings of one mesh give different
// templates, and the found share moves with them more than with anything
// else).
struct ClutterCase {
  const char* scene;   // frames folder
  const char* target;  // spider or wuson
  double minFoundShare, maxWrongShare;
};

void PrintTo(const ClutterCase& c, std::ostream* out) { *out << c.scene; }

const ClutterCase kClutterCases[] = {
    // Found 91 to 104 of 110 visible frames in runs with targets of three
    // trainings (seeds 42, 7 and 1234), none wrong; 84 and more on a host
    // loaded by other builds. It runs in CI, under the load of the other
    // tests.
    {"spider_wall_1", "spider", 0.7, 0.03},
    // Found 94 to 107, none wrong.
    {"spider_wall_2", "spider", 0.75, 0.03},
    // Found 80 to 97 in 13 runs with the fixture's target (85 or more in 9;
    // 6 of 15 while the refinement ran on four threads), 93 to 102 with two
    // other trainings; none wrong. Where process() takes longer than a
    // frame, the feed falls behind, the frames after the object's return
    // come back to back, and the detector sees few of them (80 to 83 found).
    {"spider_gravel_3", "spider", 0.7, 0.03},
    // Found 69 to 86 in 16 runs with the fixture's target, 65 to 83 with
    // two other trainings (seeds 7 and 1234), none wrong; earlier 0 or 1
    // frame of a run 10 to 13 degrees off (turned about its long axis,
    // where its outline barely changes).
    {"wuson_wall_1", "wuson", 0.55, 0.03},
    // Found 46 to 63 with the fixture's target, 36 to 60 with the others
    // (once 21 with seed 1234); earlier up to 1 frame of a run off.
    {"wuson_wall_2", "wuson", 0.3, 0.03},
    // Found 0 to 27: the gravel takes the orientations of most of the
    // Wuson's features. Run alone on every frame, the detector places it
    // within 10 degrees on 11 to 27 of the 110 (1 to 4 of the 20 after its
    // return).
    {"wuson_gravel_3", "wuson", 0.0, 0.03},
};

class CADTargetClutter : public testing::TestWithParam<ClutterCase> {};

TEST_P(CADTargetClutter, FoundAndNeverWrong) {
  const ClutterCase& c = GetParam();
  zebtest::HostContext host;
  ASSERT_NE(host.window, nullptr);
  const std::filesystem::path frames = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / c.scene;
  const std::vector<TrueFrame> truth = readPoses(frames / "poses.txt");
  ASSERT_EQ(truth.size(), 120u);
  CADFramework framework(c.target);
  ASSERT_TRUE(framework.ready);
  const std::vector<PlayedFrame> played = framework.play(frames, truth, range(0, 120));
  ASSERT_FALSE(framework.failed);
  int visible = 0, found = 0, wrong = 0, backgroundReported = 0;
  std::vector<double> rotationDeg, translationShare;
  for (const PlayedFrame& f : played) {
    if (!f.visible) {
      backgroundReported += f.reported ? 1 : 0;
      continue;
    }
    ++visible;
    if (!f.reported) continue;
    ++found;
    wrong += wrongAndPrinted(f) ? 1 : 0;
    rotationDeg.push_back(f.rotationDeg);
    translationShare.push_back(f.translationShare);
  }
  std::printf(
      "CAD clutter %s: found %d/%d visible frames, %d of them more than 10 degrees or 10 %% off; "
      "rotation median %.2f p95 %.2f deg; translation median %.2f p95 %.2f %%; reported without "
      "the object %d\n",
      c.scene, found, visible, wrong, percentile(rotationDeg, 0.5), percentile(rotationDeg, 0.95),
      100.0 * percentile(translationShare, 0.5), 100.0 * percentile(translationShare, 0.95),
      backgroundReported);
  EXPECT_GE(found, static_cast<int>(std::ceil(c.minFoundShare * visible)));
  EXPECT_LE(wrong, static_cast<int>(std::floor(c.maxWrongShare * found)));
  EXPECT_LE(backgroundReported, 1);
}

INSTANTIATE_TEST_SUITE_P(Scenes, CADTargetClutter, testing::ValuesIn(kClutterCases),
                         [](const testing::TestParamInfo<ClutterCase>& info) {
                           return std::string(info.param.scene);
                         });

// The spider on a fast path over the rocket photograph (90 frames, its
// centre 20 to 40 px further on every frame, partly out of the picture at
// the path's left end, where the detector's centred mask does not reach),
// fed at 30 and at 60 frames a second and back to back, to a fresh
// framework each. Found in 17 Release runs over three trainings: 73 to 83
// frames at 30 fps, 75 to 83 at 60 fps (the frames not reported are those
// with a fifth or more of the spider outside the picture and those that
// confirm a pose found again); at least 60 % is the floor. Back to back
// the detection of the first frame can land more frames late than the
// frames stored, and the detector rarely finds the turned spider again:
// 0 to 77 frames, no floor. At most 3 % of the found frames may be more
// than 10 degrees or 10 % off (none in those runs).
TEST(CADTargetFastPath, FoundAndNeverWrong) {
  zebtest::HostContext host;
  ASSERT_NE(host.window, nullptr);
  const std::filesystem::path frames = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / "spider_fast";
  const std::vector<TrueFrame> truth = readPoses(frames / "poses.txt");
  ASSERT_EQ(truth.size(), 90u);
  for (const double fps : {30.0, 60.0, 0.0}) {
    CADFramework framework("spider");
    ASSERT_TRUE(framework.ready);
    const std::vector<PlayedFrame> played = framework.play(frames, truth, range(0, 90), fps);
    ASSERT_FALSE(framework.failed);
    int foundHere = 0, wrong = 0;
    for (const PlayedFrame& f : played) {
      foundHere += f.reported ? 1 : 0;
      wrong += wrongAndPrinted(f) ? 1 : 0;
    }
    std::printf(
        "CAD fast path at %.0f fps (0: back to back): found %d/%zu frames, %d of them wrong\n", fps,
        foundHere, played.size(), wrong);
    EXPECT_LE(wrong, static_cast<int>(std::floor(0.03 * foundHere))) << fps << " fps";
    if (fps > 0.0) {
      EXPECT_GE(foundHere, 54) << fps << " fps";
    }
  }
}

}  // namespace
