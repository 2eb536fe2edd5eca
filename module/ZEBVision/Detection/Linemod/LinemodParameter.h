#pragma once
// The template detector's option set, shared by detection and training:
// matching threshold and limits, the response values of orientation matching,
// the cell sizes per pyramid level, matching threads, the trainer's viewpoint
// sampling, and one gradient option set each for training and detection.
// Angles are in radians. A plain value, copied by its users; the defaults are
// the values with which the CAD target detector builds it.
//
// init() declares the options "--" + prefix + "." + field name on a CLI11
// app (and the two gradient sets' under ".train" and ".test"); they write
// into this record while the app parses, so it must outlive the parse.
// Numbers convert like std::stof / stol / stoul / stoull / stoi: the leading
// number is taken; a text without one, or out of the conversion's range,
// fails the parse naming the option, and the field keeps its value. int32
// fields keep the low 32 bits of the long, the seed the low 32 bits, each
// response the low 8 bits. ".rendering_radii" and ".minmax_elevation" take
// two values, stored ordered (the elevation in degrees, stored in radians);
// ".inplane_rotation_range" takes min, max and stride in degrees (min and
// max ordered); ".responses" takes four. The values of these four options
// gather in lists that belong to one init call, so parsing again with the
// same declarations leaves these fields as the first parse set them. A
// distribution word other than even or random (any case) logs an error and
// leaves the field; it is no parse error. Parse on one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramidParameter.h"

namespace CLI {
class App;
}

namespace ZEBVision {

template <typename T>
struct Range {
  T min{};
  T max{};
};

template <typename T>
struct StridedRange {
  T min{};
  T max{};
  T stride{};
};

namespace Linemod {

enum class ViewPointDistribution : std::int32_t { RANDOM = 0, EVEN = 1 };

// "RANDOM" or "EVEN"; another value writes nothing and sets the fail state.
std::ostream& operator<<(std::ostream& out, ViewPointDistribution distribution);
// One word, read in any case; another word logs "Given view distribution
// type \"WORD\" does not exist!" (upper-cased), sets the fail state and
// leaves `distribution`.
std::istream& operator>>(std::istream& in, ViewPointDistribution& distribution);

inline ColorGradientPyramidParameter trainingGradientParameter() {
  ColorGradientPyramidParameter p;
  p.gaussian_kernel_size = 0;
  return p;
}

struct LinemodParameter {
  // Lowest similarity in percent that a match must reach.
  float matching_threshold = 60.0f;
  Range<float> rendering_radii{0.3f, 0.6f};
  int num_templates = 1000;
  ViewPointDistribution template_distribution = ViewPointDistribution::RANDOM;
  std::size_t num_features = 127;
  std::optional<unsigned int> seed;
  ColorGradientPyramidParameter train = trainingGradientParameter();
  ColorGradientPyramidParameter test;
  // Cell sizes T per pyramid level, outer index = level; the number of
  // inner lists is the number of levels that matching examines.
  std::vector<std::vector<int>> pyramidLevels{{4, 8, 20}, {4, 10}};
  // Responses to circular label distances 3, 2, 1 and 0.
  std::array<unsigned char, 4> responses{0, 0, 3, 4};
  // Matches kept per class; 0 keeps all.
  std::size_t max_num_hypotheses_per_class = 50;
  float desired_T_diag_ratio = 0.1f;
  int multithread_num_thread = 4;
  int multithread_num_batch = 100;
  // Factor on num_templates in the trainer's viewpoint sampling.
  int viewpoint_multiplier = 2;
  bool write_template_images_to_disk = false;
  bool display_results = false;
  Range<float> minmax_elevation{0.17453294f, 1.2217306f};
  StridedRange<float> inplane_rotation_range{-0.34906587f, 0.34906587f, 0.17453294f};

  void init(CLI::App& app, const std::string& prefix);
};

}  // namespace Linemod
}  // namespace ZEBVision
