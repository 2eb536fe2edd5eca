/*
 * Saves and loads a map target as two files: a binary one holding the SLAM map and a JSON one
 * holding the target's name, axis size and version. The binary data carries no field names, so the
 * write functions and their read counterparts must handle the same fields in the same order and
 * widths. Loading checks in stages: counts against the bytes left, then values as their records
 * are read, and last, once the tables are complete, the references between records. Keyframes are
 * stored with their base image only, and their pyramids are rebuilt during loading, in parallel
 * batches for larger maps. The bounding box is not stored either but computed from the loaded
 * points.
 */
#include "targets/MapTargetFiles.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include <omp.h>

#include <cereal/archives/json.hpp>
#include <cereal/types/atomic.hpp>
#include <fmt/format.h>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FileSystem.h"
#include "config/ParallelFailure.h"
#include "config/StagedFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetFileSupport.h"

namespace ZEBSDK {
namespace {

// Smallest encodings, used to test counts against the bytes left.
constexpr std::uint64_t kIdBytes = 9;
// The 8 bytes ahead of the values in each sum are what a block stores before its data, so a pose
// takes 40 + 32 = 72 bytes.
constexpr std::uint64_t kPoseBytes = (8 + 4 * 8) + (8 + 3 * 8);
// Channels, row stride, the size as a block of two 32-bit integers, and the pixel count: 32 bytes
// before the first pixel. The pixels are left out because this is a lower bound.
constexpr std::uint64_t kImageBytes = 4 + 4 + (8 + 2 * 4) + 8;
// A table entry holds its key and then the record with its own id, hence two ids. With no
// keypoints and no pixels that makes 9 + 9 + 144 + 1 + 8 + 32 + 8 = 211 bytes. A field added to
// the record must be added here too, or the bound becomes looser; a field removed without lowering
// it could make valid files fail the count test.
constexpr std::uint64_t kKeyframeEntryBytes =
    kIdBytes + kIdBytes + 2 * kPoseBytes + 1 + 8 + kImageBytes + 8;
// Position, score, one flag byte and the descriptor count: 24 + 8 + 1 + 8 = 41 bytes for a
// keypoint without descriptors.
constexpr std::uint64_t kMapKeypointBytes = (8 + 2 * 8) + 8 + 1 + 8;
constexpr std::uint64_t kMapPointEntryBytes =
    kIdBytes + kIdBytes + (8 + 3 * 8) + 1 + 1 + 2 * kIdBytes;
// The key, the three ids of the record, two blocks of two doubles, one byte and the descriptor
// count: 9 + 27 + 48 + 1 + 8 = 93 bytes.
constexpr std::uint64_t kObservationEntryBytes = kIdBytes + 3 * kIdBytes + 2 * (8 + 2 * 8) + 1 + 8;
// A key and the count of an empty inner table or set; the inner entries are tested by their own
// count.
constexpr std::uint64_t kLinkEntryBytes = kIdBytes + 8;
constexpr std::uint64_t kDescriptorBytes = 32;

// Value first, then tag, read field by field: the 9 bytes in the file do not follow the struct's
// layout in memory, which may be padded.
TaggedId readId(ZEBVision::BinaryFileReader& in) {
  TaggedId id;
  id.value = in.read<std::int64_t>();
  id.tag = in.read<std::uint8_t>();
  return id;
}

void writeId(ZEBVision::BinaryFileWriter& out, const TaggedId& id) {
  out.write(id.value);
  out.write(id.tag);
}

// The coefficients are taken as stored, without normalising, so that checkPose can judge what the
// file really holds. Until that check has passed, the rotation may be anything.
ZEBVision::SE3<double> readPose(ZEBVision::BinaryFileReader& in, const char* what) {
  Eigen::Vector4d q;
  Eigen::Vector3d t;
  in.readBlock(q, what);
  in.readBlock(t, what);
  ZEBVision::SE3<double> pose;
  pose.rotation.coeffs() = q;  // x, y, z, w
  pose.translation = t;
  return pose;
}

// A keyframe's pose: a rotation and a camera within the map's reach.
void checkPose(const ZEBVision::BinaryFileReader& in, const SLAM::Keyframe& keyframe) {
  const Eigen::Vector4d& q = keyframe.mPose.rotation.coeffs();
  // The comparison is negated so that NaN, for which it is false, is refused as well. An all-zero
  // quaternion has the norm 0 and fails here too.
  if (!(std::abs(q.norm() - 1.0) <= kUnitQuaternionTolerance))
    detail::refuseValue(in.path(),
                        "keyframe {}'s rotation ({}, {}, {}, {}) is not a unit quaternion",
                        toString(keyframe.mId), q.x(), q.y(), q.z(), q.w());
  const Eigen::Vector3d& t = keyframe.mPose.translation;
  // Negated for the same reason: a NaN coordinate makes the norm NaN, and that must not pass.
  if (!(t.norm() <= kMaxMapExtent))
    detail::refuseValue(in.path(),
                        "keyframe {}'s translation ({}, {}, {}) puts the camera more than {} m "
                        "from the map's origin",
                        toString(keyframe.mId), t.x(), t.y(), t.z(), kMaxMapExtent);
}

// The casts turn both parts into the plain vector types that readPose reads back, in the
// coefficient order x, y, z, w.
void writePose(ZEBVision::BinaryFileWriter& out, const ZEBVision::SE3<double>& pose) {
  out.writeBlock(Eigen::Vector4d(pose.rotation.coeffs()));
  out.writeBlock(Eigen::Vector3d(pose.translation));
}

std::vector<SLAM::Descriptor> readDescriptors(ZEBVision::BinaryFileReader& in) {
  // The count is tested against the bytes left before the vector is allocated, so a damaged count
  // cannot ask for memory far beyond the file's size. Zero descriptors are allowed.
  std::vector<SLAM::Descriptor> descriptors(in.readCount(kDescriptorBytes, "descriptors"));
  for (SLAM::Descriptor& d : descriptors) in.readBytes(d.data(), d.size());
  return descriptors;
}

void writeDescriptors(ZEBVision::BinaryFileWriter& out,
                      const std::vector<SLAM::Descriptor>& descriptors) {
  out.writeCount(descriptors.size());
  for (const SLAM::Descriptor& d : descriptors) out.writeBytes(d.data(), d.size());
}

// Where the keyframe creator keeps a keyframe's keypoints and observations:
// pixels whose rounding lands in the image, or corners found on a coarser
// level and scaled up (up to a pixel past the last centre). NaN fails.
bool insideKeyframe(const Eigen::Vector2d& p) {
  // The last pixel centre is at width - 1, so x = width is the one pixel past it that is still
  // accepted. On the low side -1.4 passes and -1.5 does not. Infinities fail one of the
  // comparisons.
  return p.x() > -1.5 && p.x() <= kMapKeyframeWidth && p.y() > -1.5 && p.y() <= kMapKeyframeHeight;
}

// Reads the whole header before judging it, and allocates the image only after the channels, the
// size and the bytes left have been checked. The id passed in serves the error message alone.
ZEBVision::GrayImage readImageRecord(ZEBVision::BinaryFileReader& in, const TaggedId& keyframe) {
  const auto channels = in.read<std::int32_t>();
  in.read<std::int32_t>();  // row stride: recomputed
  Eigen::Matrix<std::int32_t, 2, 1> size;
  in.readBlock(size, "keyframe image size");
  const auto pixels = in.read<std::uint64_t>();
  if (channels != 1)
    throw cereal::Exception(fmt::format("{}: keyframe image has {} channels, expected 1",
                                        in.path().string(), channels));
  // Negative sizes are ruled out first, since the casts would turn them into huge unsigned values.
  // Two non-negative 32-bit sizes multiplied in 64 bits cannot overflow, so the product is exact.
  if (size.x() < 0 || size.y() < 0 ||
      pixels != static_cast<std::uint64_t>(size.x()) * static_cast<std::uint64_t>(size.y()))
    throw cereal::Exception(fmt::format("{}: {} pixels do not make a {} x {} keyframe image",
                                        in.path().string(), pixels, size.x(), size.y()));
  if (size.x() != kMapKeyframeWidth || size.y() != kMapKeyframeHeight)
    detail::refuseValue(in.path(),
                        "keyframe {}'s image is {} x {}: a keyframe is a frame of the {} x {} "
                        "camera that maps are recorded and followed with",
                        toString(keyframe), size.x(), size.y(), kMapKeyframeWidth,
                        kMapKeyframeHeight);
  // The pixel count now equals the expected width times height; this catches a file that ends
  // before its pixels do, ahead of the allocation.
  in.requireFits(pixels, 1, "keyframe pixels");
  // Every pixel is read (or the read throws), so the image is not zeroed first.
  auto image = ZEBVision::GrayImage::uninitialized(ZEBVision::ImageSize{size.x(), size.y()});
  if (pixels != 0) in.readBytes(image.data(), pixels);
  return image;
}

void writeImageRecord(ZEBVision::BinaryFileWriter& out, const ZEBVision::GrayImage& image) {
  out.write(static_cast<std::int32_t>(1));
  // The row stride equals the width because the rows are written without padding; readImageRecord
  // skips this value.
  out.write(image.width());
  out.writeBlock(Eigen::Matrix<std::int32_t, 2, 1>(image.width(), image.height()));
  // Negative dimensions count as 0 here, as casting them to unsigned would give an enormous pixel
  // count.
  out.writeCount(static_cast<std::uint64_t>(std::max(image.width(), 0)) *
                 static_cast<std::uint64_t>(std::max(image.height(), 0)));
  if (image.empty()) return;
  // Written row by row, so whatever padding the image has between rows in memory stays out of the
  // file.
  for (std::int32_t y = 0; y < image.height(); ++y) out.writeBytes(image.row(y), image.width());
}

// A key stored twice: the table's count is more than its records.
[[noreturn]] void refuseTwice(const ZEBVision::BinaryFileReader& in, const char* what,
                              const TaggedId& key) {
  detail::refuseValue(in.path(), "{}: {} is stored twice", what, toString(key));
}

// Tables keyed by id whose values are read by `readValue`.
template <typename Table, typename ReadValue>
void readTable(ZEBVision::BinaryFileReader& in, Table& table, std::uint64_t entryBytes,
               const char* what, ReadValue readValue) {
  // Starts from an empty table, so the duplicate test below is about the file's own keys and not
  // about earlier contents.
  table.clear();
  const std::uint64_t count = in.readCount(entryBytes, what);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TaggedId key = readId(in);
    typename Table::mapped_type value{};
    readValue(value);
    // emplace leaves an existing entry alone and returns false, which is how a repeated key is
    // noticed. Overwriting instead would silently leave fewer records than the count announced.
    if (!table.emplace(key, std::move(value)).second) refuseTwice(in, what, key);
  }
}

std::unordered_set<TaggedId> readIdSet(ZEBVision::BinaryFileReader& in) {
  std::unordered_set<TaggedId> set;
  const std::uint64_t count = in.readCount(kIdBytes, "ids of a link set");
  // Reserving is bounded because readCount has already compared the count with the file: with 900
  // bytes left, no more than 900 / 9 = 100 ids can follow.
  set.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const TaggedId id = readId(in);
    if (!set.insert(id).second) refuseTwice(in, "a link set", id);
  }
  return set;
}

