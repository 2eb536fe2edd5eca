/*
 * Runs the recorder against real folders and checks what ends up on disk. A test takes a
 * configured recorder from the fixture, opens a recording with a camera whose size picks the
 * sub-folder, pushes generated frames and stops. It then compares the folder listing, the text of
 * "data.csv", the decoded pixels and lastOutcome with what was pushed. Tests that need a failure
 * bring it about for one block: a file in place of a folder, failing allocations on other threads,
 * or a limit on file size.
 */
#include "recording/ImageSequenceRecorder.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/Eventually.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/FileBytes.h"
#include "tests/support/FileSystemFaults.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

using zebtest::readAll;

// Gives a sorted set, so comparisons do not depend on the order in which the directory is listed.
// A missing folder gives the same empty set as an empty one.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (!fs::is_directory(folder)) return names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The seed shifts the first and third channel, which tells frames of one size apart: pixel (5, 7)
// is (20, 28, 128) for seed 0 and (23, 28, 131) for seed 3. Values past 255 wrap in the cast, so
// wide images repeat the ramp every 64 pixels.
ZEBVision::RGBImage gradient(int w, int h, int seed) {
  ZEBVision::RGBImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      image(x, y) = ZEBVision::RGBPixel{{static_cast<unsigned char>(x * 4 + seed),
                                         static_cast<unsigned char>(y * 4),
                                         static_cast<unsigned char>(128 + seed)}};
  return image;
}

// Puts the principal point in the middle. The size alone varies between tests, as it decides the
// image folder and the "Resolution" entry; it need not match the size of the pushed frames.
RecorderCamera cameraOf(int w, int h) {
  return RecorderCamera(w, h, 500, 500, w / 2.0, h / 2.0, 0.1, 0, 0, 0, 0);
}

// The number at the end of a record folder's name.
unsigned long recordingNumber(const fs::path& recordFolder) {
  // The time stamp contains an underscore too, hence the search from the end:
  // "Record_20240131_235959_12" gives 12.
  const std::string name = recordFolder.filename().string();
  return std::stoul(name.substr(name.rfind('_') + 1));
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_recorder_"); }
  // Recorders are locals of the test body, so they are destroyed, and an open recording written
  // out, before the folder goes away.
  void TearDown() override { fs::remove_all(dir); }

  // Returns a pointer because the recorder cannot be copied and one test has to destroy it early.
  // Gray is off here, unlike in the default settings, so images are ".jpg" unless a test asks
  // otherwise.
  std::unique_ptr<ImageSequenceRecorder> makeRecorder(bool threaded, bool csv = true,
                                                      bool gray = false) {
    auto recorder = std::make_unique<ImageSequenceRecorder>();
    RecorderSettings s = recorder->settings;
    s.outputFolderPath = dir / "out";
    s.threadedMode = threaded;
    s.saveCSV = csv;
    s.saveGrayImage = gray;
    recorder->settings = s;
    return recorder;
  }

  fs::path dir;
};

