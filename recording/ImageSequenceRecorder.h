#pragma once
// Records camera frames as a numbered image sequence (files: RecorderFiles.h).
//
// Use: assign `settings`, initialize(camera) to open a recording (state
// Recording), pushFrame per frame, stop to close it (state Idle); repeat for
// the next recording. Every recording takes the next number of one
// process-wide counter, also when opening it fails. initialize is false when
// a recording is open or the record folder exists or cannot be created (the
// folders made so far remain). pushFrame is false unless recording; it shares
// the frame's pixels and touches no file. A time stamp of 0.0 asks for the
// recorder's clock, which starts at 0 and advances by 1000 / fixedFrameRate
// ms per such frame across all recordings of this recorder.
//
// With threadedMode a writer thread writes queued images while recording
// goes on and, at stop, the remaining images, "data.csv" and
// "calibration.json"; without it, everything is written by stop on the
// caller's thread. A backlog of several frames is encoded on up to
// `writerThreads` threads at once. When the writer falls behind (large
// frames, a fast camera, a busy machine) and the queue holds
// `maxQueuedBytes` of pixels, pushFrame waits until the writer takes frames:
// the caller slows down instead of memory growing without bound, and no
// frame is dropped. Destroying a recorder with an open recording writes it out
// in either mode: recorded frames are never dropped. Images that cannot be
// written are skipped (their line in "data.csv" stays), and a file whose
// writing fails part-way is removed. Short of memory, an image that cannot
// be encoded is skipped the same way, and frames the writer thread cannot
// take stay queued until it can. Nothing is logged: lastOutcome() says,
// after stop, which files of the recording could not be written and why.
//
// Threads: the owner calls everything from one thread; the writer thread is
// internal. `mutex` guards the queues and the whole final write-out.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "ZEBVision/Image/Image.h"
#include "recording/RecorderFiles.h"

namespace ZEBSDK {

enum class RecorderState : std::int32_t { Idle = 0, Recording = 1, Writing = 2 };

struct RecorderSettings {
  std::filesystem::path outputFolderPath = "bin";
  bool threadedMode = true;
  bool saveGrayImage = true;
  bool saveCSV = true;
  double fixedFrameRate = 30.0;  // frames per second, for the clock
  std::string grayImageExtension = ".pgm";
  std::string colorImageExtension = ".jpg";
  // Pixels queued for the writer thread before pushFrame waits (threaded
  // mode only; a first frame is always taken).
  std::size_t maxQueuedBytes = std::size_t{256} << 20;
  // Threads that encode a backlog side by side; 0: half the machine's
  // cores, at least 1 and at most 4.
  unsigned writerThreads = 0;
};

// What became of the files of the last recording written out.
struct RecordingOutcome {
  std::filesystem::path folder;  // the image folder
  std::uint64_t frames = 0;      // frames pushed
  std::uint64_t framesNotWritten = 0;
  bool listWritten = true;  // "data.csv" (true when none was asked for)
  bool calibrationWritten = true;
  std::string reason;  // the system's reason for the first failure, if it gave one

  bool complete() const { return framesNotWritten == 0 && listWritten && calibrationWritten; }
};

struct RecorderFrame {
  ZEBVision::RGBImage image;  // shares the pushed frame's pixels
  double timestamp = 0.0;
  std::string fileName;
};

class ImageSequenceRecorder {
 public:
  static constexpr int kJpegQuality = 80;

  ImageSequenceRecorder() = default;
  ~ImageSequenceRecorder();
  ImageSequenceRecorder(const ImageSequenceRecorder&) = delete;
  ImageSequenceRecorder& operator=(const ImageSequenceRecorder&) = delete;

  bool initialize(const RecorderCamera& camera);
  bool pushFrame(const ZEBVision::RGBImage& image, double timestamp);
  void stop();

  RecorderState state() const { return static_cast<RecorderState>(mState.load()); }
  const std::filesystem::path& imageFolder() const { return mImageFolder; }
  const std::filesystem::path& recordFolder() const { return mRecordFolder; }
  std::uint64_t frameCounter() const { return mFrameCounter; }
  double syntheticTime() const { return mSyntheticTime; }
  const RecorderCamera& camera() const { return mCamera; }
  // Pixel bytes of the frames queued and not yet taken by the writer.
  std::size_t queuedBytes() const;
  // The last recording's outcome, complete once stop has returned; reset by
  // initialize.
  const RecordingOutcome& lastOutcome() const { return mOutcome; }

  RecorderSettings settings;

 private:
  bool stopWriting();
  void recorderRun();
  void finishWriting();
  // Writes the frames' images and counts the failures into mOutcome (under
  // mOutcomeMutex: the encoding threads share it).
  std::size_t writeImages(const std::filesystem::path& folder,
                          const std::deque<RecorderFrame>& frames);
  bool writeImage(const std::filesystem::path& folder, const RecorderFrame& frame);
  // Notes errno's reason for a failed write, and counts a failed frame.
  void noteFailure(bool frame = false) noexcept;

  mutable std::mutex mMutex;
  std::condition_variable mWake;  // frames queued, or writing cleared
  std::condition_variable mRoom;  // frames taken by the writer, or writing cleared
  std::size_t mQueuedBytes = 0;   // pixels of mFrames
  std::mutex mOutcomeMutex;
  std::thread mWriterThread;
  std::atomic<bool> mWriting{false};
  std::atomic<std::int32_t> mState{static_cast<std::int32_t>(RecorderState::Idle)};
  std::deque<RecorderFrame> mFrames;
  std::deque<RecorderCsvEntry> mCsvEntries;
  double mSyntheticTime = 0.0;
  std::uint64_t mFrameCounter = 0;
  std::filesystem::path mImageFolder;
  std::filesystem::path mRecordFolder;
  RecorderCamera mCamera;
  RecordingOutcome mOutcome;
};

}  // namespace ZEBSDK
