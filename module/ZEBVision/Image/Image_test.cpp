/*
 * Pins down how images own, share and address their pixels, and then what is computed on them:
 * integral images and pyramids. Copies and sub-images refer to one counted buffer, so writes show
 * through, while clone and a resize of a shared buffer give the image pixels of its own. A
 * sub-image keeps its parent's row stride and pixel count, which is why many checks compare
 * strides and addresses and not only values. The vectorised integrals are compared with a scalar
 * twin over many sizes.
 */
#include "ZEBVision/Image/Image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <thread>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/ImageTestHelpers.h"

namespace ZEBVision {
namespace {

// Fills row by row; values must hold at least w * h entries, as the count is not checked.
GrayImage grayFrom(int w, int h, const std::vector<unsigned char>& values) {
  GrayImage image(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i) image.data()[i][0] = values[i];
  return image;
}

TEST(Image, EmptinessAndCompactLayout) {
  const GrayImage none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.channels(), 0);
  EXPECT_EQ(none.data(), nullptr);
  EXPECT_EQ(none.buffer(), nullptr);

  const RGBImage zeroWide(ImageSize{0, 5});
  EXPECT_TRUE(zeroWide.empty());
  // A size with a zero side still gets a buffer, though one without elements, whereas a default
  // image has none. Code that asks for pixels must therefore test empty() or data(), not the
  // buffer pointer.
  ASSERT_NE(zeroWide.buffer(), nullptr);
  EXPECT_EQ(zeroWide.buffer()->size(), 0u);
  EXPECT_EQ(zeroWide.data(), nullptr);

