/*
 * Exercises the debug drawing and the visualiser on synthetic images, judging the result by pixel
 * counts, single probe pixels and the names of the files written. Poses sit one unit in front of
 * the camera, so a model point lands at 600 times its coordinate plus the image centre, and the
 * expected pixels can be worked out by hand. The visualiser tests set outputFolder right after
 * construction, because the constructor takes only the two images and later calls write there.
 * Each file test starts from its own fresh directory, which is what lets it compare exact file
 * sets and counts.
 */
#include "ZEBVision/Tracking/EdgeTrackerDebug.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

namespace fs = std::filesystem;
using Visualizer = EdgeTracker<float>::EdgeTrackerVisualizer;
using CameraF = Camera<RadTanModel<5, float>, float>;

// Focal length 600 and centre (320, 240): at depth 1, x = 0.1 projects to 600 * 0.1 + 320 = 380.
const CameraF kCamera(640, 480, 600, 600, 320, 240, 0, 0, 0, 0, 0);

// Relies on a new image being black, so that whatever differs was drawn; something drawn in black
// would not count.
std::size_t nonBlackPixels(const RGBImage& image) {
  std::size_t n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) n += image(x, y) == Colors::Black ? 0 : 1;
  return n;
}

// A folder that does not exist yields an empty set, where directory_iterator would throw. Bare
// file names keep the comparisons independent of where the test directory lies.
std::set<std::string> filesIn(const fs::path& folder) {
  std::set<std::string> names;
  if (fs::exists(folder))
    for (const auto& entry : fs::directory_iterator(folder))
      names.insert(entry.path().filename().string());
  return names;
}

TEST(EdgeTrackerDebug, ParticleColoursRepeatEveryTenParticles) {
  EXPECT_EQ(particleColor(3), (RGBPixel{{24, 214, 203}}));
  EXPECT_EQ(particleColor(13), particleColor(3));
  // 10 and 20 wrap round to the first colour.
  for (const std::uint64_t i : {0u, 10u, 20u})
    EXPECT_EQ(particleColor(i), (RGBPixel{{48, 18, 59}}));
}

TEST(EdgeTrackerDebug, SegmentsAndPointsBehindTheCameraOrNotFiniteAreNotDrawn) {
  const SE3<float> pose(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, 1));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    EdgeSegment segment;
    bool drawn;
  };
  // The pose adds 1 to the model's z, so z = -1.5 lies at depth -0.5 and z = -1 at depth 0. The
  // far end of the last case projects to about -6e7 px, still within the 2^28 limit, so the
  // segment is clipped at the border and not dropped.
  const Case cases[] = {
      {"in front", {Eigen::Vector3f(-0.1f, 0, 0), Eigen::Vector3f(0.1f, 0, 0)}, true},
      {"one end behind", {Eigen::Vector3f(-0.1f, 0, 0), Eigen::Vector3f(0.1f, 0, -1.5f)}, false},
      {"one end in the camera plane", {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(0, 0, -1)}, false},
      {"not finite", {Eigen::Vector3f(nan, 0, 0), Eigen::Vector3f(0.1f, 0, 0)}, false},
      {"far outside, clipped", {Eigen::Vector3f(-1e5f, 0, 0), Eigen::Vector3f(0.1f, 0, 0)}, true},
  };
  for (const Case& c : cases) {
    // A new image for each case, so that pixels of an earlier one cannot count.
    RGBImage image(640, 480);
    drawEdgeSegment(c.segment, image, pose, kCamera, Colors::Red);
    EXPECT_EQ(nonBlackPixels(image) > 0, c.drawn) << c.name;
  }
  RGBImage image(640, 480);
  drawVisibleSamplePoints(image, pose, kCamera,
                          {Eigen::Vector3f(0, 0, 0), Eigen::Vector3f(0.1f, 0, 0),
                           Eigen::Vector3f(0, 0, -2), Eigen::Vector3f(nan, 0, 0)},
                          {true, false, true, true}, Colors::Red, 1, 1);
  // The second point's bit is clear, the third lies at depth -1 and the fourth is NaN. A ring of
  // radius 1 covers the eight neighbours of (320, 240) and leaves the centre black.
  EXPECT_EQ(nonBlackPixels(image), 8u);  // the first point's ring only
  EXPECT_EQ(image(321, 241), Colors::Red);
  EXPECT_EQ(image(320, 240), Colors::Black);

  RGBImage projected(640, 480);
  const Camera<RadTanModel<5, double>, double> cameraD(640, 480, 600, 600, 320, 240, 0, 0, 0, 0, 0);
  // Radius 0 marks a single pixel, so the two points give exactly two. Truncation puts 100.7 at
  // column 100, where rounding would give 101.
  drawProjectedPoints(projected, pose.cast<double>(), cameraD, Eigen::Vector3d(0, 0, 0),
                      {Eigen::Vector2d(100.7, 50.2)}, Colors::Blue, 0, 1);
  EXPECT_EQ(projected(320, 240), Colors::Blue);
  EXPECT_EQ(projected(100, 50), Colors::Blue);
  EXPECT_EQ(nonBlackPixels(projected), 2u);
}

