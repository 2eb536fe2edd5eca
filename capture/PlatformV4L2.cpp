/*
 * Finds V4L2 cameras and streams frames from one of them into an RGB buffer. Enumeration probes
 * the device nodes and records each capture device with its formats; open later takes one of those
 * records, negotiates format and rate, and starts the capture thread. That thread maps and queues
 * driver buffers, then loops: wait in select, dequeue, convert, requeue. The caller's thread and
 * the capture thread share the frame buffer, frame count and new-frame flag under mMutex, and
 * mQuit as an atomic. The format and size need no lock because they change only while no capture
 * thread runs.
 */
#include "capture/PlatformV4L2.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "capture/CaptureLog.h"
#include "capture/VideoDeviceSystem.h"

namespace {

constexpr int kMaxDeviceNumber = 63;
// A request only: the driver may grant another number, and createAndMapBuffers works with the
// granted one.
constexpr std::uint32_t kRequestedBuffers = 8;
// Serves two limits in the capture thread: the longest wait for one buffer, and the longest run of
// damaged frames.
constexpr long kSelectTimeoutSeconds = 5;

// The kernel's fixed-size text fields need not end in a zero byte.
template <std::size_t N>
std::string fixedText(const __u8 (&text)[N]) {
  const char* chars = reinterpret_cast<const char*>(text);
  return std::string(chars, strnlen(chars, N));
}

// Links one property id to its V4L2 controls. The manual value and the automatic mode are separate
// controls, and either may be absent: zoom has no automatic control, and id 5 has only an
// automatic one.
struct ControlMapping {
  std::uint32_t valueControl;  // 0: none
  std::uint32_t autoControl;   // 0: none
  std::int32_t autoOn;
  std::int32_t autoOff;
};

// Indexed by the layer's property id; id 0 is not a property.
constexpr ControlMapping kControls[] = {
    {0, 0, 0, 0},
    {V4L2_CID_EXPOSURE_ABSOLUTE, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_APERTURE_PRIORITY,
     V4L2_EXPOSURE_MANUAL},
    {V4L2_CID_FOCUS_ABSOLUTE, V4L2_CID_FOCUS_AUTO, 1, 0},
    {V4L2_CID_ZOOM_ABSOLUTE, 0, 0, 0},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, V4L2_CID_AUTO_WHITE_BALANCE, 1, 0},
    {0, V4L2_CID_AUTOGAIN, 1, 0},
    {V4L2_CID_BRIGHTNESS, 0, 0, 0},
    {V4L2_CID_CONTRAST, 0, 0, 0},
    {V4L2_CID_SATURATION, 0, 0, 0},
    {V4L2_CID_GAMMA, 0, 0, 0},
    {V4L2_CID_HUE, 0, 0, 0},
    {V4L2_CID_SHARPNESS, 0, 0, 0},
    {V4L2_CID_BACKLIGHT_COMPENSATION, 0, 0, 0},
    {V4L2_CID_POWER_LINE_FREQUENCY, 0, 0, 0},
};
// Follows from the table, now 14 entries, so ids 1 to 13 are properties. A row inserted in the
// middle would shift the meaning of all later ids.
constexpr std::uint32_t kPropertyCount = sizeof(kControls) / sizeof(kControls[0]);

// Gives 0 both for an id past the table and for a property without a value control, so callers
// need just one test before they ask the driver.
std::uint32_t valueControl(std::uint32_t property) {
  return property < kPropertyCount ? kControls[property].valueControl : 0;
}

// Returns the whole row rather than the control id, because callers also need the values that
// stand for on and off. The pointer refers to the constant table and stays valid.
const ControlMapping* autoControl(std::uint32_t property) {
  if (property >= kPropertyCount || kControls[property].autoControl == 0) return nullptr;
  return &kControls[property];
}

// V4L2 takes the time per frame, not the rate, so 30 frames per second is sent as 1/30 s. Callers
// keep fps at 0 away from here. On failure errno is left for the caller to report.
bool requestFrameRate(int handle, std::uint32_t fps) {
  v4l2_streamparm parameters{};
  parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  parameters.parm.capture.timeperframe.numerator = 1;
  parameters.parm.capture.timeperframe.denominator = fps;
  return xioctl(handle, VIDIOC_S_PARM, &parameters) != -1;
}

