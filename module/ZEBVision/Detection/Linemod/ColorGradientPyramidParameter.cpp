/*
 * Binds the fields of one parameter record to command-line options whose callbacks capture the
 * record itself, so a parse writes straight into it. The default texts are formatted from the
 * fields as they stand when init() runs, so values set before the call are the ones reported as
 * defaults. Number callbacks pass on the result of parseFloat, while the bool callbacks report
 * success for every text.
 */
#include "ZEBVision/Detection/Linemod/ColorGradientPyramidParameter.h"

#include "config/Format.h"
#include "ZEBVision/Detection/Linemod/OptionConversions.h"

namespace ZEBVision::Linemod {
using namespace options;

void ColorGradientPyramidParameter::init(CLI::App& app, const std::string& prefix) {
  const std::string base = "--" + prefix;
  addValueOption(app, base + ".weak_thresh",
                 "Only consider pixel for checking local agreement of gradient orientations, where "
                 "the magnitude is higher than this threshold.",
                 fmt::format("{}", weak_thresh), 1,
                 [this](const std::string& text) { return parseFloat(text, weak_thresh); });
  addValueOption(app, base + ".strong_thresh",
                 "Only accept feature points where the gradient magnitude is above this threshold. "
                 "Therefore only used for feature extraction / training.",
                 fmt::format("{}", strong_thresh), 1,
                 [this](const std::string& text) { return parseFloat(text, strong_thresh); });
  addValueOption(app, base + ".extract_only_contour_features",
                 "If true, will extract features only from object contour. If not, also from "
                 "edges \"inside\" the object.",
                 boolText(extract_only_contour_features), 1, [this](const std::string& text) {
                   // Text that is no form of true stores false instead of failing the parse, so
                   // "yes" switches the mode off.
                   extract_only_contour_features = parseBool(text);
                   return true;
                 });
  // As a flag it can only switch the output on: leaving it out keeps whatever the field held
  // before.
  app.add_flag_callback(base + ".display_gradient_image",
                        [this] { display_gradient_image = true; });
  addValueOption(app, base + ".sobel_filter_multithread",
                 "If true, it try to run sobel filter by using multiple threads",
                 boolText(sobel_filter_multithread), 1, [this](const std::string& text) {
                   sobel_filter_multithread = parseBool(text);
                   return true;
                 });
}

}  // namespace ZEBVision::Linemod