  const RGBImage rgb(ImageSize{5, 4});
  EXPECT_FALSE(rgb.empty());
  EXPECT_EQ(rgb.channels(), 3);
  // 5 pixels of 3 bytes; rows carry no padding in an image that owns its layout.
  EXPECT_EQ(rgb.rowBytes(), 15);
  EXPECT_EQ(rgb.rowPixels(), 5);
  EXPECT_EQ(rgb.numPixels(), 20u);
  EXPECT_EQ(rgb.data(), rgb.buffer()->data());
  for (const auto& p : *rgb.buffer()) EXPECT_EQ(p, (RGBPixel{{0, 0, 0}}));
}

TEST(Image, CopiesSharePixelsClonesDoNot) {
  GrayImage a(ImageSize{3, 2});
  GrayImage copy = a;
  EXPECT_EQ(a.useCount(), 2);
  // The write goes through the copy and is read back through a, since both use one buffer.
  copy(1, 1)[0] = 7;
  EXPECT_EQ(a(1, 1)[0], 7);

  GrayImage deep = a.clone();
  EXPECT_EQ(a.useCount(), 2);
  deep(1, 1)[0] = 9;
  EXPECT_EQ(a(1, 1)[0], 7);

  copy = a;  // same buffer: count unchanged
  EXPECT_EQ(a.useCount(), 2);
  // Assigning an image without a buffer gives up the copy's share, leaving a as the only holder.
  copy = GrayImage();
  EXPECT_EQ(a.useCount(), 1);
  EXPECT_TRUE(GrayImage().clone().empty());
}

TEST(Image, SubImageAcceptsOnlyRectanglesInside) {
  const RGBImage parent(ImageSize{6, 4});
  struct Case {
    ImagePoint pos;
    ImageSize size;
    bool accepted;
  };
  // The parent is 6 x 4. Column 5 with width 1 ends exactly at the edge, while width 2 would need
  // column 6. A zero width is accepted at a position inside, a negative one is not.
  const std::vector<Case> cases = {
      {{5, 0}, {1, 4}, true},  {{5, 0}, {2, 1}, false},  {{0, 3}, {6, 1}, true},
      {{0, 3}, {1, 2}, false}, {{-1, 0}, {2, 2}, false}, {{6, 0}, {1, 1}, false},
      {{2, 1}, {0, 2}, true},  {{2, 1}, {-1, 2}, false}, {{0, 0}, {6, 4}, true},
  };
  for (const Case& c : cases) {
    const RGBImage view = parent.subImage(c.pos, c.size);
    SCOPED_TRACE(::testing::Message()
                 << c.pos.x << "," << c.pos.y << " " << c.size.width << "x" << c.size.height);
    // A refused rectangle shows as an image without a buffer, so callers can tell it from an
    // accepted view of zero width.
    EXPECT_EQ(view.buffer() != nullptr, c.accepted);
    if (!c.accepted) continue;
    EXPECT_EQ(view.width(), c.size.width);
    EXPECT_EQ(view.height(), c.size.height);
    // These three describe the parent's buffer, not the visible rectangle, so numPixels() of a
    // view must not be used to loop over its pixels.
    EXPECT_EQ(view.numPixels(), parent.numPixels());
    EXPECT_EQ(view.rowBytes(), parent.rowBytes());
    EXPECT_EQ(view.rowPixels(), parent.rowPixels());
    EXPECT_EQ(view.origin(), c.pos);
    EXPECT_EQ(view.data(), parent.data() + c.pos.y * 6 + c.pos.x);
  }
}

TEST(Image, ViewOfViewStepsByParentStride) {
  GrayImage parent(ImageSize{8, 6});
  // Each pixel holds its own index, so a value read later tells which parent pixel was addressed.
  for (int i = 0; i < 48; ++i) parent.data()[i][0] = static_cast<unsigned char>(i);
  const GrayImage view = parent.subImage(ImagePoint{2, 1}, ImageSize{5, 4});
  const GrayImage inner = view.subImage(ImagePoint{1, 2}, ImageSize{3, 2});
  // Origins add up: (2, 1) + (1, 2) is (3, 3) in the outermost parent. With its stride of 8 the
  // first pixel is index 27, and inner (2, 1) is parent (5, 4), index 37.
  EXPECT_EQ(inner.origin(), (ImagePoint{3, 3}));
  EXPECT_EQ(inner(0, 0)[0], 3 * 8 + 3);
  EXPECT_EQ(inner(2, 1)[0], 4 * 8 + 5);
}

TEST(Image, CloneOfViewIsCompact) {
  GrayImage parent(ImageSize{5, 4});
  for (int i = 0; i < 20; ++i) parent.data()[i][0] = static_cast<unsigned char>(i + 1);
  const GrayImage view = parent.subImage(ImagePoint{1, 2}, ImageSize{3, 2});
  const GrayImage c = view.clone();
  EXPECT_EQ(c.width(), 3);
  EXPECT_EQ(c.height(), 2);
  EXPECT_EQ(c.rowPixels(), 3);
  EXPECT_EQ(c.numPixels(), 6u);
  EXPECT_EQ(c.origin(), (ImagePoint{0, 0}));
  EXPECT_EQ(c.useCount(), 1);
  // The view starts at index 2 * 5 + 1 = 11, which holds 12; the next row is 5 further on, at 17.
  const std::vector<int> expected = {12, 13, 14, 17, 18, 19};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.data()[i][0], expected[i]);

  const GrayImage whole = parent.clone();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(whole.data()[i][0], i + 1);
}