// "path: reason (step)" of the errno just set, for the caller's message.
std::string failureText(const std::string& path, int error, const char* step) {
  std::string text = path + ": " + std::strerror(error) + " (" + step + ")";
  if (error == EBUSY) text += "; another program may be using the camera";
  return text;
}

}  // namespace

// A signal that interrupts the call is no failure, so the request is simply sent again. For other
// errors the result is -1 and errno still holds the reason, which callers put in their messages.
int xioctl(int handle, unsigned long request, void* argument) {
  int result;
  do {
    result = videoDeviceSystem().ioctl(handle, request, argument);
  } while (result == -1 && errno == EINTR);
  return result;
}

// ---------------------------------------------------------------- context

PlatformContext::PlatformContext() {
  LOG(7, "Context created\n");
  // The device list is thus filled as soon as the object exists. A virtual call inside a
  // constructor runs this class's version, even if a derived class overrides it.
  enumerateDevices();
}

// Answers false once the driver refuses the index, which is how the caller's loop over the sizes
// ends. Width and height are then left as they were.
bool PlatformContext::queryFrameSize(int handle, std::uint32_t index, std::uint32_t fourcc,
                                     std::uint32_t* width, std::uint32_t* height) {
  v4l2_frmsizeenum size{};
  size.index = index;
  size.pixel_format = fourcc;
  if (videoDeviceSystem().ioctl(handle, VIDIOC_ENUM_FRAMESIZES, &size) == -1) return false;
  if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
    *width = size.discrete.width;
    *height = size.discrete.height;
  } else {
    LOG(4, "queryFrameSize returned non-discrete frame size!\n");
    *width = 0;
    *height = 0;
  }
  return true;
}

// Asks for interval 0, 1, 2 and so on until the driver refuses, and keeps the highest rate, so the
// order in which the driver lists them does not matter.
std::uint32_t PlatformContext::findMaxFrameRate(int handle, std::uint32_t fourcc,
                                                std::uint32_t width, std::uint32_t height) {
  LOG(8, "Finding max frame rates: \n");
  std::uint32_t best = 0;
  for (std::uint32_t k = 0;; ++k) {
    v4l2_frmivalenum interval{};
    interval.index = k;
    interval.pixel_format = fourcc;
    interval.width = width;
    interval.height = height;
    if (videoDeviceSystem().ioctl(handle, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == -1) break;
    if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE && interval.discrete.numerator != 0) {
      LOG(8, "  FPS %d/%d\n", static_cast<int>(interval.discrete.denominator),
          static_cast<int>(interval.discrete.numerator));
      // An interval is seconds per frame, so the rate is its inverse, cut to a whole number: 1/30
      // gives 30, 1001/30000 gives 29, and 2/15 gives 7. One slower than a frame per second gives
      // 0.
      best = std::max(best, interval.discrete.denominator / interval.discrete.numerator);
    }
  }
  return best;
}

