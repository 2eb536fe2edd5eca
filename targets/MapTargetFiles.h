#pragma once
// The two files of a map target in <folder>/MORVA_<name>:
// "MORVA_MAP_TARGET_CONFIG.json" (cereal JSON: "mTargetName", "mAxisSize",
// "mVersion" {"atomic_data"}; read by name in any order, under the root's
// first member whatever its key; a missing member or a value of the wrong
// kind is named) and "MORVA_MAP_TARGET_DATA.dat" (cereal
// portable binary: the SLAM map's name, keyframes with their base images and
// keypoints, map points, observations, the three link tables, the three last
// ids and the version counter; tables in their iteration order).
//
// saveMapTargetFiles: writes both files into the folder of the target's
// mTargetName under `outputFolder`, creating it when missing. False when the
// name is not a plain folder name, the folder cannot be created, a keyframe
// has no base image, or a file cannot be written (with `failure`: which and
// why, in the system's words); the files are written under temporary names
// and renamed into place only when both are complete, so a failed save
// leaves the previous files as they were. Nothing throws.
// loadMapTargetFiles: false (target unchanged) when the name is not a plain
// folder name or the metadata is not a regular file; false with the
// metadata's three values in the target when the map data is not a regular
// file; otherwise reads the map and sets mBoundingBox. A corrupt file throws
// (cereal::Exception or the JSON reader's exception, with a message) and
// leaves the target partly filled for the caller to discard. Every count is
// checked against the bytes left before anything is allocated; vector blocks
// must have their fixed dimensions, base images one channel and width x
// height pixels, and the stored name must be a plain folder name. Every
// number must be one a working map holds, else the read throws naming the
// file, the field and the value: a positive axis size; keyframe images of
// kMapKeyframeWidth x kMapKeyframeHeight and pyramids of the SLAM tracker's
// shape (checked before any pyramid is built); keyframe rotations unit
// quaternions (within kUnitQuaternionTolerance) and cameras, like map
// points, within kMaxMapExtent of the origin; keypoints and observations
// inside their keyframe's image, keypoint scores finite. The numbers must
// agree: at least one keyframe, map point and observation; every record
// stored once, under its own id; a map point's reference keyframe (and reference
// observation, when set) in the map; an observation's map point and
// keyframe in the map and in the link tables, and every link naming records
// that agree with it. Bytes after the version counter are noted
// (ZEBVision::ReadNotes), not refused. Each keyframe's inverse pose is
// recomputed from its pose and its pyramid rebuilt from the blurred base
// image (for maps of 64 keyframes or more on OpenMP's threads, a batch at a
// time).
// Both run on the caller's thread without locks of their own.

#include <array>
#include <filesystem>
#include <string>

#include "config/BinaryFiles.h"
#include "targets/Target.h"

namespace ZEBSDK {

// How far from its origin a map reaches, in metres: a camera tracking from
// a printed picture triangulates nothing near this far.
inline constexpr double kMaxMapExtent = 1e4;
inline constexpr double kUnitQuaternionTolerance = 1e-6;
// Maps are recorded and followed at 640 x 480 only, and the tracker reads a
// keyframe's pixels through the camera's calibration: every keyframe image
// is a frame of that size.
inline constexpr int kMapKeyframeWidth = 640;
inline constexpr int kMapKeyframeHeight = 480;

bool saveMapTargetFiles(const std::filesystem::path& outputFolder,
                        const MapTargetDetectableData& target, std::string* failure = nullptr);
bool loadMapTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                        MapTargetDetectableData& target);

void writeMapData(ZEBVision::BinaryFileWriter& out, const SLAM::Map& map);
void readMapData(ZEBVision::BinaryFileReader& in, SLAM::Map& map);
void writeKeyframe(ZEBVision::BinaryFileWriter& out, const SLAM::Keyframe& keyframe);
void readKeyframe(ZEBVision::BinaryFileReader& in, SLAM::Keyframe& keyframe);
void writeMapPoint(ZEBVision::BinaryFileWriter& out, const SLAM::MapPoint& point);
void readMapPoint(ZEBVision::BinaryFileReader& in, SLAM::MapPoint& point);
void writeObservation(ZEBVision::BinaryFileWriter& out, const SLAM::Observation& observation);
void readObservation(ZEBVision::BinaryFileReader& in, SLAM::Observation& observation);

// x min, x max, y min, y max, z min, z max over the map points (largest and
// lowest finite doubles for a map without points).
std::array<double, 6> computeMapBoundingBox(const MapTargetDetectableData& target);

}  // namespace ZEBSDK