// Correspondences on a grid 20 px apart, one circle each: how many grid
// places show a drawing.
TEST(EdgeTrackerDebug, CorrespondencesDrawnAreCappedAtMaxCount) {
  const SE3<float> pose(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, 1));
  const auto gridCorrespondences = [](int n) {
    std::vector<EdgeCorrespondence<float>> list;
    for (int i = 0; i < n; ++i) {
      // Half a pixel in, so that the projection truncates to the grid.
      const float u = 20.5f + 20.0f * float(i % 30), v = 20.5f + 20.0f * float(i / 30);
      // Inverts the projection at depth 1: u = 20.5 gives x = -299.5 / 600, which the camera maps
      // back to 20.5. With no candidates, each correspondence draws one circle and its search
      // line.
      list.emplace_back(Eigen::Vector3f((u - 320.0f) / 600.0f, (v - 240.0f) / 600.0f, 0.0f),
                        Eigen::Vector2f(1, 0), std::vector<EdgeCandidate<float>>{});
    }
    return list;
  };
  struct Case {
    int count, maxCount, drawn;
  };
  // Covers more than the cap, fewer than the cap, and a cap of zero or below, which draws nothing.
  // The selection is random, so only the number of places drawn is checked, not which ones.
  for (const Case c : {Case{120, 50, 50}, Case{30, 50, 30}, Case{30, 0, 0}, Case{30, -1, 0}}) {
    RGBImage image(640, 480);
    drawCorrespondences(image, pose, kCamera, gridCorrespondences(c.count), 3, c.maxCount);
    int drawn = 0;
    // The line reaches 3 px to either side, well short of the next place 20 px away, so no drawing
    // is counted twice.
    for (int i = 0; i < c.count; ++i) {
      const int u = 20 + 20 * (i % 30), v = 20 + 20 * (i / 30);
      // The circle's corner pixel; the search line stays on the row.
      drawn += image(u + 1, v + 1) == Colors::Black ? 0 : 1;
    }
    EXPECT_EQ(drawn, c.drawn) << c.count << " / " << c.maxCount;
    // Light colours only, every channel at least 128.
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if (!(image(x, y) == Colors::Black)) {
          // ASSERT leaves the test at the first dark pixel; EXPECT could report up to 307,200 of
          // them.
          ASSERT_GE(std::min({image(x, y)[0], image(x, y)[1], image(x, y)[2]}), 128);
        }
  }
}