// Probes each node number in turn, since numbers may have gaps, and closes the node again before
// going on. Only the path is kept, and open uses it to reopen the device.
bool PlatformContext::enumerateDevices() {
  LOG(6, "Enumerating devices\n");
  VideoDeviceSystem& sys = videoDeviceSystem();
  for (int n = 0; n <= kMaxDeviceNumber; ++n) {
    char path[32];
    std::snprintf(path, sizeof(path), "/dev/video%d", n);
    const int handle = sys.open(path, O_RDWR | O_NONBLOCK);
    if (handle < 0) {
      // Absent nodes are the rule; anything else hides a camera.
      const int error = errno;
      if (error != ENOENT && error != ENODEV && error != ENXIO)
        mUnopenedDevices.push_back(std::string(path) + " (" + std::strerror(error) + ")");
      continue;
    }

    v4l2_capability caps{};
    if (sys.ioctl(handle, VIDIOC_QUERYCAP, &caps) == -1) {
      sys.close(handle);
      LOG(3, "enumerateDevices: Can't get capabilities\n");
      continue;
    }
    // Metadata nodes of the same camera report no video capture.
    if ((caps.device_caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
      sys.close(handle);
      continue;
    }

    auto device = std::make_unique<platformDeviceInfo>();
    device->mName = fixedText(caps.card);
    device->mPath = path;
    const std::string bus = fixedText(caps.bus_info);
    // Two cameras of the same model share a name, so the bus position is added to tell them apart.
    device->mUniqueID = device->mName + " " + bus;
    LOG(6, "Name: '%s'\n", device->mName.c_str());
    LOG(6, "Path: '%s'\n", path);
    LOG(6, "Bus : '%s'\n", bus.c_str());
    LOG(6, "capflags = %08X\n", caps.capabilities);
    LOG(6, "devflags = %08X\n", caps.device_caps);
    LOG(6, (caps.device_caps & V4L2_CAP_READWRITE) ? "read/write supported\n"
                                                   : "read/write NOT supported\n");
    LOG(6, (caps.device_caps & V4L2_CAP_STREAMING) ? "streaming I/O supported\n"
                                                   : "streaming I/O NOT supported\n");
    LOG(6, (caps.device_caps & V4L2_CAP_ASYNCIO) ? "async I/O supported\n"
                                                 : "async I/O NOT supported\n");

    // Formats are numbered from 0 without a count, so the loop runs until the driver refuses an
    // index. Two formats with three discrete sizes each give six entries in mFormats.
    for (std::uint32_t i = 0;; ++i) {
      v4l2_fmtdesc desc{};
      desc.index = i;
      desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      if (sys.ioctl(handle, VIDIOC_ENUM_FMT, &desc) == -1) break;
      LOG(6, "Format %d\n", static_cast<int>(i));
      LOG(6, "  FOURCC = %s\n", fourCCToString(desc.pixelformat).c_str());
      std::uint32_t width = 0;
      std::uint32_t height = 0;
      for (std::uint32_t j = 0; queryFrameSize(handle, j, desc.pixelformat, &width, &height); ++j) {
        const std::uint32_t fps = findMaxFrameRate(handle, desc.pixelformat, width, height);
        // Stored before the 0 x 0 test below, so a format with stepwise or continuous sizes still
        // appears in the list, as a single 0 x 0 entry.
        device->mFormats.push_back(CapFormatInfo{width, height, desc.pixelformat, fps, 0});
        LOG(8, "  %d x %d\n", static_cast<int>(width), static_cast<int>(height));
        // Stepwise and continuous sizes answer index 0 only.
        if (width == 0 && height == 0) break;
      }
    }
    mDevices.push_back(std::move(device));
    sys.close(handle);
  }
  return true;
}

// The caller receives ownership through a raw pointer, with the enumeration already done.
Context* createPlatformContext() { return new PlatformContext(); }

// ---------------------------------------------------------------- stream

Stream* createPlatformStream() { return new PlatformStream(); }

// A std::thread destroyed while still joinable ends the program, so the capture thread must be
// joined here. On a stream that was never opened, close finds no thread and no handle to release.
PlatformStream::~PlatformStream() { close(); }

// Works in a fixed order: check the arguments, open the node, settle format and rate, size the
// frame buffer, and start the thread last, when all it reads is in place. A failure after the node
// is open goes through close, so no handle is left behind.
bool PlatformStream::open(Context* owner, deviceInfo* device, std::uint32_t width,
                          std::uint32_t height, std::uint32_t fourcc, std::uint32_t fps) {
  if (mIsOpen) {
    LOG(6, "open() was called on an active stream.\n");
    close();
  }
  if (owner == nullptr) {
    LOG(3, "open() was with owner=NULL!\n");
    return false;
  }
  if (device == nullptr) {
    LOG(3, "open() was with device=NULL!\n");
    return false;
  }
  // The path exists only in the platform's own record, so a deviceInfo of another kind is refused
  // here.
  auto* platformDevice = dynamic_cast<platformDeviceInfo*>(device);
  if (platformDevice == nullptr) {
    LOG(2, "Could not cast deviceInfo* to platfromDeviceInfo*!");
    return false;
  }

  mOwner = owner;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFrameCount = 0;
    mNewFrame = false;
  }
  mWidth = 0;
  mHeight = 0;

  VideoDeviceSystem& sys = videoDeviceSystem();
  mOpenFailure.clear();
  // Keeps the reason of the failed step for the caller's message.
  const auto fail = [&](int error, const char* step) {
    mOpenFailure = failureText(platformDevice->mPath, error, step);
    close();
    return false;
  };
  // Non-blocking, so that taking a buffer never stalls the capture thread. It waits in select
  // instead, where the time-out gives it a chance to end.
  mDeviceHandle = sys.open(platformDevice->mPath.c_str(), O_RDWR | O_NONBLOCK);
  if (mDeviceHandle < 0) {
    // Copied before LOG runs, which may change errno; the steps below do the same.
    const int error = errno;
    LOG(2, "Could not open device %s (errno = %d)\n", platformDevice->mPath.c_str(), error);
    return fail(error, "opening the device");
  }

  mFormat = v4l2_format{};
  mFormat.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  mFormat.fmt.pix.width = width;
  mFormat.fmt.pix.height = height;
  mFormat.fmt.pix.pixelformat = fourcc;
  // Asks for whole progressive frames rather than interlaced fields.
  mFormat.fmt.pix.field = V4L2_FIELD_NONE;
  if (xioctl(mDeviceHandle, VIDIOC_S_FMT, &mFormat) == -1) {
    const int error = errno;
    LOG(2, "Could set the frame buffer format (errno = %d)\n", error);
    return fail(error, "setting the capture format");
  }
  if (xioctl(mDeviceHandle, VIDIOC_G_FMT, &mFormat) == -1) {
    const int error = errno;
    LOG(2, "Could not query default format (errno = %d)\n", error);
    return fail(error, "reading the capture format");
  }
  LOG(6, "Format buffer type: %d\n", static_cast<int>(mFormat.type));
  if (mFormat.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) {
    LOG(3, "Buffer type (%d) not supported!\n", static_cast<int>(mFormat.type));
    close();
    return false;
  }

  // Taken from the driver's answer, not from the arguments. If 1000 x 700 was asked and the driver
  // settled on 960 x 720, the frame buffer and the conversion must use 960 x 720.
  mWidth = mFormat.fmt.pix.width;
  mHeight = mFormat.fmt.pix.height;
  LOG(6, "Width  = %d pixels\n", static_cast<int>(mWidth));
  LOG(6, "Height = %d pixels\n", static_cast<int>(mHeight));
  LOG(6, "FOURCC = %s\n", fourCCToString(mFormat.fmt.pix.pixelformat).c_str());
  LOG(6, "FPS    = %d\n", static_cast<int>(fps));

  // Without a whole rate the driver keeps its own rather than getting 1/0.
  if (fps != 0 && !requestFrameRate(mDeviceHandle, fps)) {
    const int error = errno;
    LOG(2, "Could not set the frame rate (errno = %d)\n", error);
    return fail(error, "setting the frame rate");
  }

  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Three bytes per RGB pixel, so 640 x 480 takes 921600 bytes. The cast makes the product
    // std::size_t from the start, and the zeros give a black picture until the first frame
    // arrives.
    mFrameBuffer.assign(static_cast<std::size_t>(mWidth) * mHeight * 3, 0);
  }
  mIsOpen = true;
  // close leaves mQuit true, so it must be cleared before the thread starts, or a reopened stream
  // would leave the capture loop at once.
  mQuit = false;
  mCaptureEnded = false;
  try {
    // The thread keeps a plain pointer to this stream, which stays valid because close joins it.
    // The handle is passed as a copy, so the thread does not read mDeviceHandle for it.
    mCaptureThread = std::make_unique<std::thread>([this, handle = mDeviceHandle] {
      // Nothing may leave the thread: short of memory (for the buffer list,
      // or in a log callback) the capture ends as when the camera stops.
      try {
        captureThreadFunctionAsync(this, handle);
      } catch (...) {
        try {
          LOG(3, "The capture thread failed (no memory?)\n");
        } catch (...) {
        }
      }
      // Tells a capture that ended by itself, after an error or time-out, from one that close
      // asked to stop.
      if (!mQuit) mCaptureEnded = true;
    });
  } catch (const std::system_error& e) {
    LOG(2, "Could not start the capture thread (%s)\n", e.what());
    // mCaptureThread is still empty here, so close joins nothing and only releases the device and
    // the buffer.
    close();
    return false;
  }
  return true;
}

