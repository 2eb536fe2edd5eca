#include "capture/FileSequenceLoader.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "ZEBVision/Image/ImageOP.h"

namespace QUORVIX {
namespace TOOLS {

namespace {

// stb_image allocates and frees a few frame-sized buffers for every file
// (about three frames for a PNG file, two for a JPEG file with
// full-resolution chroma). When that is more than glibc's trim threshold,
// the heap top is given back to the system after every file and each decode
// faults all its memory in again: on a virtual machine that made a 1280x720
// JPEG file three times slower to read. Freeing, once, a mapped block of
// four frames raises glibc's own adaptive thresholds past that churn (see
// mallopt(3), M_MMAP_THRESHOLD); thresholds a program set itself stay as
// they are. Does something only when a frame is larger than any before.
void keepDecoderMemory(std::size_t frameBytes) {
#if defined(__GLIBC__)
  // glibc raises its mmap threshold to the size of a mapped block when it is
  // freed, and its trim threshold to twice that, but only up to 32 MiB.
  constexpr std::size_t kLargest = std::size_t{30} << 20;
  static std::atomic<std::size_t> raisedTo{0};
  const std::size_t size = std::min(4 * frameBytes, kLargest);
  std::size_t before = raisedTo.load();
  if (size <= before || !raisedTo.compare_exchange_strong(before, size)) return;
  // Volatile, so that the pair is not optimised away; the block is never
  // touched, so it costs one mapping and no pages.
  void* volatile block = std::malloc(size);
  std::free(block);
#else
  (void)frameBytes;
#endif
}

// The file's pixels as RGB (empty when it does not decode).
ZEBVision::RGBImage decodeFrameFile(const std::string& path) {
  ZEBVision::RGBImage image = ZEBVision::loadRGBImage(path, false);
  if (!image.empty())
    keepDecoderMemory(static_cast<std::size_t>(image.width()) *
                      static_cast<std::size_t>(image.height()) * 3);
  return image;
}

}  // namespace

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStop = true;
  }
  mChanged.notify_all();
  if (mWorker.joinable()) mWorker.join();
}

void ReadAhead::request(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mPath = path;
    ++mRequest;
    mPending = true;
    mReady = false;
    mImage = ZEBVision::RGBImage();
    mError = nullptr;
  }
  if (!mWorker.joinable()) {
    try {
      mWorker = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the caller decodes the file itself.
      std::lock_guard<std::mutex> lock(mMutex);
      mPending = false;
      return;
    }
  }
  mChanged.notify_all();
}

void ReadAhead::cancel() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mRequest;  // a decode under way is dropped when it ends
  mPending = false;
  mReady = false;
  mImage = ZEBVision::RGBImage();
  mError = nullptr;
}

std::optional<ZEBVision::RGBImage> ReadAhead::take(const std::string& path) {
  std::unique_lock<std::mutex> lock(mMutex);
  if (!mPending || mPath != path) return std::nullopt;
  mChanged.wait(lock, [&] { return mReady; });
  mPending = false;
  mReady = false;
  if (mError) std::rethrow_exception(std::exchange(mError, nullptr));
  return std::move(mImage);
}

void ReadAhead::run() {
  std::unique_lock<std::mutex> lock(mMutex);
  std::uint64_t done = 0;
  while (true) {
    mChanged.wait(lock, [&] { return mStop || (mPending && !mReady && mRequest != done); });
    if (mStop) return;
    const std::uint64_t request = mRequest;
    ZEBVision::RGBImage image;
    std::exception_ptr error;
    // Also copying the path may fail for want of memory; nothing may leave
    // this thread, so the caller gets whatever was thrown.
    try {
      const std::string path = mPath;
      lock.unlock();
      image = decodeFrameFile(path);
    } catch (...) {
      error = std::current_exception();
    }
    if (!lock.owns_lock()) lock.lock();
    done = request;
    if (request != mRequest) continue;  // asked for another file meanwhile
    mImage = std::move(image);
    mError = error;
    mReady = true;
    mChanged.notify_all();
  }
}

// The last frame's pixels go before the player that produced them.
FileSequenceLoader::~FileSequenceLoader() {
  mLastImage = ZEBVision::RGBImage();
  mPlayer.reset();
}

bool FileSequenceLoader::initialize(const std::string& folder, bool loop) {
  mPlayer = std::make_unique<RecordedSequence>(folder, loop);
  mPlayer->setCameraModel(mCamera);
  mNextSlot = 0;
  if (!mPlayer->reloadSequence()) {
    for (ReadAhead& reader : mAhead) reader.cancel();
    return false;
  }
  for (std::uint32_t k = 0; k < kReadAhead; ++k) readAhead(k, k);
  return true;
}

std::optional<std::uint32_t> FileSequenceLoader::upcomingEntry(std::uint32_t later) const {
  const RecordedSequence& player = *mPlayer;
  const std::size_t count = player.entries.size();
  const std::size_t entry = static_cast<std::size_t>(player.position) + later;
  if (entry < count) return static_cast<std::uint32_t>(entry);
  // A looping player without entries would never deliver: it ends instead.
  if (player.loop && count > 0) return static_cast<std::uint32_t>(entry % count);
  return std::nullopt;
}

void FileSequenceLoader::readAhead(std::uint32_t slot, std::uint32_t later) {
  if (const auto entry = upcomingEntry(later))
    mAhead[slot].request(mPlayer->entries[*entry].path.string());
  else
    mAhead[slot].cancel();
}

ZEBVision::RGBImage FileSequenceLoader::getNextImage() {
  if (!mPlayer) {
    reportImageSourceEvent(ImageSourceEvent::FileSequenceNotInitialized);
    return {};
  }
  RecordedSequence& player = *mPlayer;
  // A file that does not decode is reported and passed over: the caller
  // takes an empty frame for the end, so the files after it would be lost.
  // One pass over the entries at most, so that a looping folder of broken
  // files still returns.
  for (std::size_t tried = 0; tried < player.entries.size(); ++tried) {
    const auto entry = upcomingEntry();
    if (!entry) break;
    player.position = *entry;
    const std::string path = player.entries[player.position].path.string();
    std::optional<ZEBVision::RGBImage> ahead = mAhead[mNextSlot].take(path);
    ZEBVision::RGBImage image = ahead ? std::move(*ahead) : decodeFrameFile(path);
    ++player.position;
    // The reader just emptied takes the entry after those under way.
    readAhead(mNextSlot, kReadAhead - 1);
    mNextSlot = (mNextSlot + 1) % kReadAhead;
    if (!image.empty()) {
      mLastImage = image;
      return mLastImage;
    }
    reportImageSourceEvent(ImageSourceEvent::ImageLoadFailed, path);
  }
  // Only a looping folder of broken files gets here with entries to come.
  if (!upcomingEntry()) {
    player.ended = true;
    reportImageSourceEvent(ImageSourceEvent::FileSequenceEnd);
  }
  return {};
}

}  // namespace TOOLS
}  // namespace QUORVIX
