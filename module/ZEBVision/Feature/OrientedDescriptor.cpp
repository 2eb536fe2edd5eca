#include "ZEBVision/Feature/OrientedDescriptor.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ZEBVision {
namespace {

bool insideDescriptorBorder(const GrayImage& image, std::int32_t x, std::int32_t y) {
  return !(x <= 17 || x >= image.width() - 18 || y <= 17 || y >= image.height() - 18);
}

// Byte masks of the columns -15..16 inside the disc row of each half-width d.
struct DiscRowMasks {
  alignas(32) std::uint8_t row[16][32];
  DiscRowMasks() {
    for (int d = 0; d < 16; ++d)
      for (int l = 0; l < 32; ++l) row[d][l] = (l - 15 >= -d && l - 15 <= d) ? 0xFF : 0;
  }
};
const DiscRowMasks kDiscRowMasks;

template <typename PointAt>
void compareTests(const GrayImage& image, std::int32_t x, std::int32_t y, PointAt&& pointAt,
                  BinaryDescriptor& descriptor) {
  const std::uint8_t* centre =
      image.bytes() + x + static_cast<std::ptrdiff_t>(y) * image.rowBytes();
  const std::ptrdiff_t stride = image.rowBytes();
  BinaryDescriptor out{};
  for (int j = 0; j < 256; ++j) {
    std::int32_t ax, ay, bx, by;
    pointAt(j, ax, ay, bx, by);
    const std::uint8_t a = centre[ax + ay * stride];
    const std::uint8_t b = centre[bx + by * stride];
    out[static_cast<std::size_t>(j >> 3)] |=
        static_cast<std::uint8_t>((a < b ? 1u : 0u) << (j & 7));
  }
  descriptor = out;
}

}  // namespace

void buildRotatedPatterns(DescriptorPatternTable& table) {
  for (std::int32_t d = 0; d < 360; ++d) {
    float s = 0.0f, c = 1.0f;
    if (d != 0) {
      const float a = (static_cast<float>(d) * 3.1415927f) / 180.0f;
      s = std::sin(a);
      c = std::cos(a);
    }
    auto& points = table.rotatedPatterns[d];
    points.clear();
    points.reserve(512);
    for (int k = 0; k < 512; ++k) {
      const float px = testPattern[2 * k], py = testPattern[2 * k + 1];
      const float rx = c * px - s * py;
      const float ry = s * px + c * py;
      points.emplace_back(static_cast<std::int32_t>(static_cast<double>(rx) + 0.5),
                          static_cast<std::int32_t>(static_cast<double>(ry) + 0.5));
    }
  }
}

void intensityMomentsScalar(const DescriptorPatternTable& table, const GrayImage& image,
                            std::int32_t x, std::int32_t y, std::int32_t& m10, std::int32_t& m01) {
  std::int32_t a = 0, b = 0;
  for (int v = -15; v <= 15; ++v) {
    const int d = table.rowHalfWidths[v < 0 ? -v : v];
    const std::uint8_t* row = image.bytes() + static_cast<std::ptrdiff_t>(y + v) * image.rowBytes();
    for (int u = -d; u <= d; ++u) {
      a += u * row[x + u];
      b += v * row[x + u];
    }
  }
  m10 = a;
  m01 = b;
}