// May be called repeatedly and on a half-opened stream, since each resource is tested before it is
// released. mOpenFailure is left alone, so the reason of a failed open outlives this call.
void PlatformStream::close() {
  LOG(6, "closing stream\n");
  mIsOpen = false;
  mOwner = nullptr;
  // Must be set before the join, because the capture loop ends on request only when it sees this
  // flag.
  mQuit = true;
  // The thread reads the size and the buffers, so it goes first.
  if (mCaptureThread) {
    mCaptureThread->join();
    mCaptureThread.reset();
  }
  mWidth = 0;
  mHeight = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mFrameBuffer.clear();
  }
  // Comes after the join: the thread's helper still uses this handle to stop streaming when it is
  // destroyed.
  if (mDeviceHandle >= 0) videoDeviceSystem().close(mDeviceHandle);
  mDeviceHandle = -1;
}

// Unlike open, where 0 means keeping the driver's rate, this call has nothing to do for 0 and
// refuses it.
bool PlatformStream::setFrameRate(std::uint32_t fps) {
  if (fps == 0) {
    LOG(3, "setFrameRate: a frame rate of 0 cannot be set\n");
    return false;
  }
  if (!requestFrameRate(mDeviceHandle, fps)) {
    LOG(3, "setFrameRate failed on VIDIOC_S_PARM (errno %d)\n", errno);
    return false;
  }
  return true;
}

