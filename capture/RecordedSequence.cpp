#include "capture/RecordedSequence.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "config/FileSystem.h"

namespace QUORVIX {
namespace TOOLS {

namespace {
const char* const kImagePattern = R"(.+\.(?:jpg|JPG|jpeg|JPEG|png|PNG|bmp|BMP|pgm|PGM)$)";
const char* const kAnyCasePattern =
    R"(.+\.(?:[jJ][pP][gG]|[jJ][pP][eE][gG]|[pP][nN][gG]|[bB][mM][pP]|[pP][gG][mM])$)";
}  // namespace

bool RecordedSequence::reloadSequence() {
  entries.clear();
  passedOver.clear();
  position = 0;
  std::vector<std::filesystem::path> all, files;
  try {
    all = ZEBVision::listFiles(directory, kAnyCasePattern, true);
    files = all;
    ZEBVision::filterPaths(files, kImagePattern);
  } catch (...) {
    return false;  // a folder that cannot be read plays nothing
  }
  std::vector<std::filesystem::path> mixedCase;
  std::set_difference(all.begin(), all.end(), files.begin(), files.end(),
                      std::back_inserter(mixedCase));
  // Regular files only (links to them included): reading a named pipe or a
  // device would wait for a writer that never comes.
  auto regular = [](const std::filesystem::path& file) {
    std::error_code error;
    return std::filesystem::is_regular_file(file, error);
  };
  entries.reserve(files.size());
  for (auto& file : files)
    if (regular(file)) entries.push_back(SequenceEntry{std::move(file)});
  for (auto& file : mixedCase)
    if (regular(file)) passedOver.push_back(std::move(file));
  return !entries.empty();
}

}  // namespace TOOLS
}  // namespace QUORVIX