namespace {

// Moments of one disc, a pair of rows +-v at a time (v from 15 down to 1, then
// the sums). Each disc row is one 32-byte load of the columns -15..16, masked
// to the disc. m10: column weights times pixels by byte multiply-adds (a pair
// of rows stays below 2 * 255 * 29 in 16 bits), widened to 32 bits per pair.
// m01: row sums by sums of absolute differences; the sum of v times the
// difference of rows v and -v is the sum, over v from 15 down, of the running
// total of those differences, which needs no multiplication.
class DiscMoments {
 public:
  DiscMoments(const DescriptorPatternTable& table, const GrayImage& image, std::int32_t x,
              std::int32_t y)
      : mTable(table),
        mStride(image.rowBytes()),
        mCentre(image.bytes() + x + static_cast<std::ptrdiff_t>(y) * image.rowBytes()) {
    mAcc10 = _mm256_madd_epi16(_mm256_maddubs_epi16(row(0, table.rowHalfWidths[0]), weights()),
                               _mm256_set1_epi16(1));
  }
  void addRows(int v) {
    const int d = mTable.rowHalfWidths[v];
    const __m256i below = row(v, d), above = row(-v, d), zero = _mm256_setzero_si256();
    const __m256i pair = _mm256_add_epi16(_mm256_maddubs_epi16(below, weights()),
                                          _mm256_maddubs_epi16(above, weights()));
    mAcc10 = _mm256_add_epi32(mAcc10, _mm256_madd_epi16(pair, _mm256_set1_epi16(1)));
    mRunning = _mm256_add_epi64(
        mRunning, _mm256_sub_epi64(_mm256_sad_epu8(below, zero), _mm256_sad_epu8(above, zero)));
    mAcc01 = _mm256_add_epi64(mAcc01, mRunning);
  }
  void sums(std::int32_t& m10, std::int32_t& m01) const {
    __m128i s10 =
        _mm_add_epi32(_mm256_castsi256_si128(mAcc10), _mm256_extracti128_si256(mAcc10, 1));
    s10 = _mm_add_epi32(s10, _mm_shuffle_epi32(s10, 0x4E));
    s10 = _mm_add_epi32(s10, _mm_shuffle_epi32(s10, 0xB1));
    __m128i s01 =
        _mm_add_epi64(_mm256_castsi256_si128(mAcc01), _mm256_extracti128_si256(mAcc01, 1));
    s01 = _mm_add_epi64(s01, _mm_shuffle_epi32(s01, 0x4E));
    m10 = _mm_cvtsi128_si32(s10);
    m01 = static_cast<std::int32_t>(_mm_cvtsi128_si64(s01));
  }

 private:
  static __m256i weights() {
    return _mm256_setr_epi8(-15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0, 1,
                            2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16);
  }
  __m256i row(std::ptrdiff_t v, int d) const {
    const __m256i p =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(mCentre + v * mStride - 15));
    return _mm256_and_si256(
        p, _mm256_load_si256(reinterpret_cast<const __m256i*>(kDiscRowMasks.row[d])));
  }

  const DescriptorPatternTable& mTable;
  std::ptrdiff_t mStride;
  const std::uint8_t* mCentre;
  __m256i mAcc10, mRunning = _mm256_setzero_si256(), mAcc01 = _mm256_setzero_si256();
};

std::int32_t degreeOf(std::int32_t m10, std::int32_t m01) {
  return (m10 == 0 && m01 == 0) ? 0 : orientationDegree(orientationAngle(m10, m01));
}

// Byte offsets of eight pattern points from the centre, from the column and
// row steps by one multiply-add.
struct StepRow {
  const std::int8_t* steps;  // the degree's row
  __m256i columnAndRow;
  StepRow(const std::int8_t* degreeSteps, std::int32_t rowBytes)
      : steps(degreeSteps),
        columnAndRow(_mm256_set1_epi32(
            static_cast<std::int32_t>((static_cast<std::uint32_t>(rowBytes) << 16) | 1u))) {}
  __m256i operator()(std::size_t point) const {
    const __m256i step =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(steps + 2 * point)));
    return _mm256_madd_epi16(step, columnAndRow);
  }
};

// The same, read from the 16-bit offsets.
struct OffsetRow {
  const std::int16_t* offsets;  // the degree's row
  __m256i operator()(std::size_t point) const {
    return _mm256_cvtepi16_epi32(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(offsets + point)));
  }
};