// Reports the format the driver settled on, which may differ from the one passed to open.
std::uint32_t PlatformStream::getFOURCC() { return mIsOpen ? mFormat.fmt.pix.pixelformat : 0; }

// The three results are written together after the query succeeds, so a failure leaves the
// caller's variables unchanged.
bool PlatformStream::getPropertyLimits(std::uint32_t property, std::int32_t* minimum,
                                       std::int32_t* maximum, std::int32_t* defaultValue) {
  if (minimum == nullptr || maximum == nullptr || defaultValue == nullptr) return false;
  const std::uint32_t control = valueControl(property);
  if (control == 0) return false;
  v4l2_queryctrl query{};
  query.id = control;
  if (xioctl(mDeviceHandle, VIDIOC_QUERYCTRL, &query) == -1) {
    LOG(3, "getPropertyLimits (ID=%d) failed on VIDIOC_QUERYCTRL (errno %d)\n",
        static_cast<int>(property), errno);
    return false;
  }
  *minimum = query.minimum;
  *maximum = query.maximum;
  *defaultValue = query.default_value;
  return true;
}

// The value goes to the driver without a range check here; getPropertyLimits gives the range. Id 5
// fails because it has no value control, although setAutoProperty accepts it.
bool PlatformStream::setProperty(std::uint32_t property, std::int32_t value) {
  const std::uint32_t control = valueControl(property);
  if (control == 0) return false;
  v4l2_control request{};
  request.id = control;
  request.value = value;
  if (xioctl(mDeviceHandle, VIDIOC_S_CTRL, &request) == -1) {
    LOG(3, "setProperty (ID=%d) failed on VIDIOC_S_CTRL (errno %d)\n", static_cast<int>(property),
        errno);
    return false;
  }
  return true;
}