TEST(Image, Resize) {
  GrayImage same(ImageSize{4, 3});
  const auto* before = same.data();
  // Resizing to the present size must keep the address, so pointers into the pixels stay valid.
  same.resize(ImageSize{4, 3});
  EXPECT_EQ(same.data(), before);

  GrayImage unsized;
  unsized.resize(ImageSize{4, 3});
  EXPECT_EQ(unsized.channels(), 1);
  ASSERT_EQ(unsized.buffer()->size(), 12u);
  for (const auto& p : *unsized.buffer()) EXPECT_EQ(p[0], 0);

  // Shrinking keeps the buffer's leading pixels and its capacity.
  Image<Pixel<int, 1>> work(ImageSize{4, 3});
  for (int i = 0; i < 12; ++i) work.data()[i][0] = i + 1;
  work.mChannels = 5;  // left alone by resize
  const std::size_t capacity = work.buffer()->capacity();
  // Pixels keep their place in the buffer, not in the picture: the value 3 was at (2, 0) and is at
  // (0, 1) once rows are 2 wide.
  work.resize(ImageSize{2, 2});
  EXPECT_EQ(work.channels(), 5);
  EXPECT_EQ(work.rowPixels(), 2);
  EXPECT_EQ(work.rowBytes(), 8);
  EXPECT_EQ(work.numPixels(), 4u);
  EXPECT_EQ(work.buffer()->capacity(), capacity);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(work.data()[i][0], i + 1);
  work.resize(ImageSize{3, 2});
  // Elements 4 and 5 held 5 and 6 before the shrink. Growing again within the old capacity must
  // clear them and not bring the old values back.
  EXPECT_EQ(work.data()[4][0], 0);
  EXPECT_EQ(work.data()[5][0], 0);
}

TEST(Image, ResizeOfSharedBufferLeavesOtherHoldersAlone) {
  GrayImage a(ImageSize{4, 3});
  for (int i = 0; i < 12; ++i) a.data()[i][0] = static_cast<unsigned char>(i + 1);
  GrayImage b = a;
  b.resize(ImageSize{6, 3});
  // Growing the common buffer in place would change the storage under a, so b has to move to a new
  // one, taking the 12 old values along in buffer order.
  EXPECT_NE(a.buffer(), b.buffer());
  EXPECT_EQ(a.buffer()->size(), 12u);
  EXPECT_EQ(a.useCount(), 1);
  ASSERT_EQ(b.buffer()->size(), 18u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(b.data()[i][0], i + 1);
  for (int i = 12; i < 18; ++i) EXPECT_EQ(b.data()[i][0], 0);
}

// A resize whose allocation fails leaves the image as it was: a size without
// pixels behind it made the next resize to that size a no-op and the first
// write to it a crash.
TEST(Image, AResizeThatCannotAllocateChangesNothing) {
  struct Case {
    const char* what;
    ImageSize from;
    bool shared;
  };
  for (const Case c : {Case{"no pixels yet", {0, 0}, false}, Case{"held alone", {4, 3}, false},
                       Case{"shared", {4, 3}, true}}) {
    SCOPED_TRACE(c.what);
    // The first case needs a default image, because GrayImage(ImageSize{0, 0}) would be sized and
    // not untouched.
    GrayImage image = c.from.width > 0 ? GrayImage(c.from) : GrayImage();  // none: no buffer
    for (std::uint64_t i = 0; i < image.numPixels(); ++i) image.data()[i][0] = 7;
    // Holding a second reference makes the resize take the path for shared buffers; otherwise
    // other is empty and image is the sole holder.
    const GrayImage other = c.shared ? image : GrayImage();
    bool refused = false;
    {
      // The inner block ends the failing state before the checks, so the later resize can
      // allocate.
      const zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads,
                                                0);
      refused = zebtest::refusedOnOtherThread([&] { image.resize(ImageSize{640, 480}); });
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(image.size(), c.from);
    // The recorded size may never exceed what the buffer holds; the empty case avoids touching a
    // null buffer.
    ASSERT_GE(image.empty() ? 0u : image.buffer()->size(), image.numPixels());
    for (std::uint64_t i = 0; i < image.numPixels(); ++i) EXPECT_EQ(image.data()[i][0], 7);
    // Asking for the refused size again must really allocate, which writing the very last pixel
    // proves.
    image.resize(ImageSize{640, 480});
    ASSERT_EQ(image.buffer()->size(), 640u * 480u);
    image.data()[640 * 480 - 1][0] = 1;
  }
}

TEST(Image, IntegralOfSmallPatch) {
  // The patch is 1 2 / 3 4 and the border is all 9, so reading one pixel off changes the sums. The
  // last entries are 1 + 2 + 3 + 4 = 10 and 1 + 4 + 9 + 16 = 30.
  const GrayImage src = grayFrom(3, 3, {9, 9, 9, 9, 1, 2, 9, 3, 4});
  IntegralImage sum(ImageSize{2, 2});
  IntegralImage squares(ImageSize{2, 2});
  src.integral(ImagePoint{1, 1}, ImagePoint{2, 2}, sum);
  src.integralSquared(ImagePoint{1, 1}, ImagePoint{2, 2}, squares);
  const std::vector<unsigned long> expectSum = {1, 3, 4, 10};
  const std::vector<unsigned long> expectSq = {1, 5, 10, 30};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(sum.data()[i][0], expectSum[i]);
    EXPECT_EQ(squares.data()[i][0], expectSq[i]);
  }
}

