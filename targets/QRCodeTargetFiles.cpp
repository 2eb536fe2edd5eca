/*
 * Loads, checks and saves a QR-code target of 25 x 25 modules and builds its geometric model.
 * Loading goes from the JSON record through the image header and 625 block samples to the decoded
 * picture, so a cheap stage can refuse before a costlier one starts. The samples become a bitset
 * in which a set bit is a light block; it feeds both the check of the code's fixed parts and the
 * model. Blocks and patterns convert pixels through normalize, so the model's size and centre must
 * be set first. Loading moves the real size into mPhysicalSize, where saving finds it again.
 */
#include "targets/QRCodeTargetFiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <vector>
#include <stdexcept>

#include <cereal/archives/json.hpp>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ImageSamples.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/StagedFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetFileSupport.h"

namespace ZEBSDK::QRCodeTargetVer2 {

namespace {

template <std::size_t N>
std::bitset<N> patternBits(const std::string& text) {
  // A '1' sets the bit, which means white here; std::bitset throws std::invalid_argument for a
  // character other than '0' or '1'.
  return std::bitset<N>(text);  // both texts are palindromes: bit k is character k
}

// Any n other than 7 gets the alignment text, so a further pattern size needs its own case here.
const std::string& patternText(int n) { return n == 7 ? QR_FINDER_PATTERN : QR_ALIGNMENT_PATTERN; }

// order[j] names the old corner that becomes corner j: with {2, 3, 0, 1} the old bottom-right
// corner becomes corner 0. The corners stay clockwise as long as order is a cyclic shift.
template <typename Quad>
Quad rotated(const Quad& quad, const std::array<int, 4>& order) {
  Quad out;
  for (int j = 0; j < 4; ++j) out[j] = quad[order[j]];
  return out;
}

void writeMetadata(const std::filesystem::path& path, const QRCodeTargetDetectableData& target) {
  detail::writeJsonMetadata(
      path, [&](cereal::JSONOutputArchive& archive) { writeQRCodeTargetMeta(archive, target); });
}

}  // namespace

template <int N>
SquarePattern<N>::SquarePattern() : mPattern(patternBits<N * N>(patternText(N))) {}

// The target must already have its pixels per block, centre, template size and normalized size,
// because normalize divides by the template size, which is zero in a fresh target.
template <int N>
SquarePattern<N>::SquarePattern(const QRCodeTarget& target, std::array<std::int32_t, 2> position)
    : SquarePattern() {
  const double p = target.mPixelPerBlock;
  mPosition = PixelPoint(position[0] * p, position[1] * p);
  mCenter = mPosition + PixelPoint(N * p / 2.0, N * p / 2.0);
  mNormalizedPosition = target.normalize(mPosition);
  mNormalizedCenter = target.normalize(mCenter);
  // Row outside, column inside: entry k of mBlockIndices belongs to bit k of mPattern.
  for (int y = position[1]; y < position[1] + N; ++y)
    for (int x = position[0]; x < position[0] + N; ++x) mBlockIndices.push_back({x, y});
  for (int s = 0; s < 3; ++s) {
    // Corners lie on the borders between blocks: with N = 7 and p = 4 the squares run from 0 to
    // 28, 4 to 24 and 8 to 20, measured from mPosition.
    const double lo = s * p, hi = (N - s) * p;
    mCorners[s] = {mPosition + PixelPoint(lo, lo), mPosition + PixelPoint(hi, lo),
                   mPosition + PixelPoint(hi, hi), mPosition + PixelPoint(lo, hi)};
    for (int j = 0; j < 4; ++j) mNormalizedCorners[s][j] = target.normalize(mCorners[s][j]);
  }
}

// The constructors are defined in this source file, so other translation units can link only
// against the sizes instantiated here.
template struct SquarePattern<7>;
template struct SquarePattern<5>;

// Both vectors get their full length at once, because buildQRCodeTarget assigns their elements by
// index.
QRCodeTarget::QRCodeTarget() : mBlocks(BLOCK_COUNT), mFinderPatterns(3) {}

ModelPoint QRCodeTarget::normalize(const PixelPoint& pixel) const {
  // One factor serves both axes because the code is square. With p = 4 the template is 100 pixels
  // wide and centred at 50, so pixel (28, 0) becomes (-0.22, -0.5, 0).
  const double f = mNormalizedSize.x() / mTemplateSize.x();
  return ModelPoint((pixel.x() - mCenter.x()) * f, (pixel.y() - mCenter.y()) * f, 0.0);
}

// Fills the model in dependency order: sizes and centre first, then whatever normalize derives
// from them, then the patterns, which read the finished frame from the model. p must be above
// zero, or normalize divides by zero.
std::shared_ptr<QRCodeTarget> buildQRCodeTarget(const std::string& name,
                                                const std::bitset<BLOCK_COUNT>& pattern, double p,
                                                const Eigen::Vector2d& physicalSize) {
  auto model = std::make_shared<QRCodeTarget>();
  const double side = GRID_SIDE * p, c = 12.5 * p;
  model->mName = name;
  model->mPhysicalSize = physicalSize;
  model->mNormalizedSize = {1.0, 1.0};
  model->mPixelPerBlock = p;
  model->mTemplateSize = {side, side};
  model->mCenter = {c, c};
  model->mNormalizedCenter = ModelPoint::Zero();
  model->mCorners = {PixelPoint(0, 0), PixelPoint(side, 0), PixelPoint(side, side),
                     PixelPoint(0, side)};
  for (int j = 0; j < 4; ++j) model->mNormalizedCorners[j] = model->normalize(model->mCorners[j]);
  model->mBlockPattern = pattern;
  for (int k = 0; k < BLOCK_COUNT; ++k) {
    Block& b = model->mBlocks[k];
    // Inverse of k = row * 25 + column: k = 53 is column 3, row 2.
    b.mCol = k % GRID_SIDE;
    b.mRow = k / GRID_SIDE;
    b.mIsBlack = !pattern[k];
    // Block corners are the coordinates of the block's outermost pixels, not its borders. With p =
    // 4, column 1 runs from 4 to 7 with its centre at 5.5; with p = 1 the corners fall together on
    // the centre.
    const double x0 = b.mCol * p, y0 = b.mRow * p, e = p - 1.0;
    b.mCenter = {x0 + e / 2.0, y0 + e / 2.0};
    b.mCorners = {PixelPoint(x0, y0), PixelPoint(x0 + e, y0), PixelPoint(x0 + e, y0 + e),
                  PixelPoint(x0, y0 + e)};
    b.mNormalizedCenter = model->normalize(b.mCenter);
    for (int j = 0; j < 4; ++j) b.mNormalizedCorners[j] = model->normalize(b.mCorners[j]);
  }
  // Corner 0 of every finder square faces the code's centre afterwards.
  static constexpr std::array<std::array<int, 4>, 3> kTurn{
      {{2, 3, 0, 1}, {3, 0, 1, 2}, {1, 2, 3, 0}}};
  // The turns follow the order of PATTERN_POSITIONS: the corner facing the code's centre is the
  // bottom-right one (2) for the top-left finder, the bottom-left one (3) for the top-right finder
  // and the top-right one (1) for the bottom-left finder.
  for (int i = 0; i < 3; ++i) {
    FinderPattern f(*model, PATTERN_POSITIONS[i]);
    for (int s = 0; s < 3; ++s) {
      // Pixel and model corners must turn together, so that index j names the same corner in both.
      f.mCorners[s] = rotated(f.mCorners[s], kTurn[i]);
      f.mNormalizedCorners[s] = rotated(f.mNormalizedCorners[s], kTurn[i]);
    }
    model->mFinderPatterns[i] = std::move(f);
  }
  // The alignment pattern is not turned: its corner 0 stays the top-left one.
  model->mAlignmentPattern = AlignmentPattern(*model, PATTERN_POSITIONS[3]);
  return model;
}

// Depends on the turned finder corners: after the turn, indices 2 and 3 of the top-left finder and
// 1 and 2 of the top-right finder are the ends of their top sides. In blocks these lie at a = 0, b
// = 7, c = 18 and d = 25, which gives (18 * 18)^2 / (25 * 11)^2, about 1.388. The ratio survives a
// perspective view, and squared lengths avoid the roots.
double topEdgeCrossRatio(const QRCodeTarget& target) {
  const auto& tl = target.mFinderPatterns[0].mNormalizedCorners[0];
  const auto& tr = target.mFinderPatterns[1].mNormalizedCorners[0];
  const Eigen::Vector2d a = tl[2].head<2>(), b = tl[3].head<2>(), c = tr[1].head<2>(),
                        d = tr[2].head<2>();
  return ((c - a).squaredNorm() * (d - b).squaredNorm()) /
         ((d - a).squaredNorm() * (c - b).squaredNorm());
}

bool projectModelPoint(const ZEBVision::CameraRadTan& camera, const ZEBVision::SE3d& pose,
                       const ModelPoint& X, Eigen::Vector2d& uv) {
  const Eigen::Vector3d Xc = pose * X;
  // Written as a negated comparison so that a depth that is NaN is refused as well; uv is left as
  // it was.
  if (!(Xc.z() > 0.0)) return false;
  uv = camera.project(Xc);
  return std::isfinite(uv.x()) && std::isfinite(uv.y());
}

bool nearestPixel(const Eigen::Vector2d& uv, std::int32_t width, std::int32_t height,
                  std::int32_t& col, std::int32_t& row) {
  // Adding a half makes the later truncation round to the nearest pixel. In an image 10 wide, 9.4
  // becomes 9.9 and gives column 9, while 9.5 becomes 10 and is refused. NaN fails the comparisons
  // too.
  const double u = uv.x() + 0.5, v = uv.y() + 0.5;
  // Compared as doubles first: the cast of a value beyond int32 is undefined.
  if (!(u > -1.0 && v > -1.0 && u < width && v < height)) return false;
  col = static_cast<std::int32_t>(u);
  row = static_cast<std::int32_t>(v);
  return col >= 0 && row >= 0;
}

namespace {

constexpr std::uint32_t kFormatMask = 0x5412;      // 101010000010010
constexpr std::uint32_t kFormatGenerator = 0x537;  // x^10 + x^8 + x^5 + x^4 + x^2 + x + 1

const char* levelName(int level) {
  static constexpr std::array<const char*, 4> kNames{"M", "L", "H", "Q"};
  // The index is the two-bit level of the format word, whose order is not that of strength; the
  // mask keeps the index inside the table.
  return kNames[static_cast<std::size_t>(level & 3)];
}

// A module every version-2 code holds, and what it belongs to.
struct FixedModule {
  std::int32_t col, row;
  bool dark;
  const char* part;
};

// Lists 236 modules without repeats: 64 for each finder with its separator, 9 for each timing
// pattern, 25 for the alignment pattern and the dark module. versionTwoCodeProblem relies on this
// when it compares its error count with the list's size, and it reports the first wrong module in
// this order.
std::vector<FixedModule> fixedModules() {
  std::vector<FixedModule> modules;
  static constexpr std::array<const char*, 3> kFinders{"the top-left finder pattern",
                                                       "the top-right finder pattern",
                                                       "the bottom-left finder pattern"};
  static constexpr std::array<const char*, 3> kSeparators{
      "the separator of the top-left finder pattern",
      "the separator of the top-right finder pattern",
      "the separator of the bottom-left finder pattern"};
  for (int i = 0; i < 3; ++i) {
    const auto [c0, r0] = PATTERN_POSITIONS[static_cast<std::size_t>(i)];
    // The pattern with the light separator on its sides towards the code.
    for (int dr = -1; dr <= 7; ++dr)
      for (int dc = -1; dc <= 7; ++dc) {
        const std::int32_t col = c0 + dc, row = r0 + dr;
        // Each finder sits in a corner of the grid, so the ring around it falls outside on two
        // sides; 8 x 8 modules remain of the 9 x 9.
        if (col < 0 || row < 0 || col >= GRID_SIDE || row >= GRID_SIDE) continue;
        const bool inside = dc >= 0 && dr >= 0 && dc < 7 && dr < 7;
        // The test of inside must come first: on the ring dr * 7 + dc can be negative or belong to
        // another row of the text. A '0' in the text is dark.
        const bool dark = inside && QR_FINDER_PATTERN[static_cast<std::size_t>(dr * 7 + dc)] == '0';
        modules.push_back({col, row, dark, inside ? kFinders[i] : kSeparators[i]});
      }
  }
  // Only the stretch between the separators, 8 to 16, is listed; even positions are dark, so it
  // starts and ends dark.
  for (std::int32_t k = 8; k <= GRID_SIDE - 9; ++k) {
    modules.push_back({k, 6, k % 2 == 0, "the horizontal timing pattern"});
    modules.push_back({6, k, k % 2 == 0, "the vertical timing pattern"});
  }
  const auto [ac, ar] = PATTERN_POSITIONS[3];
  for (int dr = 0; dr < 5; ++dr)
    for (int dc = 0; dc < 5; ++dc)
      modules.push_back({ac + dc, ar + dr,
                         QR_ALIGNMENT_PATTERN[static_cast<std::size_t>(dr * 5 + dc)] == '0',
                         "the alignment pattern"});
  modules.push_back(
      {8, GRID_SIDE - 8, true, "the dark module beside the bottom-left finder pattern"});
  return modules;
}

bool isLight(const std::bitset<BLOCK_COUNT>& pattern, std::int32_t col, std::int32_t row) {
  return pattern[static_cast<std::size_t>(row * GRID_SIDE + col)];
}

// Said beside a refused pattern whose samples are not all 0 or 255: an
// editor or colour management often turns white into 250 or so.
std::string offValueNote(const std::array<std::uint8_t, BLOCK_COUNT>& samples) {
  std::array<int, 256> counts{};
  for (const std::uint8_t value : samples) ++counts[value];
  int common = -1;
  // 0 and 255 are left out because they are the proper values. The most frequent other value wins,
  // and the strict comparison gives a tie to the smaller one: 300 samples of 250 and 4 of 128
  // report 250.
  for (int v = 1; v < 255; ++v)
    if (counts[static_cast<std::size_t>(v)] > 0 &&
        (common < 0 ||
         counts[static_cast<std::size_t>(v)] > counts[static_cast<std::size_t>(common)]))
      common = v;
  if (common < 0) return {};
  return fmt::format(
      "; its modules hold {} where a module is 0 (dark) or 255 (light), and only 255 is "
      "light",
      common);
}

// The middle pixel of every block of a module image with p pixels per block,
// block k at k; false when the image is not 25 p on each side.
bool sampleBlockValues(const ZEBVision::GrayImage& image, std::int32_t p,
                       std::array<std::uint8_t, BLOCK_COUNT>& samples) {
  if (p < 1 || image.empty() || image.data() == nullptr) return false;
  // Computed in 64 bits, since 25 * p can exceed int32 for a large p.
  const std::int64_t side = static_cast<std::int64_t>(GRID_SIDE) * p;
  if (image.width() != side || image.height() != side) return false;
  for (int k = 0; k < BLOCK_COUNT; ++k)
    samples[static_cast<std::size_t>(k)] =
        image((k % GRID_SIDE) * p + p / 2, (k / GRID_SIDE) * p + p / 2)[0];
  return true;
}

std::bitset<BLOCK_COUNT> patternOf(const std::array<std::uint8_t, BLOCK_COUNT>& samples) {
  std::bitset<BLOCK_COUNT> pattern;
  // Anything but exactly 255 counts as dark, so a white of 250 turns a light module dark;
  // offValueNote explains that in the message.
  for (int k = 0; k < BLOCK_COUNT; ++k) pattern[k] = samples[static_cast<std::size_t>(k)] == 255;
  return pattern;
}

// The block samples read from the PNG file row by row, so that a module image
// holding no code is refused before it is decoded whole. Sampled: `samples`
// hold them; NotPng: the decoder judges the file; Failed: the PNG is corrupt
// (checksums aside, what the row reader fails the decoder fails too, after
// allocating the whole picture).
ZEBVision::SampleResult samplePngBlocks(const std::filesystem::path& path, std::int32_t p,
                                        std::array<std::uint8_t, BLOCK_COUNT>& samples) {
  std::array<std::int32_t, GRID_SIDE> middles{};
  // One list serves columns and rows, as the image is square. With p = 4 the middles are 2, 6, 10
  // and so on to 98. The loader has already compared the header's size with 25 p, so they lie
  // inside the picture.
  for (int k = 0; k < GRID_SIDE; ++k) middles[static_cast<std::size_t>(k)] = k * p + p / 2;
  std::vector<std::uint8_t> values;
  const ZEBVision::SampleResult result = ZEBVision::samplePngFile(path, middles, middles, values);
  // The copy has no bounds check: values must hold no more than 625 entries, and they must come
  // row by row to match the block numbers.
  if (result == ZEBVision::SampleResult::Sampled)
    std::copy(values.begin(), values.end(), samples.begin());
  return result;
}

}  // namespace

bool sampleBlockPattern(const ZEBVision::GrayImage& image, std::int32_t p,
                        std::bitset<BLOCK_COUNT>& pattern) {
  // Cleared first, so a refused image leaves every block dark rather than an older pattern.
  pattern.reset();
  std::array<std::uint8_t, BLOCK_COUNT> samples{};
  if (!sampleBlockValues(image, p, samples)) return false;
  pattern = patternOf(samples);
  return true;
}

// Expects i from 0 to 14. Copy 0 runs down column 8 and then left along row 8, stepping over row 6
// and column 6, which belong to the timing patterns: bit 5 is (8, 5), bit 6 is (8, 7), bit 8 is
// (7, 8) and bit 9 is (5, 8).
std::array<std::int32_t, 2> formatModule(int copy, int i) {
  if (copy == 0) {
    if (i <= 5) return {8, i};
    if (i == 6) return {8, 7};
    if (i == 7) return {8, 8};
    if (i == 8) return {7, 8};
    return {14 - i, 8};
  }
  // Bits 0 to 7 run left from (24, 8) to (17, 8), and bits 8 to 14 run down from (8, 18) to (8,
  // 24). Module (8, 17) is skipped because it is the fixed dark module.
  if (i <= 7) return {GRID_SIDE - 1 - i, 8};
  return {8, GRID_SIDE - 15 + i};
}

std::uint32_t readFormatBits(const std::bitset<BLOCK_COUNT>& pattern, int copy) {
  std::uint32_t word = 0;
  for (int i = 0; i < 15; ++i) {
    const auto [col, row] = formatModule(copy, i);
    if (!isLight(pattern, col, row)) word |= 1u << i;
  }
  return word;
}

std::uint32_t formatWord(const QRCodeFormat& format) {
  const std::uint32_t data =
      static_cast<std::uint32_t>((format.level & 3) << 3 | (format.mask & 7));
  // Polynomial division without carries: clearing bits 14 to 10 from the top leaves the 10 check
  // bits. Level 1 with mask 0 gives data 01000 and remainder 1111010110, and after the final mask
  // the word is 111011111000100.
  std::uint32_t remainder = data << 10;
  for (int bit = 14; bit >= 10; --bit)
    if (remainder & (1u << bit)) remainder ^= kFormatGenerator << (bit - 10);
  return ((data << 10) | remainder) ^ kFormatMask;
}

bool decodeFormatWord(std::uint32_t word, QRCodeFormat& format) {
  // A module image is drawn, not photographed: the word must be exact.
  for (int data = 0; data < 32; ++data) {
    const QRCodeFormat candidate{data >> 3, data & 7};
    if (formatWord(candidate) == word) {
      format = candidate;
      return true;
    }
  }
  return false;
}

// The checks go from the broadest fault to the narrowest, so that the message names the cause: a
// uniform picture, swapped colours, a surrounding margin, a single wrong module, then the format
// information. The format modules are read only once the fixed parts are right.
std::string versionTwoCodeProblem(const std::bitset<BLOCK_COUNT>& pattern) {
  if (pattern.none()) return "every module is dark";
  if (pattern.all()) return "every module is light";
  static const std::vector<FixedModule> kFixed = fixedModules();
  std::size_t wrong = 0;
  const FixedModule* first = nullptr;
  for (const FixedModule& m : kFixed)
    if (isLight(pattern, m.col, m.row) == m.dark) {
      ++wrong;
      if (first == nullptr) first = &m;
    }
  // In an inverted code every fixed module is wrong at once; without this test the message would
  // blame just the first of them.
  if (wrong == kFixed.size()) return "light and dark are swapped (an inverted code)";
  if (first != nullptr) {
    // A proper code has dark finder edges on its border, so a border that is light all round means
    // the code does not fill the grid.
    bool lightRing = true;
    for (std::int32_t k = 0; k < GRID_SIDE; ++k)
      lightRing = lightRing && isLight(pattern, k, 0) && isLight(pattern, k, GRID_SIDE - 1) &&
                  isLight(pattern, 0, k) && isLight(pattern, GRID_SIDE - 1, k);
    if (lightRing)
      return "its outermost modules are all light: it holds a quiet zone (the module image "
             "has none) or a smaller code";
    return fmt::format("{} is {} at module (column {}, row {}), where a version-2 code is {}",
                       first->part, first->dark ? "light" : "dark", first->col, first->row,
                       first->dark ? "dark" : "light");
  }
  static constexpr std::array<const char*, 2> kCopies{
      "around the top-left finder pattern", "beside the top-right and bottom-left finders"};
  std::array<QRCodeFormat, 2> formats;
  for (int copy = 0; copy < 2; ++copy) {
    // Each copy must be a valid word by itself before the two are compared, so the message can say
    // which one is damaged.
    const std::uint32_t bits = readFormatBits(pattern, copy);
    if (!decodeFormatWord(bits, formats[static_cast<std::size_t>(copy)]))
      return fmt::format(
          "the format information {} reads {:015b}, which is no level and mask with its BCH "
          "code",
          kCopies[static_cast<std::size_t>(copy)], bits);
  }
  if (!(formats[0] == formats[1]))
    return fmt::format(
        "the two copies of the format information differ: level {} with mask {} {}, level {} "
        "with mask {} {}",
        levelName(formats[0].level), formats[0].mask, kCopies[0], levelName(formats[1].level),
        formats[1].mask, kCopies[1]);
  return {};
}

void writeQRCodeTargetMeta(cereal::JSONOutputArchive& archive,
                           const QRCodeTargetDetectableData& target) {
  // A loaded target keeps its real size in mPhysicalSize and (1, 1) in the base.
  const bool loaded = target.mPhysicalSize.x() > 0.0;
  // A target loaded from a 0.2 m code holds 0.2 in mPhysicalSize and 1 in the base; writing the
  // base would turn it into a 1 m code.
  const double width = loaded ? target.mPhysicalSize.x() : target.mTargetPhysicalSize[0];
  const double height = loaded ? target.mPhysicalSize.y() : target.mTargetPhysicalSize[1];
  archive(cereal::make_nvp("Version", static_cast<std::int32_t>(2)),
          cereal::make_nvp("Target Name", target.mTargetName),
          cereal::make_nvp("Target Width (m)", width),
          cereal::make_nvp("Target Height (m)", height),
          cereal::make_nvp("Pixel per Block", target.mPixelPerBlock));
}

void readQRCodeTargetMeta(cereal::JSONInputArchive& archive, QRCodeTargetDetectableData& target) {
  // The keys must match those in writeQRCodeTargetMeta letter for letter, since cereal looks
  // values up by name. "Version" is written there but not read here.
  archive(cereal::make_nvp("Target Name", target.mTargetName),
          cereal::make_nvp("Target Width (m)", target.mTargetPhysicalSize[0]),
          cereal::make_nvp("Target Height (m)", target.mTargetPhysicalSize[1]),
          cereal::make_nvp("Pixel per Block", target.mPixelPerBlock));
}

// Fills target step by step as the checks pass, so after a false result it may already hold the
// record's values or the decoded image and should not be used.
bool loadQRCodeTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                           QRCodeTargetDetectableData& target, std::string* message) {
  auto fail = [&](std::string text) {
    if (message) *message = std::move(text);
    return false;
  };
  if (dataPath.empty()) return fail("the target data path is empty");
  if (!isSafeTargetName(name)) return fail(fmt::format("{} is not a plain target name", name));
  const std::filesystem::path folder = targetFolder(dataPath, name);
  const std::filesystem::path configPath = folder / QRCODE_TARGET_CONFIG_FILE;
  if (!ZEBVision::isRegularFile(configPath))
    return fail(fmt::format("{} is not a regular file", configPath.string()));
  try {
    // The text is read once and then both checked and parsed, so the two steps see the same
    // content.
    const std::string json = detail::readMetadataText(configPath);
    static constexpr std::array<detail::JsonMember, 4> kMembers{
        {{"Target Name", detail::JsonKind::Text},
         {"Target Width (m)", detail::JsonKind::Number},
         {"Target Height (m)", detail::JsonKind::Number},
         {"Pixel per Block", detail::JsonKind::WholeNumber}}};
    detail::checkJsonMembers(json, configPath, kMembers, detail::MemberOrder::ByName);
    std::istringstream text(json);
    cereal::JSONInputArchive archive(text);
    // Enters the root's first member, which holds the record; the keys are looked up inside it.
    archive.startNode();
    readQRCodeTargetMeta(archive, target);
    archive.finishNode();
  } catch (const std::exception& e) {
    const std::string what = e.what();
    // The record's own checks name the file already.
    return fail(what.starts_with(configPath.string())
                    ? what
                    : fmt::format("{}: {}", configPath.string(), what));
  }
  if (target.mTargetName != name)
    ZEBVision::log(4, "QR-code target {} names itself {} in {}; it is known as {}", name,
                   target.mTargetName, configPath.string(), name);
  // The name asked for wins over the stored one, so a later save goes back to the same folder.
  target.mTargetName = name;
  if (target.mPixelPerBlock < kMinPixelPerBlock)
    return fail(fmt::format(
        "{}: \"Pixel per Block\" {} is below {}, the fewest pixels per module the tracker can "
        "use: it follows the corners where modules meet, and at 1 pixel a module's corners are "
        "its centre",
        configPath.string(), target.mPixelPerBlock, kMinPixelPerBlock));
  for (const auto& [key, value] : {std::pair{"Target Width (m)", target.mTargetPhysicalSize[0]},
                                   std::pair{"Target Height (m)", target.mTargetPhysicalSize[1]}})
    if (!(value >= kMinPrintedSide && value <= kMaxPrintedSide))
      return fail(fmt::format("{}: \"{}\" {} is not a printed size from {} to {} m",
                              configPath.string(), key, value, kMinPrintedSide, kMaxPrintedSide));
  const std::filesystem::path imagePath = folder / QRCODE_TARGET_IMAGE_FILE;
  const std::int32_t p = target.mPixelPerBlock;
  // The record may hold any int32 of at least 2 here, so the product is taken in 64 bits before it
  // is compared with the header.
  const std::int64_t side = static_cast<std::int64_t>(GRID_SIDE) * p;
  const auto wrongSize = [&](const ZEBVision::ImageSize& size) {
    return fail(
        fmt::format("{} is {} x {} pixels, not {} on each side (25 modules of \"Pixel per "
                    "Block\" {} pixels in {})",
                    imagePath.string(), size.width, size.height, side, p, configPath.string()));
  };
  // The header first: a few bytes may claim a picture of gigabytes.
  const ZEBVision::ImageFileHeader header = ZEBVision::readImageFileHeader(imagePath);
  if (!header.problem.empty())
    return fail(fmt::format("{} {}", imagePath.string(), header.problem));
  if (header.size.width != side || header.size.height != side) return wrongSize(header.size);
  const auto corrupt = [&] {
    return fail(fmt::format("{} cannot be decoded: its pixels are cut short or corrupt",
                            imagePath.string()));
  };
  const auto noCode = [&](const std::string& problem,
                          const std::array<std::uint8_t, BLOCK_COUNT>& samples) {
    return fail(fmt::format("{} is no version-2 QR code of 25 x 25 modules: {}{}",
                            imagePath.string(), problem, offValueNote(samples)));
  };
  // 625 samples decide the pattern: a picture without a code is refused
  // before the whole of it is decoded.
  std::array<std::uint8_t, BLOCK_COUNT> samples{};
  const ZEBVision::SampleResult sampled = samplePngBlocks(imagePath, p, samples);
  if (sampled == ZEBVision::SampleResult::Failed) return corrupt();
  // For a file that is not PNG neither branch applies, and the check after the full decode is the
  // first look at its pattern.
  if (sampled == ZEBVision::SampleResult::Sampled)
    if (const std::string problem = versionTwoCodeProblem(patternOf(samples)); !problem.empty())
      return noCode(problem, samples);
  target.mModuleImage = ZEBVision::readImageFile(imagePath, false);
  if (target.mModuleImage.empty()) return corrupt();
  std::array<std::uint8_t, BLOCK_COUNT> decoded{};
  if (!sampleBlockValues(target.mModuleImage, p, decoded))
    return wrongSize(target.mModuleImage.size());
  // The model is built from the decoded image and not from the earlier samples, so that it agrees
  // with mModuleImage whichever format the file has; this is why the pattern is checked again.
  const std::bitset<BLOCK_COUNT> pattern = patternOf(decoded);
  if (const std::string problem = versionTwoCodeProblem(pattern); !problem.empty())
    return noCode(problem, decoded);
  // This copy must come before the next line, which overwrites the metres with 1. From then on a
  // positive mPhysicalSize marks the target as loaded for writeQRCodeTargetMeta.
  target.mPhysicalSize = {target.mTargetPhysicalSize[0], target.mTargetPhysicalSize[1]};
  target.mTargetPhysicalSize = {1.0, 1.0, 0.0};
  target.mQRCodeTarget = buildQRCodeTarget(
      name, pattern, static_cast<double>(target.mPixelPerBlock), target.mPhysicalSize);
  // Needs the finished model, because it reads the turned finder corners.
  target.mCrossRatio = topEdgeCrossRatio(*target.mQRCodeTarget);
  return true;
}