bool PlatformStream::setAutoProperty(std::uint32_t property, bool on) {
  const ControlMapping* mapping = autoControl(property);
  if (mapping == nullptr) return false;
  v4l2_control request{};
  request.id = mapping->autoControl;
  // On and off are not 1 and 0 for each control: for exposure, on writes aperture priority and off
  // writes manual mode.
  request.value = on ? mapping->autoOn : mapping->autoOff;
  if (xioctl(mDeviceHandle, VIDIOC_S_CTRL, &request) == -1) {
    LOG(3, "setAutoProperty (ID=%d) failed on VIDIOC_S_CTRL (errno %d)\n",
        static_cast<int>(property), errno);
    return false;
  }
  return true;
}

// Writes the result only on success, so a failed read leaves the caller's value as it was.
bool PlatformStream::getProperty(std::uint32_t property, std::int32_t& value) {
  const std::uint32_t control = valueControl(property);
  if (control == 0) return false;
  v4l2_control request{};
  request.id = control;
  if (xioctl(mDeviceHandle, VIDIOC_G_CTRL, &request) == -1) {
    LOG(3, "getProperty (ID=%d) failed on VIDIOC_G_CTRL (errno %d)\n", static_cast<int>(property),
        errno);
    return false;
  }
  value = request.value;
  return true;
}

bool PlatformStream::getAutoProperty(std::uint32_t property, bool& on) {
  const ControlMapping* mapping = autoControl(property);
  if (mapping == nullptr) return false;
  v4l2_control request{};
  request.id = mapping->autoControl;
  if (xioctl(mDeviceHandle, VIDIOC_G_CTRL, &request) == -1) {
    LOG(3, "getAutoProperty (ID=%d) failed on VIDIOC_G_CTRL (errno %d)\n",
        static_cast<int>(property), errno);
    return false;
  }
  // Compared with the off value, since a control may have several automatic modes. Exposure set to
  // shutter priority by another program, for instance, still reads as on.
  on = request.value != mapping->autoOff;
  return true;
}

// Chooses the conversion by the negotiated format. The frame count and new-frame flag change under
// the same lock as the pixels, so a reader holding mMutex never meets a half-converted MJPEG or
// YUYV picture.
void PlatformStream::threadSubmitBuffer(const void* data, std::size_t bytes) {
  if (data == nullptr) return;
  const auto* input = static_cast<const std::uint8_t*>(data);
  const std::uint32_t fourcc = mFormat.fmt.pix.pixelformat;
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG: {
      std::lock_guard<std::mutex> lock(mMutex);
      // Compressed frames vary in length, so the real byte count is passed on. A frame that fails
      // to decode is not counted or announced as new.
      if (mMJPEG.decompressFrame(input, bytes, mFrameBuffer.data(), mWidth, mHeight)) {
        ++mFrameCount;
        mNewFrame = true;
      }
      break;
    }
    case V4L2_PIX_FMT_YUYV: {
      std::lock_guard<std::mutex> lock(mMutex);
      // YUYV packs two pixels into four bytes, so 640 x 480 takes 614400 bytes. Capping the input
      // at this keeps a longer driver buffer, with padding for example, from writing beyond the
      // frame buffer; a shorter one converts only what arrived.
      const std::size_t frameBytes = static_cast<std::size_t>(mWidth) * mHeight * 2;
      YUYV2RGB(input, mFrameBuffer.data(), static_cast<std::uint32_t>(std::min(bytes, frameBytes)));
      ++mFrameCount;
      mNewFrame = true;
      break;
    }
    case V4L2_PIX_FMT_RGB24:
      // Called without holding mMutex, unlike the two cases above.
      submitBuffer(input, bytes);
      break;
    default:
      LOG(7, "ThreadSubmitBuffer: unsupported format %s (%08X)\n", fourCCToString(fourcc).c_str(),
          fourcc);
      break;
  }
}

// ---------------------------------------------------------------- driver buffers

PlatformStreamHelper::~PlatformStreamHelper() {
  // Also true after a mapping that failed halfway, so the buffers mapped until then are released.
  // Streaming stops first, so that the driver no longer fills memory about to be unmapped.
  if (!mBuffers.empty()) {
    streamOff();
    unmapAndDeleteBuffers();
  }
  LOG(7, "PlatformStreamHelper deleted.\n");
}

