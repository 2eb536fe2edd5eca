#pragma once
// A whole file as bytes, read or written in one call; shared by the tests and
// the fuzz targets. A file that cannot be read reads as empty.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zebtest {

inline std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void writeAll(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace zebtest