// One visualiser runs through all the steps, so their order matters: the exact file set is
// compared before further calls add to the folder.
TEST(EdgeTrackerDebug, VisualiserTextLinesStateFilesAndOverview) {
  const fs::path folder = zebtest::freshTestDirectory("edge_debug_visualiser");
  RGBImage drawing(640, 480);
  GrayImage grey(640, 480);
  // Filled before the visualiser is built, since it copies the image; the even 90 later identifies
  // the edge tile in the mosaic.
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) grey(x, y)[0] = 90;
  Visualizer visualizer(drawing, grey);
  visualizer.outputFolder = folder;
  EXPECT_EQ(visualizer.textLineY, 15);
  EXPECT_EQ(visualizer.initImage(10, 10), Colors::Black);  // the legends are drawn
  EXPECT_GT(nonBlackPixels(visualizer.noisyImage), nonBlackPixels(visualizer.initImage));
  EXPECT_EQ(nonBlackPixels(visualizer.plainImage), 0u);

  const SE3<float> pose(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0, 0, 1));
  const SE3<float> moved(Eigen::Quaternionf::Identity(), Eigen::Vector3f(0.1f, 0, 1));
  // Projects onto row 360, columns 260 to 380, and under `moved` columns 320 to 440. Column 300 is
  // therefore hit only by the first pose and column 400 only by the second.
  const std::vector<EdgeSegment> segments{
      {Eigen::Vector3f(-0.1f, 0.2f, 0), Eigen::Vector3f(0.1f, 0.2f, 0)}};
  std::vector<std::int32_t> lines;
  // Only particle 12 asks for state images, under frame 7; the other fifteen must leave no file
  // behind.
  for (std::uint64_t p = 0; p < 16; ++p) {
    visualizer.addParticle(segments, kCamera, p, pose, pose, pose, moved, "# " + std::to_string(p),
                           p == 12, p == 12 ? 7u : 1234u);
    lines.push_back(visualizer.textLineY);
  }
  // Each call moves the text down 15 px: 15 + 15 = 30 after the first and 15 + 16 * 15 = 255 after
  // the sixteenth.
  EXPECT_EQ(lines.front(), 30);
  EXPECT_EQ(lines.back(), 255);
  // The text line of particle 3 at (10, 75) in its colour; the refined pose
  // is drawn 60 px right of the others.
  bool found = false;
  // Searches a small box for the exact colour, so the check does not depend on the shape of the
  // glyphs.
  for (int y = 75; y < 90 && !found; ++y)
    for (int x = 10; x < 18 && !found; ++x)
      found = visualizer.refinedImage(x, y) == particleColor(3);
  EXPECT_TRUE(found);
  EXPECT_NE(visualizer.initImage(300, 360), Colors::Black);
  EXPECT_EQ(visualizer.refinedImage(300, 360), Colors::Black);
  EXPECT_NE(visualizer.refinedImage(400, 360), Colors::Black);
  EXPECT_EQ(nonBlackPixels(visualizer.plainImage), 0u);  // state images draw on copies

  const std::set<std::string> expected{"[CAD_TRACKING]frame_007_state_old_particle_012.png",
                                       "[CAD_TRACKING]frame_007_state_predicted_particle_012.png",
                                       "[CAD_TRACKING]frame_007_state_sampled_particle_012.png",
                                       "[CAD_TRACKING]frame_007_state_refined_particle_012.png"};
  EXPECT_EQ(filesIn(folder), expected);
  // Three digits are a minimum width: 7 becomes 007, while 1234 keeps all four.
  visualizer.addParticle(segments, kCamera, 3, pose, pose, pose, pose, "", true, 1234u);
  EXPECT_EQ(filesIn(folder).count("[CAD_TRACKING]frame_1234_state_sampled_particle_003.png"), 1u);

  const RGBImage mosaic = visualizer.overview();
  ASSERT_EQ(mosaic.size(), (ImageSize{1920, 960}));
  // Tiles are 640 x 480, so each probe adds its tile's column times 640 and row times 480.
  // Comparing with the source images keeps the check valid whatever was drawn there.
  EXPECT_EQ(mosaic(5, 5), (RGBPixel{{90, 90, 90}}));  // the grey edge tile
  EXPECT_EQ(mosaic(640 + 300, 360), visualizer.initImage(300, 360));
  EXPECT_EQ(mosaic(1280 + 300, 360), visualizer.predictedImage(300, 360));
  EXPECT_EQ(mosaic(300, 480 + 360), visualizer.noisyImage(300, 360));
  EXPECT_EQ(mosaic(640 + 400, 480 + 360), visualizer.refinedImage(400, 360));  // refined, twice
  EXPECT_EQ(mosaic(1280 + 400, 480 + 360), visualizer.refinedImage(400, 360));
  // The window stays off because it would wait for a key.
  visualizer.writeOverview(7, true, false);
  EXPECT_EQ(filesIn(folder).count("[CAD_TRACKING]frame_007_overview.png"), 1u);
  EXPECT_EQ(readImageFile((folder / "[CAD_TRACKING]frame_007_overview.png").string(), false).size(),
            (ImageSize{1920, 960}));

  // Without file output nothing more is written.
  const std::size_t before = filesIn(folder).size();
  visualizer.filesAllowed = false;
  visualizer.addParticle(segments, kCamera, 4, pose, pose, pose, pose, "", true, 8u);
  visualizer.writeOverview(8, true, false);
  EXPECT_EQ(filesIn(folder).size(), before);
}

// A link already lies under the overview's name. Writing must replace the link itself and leave
// the file it points to unchanged.
TEST(EdgeTrackerDebug, DebugFilesReplaceWhatIsUnderTheirNames) {
  const fs::path folder = zebtest::freshTestDirectory("edge_debug_link");
  std::ofstream(folder / "victim") << "keep";
  const fs::path name = folder / "[CAD_TRACKING]frame_000_overview.png";
  fs::create_symlink(folder / "victim", name);
  RGBImage drawing(32, 24);
  GrayImage grey(32, 24);
  Visualizer visualizer(drawing, grey);
  visualizer.outputFolder = folder;
  visualizer.writeOverview(0, true, false);
  EXPECT_FALSE(fs::is_symlink(name));
  // Three tiles of 32 by two of 24 give 96 x 48.
  EXPECT_EQ(readImageFile(name.string(), false).size(), (ImageSize{96, 48}));
  std::ifstream victim(folder / "victim");
  std::string text;
  victim >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(filesIn(folder).size(), 2u);  // no staged file left
}

}  // namespace
}  // namespace ZEBVision
