#pragma once
// Camera calibration files: a JSON object with "Resolution" [w, h],
// "FocalLength" [fx, fy], "PrincipalPoint" [cx, cy] and "Distortion"
// [k1, k2, p1, p2, k3].
//
// The keys are read from the top level of the document; a key missing there
// is taken from the object "Intrinsic", the layout the recorder writes, so a
// recording's own "calibration.json" reads back. A missing key, or one whose
// value is not an array, keeps its default (zeros) and is named in `notes`
// (with a key that differs from it only in letter case), as are "Distortion"
// coefficients past the five used. Resolution values are truncated toward
// zero.
//
// loadCameraFromCalibrationFile is false, with the camera untouched, when the
// path is no regular file, the text is no JSON object, a key occurs twice in
// one of the two objects read, an array holds fewer numbers than are used or
// an element that is not a number; the reason, one line naming the file and
// the key, goes to `reason` or, without it, to the console. Without `notes`,
// they go to the console too. It validates nothing else and never throws for
// file contents. Any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "capture/ImageSource.h"
#include "config/ParameterTable.h"

namespace QUORVIX {
namespace TOOLS {

// The four keys of a calibration file; a fresh table per read.
class CalibrationParameters : public ParameterTable {
 public:
  CalibrationParameters();

  IntArrayParameter resolution;
  FloatArrayParameter focalLength;
  FloatArrayParameter principalPoint;
  FloatArrayParameter distortion;
};

// What a file that reads leaves unsaid: each key of the four that is missing
// or holds no array (its default taken), and coefficients past the five used.
struct CalibrationFileNotes {
  struct Unread {
    std::string key;   // "Resolution", "FocalLength", "PrincipalPoint" or "Distortion"
    std::string what;  // what stands there and the default taken, after `file` and ": "
  };
  std::string file;               // "Calibration file \"<path>\""
  std::vector<Unread> unread;     // in the order of the keys above
  std::string extraCoefficients;  // a line; empty when there are none (or all are zero)
};

// Fills size, focal lengths (and inverses), principal point, K and the five
// distortion coefficients (and the inverse-series terms); nothing else.
bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera);
bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera, std::string& reason);
bool loadCameraFromCalibrationFile(const std::filesystem::path& path,
                                   ImageSource::CameraModel& camera, std::string& reason,
                                   CalibrationFileNotes& notes);

}  // namespace TOOLS
}  // namespace QUORVIX
