/*
 * Runs the USB image source against fake video devices and checks what a caller sees: which format
 * is chosen, which cameras are refused, which control writes reach the driver, and when images are
 * fresh, repeated or empty. Frames are captured on a stream's own thread, so the tests poll with
 * eventually or wait for a number of delivered frames instead of expecting a frame right after
 * open. Reported events land in a global list that the fixture clears before each test.
 */
#include "capture/USBCameraSource.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Eventually.h"
#include "tests/support/FakeVideoDevice.h"

namespace {

using QUORVIX::ImageSource;
using QUORVIX::ImageSourceEvent;
using QUORVIX::TOOLS::USBCamera;
using zebtest::ControlWrite;
using zebtest::FakeCamera;
using zebtest::FakeFormat;
using zebtest::FakeFrameSize;
using zebtest::fourcc;
using Bytes = std::vector<std::uint8_t>;

using zebtest::kMJPG;
using zebtest::kYUYV;

// The reporter is installed as a plain function and has no object to write to, so the list is
// global; the mutex guards each access to it.
std::mutex gEventsMutex;
std::vector<ImageSourceEvent> gEvents;

void recordEvent(ImageSourceEvent event, const std::string&) {
  std::lock_guard<std::mutex> lock(gEventsMutex);
  gEvents.push_back(event);
}

// openCamera takes only the width and height from the model, so the other calibration values do
// not affect these tests.
std::shared_ptr<ImageSource::CameraModel> cameraModel(int width, int height) {
  auto camera = std::make_shared<ImageSource::CameraModel>();
  camera->setCalibration(width, height, 500, 500, width / 2.0, height / 2.0, 0, 0, 0, 0, 0);
  return camera;
}

// YUYV spends two bytes on a pixel: luma at even positions, chroma at odd ones. Chroma 128 is
// neutral, so the picture is grey; the tests expect luma 128 to come out as 133 and luma 235 as
// 255.
Bytes yuyvFrame(std::uint32_t width, std::uint32_t height, std::uint8_t luma) {
  Bytes frame(static_cast<std::size_t>(width) * height * 2);
  for (std::size_t i = 0; i < frame.size(); i += 2) {
    frame[i] = luma;
    frame[i + 1] = 128;
  }
  return frame;
}

// Lists 1280x720 and 320x240 MJPEG before 640x480 YUYV.
FakeCamera deskCamera(std::vector<Bytes> frames) {
  FakeCamera cam;
  // Formats are numbered across pixel formats: 1280x720 is 0, 320x240 is 1 and 640x480 is 2.
  cam.formats = {FakeFormat{kMJPG, {FakeFrameSize{1280, 720}, FakeFrameSize{320, 240}}},
                 FakeFormat{kYUYV, {FakeFrameSize{640, 480}}}};
  cam.controls = {
      {V4L2_CID_EXPOSURE_ABSOLUTE, {3, 2047, 250, 250}},
      {V4L2_CID_EXPOSURE_AUTO, {0, 3, 3, 3}},
      {V4L2_CID_FOCUS_ABSOLUTE, {0, 250, 0, 0}},
      {V4L2_CID_FOCUS_AUTO, {0, 1, 1, 1}},
      {V4L2_CID_AUTOGAIN, {0, 1, 1, 1}},
  };
  cam.frames = std::move(frames);
  return cam;
}

using zebtest::eventually;

// Sources are locals of the test bodies, so they close their streams before mFake is destroyed.
class USBCameraSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    gEvents.clear();
    QUORVIX::setImageSourceReporter(&recordEvent);
  }
  void TearDown() override { QUORVIX::setImageSourceReporter(nullptr); }
  // Returns a copy made under the lock, so a test can compare it without holding the mutex.
  static std::vector<ImageSourceEvent> events() {
    std::lock_guard<std::mutex> lock(gEventsMutex);
    return gEvents;
  }

  zebtest::FakeVideoDevices mFake;
};

