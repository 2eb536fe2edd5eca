/*
 * Pins down which start-up settings are accepted, which error record each refusal logs, and what a
 * run leaves in the configuration. The calibration tests edit one default calibration per table
 * row and compare the verdict and the logger's history with the row. The settings tests build real
 * target folders on disk, start from settings that would pass, change them per row and then read
 * the FrameworkConfiguration. The logger is a single shared object, so its history has to be
 * cleared before a check whose records are counted. Expected texts are compared in full almost
 * everywhere, so rewording a message means changing the tables too.
 */
#include "ZEBAPI/Private/SettingsValidation.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBAPI/Private/Logger.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/TestDirectory.h"

namespace ZEBAPI {
namespace {

namespace fs = std::filesystem;

// Rebuilds an error record the way the logger's history returns it, with the prefix, the level and
// the closing newline. "[E12005] [CAD only supports one target]" becomes "[MORVA] [error] [E12005]
// [CAD only supports one target]" plus a line break. The placeholder for an empty history has
// neither prefix nor newline, which is why the tests compare it as a bare string.
std::string errorLine(const std::string& codeAndText) {
  return "[MORVA] [error] " + codeAndText + "\n";
}

std::string lastLine() { return Logger::instance().getLastMessage(); }

// The order of the checks is resolution, principal point, focal lengths, distortion. The row with
// cx = 700 and fx = 0 breaks two rules and must report E12202, the earlier one, so swapping checks
// in the validator fails here.
TEST(CalibrationValidationTest, ChecksInOrderWithTheFirstFailureReported) {
  // NaN compares false with every number, so a check that refuses values "below the minimum or
  // above the maximum" would let it through. The validator has to ask whether the value lies
  // inside the range and refuse otherwise; the NaN rows hold it to that. The lambdas capture these
  // two locals by reference, which works because the table is used only within this test.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    // Changes a default calibration, which the expected texts show to be 640x480 with the
    // principal point at 320, 240 and both focal lengths 600. A row therefore names only what it
    // breaks, and changing those defaults would alter many rows.
    std::function<void(QUORVIX::CameraCalibration&)> edit;
    std::string line;  // empty: accepted
  };
  // The focal rows sit on both sides of each limit, and the limits themselves are accepted. At
  // width 640 the range is 640 / 4 = 160 to 6 * 640 = 3840, so 159.9 and 3841 fail. At 1280 it is
  // 320 to 7680, so the 160 that passed before is now refused. For the ratio, 600 / 300 = 2 passes
  // and 600 / 299 = 2.007 does not. The principal point is the opposite: its borders 0 and 640 are
  // refused, while 639.9 passes.
  const std::vector<Case> cases = {
      {"default", [](auto&) {}, ""},
      {"640x360", [](auto& c) { c.width = 640, c.height = 360, c.cy = 180; }, ""},
      {"1280x720", [](auto& c) { c.width = 1280, c.height = 720; }, ""},
      {"1280x960", [](auto& c) { c.width = 1280, c.height = 960; }, ""},
      {"800x600", [](auto& c) { c.width = 800, c.height = 600; },
       "[E12201] [Calibration Error: The calibration resolution 800x600 is not supported! "
       "Supported resolutions are: [640x360] [1280x720] [640x480] [1280x960] ]"},
      {"480x640", [](auto& c) { c.width = 480, c.height = 640; },
       "[E12201] [Calibration Error: The calibration resolution 480x640 is not supported! "
       "Supported resolutions are: [640x360] [1280x720] [640x480] [1280x960] ]"},
      {"cx on the border", [](auto& c) { c.cx = 640; },
       "[E12202] [Calibration Error: The principal point 640x240 is outside of the image plane]"},
      {"cx just inside", [](auto& c) { c.cx = 639.9; }, ""},
      {"cx zero", [](auto& c) { c.cx = 0; },
       "[E12202] [Calibration Error: The principal point 0x240 is outside of the image plane]"},
      {"cy on the border", [](auto& c) { c.cy = 480; },
       "[E12202] [Calibration Error: The principal point 320x480 is outside of the image plane]"},
      {"cy negative", [](auto& c) { c.cy = -1.5; },
       "[E12202] [Calibration Error: The principal point 320x-1.5 is outside of the image plane]"},
      {"bad point and zero focal", [](auto& c) { c.cx = 700, c.fx = 0; },
       "[E12202] [Calibration Error: The principal point 700x240 is outside of the image plane]"},
      {"fy zero", [](auto& c) { c.fy = 0; },
       "[E12203] [Calibration Error: The focal length 600x0 is invalid]"},
      {"fx negative", [](auto& c) { c.fx = -600; },
       "[E12203] [Calibration Error: The focal length -600x600 is invalid]"},
      {"cx NaN", [&](auto& c) { c.cx = nan; },
       "[E12202] [Calibration Error: The principal point nanx240 is outside of the image plane]"},
      {"fx NaN", [&](auto& c) { c.fx = nan; },
       "[E12203] [Calibration Error: The focal length nanx600 is invalid]"},
      {"fy infinite", [&](auto& c) { c.fy = inf; },
       "[E12203] [Calibration Error: The focal length 600xinf is invalid]"},
      // Focal lengths of real lenses: fx from a quarter of the width (a
      // fisheye) to 6 widths (about 10 degrees across), fx / fy within 1/2..2.
      {"fx = fy = 0.001", [](auto& c) { c.fx = c.fy = 0.001; },
       "[E12203] [Calibration Error: The focal length 0.001x0.001 is invalid]"},
      {"fx 1, fy 1e6", [](auto& c) { c.fx = 1, c.fy = 1e6; },
       "[E12203] [Calibration Error: The focal length 1x1000000 is invalid]"},
      {"fisheye at 640", [](auto& c) { c.fx = c.fy = 160; }, ""},
      {"wider than a fisheye at 640", [](auto& c) { c.fx = c.fy = 159.9; },
       "[E12203] [Calibration Error: The focal length 159.9x159.9 is invalid]"},
      {"fisheye's focal length of 640 at 1280",
       [](auto& c) { c.width = 1280, c.height = 960, c.fx = c.fy = 160; },
       "[E12203] [Calibration Error: The focal length 160x160 is invalid]"},
      {"fisheye at 1280", [](auto& c) { c.width = 1280, c.height = 960, c.fx = c.fy = 320; }, ""},
      {"telephoto at 640", [](auto& c) { c.fx = c.fy = 3840; }, ""},
      {"narrower than a telephoto at 640", [](auto& c) { c.fx = c.fy = 3841; },
       "[E12203] [Calibration Error: The focal length 3841x3841 is invalid]"},
      {"telephoto at 1280", [](auto& c) { c.width = 1280, c.height = 720, c.fx = c.fy = 7680; },
       ""},
      {"fx twice fy", [](auto& c) { c.fy = 300; }, ""},
      {"fx more than twice fy", [](auto& c) { c.fy = 299; },
       "[E12203] [Calibration Error: The focal length 600x299 is invalid]"},
      {"fy twice fx", [](auto& c) { c.fy = 1200; }, ""},
      {"fy more than twice fx", [](auto& c) { c.fy = 1201; },
       "[E12203] [Calibration Error: The focal length 600x1201 is invalid]"},
      {"distortion NaN", [&](auto& c) { c.distortion[4] = nan; },
       "[E12205] [Calibration Error: The distortion coefficients are invalid]"},
      {"distortion of no lens", [](auto& c) { c.distortion[0] = 1e6; },
       "[E12205] [Calibration Error: The distortion coefficients are invalid]"},
  };
  for (const auto& c : cases) {
    // Without this the record of the previous row would still be the newest one, and an accepted
    // row, which looks for the placeholder at the front, would fail.
    Logger::instance().clearHistory();
    QUORVIX::CameraCalibration calibration;
    c.edit(calibration);
    const bool ok = validateCameraCalibration(calibration);
    EXPECT_EQ(ok, c.line.empty()) << c.what;
    if (c.line.empty()) {
      EXPECT_EQ(Logger::instance().getAllMessages().front(),
                "[I10000] [No log message available yet]")
          << c.what;
    } else {
      // Looks only at the newest record, because a refused distortion logs its reason first and
      // E12205 after it. The reason itself is checked by expectDistortionVerdict.
      EXPECT_EQ(lastLine(), errorLine(c.line)) << c.what;
    }
  }
}

// Checks one calibration's distortion verdict: accepted with nothing logged
// when `reason` is empty, else the reason line (the whole of it when
// `exact`, else a part) and then E12205.
void expectDistortionVerdict(const QUORVIX::CameraCalibration& calibration, const char* what,
                             const std::string& reason, bool exact) {
  // Clears the history so that the records counted below come from this one call.
  Logger::instance().clearHistory();
  EXPECT_EQ(validateCameraCalibration(calibration), reason.empty()) << what;
  const auto lines = Logger::instance().getAllMessages();  // newest first
  if (reason.empty()) {
    EXPECT_EQ(lines.front(), "[I10000] [No log message available yet]") << what;
    return;
  }
  // The fatal form stops the helper before lines[1] is read from a list that may be too short. It
  // leaves only this helper, so the caller's loop goes on with its next row. ASSERT macros need a
  // function that returns void, so the helper cannot hand back a result.
  ASSERT_EQ(lines.size(), 2u) << what;
  EXPECT_EQ(lines[0],
            errorLine("[E12205] [Calibration Error: The distortion coefficients are invalid]"));
  if (exact) {
    EXPECT_EQ(lines[1], errorLine("[E10004] [" + reason + "]")) << what;
  } else {
    // rfind with start position 0 can match only at the very beginning, so this is a test for a
    // prefix. Together with the search below it lets a row give just the telling part of a long
    // reason, without the coefficients.
    EXPECT_EQ(lines[1].rfind("[MORVA] [error] [E10004] [Lens distortion k1 = ", 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(reason), std::string::npos) << what << ": " << lines[1];
  }
}

// Distortion a real lens has: over the points of the image within half its
// short side of the principal point (with the principal point in the middle,
// the circle inscribed in the image), one-to-one and moving no point to more than 4 times or
// less than a quarter of its distance from the centre. Fits whose polynomial
// turns over in the corners, outside that circle, are real lenses. A refusal
// gives its reason, with the values, before E12205.
TEST(CalibrationValidationTest, DistortionOfRealLensesOnly) {
  // Positions are normalised, that is pixels from the principal point divided by the focal length.
  // At 640x480 the judged circle has a radius of 240 pixels, so 240 / 320 = 0.75 for f = 320, and
  // the corner lies at 400 / 320 = 1.25. The same coefficients can thus pass at a long focal
  // length and fail at a short one.
  struct Case {
    const char* what;
    double k[5];         // k1 k2 p1 p2 k3
    double f;            // fx = fy, at 640x480 with the centre in the middle
    std::string reason;  // empty: accepted; else a part of the reason line
  };
  // Worked fold: with k1 = -1 a point at r is drawn at r * (1 - r * r), which stops growing at r =
  // 0.577, where it is drawn at 0.385. Times 600 that is 231 pixels, inside 240, so it is refused.
  // With k1 = -0.25 and f = 320 the turn comes at 0.770, or 246 pixels, so it is accepted. Worked
  // scale: k1 = 1e6 reaches 4 times at r = 0.00173, drawn at 4 * 0.00173 * 600 = 4.16 pixels.
  // Distances in the messages are those of the drawn point.
  const std::vector<Case> cases = {
      {"none", {0, 0, 0, 0, 0}, 600, ""},
      {"pincushion that tracks", {0.5, 0, 0, 0, 0}, 600, ""},
      {"pincushion at a telephoto", {0.5, 0, 0, 0, 0}, 3840, ""},
      {"pincushion at a fisheye", {0.5, 0, 0, 0, 0}, 160, ""},
      {"barrel", {-0.28, 0.07, 0, 0, 0}, 600, ""},
      {"barrel at a fisheye", {-0.28, 0.07, 0, 0, 0}, 160, ""},
      {"wide-angle global-shutter camera", {-0.2834, 0.07396, 0.00019, 0.000018, 0}, 458, ""},
      {"depth camera's colour lens", {0.2624, -0.9531, -0.0054, 0.0026, 1.1633}, 517, ""},
      {"all five", {0.12, -0.25, 0.001, -0.002, 0.05}, 600, ""},
      {"tangential", {0, 0, 0.1, -0.05, 0}, 600, ""},
      // Fits that turn over (fold) between the inscribed circle and the
      // corners: the distorted radius where they fold, the circle's and the
      // corner's, all normalised.
      {"90-degree lens, one coefficient (0.770; 0.75, 1.25)", {-0.25, 0, 0, 0, 0}, 320, ""},
      {"wide-angle (0.890; 0.75, 1.25)", {-0.35, 0.12, 0, 0, -0.02}, 320, ""},
      {"wide-angle (0.946; 0.6, 1.0)", {-0.35, 0.15, 0, 0, -0.03}, 400, ""},
      {"webcam whose k2 turns (0.708; 0.48, 0.8)", {0.2, -0.6, 0, 0, 0}, 500, ""},
      {"action camera (1.138; 0.8, 1.33)", {-0.28, 0.09, 0, 0, -0.012}, 300, ""},
      {"wide-angle with tangential terms (0.947; 0.857, 1.43)",
       {-0.33, 0.11, 0.0005, -0.0003, -0.017},
       280,
       ""},
      {"strong barrel (0.806; 0.727, 1.21)", {-0.42, 0.2, 0, 0, -0.05}, 330, ""},
      {"fisheye-like, one coefficient (0.994; 0.96, 1.6)", {-0.15, 0, 0, 0, 0}, 250, ""},
      {"k1 1e30",
       {1e30, 0, 0, 0, 0},
       600,
       "Lens distortion k1 = 1e+30, k2 = 0, p1 = 0, p2 = 0, k3 = 0: it moves the point 1.73e-15 "
       "from the centre (normalised) to 4 times that distance, 4.16e-12 pixels from the "
       "principal point; a real lens keeps every point of the image within 240 pixels (half its "
       "short side) of the principal point within 1/4 to 4 times"},
      {"k1 -50, k2 1e6", {-50, 1e6, 0, 0, 0}, 600, "to 4 times that distance, 101 pixels"},
      {"k1 1e6", {1e6, 0, 0, 0, 0}, 600, "to 4 times that distance, 4.16 pixels"},
      {"k3 -50", {0, 0, 0, 0, -50}, 600, "the image folds 194 pixels from the principal point"},
      {"barrel that folds inside the image",
       {-1, 0, 0, 0, 0},
       600,
       "Lens distortion k1 = -1, k2 = 0, p1 = 0, p2 = 0, k3 = 0: the image folds 231 pixels from "
       "the principal point, within 240 pixels (half the image's short side) of it; past a fold "
       "one pixel sees two directions"},
      {"one coefficient folding inside the circle (0.703; 0.96)",
       {-0.3, 0, 0, 0, 0},
       250,
       "the image folds 176 pixels"},
      {"wide barrel whose k3 folds it", {-0.3, 0.1, 0.001, -0.001, -0.015}, 160, "the image folds"},
      {"tangential that folds", {0, 0, 0.5, 0, 0}, 600, "the image folds"},
      {"NaN",
       {0, 0, 0, 0, std::nan("")},
       600,
       "Lens distortion k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = nan: the coefficients must be finite "
       "numbers"},
  };
  for (const auto& c : cases) {
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = c.f;
    // The row's order k1, k2, p1, p2, k3 is the order of the calibration's array, so the five
    // values are copied straight across. The principal point keeps its default in the middle of
    // the image.
    std::copy(std::begin(c.k), std::end(c.k), calibration.distortion);
    expectDistortionVerdict(calibration, c.what, c.reason, false);
  }
}

// The part judged follows the principal point and is clipped to the image: a
// principal point near a border or a corner still leaves half or a quarter
// of the disc to judge (the inscribed circle shrank to nothing there), and a
// lens accepted with the principal point in the middle stays accepted.
TEST(CalibrationValidationTest, DistortionJudgedWhereverThePrincipalPointLies) {
  struct Case {
    const char* what;
    double cx, cy, fx, fy;
    double k[5];         // k1 k2 p1 p2 k3
    std::string reason;  // empty: accepted; else the reason line
  };
  // The distances in the refusals match those of the centred rows, 101, 194 and 231 pixels,
  // because they are measured from the principal point and the limit stays at half the short side,
  // 480 / 2 = 240. Moving the point only cuts away directions. The corner row with k1 = -0.25
  // folds at 246 pixels and so passes here as well.
  const std::vector<Case> cases = {
      {"published depth camera's colour lens",
       318.6,
       255.3,
       517.3,
       516.5,
       {0.2624, -0.9531, -0.0054, 0.0026, 1.1633},
       ""},
      {"the same lens at the left border",
       0.5,
       239.5,
       517.3,
       516.5,
       {0.2624, -0.9531, -0.0054, 0.0026, 1.1633},
       ""},
      {"90-degree lens in a corner", 1, 1, 320, 320, {-0.25, 0, 0, 0, 0}, ""},
      {"wide-angle with tangential terms near the right border",
       639,
       240,
       280,
       280,
       {-0.33, 0.11, 0.0005, -0.0003, -0.017},
       ""},
      {"barrel at the bottom border",
       320,
       479.5,
       458,
       458,
       {-0.2834, 0.07396, 0.00019, 0.000018, 0},
       ""},
      {"k1 -50, k2 1e6 at the left border",
       0.5,
       239.5,
       600,
       600,
       {-50, 1e6, 0, 0, 0},
       "Lens distortion k1 = -50, k2 = 1000000, p1 = 0, p2 = 0, k3 = 0: it moves the point 0.0419 "
       "from the centre (normalised) to 4 times that distance, 101 pixels from the principal "
       "point; a real lens keeps every point of the image within 240 pixels (half its short side) "
       "of the principal point within 1/4 to 4 times"},
      {"k3 -50 in the corner",
       1,
       1,
       600,
       600,
       {0, 0, 0, 0, -50},
       "Lens distortion k1 = 0, k2 = 0, p1 = 0, p2 = 0, k3 = -50: the image folds 194 pixels from "
       "the principal point, within 240 pixels (half the image's short side) of it; past a fold "
       "one pixel sees two directions"},
      {"barrel that folds, at the top border",
       320,
       0.5,
       600,
       600,
       {-1, 0, 0, 0, 0},
       "Lens distortion k1 = -1, k2 = 0, p1 = 0, p2 = 0, k3 = 0: the image folds 231 pixels from "
       "the principal point, within 240 pixels (half the image's short side) of it; past a fold "
       "one pixel sees two directions"},
  };
  for (const auto& c : cases) {
    QUORVIX::CameraCalibration calibration;
    calibration.cx = c.cx, calibration.cy = c.cy;
    calibration.fx = c.fx, calibration.fy = c.fy;
    std::copy(std::begin(c.k), std::end(c.k), calibration.distortion);
    // Here the whole reason line is compared, coefficients included, so each refused row must
    // carry the full text.
    expectDistortionVerdict(calibration, c.what, c.reason, true);
  }
}

// The length limit is inclusive: 26 characters pass and 27 do not, and an empty name is refused.
// The accented letter is two UTF-8 bytes, neither of them in the allowed ranges. As dots and
// slashes are refused too, an accepted name is always a single folder name and never a path.
TEST(TargetNameTest, LettersDigitsAndUnderscoreUpTo26) {
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"Map_Target_01", true},
      {std::string(26, 'a'), true},
      {std::string(27, 'a'), false},
      {"", false},
      {"my map", false},
      {"my-map", false},
      {"map.target", false},
      {"map/target", false},
      {"kart\xC3\xA9", false},
      {"_", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidTargetName(c.name), c.valid) << c.name;
}

// Target folders of every kind under one data path; map output folder beside it.
class SettingsCheckTest : public ::testing::Test {
 protected:
  // ctest runs the tests of this suite as parallel processes: one folder each.
  void SetUp() override {
    // Assigned anew for each test, so files that one test adds or removes do not reach the next.
    root = zebtest::freshTestDirectory("zeb_settings_");
    // Two image targets and two QR codes exist so that rows can combine different targets of one
    // kind, as in recording from two image targets. The set of file names is what tells the kinds
    // apart here, since the contents are the same everywhere.
    make("img1", {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                  "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"});
    make("img2", {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                  "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"});
    make("qr1", {"MORVA_QRCODE_TARGET_IMG.png", "MORVA_QRCODE_TARGET_CONFIG.json"});
    make("qr2", {"MORVA_QRCODE_TARGET_IMG.png", "MORVA_QRCODE_TARGET_CONFIG.json"});
    make("cad1", {"MORVA_CAD_TARGET_CAD_MODEL.obj", "MORVA_CAD_TARGET_TEMPLATE.dat"});
    make("map1", {"MORVA_MAP_TARGET_DATA.dat", "MORVA_MAP_TARGET_CONFIG.json"});
    // An existing folder without any target in it, so a recording into it fails neither for a
    // missing folder nor for a name already taken.
    fs::create_directories(root / "out");
    Logger::instance().clearHistory();
  }
  void TearDown() override { fs::remove_all(root); }
  // Settings name a target without the prefix that its folder carries: "img1" stands for
  // targets/MORVA_img1. Each file holds a single "x", so these tests pass only as long as the kind
  // is told without parsing the files. The temporary stream closes at the end of its statement, so
  // the file is complete before any check runs.
  static void make(const std::string& name, const std::vector<std::string>& files) {
    const fs::path folder = root / "targets" / ("MORVA_" + name);
    fs::create_directories(folder);
    for (const auto& f : files) std::ofstream(folder / f) << "x";
  }
  // Gives settings that pass if the names do: the calibration stays at its default of 640x480, the
  // one resolution map targets accept, and recording stays off.
  static FacadeSettings settings(std::vector<std::string> names) {
    FacadeSettings s;
    s.targetDataPath = (root / "targets").string();
    s.targetNames = std::move(names);
    return s;
  }

