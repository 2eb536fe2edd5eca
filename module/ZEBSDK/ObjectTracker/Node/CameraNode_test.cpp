/*
 * Checks the camera node through its effects on a shared frame state: which records it stores, how
 * their pyramids are shaped, when it waits and what it records. Each test builds its own bench,
 * sets configuration values, places input frames with setFrame() and calls process() directly on
 * the test's thread. Because the node remembers the last id it took up, a test has to set a new
 * frame id to get another record.
 */
#include "ZEBSDK/ObjectTracker/Node/CameraNode.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/Node_testing.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

using testing::frame;
using testing::NodeBench;

// Runs initialize() on construction, so a test that changes the time offset afterwards has to call
// it again. The pyramid, debug and recorder switches are read on each frame and may be changed
// until process() runs.
struct CameraBench : NodeBench {
  CameraBench() : node("CameraNode", false, &config) {
    node.setFrameState(&state);
    node.initialize();
  }
  CameraNode node;
};

TEST(CameraNode, PyramidLevelsAndScalesFollowTheConfiguration) {
  // A level count of 0 still has to give the full-size image. 260 is 256 + 4, so its low byte is 4
  // and it must give the same four levels as the case before it.
  struct Case {
    int levels;
    int width, height;
    std::vector<std::pair<int, int>> sizes;
    std::vector<double> scales, inverse;
  };
  const Case cases[] = {
      {0, 640, 480, {{640, 480}}, {1.0}, {1.0}},
      {1, 640, 480, {{640, 480}}, {1.0}, {1.0}},
      {4,
       640,
       480,
       {{640, 480}, {320, 240}, {160, 120}, {80, 60}},
       {1, 0.5, 0.25, 0.125},
       {1, 2, 4, 8}},
      {260,
       640,
       480,
       {{640, 480}, {320, 240}, {160, 120}, {80, 60}},
       {1, 0.5, 0.25, 0.125},
       {1, 2, 4, 8}},  // low 8 bits
      // Too small for every level: the levels that fit, scales for all.
      {4, 24, 20, {{24, 20}, {12, 10}, {6, 5}}, {1, 0.5, 0.25, 0.125}, {1, 2, 4, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    CameraBench bench;
    bench.config.trackerImageTargetPyramidLevel.current = c.levels;
    bench.config.trackerImageTargetPyramidDownScale.current = 0.5;
    bench.setFrame(0, true, c.width, c.height);
    bench.node.process();
    CameraNodeData record;
    ASSERT_TRUE(bench.state.cameraData.copy(frame(0), record));
    ASSERT_TRUE(record.pyramid);
    const auto& levels = record.pyramid->getImages();
    ASSERT_EQ(levels.size(), c.sizes.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
      EXPECT_EQ(levels[i].width(), c.sizes[i].first);
      EXPECT_EQ(levels[i].height(), c.sizes[i].second);
    }
    // Compared as whole lists, apart from the number of images: the 24 x 20 frame has three images
    // but four scales, so scales must not be used to count levels.
    EXPECT_EQ(record.pyramid->getScales(), c.scales);
    EXPECT_EQ(record.pyramid->getInvScales(), c.inverse);
  }
}

TEST(CameraNode, StoresOneRecordPerFrameSharingTheInputPixels) {
  CameraBench bench;
  bench.setFrame(0);
  bench.node.process();
  bench.node.process();  // same frame id: nothing changes
  ASSERT_EQ(bench.state.cameraData.size(), 1u);
  const CameraNodeData& stored = bench.state.cameraData.begin()->second;
  // The node fills in frameId but leaves the record's own name and id at their defaults.
  EXPECT_TRUE(stored.name.empty());
  EXPECT_TRUE(stored.id.isNone());
  EXPECT_EQ(stored.frameId, frame(0));
  const FrameData& input = bench.state.frames.begin()->second;
  // Equal data pointers prove that record, input frame and pyramid level 0 share one pixel buffer;
  // equal pixel values would not show that.
  EXPECT_EQ(stored.grayImage.data(), input.grayImage.data());
  EXPECT_EQ(stored.colorImage.data(), input.colorImage.data());
  EXPECT_EQ(stored.pyramid->getImage(0).data(), input.grayImage.data());
  CameraNodeData copy = stored;
  EXPECT_EQ(copy.grayImage.data(), stored.grayImage.data());

  // A frame id without input frame is taken up all the same: its frame,
  // arriving later, is not looked at again.
  bench.setFrame(1, false);
  bench.node.process();
  bench.setFrame(1);
  bench.node.process();
  EXPECT_EQ(bench.state.cameraData.size(), 1u);

  // Ids 2 to 7 add six records to that of frame 0, seven in all. The table keeps the newest five,
  // 3 to 7, so its first key is 3.
  for (std::int64_t v = 2; v < 8; ++v) {
    bench.setFrame(v);
    bench.node.process();
  }
  ASSERT_EQ(bench.state.cameraData.size(), 5u);
  EXPECT_EQ(bench.state.cameraData.begin()->first.value, 3);
}

TEST(CameraNode, DebugImageIsTheGreyFrameInRGB) {
  CameraBench bench;
  bench.config.configDebugEnabled.current = true;
  bench.setFrame(0, true, 8, 6);
  // Written into the stored input frame before process() runs, so the marked pixel must turn up in
  // all three channels at the same place.
  bench.state.frames.begin()->second.grayImage(3, 2).v[0] = 77;
  bench.node.process();
  const ZEBVision::RGBImage& debug = bench.state.displayImage;
  ASSERT_EQ(debug.width(), 8);
  ASSERT_EQ(debug.height(), 6);
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(debug(3, 2).v[ch], 77);
}

TEST(CameraNode, TimeOffsetDelaysEachNewFrameOnly) {
  CameraBench bench;
  bench.config.configCameraConstantTimeOffsetInMS.current = 50;
  bench.node.initialize();
  EXPECT_EQ(bench.node.frameDelayMs(), 50);
  bench.setFrame(0);
  auto start = std::chrono::steady_clock::now();
  bench.node.process();
  // Only a lower bound is tested, since a sleep may overrun by any amount on a loaded machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(bench.state.cameraData.size(), 1u);

  // initialize() keeps a negative offset as it is; the test for a positive value is made in
  // process().
  bench.config.configCameraConstantTimeOffsetInMS.current = -5;
  bench.node.initialize();
  EXPECT_EQ(bench.node.frameDelayMs(), -5);
}

// While recording, every frame goes to the recorder, unless "Recorder.Enabled"
// is off: then a started recording stays empty.
TEST(CameraNode, RecordsFramesOnlyWhenTheRecorderIsEnabled) {
  const std::filesystem::path root = zebtest::freshTestDirectory("zeb_camera_node_");
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    const std::filesystem::path out = root / (enabled ? "on" : "off");
    CameraBench bench;
    bench.config.recorderEnabled.current = enabled;
    bench.config.recorderOutputFolderPath.current = out.string();
    bench.config.recorderThreadedMode.current = false;
    // Has to follow the configuration lines above, because the recorder settings are copied from
    // the keys at this call.
    ASSERT_TRUE(bench.node.startRecording());
    for (std::int64_t v = 0; v < 3; ++v) {
      bench.setFrame(v, true, 640, 480);
      bench.node.process();
    }
    bench.node.stopRecording();
    int images = 0;
    // Searches the whole tree and counts by extension, so neither the recorder's folder layout nor
    // other files it writes affect the result.
    for (const auto& e : std::filesystem::recursive_directory_iterator(out))
      images += e.path().extension() == ".jpg" || e.path().extension() == ".pgm";
    EXPECT_EQ(images, enabled ? 3 : 0);
    EXPECT_EQ(bench.state.cameraData.size(), 3u);  // the frames ran all the same
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ZEBSDK