// Calls f with the map from a degree to its pattern row: the 16-bit offsets
// where the table has them, else the steps.
template <typename F>
void withPatternRows(const RotatedPatternOffsets& table, F&& f) {
  if (!table.offsets.empty())
    f([&](std::int32_t degree) {
      return OffsetRow{table.offsets.data() + static_cast<std::size_t>(degree) * 512};
    });
  else
    f([&](std::int32_t degree) {
      return StepRow(table.steps.data() + static_cast<std::size_t>(degree) * 1024, table.rowBytes);
    });
}

// The 256 tests at `base` for the pattern row of one degree, eight per step:
// the points' byte offsets from `row`, both points' pixels as the low bytes of
// 4-byte gathers, compared as 32-bit lanes, one mask bit per test. The 3
// bytes read past a pixel stay inside the image: only points within 6 columns
// of the centre reach 18 rows down, the last row a centre's pattern touches.
// between(k) runs after step k: other work there overlaps the gathers'
// latency.
template <typename Row, typename Between>
void patternTests(const Row& row, const std::uint8_t* centre, BinaryDescriptor& descriptor,
                  Between&& between) {
  const int* base = reinterpret_cast<const int*>(centre);
  const __m256i low = _mm256_set1_epi32(0xFF);
  auto pixels = [&](std::size_t point) {
    return _mm256_and_si256(_mm256_i32gather_epi32(base, row(point), 1), low);
  };
  for (std::size_t k = 0; k < 32; ++k) {
    const __m256i a = pixels(8 * k), b = pixels(256 + 8 * k);
    descriptor[k] = static_cast<std::uint8_t>(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(b, a))));
    between(k);
  }
}

}  // namespace

void intensityMoments(const DescriptorPatternTable& table, const GrayImage& image, std::int32_t x,
                      std::int32_t y, std::int32_t& m10, std::int32_t& m01) {
  DiscMoments moments(table, image, x, y);
  for (int v = 15; v >= 1; --v) moments.addRows(v);
  moments.sums(m10, m01);
}

float orientationAngle(std::int32_t m10, std::int32_t m01) {
  if (m10 == 0 && m01 == 0) return 0.0f;
  const float a = std::fabs(static_cast<float>(m01));
  const float b = std::fabs(static_cast<float>(m10));
  const float mn = a < b ? a : b;
  const float t = a > b ? mn / a : mn / b;
  const float q = t * t;
  const float p = ((((-0.046496473f * q + 0.15931422f) * q - 0.32762277f) * q) * t) + t;
  float r = a > b ? 1.5707964f - p : p;
  if (m10 < 0) r = 3.1415927f - r;
  return m01 < 0 ? -r : r;
}

std::int32_t orientationDegree(float angle) {
  const float positive = angle < 0.0f ? angle + 6.2831855f : angle;
  const std::int32_t degree = static_cast<std::int32_t>((positive * 180.0f) / 3.1415927f);
  return degree > 359 ? 0 : degree;
}

bool computeOrientedDescriptor(const DescriptorPatternTable& table, const GrayImage& image,
                               const std::int32_t (&position)[2], BinaryDescriptor& descriptor) {
  const std::int32_t x = position[0], y = position[1];
  if (image.empty() || !insideDescriptorBorder(image, x, y)) return false;
  std::int32_t m10, m01;
  intensityMoments(table, image, x, y, m10, m01);
  float s = 0.0f, c = 1.0f;
  if (m10 != 0 || m01 != 0) {
    const float angle = orientationAngle(m10, m01);
    s = std::sin(angle);
    c = std::cos(angle);
  }
  auto rot = [&](int px, int py, std::int32_t& rx, std::int32_t& ry) {
    const float fx = static_cast<float>(px), fy = static_cast<float>(py);
    rx = static_cast<std::int32_t>(c * fx - s * fy + 0.5f);
    ry = static_cast<std::int32_t>(s * fx + c * fy + 0.5f);
  };
  compareTests(
      image, x, y,
      [&](int j, std::int32_t& ax, std::int32_t& ay, std::int32_t& bx, std::int32_t& by) {
        const std::int8_t* p = testPattern + 4 * j;
        rot(p[0], p[1], ax, ay);
        rot(p[2], p[3], bx, by);
      },
      descriptor);
  return true;
}

