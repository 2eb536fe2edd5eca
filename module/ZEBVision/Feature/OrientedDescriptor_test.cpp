/*
 * Checks the oriented descriptor code by comparing its independent paths with each other and with
 * values worked out by hand. Helpers build a pattern table and reproducible noise images, which
 * the tests feed to the scalar and vector moments, then to the descriptor variants that rotate per
 * call, read the table or read prebuilt offsets. The table variant is the reference for the
 * offsets variant, and the single offsets call is in turn the reference for the batch call. Many
 * images are sub-images of a larger parent, so that the row stride differs from the width and code
 * that confuses the two fails.
 */
#include "ZEBVision/Feature/OrientedDescriptor.h"

#include <gtest/gtest.h>

#include <bitset>
#include <memory>
#include <random>

#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"

namespace ZEBVision {
namespace {

// Adds a half and truncates toward zero, so 8 stays 8 but -3 becomes -2 (-2.5 truncated). Expected
// positions must go through this, since a true round to nearest would give other pixels for
// negative coordinates.
std::int32_t rounded(int v) { return static_cast<std::int32_t>(static_cast<float>(v) + 0.5f); }

// The disc half-widths are filled in either case; the flag decides only whether the 360 rotated
// patterns are built as well.
DescriptorPatternTable makeTable(bool patterns) {
  DescriptorPatternTable table;
  MultiScaleCornerExtractor::initOrientation(table, patterns);
  return table;
}

// The same seed gives the same image on each run with one standard library. Bytes are drawn as int
// because uniform_int_distribution is not defined for 8-bit types.
GrayImage randomImage(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  GrayImage img(w, h);
  for (std::uint64_t i = 0; i < img.numPixels(); ++i)
    img.bytes()[i] = static_cast<std::uint8_t>(byte(rng));
  return img;
}

TEST(DescriptorPattern, EndPairsAndDiscHalfWidths) {
  const std::int8_t first[16] = {8, -3, 9, 5, 4, 2, 7, -12, -11, 9, -8, 2, 7, -12, 12, -13};
  const std::int8_t last[16] = {7, 3, 12, 4, 9, -7, 10, -2, 7, 0, 12, -2, -1, -6, 0, -11};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(testPattern[i], first[i]) << i;
    // The last four tests begin at 1008 = 252 * 4, so a missing or extra entry anywhere in the
    // table shifts this end and shows here.
    EXPECT_EQ(testPattern[1008 + i], last[i]) << i;
  }
  for (int i = 0; i < 1024; ++i) {
    // These bounds support the border of 18: the worst point, (-13, -13), lies 18.38 from the
    // centre, and adding 0.5 and truncating gives at most 18 in any rotation.
    EXPECT_GE(testPattern[i], -13);
    EXPECT_LE(testPattern[i], 12);
  }
  const DescriptorPatternTable table = makeTable(false);
  // The disc is symmetric in rows and columns: row 3 reaches 15 and row 15 reaches 3. A plain
  // floor of sqrt(225 - v * v) would give 0 for row 15.
  const std::int32_t expected[16] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10, 9, 8, 6, 3};
  for (int v = 0; v < 16; ++v) EXPECT_EQ(table.rowHalfWidths[v], expected[v]) << v;
  EXPECT_TRUE(table.rotatedPatterns.empty());
  const DescriptorPatternTable built = makeTable(true);
  // Fatal on failure, because the at() calls below would throw for a missing degree.
  ASSERT_EQ(built.rotatedPatterns.size(), 360u);
  // Degree 0 is the pattern with the rounding of every rotation: adding 0.5
  // and truncating toward zero moves negative coordinates up by one.
  for (int k = 0; k < 512; ++k) {
    EXPECT_EQ(built.rotatedPatterns.at(0)[static_cast<std::size_t>(k)],
              std::make_pair(rounded(testPattern[2 * k]), rounded(testPattern[2 * k + 1])));
  }
  // 180 degrees: adding 0.5 and truncating toward zero does not round
  // negative values to nearest (sin 180 is not exactly 0 in float).
  EXPECT_EQ(built.rotatedPatterns.at(180)[0], std::make_pair(-7, 3));  // (8, -3) rotated
}

