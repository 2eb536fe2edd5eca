#include "recording/ImageSequenceRecorder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <new>
#include <system_error>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FileSystem.h"

namespace ZEBSDK {
namespace {

std::atomic<std::uint32_t> recordingCounter{0};

// Frames the writer thread takes per pass: small passes keep the queue
// draining steadily, so a caller held back by a full queue waits for a few
// frames, not a whole backlog.
constexpr std::size_t kFramesPerPass = 8;

std::size_t pixelBytes(const ZEBVision::RGBImage& image) {
  return static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(image.height()) * 3;
}

// A new folder with its missing parents; false when it exists already or
// cannot be made.
bool createNewFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::exists(folder, error) || error) return false;
  try {
    return ZEBVision::createDirectories(folder);
  } catch (...) {
    return false;
  }
}

// Runs `write`, whose exception counts as a failed write with errno telling
// why: on the writer thread an escaping exception would end the process,
// and the owner's stop runs in the recorder's destructor too.
template <typename Write>
bool writeSafely(Write&& write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::system_error& e) {
    errno = e.code().value();
  } catch (...) {
    errno = 0;
  }
  return false;
}

}  // namespace

// An open recording is written out in either mode.
ImageSequenceRecorder::~ImageSequenceRecorder() { stop(); }

bool ImageSequenceRecorder::initialize(const RecorderCamera& camera) {
  if (state() != RecorderState::Idle) return false;
  stop();
  const std::uint32_t number = recordingCounter.fetch_add(1);
  mRecordFolder = recordFolderPath(settings.outputFolderPath, ZEBVision::timestampString(), number);
  mImageFolder = resolutionFolder(mRecordFolder, camera.width, camera.height);
  mOutcome = RecordingOutcome{};
  mOutcome.folder = mImageFolder;
  if (!createNewFolder(mRecordFolder)) return false;
  if (mImageFolder != mRecordFolder && !createNewFolder(mImageFolder)) return false;
  // The whole camera, distortion included, so that the recording replays
  // with its own calibration file.
  mCamera = RecorderCamera();
  mCamera.width = camera.width;
  mCamera.height = camera.height;
  mCamera.focal = camera.focal;
  mCamera.inverseFocal = camera.inverseFocal;
  mCamera.principalPoint = camera.principalPoint;
  mCamera.K = camera.K;
  mCamera.distortion.coefficients = camera.distortion.coefficients;
  mCamera.distortion.updateInverseSeries();
  if (settings.threadedMode) {
    mWriting.store(true);
    mWriterThread = std::thread(&ImageSequenceRecorder::recorderRun, this);
  }
  mState.store(static_cast<std::int32_t>(RecorderState::Recording));
  return true;
}

bool ImageSequenceRecorder::pushFrame(const ZEBVision::RGBImage& image, double timestamp) {
  if (state() != RecorderState::Recording) return false;
  double stamp = timestamp;
  if (timestamp == 0.0) {
    stamp = mSyntheticTime;
    mSyntheticTime += 1000.0 / settings.fixedFrameRate;
  }
  const std::string& extension =
      settings.saveGrayImage ? settings.grayImageExtension : settings.colorImageExtension;
  std::string fileName = frameFileName(mFrameCounter, extension);
  ++mFrameCounter;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mWriterThread.joinable())
      mRoom.wait(lock, [this] {
        return mFrames.empty() || mQueuedBytes < settings.maxQueuedBytes || !mWriting.load();
      });
    if (settings.saveCSV) mCsvEntries.push_back(RecorderCsvEntry{fileName, stamp});
    mQueuedBytes += pixelBytes(image);
    mFrames.push_back(RecorderFrame{image, stamp, std::move(fileName)});
  }
  mWake.notify_one();
  return true;
}

std::size_t ImageSequenceRecorder::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueuedBytes;
}

void ImageSequenceRecorder::stop() {
  const bool open = mWriterThread.joinable() || state() == RecorderState::Recording;
  if (mWriterThread.joinable()) {
    stopWriting();
    mWriterThread.join();  // the thread writes out before it ends
  } else if (state() == RecorderState::Recording) {
    finishWriting();
  }
  if (open) mOutcome.frames = mFrameCounter;
  mFrameCounter = 0;
  std::lock_guard<std::mutex> lock(mMutex);
  mFrames.clear();
  mQueuedBytes = 0;
  mCsvEntries.clear();
  mState.store(static_cast<std::int32_t>(RecorderState::Idle));
}

