/*
 * Checks how the relocator turns camera pyramids into thumbnails, decides which tracked frames to
 * buffer, and restores target poses from those frames. The first tests compare thumbnails pixel by
 * pixel and place similarities exactly on a threshold, using synthetic 40-pixel images. The
 * restore tests render views of a picture target and share one scene, built on first use. Each
 * test sets up its own relocator, because buffer, counters and last restored frame carry over from
 * call to call. In the longest restore test the order of calls matters, as its later counts
 * include the earlier calls.
 */
#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBSDK {
namespace {

using ZEBVision::GrayImage;
using ZEBVision::SE3d;

// One level only, so the thumbnail can come from nothing but the given image.
std::shared_ptr<ZEBVision::GrayImagePyramid> single(const GrayImage& image) {
  return ZEBVision::makeImagePyramid(image, 1, 0.5);
}

GrayImage filled(int w, int h, std::function<int(int, int)> value) {
  GrayImage g(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g(x, y)[0] = static_cast<std::uint8_t>(value(x, y));
  return g;
}

// The mask keeps the sum within a byte: (1, 1) with seed 0 gives 37 + 11 + 0 + 1 = 49. The pattern
// has no randomness, so two calls with equal arguments yield identical pixels; another seed shifts
// the values.
GrayImage texture(int w, int h, int seed = 0) {
  return filled(
      w, h, [seed](int x, int y) { return (x * 37 + y * 11 + seed * 53 + (x * y) % 29) & 0xFF; });
}

// Loops over the size of `a` and reads `b` at the same places, so `b` must be at least as large.
// Callers assert equal sizes first where these could differ.
std::uint64_t sad(const GrayImage& a, const GrayImage& b) {
  std::uint64_t s = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) s += std::abs(int(a(x, y)[0]) - int(b(x, y)[0]));
  return s;
}

// A source whose thumbnail lies exactly `target` absolute steps away from
// the thumbnail of `base` (both 40 pixels wide, so copied and blurred only).
GrayImage sourceAtDistance(Relocator& r, const GrayImage& base, std::uint64_t target) {
  // The reference stays fixed while `out` is changed, so each distance is measured from the
  // untouched base and not from the previous step.
  const GrayImage reference = r.computeThumbnail(*single(base));
  GrayImage out = base.clone();
  // `s` is the distance of the last accepted state and starts at 0 because `out` still equals
  // `base`. It never passes `target`, since a step that would overshoot is undone.
  std::uint64_t s = 0;
  for (int y = 0; y < out.height() && s < target; ++y)
    for (int x = 0; x < out.width() && s < target; ++x)
      for (const int step : {32, 8, 1})
        while (s < target && out(x, y)[0] + step <= 255) {
          // The whole thumbnail is computed again after each step, because the blur spreads one
          // changed pixel over its neighbours and rounds the result; the distance can't be
          // predicted from the step alone.
          out(x, y)[0] = static_cast<std::uint8_t>(out(x, y)[0] + step);
          const std::uint64_t next = sad(reference, r.computeThumbnail(*single(out)));
          if (next > target) {
            // Take the step back and leave the inner loop, so the next smaller step tries the same
            // pixel. Once a step of 1 overshoots too, the search moves on to the next pixel.
            out(x, y)[0] = static_cast<std::uint8_t>(out(x, y)[0] - step);
            break;
          }
          s = next;
        }
  // The search can run out of pixels before it lands on the target; a caller's threshold case
  // would then mean nothing, so this fails the test.
  EXPECT_EQ(s, target);
  return out;
}

TrackerResult tracked(const SE3d& pose, std::int32_t type = 1) {
  TrackerResult r;
  r.targetType = type;
  r.status = kStatusFound;
  r.pose = pose;
  return r;
}

// `angle` is in radians about the z axis; with the default the rotation is the identity.
SE3d at(double x, double y, double z, double angle = 0.0) {
  return SE3d(Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())),
              Eigen::Vector3d(x, y, z));
}

