#pragma once
// Platform-neutral core of the USB capture layer: the device records, the
// context that owns the device list and the open streams, and the stream base
// that keeps a stream's newest frame as packed 8-bit RGB.
//
// Device ids are indices into the context's device list, fixed when the
// context enumerates at construction. Stream ids count up from 0 per context
// and are never reused. Failures are result values (false, null, -1, 0) plus a
// line in the capture log; nothing throws for bad ids.
//
// Threading: a context, its device list and its stream map are used from one
// thread at a time. Each stream's frame buffer, new-frame flag and frame count
// are guarded by the stream's mutex, since its capture thread stores frames
// while the caller copies them out.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CapFormatInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fourcc = 0;  // first character in the least significant byte
  std::uint32_t fps = 0;     // highest whole frame rate offered, 0 when none
  std::uint32_t bpp = 0;     // not filled by enumeration
};

class deviceInfo {
 public:
  virtual ~deviceInfo() = default;

  std::string mName;
  std::string mUniqueID;  // name, one blank, bus information
  std::vector<CapFormatInfo> mFormats;
};

class Context;

class Stream {
 public:
  Stream() = default;
  virtual ~Stream();

  // Opens the device with the given format; the frame buffer is then
  // width x height x 3 zero bytes of the size the device agreed to.
  virtual bool open(Context* owner, deviceInfo* device, std::uint32_t width, std::uint32_t height,
                    std::uint32_t fourcc, std::uint32_t fps) = 0;
  virtual void close() {}
  virtual bool setFrameRate(std::uint32_t fps) = 0;
  virtual std::uint32_t getFOURCC() = 0;
  virtual bool getPropertyLimits(std::uint32_t property, std::int32_t* minimum,
                                 std::int32_t* maximum, std::int32_t* defaultValue) = 0;
  virtual bool setProperty(std::uint32_t property, std::int32_t value) = 0;
  virtual bool setAutoProperty(std::uint32_t property, bool on) = 0;
  virtual bool getProperty(std::uint32_t property, std::int32_t& value) = 0;
  virtual bool getAutoProperty(std::uint32_t property, bool& on) = 0;
  // Stores a packed RGB frame as it is; a frame larger than the frame buffer
  // is dropped, a smaller one stored and warned about every 100th frame.
  virtual void submitBuffer(const std::uint8_t* data, std::size_t bytes);

  // Copies min(maxBytes, frame size) bytes of the newest frame and clears the
  // new-frame flag; false only when the stream is not open. The same frame
  // may be copied again.
  bool captureFrame(std::uint8_t* destination, std::uint32_t maxBytes);
  bool hasNewFrame();
  // True once the stream's capture stopped by itself (a device or driver
  // error, or no frame within the wait): no frame arrives after that, while
  // the stream stays open with its last one.
  bool captureEnded() const { return mCaptureEnded; }
  std::uint32_t getFrameCount();
  bool isOpen() const { return mIsOpen; }
  // After a failed open: the device, the system's reason and the step, for
  // the caller's message; empty when there is no reason to give.
  const std::string& openFailure() const { return mOpenFailure; }
  std::uint32_t getWidth() const { return mWidth; }
  std::uint32_t getHeight() const { return mHeight; }

  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

 protected:
  Context* mOwner = nullptr;
  std::uint32_t mWidth = 0;
  std::uint32_t mHeight = 0;
  bool mIsOpen = false;
  std::mutex mMutex;
  bool mNewFrame = false;
  std::vector<std::uint8_t> mFrameBuffer;
  std::uint32_t mFrameCount = 0;
  std::atomic<bool> mCaptureEnded{false};
  std::string mOpenFailure;
};

class Context {
 public:
  Context() = default;
  virtual ~Context();
  // Fills the device list; run once by the platform context's constructor.
  virtual bool enumerateDevices() = 0;

  std::uint32_t getDeviceCount() const { return static_cast<std::uint32_t>(mDevices.size()); }
  const char* getDeviceName(std::uint32_t device) const;
  const char* getDeviceUniqueID(std::uint32_t device) const;
  std::int32_t getNumFormats(std::uint32_t device) const;
  bool getFormatInfo(std::uint32_t device, std::uint32_t format, CapFormatInfo& info) const;

  // The new stream id, or -1 when the device, the format or the open fails.
  std::int32_t openStream(std::uint32_t device, std::uint32_t format);
  // Why the last failed openStream failed, as its stream said (maybe empty).
  const std::string& lastOpenFailure() const { return mLastOpenFailure; }
  // Video devices that exist but could not be opened while enumerating
  // (no permission, in use), each as "path (reason)": they are not in the
  // device list, so a missing camera can be explained.
  const std::vector<std::string>& unopenedDevices() const { return mUnopenedDevices; }
  // Deletes the stream, which joins its capture thread.
  void closeStream(std::int32_t id);
  bool isOpenStream(std::int32_t id) const;
  bool captureFrame(std::int32_t id, std::uint8_t* destination, std::uint32_t maxBytes);
  bool hasNewFrame(std::int32_t id);
  // False as well for an unknown stream, without a message.
  bool streamCaptureEnded(std::int32_t id) const;
  std::uint32_t getStreamFrameCount(std::int32_t id);
  // The frame size the driver agreed to; false for an unknown stream.
  bool getStreamSize(std::int32_t id, std::uint32_t& width, std::uint32_t& height) const;
  bool setStreamFrameRate(std::int32_t id, std::uint32_t fps);

  // No stream with that id: false without a message.
  bool getStreamPropertyLimits(std::int32_t id, std::uint32_t property, std::int32_t* minimum,
                               std::int32_t* maximum, std::int32_t* defaultValue);
  bool setStreamProperty(std::int32_t id, std::uint32_t property, std::int32_t value);
  bool setStreamAutoProperty(std::int32_t id, std::uint32_t property, bool on);
  bool getStreamProperty(std::int32_t id, std::uint32_t property, std::int32_t& value);
  bool getStreamAutoProperty(std::int32_t id, std::uint32_t property, bool& on);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

 protected:
  std::vector<std::unique_ptr<deviceInfo>> mDevices;
  std::vector<std::string> mUnopenedDevices;

 private:
  const deviceInfo* checkedDevice(std::uint32_t device) const;
  Stream* findStream(std::int32_t id) const;
  std::int32_t storeStream(std::unique_ptr<Stream> stream);
  bool removeStream(std::int32_t id);

  std::map<std::int32_t, std::unique_ptr<Stream>> mStreams;
  std::int32_t mNextStreamID = 0;
  std::string mLastOpenFailure;
};

// Made by the platform layer: the context enumerates its devices at once.
Context* createPlatformContext();
Stream* createPlatformStream();

// The code's four bytes from the least significant up ("MJPG").
std::string fourCCToString(std::uint32_t fourcc);