TEST_F(USBCameraSourceTest, OpensTheFirstFormatOfTheCalibrationSize) {
  mFake.add(0, deskCamera({yuyvFrame(640, 480, 128)}));
  USBCamera source(cameraModel(640, 480));
  ASSERT_TRUE(source.open(0, true));
  EXPECT_EQ(source.controller()->formatIndex(), 2);
  ZEBVision::RGBImage image;
  ASSERT_TRUE(eventually([&] {
    // Images are black until the first frame arrives, so a non-empty image is not enough; the loop
    // waits for a pixel that is not 0.
    image = source.getNextImage();
    return !image.empty() && image(0, 0)[0] != 0;
  }));
  EXPECT_EQ(image.size(), (ZEBVision::ImageSize{640, 480}));
  // The last pixel shows that the frame fills the image to its far corner.
  EXPECT_EQ(image(639, 479), (ZEBVision::RGBPixel{{133, 133, 133}}));
  EXPECT_TRUE(events().empty());
}

TEST_F(USBCameraSourceTest, RefusesCamerasItCannotUse) {
  mFake.add(0, deskCamera({yuyvFrame(640, 480, 128)}));
  struct Case {
    const char* what;
    int width, height, device;
  };
  // One device is added, so the count is 1 and device id 1 is the first one out of range.
  const Case cases[] = {
      {"no format of the calibration size", 800, 600, 0},
      {"device id equal to the camera count", 640, 480, 1},
      {"negative device id", 640, 480, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    USBCamera source(cameraModel(c.width, c.height));
    EXPECT_FALSE(source.open(c.device, true));
    EXPECT_EQ(mFake.openHandles(), 0);  // no stream was opened
    EXPECT_TRUE(source.getNextImage().empty());
  }
  // Without a camera model the calibration file is read, and there is none.
  USBCamera noModel(nullptr);
  EXPECT_FALSE(noModel.open(0, true));
  // The three events come from getNextImage in the three cases; the failed opens, including the
  // one without a model, report nothing.
  EXPECT_EQ(events(), std::vector<ImageSourceEvent>(3, ImageSourceEvent::USBCameraRetrieveFailed));

  // A driver that lists 640 x 480 but settles on 320 x 240 when asked: its
  // frames would fill a quarter of each image at the wrong stride.
  zebtest::FakeVideoDevices settlingDevices;
  FakeCamera settling = deskCamera({yuyvFrame(320, 240, 128)});
  settling.settleFormat = [](v4l2_pix_format& format) {
    format.width = 320;
    format.height = 240;
  };
  settlingDevices.add(0, settling);
  USBCamera source(cameraModel(640, 480));
  std::uint32_t width = 0, height = 0;
  // Before open there is no controller, so there is no settled size to tell.
  EXPECT_FALSE(source.settledSize(width, height));
  EXPECT_FALSE(source.open(0, true));
  ASSERT_TRUE(source.settledSize(width, height));
  EXPECT_EQ(width, 320u);
  EXPECT_EQ(height, 240u);
  EXPECT_EQ(settlingDevices.openHandles(), 0);  // the stream was closed again
  EXPECT_TRUE(source.getNextImage().empty());
}

TEST_F(USBCameraSourceTest, AutomaticControlsAreSwitchedOnThenOptionallyOff) {
  // For exposure, V4L2 value 3 is aperture priority, the automatic mode used here, and 1 is
  // manual. The other two switches are plain 1 and 0.
  const std::vector<ControlWrite> on = {
      {V4L2_CID_FOCUS_AUTO, 1}, {V4L2_CID_EXPOSURE_AUTO, 3}, {V4L2_CID_AUTOGAIN, 1}};
  std::vector<ControlWrite> off = on;
  // Switching off follows the order exposure, focus, gain, and each switch is written before its
  // value.
  off.insert(off.end(), {{V4L2_CID_EXPOSURE_AUTO, 1},
                         {V4L2_CID_EXPOSURE_ABSOLUTE, -7},
                         {V4L2_CID_FOCUS_AUTO, 0},
                         {V4L2_CID_FOCUS_ABSOLUTE, 30},
                         {V4L2_CID_AUTOGAIN, 0}});  // gain has no value to write
  for (const bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    // Each round has its own fake, so the second round's list of writes starts empty.
    zebtest::FakeVideoDevices fake;
    fake.add(0, deskCamera({yuyvFrame(640, 480, 128)}));
    USBCamera source(cameraModel(640, 480));
    ASSERT_TRUE(source.open(0, automatic));
    EXPECT_EQ(fake.controlWrites(0), automatic ? on : off);
  }
}

TEST_F(USBCameraSourceTest, RepeatedFramesAreEqualCopiesInFreshBuffers) {
  mFake.frameInterval = std::chrono::milliseconds(200);  // frames asked for faster than sent
  mFake.add(0, deskCamera({yuyvFrame(640, 480, 235)}));
  USBCamera source(cameraModel(640, 480));
  ASSERT_TRUE(source.open(0, true));
  ASSERT_TRUE(eventually([&] {
    const auto image = source.getNextImage();
    return !image.empty() && image(0, 0)[0] == 255;
  }));
  // All frames have the same content, so the byte comparison also holds if a new frame arrives
  // between these two calls.
  const ZEBVision::RGBImage first = source.getNextImage();
  const ZEBVision::RGBImage second = source.getNextImage();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first.buffer(), second.buffer());
  EXPECT_TRUE(std::equal(first.bytes(), first.bytes() + 640 * 480 * 3, second.bytes()));
}

