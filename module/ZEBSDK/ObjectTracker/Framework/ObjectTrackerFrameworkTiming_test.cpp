// The pipeline with the detector on its own thread and slower than the frame
// period, fed as a camera or a recorded video feeds it: at 30 and 60 frames
// per second and back to back, never waiting for the library. The image
// detector is slowed through the detector node's factory, so every
// detection lands frames after the one it was made on.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

struct SlowImageDetector : DetectorBinaryImpl {
  explicit SlowImageDetector(std::chrono::milliseconds delay) : delay(delay) {}
  bool detect(const std::unordered_set<std::string>& names,
              const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
              const TrackerNodeData& tracked) override {
    std::this_thread::sleep_for(delay);
    return DetectorBinaryImpl::detect(names, pyramid, tracked);
  }
  std::chrono::milliseconds delay;
};

class SlowDetectorNode : public DetectorNode {
 public:
  SlowDetectorNode(FrameworkConfiguration* c, std::chrono::milliseconds delay)
      : DetectorNode("DetectorNode", true, c), mDelay(delay) {}
  ~SlowDetectorNode() override { stop(); }

 protected:
  std::unique_ptr<DetectorBinaryImpl> createImageDetector() override {
    return std::make_unique<SlowImageDetector>(mDelay);
  }

 private:
  std::chrono::milliseconds mDelay;
};

class SlowDetectorFramework : public ObjectTrackerFramework {
 public:
  SlowDetectorFramework(FrameworkConfiguration* c, std::chrono::milliseconds delay)
      : ObjectTrackerFramework(c), mDelay(delay) {}

 protected:
  std::unique_ptr<DetectorNode> createDetectorNode(bool /*background*/) override {
    return std::make_unique<SlowDetectorNode>(getConfiguration(), mDelay);
  }

 private:
  std::chrono::milliseconds mDelay;
};

