/*
 * Runs the options of the parameter record through real CLI11 parses and compares the declared
 * names, help and defaults, the converted values and the separation of two records on one app. A
 * test declares the options with init() first and then hands the arguments to parse(), which turns
 * CLI11's parse exceptions into a bool. The records are locals that live until the parse is over,
 * because the option callbacks write into them.
 */
#include "ZEBVision/Detection/Linemod/ColorGradientPyramidParameter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "ZEBVision/Detection/Linemod/LinemodParameter.h"

namespace ZEBVision::Linemod {
namespace {

// Parses `args` (without the program name); false when the parse failed.
bool parse(CLI::App& app, std::vector<std::string> args) {
  // CLI11's vector overload takes its arguments from the back, so they must arrive in reverse; in
  // the given order a value would be met before its option name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
    return true;
  } catch (const CLI::ParseError&) {
    return false;
  }
}

TEST(ColorGradientPyramidParameter, OptionNamesHelpAndDefaults) {
  ColorGradientPyramidParameter p;
  // Two fields leave their defaults before init(), which shows that the default texts come from
  // the record and not from constants: 12.5 rather than 40, and "false" rather than "true".
  p.weak_thresh = 12.5f;
  p.sobel_filter_multithread = false;
  CLI::App app;
  p.init(app, "det.test");
  struct Case {
    const char* name;
    const char* help;
    const char* defaultText;
  };
  const Case cases[] = {
      {"--det.test.weak_thresh",
       "Only consider pixel for checking local agreement of gradient orientations, where the "
       "magnitude is higher than this threshold.",
       "12.5"},
      {"--det.test.strong_thresh",
       "Only accept feature points where the gradient magnitude is above this threshold. "
       "Therefore only used for feature extraction / training.",
       "55"},
      {"--det.test.extract_only_contour_features",
       "If true, will extract features only from object contour. If not, also from edges "
       "\"inside\" the object.",
       "true"},
      {"--det.test.display_gradient_image", "", ""},
      {"--det.test.sobel_filter_multithread",
       "If true, it try to run sobel filter by using multiple threads", "false"},
  };
  const std::vector<CLI::Option*> options = app.get_options();
  ASSERT_EQ(options.size(), 6u);  // the help flag first
  for (std::size_t i = 0; i < 5; ++i) {
    // Index 0 is the app's own help flag, so case i belongs to option i + 1; this also fixes the
    // order in which init() declares them.
    const CLI::Option* option = options[i + 1];
    EXPECT_EQ(option->get_name(), cases[i].name);
    EXPECT_EQ(option->get_description(), cases[i].help);
    EXPECT_EQ(option->get_default_str(), cases[i].defaultText) << cases[i].name;
  }
  EXPECT_EQ(options[4]->get_expected_max(), 0);  // the display option is a flag
}

TEST(ColorGradientPyramidParameter, ValueConversions) {
  struct Case {
    std::vector<std::string> args;
    bool parses;
    float weak;
    bool contour;
    bool multithread;
  };
  // Each row starts from a fresh record, so fields its arguments don't name are expected at 40,
  // true and true. The rows that fail still expect 40, because a rejected text must not touch the
  // field. "TRUE", "yes" and the empty text parse well but read as false.
  const Case cases[] = {
      {{}, true, 40.0f, true, true},
      {{"--p.weak_thresh", "12.5abc"}, true, 12.5f, true, true},
      {{"--p.weak_thresh", "  7"}, true, 7.0f, true, true},
      {{"--p.weak_thresh=-40"}, true, -40.0f, true, true},
      {{"--p.weak_thresh", "abc"}, false, 40.0f, true, true},
      {{"--p.weak_thresh", "1e60"}, false, 40.0f, true, true},
      {{"--p.sobel_filter_multithread", "True"}, true, 40.0f, true, true},
      {{"--p.sobel_filter_multithread", "1"}, true, 40.0f, true, true},
      {{"--p.sobel_filter_multithread", "TRUE"}, true, 40.0f, true, false},
      {{"--p.sobel_filter_multithread", "yes"}, true, 40.0f, true, false},
      {{"--p.sobel_filter_multithread", "0"}, true, 40.0f, true, false},
      {{"--p.extract_only_contour_features", "true"}, true, 40.0f, true, true},
      {{"--p.extract_only_contour_features", ""}, true, 40.0f, false, true},
  };
  for (const Case& c : cases) {
    ColorGradientPyramidParameter p;
    CLI::App app;
    p.init(app, "p");
    const std::string what = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(parse(app, c.args), c.parses) << what;
    EXPECT_EQ(p.weak_thresh, c.weak) << what;
    EXPECT_EQ(p.extract_only_contour_features, c.contour) << what;
    EXPECT_EQ(p.sobel_filter_multithread, c.multithread) << what;
    EXPECT_FALSE(p.display_gradient_image);
  }
}

TEST(ColorGradientPyramidParameter, DisplayFlagAndIndependentSets) {
  LinemodParameter set;
  CLI::App app;
  // Both sets register on one app; the prefixes keep the names apart, and each callback writes
  // only to the record it captured.
  set.train.init(app, "det.train");
  set.test.init(app, "det.test");
  ASSERT_TRUE(parse(app, {"--det.train.strong_thresh", "70", "--det.test.display_gradient_image"}));
  EXPECT_EQ(set.train.strong_thresh, 70.0f);
  EXPECT_EQ(set.test.strong_thresh, 55.0f);
  EXPECT_TRUE(set.test.display_gradient_image);
  EXPECT_FALSE(set.train.display_gradient_image);
  // The flag takes no value.
  CLI::App again;
  ColorGradientPyramidParameter p;
  p.init(again, "x");
  // The word after the flag is left over as an argument that nothing accepts, and that makes the
  // parse fail.
  EXPECT_FALSE(parse(again, {"--x.display_gradient_image", "false"}));
  // The detector's two sets differ only in their kernel size.
  EXPECT_EQ(set.train.gaussian_kernel_size, 0);
  EXPECT_EQ(LinemodParameter().test.gaussian_kernel_size, 7);
}

}  // namespace
}  // namespace ZEBVision::Linemod