TEST(Relocator, ThumbnailFromTheNearestLevel) {
  Relocator r;
  struct Case {
    const char* name;
    std::vector<ZEBVision::ImageSize> levels;  // level 0 first
    ZEBVision::ImageSize thumbnail;
    std::function<GrayImage(const std::vector<GrayImage>&)> expected;  // before the blur
  };
  const std::vector<Case> cases = {
      {"a 40-pixel level is copied",
       {{160, 120}, {80, 60}, {40, 30}, {20, 15}},
       {40, 30},
       [](const std::vector<GrayImage>& l) { return l[2].clone(); }},
      {"80x60 is halved",
       {{160, 120}, {80, 60}},
       {40, 30},
       [](const std::vector<GrayImage>& l) {
         // Halving has its own resize function. The pixels must match that one exactly, not just a
         // bilinear result of the same size.
         GrayImage t(40, 30);
         ZEBVision::resizeHalf(l[1], t);
         return t;
       }},
      {"the coarser of equal widths",
       {{100, 80}, {100, 50}},
       {40, 20},
       [](const std::vector<GrayImage>& l) {
         // The height shows which level was taken: 50 * 40 / 100 = 20, whereas the 100x80 level
         // would give 32.
         GrayImage t(40, 20);
         ZEBVision::resizeBilinear(l[1], t);
         return t;
       }},
      {"only narrower levels: level 0",
       {{30, 20}, {15, 10}},
       {40, 26},
       [](const std::vector<GrayImage>& l) {
         // The height is cut, not rounded: 20 * 40 / 30 = 26.67 becomes 26. This is also the one
         // case that enlarges.
         GrayImage t(40, 26);
         ZEBVision::resizeBilinear(l[0], t);
         return t;
       }},
  };
  for (const Case& c : cases) {
    // The levels are added by hand, so their sizes need not follow the scale of 0.5; two levels of
    // equal width could not come from regular halving.
    ZEBVision::GrayImagePyramid pyramid(std::uint8_t(c.levels.size()), 0.5);
    auto& levels = pyramid.mLevels;
    // The level index is the seed, so the levels differ in content and a thumbnail made from the
    // wrong one fails the pixel comparison.
    for (std::size_t i = 0; i < c.levels.size(); ++i)
      levels.push_back(texture(c.levels[i].width, c.levels[i].height, int(i)));
    const GrayImage scaled = r.scaleToThumbnail(pyramid);
    // Sizes are asserted before the pixels are compared, as `sad` reads the second image by the
    // size of the first.
    ASSERT_EQ(scaled.width(), c.thumbnail.width) << c.name;
    ASSERT_EQ(scaled.height(), c.thumbnail.height) << c.name;
    EXPECT_EQ(sad(scaled, c.expected(levels)), 0u) << c.name;
    // Rows must follow each other without padding.
    EXPECT_EQ(scaled.rowPixels(), scaled.width()) << c.name;

    const GrayImage thumbnail = r.computeThumbnail(pyramid);
    GrayImage blurred(scaled.size());
    ZEBVision::gaussianBlurFilter(scaled, blurred, 3, false, nullptr, false, 0.75);
    EXPECT_EQ(sad(thumbnail, blurred), 0u) << c.name;
    // The outermost pixels of a thumbnail are zero. The interior sum is checked as well, since an
    // entirely black thumbnail would pass the border check.
    std::uint64_t border = 0, interior = 0;
    for (int y = 0; y < thumbnail.height(); ++y)
      for (int x = 0; x < thumbnail.width(); ++x) {
        const bool edge =
            x == 0 || y == 0 || x == thumbnail.width() - 1 || y == thumbnail.height() - 1;
        (edge ? border : interior) += thumbnail(x, y)[0];
      }
    EXPECT_EQ(border, 0u) << c.name;
    EXPECT_GT(interior, 0u) << c.name;
  }
  // The copy owns its pixels.
  const auto pyramid = single(texture(40, 30));
  EXPECT_NE(r.scaleToThumbnail(*pyramid).data(), pyramid->getImage(0).data());
  EXPECT_TRUE(r.computeThumbnail(ZEBVision::GrayImagePyramid()).empty());
}