bool ImageSequenceRecorder::stopWriting() {
  bool previous = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    previous = mWriting.exchange(false);
  }
  mWake.notify_all();
  mRoom.notify_all();
  return previous;
}

void ImageSequenceRecorder::recorderRun() {
  // Short of memory, the frames that cannot be taken stay queued and are
  // taken after a pause; nothing may leave this thread.
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); };
  for (;;) {
    try {
      std::deque<RecorderFrame> taken;
      const std::filesystem::path folder = mImageFolder;  // set before the thread starts
      {
        std::unique_lock<std::mutex> lock(mMutex);
        mWake.wait(lock, [this] { return !mFrames.empty() || !mWriting.load(); });
        if (!mWriting.load()) break;  // the final write-out takes what is left
        const std::size_t count = std::min(mFrames.size(), kFramesPerPass);
        for (std::size_t i = 0; i < count; ++i) {
          try {
            taken.push_back(std::move(mFrames.front()));  // on failure the frame stays
          } catch (const std::bad_alloc&) {
            break;
          }
          mQueuedBytes -= pixelBytes(taken.back().image);
          mFrames.pop_front();
        }
      }
      if (taken.empty()) {
        pause();
        continue;
      }
      mRoom.notify_all();
      writeImages(folder, taken);
    } catch (...) {  // no memory for the list or the folder's name
      pause();
    }
  }
  finishWriting();
}

void ImageSequenceRecorder::finishWriting() {
  std::lock_guard<std::mutex> lock(mMutex);
  mState.store(static_cast<std::int32_t>(RecorderState::Writing));
  writeImages(mImageFolder, mFrames);
  if (settings.saveCSV && !writeSafely([&] { return writeCsvFile(mImageFolder, mCsvEntries); })) {
    mOutcome.listWritten = false;
    noteFailure();
  }
  if (!writeSafely(
          [&] { return writeCalibrationFile(mCamera, mImageFolder, "calibration.json"); })) {
    mOutcome.calibrationWritten = false;
    noteFailure();
  }
  mState.store(static_cast<std::int32_t>(RecorderState::Idle));
}

std::size_t ImageSequenceRecorder::writeImages(const std::filesystem::path& folder,
                                               const std::deque<RecorderFrame>& frames) {
  unsigned threads = settings.writerThreads;
  if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, frames.size()));
  std::atomic<std::size_t> next{0}, written{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < frames.size(); i = next.fetch_add(1))
      if (writeImage(folder, frames[i])) written.fetch_add(1);
  };
  std::vector<std::thread> helpers;
  for (unsigned k = 1; k < threads; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (...) {  // no thread or no memory for one
      break;         // fewer helpers: the frames are written all the same
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return written.load();
}

bool ImageSequenceRecorder::writeImage(const std::filesystem::path& folder,
                                       const RecorderFrame& frame) {
  errno = 0;
  const bool ok = writeSafely([&] {
    const std::filesystem::path path = folder / frame.fileName;
    if (settings.saveGrayImage)
      return !frame.image.empty() &&
             ZEBVision::saveImageFile(ZEBVision::rgbToGray(frame.image), path, false, kJpegQuality);
    return ZEBVision::saveImageFile(frame.image, path, false, kJpegQuality);
  });
  if (!ok) noteFailure(true);
  return ok;
}

// Right after the failing call, while errno still tells why.
// Throws nothing: it runs on the writing threads, also when memory is short.
void ImageSequenceRecorder::noteFailure(bool frame) noexcept {
  const int error = errno;
  std::lock_guard<std::mutex> lock(mOutcomeMutex);
  if (frame) ++mOutcome.framesNotWritten;
  if (mOutcome.reason.empty() && error != 0) {
    try {
      mOutcome.reason = std::generic_category().message(error);
    } catch (...) {  // no memory for the text: the count still tells
    }
  }
}

}  // namespace ZEBSDK