bool computeOrientedDescriptorFromTable(const DescriptorPatternTable& table, const GrayImage& image,
                                        const std::int32_t (&position)[2],
                                        BinaryDescriptor& descriptor) {
  if (table.rotatedPatterns.empty()) return false;
  const std::int32_t x = position[0], y = position[1];
  if (image.empty() || !insideDescriptorBorder(image, x, y)) return false;
  std::int32_t m10, m01;
  intensityMoments(table, image, x, y, m10, m01);
  const auto& points = table.rotatedPatterns.at(degreeOf(m10, m01));
  compareTests(
      image, x, y,
      [&](int j, std::int32_t& ax, std::int32_t& ay, std::int32_t& bx, std::int32_t& by) {
        const auto& a = points[static_cast<std::size_t>(2 * j)];
        const auto& b = points[static_cast<std::size_t>(2 * j + 1)];
        ax = a.first;
        ay = a.second;
        bx = b.first;
        by = b.second;
      },
      descriptor);
  return true;
}

void buildPatternOffsets(const DescriptorPatternTable& table, std::int32_t rowBytes,
                         RotatedPatternOffsets& out) {
  out.rowBytes = rowBytes;
  out.steps.clear();
  out.offsets.clear();
  if (table.rotatedPatterns.size() != 360) return;
  out.steps.resize(360 * 1024);
  out.offsets.resize(360 * 512);
  bool fit = true;
  for (std::size_t d = 0; d < 360; ++d) {
    const auto& points = table.rotatedPatterns.at(d);
    for (std::size_t k = 0; k < 512; ++k) {
      const std::size_t slot = d * 512 + (k % 2) * 256 + k / 2;
      out.steps[2 * slot] = static_cast<std::int8_t>(points[k].first);
      out.steps[2 * slot + 1] = static_cast<std::int8_t>(points[k].second);
      const std::int64_t offset = std::int64_t{out.steps[2 * slot]} +
                                  std::int64_t{out.steps[2 * slot + 1]} * std::int64_t{rowBytes};
      fit = fit && offset >= -32768 && offset <= 32767;
      out.offsets[slot] = static_cast<std::int16_t>(offset);
    }
  }
  if (!fit) {
    out.offsets.clear();
    out.offsets.shrink_to_fit();
  }
}

bool computeOrientedDescriptorFromOffsets(const DescriptorPatternTable& table,
                                          const RotatedPatternOffsets& offsets,
                                          const GrayImage& image, const std::int32_t (&position)[2],
                                          BinaryDescriptor& descriptor) {
  if (offsets.steps.empty() || offsets.rowBytes != image.rowBytes()) return false;
  // Offsets are made as 16-bit products: a wider stride reads the table.
  if (image.rowBytes() > 32767)
    return computeOrientedDescriptorFromTable(table, image, position, descriptor);
  const std::int32_t x = position[0], y = position[1];
  if (image.empty() || !insideDescriptorBorder(image, x, y)) return false;
  std::int32_t m10, m01;
  intensityMoments(table, image, x, y, m10, m01);
  const std::uint8_t* centre =
      image.bytes() + x + static_cast<std::ptrdiff_t>(y) * image.rowBytes();
  withPatternRows(offsets, [&](auto rowOf) {
    patternTests(rowOf(degreeOf(m10, m01)), centre, descriptor, [](std::size_t) {});
  });
  return true;
}