// Similarity is 1 - S / (255 * pixels), with S the sum of absolute differences. Black against
// white gives S = 255 * 1200 and so 0; an empty image on either side gives NaN, which is distinct
// from "not similar".
TEST(Relocator, Similarity) {
  const GrayImage black = filled(40, 30, [](int, int) { return 0; });
  const GrayImage white = filled(40, 30, [](int, int) { return 255; });
  const GrayImage tex = texture(40, 30);
  EXPECT_EQ(Relocator::thumbnailSimilarity(tex, tex), 1.0);
  EXPECT_EQ(Relocator::thumbnailSimilarity(black, white), 0.0);
  EXPECT_TRUE(std::isnan(Relocator::thumbnailSimilarity(GrayImage(), tex)));
  EXPECT_TRUE(std::isnan(Relocator::thumbnailSimilarity(tex, GrayImage())));
  // Different sizes are not similar, and the smaller is never read past.
  EXPECT_EQ(Relocator::thumbnailSimilarity(texture(40, 20), tex), 0.0);
  EXPECT_EQ(Relocator::thumbnailSimilarity(tex, texture(40, 20)), 0.0);
  // A view reads through its row stride.
  const GrayImage view = texture(50, 40, 3).subImage(5, 5, 40, 30);
  EXPECT_EQ(Relocator::thumbnailSimilarity(tex, view),
            Relocator::thumbnailSimilarity(tex, view.clone()));
  // One step on an odd pixel count reaches the scalar tail.
  GrayImage other = tex.clone();
  // Flipping the lowest bit changes the value by exactly 1 and cannot wrap, whatever the pixel
  // holds. It is the last pixel of the image, so a comparison that stops early would report 1.0.
  other(39, 29)[0] = static_cast<std::uint8_t>(other(39, 29)[0] ^ 1);
  EXPECT_EQ(Relocator::thumbnailSimilarity(tex, other), 1.0 - 1.0 / (255.0 * 1200.0));
}

// Buffering decisions after a first frame with target "a" at the origin.
TEST(Relocator, BufferKeepsOnlyViewsWorthKeeping) {
  Relocator probe;
  const GrayImage base = texture(40, 30);
  // 1 - S / (255 * 1200): 9180 gives 0.97 exactly, 9181 just below.
  const GrayImage at097 = sourceAtDistance(probe, base, 9180);
  const GrayImage below097 = sourceAtDistance(probe, base, 9181);
  // Compared as exact doubles: the cases below rely on this image sitting on the limit itself, not
  // merely near it.
  ASSERT_EQ(Relocator::thumbnailSimilarity(probe.computeThumbnail(*single(base)),
                                           probe.computeThumbnail(*single(at097))),
            0.97);

  // Largest angle whose change reads exactly 0.03 rad.
  double angle = 0.03;
  // The angle of the relative rotation. The absolute value of w gives q and -q, which are the same
  // rotation, the same angle. Rounding can make 0.03 read slightly higher, hence the search
  // downwards one double at a time.
  auto change = [](double a) {
    const Eigen::Quaterniond d = at(0, 0, 1).rotation * at(0, 0, 1, a).rotation.conjugate();
    return 2.0 * std::atan2(d.vec().norm(), std::abs(d.w()));
  };
  while (change(angle) > 0.03) angle = std::nextafter(angle, 0.0);
  ASSERT_EQ(change(angle), 0.03);

  // `image` and `results` describe the second frame; `stored` says whether it should join the
  // first in the buffer.
  struct Case {
    const char* name;
    GrayImage image;
    TrackerResultTable results;
    bool stored;
  };
  // Each limit appears twice, on it and just past it, since a change equal to the limit isn't
  // enough. Most cases leave out "q", which the first frame has: a target that disappears is no
  // reason to store a view.
  const std::vector<Case> cases = {
      {"unmoved, similarity 0.97", at097, {{"a", tracked(at(0, 0, 1))}}, false},
      {"unmoved, similarity below 0.97", below097, {{"a", tracked(at(0, 0, 1))}}, true},
      {"translation 0.02", base, {{"a", tracked(at(0.02, 0, 1))}}, false},
      {"translation above 0.02", base, {{"a", tracked(at(0.0201, 0, 1))}}, true},
      {"rotation 0.03", base, {{"a", tracked(at(0, 0, 1, angle))}}, false},
      {"rotation above 0.03", base, {{"a", tracked(at(0, 0, 1, 0.0301))}}, true},
      {"a target new to the view",
       base,
       {{"a", tracked(at(0, 0, 1))}, {"b", tracked(at(1, 0, 1))}},
       true},
      {"a lost target",
       base,
       {{"a",
         [] {
           // Five units away, far past the translation limit, so the frame would be stored if the
           // pose of a target that isn't found counted.
           auto r = tracked(at(5, 0, 1));
           r.status = kStatusNotFound;
           return r;
         }()}},
       false},
      {"no tracked target at all", filled(40, 30, [](int, int) { return 0; }), {}, false},
      {"a QR code moved",
       base,
       {{"a", tracked(at(0, 0, 1))}, {"q", tracked(at(0.5, 0, 1), TARGET_TYPE_QRCODE)}},
       true},
  };
  for (const Case& c : cases) {
    Relocator r;
    // No targets and no camera: buffering works from thumbnails and poses alone.
    r.initialize({}, nullptr, 0.5);
    ASSERT_TRUE(
        r.buffer(TaggedId{1, 255}, single(base),
                 {{"a", tracked(at(0, 0, 1))}, {"q", tracked(at(0, 0, 1), TARGET_TYPE_QRCODE)}}))
        << c.name;
    EXPECT_EQ(r.buffer(TaggedId{2, 255}, single(c.image), c.results), c.stored) << c.name;
    // Asserted, because the checks on the newest frame below need the second entry to exist.
    ASSERT_EQ(r.bufferedFrameCount(), c.stored ? 2u : 1u) << c.name;
    ASSERT_EQ(r.mFrameBuffer->size(), r.bufferedFrameCount()) << c.name;
    if (c.stored) {
      // Only tracked results are kept, whole.
      const BufferedFrame newest = r.bufferedFrames().back();
      for (const auto& [name, result] : c.results)
        EXPECT_EQ(newest.results.count(name), result.status == kStatusFound ? 1u : 0u) << c.name;
      EXPECT_EQ(r.mFrameBuffer->back().frameId, 2);
      EXPECT_EQ(r.visualization()->lastBufferedFrameId, 2);
    }
  }
}

