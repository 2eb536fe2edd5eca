#pragma once
// A scripted stand-in for the Linux video devices, installed in place of the
// capture layer's system calls for the life of a FakeVideoDevices object.
//
// Each FakeCamera answers the capability, format, frame-size, frame-interval
// and control requests from its description, grants buffers, and delivers its
// frames in turn (looping) one frame interval apart. Scripted select answers
// (EINTR, time-out) and DQBUF errors are taken first, in order. Once the frames
// are used up (without looping), select waits a short time-out and reports it.
// Every control write is recorded. Like a driver, a device grants buffers to
// one handle at a time (EBUSY for the others, also for setting the format)
// until that handle is closed. Thread-safe: the capture threads and the test
// thread call in at once.

#include <linux/videodev2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "capture/VideoDeviceSystem.h"

namespace zebtest {

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3])) << 24;
}

inline constexpr std::uint32_t kMJPG = fourcc("MJPG");
inline constexpr std::uint32_t kYUYV = fourcc("YUYV");

struct FakeInterval {
  std::uint32_t numerator = 1;
  std::uint32_t denominator = 30;
  bool discrete = true;  // false: a stepwise range
};

struct FakeFrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<FakeInterval> intervals{FakeInterval{}};
  bool discrete = true;  // false: a stepwise size, answered at index 0 only
};

struct FakeFormat {
  std::uint32_t fourcc = 0;
  std::vector<FakeFrameSize> sizes;
};

struct FakeControl {
  std::int32_t minimum = 0;
  std::int32_t maximum = 255;
  std::int32_t defaultValue = 128;
  std::int32_t value = 128;
};

enum class SelectAnswer { Interrupted, TimedOut, Failed };

struct FakeCamera {
  std::string card = "Fake Camera";
  std::string bus = "usb-fake-1";
  std::uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  bool failQueryCap = false;
  int openError = 0;  // errno of every open (EACCES: no permission), 0: opens
  std::vector<FakeFormat> formats;
  // Keyed by V4L2 control id; an id not listed is refused with EINVAL.
  std::map<std::uint32_t, FakeControl> controls;
  // What VIDIOC_S_FMT settles on; by default the request as asked.
  std::function<void(v4l2_pix_format&)> settleFormat;
  bool failSetFormat = false;
  bool failSetFrameRate = false;
  std::uint32_t grantedBuffers = 4;
  std::uint32_t bufferBytes = 1 << 20;
  std::vector<std::vector<std::uint8_t>> frames;
  // V4L2 buffer flags delivered with the frame of the same index (none when
  // missing), e.g. V4L2_BUF_FLAG_ERROR for a frame the driver got incomplete.
  std::vector<std::uint32_t> frameFlags;
  // Driver time stamp step between delivered frames (the n-th frame is
  // stamped n steps after the stream's start), whatever the real pace.
  std::chrono::microseconds stampStep{33333};
  bool loopFrames = true;
  std::deque<SelectAnswer> selectScript;
  std::deque<int> dequeueErrors;  // errno values answered by VIDIOC_DQBUF first
};

struct ControlWrite {
  std::uint32_t id;
  std::int32_t value;
  bool operator==(const ControlWrite&) const = default;
};

class FakeVideoDevices : public VideoDeviceSystem {
 public:
  FakeVideoDevices();  // installs itself
  ~FakeVideoDevices() override;

  // Serves "/dev/video<number>".
  void add(int number, FakeCamera camera);

  std::chrono::milliseconds frameInterval{2};
  std::chrono::milliseconds selectTimeout{30};

  std::vector<ControlWrite> controlWrites(int number) const;
  std::int32_t controlValue(int number, std::uint32_t id) const;
  std::vector<std::uint32_t> frameRateRequests(int number) const;  // denominators
  int openHandles() const;
  int mappedBuffers() const;
  int framesDelivered(int number) const;
  bool streaming(int number) const;
  // Blocks until `count` frames were delivered by the camera; `limit` only
  // ends a wait that would hang (false), far above a working run's.
  bool waitForFrames(int number, int count,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* argument) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override;
  int munmap(void* address, std::size_t length) override;
  int select(int fdCount, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds,
             timeval* timeout) override;

 private:
  struct Device {
    FakeCamera camera;
    v4l2_pix_format format{};
    std::vector<std::vector<std::uint8_t>> buffers;
    int bufferOwner = -1;  // the handle that requested the buffers
    std::deque<std::uint32_t> queued;
    bool streaming = false;
    std::size_t nextFrame = 0;
    int delivered = 0;
    std::vector<ControlWrite> writes;
    std::vector<std::uint32_t> rates;
  };

  Device* deviceFor(int fd);
  const Device* deviceNumber(int number) const;
  int handleIoctl(Device& device, int fd, unsigned long request, void* argument);
  bool framesLeft(const Device& device) const;

  mutable std::mutex mMutex;
  mutable std::condition_variable mDelivered;
  std::map<int, Device> mDevices;  // by device number
  std::map<int, int> mHandles;     // fd -> device number
  std::map<void*, std::size_t> mMappings;
  int mNextHandle = 500;
};

std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);

}  // namespace zebtest
