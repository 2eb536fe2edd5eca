#pragma once
// Oriented 256-bit binary descriptors on 8-bit grey images.
//
// The orientation of a corner is the angle of the intensity centroid of the
// disc of radius 15 around it (moments m10, m01, angle by a degree-7
// polynomial atan2). The descriptor makes the 256 comparisons of the ORB test
// pattern for 31 x 31 patches in the frame rotated by that angle: test j is
// bit j % 8 of byte j / 8, set when I(a_j') < I(b_j').
//
// Valid positions run from 18 to w - 19 and 18 to h - 19; elsewhere the
// descriptor calls return false and leave the descriptor untouched.
// All functions are reentrant; a pattern table is read-only once set up and
// may then be shared by any number of threads.

#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

using BinaryDescriptor = std::array<std::uint8_t, 32>;

// x1, y1, x2, y2 of the 256 pairs.
extern const std::int8_t testPattern[1024];

struct DescriptorPatternTable {
  // Half-width of the orientation disc at row offset |v|.
  std::int32_t rowHalfWidths[16] = {};
  // Whole degree 0..359 -> the 512 pattern points rotated by it (a_0, b_0,
  // a_1, b_1, ...); empty unless built.
  std::unordered_map<std::int32_t, std::vector<std::pair<std::int32_t, std::int32_t>>>
      rotatedPatterns;
};

// Fills rotatedPatterns for the degrees 0..359.
void buildRotatedPatterns(DescriptorPatternTable& table);

// Moments of the disc around (x, y); no border test (the caller's). The AVX2
// sums equal intensityMomentsScalar exactly.
void intensityMoments(const DescriptorPatternTable& table, const GrayImage& image, std::int32_t x,
                      std::int32_t y, std::int32_t& m10, std::int32_t& m01);
void intensityMomentsScalar(const DescriptorPatternTable& table, const GrayImage& image,
                            std::int32_t x, std::int32_t y, std::int32_t& m10, std::int32_t& m01);
// Polynomial atan2(m01, m10) in single precision, -pi..pi; 0 when both are 0.
float orientationAngle(std::int32_t m10, std::int32_t m01);
// Whole degree of an angle for the table variant: trunc of the angle in
// 0..2pi as degrees; 360 and above become 0.
std::int32_t orientationDegree(float angle);

// Rotates the pattern per call with the sine and cosine of the angle.
bool computeOrientedDescriptor(const DescriptorPatternTable& table, const GrayImage& image,
                               const std::int32_t (&position)[2], BinaryDescriptor& descriptor);
// Reads the pattern rotated by the angle's whole degree from the table; also
// false when the table holds no rotated patterns.
bool computeOrientedDescriptorFromTable(const DescriptorPatternTable& table, const GrayImage& image,
                                        const std::int32_t (&position)[2],
                                        BinaryDescriptor& descriptor);

// The rotated patterns of a table laid out for eight tests per vector, for
// one row stride.
struct RotatedPatternOffsets {
  std::int32_t rowBytes = 0;
  // Per degree the first points of the 256 tests, then the second ones, as
  // column and row steps from the centre: point p of degree d at
  // 2 * (d * 512 + p), the first point of test t being p = t and the second
  // p = 256 + t. Bytes, a third of a megabyte; they serve strides up to
  // 32767 bytes (the multiply-add takes the stride as 16 bits).
  std::vector<std::int8_t> steps;
  // The same points as byte offsets from the centre (column + row * stride),
  // point p of degree d at d * 512 + p, when every one fits 16 bits (strides
  // up to 1820 bytes); empty otherwise. Read in place of the steps, they
  // save the multiply-add per eight points, and a degree's row is as large.
  std::vector<std::int16_t> offsets;
};
// Empty steps when the table has no rotated patterns.
void buildPatternOffsets(const DescriptorPatternTable& table, std::int32_t rowBytes,
                         RotatedPatternOffsets& out);
// The same descriptor as computeOrientedDescriptorFromTable, read through
// steps made for the image's row stride (false when they were not).
bool computeOrientedDescriptorFromOffsets(const DescriptorPatternTable& table,
                                          const RotatedPatternOffsets& offsets,
                                          const GrayImage& image, const std::int32_t (&position)[2],
                                          BinaryDescriptor& descriptor);

// computeOrientedDescriptorFromOffsets for `count` centres on one image
// (positions x0, y0, x1, y1, ...), faster than a call each: ok[i] tells
// whether *descriptors[i] was written.
void computeOrientedDescriptorsFromOffsets(const DescriptorPatternTable& table,
                                           const RotatedPatternOffsets& offsets,
                                           const GrayImage& image, const std::int32_t* positions,
                                           std::size_t count, BinaryDescriptor* const* descriptors,
                                           bool* ok);

// Number of differing bits, 0..256.
std::uint64_t hammingDistance256(const BinaryDescriptor& a, const BinaryDescriptor& b);

}  // namespace ZEBVision