TEST(OrientedDescriptor, VectorMomentsMatchScalarTwin) {
  const DescriptorPatternTable table = makeTable(false);
  // Random pixels, and the largest sums: all 255, and 255 on one side only
  // (the byte multiply-adds of the vector sums must not saturate).
  GrayImage parent = randomImage(90, 70, 4);
  GrayImage full(90, 70), half(90, 70);
  for (int y = 0; y < 70; ++y)
    for (int x = 0; x < 90; ++x) {
      full(x, y)[0] = 255;
      // Diagonal bands 20 pixels wide, so the disc, 31 across, is bright on one side only at some
      // centres and the moments grow large. In the all-255 image the two sides cancel instead.
      half(x, y)[0] = static_cast<std::uint8_t>((x + y) % 40 < 20 ? 255 : 0);
    }
  for (const GrayImage* source : {&parent, &full, &half}) {
    // The view is 80 wide but keeps the parent's rows of 90, and its origin is offset, so vector
    // loads start at varied addresses.
    const GrayImage img = source->subImage(3, 2, 80, 60);
    for (int y = 18; y <= img.height() - 19; y += 3)
      for (int x = 18; x <= img.width() - 19; ++x) {
        std::int32_t a10, a01, b10, b01;
        intensityMoments(table, img, x, y, a10, a01);
        intensityMomentsScalar(table, img, x, y, b10, b01);
        ASSERT_EQ(a10, b10) << x << "," << y;
        ASSERT_EQ(a01, b01) << x << "," << y;
      }
  }
}

TEST(OrientedDescriptor, BorderTest) {
  const DescriptorPatternTable table = makeTable(true);
  const GrayImage img = randomImage(64, 48, 1);
  struct Case {
    std::int32_t x, y;
    bool ok;
  };
  // Each pair moves one coordinate across a limit while the other stays valid. At x = 64 - 18 = 46
  // a point 18 to the right would be column 64, one past the last.
  const Case cases[] = {{18, 24, true}, {17, 24, false}, {64 - 19, 24, true}, {64 - 18, 24, false},
                        {30, 18, true}, {30, 17, false}, {30, 48 - 19, true}, {30, 48 - 18, false}};
  for (const Case& c : cases) {
    BinaryDescriptor d;
    // A marker value, so that a write by a call that returns false can be noticed. Both variants
    // run on the same d, and for a rejected centre neither may change it.
    d.fill(0xAB);
    const std::int32_t p[2] = {c.x, c.y};
    EXPECT_EQ(computeOrientedDescriptor(table, img, p, d), c.ok) << c.x << "," << c.y;
    EXPECT_EQ(computeOrientedDescriptorFromTable(table, img, p, d), c.ok) << c.x << "," << c.y;
    if (!c.ok) {
      EXPECT_EQ(d[0], 0xAB);
    }
  }
  // Without rotated patterns only the table variant has to refuse; the per-call variant needs just
  // the half-widths.
  const DescriptorPatternTable noPatterns = makeTable(false);
  BinaryDescriptor d;
  const std::int32_t p[2] = {30, 24};
  EXPECT_FALSE(computeOrientedDescriptorFromTable(noPatterns, img, p, d));
  EXPECT_TRUE(computeOrientedDescriptor(noPatterns, img, p, d));
}

