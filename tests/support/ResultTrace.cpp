// Prints every public result of every frame of an image folder, at full
// precision, for comparing two builds of the library frame by frame:
//   zeb_result_trace <target folder> <name[,name...]> <image folder> <calibration.json> <frames>
// The folder is played in a loop until <frames> frames went through. The
// pipeline is built again with the detector on the caller's thread, so that
// the output does not follow the machine's timing; with the random device
// fixed (FixedRandomDevice) and OMP_THREAD_LIMIT=1 two runs print the same.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "QUORVIX.h"
#include "ZEBAPI/Private/FrameworkSettings.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: %s <target folder> <names> <image folder> <calibration.json> <frames>\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> names;
  std::stringstream list(argv[2]);
  for (std::string name; std::getline(list, name, ',');) names.push_back(name);
  const int frames = std::atoi(argv[5]);

  QUORVIX::CameraCalibration calibration;
  if (!QUORVIX::TOOLS::readCalibrationFile(argv[4], calibration)) return 1;
  QUORVIX::TrackingFramework framework;
  if (!framework.setCameraCalibration(calibration) || !framework.setTargetDataPath(argv[1]) ||
      !framework.setTargetNames(names) || !framework.initialize())
    return 1;
  auto& settings = ZEBAPI::FrameworkSettings::instance();
  settings.configuration.detectThreadedMode.current = false;
  if (!settings.framework()->initialize()) return 1;
  if (!QUORVIX::TOOLS::activateImageSourceFileSequence(argv[3], true)) return 1;

  for (int frame = 0; frame < frames && framework.process(); ++frame) {
    const auto results = framework.getTrackingResult();
    const std::map<std::string, QUORVIX::ObjectTrackResult> sorted(results.begin(), results.end());
    for (const auto& [name, r] : sorted) {
      std::printf("%d %s type %d status %d frame %lld t", frame, name.c_str(), r.targetType,
                  r.status, static_cast<long long>(r.frameId));
      for (double v : r.translation) std::printf(" %.17g", v);
      std::printf(" R");
      for (const auto& row : r.rotation)
        for (double v : row) std::printf(" %.17g", v);
      std::printf("\n");
    }
  }
  framework.stop();
  return 0;
}
