#include "ZEBVision/Detection/Linemod/ColorGradientPyramidParameter.h"

#include <stdexcept>

#include <CLI/CLI.hpp>

#include "config/Format.h"

namespace ZEBVision::Linemod {
namespace {

// A one-value option whose text is converted by `convert` straight into the
// record; a false result fails the parse with CLI11's conversion error.
template <typename Convert>
CLI::Option* addValueOption(CLI::App& app, const std::string& name, const std::string& help,
                            const std::string& defaultText, Convert convert) {
  CLI::Option* option = app.add_option(
      name,
      [convert](const CLI::results_t& values) {
        for (const std::string& text : values)
          if (!convert(text)) return false;
        return true;
      },
      help);
  option->default_str(defaultText);
  return option;
}

std::string boolText(bool value) { return value ? "true" : "false"; }

bool parseBool(const std::string& text) { return text == "true" || text == "True" || text == "1"; }

// std::stof's rules: leading blanks skipped, the longest leading number
// taken, trailing text ignored. No number, or one out of range, is refused.
bool parseFloat(const std::string& text, float& out) {
  try {
    out = std::stof(text);
    return true;
  } catch (const std::logic_error&) {  // std::invalid_argument, std::out_of_range
    return false;
  }
}

}  // namespace

void ColorGradientPyramidParameter::init(CLI::App& app, const std::string& prefix) {
  const std::string base = "--" + prefix;
  addValueOption(app, base + ".weak_thresh",
                 "Only consider pixel for checking local agreement of gradient orientations, where "
                 "the magnitude is higher than this threshold.",
                 fmt::format("{}", weak_thresh),
                 [this](const std::string& text) { return parseFloat(text, weak_thresh); });
  addValueOption(app, base + ".strong_thresh",
                 "Only accept feature points where the gradient magnitude is above this threshold. "
                 "Therefore only used for feature extraction / training.",
                 fmt::format("{}", strong_thresh),
                 [this](const std::string& text) { return parseFloat(text, strong_thresh); });
  addValueOption(app, base + ".extract_only_contour_features",
                 "If true, will extract features only from object contour. If not, also from "
                 "edges \"inside\" the object.",
                 boolText(extract_only_contour_features), [this](const std::string& text) {
                   extract_only_contour_features = parseBool(text);
                   return true;
                 });
  app.add_flag_callback(base + ".display_gradient_image",
                        [this] { display_gradient_image = true; });
  addValueOption(app, base + ".sobel_filter_multithread",
                 "If true, it try to run sobel filter by using multiple threads",
                 boolText(sobel_filter_multithread), [this](const std::string& text) {
                   sobel_filter_multithread = parseBool(text);
                   return true;
                 });
}

}  // namespace ZEBVision::Linemod