// Follows one recorder through refused calls, two recordings, a failed opening and a fourth
// attempt, checking after each what the number, the frame counter and the clock have done.
TEST_F(RecorderTest, StatesAndNumbering) {
  auto recorder = makeRecorder(false);
  const auto frame = gradient(8, 6, 0);
  EXPECT_EQ(recorder->state(), RecorderState::Idle);
  // A refused push must leave both the frame counter and the clock alone, otherwise the first real
  // frame would not start at 0.
  EXPECT_FALSE(recorder->pushFrame(frame, 0.0));
  EXPECT_EQ(recorder->frameCounter(), 0u);
  EXPECT_EQ(recorder->syntheticTime(), 0.0);
  recorder->stop();  // nothing open: nothing written
  EXPECT_FALSE(fs::exists(dir / "out"));

  ASSERT_TRUE(recorder->initialize(cameraOf(640, 480)));
  EXPECT_EQ(recorder->state(), RecorderState::Recording);
  const fs::path first = recorder->recordFolder();
  EXPECT_EQ(first.parent_path(), dir / "out");
  EXPECT_EQ(first.filename().string().rfind("Record_", 0), 0u);
  // The sample prefix is 23 characters long, and a number such as 12 makes 25. The number's own
  // length has to be added because the counter is shared by the whole process, so earlier tests
  // may have raised it.
  EXPECT_EQ(first.filename().string().size(), std::string("Record_20240131_235959_").size() +
                                                  std::to_string(recordingNumber(first)).size());
  EXPECT_EQ(recorder->imageFolder(), first / "640_480");
  EXPECT_FALSE(recorder->initialize(cameraOf(640, 480)));  // refused while open
  // The refused call must not have made a second record folder.
  EXPECT_EQ(filesIn(dir / "out").size(), 1u);
  EXPECT_TRUE(recorder->pushFrame(frame, 0.0));
  EXPECT_TRUE(recorder->pushFrame(frame, 0.0));
  EXPECT_EQ(recorder->frameCounter(), 2u);
  recorder->stop();
  EXPECT_EQ(recorder->state(), RecorderState::Idle);
  EXPECT_EQ(recorder->frameCounter(), 0u);
  EXPECT_FALSE(recorder->pushFrame(frame, 0.0));

  ASSERT_TRUE(recorder->initialize(cameraOf(640, 480)));
  // Exactly one more, so the initialize refused while recording took no number.
  EXPECT_EQ(recordingNumber(recorder->recordFolder()), recordingNumber(first) + 1);
  EXPECT_TRUE(recorder->pushFrame(frame, 0.0));
  recorder->stop();
  // Frame names start again, the clock runs on.
  EXPECT_EQ(filesIn(recorder->imageFolder()),
            (std::set<std::string>{"000000.jpg", "calibration.json", "data.csv"}));
  // Two frames of the first recording moved the clock to 2 * 1000 / 30 = 66.6667, which this frame
  // gets. The pushes refused before and after that recording added nothing.
  EXPECT_EQ(readAll(recorder->imageFolder() / "data.csv"), "000000.jpg,66.6667,0,0,0,0,0,0,1\n");

  // An output folder that cannot be made: false, Idle, the number used up.
  std::ofstream(dir / "blocked") << "x";
  // A regular file stands where the output folder should be, so no folder can be created below it.
  recorder->settings.outputFolderPath = dir / "blocked";
  EXPECT_FALSE(recorder->initialize(cameraOf(640, 480)));
  EXPECT_EQ(recorder->state(), RecorderState::Idle);
  recorder->settings.outputFolderPath = dir / "out";
  ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
  // The second recording took first + 1 and the failed opening first + 2, which leaves first + 3.
  EXPECT_EQ(recordingNumber(recorder->recordFolder()), recordingNumber(first) + 3);
  EXPECT_EQ(recorder->imageFolder(), recorder->recordFolder());
}

TEST_F(RecorderTest, ClockAndCsvLines) {
  auto recorder = makeRecorder(true);
  recorder->settings.fixedFrameRate = 30.0;
  ASSERT_TRUE(recorder->initialize(cameraOf(640, 360)));
  const auto frame = gradient(8, 6, 0);
  // The frame with its own stamp of 5.0 keeps it and does not move the clock, so the zeros around
  // it read 0, 33.3333, 66.6667 and 100.
  for (const double t : {0.0, 0.0, 5.0, 0.0, 0.0}) ASSERT_TRUE(recorder->pushFrame(frame, t));
  recorder->stop();
  EXPECT_EQ(recorder->imageFolder().filename(), "P360");
  EXPECT_EQ(readAll(recorder->imageFolder() / "data.csv"),
            "000000.jpg,0,0,0,0,0,0,0,1\n"
            "000001.jpg,33.3333,0,0,0,0,0,0,1\n"
            "000002.jpg,5,0,0,0,0,0,0,1\n"
            "000003.jpg,66.6667,0,0,0,0,0,0,1\n"
            "000004.jpg,100,0,0,0,0,0,0,1\n");
}

