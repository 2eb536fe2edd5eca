#include "targets/QRCodeTargetFiles.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <cereal/archives/json.hpp>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/StagedFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetFileSupport.h"

namespace ZEBSDK::QRCodeTargetVer2 {

namespace {

template <std::size_t N>
std::bitset<N> patternBits(const std::string& text) {
  return std::bitset<N>(text);  // both texts are palindromes: bit k is character k
}

const std::string& patternText(int n) { return n == 7 ? QR_FINDER_PATTERN : QR_ALIGNMENT_PATTERN; }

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

template <int N>
SquarePattern<N>::SquarePattern(const QRCodeTarget& target, std::array<std::int32_t, 2> position)
    : SquarePattern() {
  const double p = target.mPixelPerBlock;
  mPosition = PixelPoint(position[0] * p, position[1] * p);
  mCenter = mPosition + PixelPoint(N * p / 2.0, N * p / 2.0);
  mNormalizedPosition = target.normalize(mPosition);
  mNormalizedCenter = target.normalize(mCenter);
  for (int y = position[1]; y < position[1] + N; ++y)
    for (int x = position[0]; x < position[0] + N; ++x) mBlockIndices.push_back({x, y});
  for (int s = 0; s < 3; ++s) {
    const double lo = s * p, hi = (N - s) * p;
    mCorners[s] = {mPosition + PixelPoint(lo, lo), mPosition + PixelPoint(hi, lo),
                   mPosition + PixelPoint(hi, hi), mPosition + PixelPoint(lo, hi)};
    for (int j = 0; j < 4; ++j) mNormalizedCorners[s][j] = target.normalize(mCorners[s][j]);
  }
}

template struct SquarePattern<7>;
template struct SquarePattern<5>;

QRCodeTarget::QRCodeTarget() : mBlocks(BLOCK_COUNT), mFinderPatterns(3) {}

ModelPoint QRCodeTarget::normalize(const PixelPoint& pixel) const {
  const double f = mNormalizedSize.x() / mTemplateSize.x();
  return ModelPoint((pixel.x() - mCenter.x()) * f, (pixel.y() - mCenter.y()) * f, 0.0);
}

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
    b.mCol = k % GRID_SIDE;
    b.mRow = k / GRID_SIDE;
    b.mIsBlack = !pattern[k];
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
  for (int i = 0; i < 3; ++i) {
    FinderPattern f(*model, PATTERN_POSITIONS[i]);
    for (int s = 0; s < 3; ++s) {
      f.mCorners[s] = rotated(f.mCorners[s], kTurn[i]);
      f.mNormalizedCorners[s] = rotated(f.mNormalizedCorners[s], kTurn[i]);
    }
    model->mFinderPatterns[i] = std::move(f);
  }
  model->mAlignmentPattern = AlignmentPattern(*model, PATTERN_POSITIONS[3]);
  return model;
}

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
  if (!(Xc.z() > 0.0)) return false;
  uv = camera.project(Xc);
  return std::isfinite(uv.x()) && std::isfinite(uv.y());
}

bool nearestPixel(const Eigen::Vector2d& uv, std::int32_t width, std::int32_t height,
                  std::int32_t& col, std::int32_t& row) {
  const double u = uv.x() + 0.5, v = uv.y() + 0.5;
  // Compared as doubles first: the cast of a value beyond int32 is undefined.
  if (!(u > -1.0 && v > -1.0 && u < width && v < height)) return false;
  col = static_cast<std::int32_t>(u);
  row = static_cast<std::int32_t>(v);
  return col >= 0 && row >= 0;
}

bool sampleBlockPattern(const ZEBVision::GrayImage& image, std::int32_t p,
                        std::bitset<BLOCK_COUNT>& pattern) {
  pattern.reset();
  if (p < 1 || image.empty() || image.data() == nullptr) return false;
  const std::int64_t side = static_cast<std::int64_t>(GRID_SIDE) * p;
  if (image.width() != side || image.height() != side) return false;
  const std::int32_t h = p / 2;
  for (int k = 0; k < BLOCK_COUNT; ++k) {
    const std::int32_t x = (k % GRID_SIDE) * p + h, y = (k / GRID_SIDE) * p + h;
    pattern[k] = image(x, y)[0] == 255;
  }
  return true;
}

void writeQRCodeTargetMeta(cereal::JSONOutputArchive& archive,
                           const QRCodeTargetDetectableData& target) {
  // A loaded target keeps its real size in mPhysicalSize and (1, 1) in the base.
  const bool loaded = target.mPhysicalSize.x() > 0.0;
  const double width = loaded ? target.mPhysicalSize.x() : target.mTargetPhysicalSize[0];
  const double height = loaded ? target.mPhysicalSize.y() : target.mTargetPhysicalSize[1];
  archive(cereal::make_nvp("Version", static_cast<std::int32_t>(2)),
          cereal::make_nvp("Target Name", target.mTargetName),
          cereal::make_nvp("Target Width (m)", width),
          cereal::make_nvp("Target Height (m)", height),
          cereal::make_nvp("Pixel per Block", target.mPixelPerBlock));
}

