// libFuzzer target for the camera calibration file reader: any file either
// reads (and then fills the camera consistently) or fails with the camera
// untouched and a reason; nothing throws.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture/CalibrationFile.h"
#include "config/Logger.h"

namespace {

// The file each input is written to, removed when the fuzzer exits.
struct InputFile {
  InputFile()
      : path(std::filesystem::temp_directory_path() /
             ("zeb_calibration_fuzz_" + std::to_string(getpid()) + ".json")) {}
  ~InputFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const InputFile input;
  const std::filesystem::path& path = input.path;
  static const bool quiet = [] {
    ZEBVision::threadLogger("ZEBVision")->set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QUORVIX::ImageSource::CameraModel camera;
  camera.width = -12345;
  bool read = false;
  std::string reason;
  try {
    read = QUORVIX::TOOLS::loadCameraFromCalibrationFile(path, camera, reason);
  } catch (...) {
    std::abort();
  }
  if (!read && (camera.width != -12345 || reason.empty())) std::abort();
  if (read && !reason.empty()) std::abort();
  if (read && (camera.K(0, 0) != camera.focal.x() || camera.K(1, 2) != camera.principalPoint.y()))
    std::abort();
  return 0;
}