TEST(OrientedDescriptor, OrientationAngles) {
  const DescriptorPatternTable table = makeTable(true);
  struct Case {
    const char* name;
    int gx, gy;  // brightness gradient direction
    float angle;
    std::int32_t degree;
  };
  // Rows grow downward, so brighter below is a positive angle. Brighter above is -pi/2, which
  // wraps to 3pi/2 and hence to degree 270.
  const Case cases[] = {{"brighter right", 1, 0, 0.0f, 0},
                        {"brighter below", 0, 1, 1.5707964f, 90},
                        {"brighter left", -1, 0, 3.1415927f, 180},
                        {"brighter above", 0, -1, -1.5707964f, 270}};
  for (const Case& c : cases) {
    GrayImage img(41, 41);
    // Values stay within 60 to 140 over the 41 pixels, so the cast to a byte never wraps and the
    // gradient remains linear.
    for (int y = 0; y < 41; ++y)
      for (int x = 0; x < 41; ++x)
        img(x, y)[0] = static_cast<std::uint8_t>(100 + c.gx * (x - 20) * 2 + c.gy * (y - 20) * 2);
    std::int32_t m10, m01;
    intensityMoments(table, img, 20, 20, m10, m01);
    // Exact comparison works because a gradient along one axis leaves the other moment at exactly
    // 0.
    EXPECT_EQ(orientationAngle(m10, m01), c.angle) << c.name;
    EXPECT_EQ(orientationDegree(orientationAngle(m10, m01)), c.degree) << c.name;
  }
  EXPECT_EQ(orientationAngle(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(orientationAngle(1000, 1000), 0.785195f);
  // The polynomial gives 0.785195, slightly under pi/4, which is 44.99 degrees and truncates to 44
  // rather than 45.
  EXPECT_EQ(orientationDegree(orientationAngle(1000, 1000)), 44);

  // On a flat patch no comparison is strictly less, so all 256 bits stay 0 whatever the rotation.
  GrayImage flat(41, 41);
  std::fill(flat.bytes(), flat.bytes() + flat.numPixels(), 90);
  const std::int32_t p[2] = {20, 20};
  BinaryDescriptor a, b;
  ASSERT_TRUE(computeOrientedDescriptor(table, flat, p, a));
  ASSERT_TRUE(computeOrientedDescriptorFromTable(table, flat, p, b));
  EXPECT_EQ(a, BinaryDescriptor{});
  EXPECT_EQ(b, BinaryDescriptor{});
}

TEST(OrientedDescriptor, TestsFollowPatternAndVariantsAgreeClosely) {
  const DescriptorPatternTable table = makeTable(true);
  const GrayImage img = randomImage(80, 80, 12);
  // Unrotated patch: moments zero only for a flat patch, so compare bit j
  // of a patch built to have angle 0 exactly: left-right symmetric rows.
  GrayImage sym(41, 41);
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < 41; ++y)
    for (int x = 0; x <= 20; ++x)
      sym(x, y)[0] = sym(40 - x, y)[0] = static_cast<std::uint8_t>(byte(rng));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 41; ++x) sym(x, 40 - y)[0] = sym(x, y)[0];  // m01 = 0 as well
  // With both mirror symmetries the moments cancel to 0, the angle is 0 and the descriptor reads
  // the pattern unrotated, apart from the rounding.
  const std::int32_t c[2] = {20, 20};
  BinaryDescriptor d;
  ASSERT_TRUE(computeOrientedDescriptor(table, sym, c, d));
  for (int j = 0; j < 256; ++j) {
    const bool expected =
        sym(20 + rounded(testPattern[4 * j]), 20 + rounded(testPattern[4 * j + 1]))[0] <
        sym(20 + rounded(testPattern[4 * j + 2]), 20 + rounded(testPattern[4 * j + 3]))[0];
    // Fixes the bit order as well as the comparison: test 10, for example, is bit 2 of byte 1.
    EXPECT_EQ(((d[static_cast<std::size_t>(j / 8)] >> (j % 8)) & 1) != 0, expected) << j;
  }
  int close = 0;
  for (int y = 20; y < 60; y += 5)
    for (int x = 20; x < 60; x += 5) {
      const std::int32_t p[2] = {x, y};
      BinaryDescriptor a, b;
      ASSERT_TRUE(computeOrientedDescriptor(table, img, p, a));
      ASSERT_TRUE(computeOrientedDescriptorFromTable(table, img, p, b));
      // Under 64 of 256 bits may differ; unrelated descriptors would differ in about half, 128.
      close += hammingDistance256(a, b) < 64;
    }
  EXPECT_GT(close, 48);  // of 64: the table rounds the angle down to a degree
}

// The 16-bit offsets are the steps' column + row * stride, present exactly
// when every one of them fits.
TEST(OrientedDescriptor, SixteenBitOffsetsWhereTheyFit) {
  const DescriptorPatternTable table = makeTable(true);
  // The strides bracket the limit. The largest row step is 18, and 18 * 1820 = 32760 still leaves
  // room for the small column step, while 18 * 1821 = 32778 already exceeds 32767.
  for (const int stride : {100, 1700, 1819, 1820, 1821, 1830, 1900}) {
    RotatedPatternOffsets o;
    buildPatternOffsets(table, stride, o);
    ASSERT_EQ(o.steps.size(), 360u * 1024u);
    bool fit = true;
    for (std::size_t p = 0; p < 360 * 512; ++p) {
      // Both layouts number the points alike, so one index p serves them; the steps take two bytes
      // per point, column first. The sum is formed in 64 bits so that the range check sees the
      // exact value.
      const std::int64_t offset = o.steps[2 * p] + std::int64_t{o.steps[2 * p + 1]} * stride;
      fit = fit && offset >= -32768 && offset <= 32767;
      if (!o.offsets.empty()) ASSERT_EQ(o.offsets[p], offset) << stride << " " << p;
    }
    EXPECT_EQ(o.offsets.empty(), !fit) << stride;
    EXPECT_EQ(o.offsets.empty(), stride > 1820) << stride;  // the widest that fits
  }
}

