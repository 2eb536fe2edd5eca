/*
 * Tests the capture facade and the layers under it against scripted fake video devices:
 * enumeration, stream ids, format negotiation, camera controls, the capture thread's endings,
 * frame conversion and the log. Much of what a capture thread does cannot be seen through the
 * facade, so LogLines collects the log and the tests match exact lines, each a level number, a
 * space and the text. Such a line also serves as a signal: tests wait for one before they read
 * counters that the thread would otherwise still change. The fakes must outlive the facades that
 * use them.
 */
#include "capture/USBCamera.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture/FrameConversion.h"
#include "tests/support/Eventually.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/FakeVideoDevice.h"

namespace {

using zebtest::ControlWrite;
using zebtest::FakeCamera;
using zebtest::FakeFormat;
using zebtest::FakeFrameSize;
using zebtest::FakeInterval;
using zebtest::fourcc;
using zebtest::SelectAnswer;
using Bytes = std::vector<std::uint8_t>;

using zebtest::kMJPG;
using zebtest::kYUYV;
const std::uint32_t kRGB3 = fourcc("RGB3");

// Lines of the capture log; the capture threads write here too.
class LogLines {
 public:
  // Installed as the log function, so it runs on whichever thread logs. The text is stored as it
  // comes, with its newline if it has one: "3 Select timeout\n".
  static void record(std::uint32_t level, const char* text) {
    std::lock_guard<std::mutex> lock(sMutex);
    sLines.push_back(std::to_string(level) + " " + text);
  }
  // Also used between the cases of a test to drop earlier lines, so that a count of 1 refers to
  // one case. The mutex is held to the end, so the two calls below must not log: record would lock
  // the same mutex again on this thread.
  static void start(std::uint32_t level) {
    std::lock_guard<std::mutex> lock(sMutex);
    sLines.clear();
    installCustomLogFunction(&LogLines::record);
    setLogLevel(level);
  }
  // Puts back the built-in output and level 5.
  static void stop() {
    installCustomLogFunction(nullptr);
    setLogLevel(5);
  }
  // Compares whole lines, so the level number, the punctuation and a trailing newline must match
  // too.
  static int count(const std::string& line) {
    std::lock_guard<std::mutex> lock(sMutex);
    return static_cast<int>(std::count(sLines.begin(), sLines.end(), line));
  }
  static std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(sMutex);
    return sLines;
  }

 private:
  // Static, because record is called through a plain function pointer and has no object; the
  // inline members need no definition outside the class.
  static inline std::mutex sMutex;
  static inline std::vector<std::string> sLines;
};

using zebtest::eventually;

Bytes testImage(const char* name) {
  return zebtest::readFileBytes(std::string(ZEB_TEST_DATA_DIR) + "/images/" + name);
}

FakeFormat format(std::uint32_t code, std::vector<FakeFrameSize> sizes) {
  return FakeFormat{code, std::move(sizes)};
}

// A device with one pixel format in one size, so format 0 is the only choice. Without frames it
// serves for tests that look only at enumeration or controls.
FakeCamera camera(std::uint32_t code, std::uint32_t width, std::uint32_t height,
                  std::vector<Bytes> frames = {}) {
  FakeCamera cam;
  cam.formats = {format(code, {FakeFrameSize{width, height}})};
  cam.frames = std::move(frames);
  return cam;
}

// A YUYV frame whose every pixel pair is the same group.
Bytes yuyvFrame(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> group) {
  // Four bytes describe two pixels, and whole groups are copied, so width x height must be even;
  // with an odd product the last copy would run past the end.
  Bytes frame(static_cast<std::size_t>(width) * height * 2);
  for (std::size_t i = 0; i < frame.size(); i += 4)
    std::copy(group.begin(), group.end(), &frame[i]);
  return frame;
}

class CaptureTest : public ::testing::Test {
 protected:
  // Level 8 lets the level 7 lines through, which tell that a capture thread has ended or a
  // context was destroyed.
  void SetUp() override { LogLines::start(8); }
  void TearDown() override { LogLines::stop(); }
  zebtest::FakeVideoDevices mFake;
};

