#pragma once
// The capture layer on the Linux video-capture interface (V4L2).
//
// PlatformContext lists the devices "/dev/video0" to "/dev/video63" that offer
// video capture, with every (pixel format, frame size) pair and its highest
// whole frame rate. PlatformStream negotiates a format and frame rate on one
// device and runs one capture thread, which takes frames from memory-mapped
// driver buffers and converts them into the stream's RGB frame buffer (MJPEG,
// YUYV and RGB3 are understood). A capture thread that meets an error or waits
// 5 seconds for a frame ends by itself; its stream stays open with its last
// frame. Every system call goes through videoDeviceSystem().
//
// Threading: open, close, the controls and the enumeration run on the caller's
// thread; close joins the capture thread before it releases anything the
// thread uses, which takes at most one select wake-up.

#include <linux/videodev2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureContext.h"
#include "capture/FrameConversion.h"

class platformDeviceInfo : public deviceInfo {
 public:
  std::string mPath;  // "/dev/video" and the device number
};

class PlatformContext : public Context {
 public:
  PlatformContext();
  // Always true: devices that cannot be opened or queried are left out.
  bool enumerateDevices() override;

  // A non-discrete size answers true with 0 x 0.
  static bool queryFrameSize(int handle, std::uint32_t index, std::uint32_t fourcc,
                             std::uint32_t* width, std::uint32_t* height);
  // Highest discrete rate in whole frames per second, 0 when none.
  static std::uint32_t findMaxFrameRate(int handle, std::uint32_t fourcc, std::uint32_t width,
                                        std::uint32_t height);
};

class PlatformStream;
void captureThreadFunctionAsync(PlatformStream* stream, int handle);

class PlatformStream : public Stream {
 public:
  PlatformStream() = default;
  ~PlatformStream() override;

  // The driver may settle on another size or pixel format than asked; the
  // stream follows what the driver reports. A frame rate of 0 leaves the
  // driver's own rate.
  bool open(Context* owner, deviceInfo* device, std::uint32_t width, std::uint32_t height,
            std::uint32_t fourcc, std::uint32_t fps) override;
  void close() override;
  bool setFrameRate(std::uint32_t fps) override;
  std::uint32_t getFOURCC() override;
  // Unsupported property ids fail without a driver request.
  bool getPropertyLimits(std::uint32_t property, std::int32_t* minimum, std::int32_t* maximum,
                         std::int32_t* defaultValue) override;
  bool setProperty(std::uint32_t property, std::int32_t value) override;
  bool setAutoProperty(std::uint32_t property, bool on) override;
  bool getProperty(std::uint32_t property, std::int32_t& value) override;
  bool getAutoProperty(std::uint32_t property, bool& on) override;

  // Converts one captured buffer into the frame buffer (capture thread only).
  void threadSubmitBuffer(const void* data, std::size_t bytes);

 private:
  friend void captureThreadFunctionAsync(PlatformStream* stream, int handle);

  int mDeviceHandle = -1;
  v4l2_format mFormat{};
  std::atomic<bool> mQuit{false};
  std::unique_ptr<std::thread> mCaptureThread;
  MJPEGHelper mMJPEG;
};

// The driver buffers of one capture thread.
class PlatformStreamHelper {
 public:
  struct bufferInfo {
    void* start = nullptr;
    std::size_t length = 0;
  };

  explicit PlatformStreamHelper(int handle) : mDeviceHandle(handle) {}
  // Streams off and unmaps when buffers were set up.
  virtual ~PlatformStreamHelper();

  // Fails when the driver grants fewer than 2 buffers.
  bool createAndMapBuffers(std::uint32_t count);
  bool queueAllBuffers();
  bool streamOn();
  bool streamOff();
  void unmapAndDeleteBuffers();

  const std::vector<bufferInfo>& buffers() const { return mBuffers; }

  PlatformStreamHelper(const PlatformStreamHelper&) = delete;
  PlatformStreamHelper& operator=(const PlatformStreamHelper&) = delete;

 private:
  int mDeviceHandle;
  std::vector<bufferInfo> mBuffers;
};

// ioctl through the seam, repeated while interrupted.
int xioctl(int handle, unsigned long request, void* argument);
