#pragma once
// QR-code targets of version 2 (25 x 25 modules, called blocks here) and
// their files in <dataPath>/MORVA_<name>: the configuration
// "MORVA_QRCODE_TARGET_CONFIG.json" (cereal JSON, the record under the root's
// first member: "Version", "Target Name", "Target Width (m)", "Target Height
// (m)", "Pixel per Block") and the module image "MORVA_QRCODE_TARGET_IMG.png"
// (25 p x 25 p grey pixels, no quiet zone, a block is white when its middle
// pixel is 255).
//
// Model coordinates: the code spans -0.5 .. 0.5 on x (right) and y (down),
// z = 0; pixel coordinates are those of the module image.
//
// loadQRCodeTargetFiles never throws. It is false, with the reason in
// `message` when one is given, for an unsafe name, a missing configuration, a
// malformed record (bad JSON, a missing key or a value of the wrong kind,
// named with the kind expected; "Pixel per Block" below kMinPixelPerBlock),
// a module image that is missing, unreadable, too large to decode or not 25 p
// on each side (judged from its header), a block pattern that is no version-2
// code (versionTwoCodeProblem; a PNG's 625 block samples are read row by row
// and judged before the image is decoded), or a width or height that is not
// a printed size (kMinPrintedSide to kMaxPrintedSide metres). On true the
// target carries the configured `name` (a different stored name is logged), the module image,
// pixels per block, mPhysicalSize (metres), mTargetPhysicalSize (1, 1, 0),
// the model and its squared cross ratio.
//
// saveQRCodeTargetFiles writes both files under temporary names and renames
// them into place only when both are complete; the width and height written
// are mPhysicalSize when set (a loaded target), else mTargetPhysicalSize.
// False (nothing replaced) on any failure.

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"
#include "targets/Target.h"

namespace cereal {
class JSONOutputArchive;
class JSONInputArchive;
}  // namespace cereal

namespace ZEBSDK::QRCodeTargetVer2 {

inline constexpr int GRID_SIDE = 25;
inline constexpr int BLOCK_COUNT = GRID_SIDE * GRID_SIDE;
// (column, row) of the top-left block of the top-left, top-right and
// bottom-left finder patterns and of the alignment pattern.
inline constexpr std::array<std::array<std::int32_t, 2>, 4> PATTERN_POSITIONS{
    {{0, 0}, {18, 0}, {0, 18}, {16, 16}}};

// The printed sizes a code's file may give, in metres: beyond them no camera
// could see the code, and poses would lose their precision or overflow.
inline constexpr double kMinPrintedSide = 1e-4;
inline constexpr double kMaxPrintedSide = 1e3;
// The fewest module-image pixels per block the tracker can use: it matches
// patches around the corners where blocks meet, and at 1 pixel a block's
// corners are its centre.
inline constexpr std::int32_t kMinPixelPerBlock = 2;

using PixelPoint = Eigen::Vector2d;
using ModelPoint = Eigen::Vector3d;
using PixelQuad = std::array<PixelPoint, 4>;
using ModelQuad = std::array<ModelPoint, 4>;

struct QRCodeTarget;

struct Block {
  bool mIsBlack = false;
  std::int32_t mCol = 0;
  std::int32_t mRow = 0;
  PixelPoint mCenter = PixelPoint::Zero();
  ModelPoint mNormalizedCenter = ModelPoint::Zero();
  PixelQuad mCorners{PixelPoint::Zero(), PixelPoint::Zero(), PixelPoint::Zero(),
                     PixelPoint::Zero()};
  ModelQuad mNormalizedCorners{ModelPoint::Zero(), ModelPoint::Zero(), ModelPoint::Zero(),
                               ModelPoint::Zero()};
};

// A square pattern of N x N blocks. Square 0 is its outline, square 1 the
// outline inset by one block, square 2 inset by two. Corners run clockwise
// from the top-left until the model turns the finder patterns so that
// corner 0 faces the code's centre.
template <int N>
struct SquarePattern {
  SquarePattern();
  SquarePattern(const QRCodeTarget& target, std::array<std::int32_t, 2> position);

  std::vector<std::array<std::int32_t, 2>> mBlockIndices;  // (column, row), row-major
  PixelPoint mPosition = PixelPoint::Zero();
  ModelPoint mNormalizedPosition = ModelPoint::Zero();
  PixelPoint mCenter = PixelPoint::Zero();
  ModelPoint mNormalizedCenter = ModelPoint::Zero();
  std::array<PixelQuad, 3> mCorners{};
  std::array<ModelQuad, 3> mNormalizedCorners{};
  std::bitset<N * N> mPattern;  // bit k: block k of the pattern is white
};

using FinderPattern = SquarePattern<7>;
using AlignmentPattern = SquarePattern<5>;

struct QRCodeTarget {
  QRCodeTarget();

