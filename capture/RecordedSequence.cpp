#include "capture/RecordedSequence.h"

#include <filesystem>
#include <system_error>

#include "config/FileSystem.h"

namespace QUORVIX {
namespace TOOLS {

namespace {
const char* const kImagePattern = R"(.+\.(?:jpg|JPG|jpeg|JPEG|png|PNG|bmp|BMP|pgm|PGM)$)";
}  // namespace

bool RecordedSequence::reloadSequence() {
  entries.clear();
  position = 0;
  std::vector<std::filesystem::path> files;
  try {
    files = ZEBVision::listFiles(directory, kImagePattern, true);
  } catch (...) {
    return false;  // a folder that cannot be read plays nothing
  }
  entries.reserve(files.size());
  // Regular files only (links to them included): reading a named pipe or a
  // device would wait for a writer that never comes.
  for (auto& file : files) {
    std::error_code error;
    if (std::filesystem::is_regular_file(file, error))
      entries.push_back(SequenceEntry{std::move(file)});
  }
  return !entries.empty();
}

}  // namespace TOOLS
}  // namespace QUORVIX