TEST_F(RecorderTest, WithoutWriterThreadStopWritesEverything) {
  auto recorder = makeRecorder(false);
  ASSERT_TRUE(recorder->initialize(cameraOf(1280, 720)));
  const auto a = gradient(40, 30, 0), b = gradient(40, 30, 50);
  ASSERT_TRUE(recorder->pushFrame(a, 0.0));
  ASSERT_TRUE(recorder->pushFrame(b, 0.0));
  // One owner is the local variable, the other the queued frame.
  EXPECT_EQ(a.useCount(), 2);  // queued without a pixel copy
  EXPECT_TRUE(filesIn(recorder->imageFolder()).empty());
  recorder->stop();
  EXPECT_EQ(filesIn(recorder->imageFolder()),
            (std::set<std::string>{"000000.jpg", "000001.jpg", "calibration.json", "data.csv"}));
  // Back to a single owner: the recorder gave up its share once the frame was written.
  EXPECT_EQ(a.useCount(), 1);
  // JPEG at quality 80 stays close to the frame.
  const auto back =
      ZEBVision::loadRGBImage((recorder->imageFolder() / "000001.jpg").string(), false);
  // Must hold before the loops below, which index both images with the same coordinates.
  ASSERT_EQ(back.size(), b.size());
  double error = 0;
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 3; ++c) error += std::abs(int(back(x, y)[c]) - int(b(x, y)[c]));
  // Mean absolute difference per channel value: 40 * 30 * 3 = 3600 values, so the sum has to stay
  // below 14400.
  EXPECT_LT(error / (40 * 30 * 3), 4.0);
  // The resolution comes from the camera given to initialize, not from the 40x30 frames.
  EXPECT_NE(readAll(recorder->imageFolder() / "calibration.json").find("[ 1280, 720 ]"),
            std::string::npos);
}

TEST_F(RecorderTest, DestroyedWhileRecordingWritesOut) {
  for (const bool threaded : {true, false}) {
    auto recorder = makeRecorder(threaded);
    ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
    // A copy, because imageFolder returns a reference into the recorder that is destroyed below.
    const fs::path folder = recorder->imageFolder();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(recorder->pushFrame(gradient(16, 8, i), 0.0));
    recorder.reset();
    EXPECT_EQ(filesIn(folder),
              (std::set<std::string>{"000000.jpg", "000001.jpg", "000002.jpg", "000003.jpg",
                                     "000004.jpg", "calibration.json", "data.csv"}))
        << threaded;
    // The line count shows that the frame list was completed as well, not just created.
    std::ifstream csv(folder / "data.csv");
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(csv), {}, '\n'), 5) << threaded;
  }
}

TEST_F(RecorderTest, WriterThreadWritesWhileRecording) {
  auto recorder = makeRecorder(true);
  ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
  ASSERT_TRUE(recorder->pushFrame(gradient(16, 8, 0), 0.0));
  // The writer takes the frame without waiting for stop.
  EXPECT_TRUE(
      zebtest::eventually([&] { return fs::exists(recorder->imageFolder() / "000000.jpg"); }));
  // The list belongs to the final write-out, so it must still be absent while the recording is
  // open.
  EXPECT_FALSE(fs::exists(recorder->imageFolder() / "data.csv"));
  recorder->stop();
  EXPECT_TRUE(fs::exists(recorder->imageFolder() / "data.csv"));
}

// Frames pushed faster than they are written: the queue stops at its bound
// (the caller waits instead), several threads encode the backlog, and every
// frame ends up in its own file.
TEST_F(RecorderTest, AWriterThatFallsBehindHoldsTheCallerBackAndLosesNothing) {
  constexpr int kFrames = 60, kWidth = 160, kHeight = 120;
  // 160 * 120 * 3 = 57600 bytes, so the bound of three frames set below is 172800.
  constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;
  auto recorder = makeRecorder(true, true, true);
  recorder->settings.maxQueuedBytes = 3 * kFrameBytes;
  recorder->settings.writerThreads = 3;
  ASSERT_TRUE(recorder->initialize(cameraOf(kWidth, kHeight)));
  std::size_t mostQueued = 0;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(recorder->pushFrame(gradient(kWidth, kHeight, i), 0.0));
    mostQueued = std::max(mostQueued, recorder->queuedBytes());
  }
  // Checks the upper limit alone; how full the queue gets depends on how fast the writer runs.
  EXPECT_LE(mostQueued, 3 * kFrameBytes);
  recorder->stop();
  EXPECT_TRUE(recorder->lastOutcome().complete());
  EXPECT_EQ(recorder->queuedBytes(), 0u);
  for (int i = 0; i < kFrames; ++i) {
    const auto grey =
        ZEBVision::readPGMFile(recorder->imageFolder() / frameFileName(std::uint64_t(i), ".pgm"));
    ASSERT_EQ(grey.size(), (ZEBVision::ImageSize{kWidth, kHeight})) << i;
    // The expected value is computed from the frame's own seed, so the file is checked against the
    // frame its number stands for, even though several threads wrote the images.
    EXPECT_EQ(grey(5, 7)[0], ZEBVision::rgbToGray(gradient(kWidth, kHeight, i))(5, 7)[0]) << i;
  }
}

