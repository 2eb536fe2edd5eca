/*
 * Wraps std::filesystem, std::regex and the C time functions, and builds the folder listings on
 * them. listFolders and listFiles both go through listEntries, which filters entries by kind first
 * and by pattern second. Patterns have to match the whole native path text, folder part included.
 */
#include "config/FileSystem.h"

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <optional>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace ZEBVision {

bool createDirectories(const fs::path& path) { return fs::create_directories(path); }

bool removeAll(const fs::path& path) { return fs::remove_all(path) > 0; }

bool isDirectory(const fs::path& path) { return fs::is_directory(path); }

bool isRegularFile(const fs::path& path) { return fs::is_regular_file(path); }

fs::path tempDirectoryPath() { return fs::temp_directory_path(); }

fs::path concatPath(const fs::path& path, const fs::path& tail) {
  fs::path result = path;
  result += tail;
  return result;
}

fs::path concatPath(const fs::path& path, const char* tail) {
  fs::path result = path;
  result += std::string(tail);  // std::string(nullptr) throws std::logic_error
  return result;
}

std::string timestampString() { return timestampString(std::time(nullptr)); }

std::string timestampString(std::time_t when) {
  std::tm local{};
  // localtime_r fills the caller's struct, so calls on several threads do not share the static
  // buffer std::localtime uses.
  localtime_r(&when, &local);
  std::ostringstream out;
  out << std::put_time(&local, "%Y%m%d_%H%M%S");
  return out.str();
}

bool matchesPattern(const fs::path& path, const std::string& pattern) {
  const std::regex re(pattern, std::regex::ECMAScript);
  return std::regex_match(path.native(), re);
}

void filterPaths(std::vector<fs::path>& paths, const std::string& pattern) {
  // Compiled once, before any path is tested, so an invalid pattern throws here even for an empty
  // list, unlike in listEntries.
  const std::regex re(pattern, std::regex::ECMAScript);
  std::erase_if(paths, [&](const fs::path& p) { return !std::regex_match(p.native(), re); });
}

namespace {

bool entryIsDirectory(const fs::directory_entry& entry) {
  // Cached type when it is known and not a link; else follow links.
  const fs::file_status cached = entry.symlink_status();
  if (cached.type() != fs::file_type::none && cached.type() != fs::file_type::unknown &&
      cached.type() != fs::file_type::symlink) {
    return cached.type() == fs::file_type::directory;
  }
  // Reached for links and unknown types; a link whose target is gone counts as no directory, so
  // listFiles returns it.
  return fs::is_directory(entry.path());
}

std::vector<fs::path> listEntries(const fs::path& folder, const std::string& pattern,
                                  bool wantDirectories) {
  std::vector<fs::path> result;
  if (!fs::is_directory(folder)) return result;
  // Compiled on the first entry tested, so an empty folder never rejects a pattern.
  std::optional<std::regex> re;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    // The kind is tested before the pattern, so a folder that holds only sub-folders never
    // compiles the pattern given to listFiles.
    if (entryIsDirectory(entry) != wantDirectories) continue;
    if (!pattern.empty()) {
      if (!re) re.emplace(pattern, std::regex::ECMAScript);
      if (!std::regex_match(entry.path().native(), *re)) continue;
    }
    result.push_back(entry.path());
  }
  return result;
}

}  // namespace

std::vector<fs::path> listFolders(const fs::path& folder, const std::string& pattern) {
  return listEntries(folder, pattern, true);
}

std::vector<fs::path> listFiles(const fs::path& folder, const std::string& pattern, bool sort) {
  std::vector<fs::path> result = listEntries(folder, pattern, false);
  // Directory iteration has no defined order, so callers who depend on one need `sort`; names
  // compare as text, with frame_10.png before frame_2.png.
  if (sort) std::sort(result.begin(), result.end());
  return result;
}

}  // namespace ZEBVision