TEST(OrientedDescriptor, OffsetsGiveTheTableDescriptor) {
  const DescriptorPatternTable table = makeTable(true);
  const GrayImage parent = randomImage(100, 80, 21);
  const GrayImage view = parent.subImage(5, 3, 70, 60);
  RotatedPatternOffsets offsets;
  buildPatternOffsets(table, view.rowBytes(), offsets);
  ASSERT_EQ(offsets.steps.size(), 360u * 1024u);
  // Valid centres of the 70 x 60 view are 18 to 51 and 18 to 41, so the loops run past the border
  // on each side and compare refusals too.
  for (int y = 16; y <= 45; y += 2)
    for (int x = 16; x <= 55; x += 3) {
      const std::int32_t p[2] = {x, y};
      // Both start as zeros, so the comparison of descriptors also holds for a refused centre,
      // where neither is written.
      BinaryDescriptor a{}, b{};
      const bool okA = computeOrientedDescriptorFromTable(table, view, p, a);
      ASSERT_EQ(computeOrientedDescriptorFromOffsets(table, offsets, view, p, b), okA);
      ASSERT_EQ(a, b) << x << "," << y;
    }
  // Compact images at the outermost centres (and just outside them), in many
  // orientations: the vector reads must stay inside the buffer (the address
  // sanitizer watches its end).
  for (unsigned seed = 100; seed < 140; ++seed) {
    const GrayImage compact = randomImage(40, 38, seed);
    RotatedPatternOffsets tight;
    buildPatternOffsets(table, compact.rowBytes(), tight);
    // Only x 18 to 21 and y 18 to 19 are valid in 40 x 38; the loops add one ring of refused
    // centres around them.
    for (int y = 17; y <= 20; ++y)
      for (int x = 17; x <= 22; ++x) {
        const std::int32_t p[2] = {x, y};
        BinaryDescriptor a{}, b{};
        const bool okA = computeOrientedDescriptorFromTable(table, compact, p, a);
        ASSERT_EQ(computeOrientedDescriptorFromOffsets(table, tight, compact, p, b), okA);
        ASSERT_EQ(a, b) << seed << ": " << x << "," << y;
      }
  }
  // Strides whose offsets do not fit 16 bits, and one past a 16-bit product.
  for (const int width : {1900, 33000}) {
    // The view keeps the parent's long stride while being only 90 wide. The parent is a temporary,
    // so this relies on subImage returning an image that keeps the pixels alive.
    const GrayImage wide = randomImage(width, 40, 7).subImage(width - 100, 0, 90, 40);
    RotatedPatternOffsets wideOffsets;
    buildPatternOffsets(table, wide.rowBytes(), wideOffsets);
    for (int x = 18; x <= 71; x += 7) {
      const std::int32_t p[2] = {x, 20};
      BinaryDescriptor a{}, b{};
      ASSERT_TRUE(computeOrientedDescriptorFromTable(table, wide, p, a));
      ASSERT_TRUE(computeOrientedDescriptorFromOffsets(table, wideOffsets, wide, p, b));
      ASSERT_EQ(a, b) << width << " " << x;
    }
  }
  // The vector reads take 4 bytes from each pixel on, which no sanitizer
  // watches: they must stay inside a compact image for the outermost
  // centres.
  const GrayImage compact = randomImage(40, 38, 5);
  RotatedPatternOffsets tight;
  buildPatternOffsets(table, compact.rowBytes(), tight);
  ASSERT_EQ(tight.steps.size(), 360u * 1024u);
  const std::int64_t size = static_cast<std::int64_t>(compact.numPixels());
  for (std::size_t d = 0; d < 360; ++d)
    for (std::size_t k = 0; k < 512; ++k) {
      const std::int64_t start =
          tight.steps[2 * (d * 512 + k)] + tight.steps[2 * (d * 512 + k) + 1] * compact.rowBytes();
      // The four extreme centres are enough, since an index from any centre between them lies
      // between theirs.
      for (const int cy : {18, 38 - 19})
        for (const int cx : {18, 40 - 19}) {
          const std::int64_t centre = cy * 40 + cx;
          EXPECT_GE(centre + start, 0) << d << " " << k;
          // A read covers start to start + 3. From centre (21, 19), index 781, a row step of 18
          // ends at 781 + 720 + 3 = 1504 plus the column step, against a size of 1520.
          EXPECT_LT(centre + start + 3, size) << d << " " << k;
        }
    }
  RotatedPatternOffsets other;
  buildPatternOffsets(table, 64, other);
  BinaryDescriptor d;
  // This centre is valid in the view, so the refusal below can only come from the stride.
  const std::int32_t p[2] = {30, 30};
  EXPECT_FALSE(computeOrientedDescriptorFromOffsets(table, other, view, p, d));  // other stride
  // Reuses an object that still holds steps for stride 64: building from a table without patterns
  // must empty it, not leave the old steps.
  buildPatternOffsets(makeTable(false), view.rowBytes(), other);
  EXPECT_TRUE(other.steps.empty());
}