// The image never changes; the 0.05 of travel between frames, above the limit of 0.02, gets each
// one stored. Ids run from 100 to 250, so the 151st frame pushes out id 100 and leaves 101 to 250.
TEST(Relocator, BufferHoldsTheNewest150Frames) {
  Relocator r;
  r.initialize({}, nullptr, 0.5);
  const auto pyramid = single(texture(40, 30));
  for (int i = 0; i < 151; ++i)
    ASSERT_TRUE(r.buffer(TaggedId{100 + i, 255}, pyramid, {{"a", tracked(at(0.05 * i, 0, 1))}}));
  const std::vector<BufferedFrame> frames = r.bufferedFrames();
  ASSERT_EQ(frames.size(), 150u);
  EXPECT_EQ(frames.front().frameId.value, 101);
  EXPECT_EQ(frames.back().frameId.value, 250);
  ASSERT_EQ(r.mFrameBuffer->size(), 150u);
  EXPECT_EQ(r.mFrameBuffer->front().frameId, 101);
  EXPECT_EQ(r.mFrameBuffer->back().frameId, 250);
}

// Restores from rendered views of a photograph target ("astronaut", and a
// "twin" of it that the relocator's tracker knows as well).
struct Scene {
  ImageTargetDetectableData target;
  TargetManager manager{nullptr};
  std::shared_ptr<CameraModel> camera =
      std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  GrayImage background;
};

// Built once on first use and never deleted, so the tests share it and must leave it unchanged.
Scene& scene() {
  static Scene* s = [] {
    auto* made = new Scene;
    made->target = zebtest::makeImageTargetFromPicture(zebtest::readTestImage("astronaut.jpg"),
                                                       0.18, "astronaut");
    made->manager.addImageTargetTrackableData(&made->target);
    ImageTargetDetectableData twin = made->target;
    // Only the name differs, so both targets fit the same view equally well. A restore that
    // ignored the searched names could therefore return the twin too.
    twin.mTargetName = "twin";
    made->manager.addImageTargetTrackableData(&twin);
    made->background = zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);
    return made;
  }();
  return *s;
}

// Four levels halve 640x480 down to 80x60, which is then halved to a 40x30 thumbnail.
std::shared_ptr<ZEBVision::GrayImagePyramid> view(const SE3d& pose) {
  const Scene& s = scene();
  return ZEBVision::makeImagePyramid(
      zebtest::renderTargetView(*s.camera, pose, zebtest::pictureOf(s.target), s.background), 4,
      0.5);
}