// A camera whose capture stops by itself (silent, unplugged, a failing
// driver) ends the source once its last frame was taken, instead of handing
// that frame out for ever.
TEST_F(USBCameraSourceTest, ACameraThatStopsEndsTheSourceAfterItsLastFrame) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*spoil)(FakeCamera&);
    bool framesFirst;
  };
  const Case cases[] = {
      {"two frames, then silence", [](FakeCamera& c) { c.loopFrames = false; }, true},
      {"unplugged before its first frame", [](FakeCamera& c) { c.dequeueErrors = {ENODEV}; },
       false},
      {"select fails", [](FakeCamera& c) { c.selectScript = {zebtest::SelectAnswer::Failed}; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> lock(gEventsMutex);
      // SetUp runs once for the whole test, so events of the previous case must be cleared here
      // for the checks below to concern this case only.
      gEvents.clear();
    }
    zebtest::FakeVideoDevices fake;
    FakeCamera cam = deskCamera({yuyvFrame(640, 480, 235), yuyvFrame(640, 480, 235)});
    c.spoil(cam);
    fake.add(0, cam);
    USBCamera source(cameraModel(640, 480));
    ASSERT_TRUE(source.open(0, true));
    bool sawFrame = false;
    ASSERT_TRUE(eventually([&] {
      const ZEBVision::RGBImage image = source.getNextImage();
      if (!image.empty() && image(0, 0)[0] == 255) sawFrame = true;
      // Black images from before the first frame are not empty, so polling goes on until the
      // capture has really ended.
      return image.empty();
    }));
    EXPECT_EQ(sawFrame, c.framesFirst);
    EXPECT_TRUE(source.getNextImage().empty());  // and stays so
    EXPECT_FALSE(events().empty());
    EXPECT_EQ(events().back(), ImageSourceEvent::USBCameraRetrieveFailed);
  }
}

TEST_F(USBCameraSourceTest, ReopeningReplacesTheCameraAndDestructionJoinsTheThread) {
  mFake.add(0, deskCamera({yuyvFrame(640, 480, 128)}));
  {
    USBCamera source(cameraModel(640, 480));
    ASSERT_TRUE(source.open(0, true));
    ASSERT_TRUE(mFake.waitForFrames(0, 3));
    // The second camera gets the driver buffers only once the first let go.
    ASSERT_TRUE(source.open(0, true));
    EXPECT_EQ(source.controller()->streamId(), 0);  // a new facade counts from 0
    EXPECT_EQ(mFake.openHandles(), 1);
    // Frames from the first camera are already in this count, so only three more prove that the
    // reopened stream delivers.
    const int before = mFake.framesDelivered(0);
    ASSERT_TRUE(mFake.waitForFrames(0, before + 3));
  }
  // The source is gone at this point; nothing open, mapped or streaming shows that its thread was
  // joined and cleaned up.
  EXPECT_EQ(mFake.openHandles(), 0);
  EXPECT_EQ(mFake.mappedBuffers(), 0);
  EXPECT_FALSE(mFake.streaming(0));

  USBCamera neverOpened(cameraModel(640, 480));
  EXPECT_TRUE(neverOpened.getNextImage().empty());
  // The reopened source was never asked for an image, so the single event is from neverOpened.
  EXPECT_EQ(events(), std::vector<ImageSourceEvent>{ImageSourceEvent::USBCameraRetrieveFailed});
}

}  // namespace