TEST_F(CaptureTest, EnumerationListsVideoCaptureDevicesWithTheirFormats) {
  FakeCamera metadata = camera(kMJPG, 640, 480);
  // The device can stream, but only metadata and no video, so it must not be listed.
  metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
  FakeCamera broken = camera(kMJPG, 640, 480);
  broken.failQueryCap = true;
  FakeCamera main;
  main.card = "Desk Camera";
  main.bus = "usb-0000:00:14.0-2";
  main.formats = {
      format(kMJPG, {FakeFrameSize{1280, 720, {{1, 30}, {1, 60}}},
                     FakeFrameSize{640, 480, {{1, 15}, {2, 61}}}}),
      format(kYUYV, {FakeFrameSize{640, 480, {{1, 30, false}}}}),  // stepwise intervals only
      format(kRGB3, {FakeFrameSize{1920, 1080, {}, false}}),       // stepwise sizes
  };
  FakeCamera second = camera(kYUYV, 320, 240);
  second.card = "Second";
  mFake.add(0, metadata);
  mFake.add(1, broken);
  mFake.add(4, main);
  mFake.add(63, second);
  mFake.add(64, camera(kYUYV, 320, 240));  // beyond the device numbers searched

  USBCamera cam;
  // Five devices are added and two listed. The indexes are dense and follow the device numbers:
  // device 4 becomes index 0 and device 63 becomes index 1.
  ASSERT_EQ(cam.getDeviceCount(), 2u);
  EXPECT_STREQ(cam.getDeviceName(0), "Desk Camera");
  EXPECT_STREQ(cam.getDeviceUniqueID(0), "Desk Camera usb-0000:00:14.0-2");
  EXPECT_STREQ(cam.getDeviceName(1), "Second");
  EXPECT_EQ(cam.getDeviceName(2), nullptr);
  // The device that fails the capability query leaves one line; the metadata device is passed over
  // without this line.
  EXPECT_EQ(LogLines::count("3 enumerateDevices: Can't get capabilities\n"), 1);
  EXPECT_EQ(mFake.openHandles(), 0);

  // Each pair of pixel format and frame size is one entry: two for MJPG, one for YUYV and one for
  // RGB3.
  ASSERT_EQ(cam.getNumFormats(0), 4);
  // The rate is the highest one listed, rounded down: intervals 1/30 and 1/60 s give 60, while
  // 1/15 and 2/61 s give 30, from 30.5. Stepwise intervals give rate 0, and stepwise sizes give 0
  // x 0.
  const CapFormatInfo expected[] = {{1280, 720, kMJPG, 60, 0},
                                    {640, 480, kMJPG, 30, 0},
                                    {640, 480, kYUYV, 0, 0},
                                    {0, 0, kRGB3, 0, 0}};
  for (std::uint32_t i = 0; i < 4; ++i) {
    CapFormatInfo info{};
    ASSERT_EQ(cam.getFormatInfo(0, i, &info), 0u);
    EXPECT_EQ(info.width, expected[i].width) << i;
    EXPECT_EQ(info.height, expected[i].height) << i;
    EXPECT_EQ(fourCCToString(info.fourcc), fourCCToString(expected[i].fourcc)) << i;
    EXPECT_EQ(info.fps, expected[i].fps) << i;
    EXPECT_EQ(info.bpp, 0u);
  }
  CapFormatInfo info{};
  // Four formats are numbered 0 to 3, so 4 is the first invalid id.
  EXPECT_EQ(cam.getFormatInfo(0, 4, &info), 1u);
  EXPECT_EQ(LogLines::count("3 Invalid format ID (got 4 but max ID is 4)\n"), 1);
  EXPECT_EQ(cam.getFormatInfo(0, 0, nullptr), 1u);
  EXPECT_EQ(cam.getNumFormats(2), -1);
  // One line is from getDeviceName(2), the other from getNumFormats(2).
  EXPECT_EQ(LogLines::count("3 Device with ID 2 not found"), 2);
  EXPECT_EQ(cam.openStream(2, 0), -1);
  EXPECT_EQ(cam.openStream(0, 4), -1);
}