void computeOrientedDescriptorsFromOffsets(const DescriptorPatternTable& table,
                                           const RotatedPatternOffsets& offsets,
                                           const GrayImage& image, const std::int32_t* positions,
                                           std::size_t count, BinaryDescriptor* const* descriptors,
                                           bool* ok) {
  const bool usable = offsets.steps.size() == 360 * 1024 && offsets.rowBytes == image.rowBytes() &&
                      image.rowBytes() <= 32767 && !image.empty();
  if (!usable) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t p[2] = {positions[2 * i], positions[2 * i + 1]};
      ok[i] = computeOrientedDescriptorFromOffsets(table, offsets, image, p, *descriptors[i]);
    }
    return;
  }
  auto inside = [&](std::size_t i) {
    return insideDescriptorBorder(image, positions[2 * i], positions[2 * i + 1]);
  };
  auto centre = [&](std::size_t i) {
    return image.bytes() + positions[2 * i] +
           static_cast<std::ptrdiff_t>(positions[2 * i + 1]) * image.rowBytes();
  };
  // Two centres are worked ahead of the tests: the moments of the centre
  // after next are taken between the gathers of this one (they need the
  // arithmetic units the gathers leave idle, 6-8 % of describing at
  // 1280 x 720), and the next centre's orientation is worked out from its
  // moments while this one's tests run, so that its chain of latencies
  // (sums, arc tangent, degree, the table row) gates no gather (2 % of a
  // 1280 x 720 detection). The rows of the centre after those are fetched
  // meanwhile: a large frame is no longer in the cache when its corners are
  // described (2-5 % of a 1280 x 720 detection; at 640 x 480 it costs under
  // half a percent).
  auto skipOutside = [&](std::size_t from) {
    while (from < count && !inside(from)) ok[from++] = false;
    return from;
  };
  withPatternRows(offsets, [&](auto rowOf) {
    std::size_t i = skipOutside(0);
    if (i == count) return;
    std::int32_t m10, m01;
    intensityMoments(table, image, positions[2 * i], positions[2 * i + 1], m10, m01);
    std::int32_t degree = degreeOf(m10, m01);
    std::size_t next = skipOutside(i + 1);
    if (next < count)
      intensityMoments(table, image, positions[2 * next], positions[2 * next + 1], m10, m01);
    const std::ptrdiff_t rowBytes = image.rowBytes();
    while (true) {
      ok[i] = true;
      const auto row = rowOf(degree);
      const std::int32_t nextDegree = next < count ? degreeOf(m10, m01) : 0;
      const std::size_t afterNext = next < count ? skipOutside(next + 1) : count;
      if (afterNext < count) {
        DiscMoments moments(table, image, positions[2 * afterNext], positions[2 * afterNext + 1]);
        const std::uint8_t* later =
            afterNext + 1 < count && inside(afterNext + 1) ? centre(afterNext + 1) - 18 : nullptr;
        patternTests(row, centre(i), *descriptors[i], [&](std::size_t k) {
          if (k % 2 == 0 && k < 30) moments.addRows(15 - static_cast<int>(k / 2));
          if (later && k <= 18) {  // rows -18..18, the pattern's reach, from the left end
            const std::ptrdiff_t v = static_cast<std::ptrdiff_t>(k);
            _mm_prefetch(reinterpret_cast<const char*>(later - v * rowBytes), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char*>(later + v * rowBytes), _MM_HINT_T0);
          }
        });
        moments.sums(m10, m01);
      } else {
        patternTests(row, centre(i), *descriptors[i], [](std::size_t) {});
      }
      if (next == count) break;
      i = next;
      degree = nextDegree;
      next = afterNext;
    }
  });
}

std::uint64_t hammingDistance256(const BinaryDescriptor& a, const BinaryDescriptor& b) {
  std::uint64_t wa[4], wb[4];
  std::memcpy(wa, a.data(), 32);
  std::memcpy(wb, b.data(), 32);
  return static_cast<std::uint64_t>(_mm_popcnt_u64(wa[0] ^ wb[0]) + _mm_popcnt_u64(wa[1] ^ wb[1]) +
                                    _mm_popcnt_u64(wa[2] ^ wb[2]) + _mm_popcnt_u64(wa[3] ^ wb[3]));
}

}  // namespace ZEBVision
