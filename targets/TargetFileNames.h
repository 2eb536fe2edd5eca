#pragma once
// Target folder and file names, and the probe that tells a target's kind from
// the files in its folder.
//
// A target named N lives in <target data path>/MORVA_N. getTargetType tests
// the files of each kind in the order image, QR code, CAD, map and returns the
// first kind whose files all exist (0 when none). A non-zero kind is
// remembered per (data path, name) for the rest of the process; a name that
// gave 0 is tested again on every call. A name that is empty, "." or "..", or
// holds '/', '\\' or a NUL gives 0 without touching the file system, so no name
// reaches outside the data path. File-status errors (for example a folder that
// may not be searched) count as absent files; nothing here throws for them or
// logs. The memo has no lock: one thread at a time.

#include <filesystem>
#include <string>

#include "targets/TargetType.h"

namespace ZEBSDK {

inline const std::string TARGET_FOLDER_PREFIX = "MORVA_";
inline const std::string CONFIG_SUFFIX = "_CONFIG";
inline const std::string DAT_EXTENSION = ".dat";
inline const std::string JSON_EXTENSION = ".json";
inline const std::string CAM_EXTENSION = ".cam";
inline const std::string PNG_EXTENSION = ".png";
inline const std::string OBJ_EXTENSION = ".obj";
inline const std::string CAD_TARGET_PREFIX = "MORVA_CAD_TARGET";
inline const std::string CAD_MODEL_FILE = CAD_TARGET_PREFIX + "_CAD_MODEL" + OBJ_EXTENSION;
inline const std::string CAD_TEMPLATE_FILE = CAD_TARGET_PREFIX + "_TEMPLATE" + DAT_EXTENSION;
inline const std::string CAD_EDGE_MODEL_FILE = CAD_TARGET_PREFIX + "_EDGE_MODEL" + DAT_EXTENSION;
inline const std::string IMAGE_TARGET_PREFIX = "MORVA_IMG_TARGET";
inline const std::string KEYPOINT_SUFFIX = "_KPT";
inline const std::string CAMERA_SUFFIX = "_CAM";
inline const std::string IMAGE_SUFFIX = "_IMG";
inline const std::string MAP_TARGET_PREFIX = "MORVA_MAP_TARGET";
inline const std::string DATA_SUFFIX = "_DATA";
inline const std::string QRCODE_TARGET_PREFIX = "MORVA_QRCODE_TARGET";
inline const std::string QRCODE_IMAGE_SUFFIX = "_IMG";
inline const std::string TARGET_NAME_PATTERN = "^[a-zA-Z0-9_]+$";
inline const std::string QR_FINDER_PATTERN = "0000000011111001000100100010010001001111100000000";
inline const std::string QR_ALIGNMENT_PATTERN = "0000001110010100111000000";

inline const std::string IMAGE_TARGET_CONFIG_FILE =
    IMAGE_TARGET_PREFIX + CONFIG_SUFFIX + JSON_EXTENSION;
inline const std::string IMAGE_TARGET_KEYPOINT_FILE =
    IMAGE_TARGET_PREFIX + KEYPOINT_SUFFIX + DAT_EXTENSION;
inline const std::string IMAGE_TARGET_IMAGE_FILE =
    IMAGE_TARGET_PREFIX + IMAGE_SUFFIX + DAT_EXTENSION;
inline const std::string IMAGE_TARGET_CAMERA_FILE =
    IMAGE_TARGET_PREFIX + CAMERA_SUFFIX + CAM_EXTENSION;
inline const std::string QRCODE_TARGET_CONFIG_FILE =
    QRCODE_TARGET_PREFIX + CONFIG_SUFFIX + JSON_EXTENSION;
inline const std::string QRCODE_TARGET_IMAGE_FILE =
    QRCODE_TARGET_PREFIX + QRCODE_IMAGE_SUFFIX + PNG_EXTENSION;
inline const std::string MAP_TARGET_CONFIG_FILE =
    MAP_TARGET_PREFIX + CONFIG_SUFFIX + JSON_EXTENSION;
inline const std::string MAP_TARGET_DATA_FILE = MAP_TARGET_PREFIX + DATA_SUFFIX + DAT_EXTENSION;

// False for names that are not a single plain path component.
bool isSafeTargetName(const std::string& name);

// <dataPath>/MORVA_<name> (no doubled separator after a trailing one; an
// empty data path gives the relative folder MORVA_<name>).
std::filesystem::path targetFolder(const std::filesystem::path& dataPath, const std::string& name);

bool targetFileExists(const std::filesystem::path& dataPath, const std::string& name,
                      const std::string& fileName);
bool hasImageTargetFiles(const std::filesystem::path& dataPath, const std::string& name);
bool hasMapTargetFiles(const std::filesystem::path& dataPath, const std::string& name);

TargetType getTargetType(std::filesystem::path dataPath, std::string name);

// Why the folder of `name` makes no target although it exists: for each kind
// it has some files of, the files it has and those it lacks (with what they
// hold); else that it holds no target's files. Empty when the folder does
// not exist (or the name is not safe) or its files make a target.
std::string missingTargetFiles(const std::filesystem::path& dataPath, const std::string& name);

}  // namespace ZEBSDK
