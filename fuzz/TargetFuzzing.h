#pragma once
// Shared by the target-file fuzz targets: a private folder holding one valid
// target, whose files an input replaces one at a time, and the run of one
// input through the target manager.
//
// An input is a selector byte (which file, modulo the file count) followed
// by that file's new content. With ZEB_FUZZ_WRITE_SEEDS=<folder> set, the
// first input writes one seed per file (the valid file behind its selector)
// into that folder, and the fuzz target its own damaged seeds (addSeed).
// Every fuzz target checks each target it loads: a reader must refuse any
// number that no working target holds (abort() marks one that got through).

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"
#include "tests/support/FileBytes.h"

namespace zebfuzz {

using zebtest::readAll;
using zebtest::writeAll;

class TargetFolder {
 public:
  // `folder` holds the valid files named in `files`.
  TargetFolder(std::filesystem::path folder, std::vector<std::string> files)
      : mFolder(std::move(folder)), mFiles(std::move(files)) {
    for (const auto& f : mFiles) mValid.push_back(readAll(mFolder / f));
    if (const char* seeds = std::getenv("ZEB_FUZZ_WRITE_SEEDS")) {
      std::filesystem::create_directories(seeds);
      for (std::size_t i = 0; i < mFiles.size(); ++i)
        writeAll(std::filesystem::path(seeds) / ("seed_" + mFiles[i]),
                 std::string(1, static_cast<char>(i)) + mValid[i]);
    }
  }

  // With ZEB_FUZZ_WRITE_SEEDS set, one more seed: `content` for file number
  // `file` (a damaged file the readers must refuse, say).
  void addSeed(const std::string& name, std::size_t file, const std::string& content) const {
    if (const char* seeds = std::getenv("ZEB_FUZZ_WRITE_SEEDS"))
      writeAll(std::filesystem::path(seeds) / ("seed_" + name),
               std::string(1, static_cast<char>(file)) + content);
  }

  // Replaces the selected file with the input's content; restore() undoes it.
  bool apply(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return false;
    mSelected = data[0] % mFiles.size();
    writeAll(mFolder / mFiles[mSelected],
             std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    return true;
  }
  void restore() { writeAll(mFolder / mFiles[mSelected], mValid[mSelected]); }

 private:
  std::filesystem::path mFolder;
  std::vector<std::string> mFiles;
  std::vector<std::string> mValid;
  std::size_t mSelected = 0;
};

// In memory (/dev/shm) where there is one: every input rewrites a file.
inline std::filesystem::path privateRoot(const char* tag) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", error)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  const auto root = base / (std::string("zeb_fuzz_") + tag + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  return root;
}

// A fuzz target's fixed state: its private root (removed at the end), the
// folder of the valid target "Fuzz" that the derived setup saves there, and
// the configuration the target manager reads.
struct TargetFuzzer {
  explicit TargetFuzzer(const char* tag) : root(privateRoot(tag)) {}
  ~TargetFuzzer() { std::filesystem::remove_all(root); }

  // One input: the selected file replaced, `load` run on a fresh target
  // manager, the file restored.
  template <typename Load>
  int run(const std::uint8_t* data, std::size_t size, Load&& load) {
    if (!folder->apply(data, size)) return 0;
    ZEBSDK::TargetManager manager(&configuration);
    load(manager);
    folder->restore();
    return 0;
  }

  std::filesystem::path root;
  std::unique_ptr<TargetFolder> folder;
  FrameworkConfiguration configuration;
};

}  // namespace zebfuzz