TEST_F(CaptureTest, NoDevicesGiveAnEmptyList) {
  USBCamera cam;
  EXPECT_EQ(cam.getDeviceCount(), 0u);
  EXPECT_EQ(cam.openStream(0, 0), -1);
  EXPECT_EQ(LogLines::count("3 openStream: No devices found\n"), 1);
}

TEST_F(CaptureTest, StreamIdsCountUpAndOpenStateFollowsTheId) {
  mFake.add(0, camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {128, 128, 128, 128})}));
  mFake.add(1, camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {128, 128, 128, 128})}));
  {
    USBCamera cam;
    EXPECT_EQ(cam.openStream(0, 0), 0);
    EXPECT_EQ(cam.openStream(1, 0), 1);
    EXPECT_EQ(cam.closeStream(0), 0u);
    EXPECT_EQ(cam.isOpenStream(1), 1u);  // one entry left, but id 1 is open
    EXPECT_EQ(cam.isOpenStream(0), 0u);
    EXPECT_EQ(cam.isOpenStream(-1), 0u);
    // Ids are not handed out again: 0 is free by now, yet the next stream gets 2.
    EXPECT_EQ(cam.openStream(0, 0), 2);
    // Closing an id that was never given out only logs; the result is still 0.
    EXPECT_EQ(cam.closeStream(7), 0u);
    EXPECT_EQ(LogLines::count("3 could not remove stream with ID 7 from m_streams.\n"), 1);
    EXPECT_EQ(cam.closeStream(-3), 0u);
    EXPECT_EQ(cam.captureFrame(9, nullptr, 0), 1u);
    EXPECT_EQ(cam.getStreamFrameCount(9), 0u);
    EXPECT_EQ(cam.hasNewFrame(-1), 0u);
  }
  // Destroying the facade closed both remaining streams.
  EXPECT_EQ(mFake.openHandles(), 0);
  EXPECT_EQ(mFake.mappedBuffers(), 0);
  EXPECT_EQ(LogLines::count("7 Context destroyed\n"), 1);
}

