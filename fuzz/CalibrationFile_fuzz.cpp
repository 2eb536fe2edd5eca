// libFuzzer target for the camera calibration file readers: any file either
// reads (and then fills the camera consistently) or fails with the camera
// untouched and a reason; nothing throws. A file that the library's reader
// (readCalibrationFile) accepts holds only numbers in their range: finite,
// a supported size, the principal point inside the image, the focal lengths
// of a real lens, and a lens that, over the points of the image within half
// its short side of the principal point, keeps every point within 1/4 to 4
// times its distance from the centre (checked here through the camera model
// itself).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ZEBAPI/Public/Records.h"
#include "ZEBAPI/Public/Tools.h"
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

using Camera = QUORVIX::ImageSource::CameraModel;

bool supportedSize(int w, int h) {
  return (w == 640 && (h == 360 || h == 480)) || (w == 1280 && (h == 720 || h == 960));
}

// The distance ratios of ideal points along 16 rays, out to where their
// picture leaves the part judged (within half the short side of the principal
// point and inside the image): halvings down to 2^-50 of the walk's reach,
// then 64 even steps. A little slack at the bounds, where the two
// computations may round apart.
bool lensKeepsItsScale(const Camera& camera, double cx, double cy) {
  const double radius = 0.5 * std::min(camera.width, camera.height);
  const double fx = camera.focal.x(), fy = camera.focal.y();
  const double reach = 4.0 * radius / std::min(fx, fy);
  constexpr double kSlack = 1e-6;
  const double margin = radius * kSlack;
  auto judged = [&](double dx, double dy) {
    const double x = cx + dx, y = cy + dy;
    return std::hypot(dx, dy) < radius - margin && x > margin && x < camera.width - margin &&
           y > margin && y < camera.height - margin;
  };
  for (int j = 0; j < 16; ++j) {
    const double angle = 2.0 * 3.14159265358979323846 * j / 16;
    for (int i = -50; i <= 64; ++i) {
      if (i == 0) continue;
      const double r = i > 0 ? reach * i / 64 : std::ldexp(reach / 64, i);
      const double x = r * std::cos(angle), y = r * std::sin(angle);
      const auto d = camera.distort(x, y);
      if (!judged(d.x() * fx, d.y() * fy)) break;
      const double scale = std::hypot(d.x(), d.y()) / r;
      if (!(scale <= 4.0 * (1.0 + kSlack) && scale >= 0.25 * (1.0 - kSlack))) return false;
    }
  }
  return true;
}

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
  Camera camera;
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

  // The library's reader: the file read as above, then its numbers checked.
  QUORVIX::CameraCalibration c;
  c.fx = -1.0;
  if (!QUORVIX::TOOLS::readCalibrationFile(path.string(), c)) {
    if (c.fx != -1.0) std::abort();  // a refused file leaves the record alone
    return 0;
  }
  if (!read || c.width != camera.width || c.height != camera.height || c.fx != camera.focal.x() ||
      c.fy != camera.focal.y() || c.cx != camera.principalPoint.x() ||
      c.cy != camera.principalPoint.y())
    std::abort();
  for (int i = 0; i < 5; ++i)
    if (!std::isfinite(c.distortion[i]) || c.distortion[i] != camera.distortion.coefficients[i])
      std::abort();
  if (!supportedSize(c.width, c.height)) std::abort();
  if (!(c.cx > 0.0 && c.cx < c.width && c.cy > 0.0 && c.cy < c.height)) std::abort();
  if (!(c.fx >= 0.25 * c.width && c.fx <= 6.0 * c.width && c.fy >= 0.5 * c.fx &&
        c.fy <= 2.0 * c.fx))
    std::abort();
  if (!lensKeepsItsScale(camera, c.cx, c.cy)) std::abort();
  return 0;
}