// Scalar twin of the vectorised integral images.
void integralReference(const GrayImage& src, ImagePoint tl, bool squared, IntegralImage& out) {
  for (int i = 0; i < out.height(); ++i) {
    unsigned long run = 0;
    // Each entry is the sum of its own row so far plus the finished entry above, so rows must be
    // filled from the top down.
    for (int j = 0; j < out.width(); ++j) {
      const unsigned long v = src(tl.x + j, tl.y + i)[0];
      run += squared ? v * v : v;
      out(j, i)[0] = run + (i > 0 ? out(j, i - 1)[0] : 0UL);
    }
  }
}

TEST(Image, IntegralMatchesScalarForEveryTail) {
  for (int w = 1; w <= 70; ++w) {
    for (int h : {1, 3, 5, 11}) {  // 11: four-row blocks with a row above, plus leftovers
      const GrayImage src = test::randomImage<GrayPixel>(w + 3, h + 2, 100 * w + h);
      for (bool squared : {false, true}) {
        IntegralImage got(ImageSize{w, h});
        IntegralImage want(ImageSize{w, h});
        // The source is 3 columns and 2 rows larger than the patch. Both corner arguments below
        // are tl, so the extent expected here comes from the output's size alone.
        const ImagePoint tl{3, 2};  // patch ends on the source's last pixel
        if (squared)
          src.integralSquared(tl, tl, got);
        else
          src.integral(tl, tl, got);
        integralReference(src, tl, squared, want);
        ASSERT_EQ(*got.buffer(), *want.buffer()) << w << "x" << h << " squared " << squared;
      }
    }
  }
}

TEST(ImagePyramid, ScalesAreFilledForEveryLevel) {
  const auto pyramid = makeImagePyramid(GrayImage(ImageSize{64, 48}), 4, 0.5);
  EXPECT_EQ(pyramid->getNumLevels(), 4);
  EXPECT_EQ(pyramid->getDownSamplingFactor(), 0.5);
  // Powers of 0.5 are exact in double, so comparing with == is sound here.
  EXPECT_EQ(pyramid->getScales(), (std::vector<double>{1, 0.5, 0.25, 0.125}));
  EXPECT_EQ(pyramid->getInvScales(), (std::vector<double>{1, 2, 4, 8}));
  EXPECT_TRUE(pyramid->mFilterBufferDouble.empty());
  EXPECT_TRUE(pyramid->mFilterBufferInt.empty());

  // Too small to build all levels: the scales still cover the level count.
  const auto small = makeImagePyramid(GrayImage(ImageSize{12, 12}), 5, 0.5);
  // Just 12 x 12 and 6 x 6 are built, yet there are five scales, so code must not take the scale
  // count for the number of images with pixels.
  EXPECT_EQ(small->getImages().size(), 2u);
  EXPECT_EQ(small->getScales().size(), 5u);
  // Levels up to the count can be asked for; the unbuilt ones are empty.
  EXPECT_EQ(small->getImage(1).size(), (ImageSize{6, 6}));
  for (std::size_t level = 2; level < small->getNumLevels(); ++level)
    EXPECT_TRUE(small->getImage(level).empty()) << level;
}

}  // namespace
}  // namespace ZEBVision