TEST_F(CaptureTest, OpenFollowsTheFormatTheDriverSettlesOn) {
  const Bytes jpeg = testImage("astronaut_422.jpg");  // 320 x 240
  Bytes decoded(320 * 240 * 3);
  // The expected pixels come from decoding the same JPEG directly, so the comparison tests the way
  // through the stream and not the quality of the decoder.
  ASSERT_TRUE(MJPEGHelper().decompressFrame(jpeg.data(), jpeg.size(), decoded.data(), 320, 240));
  // 133 is the grey that a YUYV frame with all bytes 128 is converted to.
  Bytes grey(320 * 240 * 3, 133);

  struct Case {
    const char* what;
    std::uint32_t listed;         // what the device lists (640 x 480)
    std::uint32_t settledFourcc;  // what S_FMT gives back (320 x 240)
    Bytes frame;
    const Bytes* expected;
  };
  const Case cases[] = {
      {"smaller size", kMJPG, kMJPG, jpeg, &decoded},
      {"other pixel format", kMJPG, kYUYV, yuyvFrame(320, 240, {128, 128, 128, 128}), &grey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zebtest::FakeVideoDevices fake;
    FakeCamera cam = camera(c.listed, 640, 480, {c.frame});
    const std::uint32_t settled = c.settledFourcc;
    // Stands in for a driver that answers the format request with other values than those asked
    // for.
    cam.settleFormat = [settled](v4l2_pix_format& f) {
      f.width = 320;
      f.height = 240;
      f.pixelformat = settled;
    };
    fake.add(0, cam);
    USBCamera capture;
    const std::int32_t id = capture.openStream(0, 0);
    ASSERT_EQ(id, 0);
    EXPECT_EQ(fake.frameRateRequests(0), std::vector<std::uint32_t>{30});
    // Until a frame is counted, captureFrame would succeed with a black picture.
    ASSERT_TRUE(eventually([&] { return capture.getStreamFrameCount(id) >= 1; }));
    // The buffer has room for 640 x 480, which is 921,600 bytes, but the stream's frame has only
    // 230,400. The fill value 1 must survive from that byte on.
    Bytes frame(640 * 480 * 3, 1);
    EXPECT_EQ(capture.captureFrame(id, frame.data(), static_cast<std::uint32_t>(frame.size())), 0u);
    EXPECT_TRUE(std::equal(c.expected->begin(), c.expected->end(), frame.begin()));
    EXPECT_EQ(frame[320 * 240 * 3], 1);  // only the stream's own frame was copied
  }
}

TEST_F(CaptureTest, FailedOpensLeaveNothingBehind) {
  struct Case {
    const char* what;
    void (*spoil)(FakeCamera&);
    const char* message;
    const char* reason;
  };
  const Case cases[] = {
      {"format refused", [](FakeCamera& c) { c.failSetFormat = true; },
       "2 Could set the frame buffer format (errno = 22)\n",
       "/dev/video0: Invalid argument (setting the capture format)"},
      {"frame rate refused", [](FakeCamera& c) { c.failSetFrameRate = true; },
       "2 Could not set the frame rate (errno = 22)\n",
       "/dev/video0: Invalid argument (setting the frame rate)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the lines of the case before, since each message is expected exactly once.
    LogLines::start(8);
    zebtest::FakeVideoDevices fake;
    FakeCamera cam = camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {16, 128, 16, 128})});
    c.spoil(cam);
    fake.add(0, cam);
    USBCamera capture;
    EXPECT_EQ(capture.openStream(0, 0), -1);
    EXPECT_EQ(LogLines::count(c.message), 1);
    // The reason names the device path, the system's text for error 22 and the step that failed.
    EXPECT_STREQ(capture.getLastOpenFailure(), c.reason);
    EXPECT_EQ(LogLines::count("3 Could not open stream for device Fake Camera\n"), 1);
    // The facade is still alive here, so the failed open itself must have closed the device.
    EXPECT_EQ(fake.openHandles(), 0);
  }
}

TEST_F(CaptureTest, FrameRateZeroIsNeverSentToTheDriver) {
  FakeCamera cam = camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {16, 128, 16, 128})});
  // An interval that is not discrete is listed with rate 0, which opening must treat as "leave the
  // driver's rate alone".
  cam.formats[0].sizes[0].intervals = {FakeInterval{1, 30, false}};
  mFake.add(0, cam);
  USBCamera capture;
  CapFormatInfo info{};
  ASSERT_EQ(capture.getFormatInfo(0, 0, &info), 0u);
  EXPECT_EQ(info.fps, 0u);
  EXPECT_EQ(capture.openStream(0, 0), 0);
  EXPECT_TRUE(mFake.frameRateRequests(0).empty());
}

