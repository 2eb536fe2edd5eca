#pragma once
// A private folder of a fuzz process for the files its inputs become, named
// by `prefix` and the process id; removed at exit.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace zebfuzz {

template <const char* Prefix>
const std::filesystem::path& processFolder() {
  static const std::filesystem::path path = [] {
    const auto p = std::filesystem::temp_directory_path() / (Prefix + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    std::atexit([] { std::filesystem::remove_all(processFolder<Prefix>()); });
    return p;
  }();
  return path;
}

}  // namespace zebfuzz
