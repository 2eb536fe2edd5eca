#pragma once
// The player behind a file-sequence source: the image files of one folder in
// playing order, with the playing position, the loop and end flags and the
// sequence's camera model.
//
// reloadSequence lists the folder's files (not sub-folders, not recursively)
// whose path ends in .jpg, .JPG, .jpeg, .JPEG, .png, .PNG, .bmp, .BMP, .pgm or
// .PGM (exact spellings), sorted by path comparison, so "10.jpg" plays before
// "9.jpg" and zero-padded frame numbers play in order. It resets the position
// to 0, keeps the end flag, and is false, without a message, when the folder
// is missing, unreadable or holds no such file. Files whose extension is one
// of these in mixed case (".Png", ".jPG") are not played; they are kept in
// passedOver, so that the owner can say why they do not play. The owner
// advances the position and sets the end flag. Owner's thread only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "capture/ImageSource.h"

namespace QUORVIX {
namespace TOOLS {

struct SequenceEntry {
  std::filesystem::path path;
};

class RecordedSequence {
 public:
  RecordedSequence(std::filesystem::path directory, bool loop)
      : directory(std::move(directory)), loop(loop) {}

  void setCameraModel(std::shared_ptr<ImageSource::CameraModel> model) {
    camera = std::move(model);
  }
  bool reloadSequence();

  std::filesystem::path directory;
  bool loop = false;
  std::vector<SequenceEntry> entries;
  std::vector<std::filesystem::path> passedOver;  // sorted by path
  std::uint32_t position = 0;
  std::shared_ptr<ImageSource::CameraModel> camera;
  bool ended = false;
};

}  // namespace TOOLS
}  // namespace QUORVIX
