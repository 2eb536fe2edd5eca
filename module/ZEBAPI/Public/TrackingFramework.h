#pragma once
// The tracking library's front.
//
// TrackingFramework has no state of its own: every object acts on one
// process-wide state, so several objects may exist and all see the same
// settings, framework and results. Destroying any of them resets that state
// to its defaults (the framework, the image source and the settings are
// dropped) and empties the log history; the log callback stays.
//
// Expected order: setCameraCalibration, setTargetDataPath, setTargetNames
// (and enableMapTargetGeneration to record a map target) -> initialize ->
// activate an image source or pass images -> process per frame with the
// getters -> stop -> destroy.
//
// No call throws. Failures return false, an empty value or 0 and log one
// message (see Log.h). Drive the library from one thread; only
// getLastProcessedImage may be called from another thread while process runs.
// A process call that enters while another one runs is refused (false, one
// error line) rather than run beside it.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "Export.h"
#include "Records.h"

namespace QUORVIX {

class QUORVIX_API TrackingFramework {
 public:
  TrackingFramework();
  ~TrackingFramework();

  std::string getVersion() const;
  std::string getSupportedTargetVersion() const;

  // Checked at once (supported resolution, principal point inside the image,
  // focal lengths and distortion of a real lens); used by the next
  // initialize. A refused calibration leaves the one set before.
  bool setCameraCalibration(const CameraCalibration& calibration);
  // The running camera model; the default calibration before initialize.
  CameraCalibration getCameraCalibration();
  bool setTargetNames(const std::vector<std::string>& names);
  // Must name an existing directory that holds one "MORVA_<name>" folder per
  // target.
  bool setTargetDataPath(const std::string& path);
  bool setTargetInformation(const std::unordered_map<std::string, TargetInformation>& information);
  // Only before the first frame. The name (letters, digits, '_', at most 26
  // characters) and the folder are checked by initialize, which refuses the
  // name of an image, QR-code or CAD target in that folder.
  bool enableMapTargetGeneration(bool enable, const std::string& name, const std::string& folder);
  // Writes the map being recorded into <folder>/MORVA_<name> when it changed
  // since its last save, and logs where. Possible from the first frame until
  // the framework is destroyed, also after stop() and after the end of the
  // image source. Every failure logs why: no frame yet, not recording, no
  // map yet, nothing changed, or the system's reason the files could not be
  // written (the files saved before stay as they were).
  bool saveMapTarget();

  // Checks the settings, loads the targets and builds the pipeline. Drops an
  // image source activated before. Fails when already initialised.
  bool initialize();
  // Frames of another size than the calibration are scaled to it when their
  // aspect ratio is the calibration's (a warning once per size), and refused
  // otherwise. After stop() every process call fails: stopped tracking does
  // not restart.
  // One frame from the active image source; false at its end (state 3).
  bool process();
  // One frame given by the caller (RGB).
  bool process(const Image<3>& image);
  // One frame given by the caller (RGBA; alpha is dropped).
  bool process(const Image<4>& image);

  // Every configured target, tracked or not (status 0); while a map target
  // is recorded, the map as well.
  std::unordered_map<std::string, ObjectTrackResult> getTrackingResult() const;
  // At most maxCount tracked targets.
  std::vector<ObjectTrackResult> getConcurrentTrackingResult(unsigned char maxCount) const;
  std::unordered_map<std::string, TargetInformation> getTargetInformation() const;
  CADModel getCADModel() const;
  // Map points (every tenth by identifier) of the named map target, of the
  // first target name when empty, or of the map being recorded.
  std::vector<Vec3<double>> getMapPoints(const std::string& name) const;
  std::uint64_t getMapVersion(const std::string& name) const;
  // A copy of the last processed frame; may be called from another thread
  // than process.
  Image<3> getLastProcessedImage() const;
  // 0 idle (no initialised framework or no frame yet), 1 running,
  // 3 stopped or finished.
  std::int32_t getFrameworkState() const;
  // Stops the background work for good; results and a recorded map stay
  // readable and saveable until the framework is destroyed.
  void stop();
};

}  // namespace QUORVIX
