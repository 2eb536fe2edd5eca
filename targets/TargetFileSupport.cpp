#include "targets/TargetFileSupport.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <cereal/details/helpers.hpp>
#include <fmt/format.h>

#include "targets/TargetFileNames.h"

namespace ZEBSDK::detail {
namespace {

constexpr std::uintmax_t kMaxMetadataBytes = 16u << 20;
constexpr int kMaxJsonDepth = 32;

int nestingDepth(const std::string& text) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') deepest = std::max(deepest, ++depth);
    else if (c == '}' || c == ']') --depth;
  }
  return deepest;
}

}  // namespace

std::string readMetadataText(const std::filesystem::path& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxMetadataBytes)
    throw cereal::Exception(fmt::format("{}: cannot be read or is too large", path.string()));
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw cereal::Exception(fmt::format("{}: cannot be read", path.string()));
  if (nestingDepth(text) > kMaxJsonDepth)
    throw cereal::Exception(fmt::format("{}: JSON nested too deeply", path.string()));
  return text;
}

void requireSafeStoredName(const std::string& name, const std::filesystem::path& path) {
  if (!isSafeTargetName(name))
    throw cereal::Exception(
        fmt::format("{}: the stored target name \"{}\" is not a valid name", path.string(), name));
}

bool prepareFolder(const std::filesystem::path& folder, bool& created) {
  std::error_code error;
  created = std::filesystem::create_directories(folder, error);
  return !error && std::filesystem::is_directory(folder, error);
}

void removeFolderIfCreated(const std::filesystem::path& folder, bool created) {
  std::error_code ignored;
  if (created) std::filesystem::remove(folder, ignored);  // only an empty folder goes
}

}  // namespace ZEBSDK::detail
