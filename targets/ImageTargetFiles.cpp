/*
 * Loads and saves an image target as four files in its folder: JSON metadata, keypoint records, a
 * grey image and a camera. Loading fills one ImageTargetDetectableData in stages, and each stage
 * checks its values against those read before it: the keypoints need the box from the metadata and
 * the size from the image header. A pixel-to-plane mapping built from the camera and the factors
 * then has to agree with the box and the keypoints before the pixels are read. Saving writes the
 * same fields in the same order, so a change to a reader has to be made in its writer too. Wrong
 * content is refused with a message naming the file, while a plain false means there was nothing
 * to load or save.
 */
#include "targets/ImageTargetFiles.h"

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <cereal/archives/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/StagedFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetFileSupport.h"

namespace ZEBSDK {
namespace {

// Three 2 x 1 double blocks, level, score, descriptor.
constexpr std::uint64_t kImageKeypointBytes = 3 * (8 + 16) + 4 + 4 + 32;

// Takes the archive's next member and moves on, so the order of the calls alone decides which
// member a value comes from.
template <typename T>
T nextValue(cereal::JSONInputArchive& archive) {
  T value{};
  archive(value);
  return value;
}

// A number of the metadata, named by its key.
double nextNumber(cereal::JSONInputArchive& archive, const std::filesystem::path& path,
                  const char* key) {
  // The key serves the message and does not select the member: a call in the wrong place reads
  // another member's number under this name.
  const auto value = nextValue<double>(archive);
  if (!std::isfinite(value)) detail::refuseValue(path, "{} is {}, not a number", key, value);
  return value;
}

// Adds the sign check to nextNumber's finite check; zero is refused as well as negative values.
// The rule is the text that ends the message.
double nextPositive(cereal::JSONInputArchive& archive, const std::filesystem::path& path,
                    const char* key, const char* rule) {
  const double value = nextNumber(archive, path, key);
  if (!(value > 0.0)) detail::refuseValue(path, "{} is {}: {}", key, value, rule);
  return value;
}

// The metadata's members in the order the writer writes them and the reader
// takes them.
constexpr std::array<detail::JsonMember, 14> kMetadataMembers{
    {{"mTargetName", detail::JsonKind::Text},
     {"mTargetPhysicalSize(0)", detail::JsonKind::Number},
     {"mTargetPhysicalSize(1)", detail::JsonKind::Number},
     {"mImages.size()", detail::JsonKind::Count},
     {"mTargetLeftTopObjPoint(0)", detail::JsonKind::Number},
     {"mTargetLeftTopObjPoint(1)", detail::JsonKind::Number},
     {"mTargetRightBottomObjPoint(0)", detail::JsonKind::Number},
     {"mTargetRightBottomObjPoint(1)", detail::JsonKind::Number},
     {"mTargetCenter(0)", detail::JsonKind::Number},
     {"mTargetCenter(1)", detail::JsonKind::Number},
     {"mFactorFromImageToPhysics(0)", detail::JsonKind::Number},
     {"mFactorFromImageToPhysics(1)", detail::JsonKind::Number},
     {"mTrackabilityScore", detail::JsonKind::Number},
     {"mDetectabilityScore", detail::JsonKind::Number}}};

// Fills the data member by member. The order of the reads is fixed in three places that must
// change together: here, in kMetadataMembers and in writeImageTargetMeta. The box corners have to
// be stored before the centre, which is checked against them.
void readMetadata(const std::filesystem::path& path, ImageTargetDetectableData& data) {
  const std::string json = detail::readMetadataText(path);
  detail::checkJsonMembers(json, path, kMetadataMembers, detail::MemberOrder::ByPosition);
  std::istringstream text(json);
  cereal::JSONInputArchive archive(text);
  archive.startNode();  // the root's first member, whatever its key
  // Strictly by position: the n-th member fills the n-th field.
  const auto name = nextValue<std::string>(archive);
  // Checked before it is stored, because saveImageTargetFiles builds the target's folder from this
  // name.
  detail::requireSafeStoredName(name, path);
  data.mTargetName = name;
  constexpr const char* kSize = "a printed target's size is positive";
  data.mTargetPhysicalSize[0] = nextPositive(archive, path, "mTargetPhysicalSize(0)", kSize);
  data.mTargetPhysicalSize[1] = nextPositive(archive, path, "mTargetPhysicalSize(1)", kSize);
  const auto imageCount = nextValue<std::uint64_t>(archive);
  // At least one image is required because loadImageTargetFiles reads the pixels into
  // mImages.front(). The upper limit bounds the allocation at the end of this function.
  if (imageCount == 0 || imageCount > kMaxImageTargetImages)
    throw cereal::Exception(fmt::format("{}: image count {} is not between 1 and {}", path.string(),
                                        imageCount, kMaxImageTargetImages));
  data.mTargetLeftTopObjPoint.x() = nextNumber(archive, path, "mTargetLeftTopObjPoint(0)");
  data.mTargetLeftTopObjPoint.y() = nextNumber(archive, path, "mTargetLeftTopObjPoint(1)");
  data.mTargetRightBottomObjPoint.x() = nextNumber(archive, path, "mTargetRightBottomObjPoint(0)");
  data.mTargetRightBottomObjPoint.y() = nextNumber(archive, path, "mTargetRightBottomObjPoint(1)");
  // The corners may come in either order, so the sign of the extent is ignored. Two finite corners
  // can still overflow when subtracted, as 1e308 - (-1e308) gives infinity, which is greater than
  // 0; that is why allFinite is tested too.
  const Eigen::Vector2d extent = data.mTargetRightBottomObjPoint - data.mTargetLeftTopObjPoint;
  // The tracker projects the box to find the target in the frame.
  if (!(std::abs(extent.x()) > 0.0 && std::abs(extent.y()) > 0.0) || !extent.allFinite())
    detail::refuseValue(path,
                        "the target's box from left-top ({}, {}) to right-bottom ({}, {}) has no "
                        "area",
                        data.mTargetLeftTopObjPoint.x(), data.mTargetLeftTopObjPoint.y(),
                        data.mTargetRightBottomObjPoint.x(), data.mTargetRightBottomObjPoint.y());
  data.mTargetCenter.x() = nextNumber(archive, path, "mTargetCenter(0)");
  data.mTargetCenter.y() = nextNumber(archive, path, "mTargetCenter(1)");
  // Needs both box corners, read above. The test allows half a box of margin on each side, so a
  // centre slightly off the box passes.
  if (!onImageTargetPlane(data, data.mTargetCenter))
    detail::refuseValue(path, "the target's centre ({}, {}) lies outside its box",
                        data.mTargetCenter.x(), data.mTargetCenter.y());
  // Target pixels are mapped onto the plane by these.
  constexpr const char* kPixel = "the size of a target pixel is positive";
  data.mFactorFromImageToPhysics.x() =
      nextPositive(archive, path, "mFactorFromImageToPhysics(0)", kPixel);
  data.mFactorFromImageToPhysics.y() =
      nextPositive(archive, path, "mFactorFromImageToPhysics(1)", kPixel);
  // Both scores take the same path; the address tells which one is being read and so which key the
  // message names.
  for (float* score : {&data.mTrackabilityScore, &data.mDetectabilityScore}) {
    const char* key =
        score == &data.mTrackabilityScore ? "mTrackabilityScore" : "mDetectabilityScore";
    const double value = nextNumber(archive, path, key);
    // The range is tested while the value is still a double, since converting a double beyond
    // float's range is undefined behaviour. A score of 1e39 is refused here, float ending near
    // 3.4e38.
    if (!(std::abs(value) <= std::numeric_limits<float>::max()))
      detail::refuseValue(path, "{} is {}, beyond what the score holds", key, value);
    *score = static_cast<float>(value);
  }
  // Makes as many default images as the metadata counts. loadImageTargetFiles then fills the
  // first; with a count of 3 the other two stay as made here.
  data.mImages.assign(imageCount, ZEBVision::GrayImage{});
}

// Every keypoint is checked against the target image's size (read before
// it) and the target's box.
void readKeypoints(const std::filesystem::path& path, ImageTargetDetectableData& data,
                   const Eigen::Matrix<std::int32_t, 2, 1>& imageSize) {
  ZEBVision::BinaryFileReader in(path);
  // One record takes 3 * 24 + 4 + 4 + 32 = 112 bytes. That size has to equal the sum of the reads
  // in the loop below, so a new field changes kImageKeypointBytes, this loop and writeKeypoints
  // together.
  data.mKeypoints.resize(in.readCount(kImageKeypointBytes, "keypoints"));
  bool described = false;
  for (std::size_t i = 0; i < data.mKeypoints.size(); ++i) {
    ImageTargetKeypoint& keypoint = data.mKeypoints[i];
    in.readBlock(keypoint.mImagePoint, "keypoint image point");
    in.readBlock(keypoint.mAuxiliaryPoint, "keypoint auxiliary point");
    in.readBlock(keypoint.mObjectPoint, "keypoint object point");
    keypoint.mLevel = in.read<std::int32_t>();
    keypoint.mScore = in.read<float>();
    in.readBytes(keypoint.mDescriptor.data(), keypoint.mDescriptor.size());
    const Eigen::Vector2d& p = keypoint.mImagePoint;
    if (!detail::featureInsideImage(p.x(), p.y(), imageSize.x(), imageSize.y()))
      detail::refuseValue(path,
                          "keypoint {}'s image point ({}, {}) is not inside the {} x {} "
                          "target image",
                          i, p.x(), p.y(), imageSize.x(), imageSize.y());
    // Held to being finite and nothing more: unlike the image and object points, it is not
    // compared with the image or the box.
    if (!keypoint.mAuxiliaryPoint.allFinite())
      detail::refuseValue(path, "keypoint {}'s auxiliary point ({}, {}) is not a number", i,
                          keypoint.mAuxiliaryPoint.x(), keypoint.mAuxiliaryPoint.y());
    // Uses the box that readMetadata stored, so the metadata must have been read into the same
    // data first.
    if (!onImageTargetPlane(data, keypoint.mObjectPoint))
      detail::refuseValue(path, "keypoint {}'s object point ({}, {}) lies outside the target's box",
                          i, keypoint.mObjectPoint.x(), keypoint.mObjectPoint.y());
    if (!std::isfinite(keypoint.mScore))
      detail::refuseValue(path, "keypoint {}'s score is {}", i, keypoint.mScore);
    // One keypoint whose descriptor differs from the default is enough for the whole file; single
    // keypoints with a zero descriptor are accepted.
    described = described || keypoint.mDescriptor != ImageTargetKeypoint{}.mDescriptor;
  }
  // Detection matches descriptors; 32 zero bytes are none.
  if (!data.mKeypoints.empty() && !described)
    detail::refuseValue(path, "none of its {} keypoints has a descriptor (all are zero)",
                        data.mKeypoints.size());
  // Nothing follows the records: whole records after them mean the count is
  // short of the keypoints stored.
  const std::uint64_t left = in.remaining();
  // With 336 bytes left, 336 / 112 gives 3 whole records and the hint applies; with 340 bytes the
  // remainder is 4 and no hint is passed. The text is kept in a named string so that the pointer
  // handed to finish stays valid during the call.
  const std::string shortCount = fmt::format(
      "they are whole keypoint records ({} of them) past its count of {}: the count "
      "is short",
      left / kImageKeypointBytes, data.mKeypoints.size());
  in.finish(left % kImageKeypointBytes == 0 ? shortCount.c_str() : nullptr);
}

// The image's header: its width and height, checked against the pixel count
// and the file. The pixels are read by readImage once the size agrees with
// the rest of the target.
Eigen::Matrix<std::int32_t, 2, 1> readImageHeader(const std::filesystem::path& path,
                                                  ZEBVision::BinaryFileReader& in) {
  // The fields come in writeImage's order: channels, row stride, width and height, pixel count.
  // The stride has to be read even though it is dropped, or the size would be taken from its
  // bytes.
  const auto channels = in.read<std::int32_t>();
  in.read<std::int32_t>();  // row stride: recomputed
  Eigen::Matrix<std::int32_t, 2, 1> size;
  in.readBlock(size, "image size");
  const std::uint64_t pixels = in.read<std::uint64_t>();
  if (channels != 1)
    throw cereal::Exception(fmt::format("{}: {} channels, expected 1", path.string(), channels));
  // Negative sizes are ruled out before the casts, because unsigned arithmetic would hide them: -1
  // x -1 multiplies to 1 modulo 2^64 and would match a count of 1. Two non-negative 32-bit sizes
  // cannot overflow the 64-bit product.
  if (size.x() < 0 || size.y() < 0 ||
      pixels != static_cast<std::uint64_t>(size.x()) * static_cast<std::uint64_t>(size.y()))
    throw cereal::Exception(fmt::format("{}: {} pixels do not make a {} x {} image", path.string(),
                                        pixels, size.x(), size.y()));
  // A pixel is one byte, so the pixel count is also the number of bytes needed. The check stands
  // before the allocation in readImage, whose size comes from this header.
  in.requireFits(pixels, 1, "pixels");
  return size;
}

// Stops after the header, with the pixels still unread, and therefore does not call finish as the
// full readers do.
Eigen::Matrix<std::int32_t, 2, 1> readImageSize(const std::filesystem::path& path) {
  ZEBVision::BinaryFileReader in(path);
  return readImageHeader(path, in);
}

// Bytes after the pixels cannot show a wrong count: the count is width x
// height, and a wrong size fails the mapping's agreement with the box.
void readImage(const std::filesystem::path& path, ZEBVision::GrayImage& image) {
  // Opens the file anew and goes through the header checks again. The pixels go into a local image
  // that is moved out after finish, so a read that throws leaves the caller's image as it was.
  ZEBVision::BinaryFileReader in(path);
  const Eigen::Matrix<std::int32_t, 2, 1> size = readImageHeader(path, in);
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(size.x()) * static_cast<std::uint64_t>(size.y());
  ZEBVision::GrayImage loaded(size.x(), size.y());
  // Reads all rows as one block, which relies on a newly made image having no gap between its
  // rows. An image without pixels skips the read.
  if (pixels != 0) in.readBytes(loaded.data(), pixels);
  in.finish();
  image = std::move(loaded);
}

// The camera only maps target pixels onto the plane, where its focal length
// and principal point cancel: any numbers that keep the mapping finite do;
// its distortion is judged by the mapping's agreement with the target.
void readCamera(const std::filesystem::path& path, ZEBVision::CameraRadTan& camera) {
  // Reads the whole file into locals and assigns the camera after the last check, so refused
  // values do not reach it. The block order is that of writeCamera. A size of 0 is accepted, a
  // negative one is not.
  ZEBVision::BinaryFileReader in(path);
  Eigen::Matrix<std::int32_t, 2, 1> size;
  Eigen::Vector2d focal, principal;
  Eigen::Matrix<double, 5, 1> distortion;
  in.readBlock(size, "camera image size");
  in.readBlock(focal, "focal lengths");
  in.readBlock(principal, "principal point");
  in.readBlock(distortion, "distortion");
  in.finish();
  if (size.x() < 0 || size.y() < 0)
    detail::refuseValue(path, "the camera's image is {} x {} pixels", size.x(), size.y());
  // The inverse catches more than 0: a focal length of 1e-310 is finite, but its inverse overflows
  // to infinity. The focal length is tested itself as well, since an infinite one has the finite
  // inverse 0. Negative values pass.
  const Eigen::Vector2d inverse = focal.cwiseInverse();
  if (!focal.allFinite() || !inverse.allFinite())
    detail::refuseValue(path,
                        "the focal length {} x {} cannot map target pixels onto the target "
                        "(it must be a number, not 0)",
                        focal.x(), focal.y());
  if (!principal.allFinite())
    detail::refuseValue(path, "the principal point ({}, {}) is not a number", principal.x(),
                        principal.y());
  if (!distortion.allFinite())
    detail::refuseValue(path, "the distortion coefficients ({}) are not all numbers",
                        fmt::join(distortion.data(), distortion.data() + 5, ", "));
  camera.width = size.x();
  camera.height = size.y();
  camera.setIntrinsics(focal, principal);
  camera.distortion.coefficients = distortion;  // inverse terms are set by users
}

// Writes field by field rather than whole structs, so no padding gets into the file and each
// record has the 112 bytes that readKeypoints counts on.
void writeKeypoints(const std::filesystem::path& path, const ImageTargetDetectableData& data) {
  ZEBVision::BinaryFileWriter out(path);
  out.writeCount(data.mKeypoints.size());
  for (const ImageTargetKeypoint& keypoint : data.mKeypoints) {
    out.writeBlock(keypoint.mImagePoint);
    out.writeBlock(keypoint.mAuxiliaryPoint);
    out.writeBlock(keypoint.mObjectPoint);
    out.write(keypoint.mLevel);
    out.write(keypoint.mScore);
    out.writeBytes(keypoint.mDescriptor.data(), keypoint.mDescriptor.size());
  }
  out.close();
}

// Needs an image that holdsWholeImage accepts. Rows are written one at a time, width bytes each,
// so padding in memory is left out: an image 640 wide kept in rows of 704 pixels gives 640 bytes
// per row, and 640 as its stride.
void writeImage(const std::filesystem::path& path, const ZEBVision::GrayImage& image) {
  ZEBVision::BinaryFileWriter out(path);
  out.write(static_cast<std::int32_t>(1));
  out.write(image.width());  // row stride of the compact image written
  out.writeBlock(Eigen::Matrix<std::int32_t, 2, 1>(image.width(), image.height()));
  // Widened before multiplying: 50000 x 50000 is 2500000000, more than a 32-bit int holds.
  out.writeCount(static_cast<std::uint64_t>(image.width()) * image.height());
  for (std::int32_t y = 0; y < image.height(); ++y) out.writeBytes(image.row(y), image.width());
  out.close();
}

// Each value is put into a vector of fixed type and shape, which pins the blocks to the ones
// readCamera expects.
void writeCamera(const std::filesystem::path& path, const ZEBVision::CameraRadTan& camera) {
  ZEBVision::BinaryFileWriter out(path);
  out.writeBlock(Eigen::Matrix<std::int32_t, 2, 1>(camera.width, camera.height));
  out.writeBlock(Eigen::Vector2d(camera.focal));
  out.writeBlock(Eigen::Vector2d(camera.principalPoint));
  out.writeBlock(Eigen::Matrix<double, 5, 1>(camera.distortion.coefficients));
  out.close();
}

// The members themselves are listed in writeImageTargetMeta, which can also write them to another
// archive.
void writeMetadata(const std::filesystem::path& path, const ImageTargetDetectableData& data) {
  detail::writeJsonMetadata(
      path, [&](cereal::JSONOutputArchive& archive) { writeImageTargetMeta(data, archive); });
}

// writeImage takes width bytes from the start of each row, so rows shorter than the width would be
// read past their end.
bool holdsWholeImage(const ZEBVision::GrayImage& image) {
  return image.data() != nullptr && image.width() > 0 && image.height() > 0 &&
         image.rowPixels() >= image.width();
}

}  // namespace

// Tests against the box widened by half its size on each side. A box from (-0.09, -0.06) to (0.09,
// 0.06) has a margin of (0.09, 0.06) and accepts x from -0.18 to 0.18 and y from -0.12 to 0.12,
// limits included. The corners may be in either order, and a NaN coordinate fails because its
// comparisons are false.
bool onImageTargetPlane(const ImageTargetDetectableData& data, const Eigen::Vector2d& point) {
  const Eigen::Vector2d a = data.mTargetLeftTopObjPoint, b = data.mTargetRightBottomObjPoint;
  const Eigen::Vector2d margin = 0.5 * (b - a).cwiseAbs();
  const Eigen::Vector2d low = a.cwiseMin(b) - margin, high = a.cwiseMax(b) + margin;
  return point.x() >= low.x() && point.x() <= high.x() && point.y() >= low.y() &&
         point.y() <= high.y();
}

// Chooses scale and offset so that, without distortion, a pixel p lands at (p + 0.5) * f + L on
// each axis. The undistorted coordinate is (p - principal) / focal; subtracting the offset adds
// (principal + 0.5 + L / f) / focal, and the scale focal * f removes the focal length. Pixel -0.5,
// the outer border of the first pixel, therefore maps to L, the box's left-top corner.
ImageTargetPlaneMapping::ImageTargetPlaneMapping(const ZEBVision::CameraRadTan& camera_,
                                                 const Eigen::Vector2d& f, const Eigen::Vector2d& L)
    : camera(camera_) {
  scale = Eigen::Vector2d(camera.focal.x() * f.x(), camera.focal.y() * f.y());
  // Guards the two divisions. When either value is 0 the scale on that axis is 0 as well, and the
  // offset is left unset here. Metadata and cameras that passed the readers have no zeros.
  if (f.x() != 0.0 && camera.focal.x() != 0.0)
    offset.x() = -(camera.principalPoint.x() + 0.5 + L.x() / f.x()) / camera.focal.x();
  if (f.y() != 0.0 && camera.focal.y() != 0.0)
    offset.y() = -(camera.principalPoint.y() + 0.5 + L.y() / f.y()) / camera.focal.y();
}

// With focal length 600, principal point 180, f = 0.0005 and L = -0.09, the scale is 0.3 and the
// offset -0.5 / 600. Pixel 359.5 gives n = 179.5 / 600; less the offset that is 180 / 600 = 0.3,
// and times the scale 0.09, the far edge of a box 0.18 wide.
Eigen::Vector2d ImageTargetPlaneMapping::operator()(const Eigen::Vector2d& pixel) const {
  const Eigen::Vector2d n = camera.undistort(pixel);
  return {(n.x() - offset.x()) * scale.x(), (n.y() - offset.y()) * scale.y()};
}

// Checks first that the mapped image covers the box, then that each keypoint's two points
// correspond. Distances are divided by the factors and so measured in target pixels, which needs
// factors that are positive, as readMetadata ensures. It takes the size as arguments because the
// pixels are not loaded yet.
void requireImageTargetMappingAgrees(const ImageTargetDetectableData& data, std::int32_t width,
                                     std::int32_t height, const std::filesystem::path& folder) {
  const ImageTargetPlaneMapping map(data.mCamera, data.mFactorFromImageToPhysics,
                                    data.mTargetLeftTopObjPoint);
  const Eigen::Vector2d& f = data.mFactorFromImageToPhysics;
  const ZEBVision::CameraRadTan& c = data.mCamera;
  const std::string how = fmt::format(
      "through the camera of {} (focal length {} x {}, principal point ({}, {}), distortion ({})) "
      "and mFactorFromImageToPhysics ({}, {}) of {}",
      IMAGE_TARGET_CAMERA_FILE, c.focal.x(), c.focal.y(), c.principalPoint.x(),
      c.principalPoint.y(),
      fmt::join(c.distortion.coefficients.data(), c.distortion.coefficients.data() + 5, ", "),
      f.x(), f.y(), IMAGE_TARGET_CONFIG_FILE);
  const Eigen::Vector2d a = data.mTargetLeftTopObjPoint, b = data.mTargetRightBottomObjPoint;
  const Eigen::Vector2d low = a.cwiseMin(b), high = a.cwiseMax(b);
  // The image's edges (pixel borders, half a pixel past the outer centres),
  // sampled along their length, must each reach the box's edge on its side.
  constexpr int kSamples = 17;
  const double W = width, H = height;
  bool covers = true;
  // Starts inverted, low at infinity and high at minus infinity, so that the first point sets
  // both. The span is used in the message and not in the test.
  Eigen::Vector2d spanLow = Eigen::Vector2d::Constant(HUGE_VAL), spanHigh = -spanLow;
  for (int i = 0; i < kSamples; ++i) {
    // Runs from 0 to 1 with both ends included, in steps of 1/16. Points between the corners
    // matter because distortion can bend an edge inwards while its corners still reach the box.
    const double t = static_cast<double>(i) / (kSamples - 1);
    const Eigen::Vector2d top = map({-0.5 + t * W, -0.5}), bottom = map({-0.5 + t * W, H - 0.5});
    const Eigen::Vector2d left = map({-0.5, -0.5 + t * H}), right = map({W - 0.5, -0.5 + t * H});
    // Counts a shortfall and nothing else: an edge beyond the box gives a negative distance and
    // passes. With f = 0.0005, a left edge at -0.089 against a box edge at -0.09 falls 2 target
    // pixels short. A NaN makes the comparison false and so counts as not covered.
    covers = covers && (top.y() - low.y()) / f.y() <= kImageTargetMappingTolerance &&
             (high.y() - bottom.y()) / f.y() <= kImageTargetMappingTolerance &&
             (left.x() - low.x()) / f.x() <= kImageTargetMappingTolerance &&
             (high.x() - right.x()) / f.x() <= kImageTargetMappingTolerance;
    for (const Eigen::Vector2d& p : {top, bottom, left, right}) {
      spanLow = spanLow.cwiseMin(p);
      spanHigh = spanHigh.cwiseMax(p);
    }
  }
  if (!covers)
    detail::refuseValue(
        folder / IMAGE_TARGET_CONFIG_FILE,
        "the {} x {} target image of {}, mapped onto the target {}, reaches from ({}, {}) to "
        "({}, {}) and does not cover the target's box from ({}, {}) to ({}, {}) "
        "(mTargetLeftTopObjPoint, mTargetRightBottomObjPoint), {} target pixels allowed: the "
        "factors, the box or the camera are wrong",
        width, height, IMAGE_TARGET_IMAGE_FILE, how, spanLow.x(), spanLow.y(), spanHigh.x(),
        spanHigh.y(), a.x(), a.y(), b.x(), b.y(), kImageTargetMappingTolerance);
  for (std::size_t i = 0; i < data.mKeypoints.size(); ++i) {
    const ImageTargetKeypoint& k = data.mKeypoints[i];
    const Eigen::Vector2d mapped = map(k.mImagePoint);
    // Each axis is divided by its own factor before the length is taken. With both factors 0.0005,
    // a difference of (0.0015, 0.002) is (3, 4) target pixels, a miss of 5. The negated comparison
    // below also refuses a NaN.
    const double miss = (mapped - k.mObjectPoint).cwiseQuotient(f).norm();
    if (!(miss <= kImageTargetMappingTolerance))
      detail::refuseValue(
          folder / IMAGE_TARGET_KEYPOINT_FILE,
          "keypoint {}'s object point ({}, {}) lies {} target pixels from ({}, {}), where its "
          "image point ({}, {}) is mapped {} ({} allowed): the object points, the factors or the "
          "camera are wrong",
          i, k.mObjectPoint.x(), k.mObjectPoint.y(), miss, mapped.x(), mapped.y(),
          k.mImagePoint.x(), k.mImagePoint.y(), how, kImageTargetMappingTolerance);
  }
}

// The order matters as much as the keys, since readMetadata fills its fields by position. The
// image count is cast to the 64-bit type the reader asks for, and the scores are widened to
// double, which is exact, and narrowed again on reading.
void writeImageTargetMeta(const ImageTargetDetectableData& data,
                          cereal::JSONOutputArchive& archive) {
  archive(cereal::make_nvp("mTargetName", data.mTargetName),
          cereal::make_nvp("mTargetPhysicalSize(0)", data.mTargetPhysicalSize[0]),
          cereal::make_nvp("mTargetPhysicalSize(1)", data.mTargetPhysicalSize[1]),
          cereal::make_nvp("mImages.size()", static_cast<std::uint64_t>(data.mImages.size())),
          cereal::make_nvp("mTargetLeftTopObjPoint(0)", data.mTargetLeftTopObjPoint.x()),
          cereal::make_nvp("mTargetLeftTopObjPoint(1)", data.mTargetLeftTopObjPoint.y()),
          cereal::make_nvp("mTargetRightBottomObjPoint(0)", data.mTargetRightBottomObjPoint.x()),
          cereal::make_nvp("mTargetRightBottomObjPoint(1)", data.mTargetRightBottomObjPoint.y()),
          cereal::make_nvp("mTargetCenter(0)", data.mTargetCenter.x()),
          cereal::make_nvp("mTargetCenter(1)", data.mTargetCenter.y()),
          cereal::make_nvp("mFactorFromImageToPhysics(0)", data.mFactorFromImageToPhysics.x()),
          cereal::make_nvp("mFactorFromImageToPhysics(1)", data.mFactorFromImageToPhysics.y()),
          cereal::make_nvp("mTrackabilityScore", static_cast<double>(data.mTrackabilityScore)),
          cereal::make_nvp("mDetectabilityScore", static_cast<double>(data.mDetectabilityScore)));
}

// Returns false for an unusable name or a folder without a metadata file. Past those two tests the
// readers throw on bad content, and the data may then be partly filled, since readMetadata and
// readKeypoints store values as they go; a caller should not use it after an exception.
bool loadImageTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                          ImageTargetDetectableData& data) {
  if (!isSafeTargetName(name)) return false;
  const std::filesystem::path folder = targetFolder(dataPath, name);
  if (!ZEBVision::isRegularFile(folder / IMAGE_TARGET_CONFIG_FILE)) return false;
  const auto config = folder / IMAGE_TARGET_CONFIG_FILE,
             keypoints = folder / IMAGE_TARGET_KEYPOINT_FILE,
             image = folder / IMAGE_TARGET_IMAGE_FILE, camera = folder / IMAGE_TARGET_CAMERA_FILE;
  // The pixels last: the image is allocated once its size agrees with the
  // box, the camera and the keypoints.
  detail::readNamedFile(config, [&] { readMetadata(config, data); });
  // The camera does not depend on the other files, but it has to be read before the mapping check
  // below.
  detail::readNamedFile(camera, [&] { readCamera(camera, data.mCamera); });
  Eigen::Matrix<std::int32_t, 2, 1> size;
  // Reads the header alone, to give readKeypoints its limits and the mapping check its size. The
  // file is opened again for the pixels.
  detail::readNamedFile(image, [&] { size = readImageSize(image); });
  detail::readNamedFile(keypoints, [&] { readKeypoints(keypoints, data, size); });
  requireImageTargetMappingAgrees(data, size.x(), size.y(), folder);
  // front() exists because readMetadata refuses an image count of 0.
  detail::readNamedFile(image, [&] { readImage(image, data.mImages.front()); });
  return true;
}

// Returns false before any file is staged when the name, the image list or the first image is
// unusable. The first image is the one written, although the metadata records the count of all of
// them.
bool saveImageTargetFiles(const std::filesystem::path& dataPath,
                          const ImageTargetDetectableData& data) {
  if (!isSafeTargetName(data.mTargetName) || data.mImages.empty() ||
      !holdsWholeImage(data.mImages.front()))
    return false;
  const std::filesystem::path folder = targetFolder(dataPath, data.mTargetName);
  // Each writer gets the path that stage returns for a file, not the file's final path; a file
  // added to the target has to go through stage in the same way.
  return detail::saveStagedFiles(folder, [&](ZEBVision::StagedFiles& files) {
    writeMetadata(files.stage(folder / IMAGE_TARGET_CONFIG_FILE), data);
    writeKeypoints(files.stage(folder / IMAGE_TARGET_KEYPOINT_FILE), data);
    writeImage(files.stage(folder / IMAGE_TARGET_IMAGE_FILE), data.mImages.front());
    writeCamera(files.stage(folder / IMAGE_TARGET_CAMERA_FILE), data.mCamera);
    return true;
  });
}

}  // namespace ZEBSDK
