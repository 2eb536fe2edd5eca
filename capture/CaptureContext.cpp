/*
 * Carries frames from a capture thread to the caller and maps numeric ids to devices and streams.
 * A capture thread hands frames to submitBuffer, which overwrites the stream's single buffer under
 * its mutex; captureFrame copies that buffer out under the same mutex, so a slow caller skips
 * frames instead of queueing them. The context checks a device or stream id first, then forwards
 * the call to the object behind it. openStream must succeed before the stream calls have an id to
 * work with, and closeStream ends that id's use.
 */
#include "capture/CaptureContext.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "capture/CaptureLog.h"

// Level 7 lies above the log's initial level 5, so this line appears only after setLogLevel has
// raised it. The derived part is already destroyed here, so the count is read without the mutex.
Stream::~Stream() {
  LOG(7, "Stream::~Stream reports %d frames captured.\n", static_cast<int>(mFrameCount));
}

void Stream::submitBuffer(const std::uint8_t* data, std::size_t bytes) {
  if (data == nullptr) return;
  std::lock_guard<std::mutex> lock(mMutex);
  // An empty buffer is only logged here; the size test further down then turns away a frame that
  // has bytes.
  if (mFrameBuffer.empty()) {
    LOG(3, "Stream::m_frameBuffer size is 0 - cant store frame buffers!\n");
  }
  // The cast comes first so that the whole product is computed in size_t rather than in 32 bits;
  // 1280 x 720 gives 2764800 bytes.
  const std::size_t expected = static_cast<std::size_t>(mWidth) * mHeight * 3;
  if (bytes != expected && mFrameCount % 100 == 0) {
    LOG(4, "Warning: captureFrame received incorrect buffer size (got %d want %d)\n",
        static_cast<int>(bytes), static_cast<int>(expected));
  }
  // The buffer is never resized here, so this test is what keeps the copy in bounds. A shorter
  // frame overwrites only the front, and the rest keeps the bytes of earlier frames.
  if (bytes <= mFrameBuffer.size()) {
    if (bytes > 0) std::memcpy(mFrameBuffer.data(), data, bytes);
    ++mFrameCount;
    mNewFrame = true;
  }
}

bool Stream::captureFrame(std::uint8_t* destination, std::uint32_t maxBytes) {
  if (!mIsOpen) return false;
  std::lock_guard<std::mutex> lock(mMutex);
  // Clamping to both sizes protects source and destination: with maxBytes 1000 and a 921600-byte
  // frame, 1000 bytes are copied. A null destination copies nothing, yet still clears the flag and
  // returns true.
  const std::size_t bytes = std::min<std::size_t>(maxBytes, mFrameBuffer.size());
  if (bytes > 0 && destination != nullptr) std::memcpy(destination, mFrameBuffer.data(), bytes);
  mNewFrame = false;
  return true;
}

bool Stream::hasNewFrame() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mNewFrame;
}

std::uint32_t Stream::getFrameCount() {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFrameCount;
}

Context::~Context() {
  // Streams first: each joins its capture thread before anything goes.
  mStreams.clear();
  // openStream handed each stream a raw pointer to one of these records, so they must outlive the
  // streams.
  mDevices.clear();
  LOG(7, "Context destroyed\n");
}

// Shared gate for the device queries: the range is tested before the slot is read, and null tells
// the caller to return its own failure value. The pointer is borrowed; the device list keeps
// ownership.
const deviceInfo* Context::checkedDevice(std::uint32_t device) const {
  if (device >= mDevices.size()) {
    LOG(3, "Device with ID %d not found", static_cast<int>(device));
    return nullptr;
  }
  if (!mDevices[device]) {
    LOG(3, "Internal device pointer is NULL");
    return nullptr;
  }
  return mDevices[device].get();
}

// The text belongs to the device record, so the pointer must not be freed or used after the
// context is gone.
const char* Context::getDeviceName(std::uint32_t device) const {
  const deviceInfo* info = checkedDevice(device);
  return info != nullptr ? info->mName.c_str() : nullptr;
}

const char* Context::getDeviceUniqueID(std::uint32_t device) const {
  const deviceInfo* info = checkedDevice(device);
  return info != nullptr ? info->mUniqueID.c_str() : nullptr;
}

// -1 means no such device, which keeps it distinct from 0, a device that lists no formats.
std::int32_t Context::getNumFormats(std::uint32_t device) const {
  const deviceInfo* info = checkedDevice(device);
  return info != nullptr ? static_cast<std::int32_t>(info->mFormats.size()) : -1;
}

bool Context::getFormatInfo(std::uint32_t device, std::uint32_t format, CapFormatInfo& info) const {
  const deviceInfo* dev = checkedDevice(device);
  if (dev == nullptr) return false;
  // Valid indices run from 0 to size - 1; on failure info keeps what the caller had in it.
  if (format >= dev->mFormats.size()) {
    LOG(3, "Invalid format ID (got %d but max ID is %d)\n", static_cast<int>(format),
        static_cast<int>(dev->mFormats.size()));
    return false;
  }
  info = dev->mFormats[format];
  return true;
}

std::int32_t Context::openStream(std::uint32_t device, std::uint32_t format) {
  if (device >= mDevices.size() || !mDevices[device]) {
    LOG(3, "openStream: No devices found\n");
    return -1;
  }
  deviceInfo* dev = mDevices[device].get();
  if (format >= dev->mFormats.size()) {
    LOG(3, "openStream: Requested format index out of range\n");
    return -1;
  }
  const CapFormatInfo& f = dev->mFormats[format];
  // Owned from the start, so a failed open deletes the stream on return and no id is used up.
  std::unique_ptr<Stream> stream(createPlatformStream());
  mLastOpenFailure.clear();
  if (!stream || !stream->open(this, dev, f.width, f.height, f.fourcc, f.fps)) {
    // The reason has to be copied now, because the stream holding it is destroyed when this
    // function returns.
    if (stream) mLastOpenFailure = stream->openFailure();
    LOG(3, "Could not open stream for device %s\n", dev->mName.c_str());
    return -1;
  }
  return storeStream(std::move(stream));
}