// On failure it leaves the cleanup to the destructor. The helper must live on the capture thread
// until streaming ends, because the mappings belong to it.
bool PlatformStreamHelper::createAndMapBuffers(std::uint32_t count) {
  v4l2_requestbuffers request{};
  request.count = count;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(mDeviceHandle, VIDIOC_REQBUFS, &request) == -1) {
    LOG(3, "createAndMapBuffers failed - no memory mapping support.\n");
    return false;
  }
  // The driver writes the granted number back into the request. With a single buffer it would have
  // nowhere to put the next frame while this one is being converted.
  if (request.count <= 1) {
    LOG(3, "createAndMapBuffers: need more than 1 buffer.\n");
    return false;
  }
  LOG(7, "Reserving %d mmap buffers\n", static_cast<int>(request.count));
  // Entries start with a null address, which lets unmapAndDeleteBuffers skip those that were never
  // mapped if a later step fails.
  mBuffers.assign(request.count, bufferInfo{});
  for (std::uint32_t i = 0; i < request.count; ++i) {
    v4l2_buffer buffer{};
    buffer.index = i;
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(mDeviceHandle, VIDIOC_QUERYBUF, &buffer) == -1) {
      LOG(3, "createAndMapBuffers: VIDIOC_QUERYBUF failed.\n");
      return false;
    }
    // The offset is the driver's token for this buffer, and the shared mapping lets frames be read
    // where the driver puts them, without a copy.
    void* start = videoDeviceSystem().mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE,
                                           MAP_SHARED, mDeviceHandle, buffer.m.offset);
    if (start == MAP_FAILED) {
      LOG(3, "createAndMapBuffers: mmap failed.\n");
      return false;
    }
    mBuffers[i] = bufferInfo{start, buffer.length};
    LOG(7, "Created mmap buffer of %d bytes\n", static_cast<int>(buffer.length));
  }
  return true;
}

// The driver can fill only buffers it has been given, so all of them are queued before streamOn.
bool PlatformStreamHelper::queueAllBuffers() {
  for (std::size_t i = 0; i < mBuffers.size(); ++i) {
    v4l2_buffer buffer{};
    buffer.index = static_cast<std::uint32_t>(i);
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(mDeviceHandle, VIDIOC_QBUF, &buffer) == -1) {
      LOG(3, "VIDIOC_QBUF failed (errno=%d)\n", errno);
      return false;
    }
  }
  return true;
}

bool PlatformStreamHelper::streamOn() {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mDeviceHandle, VIDIOC_STREAMON, &type) == -1) {
    LOG(3, "VIDIOC_STREAMON failed (errno=%d)\n", errno);
    return false;
  }
  LOG(7, "stream is On\n");
  return true;
}

// Stopping also takes all buffers out of the driver's queues, so queueAllBuffers would have to run
// again before another streamOn.
bool PlatformStreamHelper::streamOff() {
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(mDeviceHandle, VIDIOC_STREAMOFF, &type) == -1) {
    LOG(3, "VIDIOC_STREAMOFF failed (errno=%d)\n", errno);
    return false;
  }
  LOG(7, "stream is Off\n");
  return true;
}

void PlatformStreamHelper::unmapAndDeleteBuffers() {
  for (const bufferInfo& buffer : mBuffers) {
    if (buffer.start != nullptr) videoDeviceSystem().munmap(buffer.start, buffer.length);
  }
  mBuffers.clear();
  LOG(7, "Mmap buffers deleted\n");
}

// ---------------------------------------------------------------- capture thread

