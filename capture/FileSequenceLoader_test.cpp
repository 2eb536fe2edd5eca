#include "capture/FileSequenceLoader.h"

#include <stb_image_write.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/FailingAllocations.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;
using QUORVIX::ImageSourceEvent;
using QUORVIX::TOOLS::FileSequenceLoader;
using QUORVIX::TOOLS::ReadAhead;
using QUORVIX::TOOLS::RecordedSequence;

std::vector<std::pair<ImageSourceEvent, std::string>> gEvents;

void recordEvent(ImageSourceEvent event, const std::string& detail) {
  gEvents.emplace_back(event, detail);
}

class FileSequenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = zebtest::freshTestDirectory("zeb_file_sequence_");
    gEvents.clear();
    QUORVIX::setImageSourceReporter(&recordEvent);
  }
  void TearDown() override {
    QUORVIX::setImageSourceReporter(nullptr);
    fs::remove_all(dir);
  }

  // A PNG of `width` x 2 RGB pixels, so frames are told apart by their width.
  void writeFrame(const std::string& name, int width) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * 2 * 3,
                                      static_cast<unsigned char>(width));
    ASSERT_EQ(stbi_write_png((dir / name).string().c_str(), width, 2, 3, pixels.data(), width * 3),
              1);
  }
  std::vector<std::string> entryNames(const RecordedSequence& player) {
    std::vector<std::string> names;
    for (const auto& e : player.entries) names.push_back(e.path.filename().string());
    return names;
  }
  // Widths of the next n frames, 0 for an empty image.
  static std::vector<int> play(FileSequenceLoader& loader, int n) {
    std::vector<int> widths;
    for (int i = 0; i < n; ++i) {
      const auto image = loader.getNextImage();
      widths.push_back(image.empty() ? 0 : image.width());
    }
    return widths;
  }

  fs::path dir;
};