CameraNodeData cameraData(std::int64_t id, std::shared_ptr<ZEBVision::GrayImagePyramid> p) {
  CameraNodeData data;
  data.frameId = TaggedId{id, 255};
  data.pyramid = std::move(p);
  return data;
}

const SE3d buffered(Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())),
                    Eigen::Vector3d(0.01, -0.005, 0.35));
const SE3d moved(buffered.rotation* Eigen::Quaterniond(Eigen::AngleAxisd(0.02,
                                                                         Eigen::Vector3d::UnitY())),
                 buffered.translation + Eigen::Vector3d(0.004, 0.003, 0.005));

// A relocator set up for the scene's targets.
struct SceneRelocator : Relocator {
  SceneRelocator() {
    // A target with few keypoints would make restores fail for reasons that have nothing to do
    // with the relocator.
    EXPECT_GT(scene().target.mKeypoints.size(), 100u);
    initialize(scene().manager.imageTrackableData, scene().camera, 0.5);
  }
};

// With nothing buffered the call returns before it counts or records anything; even the last
// requested id stays at -1.
TEST(Relocator, EmptyBufferRestoresNothingAndCountsNothing) {
  SceneRelocator relocator;
  const RestoreResult none =
      relocator.restorePosition(cameraData(5, view(buffered)), {"astronaut"});
  EXPECT_TRUE(none.frameId.isNone());
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(relocator.restoreCallCount, 0);
  EXPECT_EQ(relocator.callAfterRestoredCount, 0);
  EXPECT_EQ(relocator.visualization()->lastRequestedFrameId, -1);
}

TEST(Relocator, RestoresOnlySearchedImageTargetsFromTheBufferedView) {
  SceneRelocator relocator;
  TrackerResult record = tracked(buffered);
  // Values no real tracking of this view should produce, so a copied record can be told from
  // freshly measured counts.
  record.inliers = 7777;
  record.rmse = 9.5;
  ASSERT_TRUE(relocator.buffer(TaggedId{3, 255}, view(buffered),
                               {{"astronaut", record},
                                {"twin", tracked(at(0.3, 0, 1))},
                                {"qr", tracked(at(0, 0, 1), TARGET_TYPE_QRCODE)}}));

  // A QR code is buffered but never restored; a name on no buffered frame
  // restores nothing though the view is the same.
  EXPECT_TRUE(relocator.restorePosition(cameraData(9, view(moved)), {"qr"}).results.empty());
  EXPECT_TRUE(relocator.restorePosition(cameraData(9, view(moved)), {"missing"}).results.empty());
  // One of the two calls got as far as validation, yet both count as restore calls, which is why
  // the total further down is 4.
  EXPECT_EQ(relocator.validationCallCount, 1);
  EXPECT_EQ(relocator.restoredCount, 0);

  const auto newest = view(moved);
  const RestoreResult restored = relocator.restorePosition(cameraData(10, newest), {"astronaut"});
  EXPECT_EQ(restored.frameId.value, 3);  // the buffered frame's id
  // Only the searched name comes back, although the same buffered frame holds "twin" as well.
  ASSERT_EQ(restored.results.size(), 1u);
  const TrackerResult& result = restored.results.at("astronaut");
  const auto [angle, share] = zebtest::poseError(result.pose, moved);
  EXPECT_LT((result.pose.translation - moved.translation).norm(), 0.004);
  EXPECT_LT(angle * 180.0 / M_PI, 1.0);
  EXPECT_GT(result.inliers, 40u);
  EXPECT_NE(result.inliers, 7777u);
  // Three pixels at the camera's focal length of 500, or 0.006.
  EXPECT_LT(result.rmse, 3.0 / 500.0);
  // This is the id of the requesting frame, whereas the result carries the id of the buffered one.
  // The refusal to buffer frame 10 below depends on it.
  EXPECT_EQ(relocator.lastRestoredFrame(), 10);

  // The buffered record takes the new pose and keeps its own counts; the
  // unsearched target keeps its pose.
  const BufferedFrame frame = relocator.bufferedFrames().front();
  EXPECT_EQ(frame.results.at("astronaut").pose.translation, result.pose.translation);
  EXPECT_EQ(frame.results.at("astronaut").inliers, 7777u);
  EXPECT_EQ(frame.results.at("twin").pose.translation, at(0.3, 0, 1).translation);

  const auto record10 = relocator.visualization();
  EXPECT_TRUE(record10->restored);
  EXPECT_EQ(record10->restoredFrameId, 10);
  EXPECT_EQ(record10->matchedFrameId, 3);
  EXPECT_EQ(record10->lastRequestedFrameId, 10);
  EXPECT_EQ(record10->referenceImage.width(), 40);
  EXPECT_EQ(record10->resultImage.height(), 30);

  // The frame of the restore is never buffered, whatever moved.
  EXPECT_FALSE(relocator.buffer(TaggedId{10, 255}, newest, {{"astronaut", tracked(at(1, 1, 1))}}));
  // The next frame counts as a call after a restore; a scene without the
  // target restores nothing.
  const auto empty = ZEBVision::makeImagePyramid(scene().background, 4, 0.5);
  EXPECT_TRUE(relocator.restorePosition(cameraData(11, empty), {"astronaut"}).frameId.isNone());
  EXPECT_EQ(relocator.callAfterRestoredCount, 1);
  EXPECT_EQ(relocator.restoreCallCount, 4);
  EXPECT_EQ(relocator.restoredCount, 1);
  // The failed request produced a new record with the flag cleared, while `record10` keeps
  // describing the earlier restore.
  EXPECT_FALSE(relocator.visualization()->restored);
  // Records handed out stay as they were.
  EXPECT_TRUE(record10->restored);

  const std::vector<std::string> report = relocator.statisticsReport();
  ASSERT_EQ(report.size(), 6u);
  EXPECT_EQ(report[0], "Relocator Statistics:");
  EXPECT_EQ(report[2], " Restore Called:      4");
  EXPECT_EQ(report[4], " Restored:            1");
  EXPECT_EQ(report[5], " Call After Restored: 1");
}