// Entries go out in the hash tables' iteration order, so two equal maps may give files that differ
// in order. The reader does not depend on it. The layout is that of readTable with readIdSet as
// its value reader.
void writeIdSets(ZEBVision::BinaryFileWriter& out,
                 const std::unordered_map<TaggedId, std::unordered_set<TaggedId>>& table) {
  out.writeCount(table.size());
  for (const auto& [key, set] : table) {
    writeId(out, key);
    out.writeCount(set.size());
    for (const TaggedId& id : set) writeId(out, id);
  }
}

void writeMetadata(const std::filesystem::path& path, const MapTargetDetectableData& target) {
  detail::writeJsonMetadata(path, [&](cereal::JSONOutputArchive& archive) {
    archive(cereal::make_nvp("mTargetName", target.mTargetName),
            cereal::make_nvp("mAxisSize", target.mAxisSize),
            cereal::make_nvp("mVersion", target.mVersion));
  });
}

void readMetadata(const std::filesystem::path& path, MapTargetDetectableData& target) {
  const std::string json = detail::readMetadataText(path);
  // The names and kinds here must match what writeMetadata stores and what the archive reads
  // below; a new member has to be added in all three places.
  static constexpr std::array<detail::JsonMember, 3> kMembers{
      {{"mTargetName", detail::JsonKind::Text},
       {"mAxisSize", detail::JsonKind::Number},
       {"mVersion", detail::JsonKind::AtomicCount}}};
  detail::checkJsonMembers(json, path, kMembers, detail::MemberOrder::ByName);
  std::istringstream text(json);
  cereal::JSONInputArchive archive(text);
  archive.startNode();  // the root's first member, whatever its key
  // Name and axis size are read into locals and checked before they are assigned, so a refused
  // value leaves the target's own fields as they were.
  std::string name;
  double axisSize = 0.0;
  archive(cereal::make_nvp("mTargetName", name), cereal::make_nvp("mAxisSize", axisSize));
  detail::requireSafeStoredName(name, path);
  // The first test refuses zero, negative values and NaN, the second infinity.
  if (!(axisSize > 0.0) || !std::isfinite(axisSize))
    detail::refuseValue(path, "mAxisSize is {}: the axes drawn have a positive length", axisSize);
  target.mTargetName = name;
  target.mAxisSize = axisSize;
  archive(cereal::make_nvp("mVersion", target.mVersion));
}

}  // namespace

