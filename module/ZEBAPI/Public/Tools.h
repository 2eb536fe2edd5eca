#pragma once
// Image sources, calibration files and recording.
//
// No call throws; failures return false and log one message (see Log.h).
// Call them from the thread that drives TrackingFramework::process.

#include <string>

#include "Export.h"
#include "Records.h"

namespace QUORVIX {
namespace TOOLS {

// Reads a calibration file (keys "Resolution", "FocalLength",
// "PrincipalPoint", "Distortion" at the top level or inside "Intrinsic", as
// a recording writes it) and checks it as setCameraCalibration does.
// `calibration` is written only on success; a file that does not read logs
// its reason (the key at fault) in the line before E41002. A key missing or
// holding no array (names are case-sensitive) keeps its default (zeros) and
// is named: before the check's error for the size, focal lengths and
// principal point, in warning W41003 for "Distortion". Needs no framework.
QUORVIX_API bool readCalibrationFile(const std::string& path, CameraCalibration& calibration);

// After initialize: takes the frames of process() from the USB camera
// `deviceId` (its position among the video-capture devices), in a capture
// format of the calibration's size; fails when the camera offers none, when
// its driver then settles on another frame size, or when the camera is in use
// by another program or may not be opened (the log says which, with the
// device and the system's reason).
// Replaces the active image source only on success. Frames that the driver
// marks as damaged (incomplete transfers) are dropped. A camera that stops
// sending frames (unplugged, a driver error, silent for 5 s, or 5 s of
// damaged frames only) ends the source: after its last frame, process()
// fails with the camera's error and tracking ends, as at the end of a file
// sequence.
QUORVIX_API bool activateImageSourceUSBCamera(int deviceId);
// After initialize: plays the image files (.jpg, .jpeg, .png, .bmp, .pgm, all
// in lower or all in upper case; how many others of these types were passed
// over is logged once, W42107) of `folder` in path order as the frames of process(),
// from the start again at the end when `loop`. A file that cannot be decoded
// is logged and passed over (process() plays the next one). Replaces the
// active image source only on success. The next two files are decoded on two
// threads of the source while the frame before them is processed.
QUORVIX_API bool activateImageSourceFileSequence(const std::string& folder, bool loop);
// Whether the next USB camera keeps its automatic controls; refused while an
// initialised framework has an active image source.
QUORVIX_API bool useAutomaticUSBCameraSetting(bool enable);

// Recording of the frames that process() handles, between initialize and
// the destruction of the facade. Each start opens a new folder
// "Record_<date>_<time>_<n>" under `outputFolder` (created when missing),
// with a sub-folder named by the frame size for 640x480, 640x360, 1280x720
// and 1920x1080, holding the frames (000000.jpg ..., or grey .pgm files with
// `saveGrayImages`) and "calibration.json", which readCalibrationFile reads.
// Images are written on background threads; stopping writes the rest. When
// the disk or the machine cannot keep up with the frames (about 256 MB of
// frames waiting), process() waits for the writer instead of frames being
// dropped or memory growing.
namespace RECORDER {
// True when recording is on after the call; false while already recording.
QUORVIX_API bool startRecording(const std::string& outputFolder, bool saveGrayImages);
// True when recording was on and has been switched off. False as well when
// it was switched off but frames or files of the recording could not be
// written (a full disk): the log says which, where and why, and no file is
// left half-written.
QUORVIX_API bool stopRecording();
QUORVIX_API bool isRecording();
}  // namespace RECORDER

}  // namespace TOOLS
}  // namespace QUORVIX