// A writer thread short of memory goes on: a frame it cannot take stays
// queued, one it cannot write is counted, and once memory is back the
// recording is written out. Every frame is a file or counted as lost.
TEST_F(RecorderTest, AWriterShortOfMemoryLosesNoFrameUnaccounted) {
  constexpr int kFrames = 40;
  auto recorder = makeRecorder(true, true, true);
  recorder->settings.writerThreads = 2;
  ASSERT_TRUE(recorder->initialize(cameraOf(32, 16)));
  {
    // Allocations fail on other threads while the pushing thread keeps its memory. The 40 frames
    // take 40 * 32 * 16 * 3 = 61440 bytes, far below the default queue bound, so pushFrame need
    // not wait for a writer that cannot take frames.
    zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads, 0);
    for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(recorder->pushFrame(gradient(32, 16, i), 0.0));
    // Makes sure the shortage was really met before the block ends and memory returns; stop then
    // writes out with allocations working again.
    EXPECT_TRUE(zebtest::eventually([&] { return failing.failed() >= 3; })) << failing.failed();
  }
  recorder->stop();
  const RecordingOutcome& outcome = recorder->lastOutcome();
  std::set<std::string> images = filesIn(recorder->imageFolder());
  images.erase("data.csv");
  images.erase("calibration.json");
  EXPECT_EQ(outcome.frames, std::uint64_t{kFrames});
  // How many images are lost depends on timing, so the test fixes the sum and not the two parts.
  EXPECT_EQ(images.size() + outcome.framesNotWritten, std::size_t{kFrames});
  EXPECT_GT(images.size(), 0u);
  EXPECT_TRUE(outcome.listWritten);
  EXPECT_TRUE(outcome.calibrationWritten);
}

TEST_F(RecorderTest, SettingsChooseTheFiles) {
  struct Case {
    bool threaded, csv, gray;
    std::set<std::string> files;
  };
  // "calibration.json" is expected in each case, since no setting turns it off. The flags printed
  // on a mismatch name the case: 011 is the second one.
  const std::vector<Case> cases = {
      {true, false, false, {"000000.jpg", "000001.jpg", "calibration.json"}},
      {false, true, true, {"000000.pgm", "000001.pgm", "calibration.json", "data.csv"}},
      {true, true, true, {"000000.pgm", "000001.pgm", "calibration.json", "data.csv"}},
  };
  for (const auto& c : cases) {
    auto recorder = makeRecorder(c.threaded, c.csv, c.gray);
    ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
    const auto frame = gradient(16, 8, 3);
    ASSERT_TRUE(recorder->pushFrame(frame, 0.0));
    ASSERT_TRUE(recorder->pushFrame(frame, 0.0));
    recorder->stop();
    EXPECT_EQ(filesIn(recorder->imageFolder()), c.files) << c.threaded << c.csv << c.gray;
    // PGM stores the gray values without loss, so they are compared exactly; the JPEG case is
    // checked by file names.
    if (c.gray) {
      const auto grey = ZEBVision::readPGMFile(recorder->imageFolder() / "000001.pgm");
      const auto expected = ZEBVision::rgbToGray(frame);
      ASSERT_EQ(grey.size(), expected.size());
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(grey(x, y)[0], expected(x, y)[0]);
    }
  }
}

