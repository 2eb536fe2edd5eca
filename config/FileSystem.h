#pragma once
// File-system and time helpers of the vision layer.
//
// Errors other than absence (permissions, a file where a folder should be)
// propagate as std::filesystem::filesystem_error; a missing path is no error.
// Invalid patterns propagate std::regex_error. No function keeps state.

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace ZEBVision {

// True when a directory was created, false when it already existed.
bool createDirectories(const std::filesystem::path& path);
// True when at least one entry was removed.
bool removeAll(const std::filesystem::path& path);
bool isDirectory(const std::filesystem::path& path);
bool isRegularFile(const std::filesystem::path& path);
std::filesystem::path tempDirectoryPath();

// Appends the second argument's text with no separator ("MORVA_" + name).
std::filesystem::path concatPath(const std::filesystem::path& path,
                                 const std::filesystem::path& tail);
// Throws std::logic_error for a null text.
std::filesystem::path concatPath(const std::filesystem::path& path, const char* tail);

// Local time as "%Y%m%d_%H%M%S" (fifteen characters): now, or at `when`.
std::string timestampString();
std::string timestampString(std::time_t when);

// Whole-path ECMAScript match.
bool matchesPattern(const std::filesystem::path& path, const std::string& pattern);
// Keeps the matching paths in order; an empty pattern matches only empty paths.
void filterPaths(std::vector<std::filesystem::path>& paths, const std::string& pattern);
// Listings join the folder and the entry name before matching, so a pattern
// must allow for the folder part. An invalid pattern throws on the first entry.
// Sub-folders (links to folders included); an empty pattern keeps all.
std::vector<std::filesystem::path> listFolders(const std::filesystem::path& folder,
                                               const std::string& pattern);
// Every entry that is not a folder; sorted by path ordering when `sort`.
std::vector<std::filesystem::path> listFiles(const std::filesystem::path& folder,
                                             const std::string& pattern, bool sort);

}  // namespace ZEBVision
