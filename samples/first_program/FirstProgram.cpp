// A first program with libZEBAPI: follows one image target over a folder of
// recorded frames and prints where the camera sees it.
//
//   first_program <target data folder> <target name> <image folder> <calibration.json>
//   first_program samples/viewer/sample/targets astronaut \
//       samples/viewer/sample/sequence samples/viewer/sample/calibration.json
//
// What to know:
// - Target names come without the "MORVA_" prefix of their folders: the
//   folder <target data folder>/MORVA_astronaut holds the target "astronaut".
// - Frames come either from an image source that the library opens (a
//   folder of images, as here, or a USB camera with
//   TOOLS::activateImageSourceUSBCamera), each taken by process() without
//   argument; or from your own code: process(Image<3>) for RGB rows,
//   process(Image<4>) for RGBA (alpha is dropped), rows packed or `stride`
//   bytes apart. Frames should have the
//   calibration's size; frames of the same aspect ratio are scaled to it
//   (with a warning), frames of another shape are refused.
// - Detection runs in the background: the first frames of a sequence are
//   usually reported with status 0 (not tracked) until the target is found.
//   A folder of frames is delivered as fast as the loop asks for them, so it
//   is played here at the rate it was recorded (30 per second), as a camera
//   delivers frames: fed faster, the tracked motion between two frames grows
//   and detection lags further behind.
// - Poses are in metres. An image target's origin is the centre of the
//   picture; its x axis points to the picture's right edge, y to its top edge
//   and z out of the picture, towards whoever looks at it. The camera's frame
//   has x to the right, y up and z backwards (the camera looks along -z). A
//   picture seen straight on, 0.5 m in front of the camera, is reported with
//   translation (0, 0, -0.5) and the identity rotation.
// - A failed call returns false (or an empty value) and logs one line through
//   the log callback; no call throws.
// - stop() ends tracking for good: to track again, destroy the
//   TrackingFramework and initialize a new one.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "QUORVIX.h"

namespace {

// Called on the thread that made the failing call; the line ends with '\n'.
void printProblems(const std::string& line, QUORVIX::LOG::LogLevel level) {
  if (level != QUORVIX::LOG::INFO) std::fputs(line.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr,
                 "usage: %s <target data folder> <target name> <image folder> <calibration.json>\n",
                 argv[0]);
    return 2;
  }
  const std::string targetName = argv[2];
  QUORVIX::LOG::registerLogCallbackFunction(printProblems);

  QUORVIX::CameraCalibration calibration;
  if (!QUORVIX::TOOLS::readCalibrationFile(argv[4], calibration)) return 1;

  QUORVIX::TrackingFramework framework;
  if (!framework.setCameraCalibration(calibration) || !framework.setTargetDataPath(argv[1]) ||
      !framework.setTargetNames({targetName}) || !framework.initialize())
    return 1;
  // Sources are activated after initialize, which drops any earlier one.
  if (!QUORVIX::TOOLS::activateImageSourceFileSequence(argv[3], false)) return 1;

  int frames = 0, tracked = 0;
  const auto period = std::chrono::microseconds(33333);
  auto next = std::chrono::steady_clock::now();
  while (framework.process()) {  // false at the end of the sequence
    ++frames;
    next += period;
    std::this_thread::sleep_until(next);
    const auto results = framework.getTrackingResult();  // every configured target
    const auto found = results.find(targetName);
    if (found == results.end() || found->second.status == 0) {
      std::printf("frame %d: %s not tracked\n", frames, targetName.c_str());
      continue;
    }
    ++tracked;
    const double* t = found->second.translation;  // the target's centre, in metres
    const double distance = std::sqrt(t[0] * t[0] + t[1] * t[1] + t[2] * t[2]);
    // The target's z axis in camera coordinates: the third column of the
    // row-major rotation; (0, 0, 1) when the picture faces the camera.
    const auto& R = found->second.rotation;
    std::printf(
        "frame %d: %s tracked at (%.3f, %.3f, %.3f) m, %.3f m away, facing (%.2f, %.2f, %.2f)\n",
        frames, targetName.c_str(), t[0], t[1], t[2], distance, R[0][2], R[1][2], R[2][2]);
  }
  framework.stop();
  std::printf("%s tracked in %d of %d frames\n", targetName.c_str(), tracked, frames);
  return 0;
}