// Stores one record: the poses, what the pyramid is rebuilt from, and the keypoints. Only level 0
// is stored as pixels; the level count and factor let the reader build the others. A keyframe
// without a base image throws before a byte of it is written.
void writeKeyframe(ZEBVision::BinaryFileWriter& out, const SLAM::Keyframe& keyframe) {
  if (!keyframe.mImagePyramid || keyframe.mImagePyramid->getImages().empty())
    throw cereal::Exception(fmt::format("Keyframe {} has no base image", toString(keyframe.mId)));
  const ZEBVision::GrayImagePyramid& pyramid = *keyframe.mImagePyramid;
  writeId(out, keyframe.mId);
  writePose(out, keyframe.mPose);
  writePose(out, keyframe.mInversePose);
  // The width stored follows from the argument's type, and the reader takes one byte for the
  // levels and a double for the factor. Changing either type in the pyramid class would change the
  // file format.
  out.write(pyramid.getNumLevels());
  out.write(pyramid.getDownSamplingFactor());
  writeImageRecord(out, pyramid.getImage(0));
  out.writeCount(keyframe.mKeypoints.size());
  for (const SLAM::Keyframe::Keypoint& keypoint : keyframe.mKeypoints) {
    out.writeBlock(keypoint.mPosition);
    out.write(keypoint.mScore);
    out.write(keypoint.mFromKnownPoint);
    writeDescriptors(out, keypoint.mDescriptors);
  }
}