  // Static so that the static helpers and the table lambdas without a capture can use it. Lambdas
  // that need a test's own local, such as the output path, capture by reference instead.
  static inline fs::path root;
};

TEST_F(SettingsCheckTest, RejectedSettingsLogOneRecordAndWriteNothing) {
  const std::string dataPath = (root / "targets").string();
  const std::string out = (root / "out").string();
  struct Case {
    const char* what;
    std::function<void(FacadeSettings&)> edit;
    std::string line;
  };
  // Each row must stop at its own check, so the rest of its settings stays valid. A name that
  // climbs out of the data path with ".." is reported like any other missing target.
  const std::vector<Case> cases = {
      {"missing data path", [](auto& s) { s.targetDataPath = (root / "nowhere").string(); },
       "[E12101] [Configuration Error: The target data path \"" + (root / "nowhere").string() +
           "\" is no valid directory]"},
      {"data path is a file",
       [](auto& s) {
         s.targetDataPath = (root / "targets/MORVA_qr1/MORVA_QRCODE_TARGET_IMG.png").string();
       },
       "[E12101] [Configuration Error: The target data path \"" +
           (root / "targets/MORVA_qr1/MORVA_QRCODE_TARGET_IMG.png").string() +
           "\" is no valid directory]"},
      {"no names", [](auto& s) { s.targetNames.clear(); },
       "[E12102] [Configuration Error: no target names defined]"},
      {"101 names", [](auto& s) { s.targetNames.assign(101, "img1"); },
       "[E12104] [Configuration Error: The maximum amount of targets is limited to 100]"},
      {"unknown name",
       [](auto& s) {
         // Two names are missing, and only the first in list order is reported, in keeping with
         // one record per failure.
         s.targetNames = {"img1", "ghost", "alsoMissing"};
       },
       "[E12103] [Configuration Error: Target \"ghost\" does not exist in path \"" + dataPath +
           "\"]"},
      {"escaping name", [](auto& s) { s.targetNames = {"../targets/MORVA_img1"}; },
       "[E12103] [Configuration Error: Target \"../targets/MORVA_img1\" does not exist in path \"" +
           dataPath + "\"]"},
      {"CAD with an image target",
       [](auto& s) {
         s.targetNames = {"cad1", "img1"};
       },
       "[E12005] [CAD only supports one target]"},
      {"CAD twice",
       [](auto& s) {
         // Targets are counted by list entry, not by distinct name, so the same CAD target given
         // twice already makes two.
         s.targetNames = {"cad1", "cad1"};
       },
       "[E12005] [CAD only supports one target]"},
      {"map target at 1280x720",
       [](auto& s) {
         // 1280x720 is a supported calibration resolution; it is the map target that narrows the
         // choice to 640x480.
         s.targetNames = {"map1"}, s.calibration.width = 1280, s.calibration.height = 720;
       },
       "[E12301] [Configuration Error: Map targets only supports 640 x 480 input resolution]"},
      {"map target with three others",
       [](auto& s) {
         // The limit of 3 covers all targets listed together with a map, not just the maps: one
         // map and three others make 4 and are refused.
         s.targetNames = {"map1", "img1", "img2", "qr1"};
       },
       "[E12311] [Configuration Error: Maximum amount of map targets is 3]"},
      {"recording at 1280x720",
       [&](auto& s) {
         // No map target is listed here, so the resolution limit has to follow from the recording
         // switch alone.
         s.targetNames = {"img1"}, s.calibration.width = 1280, s.calibration.height = 720;
         s.mapTargetGenerationEnabled = true, s.mapTargetName = "newMap", s.mapTargetPath = out;
       },
       "[E12301] [Configuration Error: Map targets only supports 640 x 480 input resolution]"},
      {"recording from a QR code",
       [&](auto& s) {
         s.targetNames = {"qr1"};
         s.mapTargetGenerationEnabled = true, s.mapTargetName = "newMap", s.mapTargetPath = out;
       },
       "[E12302] [Configuration Error: Map recording requires exactly one image target]"},
      {"recording from two image targets",
       [&](auto& s) {
         s.targetNames = {"img1", "img2"};
         s.mapTargetGenerationEnabled = true, s.mapTargetName = "newMap", s.mapTargetPath = out;
       },
       "[E12302] [Configuration Error: Map recording requires exactly one image target]"},
      {"recording under a 27-character name",
       [&](auto& s) {
         s.targetNames = {"img1"};
         s.mapTargetGenerationEnabled = true, s.mapTargetName = std::string(27, 'm'),
         s.mapTargetPath = out;
       },
       "[E12303] [Configuration Error: Target name for new map target is invalid. Allowed "
       "characters are: 'a-z', 'A-Z', '0-9', '_'. Maximum length: 26]"},
  };
  for (const auto& c : cases) {
    FrameworkConfiguration config;
    FacadeSettings s = settings({"img1"});
    c.edit(s);
    Logger::instance().clearHistory();
    EXPECT_FALSE(validateAndApplySettings(s, config)) << c.what;
    // Comparing the whole history, rather than its newest entry, proves that exactly one record
    // was logged.
    EXPECT_EQ(Logger::instance().getAllMessages(), std::vector<std::string>{errorLine(c.line)})
        << c.what;
    // These are the values of an untouched configuration. An accepted run replaces the path and
    // turns threaded detection on, so either would show a partial write. The recorder's name also
    // stays, since every recording row here is refused no later than the name check.
    EXPECT_EQ(config.configTargetPath.current, "../target/") << c.what;
    EXPECT_FALSE(config.detectThreadedMode.current) << c.what;
    EXPECT_EQ(config.configMapTargetRecorderTargetName.current, "Default_Map_Target") << c.what;
  }
}

// The new map target's name is stored before its folder is checked.
TEST_F(SettingsCheckTest, MissingMapFolderKeepsTheStoredName) {
  FrameworkConfiguration config;
  FacadeSettings s = settings({"img1"});
  s.mapTargetGenerationEnabled = true;
  s.mapTargetName = std::string(26, 'm');
  s.mapTargetPath = (root / "noFolder").string();
  EXPECT_FALSE(validateAndApplySettings(s, config));
  EXPECT_EQ(lastLine(),
            errorLine("[E12304] [Configuration Error: Folder to save map target does not exist]"));
  // The longest allowed name has passed its check and stays behind although the call gave false. A
  // caller must therefore not take a refused configuration as unchanged; the recorder switch and
  // the target path below are still as they were.
  EXPECT_EQ(config.configMapTargetRecorderTargetName.current, std::string(26, 'm'));
  EXPECT_FALSE(config.configMapTargetRecorderEnabled.current);
  EXPECT_EQ(config.configTargetPath.current, "../target/");
}

// A new map named like an image, QR-code or CAD target of its folder would be
// saved beside that target's files and shadowed by them for good; an older
// map of that name is replaced.
TEST_F(SettingsCheckTest, MapNamedLikeATargetOfAnotherKindIsRefused) {
  const std::string dataPath = (root / "targets").string();
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"img1", false}, {"qr1", false}, {"cad1", false}, {"map1", true}, {"fresh", true}};
  // The new map goes into the folder that already holds the targets, which is what makes a clash
  // possible. "map1" exists but is itself a map, and "fresh" has no folder yet, so both are
  // accepted.
  for (const auto& c : cases) {
    FrameworkConfiguration config;
    FacadeSettings s = settings({"img1"});
    s.mapTargetGenerationEnabled = true;
    s.mapTargetName = c.name;
    s.mapTargetPath = dataPath;
    Logger::instance().clearHistory();
    EXPECT_EQ(validateAndApplySettings(s, config), c.accepted) << c.name;
    EXPECT_EQ(config.configMapTargetRecorderEnabled.current, c.accepted) << c.name;
    if (!c.accepted)
      EXPECT_EQ(lastLine(), errorLine("[E12305] [Configuration Error: \"" + std::string(c.name) +
                                      "\" in \"" + dataPath +
                                      "\" is already a target of another kind; a map target "
                                      "saved under that name could not be loaded. Choose "
                                      "another name]"))
          << c.name;
  }
}