void readQRCodeTargetMeta(cereal::JSONInputArchive& archive, QRCodeTargetDetectableData& target) {
  archive(cereal::make_nvp("Target Name", target.mTargetName),
          cereal::make_nvp("Target Width (m)", target.mTargetPhysicalSize[0]),
          cereal::make_nvp("Target Height (m)", target.mTargetPhysicalSize[1]),
          cereal::make_nvp("Pixel per Block", target.mPixelPerBlock));
}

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
    std::istringstream text(detail::readMetadataText(configPath));
    cereal::JSONInputArchive archive(text);
    archive.startNode();
    readQRCodeTargetMeta(archive, target);
    archive.finishNode();
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", configPath.string(), e.what()));
  }
  if (target.mTargetName != name)
    ZEBVision::log(4, "QR-code target {} names itself {} in {}; it is known as {}", name,
                   target.mTargetName, configPath.string(), name);
  target.mTargetName = name;
  if (target.mPixelPerBlock < 1)
    return fail(fmt::format("{}: \"Pixel per Block\" {} is below 1", configPath.string(),
                            target.mPixelPerBlock));
  const std::filesystem::path imagePath = folder / QRCODE_TARGET_IMAGE_FILE;
  const auto wrongSize = [&](const ZEBVision::ImageSize& size) {
    return fail(fmt::format("{} is {} x {} pixels, not {} on each side", imagePath.string(),
                            size.width, size.height,
                            static_cast<std::int64_t>(GRID_SIDE) * target.mPixelPerBlock));
  };
  // The header's size first: a few bytes may claim a picture of gigabytes.
  const ZEBVision::ImageSize size = ZEBVision::readImageFileSize(imagePath);
  const std::int64_t side = static_cast<std::int64_t>(GRID_SIDE) * target.mPixelPerBlock;
  if (size.width > 0 && (size.width != side || size.height != side)) return wrongSize(size);
  target.mModuleImage = ZEBVision::readImageFile(imagePath, false);
  if (target.mModuleImage.empty())
    return fail(fmt::format("{} is missing or unreadable", imagePath.string()));
  std::bitset<BLOCK_COUNT> pattern;
  if (!sampleBlockPattern(target.mModuleImage, target.mPixelPerBlock, pattern))
    return wrongSize(target.mModuleImage.size());
  if (!(target.mTargetPhysicalSize[0] > 0.0))
    return fail(fmt::format("{}: the width is not above 0", configPath.string()));
  target.mPhysicalSize = {target.mTargetPhysicalSize[0], target.mTargetPhysicalSize[1]};
  target.mTargetPhysicalSize = {1.0, 1.0, 0.0};
  target.mQRCodeTarget = buildQRCodeTarget(
      name, pattern, static_cast<double>(target.mPixelPerBlock), target.mPhysicalSize);
  target.mCrossRatio = topEdgeCrossRatio(*target.mQRCodeTarget);
  return true;
}

bool saveQRCodeTargetFiles(const std::filesystem::path& dataPath,
                           const QRCodeTargetDetectableData& target) {
  auto refuse = [&](const char* why) {
    ZEBVision::log(4, "Saving the QR-code target {} failed: {}", target.mTargetName, why);
    return false;
  };
  if (dataPath.empty()) return refuse("the target data path is empty");
  if (!isSafeTargetName(target.mTargetName)) return refuse("it is not a plain target name");
  if (target.mModuleImage.empty()) return refuse("it has no module image");
  const std::filesystem::path folder = targetFolder(dataPath, target.mTargetName);
  return detail::saveStagedFiles(folder, [&](ZEBVision::StagedFiles& files) {
    writeMetadata(files.stage(folder / QRCODE_TARGET_CONFIG_FILE), target);
    const std::filesystem::path imagePath = files.stage(folder / QRCODE_TARGET_IMAGE_FILE);
    // The staged name must keep the ".png" ending the writer picks the format by.
    const std::filesystem::path pngPath = imagePath.string() + ".png";
    if (!ZEBVision::saveImageFile(target.mModuleImage, pngPath, false, 80))
      throw std::runtime_error("cannot write " + pngPath.string());
    std::error_code error;
    std::filesystem::rename(pngPath, imagePath, error);
    if (!error) return true;
    std::error_code ignored;
    std::filesystem::remove(pngPath, ignored);
    throw std::runtime_error("cannot rename " + pngPath.string() + ": " + error.message());
  });
}

}  // namespace ZEBSDK::QRCodeTargetVer2
