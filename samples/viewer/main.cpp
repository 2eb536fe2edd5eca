// MORVA-Native: runs libZEBAPI on a USB camera or a recorded image sequence
// at a fixed frame rate and shows every processed image with the tracked
// targets. Everything it prints goes to standard output.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "QUORVIX.h"
#include "RenderingEngine.h"

namespace {

constexpr int kKeyS = 83;

void printUsage() {
  std::cout
      << "Usage:\n"
      << "    MORVA-Native.exe [targetDataPath] [targetNames] [imageSource] [cameraID | "
         "fileSequencePath] "
         "[cameraCalibrationPath] [fps] [feature] [feature arguments]\n\n"
      << "Parameters:\n"
      << "    targetDataPath                 Folder containing the target files\n"
      << "    targetNames                    List of Target names without \"MORVA_\" prefix, "
         "separated with "
         "\"#\"\n"
      << "    imageSource                    Define 'camera' or 'fileSequence' as an image source\n"
      << "    cameraID | fileSequencePath    USB camera ID as integer (starting with 0) or path to "
         "file "
         "sequence\n"
      << "    cameraCalibrationPath          Camera calibration JSON\n"
      << "    fps                            Frames per second\n"
      << "    feature                        Optional! Enable one of the following features:\n"
      << "     - 'mapRecording'              Enable Map recording mode:\n"
      << "                                     - will save recorded target in targetDataPath\n"
      << "                                     - requires an ImageTarget for initialization\n"
      << "                                     - requires additional parameter for the name of the "
         "recorded "
         "MAP target\n"
      << "\nExample:\n"
      << "    MORVA-Native.exe ..\\targets\\ ZEBIMG_000#ZEBQR_000 camera 0  ..\\calibration.json "
         "60\n\n"
      << std::flush;
}

void say(const std::string& text) { std::cout << text << std::endl; }

// Every "#" ends a name; a trailing remainder is a name when not empty.
std::vector<std::string> splitTargetNames(const std::string& joined) {
  std::vector<std::string> names;
  std::string current;
  for (const char c : joined) {
    if (c == '#') {
      names.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) names.push_back(current);
  return names;
}

// Decimal like std::stoi: leading blanks and a sign, stops at the first
// non-digit; false when there is no number or it does not fit 32 bits.
bool toInt(const std::string& text, std::int32_t& value) {
  try {
    value = std::stoi(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void logCallback(const std::string& line, QUORVIX::LOG::LogLevel /*level*/) {
  std::cout << line << std::endl;
}

// Sleeps until `remaining` nanoseconds have passed, also across signals.
void sleepFor(std::int64_t remaining) {
  timespec request{static_cast<time_t>(remaining / 1000000000),
                   static_cast<long>(remaining % 1000000000)};
  timespec left{};
  while (nanosleep(&request, &left) == -1 && errno == EINTR) request = left;
}

// The pace follows a monotonic clock: a wall clock set back during a pass
// (by hand, or by a time service) would make the pause as long as the step.
std::int64_t nowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  say("\nQUORVIX Morva - Sample\n");
  const int count = argc - 1;
  if (count < 6 || count > 8) {
    printUsage();
    return -1;
  }
  const std::vector<std::string> args(argv + 1, argv + argc);

  const std::string& targetDataPath = args[0];
  const std::vector<std::string> targetNames = splitTargetNames(args[1]);
  const std::string& imageSource = args[2];
  const bool useCamera = imageSource == "camera";
  std::int32_t cameraId = 0;
  std::string fileSequencePath;
  if (useCamera) {
    if (!toInt(args[3], cameraId)) {
      printUsage();
      return -1;
    }
  } else if (imageSource == "fileSequence") {
    fileSequencePath = args[3];
  } else {
    say("ERROR: Image Source '" + imageSource + "' does not equal 'camera' or 'fileSequence'");
    return -1;
  }
  const std::string& calibrationPath = args[4];
  std::int32_t fps = 0;
  if (!toInt(args[5], fps) || fps <= 0) {
    printUsage();
    return -1;
  }
  std::string mapTargetName;
  const bool mapRecording = count >= 7;
  if (mapRecording) {
    if (args[6] != "mapRecording") {
      say("Error: Argument " + args[6] + "could not be interpreted");
      return -1;
    }
    if (count < 8) {
      say("Error: Additional argument for name of map target is missing");
      return -1;
    }
    mapTargetName = args[7];
  }

  QUORVIX::LOG::registerLogCallbackFunction(logCallback);
  QUORVIX::CameraCalibration calibration;
  // Tracking on with the default camera model when the file is missing or
  // unreadable (a mistyped path) would give poses of the wrong scale.
  if (!QUORVIX::TOOLS::readCalibrationFile(calibrationPath, calibration)) {
    say("Error: Could not read the camera calibration. Aborting.");
    return -1;
  }

  QUORVIX::TrackingFramework framework;
  framework.setCameraCalibration(calibration);
  framework.setTargetDataPath(targetDataPath);
  framework.setTargetNames(targetNames);
  if (mapRecording) framework.enableMapTargetGeneration(true, mapTargetName, targetDataPath);
  if (!framework.initialize()) {
    say("Error: Could not initialize framework. Aborting.");
    return -1;
  }

  const bool activated =
      useCamera ? QUORVIX::TOOLS::activateImageSourceUSBCamera(cameraId)
                : QUORVIX::TOOLS::activateImageSourceFileSequence(fileSequencePath, false);
  if (!activated) {
    say("Error: Could not activate the image source. Aborting.");
    return -1;
  }

  RenderingEngine engine(static_cast<unsigned>(calibration.width),
                         static_cast<unsigned>(calibration.height));
  if (!engine.hasWindow() || !engine.isReady()) {
    say("Error: Could not create the window. Aborting.");
    return -1;
  }
  engine.calibration = calibration;

  std::vector<std::string> mapTargets;
  for (const auto& [name, info] : framework.getTargetInformation()) {
    if (info.targetType == 3) {
      engine.addTarget(name, framework.getCADModel());
    } else if (info.targetType == 4) {
      mapTargets.push_back(name);
      engine.updateMapPointsIfNeeded(framework.getMapVersion(name), framework.getMapPoints(name),
                                     name);
    } else {
      engine.addTarget(name, info);
    }
  }
  if (mapRecording) {
    mapTargets.push_back(mapTargetName);
    engine.updateMapPointsIfNeeded(framework.getMapVersion(mapTargetName),
                                   framework.getMapPoints(mapTargetName), mapTargetName);
    say("Map recording is active. It will start as soon as " +
        (targetNames.empty() ? "" : targetNames.front()) +
        " is detected. Press S to save the target data file in " + targetDataPath);
  }

  const std::int64_t period =
      static_cast<std::int64_t>(1e9 / static_cast<double>(static_cast<std::uint32_t>(fps)));
  bool processed = true;
  // The frame on screen: a pass without a new frame (the end of the
  // sequence) shows the last one again instead of asking for an image that
  // is no longer there.
  QUORVIX::Image<3> image;
  while (!engine.shouldClose() && processed) {
    const std::int64_t start = nowNanoseconds();
    processed = framework.process();
    const auto results = framework.getTrackingResult();
    for (const std::string& name : mapTargets) {
      const auto stored = engine.mapVersions.find(name);
      const std::uint64_t known = stored == engine.mapVersions.end() ? 0 : stored->second;
      if (framework.getMapVersion(name) > known)
        engine.updateMapPointsIfNeeded(framework.getMapVersion(name), framework.getMapPoints(name),
                                       name);
    }
    if (processed) image = framework.getLastProcessedImage();
    engine.render(image, results);
    // Every press saves once, however long S is held.
    if (RenderingEngine::takeKeyPress(kKeyS) && mapRecording) {
      if (framework.saveMapTarget())
        say("Map target '" + mapTargetName + "' successfully saved to " + targetDataPath);
      else
        say("A problem occurred while saving the new map target");
    }
    const std::int64_t remaining = start + period - nowNanoseconds();
    if (remaining > 0) sleepFor(remaining);
  }
  framework.stop();
  return 0;
}
