#pragma once
// A set of files written under temporary names and renamed into place only
// when every one of them is complete, so a failed save never leaves a
// half-written set behind.
//
// stage(final) returns the temporary path to write (final + ".part", in the
// same folder so the rename stays on one file system). commit() renames every
// staged file onto its final name and is true when all renames succeeded
// (a final name held by a folder or link fails the set before any rename);
// on failure `failure`, when given, says which file and why. Temporaries
// that were not renamed are removed, by commit() on failure and by the
// destructor when commit() was never called. Nothing throws.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace ZEBVision {

class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() { discard(); }

  std::filesystem::path stage(const std::filesystem::path& finalPath);
  bool commit(std::string* failure = nullptr);
  void discard();

 private:
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> mFiles;  // temp, final
};

}  // namespace ZEBVision