TEST_F(CaptureTest, ControlsMapOntoCameraControls) {
  FakeCamera cam = camera(kYUYV, 64, 48);
  // Focus and exposure have both a value and an automatic switch, gain has only the switch, and
  // zoom is left out altogether; the refusals below depend on this.
  cam.controls = {
      {V4L2_CID_EXPOSURE_ABSOLUTE, {3, 2047, 250, 250}},
      {V4L2_CID_EXPOSURE_AUTO, {0, 3, 3, 3}},
      {V4L2_CID_FOCUS_ABSOLUTE, {0, 250, 0, 0}},
      {V4L2_CID_FOCUS_AUTO, {0, 1, 1, 1}},
      {V4L2_CID_AUTOGAIN, {0, 1, 1, 1}},
      {V4L2_CID_POWER_LINE_FREQUENCY, {0, 2, 1, 1}},
  };
  mFake.add(0, cam);
  USBCamera capture;
  const std::int32_t id = capture.openStream(0, 0);
  ASSERT_EQ(id, 0);

  std::int32_t minimum = 0, maximum = 0, defaultValue = 0, value = 0;
  // Starts at 9 so that the later check for 0 proves that the value was written.
  std::uint32_t on = 9;
  EXPECT_EQ(capture.getPropertyLimits(id, 1, &minimum, &maximum, &defaultValue), 0u);
  EXPECT_EQ(std::vector<int>({minimum, maximum, defaultValue}), std::vector<int>({3, 2047, 250}));
  EXPECT_EQ(capture.setProperty(id, 1, 100), 0u);
  EXPECT_EQ(capture.getProperty(id, 1, &value), 0u);
  EXPECT_EQ(value, 100);
  EXPECT_EQ(capture.setAutoProperty(id, 1, 1), 0u);  // aperture priority
  EXPECT_EQ(capture.setAutoProperty(id, 1, 2), 0u);  // anything but 1: manual
  EXPECT_EQ(capture.getAutoProperty(id, 1, &on), 0u);
  EXPECT_EQ(on, 0u);
  EXPECT_EQ(capture.setAutoProperty(id, 2, 0), 0u);
  EXPECT_EQ(capture.setAutoProperty(id, 5, 1), 0u);
  EXPECT_EQ(capture.setProperty(id, 13, 2), 0u);
  // The fake records writes in order, and only the successful calls above that change something
  // appear. For exposure, automatic on becomes 3 and off becomes 1; focus and gain take 1 and 0.
  EXPECT_EQ(mFake.controlWrites(0),
            (std::vector<ControlWrite>{{V4L2_CID_EXPOSURE_ABSOLUTE, 100},
                                       {V4L2_CID_EXPOSURE_AUTO, 3},
                                       {V4L2_CID_EXPOSURE_AUTO, 1},
                                       {V4L2_CID_FOCUS_AUTO, 0},
                                       {V4L2_CID_AUTOGAIN, 1},
                                       {V4L2_CID_POWER_LINE_FREQUENCY, 2}}));

  // Gain has no value control; ids 0 and 14 and zoom's automatic mode do not
  // exist: refused without a driver request.
  const std::size_t writes = mFake.controlWrites(0).size();
  EXPECT_EQ(capture.setProperty(id, 5, 10), 4u);
  EXPECT_EQ(capture.getPropertyLimits(id, 5, &minimum, &maximum, &defaultValue), 4u);
  EXPECT_EQ(capture.setProperty(id, 0, 1), 4u);
  EXPECT_EQ(capture.setProperty(id, 14, 1), 4u);
  EXPECT_EQ(capture.setAutoProperty(id, 3, 1), 4u);
  EXPECT_EQ(mFake.controlWrites(0).size(), writes);

  // A control the camera lacks fails in the driver.
  EXPECT_EQ(capture.setProperty(id, 3, 1), 4u);
  EXPECT_EQ(LogLines::count("3 setProperty (ID=3) failed on VIDIOC_S_CTRL (errno 22)\n"), 1);
  // A null limit pointer gives 4, as the facade passes it on, whereas the null pointers in the
  // next two calls are caught earlier and give 1.
  EXPECT_EQ(capture.getPropertyLimits(id, 1, nullptr, &maximum, &defaultValue), 4u);
  EXPECT_EQ(capture.getProperty(id, 1, nullptr), 1u);
  EXPECT_EQ(capture.getAutoProperty(id, 1, nullptr), 1u);
  EXPECT_EQ(capture.setProperty(id + 1, 1, 1), 4u);  // no such stream
}