namespace {

// What a keyframe's pyramid is built from once its record is read.
struct PyramidSource {
  ZEBVision::GrayImage base;
  std::uint8_t levels = 0;
  double factor = 0.0;
};

// The keyframe's record, all but its pyramid.
PyramidSource readKeyframeRecord(ZEBVision::BinaryFileReader& in, SLAM::Keyframe& keyframe) {
  keyframe.mId = readId(in);
  keyframe.mPose = readPose(in, "keyframe pose");
  checkPose(in, keyframe);
  keyframe.mInversePose = readPose(in, "keyframe inverse pose");  // derived again by callers
  // The factor is compared exactly below: the file holds the double itself, not a decimal text, so
  // no rounding comes in between.
  const auto levels = in.read<std::uint8_t>();
  const auto factor = in.read<double>();
  // Checked before any level is built: 255 levels at 0.999 are 255 images
  // of nearly the base image's size for every keyframe.
  if (levels != SLAM::kKeyframePyramidLevels || factor != SLAM::kKeyframePyramidScale)
    detail::refuseValue(in.path(),
                        "keyframe {}'s pyramid of {} levels at the factor {} is not the SLAM "
                        "tracker's {} levels at {}",
                        toString(keyframe.mId), int(levels), factor,
                        int(SLAM::kKeyframePyramidLevels), SLAM::kKeyframePyramidScale);
  PyramidSource source{readImageRecord(in, keyframe.mId), levels, factor};
  // The count is bounded by the bytes left at 41 per keypoint, so the resize cannot outgrow the
  // file by more than the ratio of the two sizes.
  keyframe.mKeypoints.resize(in.readCount(kMapKeypointBytes, "keyframe keypoints"));
  for (std::size_t i = 0; i < keyframe.mKeypoints.size(); ++i) {
    SLAM::Keyframe::Keypoint& keypoint = keyframe.mKeypoints[i];
    in.readBlock(keypoint.mPosition, "keypoint position");
    keypoint.mScore = in.read<double>();
    keypoint.mFromKnownPoint = in.read<std::uint8_t>();
    keypoint.mDescriptors = readDescriptors(in);
    // Checked after the whole keypoint has been read; the index in the message is the keypoint's
    // place in the record.
    const Eigen::Vector2d& p = keypoint.mPosition;
    if (!insideKeyframe(p))
      detail::refuseValue(
          in.path(), "keyframe {}'s keypoint {} at ({}, {}) is not inside its {} x {} image",
          toString(keyframe.mId), i, p.x(), p.y(), kMapKeyframeWidth, kMapKeyframeHeight);
    if (!std::isfinite(keypoint.mScore))
      detail::refuseValue(in.path(), "keyframe {}'s keypoint {} has the score {}",
                          toString(keyframe.mId), i, keypoint.mScore);
  }
  return source;
}

// The scratch buffers are optional, but one set must not be shared by two threads at the same
// time, as the filter works in them.
std::shared_ptr<ZEBVision::GrayImagePyramid> buildPyramid(
    const PyramidSource& source, ZEBVision::ConvolutionBuffers* scratch = nullptr) {
  return ZEBVision::makeImagePyramid(source.base, source.levels, source.factor, /*smooth=*/true,
                                     scratch);
}

// Keyframes whose pyramids are still to be built. Blurring and scaling the
// base images is a large part of a map's loading, and the keyframes are
// independent, so they are built on all cores, a batch at a time: the base
// images waiting for their pyramids stay a few megabytes. Each thread keeps its filter's
// work image over the whole map instead of faulting in a fresh one per
// keyframe. Maps of less than a batch are built on the calling thread, each
// keyframe as it is read: there the pyramids are a small part of the load,
// and building them in the other threads' heaps costs more (their memory
// faulted in afresh) than it saves.
class PyramidBatch {
 public:
  // The mode is fixed by the announced number of keyframes: 63 are built one by one on the calling
  // thread, 64 or more go through batches. The single scratch is made here because add() uses it
  // directly in the first case.
  explicit PyramidBatch(std::uint64_t keyframes) : mParallel(keyframes >= kSize) {
    if (!mParallel) mScratch.resize(1);
  }

