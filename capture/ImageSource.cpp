/*
 * Hands capture events to one process-wide callback held in an atomic, loaded once so the null
 * test and call agree.
 */
#include "capture/ImageSource.h"

#include <atomic>

namespace QUORVIX {
namespace {
std::atomic<ImageSourceReporter> gReporter{nullptr};
}  // namespace

void setImageSourceReporter(ImageSourceReporter reporter) { gReporter.store(reporter); }

void reportImageSourceEvent(ImageSourceEvent event, const std::string& detail) {
  if (const ImageSourceReporter reporter = gReporter.load()) reporter(event, detail);
}

}  // namespace QUORVIX
