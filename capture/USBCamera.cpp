/*
 * Turns calls on the capture facade into calls on one platform context that is made at
 * construction. Device and stream numbers pass through unchanged, and the context's bool answers
 * become result codes or 0 and 1. The context pointer may be null, so the methods that use it test
 * it first and then give an empty answer: 0, -1, null, "" or a failure code. The streams belong to
 * the context, so deleting it also ends those that are still open.
 */
#include "capture/USBCamera.h"

namespace {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kFailure = 1;
constexpr std::uint32_t kPropertyFailed = 4;
}  // namespace

USBCamera::USBCamera() : mContext(createPlatformContext()) {}

USBCamera::~USBCamera() { delete mContext; }

std::uint32_t USBCamera::getDeviceCount() {
  return mContext != nullptr ? mContext->getDeviceCount() : 0;
}

const char* USBCamera::getDeviceName(std::uint32_t device) {
  return mContext != nullptr ? mContext->getDeviceName(device) : nullptr;
}

const char* USBCamera::getDeviceUniqueID(std::uint32_t device) {
  return mContext != nullptr ? mContext->getDeviceUniqueID(device) : nullptr;
}

std::int32_t USBCamera::getNumFormats(std::uint32_t device) {
  return mContext != nullptr ? mContext->getNumFormats(device) : -1;
}

std::uint32_t USBCamera::getFormatInfo(std::uint32_t device, std::uint32_t format,
                                       CapFormatInfo* info) {
  if (mContext == nullptr || info == nullptr) return kFailure;
  return mContext->getFormatInfo(device, format, *info) ? kSuccess : kFailure;
}

const char* USBCamera::getLastOpenFailure() {
  return mContext != nullptr ? mContext->lastOpenFailure().c_str() : "";
}

// Rebuilds mUnopenedDevices on each call, so the returned pointer holds only until the next call
// or the facade's end; copy the text to keep it. The separator is put before an entry once the
// string has text: "a" and "b" give "a, b".
const char* USBCamera::getUnopenedDevices() {
  mUnopenedDevices.clear();
  if (mContext != nullptr)
    for (const std::string& device : mContext->unopenedDevices())
      mUnopenedDevices += (mUnopenedDevices.empty() ? "" : ", ") + device;
  return mUnopenedDevices.c_str();
}

// The leading :: reaches the free function; without it the call would find this member again and
// recurse without end. The level is not kept per facade: it also counts for LOG calls made
// elsewhere.
void USBCamera::setLogLevel(std::uint32_t level) { ::setLogLevel(level); }

void USBCamera::installCustomLogFunction(CaptureLogFunction function) {
  ::installCustomLogFunction(function);
}

std::int32_t USBCamera::openStream(std::uint32_t device, std::uint32_t format) {
  return mContext != nullptr ? mContext->openStream(device, format) : -1;
}

// Success is returned for an unknown id too, so the result does not tell whether a stream was
// closed.
std::uint32_t USBCamera::closeStream(std::int32_t stream) {
  if (mContext != nullptr) mContext->closeStream(stream);
  return kSuccess;
}

// 1 means yes here, while in the methods that return result codes 1 means failure.
std::uint32_t USBCamera::isOpenStream(std::int32_t stream) {
  return mContext != nullptr && mContext->isOpenStream(stream) ? 1 : 0;
}

std::uint32_t USBCamera::captureFrame(std::int32_t stream, void* buffer, std::uint32_t bytes) {
  if (mContext == nullptr || buffer == nullptr) return kFailure;
  return mContext->captureFrame(stream, static_cast<std::uint8_t*>(buffer), bytes) ? kSuccess
                                                                                   : kFailure;
}

std::uint32_t USBCamera::hasNewFrame(std::int32_t stream) {
  return mContext != nullptr && mContext->hasNewFrame(stream) ? 1 : 0;
}

std::uint32_t USBCamera::hasCaptureEnded(std::int32_t stream) {
  return mContext != nullptr && mContext->streamCaptureEnded(stream) ? 1 : 0;
}

std::uint32_t USBCamera::getStreamFrameCount(std::int32_t stream) {
  return mContext != nullptr ? mContext->getStreamFrameCount(stream) : 0;
}

std::uint32_t USBCamera::getStreamSize(std::int32_t stream, std::uint32_t* width,
                                       std::uint32_t* height) {
  if (mContext == nullptr || width == nullptr || height == nullptr) return kFailure;
  return mContext->getStreamSize(stream, *width, *height) ? kSuccess : kFailure;
}

// The output pointers go on unchecked, unlike in getProperty, so a null minimum comes back as
// kPropertyFailed and not as kFailure.
std::uint32_t USBCamera::getPropertyLimits(std::int32_t stream, std::uint32_t property,
                                           std::int32_t* minimum, std::int32_t* maximum,
                                           std::int32_t* defaultValue) {
  if (mContext == nullptr) return kFailure;
  return mContext->getStreamPropertyLimits(stream, property, minimum, maximum, defaultValue)
             ? kSuccess
             : kPropertyFailed;
}

std::uint32_t USBCamera::setProperty(std::int32_t stream, std::uint32_t property,
                                     std::int32_t value) {
  if (mContext == nullptr) return kFailure;
  return mContext->setStreamProperty(stream, property, value) ? kSuccess : kPropertyFailed;
}

std::uint32_t USBCamera::setAutoProperty(std::int32_t stream, std::uint32_t property,
                                         std::uint32_t on) {
  if (mContext == nullptr) return kFailure;
  return mContext->setStreamAutoProperty(stream, property, on == 1) ? kSuccess : kPropertyFailed;
}

std::uint32_t USBCamera::getProperty(std::int32_t stream, std::uint32_t property,
                                     std::int32_t* value) {
  if (mContext == nullptr || value == nullptr) return kFailure;
  return mContext->getStreamProperty(stream, property, *value) ? kSuccess : kPropertyFailed;
}

// The context fills a local bool, and *on is written only after success, so a failed call leaves
// the caller's value alone.
std::uint32_t USBCamera::getAutoProperty(std::int32_t stream, std::uint32_t property,
                                         std::uint32_t* on) {
  if (mContext == nullptr || on == nullptr) return kFailure;
  bool value = false;
  if (!mContext->getStreamAutoProperty(stream, property, value)) return kPropertyFailed;
  *on = value ? 1 : 0;
  return kSuccess;
}

// Adjacent string literals are joined at compile time, so the result is static storage and needs
// no facade.
const char* USBCamera::getLibraryVersion() {
#ifdef NDEBUG
#define ZEB_CAPTURE_BUILD_KIND "release"
#else
#define ZEB_CAPTURE_BUILD_KIND "debug"
#endif
  return "USB capture layer for Linux (V4L2), " ZEB_CAPTURE_BUILD_KIND
         " build, version 1.0, "
         "built " __DATE__;
#undef ZEB_CAPTURE_BUILD_KIND
}