TEST_F(SettingsCheckTest, AcceptedSettingsSetTheKindSwitches) {
  // In these rows the extended tracker is on when a map target is listed or a map is recorded,
  // while the map tracker needs a listed map. The smoother is on exactly where neither a CAD
  // target nor the extended tracker is in use.
  struct Expect {
    bool image, qr, cad, extended, mapTracker, smoother, recorder;
  };
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool record;
    Expect e;
  };
  // The values follow the order of the fields in Expect. The last row sits exactly on the limit of
  // 100 and repeats one name, so duplicates are allowed for QR codes, and the comparison of the
  // names below shows that they are kept, in the given order.
  const std::vector<Case> cases = {
      {"one image target", {"img1"}, false, {true, false, false, false, false, true, false}},
      {"one CAD target", {"cad1"}, false, {false, false, true, false, false, false, false}},
      {"image and QR code",
       {"qr1", "img1", "qr2"},
       false,
       {true, true, false, false, false, true, false}},
      {"map with two others",
       {"map1", "img1", "qr1"},
       false,
       {true, true, false, true, true, false, false}},
      {"recording", {"img1"}, true, {true, false, false, true, false, false, true}},
      {"100 names",
       std::vector<std::string>(100, "qr1"),
       false,
       {false, true, false, false, false, true, false}},
  };
  for (const auto& c : cases) {
    FrameworkConfiguration config;
    FacadeSettings s = settings(c.names);
    if (c.record) {
      s.mapTargetGenerationEnabled = true;
      s.mapTargetName = "Office_Map";
      s.mapTargetPath = (root / "out").string();
    }
    Logger::instance().clearHistory();
    // Fatal, because after a refusal the switches below would say nothing useful; it ends the
    // whole test, not just the row.
    ASSERT_TRUE(validateAndApplySettings(s, config)) << c.what << ": " << lastLine();
    EXPECT_EQ(Logger::instance().getAllMessages().size(), 1u) << c.what;  // nothing logged
    EXPECT_EQ(config.configTargetPath.current, s.targetDataPath) << c.what;
    EXPECT_EQ(config.configTargetNames.current, c.names) << c.what;
    // From here down to the sink nodes the expected values are the same for every row, whatever
    // kinds are listed.
    EXPECT_EQ(config.calibrationPath.current, "") << c.what;
    EXPECT_EQ(config.configSequencePlayMode.current, "") << c.what;
    EXPECT_EQ(config.configSequenceImagePath.current, "") << c.what;
    EXPECT_EQ(config.configSequenceImageResolution.current, "") << c.what;
    EXPECT_TRUE(config.configSequenceLoopEnabled.current) << c.what;
    EXPECT_FALSE(config.configDebugEnabled.current) << c.what;
    EXPECT_TRUE(config.detectThreadedMode.current) << c.what;
    EXPECT_FALSE(config.detectSinkNodeEnabled.current) << c.what;
    EXPECT_FALSE(config.trackerSinkNodeEnabled.current) << c.what;
    // Each kind has one switch for detection and one for tracking, and the two must agree. A new
    // kind needs both set and both checked here.
    EXPECT_EQ(config.detectImageTargetEnabled.current, c.e.image) << c.what;
    EXPECT_EQ(config.trackerImageTargetEnabled.current, c.e.image) << c.what;
    EXPECT_EQ(config.detectQRCodeEnabled.current, c.e.qr) << c.what;
    EXPECT_EQ(config.trackerQRCodeTargetEnabled.current, c.e.qr) << c.what;
    EXPECT_EQ(config.detectCADTargetEnabled.current, c.e.cad) << c.what;
    EXPECT_EQ(config.trackerCADTargetEnabled.current, c.e.cad) << c.what;
    EXPECT_EQ(config.configExtendedTrackerEnabled.current, c.e.extended) << c.what;
    EXPECT_EQ(config.configMapTargetTrackerEnabled.current, c.e.mapTracker) << c.what;
    EXPECT_EQ(config.trackerPoseSmootherEnabled.current, c.e.smoother) << c.what;
    EXPECT_EQ(config.configMapTargetRecorderEnabled.current, c.e.recorder) << c.what;
    if (c.record) {
      EXPECT_EQ(config.configMapTargetRecorderTargetName.current, "Office_Map");
      EXPECT_EQ(config.configMapTargetRecorderOutputPath.current, (root / "out").string());
    } else {
      // Without recording the name is the same one that the refused runs show, so nothing of a
      // recording may appear in the configuration.
      EXPECT_EQ(config.configMapTargetRecorderTargetName.current, "Default_Map_Target") << c.what;
      EXPECT_EQ(config.configMapTargetRecorderOutputPath.current, "../") << c.what;
    }
  }
}

}  // namespace
}  // namespace ZEBAPI