// 0.45 m away, tilted 20 degrees, drifting 1-2 px per frame and turning slowly.
ZEBVision::SE3d pathPose(int i) {
  const double s = 0.05 * i;
  const Eigen::Vector3d axis(std::cos(0.3 * s), std::sin(0.3 * s), 0.0);
  const Eigen::Quaterniond q(Eigen::AngleAxisd(0.1 * std::sin(s), Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(20 * kDegree, axis));
  return ZEBVision::SE3d(q.normalized(),
                         Eigen::Vector3d(0.02 * std::sin(s), 0.01 * std::cos(0.7 * s), 0.45));
}

struct Feed {
  const char* name;
  double fps;  // 0: back to back
  std::chrono::milliseconds delay;
  int frames;  // fed once the target is tracked
  int framesPerPose = 1;
};

struct Outcome {
  int firstFound = -1;
  int firstDetected = -1;  // frame on which the first detection that found the target landed
  int foundAfter = 0, framesAfter = 0;
  double worstRotationDeg = 0.0;
};

class ObjectTrackerFrameworkTiming : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                    ("zeb_framework_timing_" + std::to_string(::getpid())));
    std::filesystem::remove_all(*dir);
    std::filesystem::create_directories(*dir);
    const ImageTargetDetectableData target = zebtest::makeImageTargetFromPicture(
        zebtest::readTestImage("astronaut.jpg"), 0.18, "astronaut");
    ASSERT_TRUE(saveImageTargetFiles(*dir, target));
    const ZEBVision::GrayImage background =
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);
    camera = new std::shared_ptr<CameraModel>(
        std::make_shared<CameraModel>(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0));
    frames = new std::vector<ZEBVision::GrayImage>;
    for (int i = 0; i < kDistinctFrames; ++i)
      frames->push_back(
          zebtest::renderTargetView(**camera, pathPose(i), zebtest::pictureOf(target), background));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir);
    delete dir;
    delete camera;
    delete frames;
  }

  // The frame on which the earliest stored detection that found the target
  // landed (frame k has id k); -1 while there is none.
  static int landedDetection(TargetFrameState& state) {
    std::lock_guard<std::mutex> lock(state.detectorDataMutex);
    int first = -1;
    for (const auto& [id, record] : state.detectorData) {
      const auto found = record.results.find("astronaut");
      if (found == record.results.end() || found->second.status != kStatusFound) continue;
      if (first < 0 || record.landed.value < first) first = int(record.landed.value);
    }
    return first;
  }

  // Frame k shows path pose index(k / step): forward, then back, and so on.
  static int poseIndex(int k, int step = 1) {
    k /= step;
    const int period = 2 * (kDistinctFrames - 1);
    const int m = k % period;
    return m < kDistinctFrames ? m : period - m;
  }

  static Outcome run(const Feed& feed) {
    FrameworkConfiguration config;
    config.configTargetPath.current = dir->string() + "/";
    config.configTargetNames.current = {"astronaut"};
    config.detectImageTargetEnabled.current = true;
    config.trackerImageTargetEnabled.current = true;
    config.detectThreadedMode.current = true;
    Outcome out;
    SlowDetectorFramework framework(&config, feed.delay);
    framework.getFrameState()->camera = *camera;
    EXPECT_TRUE(framework.initialize());
    if (!framework.isInitialized()) return out;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(feed.fps > 0 ? 1.0 / feed.fps : 0.0));
    auto due = std::chrono::steady_clock::now();
    // Frames go on until the target is tracked and for `frames` more: how
    // many pass before that is the detector's speed beside the machine's
    // other work (back to back, a millisecond each while nothing is
    // tracked). The limit only ends a run that never tracks: it is far above
    // the time a working run takes on a busy machine.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int k = 0; out.firstFound < 0 ? std::chrono::steady_clock::now() < end
                                       : out.framesAfter < feed.frames;
         ++k) {
      // A camera's frame is due at its time whatever the library does.
      if (feed.fps > 0) {
        std::this_thread::sleep_until(due);
        due = std::max(due + period, std::chrono::steady_clock::now() - period);
      }
      FrameData frame;
      const int pose = poseIndex(k, feed.framesPerPose);
      frame.grayImage = (*frames)[std::size_t(pose)];
      frame.colorImage = ZEBVision::convertGrayToRGB(frame.grayImage);
      framework.pushFrame(frame);
      framework.run();
      if (out.firstDetected < 0) out.firstDetected = landedDetection(*framework.getFrameState());
      const TargetResultTable results = framework.getTrackingResults();
      const auto found = results.find("astronaut");
      const bool tracked = found != results.end() && found->second.status == kStatusFound;
      if (out.firstFound < 0 && !tracked) continue;
      if (out.firstFound < 0) out.firstFound = k;
      ++out.framesAfter;
      if (!tracked) continue;
      ++out.foundAfter;
      out.worstRotationDeg =
          std::max(out.worstRotationDeg,
                   found->second.pose.rotation.angularDistance(pathPose(pose).rotation) / kDegree);
    }
    framework.stopNodes();
    return out;
  }

  static constexpr int kDistinctFrames = 40;
  static inline std::filesystem::path* dir = nullptr;
  static inline std::shared_ptr<CameraModel>* camera = nullptr;
  static inline std::vector<ZEBVision::GrayImage>* frames = nullptr;
};

TEST_F(ObjectTrackerFrameworkTiming, SlowDetectionIsTakenUpAndTracked) {
  using std::chrono::milliseconds;
  // The detector sleeps one and a half frame periods before it starts.
  const Feed feeds[] = {
      {"30 fps", 30.0, milliseconds(50), 60},
      {"60 fps", 60.0, milliseconds(25), 90},
      // Frames as fast as the library takes them: the first detection lands
      // after as many frames as fit into its time, and one made tens of
      // frames ago verifies only where the view changed little since (a
      // video of a slow scene at a high frame rate).
      {"back to back", 0.0, milliseconds(50), 90, 8},
  };
  for (const Feed& feed : feeds) {
    SCOPED_TRACE(feed.name);
    const Outcome o = run(feed);
    std::printf(
        "%-12s first detection landed at frame %d, acquired at frame %d, then found on %d of "
        "%d frames, worst rotation error %.2f deg\n",
        feed.name, o.firstDetected, o.firstFound, o.foundAfter, o.framesAfter, o.worstRotationDeg);
    ASSERT_GE(o.firstFound, 0);
    // How many frames pass before a detection lands is the detector's speed
    // beside the machine's other work; at camera rate the first detection
    // is carried over the frames since it was made and tracked from the
    // frame it lands on or the next.
    if (feed.fps > 0) {
      ASSERT_GE(o.firstDetected, 0);
      EXPECT_LE(o.firstFound, o.firstDetected + 1);
    }
    EXPECT_GE(o.foundAfter, int(0.95 * o.framesAfter));
    EXPECT_LT(o.worstRotationDeg, 5.0);
  }
}

}  // namespace
}  // namespace ZEBSDK