TEST_F(CaptureTest, CaptureLoopRidesOutInterruptionsAndEndsOnTimeout) {
  FakeCamera cam =
      camera(kYUYV, 64, 48,
             {yuyvFrame(64, 48, {16, 128, 16, 128}), yuyvFrame(64, 48, {128, 128, 128, 128}),
              yuyvFrame(64, 48, {235, 128, 235, 128})});
  // After its three frames the device goes silent, which leads to the time-out that this test
  // waits for.
  cam.loopFrames = false;
  // Two interrupted waits and two dequeues without a buffer come on top of the frames; the thread
  // has to try again each time and lose nothing.
  cam.selectScript = {SelectAnswer::Interrupted, SelectAnswer::Interrupted};
  cam.dequeueErrors = {EAGAIN, EAGAIN};
  mFake.add(0, cam);
  USBCamera capture;
  const std::int32_t id = capture.openStream(0, 0);
  ASSERT_EQ(id, 0);
  // The thread logs the time-out, then streams off and unmaps as it ends.
  ASSERT_TRUE(eventually([] { return LogLines::count("7 PlatformStreamHelper deleted.\n") == 1; }));
  EXPECT_EQ(LogLines::count("3 Select timeout\n"), 1);
  EXPECT_EQ(LogLines::count("7 VIDIOC_DQBUF returned EAGAIN\n"), 2);
  // All three frames are counted despite the four interruptions.
  EXPECT_EQ(capture.getStreamFrameCount(id), 3u);
  EXPECT_EQ(capture.hasNewFrame(id), 1u);
  EXPECT_FALSE(mFake.streaming(0));  // the thread streamed off as it ended
  EXPECT_EQ(mFake.mappedBuffers(), 0);

  // The stream stays open with its last frame, which can be copied again.
  EXPECT_EQ(capture.isOpenStream(id), 1u);
  for (int copy = 0; copy < 2; ++copy) {
    Bytes frame(64 * 48 * 3);
    EXPECT_EQ(capture.captureFrame(id, frame.data(), static_cast<std::uint32_t>(frame.size())), 0u);
    // 255 belongs to luma 235, the third frame, so the newest one was kept and not the first.
    EXPECT_EQ(frame.front(), 255);
    EXPECT_EQ(frame.back(), 255);
    // Copying clears the new-frame mark but leaves the frame in place, so the second round
    // succeeds with the same pixels.
    EXPECT_EQ(capture.hasNewFrame(id), 0u);
  }
  EXPECT_EQ(capture.closeStream(id), 0u);
  EXPECT_EQ(mFake.openHandles(), 0);
}

TEST_F(CaptureTest, CaptureThreadEndsOnSelectOrBufferErrors) {
  struct Case {
    const char* what;
    void (*spoil)(FakeCamera&);
    const char* message;
  };
  const Case cases[] = {
      {"select fails", [](FakeCamera& c) { c.selectScript = {SelectAnswer::Failed}; },
       "3 Select failed (errno=5)\n"},
      {"dequeue fails", [](FakeCamera& c) { c.dequeueErrors = {EIO}; }, "3 VIDIOC_DQBUF error\n"},
      {"one buffer granted", [](FakeCamera& c) { c.grantedBuffers = 1; },
       "3 createAndMapBuffers: need more than 1 buffer.\n"},
      {"every frame damaged", [](FakeCamera& c) { c.frameFlags = {V4L2_BUF_FLAG_ERROR}; },
       "3 No usable frame for 5 s: the driver marked every frame as damaged\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The wait below looks for exactly one "deleted" line, so the one from the previous case must
    // go first.
    LogLines::start(8);
    zebtest::FakeVideoDevices fake;
    FakeCamera cam = camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {235, 128, 235, 128})});
    c.spoil(cam);
    fake.add(0, cam);
    USBCamera capture;
    const std::int32_t id = capture.openStream(0, 0);
    ASSERT_EQ(id, 0);  // open does not wait for the thread's set-up
    ASSERT_TRUE(
        eventually([&] { return LogLines::count("7 PlatformStreamHelper deleted.\n") == 1; }));
    EXPECT_EQ(LogLines::count(c.message), 1);
    EXPECT_EQ(capture.getStreamFrameCount(id), 0u);
    EXPECT_EQ(capture.isOpenStream(id), 1u);
    // Filled with 7 so that zeros prove a copy took place: a stream that never got a frame
    // delivers black and reports success.
    Bytes frame(64 * 48 * 3, 7);
    EXPECT_EQ(capture.captureFrame(id, frame.data(), static_cast<std::uint32_t>(frame.size())), 0u);
    EXPECT_TRUE(std::all_of(frame.begin(), frame.end(), [](std::uint8_t v) { return v == 0; }));
    EXPECT_EQ(fake.mappedBuffers(), 0);
  }
}

