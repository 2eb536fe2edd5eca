#pragma once
// The fixed messages the library reports to its caller.
//
// A record is a level (QUORVIX::LOG::LogLevel), a code shown in the line and
// a text whose "{}" marks take the arguments given to Logger::log. Codes are
// not unique. The records are constants built before any exported call.

#include <cstdint>
#include <string>

namespace ZEBAPI {

struct MessageRecord {
  std::int32_t level;
  std::int32_t code;
  std::string text;
};

// "[" + I/W/E + code + "] [" + text + "]".
std::string formatMessageRecord(const MessageRecord& record);

// clang-format off
inline const MessageRecord MSG_DESTRUCTING_FRAMEWORK{1, 30000, "Destructing tracking framework"};
inline const MessageRecord MSG_DESTRUCTING_IMAGE_SOURCE{1, 30001, "Destructing image source"};
inline const MessageRecord MSG_NO_LOG_MESSAGE{1, 10000, "No log message available yet"};
inline const MessageRecord MSG_FRAMEWORK_NOT_INSTANTIATED{3, 10001, "Framework is not instantiated"};
inline const MessageRecord MSG_FRAMEWORK_NOT_INITIALIZED{3, 10002, "Framework not initialized"};
// An exported call caught a failure from below that has no record of its own.
inline const MessageRecord MSG_INTERNAL_ERROR{3, 10003, "Internal error: {}"};
inline const MessageRecord MSG_ALREADY_INITIALIZED{3, 12001, "Could not initialize tracking framework, already initialized"};
inline const MessageRecord MSG_CONFIGURATION_NOT_LOADED{3, 12002, "Could not load framework configuration. Aborting initialization"};
inline const MessageRecord MSG_INITIALIZING{1, 12003, "Initializing tracking framework"};
inline const MessageRecord MSG_INITIALIZED{1, 12004, "Tracking framework successfully initialized"};
inline const MessageRecord MSG_INITIALIZATION_FAILED{3, 12005, "Tracking framework could not be initialized - internal error"};
// What a target or a pipeline part gave as its reason, before 12005.
inline const MessageRecord MSG_INITIALIZATION_FAILED_BECAUSE{3, 12006, "Tracking framework could not be initialized: {}"};
inline const MessageRecord MSG_PROPERTY_AFTER_INITIALIZATION{3, 12100, "Configuration Error: Can not set property after framework initialization"};
inline const MessageRecord MSG_INVALID_TARGET_DATA_PATH{3, 12101, "Configuration Error: The target data path \"{}\" is no valid directory"};
inline const MessageRecord MSG_NO_TARGET_NAMES{3, 12102, "Configuration Error: no target names defined"};
inline const MessageRecord MSG_TARGET_NOT_FOUND{3, 12103, "Configuration Error: Target \"{}\" does not exist in path \"{}\""};
inline const MessageRecord MSG_TOO_MANY_TARGETS{3, 12104, "Configuration Error: The maximum amount of targets is limited to {}"};
// An image target loads, but not as asked: under the name stored in its
// files, or with too few keypoints ever to be found.
inline const MessageRecord MSG_IMAGE_TARGET_STORED_NAME{2, 12105, "Configuration Warning: {}"};
inline const MessageRecord MSG_IMAGE_TARGET_FEW_KEYPOINTS{2, 12106, "Configuration Warning: {}"};
// A map target loads under the name stored in its files.
inline const MessageRecord MSG_MAP_TARGET_STORED_NAME{2, 12107, "Configuration Warning: {}"};
// A target file holds bytes after the end of its data; they are not read.
inline const MessageRecord MSG_TARGET_FILE_EXTRA_BYTES{2, 12108, "Configuration Warning: {}"};
inline const MessageRecord MSG_UNSUPPORTED_RESOLUTION{3, 12201, "Calibration Error: The calibration resolution {}x{} is not supported! Supported resolutions are: {}"};
inline const MessageRecord MSG_PRINCIPAL_POINT_OUTSIDE{3, 12202, "Calibration Error: The principal point {}x{} is outside of the image plane"};
inline const MessageRecord MSG_INVALID_FOCAL_LENGTH{3, 12203, "Calibration Error: The focal length {}x{} is invalid"};
// Distortion coefficients no real lens has (the reason goes before).
inline const MessageRecord MSG_INVALID_DISTORTION{3, 12205, "Calibration Error: The distortion coefficients are invalid"};
inline const MessageRecord MSG_CALIBRATION_NOT_SET{3, 12204, "Could not set camera calibration"};
inline const MessageRecord MSG_MAP_TARGET_RESOLUTION{3, 12301, "Configuration Error: Map targets only supports 640 x 480 input resolution"};
inline const MessageRecord MSG_MAP_RECORDING_ONE_IMAGE_TARGET{3, 12302, "Configuration Error: Map recording requires exactly one image target"};
inline const MessageRecord MSG_INVALID_MAP_TARGET_NAME{3, 12303, "Configuration Error: Target name for new map target is invalid. Allowed characters are: 'a-z', 'A-Z', '0-9', '_'. Maximum length: 26"};
inline const MessageRecord MSG_MAP_TARGET_FOLDER_MISSING{3, 12304, "Configuration Error: Folder to save map target does not exist"};
// The kind probe finds image, QR-code and CAD files first: a map saved
// beside them could never be loaded under its name.
inline const MessageRecord MSG_MAP_TARGET_NAME_TAKEN{3, 12305, "Configuration Error: \"{}\" in \"{}\" is already a target of another kind; a map target saved under that name could not be loaded. Choose another name"};
inline const MessageRecord MSG_TOO_MANY_MAP_TARGETS{3, 12311, "Configuration Error: Maximum amount of map targets is {}"};
// A CAD target loads, but its templates were trained for another camera.
inline const MessageRecord MSG_CAD_TRAINING_CAMERA{2, 12402, "Configuration Warning: {}"};
inline const MessageRecord MSG_CAD_NEEDS_OPENGL{3, 12401, "Configuration Error: CAD targets are tracked with OpenGL, but no OpenGL context could be made (is there a display?)"};
inline const MessageRecord MSG_FRAMEWORK_STARTED{1, 20000, "Tracking framework started"};
inline const MessageRecord MSG_NO_IMAGE_SOURCE{3, 21100, "No Image Source set. Please provide a RGB image as parameter or set a image source with TOOLS::activateImageSourceUSBCamera() or TOOLS::activateImageSourceFileSequence()"};
inline const MessageRecord MSG_EMPTY_IMAGE_GIVEN{3, 21200, "Cannot process given image. Received empty image"};
// Frames of another size than the calibration: scaled when only the scale
// differs (said once per size), refused when the aspect ratio differs.
inline const MessageRecord MSG_IMAGE_SIZE_MISMATCH{3, 21201, "Cannot process image of {}x{}: its aspect ratio differs from the calibration's {}x{}"};
inline const MessageRecord MSG_IMAGE_SCALED{2, 21202, "Images of {}x{} are scaled to the calibration size {}x{}"};
// stop() ended the background nodes for good.
inline const MessageRecord MSG_PROCESS_AFTER_STOP{3, 21300, "Cannot process image. Tracking framework was stopped: destroy the TrackingFramework and initialize a new one"};
// A process() that enters while another one runs (the pipeline serves one
// frame at a time).
inline const MessageRecord MSG_PROCESS_ALREADY_RUNNING{3, 21301, "Cannot process image. Another process() call is still running: call process() from one thread at a time"};
inline const MessageRecord MSG_TARGET_NAME_MISMATCH{3, 24000, "Mismatch: key target name {} does not match entity target name {}"};
inline const MessageRecord MSG_NEGATIVE_TARGET_DIMENSION{3, 24100, "One dimension of target {} is below zero"};
inline const MessageRecord MSG_CAD_NOT_ENABLED{3, 24500, "CAD Target tracking is not enabled"};
inline const MessageRecord MSG_INVALID_CAD_MODEL{3, 24501, "CAD model information is invalid"};
inline const MessageRecord MSG_MAP_SAVE_NOT_RUNNING{3, 25000, "Error: Could not save map target, Framework not running"};
inline const MessageRecord MSG_MAP_SAVE_NOT_RECORDING{3, 25001, "Error: Could not save any map target. Not recording"};
// Why a save while recording did not write, and where a save wrote.
inline const MessageRecord MSG_MAP_SAVE_NO_MAP{3, 25002, "Error: Could not save map target. No map recorded yet (the map starts when the image target is tracked)"};
inline const MessageRecord MSG_MAP_SAVE_UNCHANGED{2, 25003, "Map target not saved again: the map has not changed since it was saved to \"{}\""};
inline const MessageRecord MSG_MAP_SAVE_FAILED{3, 25004, "Error: Could not save map target to \"{}\": {}"};
inline const MessageRecord MSG_MAP_SAVED{1, 25005, "Map target saved to \"{}\""};
inline const MessageRecord MSG_NO_LAST_IMAGE{3, 26100, "Cannot provide last image. No image processed yet, or error while processing last image"};
inline const MessageRecord MSG_FRAMEWORK_STOPPED{1, 29000, "Tracking framework stopped"};
inline const MessageRecord MSG_IMAGE_SOURCE_FINISHED{2, 29001, "Received empty image from image source. Tracking finished"};
inline const MessageRecord MSG_LOADING_CALIBRATION_FILE{1, 41000, "Loading calibration file from \"{}\""};
inline const MessageRecord MSG_CALIBRATION_FILE_MISSING{3, 41001, "Cannot load camera calibration. File \"{}\" does not exist"};
inline const MessageRecord MSG_CALIBRATION_FILE_UNREADABLE{3, 41002, "Could not read calibration file \"{}\". Please check JSON format"};
// A calibration file that reads, but with a key not found or unusable (its
// default taken) or distortion coefficients past the five used.
inline const MessageRecord MSG_CALIBRATION_FILE_WARNING{2, 41003, "Calibration Warning: {}"};
inline const MessageRecord MSG_FILE_SEQUENCE_INIT_FAILED{3, 42100, "Could not initialize file sequence loader - internal error"};
inline const MessageRecord MSG_FILE_SEQUENCE_DIRECTORY_MISSING{3, 42101, "Setup of file sequence loader failed: Directory \"{}\" does not exist"};
inline const MessageRecord MSG_FILE_SEQUENCE_INITIALIZED{1, 42102, "File sequence loader successfully initialized"};
inline const MessageRecord MSG_FILE_SEQUENCE_NOT_INITIALIZED{3, 42103, "Cannot get next image. File sequence loader not initialized"};
inline const MessageRecord MSG_FILE_SEQUENCE_END{1, 42104, "End of file sequence reached"};
inline const MessageRecord MSG_IMAGE_LOAD_FAILED{3, 42105, "Failed to load image \"{}\". File might be corrupted"};
inline const MessageRecord MSG_FILE_SEQUENCE_NO_IMAGES{3, 42106, "Setup of file sequence loader failed: Directory \"{}\" holds no image files (.jpg, .jpeg, .png, .bmp or .pgm; sub-folders are not searched)"};
// Files of a played folder named as images but with an extension in mixed
// case; said once, when the folder is set up.
inline const MessageRecord MSG_FILE_SEQUENCE_FILES_PASSED_OVER{2, 42107, "File sequence: {}"};
inline const MessageRecord MSG_USB_CAMERA_INIT_FAILED{3, 42200, "Could not initialize USB camera - internal error"};
// The driver settled on another frame size than the calibration's.
inline const MessageRecord MSG_USB_CAMERA_SIZE_MISMATCH{3, 42201, "Could not initialize USB camera: it delivers {}x{} frames, the calibration is {}x{}"};
// No camera of that number, or none of the calibration's size: what the user
// must change (the camera number or the calibration).
inline const MessageRecord MSG_USB_CAMERA_NOT_FOUND{3, 42204, "Could not initialize USB camera: there is no camera {} ({} found)"};
inline const MessageRecord MSG_USB_CAMERA_NO_FORMAT{3, 42205, "Could not initialize USB camera: it offers no {}x{} capture format, the calibration's size (it offers {})"};
// A camera without permission or in use by another program is not listed:
// its device and the system's reason say why.
inline const MessageRecord MSG_USB_CAMERA_NOT_OPENED{3, 42206, "Could not initialize USB camera: there is no camera {} ({} found); video devices that could not be opened: {}"};
inline const MessageRecord MSG_USB_CAMERA_STREAM_FAILED{3, 42207, "Could not initialize USB camera {}: {}"};
inline const MessageRecord MSG_USB_CAMERA_INITIALIZED{1, 42202, "USB camera successfully initialized"};
inline const MessageRecord MSG_USB_CAMERA_RETRIEVE_FAILED{3, 42203, "Could not retrieve image from USB camera - internal error"};
inline const MessageRecord MSG_USB_CAMERA_AUTO_CONTROL_REJECTED{3, 42210, "Could not set USB camera auto control value. Image source already initialized."};
inline const MessageRecord MSG_RECORDING_STARTED{1, 45101, "Recording started"};
inline const MessageRecord MSG_RECORDING_STOPPED{1, 45102, "Recording stopped"};
inline const MessageRecord MSG_RECORDING_START_FAILED{3, 45103, "Recording could not be started. Unknown error."};
inline const MessageRecord MSG_RECORDING_ALREADY_ACTIVE{3, 45105, "Could not start recording. Recording is already active."};
inline const MessageRecord MSG_RECORDING_NOT_ACTIVE{3, 45106, "Could not stop recording. Recording is not active."};
inline const MessageRecord MSG_RECORDING_ROOT_CREATED{2, 45107, "Root folder does not exist, \"{}\" will be created."};
inline const MessageRecord MSG_RECORDING_INCOMPLETE{3, 45108, "Recording stopped, but {} could not be written to \"{}\": {}"};
// Why the call after it was refused: one line before that call's catalogue record.
inline const MessageRecord MSG_REFUSAL_REASON{3, 10004, "{}"};
// clang-format on

}  // namespace ZEBAPI