TEST(Relocator, SimilarityMustExceed085) {
  SceneRelocator relocator;
  const GrayImage base = texture(40, 30);
  // 1 - 45900 / (255 * 1200) = 0.85 exactly.
  const GrayImage at085 = sourceAtDistance(relocator, base, 45900);
  // One step less of difference lifts the similarity just over the limit.
  const GrayImage above085 = sourceAtDistance(relocator, base, 45899);
  ASSERT_TRUE(relocator.buffer(TaggedId{1, 255}, single(base), {{"astronaut", tracked(buffered)}}));
  EXPECT_TRUE(
      relocator.restorePosition(cameraData(4, single(at085)), {"astronaut"}).results.empty());
  // The similarity check comes before validation, so a frame exactly on the limit costs no
  // tracking attempt.
  EXPECT_EQ(relocator.validationCallCount, 0);
  // Just above: validated (and the flat fake view does not track).
  EXPECT_TRUE(
      relocator.restorePosition(cameraData(5, single(above085)), {"astronaut"}).results.empty());
  EXPECT_EQ(relocator.validationCallCount, 1);
  // Both requests count, even the one rejected by similarity, because the buffer wasn't empty.
  EXPECT_EQ(relocator.restoreCallCount, 2);
  EXPECT_EQ(relocator.restoredCount, 0);
}

// A record kept by the debug overlay outlives a relocator set up again.
TEST(Relocator, VisualizationOutlivesItsRelocator) {
  std::shared_ptr<const Relocator::VisualizationData> kept;
  {
    Relocator gone;
    gone.initialize({}, nullptr, 0.5);
    ASSERT_TRUE(
        gone.buffer(TaggedId{1, 255}, single(texture(40, 30)), {{"a", tracked(at(0, 0, 1))}}));
    kept = gone.visualization();
    // Setting up again must give the relocator a new buffer instead of clearing the old one, which
    // `kept` still shares.
    gone.initialize({}, nullptr, 0.5);
    EXPECT_EQ(gone.visualization()->frameBuffer->size(), 0u);
  }
  // By now the relocator itself is destroyed; the record alone keeps the buffer and its thumbnail
  // alive.
  ASSERT_TRUE(kept->frameBuffer);
  EXPECT_EQ(kept->frameBuffer->size(), 1u);
  EXPECT_EQ(kept->frameBuffer->front().thumbnail.width(), 40);
}

}  // namespace
}  // namespace ZEBSDK
