/*
 * Answers open, close, ioctl, mmap, munmap and select from memory, the way a V4L2 capture driver
 * would. A client's path is open, set the format, REQBUFS, then QUERYBUF and mmap for the buffers,
 * QBUF, STREAMON, and after that select, DQBUF and QBUF in a loop. An fd leads through mHandles to
 * a device number and from there through mDevices to the device's state, which one mutex guards
 * for the capture threads and the test's queries alike. DQBUF copies the next scripted frame into
 * the oldest queued buffer and wakes waitForFrames.
 */
#include "tests/support/FakeVideoDevice.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace zebtest {

namespace {

// QUERYBUF hands out index * kOffsetStep and mmap divides by it again, so both must use this one
// value. The offset only names a buffer: buffer 2 has offset 8192, however large the buffers are.
constexpr off_t kOffsetStep = 4096;

// Copies at most N - 1 bytes over a zeroed field, so the text always ends in a zero: a 32-byte
// field keeps 31 characters of a longer name.
template <std::size_t N>
void copyText(__u8 (&target)[N], const std::string& text) {
  std::memset(target, 0, N);
  std::memcpy(target, text.data(), std::min(text.size(), N - 1));
}

// Reports an error as a system call does, by errno and -1, so that a handler can refuse in one
// return statement.
int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// A file that cannot be opened gives an empty vector, not an error.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

FakeVideoDevices::FakeVideoDevices() { installVideoDeviceSystem(this); }

FakeVideoDevices::~FakeVideoDevices() { installVideoDeviceSystem(nullptr); }

// Replaces the description only: for a number already added, the handles, buffers, counters and
// records stay as they were.
void FakeVideoDevices::add(int number, FakeCamera camera) {
  std::lock_guard<std::mutex> lock(mMutex);
  mDevices[number].camera = std::move(camera);
}

// Expects the caller to hold mMutex, which is not recursive, so it must not lock here. Null means
// that the handle is not open. The same locking rule holds for deviceNumber, framesLeft and
// handleIoctl.
FakeVideoDevices::Device* FakeVideoDevices::deviceFor(int fd) {
  auto handle = mHandles.find(fd);
  if (handle == mHandles.end()) return nullptr;
  auto device = mDevices.find(handle->second);
  return device != mDevices.end() ? &device->second : nullptr;
}

const FakeVideoDevices::Device* FakeVideoDevices::deviceNumber(int number) const {
  auto device = mDevices.find(number);
  return device != mDevices.end() ? &device->second : nullptr;
}

// Returns a copy made under the lock, so the test can read it while capture threads go on writing
// controls.
std::vector<ControlWrite> FakeVideoDevices::controlWrites(int number) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const Device* device = deviceNumber(number);
  return device != nullptr ? device->writes : std::vector<ControlWrite>{};
}

// An unknown device reads as 0, but an id that the camera does not list throws std::out_of_range
// from at().
std::int32_t FakeVideoDevices::controlValue(int number, std::uint32_t id) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const Device* device = deviceNumber(number);
  return device != nullptr ? device->camera.controls.at(id).value : 0;
}

std::vector<std::uint32_t> FakeVideoDevices::frameRateRequests(int number) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const Device* device = deviceNumber(number);
  return device != nullptr ? device->rates : std::vector<std::uint32_t>{};
}

int FakeVideoDevices::openHandles() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(mHandles.size());
}

int FakeVideoDevices::mappedBuffers() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return static_cast<int>(mMappings.size());
}

// Counts over the device's whole life: neither STREAMOFF nor close resets it.
int FakeVideoDevices::framesDelivered(int number) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const Device* device = deviceNumber(number);
  return device != nullptr ? device->delivered : 0;
}

bool FakeVideoDevices::streaming(int number) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const Device* device = deviceNumber(number);
  return device != nullptr && device->streaming;
}

// DQBUF notifies after each delivery and the condition is then checked again under the lock. A
// number that was not added waits out the whole limit and gives false.
bool FakeVideoDevices::waitForFrames(int number, int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mMutex);
  return mDelivered.wait_for(lock, limit, [&] {
    const Device* device = deviceNumber(number);
    return device != nullptr && device->delivered >= count;
  });
}