// The batch call against one call per centre: centres inside and outside the
// border in any order (two centres are worked ahead), strides
// the offsets were not made for, and strides read through the table.
TEST(OrientedDescriptor, BatchGivesTheSingleCalls) {
  const DescriptorPatternTable table = makeTable(true);
  std::mt19937 rng(3);
  // One width per way of reading: 16-bit offsets at 70, steps at 1900, and the table at 33000,
  // whose stride exceeds 16 bits.
  for (const int width : {70, 1900, 33000}) {
    const GrayImage image = randomImage(width, 60, 9).subImage(width - 70, 2, 66, 56);
    RotatedPatternOffsets offsets, other;
    buildPatternOffsets(table, image.rowBytes(), offsets);
    buildPatternOffsets(table, image.rowBytes() + 1, other);
    // Valid centres are x 18 to 47 and y 18 to 37, so these ranges mix accepted and refused ones
    // at random within a batch.
    std::uniform_int_distribution<int> x(10, 56), y(10, 46);
    for (int run = 0; run < 20; ++run) {
      // Covers the empty batch, whose data() pointers may be null, and odd as well as even counts.
      const std::size_t count = static_cast<std::size_t>(run);  // 0 to 19 centres
      std::vector<std::int32_t> positions;
      for (std::size_t i = 0; i < count; ++i) {
        positions.push_back(x(rng));
        positions.push_back(y(rng));
      }
      for (const RotatedPatternOffsets* o : {&offsets, &other}) {
        std::vector<BinaryDescriptor> batch(count), single(count);
        // The same marker in both, so an output the batch should have left alone still has to
        // match the single call's.
        for (std::size_t i = 0; i < count; ++i) batch[i].fill(0xA5), single[i].fill(0xA5);
        std::vector<BinaryDescriptor*> outs;
        // Pointers into batch stay valid only while it is not resized, so they are taken once it
        // has its full size.
        for (BinaryDescriptor& d : batch) outs.push_back(&d);
        // A plain array because vector<bool> packs its bits and cannot supply a bool pointer; the
        // extra element keeps it non-empty for a count of 0.
        std::unique_ptr<bool[]> ok(new bool[count + 1]);
        computeOrientedDescriptorsFromOffsets(table, *o, image, positions.data(), count,
                                              outs.data(), ok.get());
        for (std::size_t i = 0; i < count; ++i) {
          const std::int32_t p[2] = {positions[2 * i], positions[2 * i + 1]};
          // This call also fills single[i], so it has to come before the comparison of the
          // descriptors.
          ASSERT_EQ(ok[i], computeOrientedDescriptorFromOffsets(table, *o, image, p, single[i]))
              << width << " " << p[0] << "," << p[1];
          ASSERT_EQ(batch[i], single[i]) << width << " " << p[0] << "," << p[1];
        }
      }
    }
  }
}

TEST(HammingDistance, PopCountOfXor) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int n = 0; n < 50; ++n) {
    BinaryDescriptor a, b;
    for (int i = 0; i < 32; ++i) {
      a[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(byte(rng));
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(byte(rng));
    }
    // The reference counts byte by byte with bitset, independent of how the function under test
    // splits the 32 bytes.
    std::uint64_t expected = 0;
    for (int i = 0; i < 32; ++i)
      expected +=
          std::bitset<8>(a[static_cast<std::size_t>(i)] ^ b[static_cast<std::size_t>(i)]).count();
    EXPECT_EQ(hammingDistance256(a, b), expected);
    EXPECT_EQ(hammingDistance256(a, a), 0u);
    // The complement differs in every bit and so reaches the maximum of 256, a count that would
    // wrap to 0 in 8 bits.
    BinaryDescriptor inv;
    for (int i = 0; i < 32; ++i)
      inv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(~a[static_cast<std::size_t>(i)]);
    EXPECT_EQ(hammingDistance256(a, inv), 256u);
  }
}

}  // namespace
}  // namespace ZEBVision