TEST_F(FileSequenceTest, PlayerListsImageFilesByPath) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::vector<std::string> expected;
    std::vector<std::string> passedOver;  // image extensions in mixed case
  };
  const std::vector<Case> cases = {
      {"sorted by path, not by number",
       {"b.png", "a.jpg", "10.bmp", "9.pgm"},
       {"10.bmp", "9.pgm", "a.jpg", "b.png"},
       {}},
      {"extensions are case-sensitive",
       {"x.Jpg", "y.JPG", "z.jpeg", "w.JPEG", "v.PNG", "u.BMP", "t.PGM", "s.gif", "r.jpg.txt"},
       {"t.PGM", "u.BMP", "v.PNG", "w.JPEG", "y.JPG", "z.jpeg"},
       {"x.Jpg"}},
      {"a recording's frames without its other files",
       {"000001.jpg", "000000.jpg", "data.csv", "calibration.json"},
       {"000000.jpg", "000001.jpg"},
       {}},
      {"no image file", {"notes.txt"}, {}, {}},
      {"only mixed case",
       {"b.Png", "a.jPeG", "c.Bmp", "d.pGm", "e.GIF", "f.Png.txt"},
       {},
       {"a.jPeG", "b.Png", "c.Bmp", "d.pGm"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "x.png");  // a folder is never listed
    fs::create_directories(dir / "x.Png");
    // Nor a named pipe, whose reading would wait for a writer forever.
    ASSERT_EQ(mkfifo((dir / "p.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "p.Png").c_str(), 0600), 0);
    for (const auto& f : c.files) std::ofstream(dir / f) << "x";
    RecordedSequence player(dir, false);
    player.position = 3;
    EXPECT_EQ(player.reloadSequence(), !c.expected.empty()) << c.name;
    EXPECT_EQ(entryNames(player), c.expected) << c.name;
    std::vector<std::string> passedOver;
    for (const auto& p : player.passedOver) passedOver.push_back(p.filename().string());
    EXPECT_EQ(passedOver, c.passedOver) << c.name;
    EXPECT_EQ(player.position, 0u) << c.name;
  }
  RecordedSequence missing(dir / "missing", false);
  EXPECT_FALSE(missing.reloadSequence());
  RecordedSequence file(dir / "notes.txt", false);
  EXPECT_FALSE(file.reloadSequence());
  EXPECT_TRUE(gEvents.empty());
}

TEST_F(FileSequenceTest, OncePlaysToAFinalEnd) {
  writeFrame("1.png", 1);
  writeFrame("2.png", 2);
  auto camera = std::make_shared<QUORVIX::ImageSource::CameraModel>();
  FileSequenceLoader loader(camera);
  ASSERT_TRUE(loader.initialize(dir.string(), false));
  EXPECT_EQ(loader.player()->camera, camera);
  EXPECT_EQ(play(loader, 4), (std::vector<int>{1, 2, 0, 0}));
  EXPECT_TRUE(loader.player()->ended);
  using E = std::vector<std::pair<ImageSourceEvent, std::string>>;
  EXPECT_EQ(gEvents,
            (E{{ImageSourceEvent::FileSequenceEnd, ""}, {ImageSourceEvent::FileSequenceEnd, ""}}));
  // A new initialize starts again.
  ASSERT_TRUE(loader.initialize(dir.string(), false));
  EXPECT_FALSE(loader.player()->ended);
  EXPECT_EQ(play(loader, 1), std::vector<int>{1});
}

TEST_F(FileSequenceTest, LoopStartsAgainWithoutEnd) {
  writeFrame("1.png", 1);
  writeFrame("2.png", 2);
  FileSequenceLoader loader(nullptr);
  ASSERT_TRUE(loader.initialize(dir.string(), true));
  EXPECT_EQ(play(loader, 5), (std::vector<int>{1, 2, 1, 2, 1}));
  EXPECT_TRUE(gEvents.empty());
}

// A file that does not decode is reported and passed over within the same
// call: an empty frame means the end to the caller, and the files after the
// broken one must still play.
TEST_F(FileSequenceTest, BrokenFilesArePassedOver) {
  using Events = std::vector<std::pair<ImageSourceEvent, std::string>>;
  const auto failed = [&](const char* name) {
    return std::make_pair(ImageSourceEvent::ImageLoadFailed, (dir / name).string());
  };
  const auto end = std::make_pair(ImageSourceEvent::FileSequenceEnd, std::string());
  const auto times = [](int n, const Events& events) {
    Events all;
    for (int i = 0; i < n; ++i) all.insert(all.end(), events.begin(), events.end());
    return all;
  };
  struct Case {
    const char* label;
    std::vector<int> files;  // 0: a broken file
    bool loop;
    std::vector<int> frames;  // of five calls
    Events events;
  };
  const std::vector<Case> cases = {
      {"middle", {1, 0, 3}, false, {1, 3, 0, 0, 0}, {failed("b.png"), end, end, end}},
      {"middle, looping", {1, 0, 3}, true, {1, 3, 1, 3, 1}, {failed("b.png"), failed("b.png")}},
      {"two in a row",
       {1, 0, 0, 4},
       false,
       {1, 4, 0, 0, 0},
       {failed("b.png"), failed("c.png"), end, end, end}},
      {"last", {1, 2, 0}, false, {1, 2, 0, 0, 0}, {failed("c.png"), end, end, end}},
      {"first, looping", {0, 2}, true, {2, 2, 2, 2, 2}, times(5, {failed("a.png")})},
      // One pass over the entries, then an empty frame: the call returns.
      {"all, looping", {0, 0}, true, {0, 0, 0, 0, 0}, times(5, {failed("a.png"), failed("b.png")})},
      {"all",
       {0, 0},
       false,
       {0, 0, 0, 0, 0},
       {failed("a.png"), failed("b.png"), end, end, end, end, end}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const std::string name = std::string(1, char('a' + i)) + ".png";
      if (c.files[i] == 0)
        std::ofstream(dir / name) << "not a picture";
      else
        writeFrame(name, c.files[i]);
    }
    gEvents.clear();
    FileSequenceLoader loader(nullptr);
    ASSERT_TRUE(loader.initialize(dir.string(), c.loop));
    EXPECT_EQ(play(loader, 5), c.frames);
    EXPECT_EQ(gEvents, c.events);
  }
}

TEST_F(FileSequenceTest, GreyAndRgbaFilesArriveAsRgb) {
  const unsigned char grey[4] = {9, 9, 9, 9};
  ASSERT_EQ(stbi_write_png((dir / "a.png").string().c_str(), 2, 2, 1, grey, 2), 1);
  const unsigned char rgba[16] = {1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 3, 4};
  ASSERT_EQ(stbi_write_png((dir / "b.png").string().c_str(), 2, 2, 4, rgba, 8), 1);
  FileSequenceLoader loader(nullptr);
  ASSERT_TRUE(loader.initialize(dir.string(), false));
  const auto a = loader.getNextImage();
  const auto b = loader.getNextImage();
  ASSERT_EQ(a.size(), (ZEBVision::ImageSize{2, 2}));
  ASSERT_EQ(b.size(), (ZEBVision::ImageSize{2, 2}));
  EXPECT_EQ(a.channels(), 3);
  EXPECT_EQ(a(1, 1), (ZEBVision::RGBPixel{{9, 9, 9}}));
  EXPECT_EQ(b(1, 1), (ZEBVision::RGBPixel{{1, 2, 3}}));
}

TEST_F(FileSequenceTest, UnusableLoaderReportsAndReturnsEmpty) {
  FileSequenceLoader never(nullptr);
  EXPECT_TRUE(never.getNextImage().empty());
  ASSERT_EQ(gEvents.size(), 1u);
  EXPECT_EQ(gEvents[0].first, ImageSourceEvent::FileSequenceNotInitialized);

  // Kept after a failed initialize, even a looping loader ends.
  gEvents.clear();
  FileSequenceLoader empty(nullptr);
  EXPECT_FALSE(empty.initialize(dir.string(), true));
  EXPECT_EQ(play(empty, 2), (std::vector<int>{0, 0}));
  ASSERT_EQ(gEvents.size(), 2u);
  EXPECT_EQ(gEvents[1].first, ImageSourceEvent::FileSequenceEnd);
}

// Only the two files after the frame that is out may have been read already:
// a file further on that changes meanwhile plays as it is then, in every
// round.
TEST_F(FileSequenceTest, FilesFurtherOnAreReadWhenTheirTurnComes) {
  for (int i = 1; i <= 4; ++i) writeFrame(std::to_string(i) + ".png", i);
  FileSequenceLoader loader(nullptr);
  ASSERT_TRUE(loader.initialize(dir.string(), true));
  EXPECT_EQ(play(loader, 1), std::vector<int>{1});
  writeFrame("4.png", 7);
  std::ofstream(dir / "1.png", std::ios::trunc) << "broken";
  EXPECT_EQ(play(loader, 3), (std::vector<int>{2, 3, 7}));
  writeFrame("3.png", 5);
  // The broken file is passed over, in both rounds.
  EXPECT_EQ(play(loader, 4), (std::vector<int>{2, 5, 7, 2}));
  const auto failed = std::make_pair(ImageSourceEvent::ImageLoadFailed, (dir / "1.png").string());
  EXPECT_EQ(gEvents, (std::vector<std::pair<ImageSourceEvent, std::string>>{failed, failed}));
  // A sequence of one file in a loop, and a new initialize on a shorter
  // sequence while both readers are busy.
  FileSequenceLoader single(nullptr);
  fs::path other = dir / "single";
  fs::create_directory(other);
  fs::copy_file(dir / "2.png", other / "2.png");
  ASSERT_TRUE(single.initialize(other.string(), true));
  EXPECT_EQ(play(single, 3), (std::vector<int>{2, 2, 2}));
  ASSERT_TRUE(loader.initialize(other.string(), false));
  EXPECT_EQ(play(loader, 2), (std::vector<int>{2, 0}));
  // Destroyed while reading ahead: the readers are joined, nothing leaks.
  FileSequenceLoader quitter(nullptr);
  ASSERT_TRUE(quitter.initialize(dir.string(), false));
}

TEST_F(FileSequenceTest, ReadAheadHandsOutOnlyTheLastRequest) {
  writeFrame("1.png", 1);
  writeFrame("2.png", 2);
  const std::string one = (dir / "1.png").string(), two = (dir / "2.png").string();
  ReadAhead ahead;
  EXPECT_FALSE(ahead.take(one)) << "nothing asked for yet";
  ahead.request(one);
  ahead.request(two);  // replaces the first, which may be decoding
  EXPECT_FALSE(ahead.take(one));
  auto image = ahead.take(two);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 2);
  EXPECT_FALSE(ahead.take(two)) << "taken once";
  ahead.request((dir / "missing.png").string());
  image = ahead.take((dir / "missing.png").string());
  ASSERT_TRUE(image);
  EXPECT_TRUE(image->empty());
  // Back to back, as a caller without pauses asks.
  for (int i = 0; i < 200; ++i) {
    const std::string& path = i % 2 ? two : one;
    ahead.request(path);
    image = ahead.take(path);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->width(), i % 2 ? 2 : 1);
  }
  ahead.request(one);  // left pending at destruction
}

// What the reading thread cannot allocate, copying the path or decoding,
// reaches the caller of take as std::bad_alloc; leaving the thread it would
// end the process. The thread then reads the next request.
TEST_F(FileSequenceTest, ReadAheadHandsOverAFailedAllocationOfItsThread) {
  writeFrame("1.png", 1);
  const std::string one = (dir / "1.png").string();  // too long to be stored inline
  ReadAhead ahead;
  {
    zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads, 0);
    ahead.request(one);
    EXPECT_THROW(ahead.take(one), std::bad_alloc);
    EXPECT_GT(failing.failed(), 0);
  }
  ahead.request(one);
  const auto image = ahead.take(one);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 1);
}

