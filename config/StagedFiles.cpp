/*
 * Keeps pairs of temporary and final paths, which commit() checks as a whole before renaming them
 * in staging order, emptying each temporary path it has renamed so that discard() removes only the
 * rest.
 */
#include "config/StagedFiles.h"

namespace ZEBVision {

std::filesystem::path StagedFiles::stage(const std::filesystem::path& finalPath) {
  std::filesystem::path temp = finalPath;
  temp += ".part";
  mFiles.emplace_back(temp, finalPath);
  return temp;
}

bool StagedFiles::commit(std::string* failure) {
  // `path` may refer into mFiles, so the message is built before discard() clears the list.
  const auto fail = [&](const std::filesystem::path& path, const std::string& why) {
    if (failure != nullptr) *failure = path.string() + ": " + why;
    discard();
    return false;
  };
  std::error_code error;
  // Something other than a file in the way would fail its rename half-way
  // through the set: refuse before renaming anything.
  for (const auto& [temp, final] : mFiles) {
    // The link itself is examined, not its target, so a link to a regular file is refused too.
    const auto status = std::filesystem::symlink_status(final, error);
    if (!error && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
      return fail(final, "something other than a file is in the way");
    if (!std::filesystem::is_regular_file(temp, error)) return fail(temp, "was not written");
  }
  for (auto& [temp, final] : mFiles) {
    std::filesystem::rename(temp, final, error);
    if (error) return fail(final, error.message());
    temp.clear();
  }
  mFiles.clear();
  return true;
}

void StagedFiles::discard() {
  std::error_code ignored;
  for (const auto& [temp, final] : mFiles)
    if (!temp.empty()) std::filesystem::remove(temp, ignored);
  mFiles.clear();
}

}  // namespace ZEBVision