TEST_F(RecorderTest, EmptyRecordingsAndUnwritableFrames) {
  auto recorder = makeRecorder(true);
  ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
  recorder->stop();
  // Without frames there are no entries, and writeCsvFile then makes no file.
  EXPECT_EQ(filesIn(recorder->imageFolder()), std::set<std::string>{"calibration.json"});

  // An empty frame leaves a gap in the numbers but keeps its line.
  ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
  ASSERT_TRUE(recorder->pushFrame(ZEBVision::RGBImage(), 0.0));
  ASSERT_TRUE(recorder->pushFrame(gradient(4, 4, 0), 0.0));
  recorder->stop();
  EXPECT_EQ(filesIn(recorder->imageFolder()),
            (std::set<std::string>{"000001.jpg", "calibration.json", "data.csv"}));
  // "000000.jpg," has 11 characters; the line is there although the image is not.
  EXPECT_EQ(readAll(recorder->imageFolder() / "data.csv").substr(0, 11), "000000.jpg,");
  EXPECT_EQ(recorder->lastOutcome().frames, 2u);
  EXPECT_EQ(recorder->lastOutcome().framesNotWritten, 1u);
  EXPECT_FALSE(recorder->lastOutcome().complete());
}

TEST_F(RecorderTest, FullDiskLeavesNoHalfWrittenFileAndTellsWhatWasLost) {
  // Noise, so that no frame fits in the file size limit.
  ZEBVision::RGBImage noise(96, 96);
  // A fixed start value gives the same noise on each run.
  unsigned state = 7;
  for (int y = 0; y < 96; ++y)
    for (int x = 0; x < 96; ++x) {
      state = state * 1103515245u + 12345u;
      // The lowest byte is left out because the low bits of such a generator repeat after a few
      // steps.
      noise(x, y) = ZEBVision::RGBPixel{{static_cast<unsigned char>(state >> 8),
                                         static_cast<unsigned char>(state >> 16),
                                         static_cast<unsigned char>(state >> 24)}};
    }
  struct Case {
    bool threaded, gray;
    rlim_t limit;  // bytes per file
    // Whether "data.csv" and "calibration.json" stay below the limit. Three lines of the list take
    // 27 + 33 + 33 = 93 bytes: they fit in 2000 but not in 60.
    bool smallFilesFit;
  };
  const std::vector<Case> cases = {
      {true, false, 2000, true},
      {false, true, 2000, true},
      {true, true, 60, false},
  };
  for (const auto& c : cases) {
    auto recorder = makeRecorder(c.threaded, true, c.gray);
    ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
    {
      // The limit has to cover stop, because without the writer thread nothing is written earlier.
      // It ends with the block, so the next recording can succeed.
      const zebtest::FileSizeLimit fullDisk(c.limit);
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(recorder->pushFrame(noise, 0.0));
      recorder->stop();
    }
    const RecordingOutcome& outcome = recorder->lastOutcome();
    EXPECT_EQ(outcome.folder, recorder->imageFolder());
    EXPECT_EQ(outcome.frames, 3u);
    EXPECT_EQ(outcome.framesNotWritten, 3u);
    EXPECT_EQ(outcome.listWritten, c.smallFilesFit);
    EXPECT_EQ(outcome.calibrationWritten, c.smallFilesFit);
    EXPECT_EQ(outcome.reason, "File too large");
    const std::set<std::string> left = c.smallFilesFit
                                           ? std::set<std::string>{"calibration.json", "data.csv"}
                                           : std::set<std::string>{};
    // Files cut off by the limit must be gone, not left behind shortened.
    EXPECT_EQ(filesIn(recorder->imageFolder()), left) << c.threaded << c.gray << c.limit;
    // The next recording starts with a clean slate.
    ASSERT_TRUE(recorder->initialize(cameraOf(800, 600)));
    ASSERT_TRUE(recorder->pushFrame(noise, 0.0));
    recorder->stop();
    // Holds only if initialize cleared the failures counted for the recording before.
    EXPECT_TRUE(recorder->lastOutcome().complete());
    EXPECT_EQ(recorder->lastOutcome().frames, 1u);
  }
}

}  // namespace
}  // namespace ZEBSDK
