#pragma once
// Options of one colour-gradient pyramid: gradient thresholds, the Gaussian
// kernel size applied before the gradients, the contour-only feature mode,
// the gradient debug output and the per-channel Sobel tasks.
//
// A plain value: every pyramid keeps its own copy. Thresholds are in gradient
// units; the readers compare squared magnitudes with their squares, so a
// negative threshold acts like its absolute value.
//
// init() declares the options "--" + prefix + ".weak_thresh" and so on on a
// CLI11 app. The options write into this record while the app parses, so the
// record must outlive the parse; an option not given leaves its field alone.
// Floats convert like std::stof (leading number taken, "12.5abc" is 12.5); a
// text without a number, or out of float range, fails the parse with
// CLI::ConversionError and leaves the field. Bools are true only for "true",
// "True" and "1". Parse on one thread at a time.

#include <cstdint>
#include <string>

namespace CLI {
class App;
}

namespace ZEBVision::Linemod {

struct ColorGradientPyramidParameter {
  float weak_thresh = 40.0f;
  float strong_thresh = 55.0f;
  bool extract_only_contour_features = true;
  // 0 switches the smoothing off; the Gaussian filter takes 3, 5 and 7.
  // Only code sets it: it has no option.
  std::int32_t gaussian_kernel_size = 7;
  bool display_gradient_image = false;
  bool sobel_filter_multithread = true;

  void init(CLI::App& app, const std::string& prefix);
};

}  // namespace ZEBVision::Linemod