// Opening, closing and opening again yields ids 0 and 1, so a stale id finds nothing instead of
// someone else's stream.
std::int32_t Context::storeStream(std::unique_ptr<Stream> stream) {
  const std::int32_t id = mNextStreamID++;
  mStreams.emplace(id, std::move(stream));
  return id;
}

bool Context::removeStream(std::int32_t id) {
  auto it = mStreams.find(id);
  if (it == mStreams.end()) return false;
  mStreams.erase(it);  // the stream's destructor closes it
  return true;
}

void Context::closeStream(std::int32_t id) {
  if (id < 0) {
    LOG(3, "closeStream was called with a negative stream ID\n");
    return;
  }
  if (!removeStream(id)) {
    LOG(3, "could not remove stream with ID %d from m_streams.\n", static_cast<int>(id));
  }
}

// Gives a borrowed pointer that is valid until the stream is removed. Ids start at 0, so a
// negative one simply finds nothing, which the callers without their own sign check rely on.
Stream* Context::findStream(std::int32_t id) const {
  auto it = mStreams.find(id);
  return it != mStreams.end() ? it->second.get() : nullptr;
}

bool Context::isOpenStream(std::int32_t id) const {
  if (id < 0) {
    LOG(3, "isOpenStream was called with a negative stream ID\n");
    return false;
  }
  const Stream* stream = findStream(id);
  if (stream == nullptr) {
    LOG(3, "isOpenStream was called with an unknown stream ID\n");
    return false;
  }
  return stream->isOpen();
}

bool Context::captureFrame(std::int32_t id, std::uint8_t* destination, std::uint32_t maxBytes) {
  if (id < 0) {
    LOG(3, "captureFrame was called with a negative stream ID\n");
    return false;
  }
  Stream* stream = findStream(id);
  if (stream == nullptr) {
    LOG(3, "captureFrame was called with an unknown stream ID\n");
    return false;
  }
  return stream->captureFrame(destination, maxBytes);
}

bool Context::hasNewFrame(std::int32_t id) {
  if (id < 0) {
    LOG(3, "hasNewFrame was called with a negative stream ID\n");
    return false;
  }
  Stream* stream = findStream(id);
  if (stream == nullptr) {
    LOG(3, "hasNewFrame was called with an unknown stream ID\n");
    return false;
  }
  return stream->hasNewFrame();
}

bool Context::streamCaptureEnded(std::int32_t id) const {
  const Stream* stream = findStream(id);
  return stream != nullptr && stream->captureEnded();
}

// 0 stands for a bad id as well as for a stream that has stored no frame yet.
std::uint32_t Context::getStreamFrameCount(std::int32_t id) {
  if (id < 0) {
    LOG(3, "getStreamFrameCount was called with a negative stream ID\n");
    return 0;
  }
  Stream* stream = findStream(id);
  if (stream == nullptr) {
    LOG(3, "getStreamFrameCount was called with an unknown stream ID\n");
    return 0;
  }
  return stream->getFrameCount();
}

// Both outputs are left untouched when the result is false.
bool Context::getStreamSize(std::int32_t id, std::uint32_t& width, std::uint32_t& height) const {
  const Stream* stream = id >= 0 ? findStream(id) : nullptr;
  if (stream == nullptr) return false;
  width = stream->getWidth();
  height = stream->getHeight();
  return true;
}

bool Context::setStreamFrameRate(std::int32_t id, std::uint32_t fps) {
  if (id < 0) {
    LOG(3, "setStreamFrameRate was called with a negative stream ID\n");
    return false;
  }
  Stream* stream = findStream(id);
  if (stream == nullptr) {
    LOG(3, "setStreamFrameRate was called with an unknown stream ID\n");
    return false;
  }
  return stream->setFrameRate(fps);
}

// As in the property calls below, false means either no such stream or a refusal by the stream
// itself; the && keeps a null stream from being called.
bool Context::getStreamPropertyLimits(std::int32_t id, std::uint32_t property,
                                      std::int32_t* minimum, std::int32_t* maximum,
                                      std::int32_t* defaultValue) {
  Stream* stream = findStream(id);
  return stream != nullptr && stream->getPropertyLimits(property, minimum, maximum, defaultValue);
}

bool Context::setStreamProperty(std::int32_t id, std::uint32_t property, std::int32_t value) {
  Stream* stream = findStream(id);
  return stream != nullptr && stream->setProperty(property, value);
}

bool Context::setStreamAutoProperty(std::int32_t id, std::uint32_t property, bool on) {
  Stream* stream = findStream(id);
  return stream != nullptr && stream->setAutoProperty(property, on);
}

bool Context::getStreamProperty(std::int32_t id, std::uint32_t property, std::int32_t& value) {
  Stream* stream = findStream(id);
  return stream != nullptr && stream->getProperty(property, value);
}

bool Context::getStreamAutoProperty(std::int32_t id, std::uint32_t property, bool& on) {
  Stream* stream = findStream(id);
  return stream != nullptr && stream->getAutoProperty(property, on);
}

std::string fourCCToString(std::uint32_t fourcc) {
  std::string text(4, ' ');
  // For 0x47504A4D, shifts of 0, 8, 16 and 24 bits give 4D, 4A, 50 and 47, which read "MJPG". A
  // zero code gives four NUL characters, not an empty string.
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
  return text;
}
