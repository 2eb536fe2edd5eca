#pragma once
// The four files of an image target in <dataPath>/MORVA_<name>:
// "MORVA_IMG_TARGET_CONFIG.json" (cereal JSON: name, physical size, image
// count, corner and centre points, factors, scores; read by position: a
// value of the wrong kind, or a member where another member's key belongs,
// is named),
// "MORVA_IMG_TARGET_KPT.dat" (keypoints), "MORVA_IMG_TARGET_IMG.dat" (the
// first target image, 8-bit grey) and "MORVA_IMG_TARGET_CAM.cam" (its
// camera), the last three cereal portable binary archives.
//
// loadImageTargetFiles: false, with `data` untouched, when the name is not a
// plain folder name or the metadata is not a regular file. Otherwise true
// once all four files are read; a file that is missing, corrupt or does not
// fit its counts throws (cereal::Exception or its JSON exception, with a
// message) and leaves `data` partly filled, for the caller to discard. Every
// count and size is checked against the file before anything is allocated:
// dense blocks must have the field's dimensions, the image one channel and
// width x height pixels, the image count 1 to kMaxImageTargetImages, and the
// stored name must be a plain folder name. Every number must be one that a
// working target holds, else the read throws naming the file, the field and
// the value: metadata numbers finite, sizes and pixel factors positive, a
// box of some area with the centre on the target (onImageTargetPlane);
// keypoints with image points inside the target image (detail::
// featureInsideImage), object points on the target, finite scores and
// auxiliary points, and not every descriptor zero (any level: only level 0
// is tracked, detection takes all); a camera whose focal lengths and
// principal point are numbers that map pixels (fx, fy not 0), finite
// distortion and no negative image side. The numbers must then agree
// (requireImageTargetMappingAgrees), checked before the image's pixels are
// read. A keypoint file longer than its records throws when the extra bytes
// are whole records (the count is short); other extra bytes, and any after
// the image or the camera, are noted (ZEBVision::ReadNotes). The loaded
// image is compact; the camera gets K and the inverse focal lengths from
// fx, fy, cx, cy.
// saveImageTargetFiles: writes the four files into the folder of
// data.mTargetName (created when missing) and returns true; false when the
// name is not a plain folder name, when mImages is empty or its first image
// holds no width x height pixels, or when any file cannot be written. The
// files are written under temporary names and renamed into place only when
// all four are complete, so a failed save leaves the previous files (if
// any) as they were. Nothing throws.
// Both run on the caller's thread and touch only their arguments and files.

#include <cstdint>
#include <filesystem>
#include <string>

#include "targets/Target.h"

namespace cereal {
class JSONOutputArchive;
}  // namespace cereal

namespace ZEBSDK {

inline constexpr std::uint64_t kMaxImageTargetImages = 1024;

bool loadImageTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                          ImageTargetDetectableData& data);
bool saveImageTargetFiles(const std::filesystem::path& dataPath,
                          const ImageTargetDetectableData& data);
// Whether `point` lies on the target: inside its box (left-top to
// right-bottom) widened by half the box's size each way, so that keypoints
// on the picture's edge belong. False for NaN.
bool onImageTargetPlane(const ImageTargetDetectableData& data, const Eigen::Vector2d& point);
// Target pixels by which a keypoint's object point, or the target image's
// edge, may miss where the mapping puts it: makers that place points by
// another pixel convention (corners or centres, a pyramid level's rounding)
// stay within it.
inline constexpr double kImageTargetMappingTolerance = 3.0;

// How the tracker maps a target pixel p (centres at integers) onto the
// target plane: (undistort(p) - offset) * scale through the target camera,
// with scale = F f and offset = -(c + 1/2 + L / f) / F (F, c the camera's
// focal lengths and principal point, f the metadata's factors, L the
// box's left-top corner). Without distortion this is L + (p + 1/2) f,
// whatever F and c are.
struct ImageTargetPlaneMapping {
  ImageTargetPlaneMapping(const ZEBVision::CameraRadTan& camera, const Eigen::Vector2d& factors,
                          const Eigen::Vector2d& leftTop);
  Eigen::Vector2d operator()(const Eigen::Vector2d& pixel) const;

  const ZEBVision::CameraRadTan& camera;
  Eigen::Vector2d scale = Eigen::Vector2d::Zero();
  Eigen::Vector2d offset = Eigen::Vector2d::Zero();
};

// Throws cereal::Exception, naming the files, fields and values, unless the
// target's numbers agree with each other: its width x height target image,
// mapped onto the plane (ImageTargetPlaneMapping of data.mCamera), covers
// the box, and every keypoint's object point lies where its image point is
// mapped, both within kImageTargetMappingTolerance target pixels. `folder`
// is the target's folder, for the messages. Reads only its arguments.
void requireImageTargetMappingAgrees(const ImageTargetDetectableData& data, std::int32_t width,
                                     std::int32_t height, const std::filesystem::path& folder);
// The 14 metadata members, in file order, into an open object of `archive`.
void writeImageTargetMeta(const ImageTargetDetectableData& data,
                          cereal::JSONOutputArchive& archive);

}  // namespace ZEBSDK