  std::string mName = "Default";
  Eigen::Vector2d mPhysicalSize = Eigen::Vector2d::Zero();  // metres
  Eigen::Vector2d mNormalizedSize{1.0, 1.0};
  PixelPoint mCenter = PixelPoint::Zero();
  ModelPoint mNormalizedCenter = ModelPoint::Zero();
  double mPixelPerBlock = 0.0;
  Eigen::Vector2d mTemplateSize = Eigen::Vector2d::Zero();
  PixelQuad mCorners{PixelPoint::Zero(), PixelPoint::Zero(), PixelPoint::Zero(),
                     PixelPoint::Zero()};
  ModelQuad mNormalizedCorners{ModelPoint::Zero(), ModelPoint::Zero(), ModelPoint::Zero(),
                               ModelPoint::Zero()};
  std::bitset<BLOCK_COUNT> mBlockPattern;      // bit k: block k is white
  std::vector<Block> mBlocks;                  // row-major
  std::vector<FinderPattern> mFinderPatterns;  // top-left, top-right, bottom-left
  AlignmentPattern mAlignmentPattern;

  // Model coordinates of a module-image pixel.
  ModelPoint normalize(const PixelPoint& pixel) const;
};

// Builds the model of a code with `pixelPerBlock` pixels per block from its
// 625 block bits (bit k set: block k white).
std::shared_ptr<QRCodeTarget> buildQRCodeTarget(const std::string& name,
                                                const std::bitset<BLOCK_COUNT>& pattern,
                                                double pixelPerBlock,
                                                const Eigen::Vector2d& physicalSize);

// Squared cross ratio of the four model points on the code's top edge.
double topEdgeCrossRatio(const QRCodeTarget& target);

// Where `camera` sees model point X of a code at `pose` (code widths), lens
// distortion included; false behind the camera or at no finite position.
bool projectModelPoint(const ZEBVision::CameraRadTan& camera, const ZEBVision::SE3d& pose,
                       const ModelPoint& X, Eigen::Vector2d& uv);
// The pixel nearest to `uv` (column trunc(u + 0.5), row trunc(v + 0.5));
// false when it lies outside a width x height image.
bool nearestPixel(const Eigen::Vector2d& uv, std::int32_t width, std::int32_t height,
                  std::int32_t& col, std::int32_t& row);

// The fixed parts of a version-2 code, which every code that a camera can
// find holds: the three finder patterns with their light separators, the two
// timing patterns, the alignment pattern, the dark module beside the
// bottom-left finder pattern and the two copies of the format information
// (15 bits: level and mask, their BCH code, masked with 101010000010010).
// Empty when `pattern` (bit k set: block k white) holds them all, else why
// not, naming the first module that is wrong.
std::string versionTwoCodeProblem(const std::bitset<BLOCK_COUNT>& pattern);

// The format information of a version-2 code: error-correction level as the
// format word codes it (1 L, 0 M, 3 Q, 2 H) and data mask 0 to 7.
struct QRCodeFormat {
  int level = 0;
  int mask = 0;
  friend bool operator==(const QRCodeFormat&, const QRCodeFormat&) = default;
};
// The 15 modules of one copy of the format word, bit i of the result from
// its module i (dark is 1): copy 0 lies around the top-left finder pattern,
// copy 1 beside the top-right and bottom-left ones.
std::uint32_t readFormatBits(const std::bitset<BLOCK_COUNT>& pattern, int copy);
// The masked 15-bit format word of `format`, and back: false for a word that
// is no format word (none of the 32 is equal to it).
std::uint32_t formatWord(const QRCodeFormat& format);
bool decodeFormatWord(std::uint32_t word, QRCodeFormat& format);
// Where bit i of copy `copy` of the format word lies: (column, row).
std::array<std::int32_t, 2> formatModule(int copy, int i);

// Samples the block pattern of a module image with p pixels per block: the
// middle pixel (p / 2 rounded down) of every block, white when it is 255.
// The image must be 25 p pixels on each side (false otherwise).
bool sampleBlockPattern(const ZEBVision::GrayImage& image, std::int32_t pixelPerBlock,
                        std::bitset<BLOCK_COUNT>& pattern);

void writeQRCodeTargetMeta(cereal::JSONOutputArchive& archive,
                           const QRCodeTargetDetectableData& target);
// Throws cereal::Exception on a missing key or a value of the wrong type.
void readQRCodeTargetMeta(cereal::JSONInputArchive& archive, QRCodeTargetDetectableData& target);

bool loadQRCodeTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                           QRCodeTargetDetectableData& target, std::string* message = nullptr);
bool saveQRCodeTargetFiles(const std::filesystem::path& dataPath,
                           const QRCodeTargetDetectableData& target);

}  // namespace ZEBSDK::QRCodeTargetVer2