void captureThreadFunctionAsync(PlatformStream* stream, int handle) {
  if (stream == nullptr) return;
  LOG(7, "captureThreadFunctionAsync started\n");
  PlatformStreamHelper helper(handle);
  LOG(7, "PlatformStreamHelper created.\n");
  if (!helper.createAndMapBuffers(kRequestedBuffers) || !helper.queueAllBuffers() ||
      !helper.streamOn()) {
    return;
  }
  // An fd_set holds only descriptors from 0 to FD_SETSIZE - 1; FD_SET with another number would
  // write outside it.
  if (handle < 0 || handle >= FD_SETSIZE) {
    LOG(3, "Select failed (errno=%d)\n", EBADF);
    return;
  }

  // A camera whose every frame arrives damaged (a USB link short of
  // bandwidth) is as good as silent: with no usable frame for as long as the
  // select time-out, by the driver's clock or ours, the capture ends.
  auto lastUsable = std::chrono::steady_clock::now();
  double lastUsableStamp = -1.0;  // driver time; set by the first buffer
  while (!stream->mQuit) {
    // select overwrites the set, and on Linux the time-out too, so both are built anew for each
    // wait.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(handle, &readable);
    timeval timeout{kSelectTimeoutSeconds, 0};
    const int ready = videoDeviceSystem().select(handle + 1, &readable, nullptr, nullptr, &timeout);
    if (ready == -1) {
      // Going back to the loop head tests mQuit again before the next wait.
      if (errno == EINTR) continue;
      LOG(3, "Select failed (errno=%d)\n", errno);
      return;
    }
    if (ready == 0) {
      LOG(3, "Select timeout\n");
      return;
    }

    v4l2_buffer buffer{};
    buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (xioctl(handle, VIDIOC_DQBUF, &buffer) == -1) {
      // A wake-up without a finished buffer is possible, and as the device is non-blocking the
      // call returns at once. Nothing was taken, so nothing has to be given back.
      if (errno == EAGAIN) {
        LOG(7, "VIDIOC_DQBUF returned EAGAIN\n");
        continue;
      }
      LOG(3, "VIDIOC_DQBUF error\n");
      return;
    }

    // Stays null when the index is outside the mapped buffers, and threadSubmitBuffer then returns
    // without reading.
    const void* start = nullptr;
    std::size_t bytes = buffer.bytesused;
    if (buffer.index < helper.buffers().size()) {
      const PlatformStreamHelper::bufferInfo& mapped = helper.buffers()[buffer.index];
      start = mapped.start;
      // Never read past the mapping, whatever the driver claims.
      bytes = std::min(bytes, mapped.length);
    }
    // Seconds and microseconds joined into one number: 12 s and 500000 µs give 12.5.
    const double stamp = static_cast<double>(buffer.timestamp.tv_sec) +
                         1e-6 * static_cast<double>(buffer.timestamp.tv_usec);
    // The first buffer starts the driver's clock even if it is damaged. With a first stamp of
    // 100.0 and only damaged frames, one at 105.0 is still tolerated and one at 105.1 ends the
    // capture.
    if (lastUsableStamp < 0.0) lastUsableStamp = stamp;
    // The driver hands on frames it received incomplete or damaged (uvcvideo
    // does by default): grey bands or parts of an older frame, which would be
    // tracked and recorded as a real view. They are given back unused.
    if ((buffer.flags & V4L2_BUF_FLAG_ERROR) != 0) {
      LOG(7, "Dropped a frame that the driver marked as damaged (%d bytes)\n",
          static_cast<int>(buffer.bytesused));
      // Either clock is enough to end the capture, so driver stamps that stand still cannot keep a
      // useless stream running.
      if (stamp - lastUsableStamp > static_cast<double>(kSelectTimeoutSeconds) ||
          std::chrono::steady_clock::now() - lastUsable >
              std::chrono::seconds(kSelectTimeoutSeconds)) {
        LOG(3, "No usable frame for %ld s: the driver marked every frame as damaged\n",
            kSelectTimeoutSeconds);
        return;
      }
    } else {
      stream->threadSubmitBuffer(start, bytes);
      lastUsable = std::chrono::steady_clock::now();
      lastUsableStamp = stamp;
    }

    // Comes after the conversion, because the driver may overwrite the buffer as soon as it has it
    // back. Damaged frames pass here too; otherwise the driver would run out of buffers.
    if (xioctl(handle, VIDIOC_QBUF, &buffer) == -1) {
      LOG(3, "VIDIOC_QBUF failed to give a capture buffer back (errno=%d)\n", errno);
      return;
    }
  }
  LOG(7, "captureThreadFunctionAsync exited\n");
}