// The decoder's transient buffers for a PNG file are about three frames (a
// JPEG file with full-resolution chroma, as high-quality writers make them:
// two). Reading file after file used to fault them all in afresh. Each
// reader thread allocates from a heap of its own, so the first files warm up
// both.
TEST_F(FileSequenceTest, FilesAfterTheFirstFaultFewPages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators manage memory their own way";
#endif
  constexpr int kWidth = 1280, kHeight = 960, kFiles = 12, kWarmUp = 4;
  {
    std::vector<unsigned char> pixels(std::size_t{kWidth} * kHeight * 3);
    for (std::size_t i = 0; i < pixels.size(); ++i)
      pixels[i] = static_cast<unsigned char>((i * 2654435761u) >> 24);
    for (int i = 0; i < kFiles; ++i)
      ASSERT_EQ(stbi_write_png((dir / (std::to_string(10 + i) + ".png")).string().c_str(), kWidth,
                               kHeight, 3, pixels.data(), kWidth * 3),
                1);
  }
  FileSequenceLoader loader(nullptr);
  ASSERT_TRUE(loader.initialize(dir.string(), false));
  for (int i = 0; i < kWarmUp; ++i) ASSERT_EQ(loader.getNextImage().width(), kWidth);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (int i = kWarmUp; i < kFiles; ++i) ASSERT_EQ(loader.getNextImage().width(), kWidth);
  getrusage(RUSAGE_SELF, &after);
  const double perFile = double(after.ru_minflt - before.ru_minflt) / (kFiles - kWarmUp);
  EXPECT_LT(perFile, 400.0) << "pages faulted in per file";
}

}  // namespace
