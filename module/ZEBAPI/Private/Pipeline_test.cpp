// The whole pipeline through the public interface: an image target written
// by the target-file writer loads, a sequence recorded while it is processed
// is replayed to its end, and every frame reports the target (not found
// while no detector finds anything).

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBAPI/Public/Log.h"
#include "ZEBAPI/Public/Tools.h"
#include "ZEBAPI/Public/TrackingFramework.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/ImageTargetFiles.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

// Red shifts by 9 per index, so no two frames of the sequence are alike: at x = 250 it is 250 in
// frame 0 and 259 & 255 = 3 in frame 1. The cast keeps the low eight bits of x ^ y.
ZEBVision::RGBImage frameImage(int index) {
  ZEBVision::RGBImage image(640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      image(x, y) = ZEBVision::RGBPixel{{static_cast<unsigned char>((x + 9 * index) & 255),
                                         static_cast<unsigned char>((y * 3) & 255),
                                         static_cast<unsigned char>(x ^ y)}};
  return image;
}

// Returns void because the ASSERT macros need it; a failed one leaves this helper only, not the
// calling test. The path and names go in before initialize(), since properties are refused
// afterwards.
void initializeWithPoster(QUORVIX::TrackingFramework& f, const fs::path& targets) {
  ASSERT_TRUE(f.setTargetDataPath(targets.string()));
  ASSERT_TRUE(f.setTargetNames({"poster"}));
  ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
}

TEST(Pipeline, RecordedSequenceRunsToItsEndReportingEveryTarget) {
  constexpr int kFrames = 4;
  const fs::path root = zebtest::freshTestDirectory("zeb_pipeline_");
  const fs::path targets = root / "targets";
  fs::create_directories(targets);
  ASSERT_TRUE(ZEBSDK::saveImageTargetFiles(targets, zebtest::makeImageTarget("poster", 40)));
  fs::create_directories(root / "frames");
  // With four frames the names 0.png to 3.png sort alike by text and by number.
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(ZEBVision::saveImageFile(
        frameImage(i), root / "frames" / (std::to_string(i) + ".png"), false, 80));

  const fs::path out = root / "records";
  {
    // The block destroys the recording framework before the replaying one is built.
    QUORVIX::TrackingFramework f;
    initializeWithPoster(f, targets);
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), false));
    ASSERT_TRUE(QUORVIX::TOOLS::RECORDER::startRecording(out.string(), false));
    // The body is empty because process() is called for its side effect, the recording; its first
    // false ends the loop.
    while (f.process()) {
    }
    ASSERT_TRUE(QUORVIX::TOOLS::RECORDER::stopRecording());
  }
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(out)) records.push_back(e.path());
  // Guards records[0] below, and with a single entry the unspecified order of directory_iterator
  // does not matter.
  ASSERT_EQ(records.size(), 1u);

  QUORVIX::TrackingFramework f;
  initializeWithPoster(f, targets);
  ASSERT_TRUE(
      QUORVIX::TOOLS::activateImageSourceFileSequence((records[0] / "640_480").string(), false));
  int frames = 0;
  while (f.process()) {
    ++frames;
    const auto results = f.getTrackingResult();
    // Fatal, because at() below would throw on a missing key.
    ASSERT_EQ(results.count("poster"), 1u) << frames;
    EXPECT_EQ(results.at("poster").status, 0);
    EXPECT_EQ(results.at("poster").targetType, 1);
  }
  // A frame lost in either recording or replay would make this count fall short of four.
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(f.getFrameworkState(), 3);
  f.stop();
  fs::remove_all(root);
}

}  // namespace
