#pragma once
// Image source that plays the image files of a folder (see RecordedSequence
// for which files and in which order), once or in a loop.
//
// getNextImage loads the next file as RGB at its own size; there is no
// timing. Without the loop flag the end is final: every later call reports
// FileSequenceEnd and returns an empty image until initialize runs again. A
// file that does not decode reports ImageLoadFailed with its path and is
// passed over: the same call plays the following file (or reports the end).
// A looping folder whose files all fail returns an empty image after one
// pass over them, without an end. Before a
// successful initialize every call reports FileSequenceNotInitialized. The
// returned frame shares its pixels with the loader's last image.
//
// While the caller works on a frame, two threads of the loader already decode
// the two files that come next, so that decoding does not add to the caller's
// time per frame, even for files that take longer to decode than a frame
// lasts (a 1280x960 PNG file). The frames, their order and the reports are
// the same as with decoding on the caller's thread.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "capture/ImageSource.h"
#include "capture/RecordedSequence.h"

namespace QUORVIX {
namespace TOOLS {

// Decodes one file ahead on a thread of its own (started with the first
// request, joined by the destructor).
class ReadAhead {
 public:
  ReadAhead() = default;
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts decoding `path`; a result not taken yet is dropped.
  void request(const std::string& path);
  // Drops the last request and its result.
  void cancel();
  // The decoded image of `path` (empty when it does not decode), waiting for
  // it when still decoding, or what decoding threw; nothing when `path` was
  // not the last request or was taken already.
  std::optional<ZEBVision::RGBImage> take(const std::string& path);

 private:
  void run();

  std::mutex mMutex;
  std::condition_variable mChanged;
  std::string mPath;           // the last request
  std::uint64_t mRequest = 0;  // counts requests, so a stale result is dropped
  bool mPending = false;       // the last request is not taken yet
  bool mReady = false;         // mImage holds its result
  bool mStop = false;
  ZEBVision::RGBImage mImage;
  std::exception_ptr mError;  // thrown while decoding mPath
  std::thread mWorker;
};

class FileSequenceLoader : public ImageSource {
 public:
  explicit FileSequenceLoader(const std::shared_ptr<CameraModel>& camera) : ImageSource(camera) {}
  ~FileSequenceLoader() override;

  // Replaces any earlier player; true when the folder holds an image file.
  bool initialize(const std::string& folder, bool loop);
  ZEBVision::RGBImage getNextImage() override;

  const RecordedSequence* player() const { return mPlayer.get(); }

 private:
  static constexpr std::uint32_t kReadAhead = 2;

  // The entry that the getNextImage `later` calls after the next plays;
  // nothing past the end.
  std::optional<std::uint32_t> upcomingEntry(std::uint32_t later = 0) const;
  // Asks reader `slot` to decode that entry meanwhile.
  void readAhead(std::uint32_t slot, std::uint32_t later);

  std::unique_ptr<RecordedSequence> mPlayer;
  ZEBVision::RGBImage mLastImage;
  // Reader `mNextSlot` holds the upcoming entry, the next reader the one
  // after it, and so on round.
  ReadAhead mAhead[kReadAhead];
  std::uint32_t mNextSlot = 0;
};

}  // namespace TOOLS
}  // namespace QUORVIX
