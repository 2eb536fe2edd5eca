/*
 * Builds the folder and file names of a recording and writes its frame list and calibration. Both
 * writers work the same way: clear errno, open the file, write the text, then let closeOrRemove
 * decide the result. A caller can therefore read errno after a false result to learn the reason.
 */
#include "recording/RecorderFiles.h"

#include <cerrno>
#include <fstream>
#include <system_error>

#include "config/Format.h"

namespace ZEBSDK {

std::filesystem::path recordFolderPath(const std::filesystem::path& outputFolder,
                                       const std::string& timestamp, std::uint32_t number) {
  return outputFolder / ("Record_" + timestamp + "_" + std::to_string(number));
}

std::filesystem::path resolutionFolder(const std::filesystem::path& recordFolder,
                                       std::int32_t width, std::int32_t height) {
  // Both sides must match: 480x640 and 1280x960 fall through to the record folder itself.
  if (width == 640 && height == 480) return recordFolder / "640_480";
  if (width == 640 && height == 360) return recordFolder / "P360";
  if (width == 1280 && height == 720) return recordFolder / "1280_720";
  if (width == 1920 && height == 1080) return recordFolder / "1920_1080";
  return recordFolder;
}

std::string frameFileName(std::uint64_t number, const std::string& extension) {
  // Six is a minimum width: 42 gives "000042", while 1000000 keeps its seven digits.
  return fmt::format("{:06d}{}", number, extension);
}

namespace {

// Closes a written file; removes it when the data did not all reach it,
// keeping errno for the caller.
bool closeOrRemove(std::ofstream& out, const std::filesystem::path& path) {
  // Closing writes out what is still buffered, so a full disk may show up only here; the check has
  // to follow it.
  out.close();
  if (!out.fail()) return true;
  // Removing the file may change errno, so the reason for the failed write is saved first.
  const int error = errno;
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  errno = error;
  return false;
}

}  // namespace

bool writeCsvFile(const std::filesystem::path& folder, std::deque<RecorderCsvEntry>& entries) {
  if (entries.empty()) return true;
  const std::filesystem::path path = folder / "data.csv";
  // Keeps an older error from being taken for the reason of this write.
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) return false;
  while (!entries.empty()) {
    const RecorderCsvEntry& e = entries.front();
    out << e.fileName.string() << ',' << e.timestamp << ',' << e.translation[0] << ','
        << e.translation[1] << ',' << e.translation[2] << ',' << e.rotation[0] << ','
        << e.rotation[1] << ',' << e.rotation[2] << ',' << e.rotation[3] << '\n';
    out.flush();
    // Ends the life of the entry that e refers to, so it comes last.
    entries.pop_front();
  }
  return closeOrRemove(out, path);
}

std::string calibrationText(const RecorderCamera& camera) {
  const auto& d = camera.distortion.coefficients;
  // Doubled braces print as one. {:f} writes six decimals: 910.5 becomes 910.500000, and digits
  // beyond the sixth are rounded away.
  return fmt::format(
      "{{\n"
      "  \"Intrinsic\": {{\n"
      "    \"Resolution\" : [ {:d}, {:d} ],\n"
      "    \"FocalLength\" : [ {:f}, {:f} ],\n"
      "    \"PrincipalPoint\" : [ {:f}, {:f} ],\n"
      "    \"Distortion\" : [ {:f}, {:f}, {:f}, {:f}, {:f} ]\n"
      "  }}\n"
      "}}",
      camera.width, camera.height, camera.focal.x(), camera.focal.y(), camera.principalPoint.x(),
      camera.principalPoint.y(), d[0], d[1], d[2], d[3], d[4]);
}

bool writeCalibrationFile(const RecorderCamera& camera, const std::filesystem::path& folder,
                          const std::string& fileName) {
  const std::filesystem::path path = folder / fileName;
  errno = 0;
  std::ofstream out(path, std::ios::out | std::ios::trunc);
  if (!out) return false;
  out << calibrationText(camera);
  return closeOrRemove(out, path);
}

}  // namespace ZEBSDK