int FakeVideoDevices::open(const char* path, int /*flags*/) {
  std::lock_guard<std::mutex> lock(mMutex);
  int number = -1;
  if (std::sscanf(path, "/dev/video%d", &number) != 1 || mDevices.count(number) == 0) {
    return fail(ENOENT);
  }
  if (const int error = mDevices.at(number).camera.openError; error != 0) return fail(error);
  // Handles count up and are not used again, so a call on a closed one finds no entry in mHandles
  // and gets EBADF.
  const int fd = mNextHandle++;
  mHandles[fd] = number;
  return fd;
}

int FakeVideoDevices::close(int fd) {
  std::lock_guard<std::mutex> lock(mMutex);
  Device* device = deviceFor(fd);
  if (device == nullptr) return fail(EBADF);
  // Closing the handle that owns the buffers ends the stream and frees the device for another
  // owner; closing any other handle leaves the stream running. The buffers themselves stay
  // allocated, so mapped addresses outlive the close until munmap.
  if (device->bufferOwner == fd) {
    device->bufferOwner = -1;
    device->streaming = false;
    device->queued.clear();
  }
  mHandles.erase(fd);
  return 0;
}

void* FakeVideoDevices::mmap(void* /*address*/, std::size_t length, int /*protection*/,
                             int /*flags*/, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mMutex);
  Device* device = deviceFor(fd);
  const std::size_t index = static_cast<std::size_t>(offset / kOffsetStep);
  // The null test must come first, as the other two read the device. A length below the buffer's
  // size is accepted, a larger one refused.
  if (device == nullptr || index >= device->buffers.size() ||
      length > device->buffers[index].size()) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // The client gets the buffer's own storage, so what DQBUF copies in later is visible there
  // without another call.
  void* start = device->buffers[index].data();
  mMappings[start] = length;
  return start;
}

// An address that is not mapped, or was unmapped before, gives EINVAL; mappedBuffers therefore
// shows what a client left mapped.
int FakeVideoDevices::munmap(void* address, std::size_t /*length*/) {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMappings.erase(address) == 1 ? 0 : fail(EINVAL);
}

// No frames at all means none left even when looping, which also keeps DQBUF from taking a
// remainder by zero.
bool FakeVideoDevices::framesLeft(const Device& device) const {
  const auto& frames = device.camera.frames;
  return !frames.empty() && (device.camera.loopFrames || device.nextFrame < frames.size());
}

int FakeVideoDevices::select(int fdCount, fd_set* readFds, fd_set* /*writeFds*/,
                             fd_set* /*exceptFds*/, timeval* /*timeout*/) {
  std::chrono::milliseconds wait;
  bool ready = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    Device* device = nullptr;
    for (auto& [fd, number] : mHandles) {
      if (fd < fdCount && readFds != nullptr && FD_ISSET(fd, readFds)) device = deviceFor(fd);
    }
    if (device == nullptr) return fail(EBADF);
    // One scripted answer is used up per call and returned at once, without the wait below.
    auto& script = device->camera.selectScript;
    if (!script.empty()) {
      const SelectAnswer answer = script.front();
      script.pop_front();
      switch (answer) {
        case SelectAnswer::Interrupted:
          return fail(EINTR);
        case SelectAnswer::Failed:
          return fail(EIO);
        case SelectAnswer::TimedOut:
          return 0;
      }
    }
    // A pending DQBUF error counts as ready even without a stream, since the client has to call
    // DQBUF to meet it.
    ready = !device->camera.dequeueErrors.empty() ||
            (device->streaming && !device->queued.empty() && framesLeft(*device));
    wait = ready ? frameInterval : selectTimeout;
  }
  // Sleeps after the lock is released, so other threads can queue buffers, write controls or close
  // meanwhile. The caller's own timeout is not used.
  std::this_thread::sleep_for(wait);
  if (!ready) FD_ZERO(readFds);
  return ready ? 1 : 0;
}

int FakeVideoDevices::ioctl(int fd, unsigned long request, void* argument) {
  std::lock_guard<std::mutex> lock(mMutex);
  Device* device = deviceFor(fd);
  if (device == nullptr) return fail(EBADF);
  return handleIoctl(*device, fd, request, argument);
}

