#pragma once
// Image source that plays the image files of a folder (see RecordedSequence
// for which files and in which order), once or in a loop.
//
// getNextImage loads the next file as RGB at its own size; there is no
// timing. Without the loop flag the end is final: every later call reports
// FileSequenceEnd and returns an empty image until initialize runs again. A
// file that does not decode reports ImageLoadFailed with its path and yields
// one empty image; the next call plays the following file. Before a
// successful initialize every call reports FileSequenceNotInitialized. The
// returned frame shares its pixels with the loader's last image.

#include <memory>
#include <string>

#include "capture/ImageSource.h"
#include "capture/RecordedSequence.h"

namespace QUORVIX {
namespace TOOLS {

class FileSequenceLoader : public ImageSource {
 public:
  explicit FileSequenceLoader(const std::shared_ptr<CameraModel>& camera) : ImageSource(camera) {}
  ~FileSequenceLoader() override;

  // Replaces any earlier player; true when the folder holds an image file.
  bool initialize(const std::string& folder, bool loop);
  ZEBVision::RGBImage getNextImage() override;

  const RecordedSequence* player() const { return mPlayer.get(); }

 private:
  std::unique_ptr<RecordedSequence> mPlayer;
  ZEBVision::RGBImage mLastImage;
};

}  // namespace TOOLS
}  // namespace QUORVIX
