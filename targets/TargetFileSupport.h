#pragma once
// Helpers shared by the target-file readers and writers.

#include <filesystem>
#include <string>

namespace ZEBSDK::detail {

// The text of a JSON metadata file. Throws cereal::Exception when the file
// cannot be read, is larger than 16 MiB or nests deeper than 32 levels (the
// JSON parser recurses once per level).
std::string readMetadataText(const std::filesystem::path& path);

// Throws cereal::Exception unless `name`, read from `path`, is a name that
// may stand in a target folder's name.
void requireSafeStoredName(const std::string& name, const std::filesystem::path& path);

// Creates `folder` with its parents; true when it exists afterwards.
// `created` tells whether this call made it. Nothing throws.
bool prepareFolder(const std::filesystem::path& folder, bool& created);

// Removes `folder` when this save created it and it is still empty.
void removeFolderIfCreated(const std::filesystem::path& folder, bool created);

}  // namespace ZEBSDK::detail