  // In parallel mode only the address of the keyframe is kept, so it must neither move nor be
  // destroyed until build() has run. The call that fills the batch builds it before returning.
  void add(SLAM::Keyframe& keyframe, PyramidSource source) {
    if (!mParallel) {
      // Built at once, while the image just read is still in the cache.
      keyframe.mImagePyramid = buildPyramid(source, &mScratch.front());
      return;
    }
    mPending.push_back({&keyframe, std::move(source)});
    if (mPending.size() == kSize) build();
  }

  // Builds what is pending and empties the list. It must be called once more after the last add():
  // 130 keyframes are built at 64 and 128 by add(), and the remaining 2 only by that final call.
  // With nothing pending, as in the serial mode, it does nothing.
  void build() {
    const int n = static_cast<int>(mPending.size());
    if (n == 0) return;
    // Scratch for as many threads as a region may have, made before it:
    // growing it inside would be an allocation that may throw there.
    mScratch.resize(static_cast<std::size_t>(std::max(omp_get_max_threads(), 1)));
    ZEBVision::ParallelFailure failure;
#pragma omp parallel
    {
      // One scratch per thread, picked by thread number, so no two threads write to the same
      // buffers and no lock is needed.
      ZEBVision::ConvolutionBuffers& scratch =
          mScratch[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(dynamic)
      for (int i = 0; i < n; ++i)
        failure.run([&] {
          auto& [keyframe, source] = mPending[static_cast<std::size_t>(i)];
          keyframe->mImagePyramid = buildPyramid(source, &scratch);
        });
    }
    // Cleared before the rethrow, so the batch holds no keyframe pointers when the exception
    // leaves.
    mPending.clear();
    failure.rethrow();
  }

 private:
  // Both the size of a batch and the smallest map that is built in parallel, so a parallel map
  // fills at least one whole batch.
  static constexpr std::size_t kSize = 64;
  const bool mParallel;
  // The keyframes belong to the map being loaded; the base images are owned here until their batch
  // is built.
  std::vector<std::pair<SLAM::Keyframe*, PyramidSource>> mPending;
  // Kept from batch to batch, so the buffers are reused as long as the thread limit stays the
  // same.
  std::vector<ZEBVision::ConvolutionBuffers> mScratch;
};

}  // namespace

// Reads a single keyframe and builds its pyramid right away, without shared scratch. The inverse
// pose stays as stored, whereas readMapData constructs its keyframes anew from the pose.
void readKeyframe(ZEBVision::BinaryFileReader& in, SLAM::Keyframe& keyframe) {
  keyframe.mImagePyramid = buildPyramid(readKeyframeRecord(in, keyframe));
}

void writeMapPoint(ZEBVision::BinaryFileWriter& out, const SLAM::MapPoint& point) {
  writeId(out, point.mId);
  out.writeBlock(point.mPosition);
  out.write(point.mFixed);
  out.write(point.mExtraFlag);
  writeId(out, point.mReferenceKeyframeId);
  writeId(out, point.mReferenceObservationId);
}

// The two reference ids are only read here; whether they name existing records can be told only
// when the tables are complete, in checkAgreement.
void readMapPoint(ZEBVision::BinaryFileReader& in, SLAM::MapPoint& point) {
  point.mId = readId(in);
  in.readBlock(point.mPosition, "map point position");
  point.mFixed = in.read<std::uint8_t>();
  point.mExtraFlag = in.read<std::uint8_t>();
  point.mReferenceKeyframeId = readId(in);
  point.mReferenceObservationId = readId(in);
  const Eigen::Vector3d& x = point.mPosition;
  // Written as a negated comparison so that a NaN or infinite position is refused along with one
  // that is too far away.
  if (!(x.norm() <= kMaxMapExtent))
    detail::refuseValue(in.path(),
                        "map point {} at ({}, {}, {}) is more than {} m from the map's origin",
                        toString(point.mId), x.x(), x.y(), x.z(), kMaxMapExtent);
}

void writeObservation(ZEBVision::BinaryFileWriter& out, const SLAM::Observation& observation) {
  writeId(out, observation.mId);
  writeId(out, observation.mMapPointId);
  writeId(out, observation.mKeyframeId);
  out.writeBlock(observation.mPixel);
  out.writeBlock(observation.mNormalized);
  out.write(observation.mExtraByte);
  writeDescriptors(out, observation.mDescriptors);
}

void readObservation(ZEBVision::BinaryFileReader& in, SLAM::Observation& observation) {
  observation.mId = readId(in);
  observation.mMapPointId = readId(in);
  observation.mKeyframeId = readId(in);
  in.readBlock(observation.mPixel, "observation image position");
  in.readBlock(observation.mNormalized, "observation normalised position");
  observation.mExtraByte = in.read<std::uint8_t>();
  observation.mDescriptors = readDescriptors(in);
  // Only finiteness is asked of the normalised position, which has no image bounds to be held to.
  // A NaN or infinite pixel is caught by insideKeyframe below.
  if (!observation.mNormalized.allFinite())
    detail::refuseValue(in.path(),
                        "observation {} at the pixel ({}, {}), normalised ({}, {}), is not a "
                        "position",
                        toString(observation.mId), observation.mPixel.x(), observation.mPixel.y(),
                        observation.mNormalized.x(), observation.mNormalized.y());
  // Held like the keypoints: the observation is a pixel of its keyframe.
  if (!insideKeyframe(observation.mPixel))
    detail::refuseValue(in.path(),
                        "observation {} at the pixel ({}, {}) is not inside its keyframe's {} x {} "
                        "image",
                        toString(observation.mId), observation.mPixel.x(), observation.mPixel.y(),
                        kMapKeyframeWidth, kMapKeyframeHeight);
}

// Writes the sections in the order readMapData expects: name, keyframes, points, observations,
// three link tables, the last ids and the version. Ids appear twice per record, as the table key
// and inside the record, and checkAgreement later requires the two to be equal.
void writeMapData(ZEBVision::BinaryFileWriter& out, const SLAM::Map& map) {
  out.writeString(map.mName);
  out.writeCount(map.mKeyframes.size());
  for (const auto& [id, keyframe] : map.mKeyframes) {
    writeId(out, id);
    writeKeyframe(out, keyframe);
  }
  out.writeCount(map.mMapPoints.size());
  for (const auto& [id, point] : map.mMapPoints) {
    writeId(out, id);
    writeMapPoint(out, point);
  }
  out.writeCount(map.mObservations.size());
  for (const auto& [id, observation] : map.mObservations) {
    writeId(out, id);
    writeObservation(out, observation);
  }
  out.writeCount(map.mMapPointObservations.size());
  for (const auto& [pointId, inner] : map.mMapPointObservations) {
    writeId(out, pointId);
    out.writeCount(inner.size());
    for (const auto& [keyframeId, observationId] : inner) {
      writeId(out, keyframeId);
      writeId(out, observationId);
    }
  }
  writeIdSets(out, map.mKeyframeObservations);
  writeIdSets(out, map.mKeyframeMapPoints);
  writeId(out, map.mLastMapPointId);
  writeId(out, map.mLastKeyframeId);
  writeId(out, map.mLastObservationId);
  // The cast fixes the stored width at 8 bytes, which is what the reader takes, whatever type the
  // counter has.
  out.write(static_cast<std::int64_t>(map.mMapVersion.load()));
}

namespace {

// Every record is stored under its own id, and every id names a record of
// its kind that agrees with it; a map without keyframes or points cannot be
// followed.
void checkAgreement(const ZEBVision::BinaryFileReader& in, const SLAM::Map& map) {
  const std::filesystem::path& path = in.path();
  if (map.mKeyframes.empty())
    detail::refuseValue(path, "the map \"{}\" holds no keyframes: it is found from them",
                        map.mName);
  if (map.mMapPoints.empty())
    detail::refuseValue(path, "the map \"{}\" holds no map points: it is followed by them",
                        map.mName);
  for (const auto& [key, keyframe] : map.mKeyframes)
    if (keyframe.mId != key)
      detail::refuseValue(path, "the keyframe stored under {} has the id {}", toString(key),
                          toString(keyframe.mId));
  for (const auto& [key, point] : map.mMapPoints) {
    if (point.mId != key)
      detail::refuseValue(path, "the map point stored under {} has the id {}", toString(key),
                          toString(point.mId));
    if (map.findKeyframe(point.mReferenceKeyframeId) == nullptr)
      detail::refuseValue(path, "map point {}'s reference keyframe {} is not in the map",
                          toString(key), toString(point.mReferenceKeyframeId));
    // A point may have no reference observation. If it names one, that observation must be of this
    // very point and in the point's reference keyframe, not merely exist.
    if (point.mReferenceObservationId.isNone()) continue;
    const SLAM::Observation* seen = map.findObservation(point.mReferenceObservationId);
    if (seen == nullptr || seen->mMapPointId != key ||
        seen->mKeyframeId != point.mReferenceKeyframeId)
      detail::refuseValue(path,
                          "map point {}'s reference observation {} is not one of it in its "
                          "reference keyframe {}",
                          toString(key), toString(point.mReferenceObservationId),
                          toString(point.mReferenceKeyframeId));
  }
  if (map.mObservations.empty())
    detail::refuseValue(path, "the map \"{}\" holds no observations of its {} map points",
                        map.mName, map.mMapPoints.size());
  for (const auto& [key, observation] : map.mObservations) {
    if (observation.mId != key)
      detail::refuseValue(path, "the observation stored under {} has the id {}", toString(key),
                          toString(observation.mId));
    if (map.findMapPoint(observation.mMapPointId) == nullptr)
      detail::refuseValue(path, "observation {} names the map point {}, which is not in the map",
                          toString(key), toString(observation.mMapPointId));
    if (map.findKeyframe(observation.mKeyframeId) == nullptr)
      detail::refuseValue(path, "observation {} names the keyframe {}, which is not in the map",
                          toString(key), toString(observation.mKeyframeId));
    // The links the map keeps of every observation (the point's link holds
    // its first observation in the keyframe).
    if (map.observationsOfKeyframe(observation.mKeyframeId).count(key) == 0 ||
        map.mapPointsOfKeyframe(observation.mKeyframeId).count(observation.mMapPointId) == 0 ||
        map.observationsOfMapPoint(observation.mMapPointId).count(observation.mKeyframeId) == 0)
      detail::refuseValue(path,
                          "observation {} of the map point {} in the keyframe {} is missing from "
                          "the link tables",
                          toString(key), toString(observation.mMapPointId),
                          toString(observation.mKeyframeId));
  }
  // The reverse direction: the loop above proves that observations have their links, this one and
  // the next that links lead to matching observations.
  for (const auto& [pointId, inner] : map.mMapPointObservations)
    for (const auto& [keyframeId, observationId] : inner) {
      const SLAM::Observation* o = map.findObservation(observationId);
      if (o == nullptr || o->mMapPointId != pointId || o->mKeyframeId != keyframeId)
        detail::refuseValue(path,
                            "the link of the map point {} in the keyframe {} names the "
                            "observation {}, which is not one of that point in that keyframe",
                            toString(pointId), toString(keyframeId), toString(observationId));
    }
  for (const auto& [keyframeId, observations] : map.mKeyframeObservations)
    for (const TaggedId& observationId : observations) {
      const SLAM::Observation* o = map.findObservation(observationId);
      if (o == nullptr || o->mKeyframeId != keyframeId)
        detail::refuseValue(path,
                            "the keyframe {}'s link names the observation {}, which is not one in "
                            "that keyframe",
                            toString(keyframeId), toString(observationId));
    }
  // Relies on the point links checked above: since their entries name real observations of that
  // point in that keyframe, finding the keyframe among them is proof enough.
  for (const auto& [keyframeId, points] : map.mKeyframeMapPoints)
    for (const TaggedId& pointId : points)
      if (map.observationsOfMapPoint(pointId).count(keyframeId) == 0)
        detail::refuseValue(path,
                            "the keyframe {}'s link names the map point {}, which has no "
                            "observation in that keyframe",
                            toString(keyframeId), toString(pointId));
}

}  // namespace

// Fills the map from the file and throws at the first thing that does not fit, which leaves the
// map partly filled. The other tables are cleared by readTable, but the keyframes are added to
// what is there, so the map should come in without any.
void readMapData(ZEBVision::BinaryFileReader& in, SLAM::Map& map) {
  map.mName = in.readString("map name bytes");
  const std::uint64_t keyframes = in.readCount(kKeyframeEntryBytes, "keyframes");
  PyramidBatch pyramids(keyframes);
  for (std::uint64_t i = 0; i < keyframes; ++i) {
    const TaggedId key = readId(in);
    SLAM::Keyframe read;
    // A placeholder only: readKeyframeRecord assigns the stored id as its first step.
    read.mId = TaggedId{std::numeric_limits<std::int64_t>::max(), 255};
    PyramidSource source = readKeyframeRecord(in, read);
    // The stored inverse is not trusted: it is derived from the pose.
    auto [it, inserted] =
        map.mKeyframes.try_emplace(key, SLAM::Keyframe(read.mId, read.mPose, nullptr));
    if (!inserted) refuseTwice(in, "keyframes", key);
    it->second.mKeypoints = std::move(read.mKeypoints);
    // Passes the keyframe inside the map, not the local one, because the batch may keep its
    // address beyond this iteration.
    pyramids.add(it->second, std::move(source));
  }
  // Builds the last, incomplete batch; without it those keyframes would be left without pyramids.
  pyramids.build();
  readTable(in, map.mMapPoints, kMapPointEntryBytes, "map points",
            [&](SLAM::MapPoint& point) { readMapPoint(in, point); });
  readTable(in, map.mObservations, kObservationEntryBytes, "observations",
            [&](SLAM::Observation& observation) { readObservation(in, observation); });
  readTable(in, map.mMapPointObservations, kLinkEntryBytes, "map point links",
            [&](std::unordered_map<TaggedId, TaggedId>& inner) {
              const std::uint64_t count = in.readCount(2 * kIdBytes, "map point link entries");
              for (std::uint64_t i = 0; i < count; ++i) {
                // Read in a statement of its own: two readId calls among the arguments of one
                // emplace could run in either order and swap the ids.
                const TaggedId keyframeId = readId(in);
                if (!inner.emplace(keyframeId, readId(in)).second)
                  refuseTwice(in, "map point link entries", keyframeId);
              }
            });
  readTable(in, map.mKeyframeObservations, kLinkEntryBytes, "keyframe observation links",
            [&](std::unordered_set<TaggedId>& set) { set = readIdSet(in); });
  readTable(in, map.mKeyframeMapPoints, kLinkEntryBytes, "keyframe map point links",
            [&](std::unordered_set<TaggedId>& set) { set = readIdSet(in); });
  map.mLastMapPointId = readId(in);
  map.mLastKeyframeId = readId(in);
  map.mLastObservationId = readId(in);
  map.mMapVersion.store(in.read<std::int64_t>());
  // The counts agree with the file when the version counter is its last
  // value; bytes after it are noted, not refused: the map they end is whole.
  in.finish();
  // Has to come last, as points refer to keyframes and observations, and those to the link tables,
  // which stand later in the file.
  checkAgreement(in, map);
}

// Returns the lowest and highest value per axis in turn: the points (1, 2, 3) and (-1, 5, 0) give
// {-1, 1, 2, 5, 0, 3}. Without points the start values remain, with low above high; a map that
// came through readMapData has at least one point.
std::array<double, 6> computeMapBoundingBox(const MapTargetDetectableData& target) {
  constexpr double kMax = std::numeric_limits<double>::max();
  Eigen::Vector3d low = Eigen::Vector3d::Constant(kMax);
  // lowest() is the most negative double; min() would be the smallest positive one, and a map with
  // only negative coordinates would keep it as its maximum.
  Eigen::Vector3d high = Eigen::Vector3d::Constant(std::numeric_limits<double>::lowest());
  for (const auto& [id, point] : target.mMap.mMapPoints) {
    for (int a = 0; a < 3; ++a) {
      // Two separate tests, not an else: the first point has to set both bounds.
      if (point.mPosition[a] < low[a]) low[a] = point.mPosition[a];
      if (point.mPosition[a] > high[a]) high[a] = point.mPosition[a];
    }
  }
  return {low.x(), high.x(), low.y(), high.y(), low.z(), high.z()};
}

// The name is checked before it becomes part of a path. A refused name returns false with a
// message, if the caller passed a place for one.
bool saveMapTargetFiles(const std::filesystem::path& outputFolder,
                        const MapTargetDetectableData& target, std::string* failure) {
  if (!isSafeTargetName(target.mTargetName)) {
    if (failure != nullptr) *failure = "\"" + target.mTargetName + "\" is not a valid target name";
    return false;
  }
  const std::filesystem::path folder = targetFolder(outputFolder, target.mTargetName);
  return detail::saveStagedFiles(
      folder,
      [&](ZEBVision::StagedFiles& files) {
        {
          ZEBVision::BinaryFileWriter out(files.stage(folder / MAP_TARGET_DATA_FILE));
          writeMapData(out, target.mMap);
          out.close();
        }
        writeMetadata(files.stage(folder / MAP_TARGET_CONFIG_FILE), target);
        return true;
      },
      failure);
}

// Returns false for an unusable name or a missing file, while contents that are refused are
// reported by exceptions from the readers. The metadata is stored in the target before the data
// file is looked for, so the target should be used only when true is returned.
bool loadMapTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                        MapTargetDetectableData& target) {
  if (!isSafeTargetName(name)) return false;
  const std::filesystem::path folder = targetFolder(dataPath, name);
  if (!ZEBVision::isRegularFile(folder / MAP_TARGET_CONFIG_FILE)) return false;
  const auto config = folder / MAP_TARGET_CONFIG_FILE, data = folder / MAP_TARGET_DATA_FILE;
  detail::readNamedFile(config, [&] { readMetadata(config, target); });
  if (!ZEBVision::isRegularFile(data)) return false;
  detail::readNamedFile(data, [&] {
    ZEBVision::BinaryFileReader in(data);
    readMapData(in, target.mMap);
  });
  // Computed after the map is read, since it is taken from the loaded points.
  target.mBoundingBox = computeMapBoundingBox(target);
  return true;
}

}  // namespace ZEBSDK
