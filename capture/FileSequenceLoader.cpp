#include "capture/FileSequenceLoader.h"

#include "ZEBVision/Image/ImageOP.h"

namespace QUORVIX {
namespace TOOLS {

// The last frame's pixels go before the player that produced them.
FileSequenceLoader::~FileSequenceLoader() {
  mLastImage = ZEBVision::RGBImage();
  mPlayer.reset();
}

bool FileSequenceLoader::initialize(const std::string& folder, bool loop) {
  mPlayer = std::make_unique<RecordedSequence>(folder, loop);
  mPlayer->setCameraModel(mCamera);
  return mPlayer->reloadSequence();
}

ZEBVision::RGBImage FileSequenceLoader::getNextImage() {
  if (!mPlayer) {
    reportImageSourceEvent(ImageSourceEvent::FileSequenceNotInitialized);
    return {};
  }
  RecordedSequence& player = *mPlayer;
  if (player.position >= player.entries.size()) {
    // A looping player without entries would never deliver: it ends instead.
    if (player.loop && !player.entries.empty())
      player.position = 0;
    else
      player.ended = true;
  }
  ZEBVision::RGBImage image;
  std::string path;
  if (!player.ended) {
    path = player.entries[player.position].path.string();
    image = ZEBVision::loadRGBImage(path, false);
    ++player.position;
  }
  if (!image.empty()) {
    mLastImage = image;
    return mLastImage;
  }
  if (player.ended)
    reportImageSourceEvent(ImageSourceEvent::FileSequenceEnd);
  else
    reportImageSourceEvent(ImageSourceEvent::ImageLoadFailed, path);
  return {};
}

}  // namespace TOOLS
}  // namespace QUORVIX
