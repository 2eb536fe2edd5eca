#pragma once
// Files of one recording, all in its image folder: the frame images
// (000000.jpg, 000001.jpg, ... or .pgm), "data.csv" and "calibration.json".
//
// Folders: <output folder>/Record_<%Y%m%d_%H%M%S>_<n>, plus a sub-folder named
// by the camera size for 640x480 ("640_480"), 640x360 ("P360"), 1280x720
// ("1280_720") and 1920x1080 ("1920_1080"); other sizes use the record folder.
//
// "data.csv": one line per frame, no header: file name, time stamp (ms),
// tx, ty, tz, qx, qy, qz, qw, numbers as a default std::ostream writes them.
// "calibration.json": the camera's size, focal lengths, principal point and
// five distortion coefficients inside the object "Intrinsic"; the calibration
// file reader reads it back.
// The writers log nothing and report by their result: a file that cannot be
// opened is not written, and one whose writing fails part-way (a full disk)
// is removed, with errno saying why.

#include <array>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>

#include "ZEBVision/Geometry/Camera.h"

namespace ZEBSDK {

using RecorderCamera = ZEBVision::Camera<ZEBVision::RadTanModel<5, double>, double>;

struct RecorderCsvEntry {
  std::filesystem::path fileName;                      // without folder
  double timestamp = 0.0;                              // milliseconds
  std::array<double, 4> rotation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
  std::array<double, 3> translation{0.0, 0.0, 0.0};
};

// <outputFolder>/Record_<timestamp>_<number>; an empty output folder gives a
// path relative to the working directory.
std::filesystem::path recordFolderPath(const std::filesystem::path& outputFolder,
                                       const std::string& timestamp, std::uint32_t number);
std::filesystem::path resolutionFolder(const std::filesystem::path& recordFolder,
                                       std::int32_t width, std::int32_t height);
// Frame number zero-padded to six digits, then the extension.
std::string frameFileName(std::uint64_t number, const std::string& extension);

// Writes every entry as a line of <folder>/data.csv (replacing the file),
// removing each once written. No entries: no file, true. Not openable:
// entries stay, false.
bool writeCsvFile(const std::filesystem::path& folder, std::deque<RecorderCsvEntry>& entries);
// False when <folder>/<fileName> could not be written.
bool writeCalibrationFile(const RecorderCamera& camera, const std::filesystem::path& folder,
                          const std::string& fileName);
// The calibration file's text (no line feed after the last brace).
std::string calibrationText(const RecorderCamera& camera);

}  // namespace ZEBSDK
