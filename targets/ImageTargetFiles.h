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
// keypoints with image points inside the target image (read before them;
// detail::featureInsideImage), object points on the target, levels from 0,
// finite scores and auxiliary points, and not every descriptor zero; a
// camera of a positive image size, focal lengths a lens has
// (ZEBVision::plausibleFocalLengths), the principal point inside its image
// and finite distortion. The loaded image is compact; the camera gets K and
// the inverse focal lengths from fx, fy, cx, cy.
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
// The 14 metadata members, in file order, into an open object of `archive`.
void writeImageTargetMeta(const ImageTargetDetectableData& data,
                          cereal::JSONOutputArchive& archive);

}  // namespace ZEBSDK