// A capture thread that cannot allocate (its buffer list, a log line) ends
// the capture as a camera that stops does, instead of the process; its
// driver buffers are given back.
TEST_F(CaptureTest, ACaptureThreadShortOfMemoryEndsTheCapture) {
  mFake.add(0, camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {235, 128, 235, 128})}));
  USBCamera capture;
  {
    // Limited to other threads, so the test's own calls can still allocate. The inner block ends
    // the failures before the final checks.
    zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads, 0);
    ASSERT_EQ(capture.openStream(0, 0), 0);
    ASSERT_TRUE(eventually([&] { return capture.hasCaptureEnded(0) == 1; }));
    // Without this check the test could pass although no allocation had failed.
    EXPECT_GT(failing.failed(), 0);
  }
  EXPECT_EQ(capture.getStreamFrameCount(0), 0u);
  EXPECT_EQ(mFake.mappedBuffers(), 0);
}

TEST_F(CaptureTest, CloseWhileFramesFlowReturnsPromptly) {
  mFake.add(0, camera(kYUYV, 640, 480, {yuyvFrame(640, 480, {100, 140, 60, 110})}));
  USBCamera capture;
  const std::int32_t id = capture.openStream(0, 0);
  ASSERT_EQ(id, 0);
  // Five delivered frames show that the thread is past its set-up and in its loop when the close
  // comes.
  ASSERT_TRUE(mFake.waitForFrames(0, 5));
  EXPECT_EQ(capture.closeStream(id), 0u);
  // The thread left through the quit test, not through a time-out.
  EXPECT_EQ(LogLines::count("7 captureThreadFunctionAsync exited\n"), 1);
  // A close that had to wait for the select time-out would leave this line.
  EXPECT_EQ(LogLines::count("3 Select timeout\n"), 0);
  EXPECT_FALSE(mFake.streaming(0));
  EXPECT_EQ(mFake.mappedBuffers(), 0);
  EXPECT_EQ(mFake.openHandles(), 0);
  EXPECT_EQ(capture.isOpenStream(id), 0u);
}

TEST_F(CaptureTest, FramesThatDoNotDecodeOrFitAreNotCounted) {
  const Bytes good = testImage("astronaut_422.jpg");
  Bytes broken = good;
  // Looks for the JPEG start-of-frame marker FF C0. From the marker's first byte, the table number
  // of the first colour component is 12 bytes on, after the length, precision, height, width,
  // component count, component id and sampling factors. The loop bound keeps that byte inside the
  // file.
  for (std::size_t i = 0; i + 13 < broken.size(); ++i) {
    if (broken[i] == 0xFF && broken[i + 1] == 0xC0) {
      broken[i + 12] = 3;  // an undefined quantisation table
      break;
    }
  }
  // The table below keeps a pointer into this string, so it has to live as long as the table does.
  const std::string damaged = "7 Dropped a frame that the driver marked as damaged (" +
                              std::to_string(good.size()) + " bytes)\n";
  struct Case {
    const char* what;
    FakeCamera cam;
    std::uint32_t expectedFrames;
    const char* message;
  };
  // Sizes behind the counts: an RGB3 frame of 4 x 2 takes 24 bytes, and two of the three sent are
  // counted. A YUYV frame of 4 x 2 takes 16 bytes, and the one of 24 bytes is still counted once.
  Case cases[] = {
      {"undecodable MJPEG", camera(kMJPG, 320, 240, {good, broken, good}), 2, nullptr},
      {"MJPEG of another size", camera(kMJPG, 640, 480, {good}), 0,
       "3 tjDecompressHeader2 failed: frame size differs from the stream's\n"},
      {"RGB3 too large, of the right size, too small",
       camera(kRGB3, 4, 2, {Bytes(25, 2), Bytes(24, 1), Bytes(12, 3)}), 2,
       "4 Warning: captureFrame received incorrect buffer size (got 25 want 24)\n"},
      {"YUYV longer than a frame", camera(kYUYV, 4, 2, {yuyvFrame(4, 3, {128, 128, 128, 128})}), 1,
       nullptr},  // ASan watches the frame buffer's end
      {"H264", camera(fourcc("H264"), 64, 48, {Bytes(100, 1)}), 0,
       "7 ThreadSubmitBuffer: unsupported format H264 (34363248)\n"},
      {"marked damaged by the driver", camera(kMJPG, 320, 240, {good, good, good}), 2,
       damaged.c_str()},
  };
  // Marks only the middle frame of the last case as damaged. The index is fixed, so it must be
  // adapted when cases are added before it or reordered.
  cases[5].cam.frameFlags = {0, V4L2_BUF_FLAG_ERROR, 0};
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogLines::start(8);
    zebtest::FakeVideoDevices fake;
    // With a finite list of frames, the time-out line means that all of them were handled and the
    // count is final.
    c.cam.loopFrames = false;
    fake.add(0, c.cam);
    USBCamera capture;
    const std::int32_t id = capture.openStream(0, 0);
    ASSERT_EQ(id, 0);
    ASSERT_TRUE(eventually([] { return LogLines::count("3 Select timeout\n") == 1; }));
    EXPECT_EQ(capture.getStreamFrameCount(id), c.expectedFrames);
    if (c.message != nullptr) {
      EXPECT_EQ(LogLines::count(c.message), 1);
    }
  }
}