int FakeVideoDevices::handleIoctl(Device& device, int fd, unsigned long request, void* argument) {
  FakeCamera& camera = device.camera;
  auto findFormat = [&](std::uint32_t code) -> const FakeFormat* {
    for (const FakeFormat& format : camera.formats) {
      if (format.fourcc == code) return &format;
    }
    return nullptr;
  };

  // Until REQBUFS sets an owner, bufferOwner is -1 and matches no handle, so these requests get
  // EBUSY from everyone.
  switch (request) {
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
      if (device.bufferOwner != fd) return fail(EBUSY);
      break;
    default:
      break;
  }

  switch (request) {
    case VIDIOC_QUERYCAP: {
      if (camera.failQueryCap) return fail(EIO);
      auto* caps = static_cast<v4l2_capability*>(argument);
      *caps = v4l2_capability{};
      copyText(caps->driver, "fake");
      copyText(caps->card, camera.card);
      copyText(caps->bus_info, camera.bus);
      caps->device_caps = camera.deviceCaps;
      caps->capabilities = camera.deviceCaps | V4L2_CAP_DEVICE_CAPS;
      return 0;
    }
    // Clients count the index up from 0 until EINVAL, which marks the end of the list; sizes and
    // intervals below end the same way.
    case VIDIOC_ENUM_FMT: {
      auto* desc = static_cast<v4l2_fmtdesc*>(argument);
      if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= camera.formats.size()) {
        return fail(EINVAL);
      }
      desc->pixelformat = camera.formats[desc->index].fourcc;
      return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
      auto* size = static_cast<v4l2_frmsizeenum*>(argument);
      const FakeFormat* format = findFormat(size->pixel_format);
      if (format == nullptr || format->sizes.empty()) return fail(EINVAL);
      // The first size decides for the whole format. A stepwise 1280x720 is answered as widths 16
      // to 1280 and heights 16 to 720, both in steps of 16.
      if (!format->sizes[0].discrete) {
        if (size->index != 0) return fail(EINVAL);
        size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
        size->stepwise =
            v4l2_frmsize_stepwise{16, format->sizes[0].width, 16, 16, format->sizes[0].height, 16};
        return 0;
      }
      if (size->index >= format->sizes.size()) return fail(EINVAL);
      size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
      size->discrete.width = format->sizes[size->index].width;
      size->discrete.height = format->sizes[size->index].height;
      return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
      auto* interval = static_cast<v4l2_frmivalenum*>(argument);
      const FakeFormat* format = findFormat(interval->pixel_format);
      if (format == nullptr) return fail(EINVAL);
      for (const FakeFrameSize& size : format->sizes) {
        if (size.width != interval->width || size.height != interval->height) continue;
        if (interval->index >= size.intervals.size()) return fail(EINVAL);
        const FakeInterval& value = size.intervals[interval->index];
        if (value.discrete) {
          interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
          interval->discrete = v4l2_fract{value.numerator, value.denominator};
        } else {
          // Intervals are frame durations, so the minimum is the fastest rate: 1/30 gives 1/30 s
          // to 1 s in steps of 1/30 s, that is 30 down to 1 frames per second.
          interval->type = V4L2_FRMIVAL_TYPE_STEPWISE;
          interval->stepwise.min = v4l2_fract{value.numerator, value.denominator};
          interval->stepwise.max = v4l2_fract{1, 1};
          interval->stepwise.step = v4l2_fract{1, value.denominator};
        }
        return 0;
      }
      return fail(EINVAL);
    }
    case VIDIOC_S_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      if (camera.failSetFormat || format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
        return fail(EINVAL);
      }
      // Like uvcvideo: the format belongs to the handle that holds the buffers.
      if (device.bufferOwner != -1 && device.bufferOwner != fd) return fail(EBUSY);
      // settleFormat may change the request, as a driver picks the nearest mode it has; the result
      // is both kept for G_FMT and written back, so the client must read its struct again.
      device.format = format->fmt.pix;
      if (camera.settleFormat) camera.settleFormat(device.format);
      format->fmt.pix = device.format;
      return 0;
    }
    case VIDIOC_G_FMT: {
      auto* format = static_cast<v4l2_format*>(argument);
      format->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      format->fmt.pix = device.format;
      return 0;
    }
    case VIDIOC_S_PARM: {
      auto* parameters = static_cast<v4l2_streamparm*>(argument);
      // Recorded before the answer, so refused requests show up in frameRateRequests too.
      device.rates.push_back(parameters->parm.capture.timeperframe.denominator);
      return camera.failSetFrameRate ? fail(EINVAL) : 0;
    }
    case VIDIOC_QUERYCTRL: {
      auto* query = static_cast<v4l2_queryctrl*>(argument);
      auto control = camera.controls.find(query->id);
      if (control == camera.controls.end()) return fail(EINVAL);
      query->minimum = control->second.minimum;
      query->maximum = control->second.maximum;
      query->default_value = control->second.defaultValue;
      return 0;
    }
    case VIDIOC_S_CTRL: {
      auto* write = static_cast<v4l2_control*>(argument);
      // Recorded before the id is looked up, so writes to unlisted controls are seen as well. The
      // value is stored as given, without limiting it to the control's range.
      device.writes.push_back(ControlWrite{write->id, write->value});
      auto control = camera.controls.find(write->id);
      if (control == camera.controls.end()) return fail(EINVAL);
      control->second.value = write->value;
      return 0;
    }
    case VIDIOC_G_CTRL: {
      auto* read = static_cast<v4l2_control*>(argument);
      auto control = camera.controls.find(read->id);
      if (control == camera.controls.end()) return fail(EINVAL);
      read->value = control->second.value;
      return 0;
    }
    case VIDIOC_REQBUFS: {
      auto* buffers = static_cast<v4l2_requestbuffers*>(argument);
      if (buffers->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
      if (device.bufferOwner != -1 && device.bufferOwner != fd) return fail(EBUSY);
      // Decided by the count asked for, before the next line lowers it to what the camera grants:
      // 8 asked with 4 granted gives 4. A count of 0 gives up ownership and drops the buffers.
      device.bufferOwner = buffers->count > 0 ? fd : -1;
      buffers->count = std::min(buffers->count, camera.grantedBuffers);
      device.buffers.assign(buffers->count, std::vector<std::uint8_t>(camera.bufferBytes));
      device.queued.clear();
      return 0;
    }
    case VIDIOC_QUERYBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (buffer->index >= device.buffers.size()) return fail(EINVAL);
      buffer->length = camera.bufferBytes;
      buffer->m.offset = static_cast<__u32>(buffer->index * kOffsetStep);
      return 0;
    }
    case VIDIOC_QBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      if (buffer->index >= device.buffers.size()) return fail(EINVAL);
      device.queued.push_back(buffer->index);
      return 0;
    }
    case VIDIOC_DQBUF: {
      auto* buffer = static_cast<v4l2_buffer*>(argument);
      // A scripted error uses up neither a frame nor a queued buffer, so the next successful call
      // goes on where the stream was.
      if (!camera.dequeueErrors.empty()) {
        const int error = camera.dequeueErrors.front();
        camera.dequeueErrors.pop_front();
        return fail(error);
      }
      if (!device.streaming || device.queued.empty() || !framesLeft(device)) return fail(EAGAIN);
      const std::uint32_t index = device.queued.front();
      device.queued.pop_front();
      // nextFrame keeps growing and wraps only here: with 3 frames, the fourth delivery has
      // nextFrame 3 and takes frame 0 again.
      const std::size_t frameIndex = device.nextFrame % camera.frames.size();
      const auto& frame = camera.frames[frameIndex];
      ++device.nextFrame;
      // A frame larger than the buffer is cut to fit, and bytesused tells the client the length
      // copied.
      const std::size_t bytes = std::min(frame.size(), device.buffers[index].size());
      std::memcpy(device.buffers[index].data(), frame.data(), bytes);
      buffer->index = index;
      buffer->bytesused = static_cast<__u32>(bytes);
      buffer->flags = frameIndex < camera.frameFlags.size() ? camera.frameFlags[frameIndex] : 0;
      // Uses delivered before it is raised, so the first frame is stamped 0. With the default
      // step, the frame after 31 others gets 31 * 33333 = 1033323 microseconds, split into 1 s and
      // 33323 us.
      const long long stamp = static_cast<long long>(device.delivered) * camera.stampStep.count();
      buffer->timestamp.tv_sec = static_cast<time_t>(stamp / 1000000);
      buffer->timestamp.tv_usec = static_cast<suseconds_t>(stamp % 1000000);
      ++device.delivered;
      mDelivered.notify_all();
      return 0;
    }
    case VIDIOC_STREAMON:
      device.streaming = true;
      return 0;
    case VIDIOC_STREAMOFF:
      device.streaming = false;
      // The client must queue its buffers again before a new stream delivers. nextFrame is kept,
      // so the frames continue where they stopped.
      device.queued.clear();
      return 0;
    default:
      // The errno Linux gives for a request that a device does not know.
      return fail(ENOTTY);
  }
}

}  // namespace zebtest
