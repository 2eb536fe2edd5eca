#include "recording/ImageSequenceRecorder.h"

#include <cerrno>
#include <system_error>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FileSystem.h"

namespace ZEBSDK {
namespace {

std::atomic<std::uint32_t> recordingCounter{0};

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
    std::lock_guard<std::mutex> lock(mMutex);
    if (settings.saveCSV) mCsvEntries.push_back(RecorderCsvEntry{fileName, stamp});
    mFrames.push_back(RecorderFrame{image, stamp, std::move(fileName)});
  }
  mWake.notify_one();
  return true;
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
  return previous;
}

void ImageSequenceRecorder::recorderRun() {
  std::deque<RecorderFrame> taken;
  std::filesystem::path folder;
  for (;;) {
    taken.clear();
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mWake.wait(lock, [this] { return !mFrames.empty() || !mWriting.load(); });
      if (!mWriting.load()) break;  // the final write-out takes what is left
      taken.swap(mFrames);
      folder = mImageFolder;
    }
    writeImages(folder, taken);
  }
  finishWriting();
}

void ImageSequenceRecorder::finishWriting() {
  std::lock_guard<std::mutex> lock(mMutex);
  mState.store(static_cast<std::int32_t>(RecorderState::Writing));
  writeImages(mImageFolder, mFrames);
  if (settings.saveCSV && !writeCsvFile(mImageFolder, mCsvEntries)) {
    mOutcome.listWritten = false;
    noteFailure();
  }
  if (!writeCalibrationFile(mCamera, mImageFolder, "calibration.json")) {
    mOutcome.calibrationWritten = false;
    noteFailure();
  }
  mState.store(static_cast<std::int32_t>(RecorderState::Idle));
}

std::size_t ImageSequenceRecorder::writeImages(const std::filesystem::path& folder,
                                               const std::deque<RecorderFrame>& frames) {
  std::size_t written = 0;
  for (const RecorderFrame& frame : frames) {
    const std::filesystem::path path = folder / frame.fileName;
    errno = 0;
    bool ok = false;
    if (settings.saveGrayImage) {
      ok = !frame.image.empty() &&
           ZEBVision::saveImageFile(ZEBVision::rgbToGray(frame.image), path, false, kJpegQuality);
    } else {
      ok = ZEBVision::saveImageFile(frame.image, path, false, kJpegQuality);
    }
    if (ok) {
      ++written;
    } else {
      ++mOutcome.framesNotWritten;
      noteFailure();
    }
  }
  return written;
}

// Right after the failing call, while errno still tells why.
void ImageSequenceRecorder::noteFailure() {
  if (mOutcome.reason.empty() && errno != 0)
    mOutcome.reason = std::generic_category().message(errno);
}

}  // namespace ZEBSDK