TEST_F(CaptureTest, CopiesAreBoundedByTheCallersBuffer) {
  mFake.add(0, camera(kYUYV, 64, 48, {yuyvFrame(64, 48, {235, 128, 235, 128})}));
  USBCamera capture;
  const std::int32_t id = capture.openStream(0, 0);
  ASSERT_EQ(id, 0);
  ASSERT_TRUE(eventually([&] { return capture.getStreamFrameCount(id) >= 1; }));
  // A frame here takes 9,216 bytes; a buffer of 10 gets the first 10, and the short copy counts as
  // success.
  Bytes small(10, 0);
  EXPECT_EQ(capture.captureFrame(id, small.data(), 10), 0u);  // ASan guards the end
  EXPECT_EQ(small, Bytes(10, 255));
  EXPECT_EQ(capture.captureFrame(id, nullptr, 10), 1u);
}

// Uses no fixture, since the first half reads standard error and therefore needs the built-in
// output instead of LogLines. Level 5 lets 3 and 4 through and holds back 6; after the change to
// 8, only 9 is held back.
TEST(CaptureLog, FiltersPrefixesAndCutsLines) {
  setLogLevel(5);
  ::testing::internal::CaptureStderr();
  LOG(6, "hidden %d\n", 1);
  LOG(3, "shown %d\n", 2);
  LOG(4, "warning\n");
  USBCamera::getLibraryVersion();
  {
    zebtest::FakeVideoDevices fake;
    USBCamera cam;
    // Set through the facade, yet it governs the direct LOG calls that follow.
    cam.setLogLevel(8);
    LOG(7, "debug\n");
    LOG(8, "verbose\n");
    LOG(2, "critical\n");
    LOG(9, "too detailed\n");
    // Lowered again before the facade is destroyed, because the level 7 line about the destroyed
    // context would otherwise end up in the expected text.
    cam.setLogLevel(5);
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[ERR ] shown 2\nwarning\n[DBG ] debug\n[VERB] verbose\n[CRIT] critical\n");

  LogLines::start(5);
  const std::string longText(2000, 'x');
  LOG(3, "%s", longText.c_str());
  const std::vector<std::string> lines = LogLines::all();
  // Stopping comes before the assertions, so that a failing ASSERT cannot return with the recorder
  // still installed.
  LogLines::stop();
  ASSERT_EQ(lines.size(), 1u);
  // Of 2000 characters 1016 are kept. The recorder gets the bare text: prefixes such as "[ERR ]"
  // appear only in the built-in output.
  EXPECT_EQ(lines[0], "3 " + std::string(1016, 'x'));
  EXPECT_EQ(fourCCToString(kMJPG), "MJPG");
}

}  // namespace
