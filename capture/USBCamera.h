#pragma once
// The capture facade: an index-based view of the USB cameras.
//
// Construction enumerates the video devices once; the list never changes for
// the life of the facade. Streams opened here deliver their newest frame as
// packed 8-bit RGB (width x height x 3 bytes). Result codes: 0 success,
// 1 failure (no context, a null output pointer, nothing copied), 4 the
// property operation failed. Nothing throws.
//
// Threading: call the facade from one thread at a time. Each open stream has
// its own capture thread; closing a stream joins it. Returned name strings
// stay valid until the facade is destroyed.

#include <cstdint>

#include "capture/CaptureContext.h"
#include "capture/CaptureLog.h"

class USBCamera {
 public:
  USBCamera();
  ~USBCamera();

  std::uint32_t getDeviceCount();
  const char* getDeviceName(std::uint32_t device);
  const char* getDeviceUniqueID(std::uint32_t device);
  // -1 for an invalid device.
  std::int32_t getNumFormats(std::uint32_t device);
  std::uint32_t getFormatInfo(std::uint32_t device, std::uint32_t format, CapFormatInfo* info);

  void setLogLevel(std::uint32_t level);
  void installCustomLogFunction(CaptureLogFunction function);

  // The new stream id, or -1.
  std::int32_t openStream(std::uint32_t device, std::uint32_t format);
  // Why the last failed openStream failed: the device, the system's reason
  // and the step ("" when there is none to give).
  const char* getLastOpenFailure();
  // Video devices that exist but could not be opened while enumerating (no
  // permission, in use), as "path (reason)" joined by ", "; "" when none.
  const char* getUnopenedDevices();
  // Closes and deletes the stream, joining its capture thread; always 0.
  std::uint32_t closeStream(std::int32_t stream);
  std::uint32_t isOpenStream(std::int32_t stream);
  std::uint32_t captureFrame(std::int32_t stream, void* buffer, std::uint32_t bytes);
  std::uint32_t hasNewFrame(std::int32_t stream);
  // 1 once the stream's capture stopped by itself (device gone, driver error,
  // no frame within the wait), else 0; the stream stays open.
  std::uint32_t hasCaptureEnded(std::int32_t stream);
  std::uint32_t getStreamFrameCount(std::int32_t stream);
  // The frame size the driver settled on, which may differ from the format
  // asked for; frames are delivered at this size.
  std::uint32_t getStreamSize(std::int32_t stream, std::uint32_t* width, std::uint32_t* height);

  // Property ids: 1 exposure, 2 focus, 3 zoom, 4 white balance, 5 gain (automatic
  // switch only), 6 brightness, 7 contrast, 8 saturation, 9 gamma, 10 hue,
  // 11 sharpness, 12 backlight compensation, 13 power-line frequency.
  std::uint32_t getPropertyLimits(std::int32_t stream, std::uint32_t property,
                                  std::int32_t* minimum, std::int32_t* maximum,
                                  std::int32_t* defaultValue);
  std::uint32_t setProperty(std::int32_t stream, std::uint32_t property, std::int32_t value);
  // Automatic mode on for on == 1, off for any other value.
  std::uint32_t setAutoProperty(std::int32_t stream, std::uint32_t property, std::uint32_t on);
  std::uint32_t getProperty(std::int32_t stream, std::uint32_t property, std::int32_t* value);
  std::uint32_t getAutoProperty(std::int32_t stream, std::uint32_t property, std::uint32_t* on);

  static const char* getLibraryVersion();

  USBCamera(const USBCamera&) = delete;
  USBCamera& operator=(const USBCamera&) = delete;

 private:
  Context* mContext = nullptr;
  std::string mUnopenedDevices;
};