bool saveQRCodeTargetFiles(const std::filesystem::path& dataPath,
                           const QRCodeTargetDetectableData& target) {
  // Saving has no message parameter, so the reason for a refusal goes to the log.
  auto refuse = [&](const char* why) {
    ZEBVision::log(4, "Saving the QR-code target {} failed: {}", target.mTargetName, why);
    return false;
  };
  if (dataPath.empty()) return refuse("the target data path is empty");
  if (!isSafeTargetName(target.mTargetName)) return refuse("it is not a plain target name");
  if (target.mModuleImage.empty()) return refuse("it has no module image");
  const std::filesystem::path folder = targetFolder(dataPath, target.mTargetName);
  // The callback reports failure by throwing; its one return value is true, given after both
  // staged files are written.
  return detail::saveStagedFiles(folder, [&](ZEBVision::StagedFiles& files) {
    writeMetadata(files.stage(folder / QRCODE_TARGET_CONFIG_FILE), target);
    const std::filesystem::path imagePath = files.stage(folder / QRCODE_TARGET_IMAGE_FILE);
    // The staged name must keep the ".png" ending the writer picks the format by.
    const std::filesystem::path pngPath = imagePath.string() + ".png";
    if (!ZEBVision::saveImageFile(target.mModuleImage, pngPath, false, 80))
      throw std::runtime_error("cannot write " + pngPath.string());
    // The image goes back to the name that stage handed out, as that is the file to be moved into
    // place.
    std::error_code error;
    std::filesystem::rename(pngPath, imagePath, error);
    if (!error) return true;
    // A separate error code keeps the rename's error for the message below. The removal is there
    // so that a failed save does not leave the extra ".png" file behind.
    std::error_code ignored;
    std::filesystem::remove(pngPath, ignored);
    throw std::runtime_error("cannot rename " + pngPath.string() + ": " + error.message());
  });
}

}  // namespace ZEBSDK::QRCodeTargetVer2
