// The exported tools: calibration files, image-source activation and
// recording, through their exported calls.

#include "ZEBAPI/Public/Tools.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <stb_image_write.h>

#include "ZEBAPI/Private/FrameworkSettings.h"
#include "ZEBAPI/Public/Log.h"
#include "ZEBAPI/Public/TrackingFramework.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/TargetManager.h"
#include "tests/support/FakeVideoDevice.h"
#include "tests/support/FileSystemFaults.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

// Builds a whole log line as the history holds it, so tests can compare for equality. line("info",
// "[I42102] [x]") gives "[MORVA] [info] [I42102] [x]" and a line end.
std::string line(const std::string& level, const std::string& codeAndText) {
  return "[MORVA] [" + level + "] " + codeAndText + "\n";
}

// Lines logged by `call`, oldest first.
template <typename Call>
std::vector<std::string> linesOf(Call&& call) {
  // An empty history reads as the one placeholder line.
  auto kept = [] {
    // Were the placeholder counted, an empty history would have size 1, and a single new line in
    // its place would look like no new line at all.
    auto lines = QUORVIX::LOG::getAllLogMessages();
    if (lines.size() == 1 && lines[0].find("[I10000]") != std::string::npos) lines.clear();
    return lines;
  };
  const std::size_t known = kept().size();
  call();
  const auto after = kept();
  // The history has its newest line first, so new lines stand in front of the known ones. With 3
  // lines before and 5 after, the first 2 are fresh. The call must not empty the history, or the
  // end of this range would lie before its beginning.
  std::vector<std::string> fresh(after.begin(), after.end() - static_cast<std::ptrdiff_t>(known));
  // Reversed, so that expected lists can be written in the order in which the lines were logged.
  return {fresh.rbegin(), fresh.rend()};
}

// Gives each test its own directory with at most one calibration file in it. A name that was not
// written there, such as missing.json, therefore does not exist.
class CalibrationToolTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_tools_calibration_"); }
  void TearDown() override { fs::remove_all(dir); }

  std::string write(const std::string& text) {
    const fs::path path = dir / "calibration.json";
    // The stream is a temporary that closes at the end of this statement, so the text is in the
    // file before the path is handed out. Each call replaces the text of the call before, as the
    // file name stays the same.
    std::ofstream(path) << text;
    return path.string();
  }

  fs::path dir;
};

// Reads three layouts into the same record: keys at the top level, keys inside "Intrinsic", and a
// file with a byte order mark. The values checked differ from one layout to the next, so a read
// that left the record untouched would not pass.
TEST_F(CalibrationToolTest, ReadsAndChecksTheFile) {
  QUORVIX::CameraCalibration c;
  const std::string path = write(
      R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240],
          "Distortion": [0.1, -0.2, 0, 0, 0.05]})");
  std::vector<std::string> lines;
  // ASSERT_TRUE returns from the function it stands in, here the lambda, so a failure does not end
  // the test by itself. The comparison of the lines still runs.
  lines = linesOf([&] { ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile(path, c)); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       line("info", "[I41000] [Loading calibration file from \"" + path + "\"]")});
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fx, 600.0);
  EXPECT_EQ(c.cy, 240.0);
  // Elements 1 and 4 are checked because they hold different non-zero values, -0.2 and 0.05, which
  // shows that the coefficients keep their places in the array.
  EXPECT_EQ(c.distortion[1], -0.2);
  EXPECT_EQ(c.distortion[4], 0.05);

  // The layout a recording writes reads the same way.
  const std::string recorded = write(
      "{\n  \"Intrinsic\": {\n    \"Resolution\" : [ 1280, 720 ],\n    \"FocalLength\" : [ "
      "900.000000, 901.000000 ],\n    \"PrincipalPoint\" : [ 640.000000, 360.000000 ],\n    "
      "\"Distortion\" : [ 0.000000, 0.000000, 0.000000, 0.000000, 0.000000 ]\n  }\n}");
  ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile(recorded, c));
  EXPECT_EQ(c.width, 1280);
  // The vertical focal length is 901 beside a horizontal one of 900, so a swap of the two would
  // show.
  EXPECT_EQ(c.fy, 901.0);

  // As a Windows editor saves it: a byte order mark in front, CR LF line ends.
  const std::string windows = write(
      "\xEF\xBB\xBF{\r\n  \"Resolution\": [640, 360],\r\n  \"FocalLength\": [500, 501],\r\n"
      "  \"PrincipalPoint\": [320, 180],\r\n  \"Distortion\": [0, 0, 0, 0, 0]\r\n}\r\n");
  ASSERT_TRUE(QUORVIX::TOOLS::readCalibrationFile(windows, c));
  EXPECT_EQ(c.height, 360);
  EXPECT_EQ(c.fy, 501.0);
}

// Runs files that must be refused through the reader and compares the log lines with the expected
// ones. The early cases fail at the file itself: it is missing, is not JSON, or holds a key twice
// or an array that cannot be used. The later ones are read well and fail in the check of the
// values.
TEST_F(CalibrationToolTest, FailuresLeaveTheRecordUnchanged) {
  struct Case {
    const char* name;
    std::string text;    // empty: no file
    std::string reason;  // the line before the last one; empty: none
    std::string lastLine;
  };
  // This path is never written. It serves the one case with an empty text, while the other cases
  // share calibration.json.
  const std::string missing = (dir / "missing.json").string();
  const std::string present = (dir / "calibration.json").string();
  const std::string file = "Calibration file \"" + present + "\"";
  const std::string unreadable = line("error", "[E41002] [Could not read calibration file \"" +
                                                   present + "\". Please check JSON format]");
  const std::string badDistortion =
      line("error", "[E12205] [Calibration Error: The distortion coefficients are invalid]");
  // The object is left open on purpose: the two lens cases add their "Distortion" and the closing
  // brace. With focal length 600 and k1 = 1e30, the factor 1 + k1 r^2 reaches 4 at r =
  // sqrt(3e-30), about 1.73e-15. The moved point then lies 4 x 1.73e-15 x 600, about 4.16e-12
  // pixels, from the principal point.
  const std::string calibration =
      R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240], )";
  // An array that is too short refuses the whole file with a reason from the reader. That differs
  // from a key that is absent or holds no array, which the reader takes as zeros. For k1 = -50 and
  // k2 = 1e6, r = 0.0419 gives 1 - 0.088 + 3.08, about 4, and 0.0419 x 4 x 600 is about 101
  // pixels, inside the 240 that are half of 480.
  const std::vector<Case> cases = {
      {"missing file", "", "",
       line("error",
            "[E41001] [Cannot load camera calibration. File \"" + missing + "\" does not exist]")},
      {"not JSON", R"({"FocalLength": [600, 600)", file + " is not valid JSON", unreadable},
      {"duplicate key", R"({"FocalLength": [600, 600], "FocalLength": [600, 600]})",
       file + ": \"FocalLength\" is given twice in one object", unreadable},
      {"non-numeric element", R"({"Resolution": [640, "480"]})",
       file + ": \"Resolution\" holds \"480\" as element 2, numbers expected", unreadable},
      {"short array", R"({"Resolution": [640, 480], "Distortion": [0.1]})",
       file + ": \"Distortion\" holds 1 number, at least 5 expected", unreadable},
      {"one-number focal length",
       R"({"Resolution": [640, 480], "FocalLength": [600], "PrincipalPoint": [320, 240]})",
       file + ": \"FocalLength\" holds 1 number, at least 2 expected", unreadable},
      {"unsupported size",
       R"({"Resolution": [800, 600], "FocalLength": [600, 600], "PrincipalPoint": [400, 300],
           "Distortion": [0, 0, 0, 0, 0]})",
       "",
       line("error",
            "[E12201] [Calibration Error: The calibration resolution 800x600 is not "
            "supported! Supported resolutions are: [640x360] [1280x720] [640x480] [1280x960] ]")},
      // Checked as setCameraCalibration checks it.
      {"focal length of no lens",
       R"({"Resolution": [640, 480], "FocalLength": [0.001, 0.001], "PrincipalPoint": [320, 240],
           "Distortion": [0, 0, 0, 0, 0]})",
       "", line("error", "[E12203] [Calibration Error: The focal length 0.001x0.001 is invalid]")},
      {"k1 1e30", calibration + R"("Distortion": [1e30, 0, 0, 0, 0]})",
       "Lens distortion k1 = 1e+30, k2 = 0, p1 = 0, p2 = 0, k3 = 0: it moves the point 1.73e-15 "
       "from the centre (normalised) to 4 times that distance, 4.16e-12 pixels from the "
       "principal point; a real lens keeps every point of the image within 240 pixels (half its "
       "short side) of the principal point within 1/4 to 4 times",
       badDistortion},
      {"k1 -50, k2 1e6", calibration + R"("Distortion": [-50, 1e6, 0, 0, 0]})",
       "Lens distortion k1 = -50, k2 = 1000000, p1 = 0, p2 = 0, k3 = 0: it moves the point 0.0419 "
       "from the centre (normalised) to 4 times that distance, 101 pixels from the principal "
       "point; a real lens keeps every point of the image within 240 pixels (half its short side) "
       "of the principal point within 1/4 to 4 times",
       badDistortion},
  };
  for (const auto& c : cases) {
    const std::string path = c.text.empty() ? missing : write(c.text);
    QUORVIX::CameraCalibration record;
    // A value that none of the files holds, so a write to the record by a refused read would be
    // seen.
    record.fx = 123.0;
    const auto lines =
        linesOf([&] { EXPECT_FALSE(QUORVIX::TOOLS::readCalibrationFile(path, record)) << c.name; });
    // Two lines are the loading line and the final error; the third, between them, is the reason.
    // The count is asserted because lines[1] is read below.
    ASSERT_EQ(lines.size(), c.reason.empty() ? 2u : 3u) << c.name;
    EXPECT_EQ(lines.front(),
              line("info", "[I41000] [Loading calibration file from \"" + path + "\"]"));
    if (!c.reason.empty()) {
      EXPECT_EQ(lines[1], line("error", "[E10004] [" + c.reason + "]")) << c.name;
    }
    EXPECT_EQ(lines.back(), c.lastLine) << c.name;
    EXPECT_EQ(record.fx, 123.0) << c.name;
  }
}

// A key the reader does not find or cannot use is named: in the line before
// the check's error when its default (zeros) is refused, as a warning when
// the file is still accepted ("Distortion"); coefficients past the five used
// are a warning too.
TEST_F(CalibrationToolTest, KeysNotReadAreNamedAtTheCallback) {
  // The same path that write() returns, built beforehand because the expected texts contain it.
  // The loop below can therefore ignore what write() returns.
  const std::string path = (dir / "calibration.json").string();
  const std::string file = "Calibration file \"" + path + "\": ";
  // Two valid keys without braces around them, for the cases where only the distortion is at fault
  // and the file is still accepted.
  const std::string rest = R"("FocalLength": [600, 600], "PrincipalPoint": [320, 240])";
  auto warning = [&](const std::string& what) {
    return line("warning", "[W41003] [Calibration Warning: " + file + what + "]");
  };
  auto reason = [&](const std::string& what) {
    return line("error", "[E10004] [" + file + what + "]");
  };
  const std::string noDistortion = "taken as [0, 0, 0, 0, 0] (no distortion)";
  struct Case {
    const char* name;
    std::string text;
    bool read;
    std::vector<std::string> lines;  // after I41000
  };
  // A refused file ends with the check's error, an accepted one has its warning alone. In the
  // lower-case file the distortion warning stands before the reason, although its key comes last:
  // it is logged while the unread keys are gone through, and the other three keys are joined into
  // one line afterwards. Eight coefficients leave 8 - 5 = 3 to ignore, and the warning says that
  // they are not all zero.
  const std::vector<Case> cases = {
      {"no focal length",
       R"({"Resolution": [640, 480], "PrincipalPoint": [320, 240], "Distortion": [0, 0, 0, 0, 0]})",
       false,
       {reason("no \"FocalLength\" [fx, fy] found, taken as [0, 0]"),
        line("error", "[E12203] [Calibration Error: The focal length 0x0 is invalid]")}},
      {"focal length not an array",
       R"({"Resolution": [640, 480], "FocalLength": 600, "PrincipalPoint": [320, 240],
           "Distortion": [0, 0, 0, 0, 0]})",
       false,
       {reason("\"FocalLength\" holds 600, an array [fx, fy] expected, taken as [0, 0]"),
        line("error", "[E12203] [Calibration Error: The focal length 0x0 is invalid]")}},
      {"keys in lower case",
       R"({"resolution": [640, 480], "focallength": [600, 600], "principalpoint": [320, 240],
           "distortion": [-0.3, 0, 0, 0, 0]})",
       false,
       {warning("no \"Distortion\" [k1, k2, p1, p2, k3] found (\"distortion\" is not read: key "
                "names are case-sensitive, write \"Distortion\"), " +
                noDistortion),
        reason("no \"Resolution\" [width, height] found (\"resolution\" is not read: key names "
               "are case-sensitive, write \"Resolution\"), taken as [0, 0]; no \"FocalLength\" "
               "[fx, fy] found (\"focallength\" is not read: key names are case-sensitive, write "
               "\"FocalLength\"), taken as [0, 0]; no \"PrincipalPoint\" [cx, cy] found "
               "(\"principalpoint\" is not read: key names are case-sensitive, write "
               "\"PrincipalPoint\"), taken as [0, 0]"),
        line("error",
             "[E12201] [Calibration Error: The calibration resolution 0x0 is not supported! "
             "Supported resolutions are: [640x360] [1280x720] [640x480] [1280x960] ]")}},
      {"distortion a number",
       R"({"Resolution": [640, 480], )" + rest + R"(, "Distortion": -0.3})",
       true,
       {warning("\"Distortion\" holds -0.3, an array [k1, k2, p1, p2, k3] expected, " +
                noDistortion)}},
      {"distortion an object",
       R"({"Resolution": [640, 480], )" + rest + R"(, "Distortion": {"k1": -0.3}})",
       true,
       {warning("\"Distortion\" holds an object, an array [k1, k2, p1, p2, k3] expected, " +
                noDistortion)}},
      {"no distortion",
       R"({"Resolution": [640, 480], )" + rest + "}",
       true,
       {warning("no \"Distortion\" [k1, k2, p1, p2, k3] found, " + noDistortion)}},
      {"eight coefficients",
       R"({"Resolution": [640, 480], )" + rest + R"(, "Distortion": [0.1, 0, 0, 0, 0, 0.2, 0, 0]})",
       true,
       {warning("only the first five \"Distortion\" coefficients (k1, k2, p1, p2, k3) are used; "
                "the 3 after them, not all zero, are ignored")}},
  };
  for (const auto& c : cases) {
    write(c.text);
    QUORVIX::CameraCalibration record;
    // Three results can be told apart by this element: 9 means that the record was not touched, 0
    // that the distortion was taken as none, and 0.1 that the first coefficient was read.
    record.distortion[0] = 9.0;
    std::vector<std::string> lines =
        linesOf([&] { EXPECT_EQ(QUORVIX::TOOLS::readCalibrationFile(path, record), c.read); });
    ASSERT_FALSE(lines.empty()) << c.name;
    // Drops the loading line, which is the same for all cases. The assertion above guards this,
    // since erasing from an empty vector is undefined.
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.name;
    // A refused file leaves the record alone; a dropped distortion reads as none.
    const double k1 = c.read ? (c.name == std::string("eight coefficients") ? 0.1 : 0.0) : 9.0;
    EXPECT_EQ(record.distortion[0], k1) << c.name;
  }
}

// The target files here are dummies: the framework registers the configured
// names as image targets itself; all else is the library's own.
class PassingDetectorNode : public ZEBSDK::DetectorNode {
 public:
  using DetectorNode::DetectorNode;
  // The spelling has to match the base class's method, or override would not compile. Returning
  // true lets the framework start without a detector that reads real target data.
  bool initalize() override { return true; }
};

// Starts the library's framework with no configured names and then adds the image targets by hand.
// Tests get a framework that processes frames and knows its targets, without target files that
// could be loaded.
class TestFramework : public ZEBSDK::ObjectTrackerFramework {
 public:
  using ObjectTrackerFramework::ObjectTrackerFramework;
  bool initialize() override {
    auto& names = getConfiguration()->configTargetNames.current;
    // A copy is needed because names refers to the configuration itself, which the next line
    // empties.
    const std::vector<std::string> configured = names;
    names.clear();
    const bool ok = ObjectTrackerFramework::initialize();
    // The names are put back before the result is looked at, so the configuration is whole again
    // after a failed start too.
    names = configured;
    if (!ok) return false;
    for (const auto& name : configured) {
      auto target = std::make_shared<ZEBSDK::ImageTargetDetectableData>();
      target->mTargetName = name;
      // Each target carries only its name, and the map key is the same name. That is enough for
      // the target to be registered, but there is no image data behind it.
      getFrameState()->targetManager->imageTargets[name] = target;
    }
    return true;
  }

 protected:
  std::unique_ptr<ZEBSDK::DetectorNode> createDetectorNode(bool runOnBackground) override {
    // The base class calls this factory for its detector, so the passing node takes that place
    // without other changes to the start.
    return std::make_unique<PassingDetectorNode>("DetectorNode", runOnBackground,
                                                 getConfiguration());
  }
};

// Sets up a framework of its own, a target folder and an empty frames folder for each test, and
// drops them afterwards. Tests create a facade, call initialize(), and then use the tools through
// the library's exported calls. The settings singleton and the framework holder outlive a single
// test, so SetUp has to clear them.
class SourceToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    { QUORVIX::TrackingFramework discard; }
    ZEBAPI::FrameworkSettings::instance().frameworkAdopted = false;
    // The holder must be emptied before installTestFramework(), which does nothing when a
    // framework is already there. Otherwise a test could run on one left over from the test
    // before.
    ZEBSDK::frameworkHolder().reset(nullptr);
    installTestFramework();
    root = zebtest::freshTestDirectory("zeb_tools_source_");
    fs::create_directories(root / "MORVA_poster");
    // The folder is the target's name "poster" with a prefix, and each file holds a single letter.
    // The files only have to exist, as the test framework does not load them.
    for (const char* f : {"MORVA_IMG_TARGET_CAM.cam", "MORVA_IMG_TARGET_IMG.dat",
                          "MORVA_IMG_TARGET_KPT.dat", "MORVA_IMG_TARGET_CONFIG.json"})
      std::ofstream(root / "MORVA_poster" / f) << "x";
    fs::create_directories(root / "frames");
  }
  void TearDown() override {
    { QUORVIX::TrackingFramework discard; }
    fs::remove_all(root);
  }

  // Destroying an initialised facade drops its framework; the facade builds
  // one only when the holder is empty.
  static void installTestFramework() {
    // The framework gets a pointer to the singleton's own configuration, so keys written by the
    // tools are the ones it works on. The call can be repeated, as it leaves a framework that is
    // present alone.
    if (ZEBSDK::frameworkHolder().get() == nullptr)
      ZEBSDK::frameworkHolder().reset(
          new TestFramework(&ZEBAPI::FrameworkSettings::instance().configuration));
  }
  // Must run before activation or recording, which refuse to work without a ready framework. It
  // has to be called again for each new facade. A failed assertion leaves only this helper, not
  // the test that called it.
  void initialize(QUORVIX::TrackingFramework& f) {
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames({"poster"}));
    ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
  }
  // An RGB PNG of 64 x 48 pixels (scaled to the 640 x 480 calibration), all
  // of one value.
  void writeFrame(const fs::path& path, unsigned char value) {
    // One value in all 64 x 48 x 3 = 9216 bytes survives the scaling unchanged, so a single pixel
    // is enough to tell which frame was played.
    std::vector<unsigned char> pixels(64 * 48 * 3, value);
    ASSERT_EQ(stbi_write_png(path.string().c_str(), 64, 48, 3, pixels.data(), 64 * 3), 1);
  }
  // The value of the last processed frame's first pixel.
  static int lastValue(const QUORVIX::TrackingFramework& f) {
    const QUORVIX::Image<3> image = f.getLastProcessedImage();
    // -1 is no possible byte value, so an absent image cannot be taken for a black one.
    return image.data.empty() ? -1 : image.data[0];
  }

  fs::path root;
};

// Follows a three-file sequence with a broken middle file. The first process() gives frame 0 with
// value 1. The second logs the broken file and gives frame 2 with value 3, and the framework state
// is still 1. The third finds no further file, returns false, and the state becomes 3.
TEST_F(SourceToolTest, FileSequencePlaysThroughProcess) {
  const std::string frames = (root / "frames").string();
  writeFrame(root / "frames" / "000000.png", 1);
  std::ofstream(root / "frames" / "000001.png") << "broken";
  writeFrame(root / "frames" / "000002.png", 3);
  QUORVIX::TrackingFramework f;
  const auto notInstantiated = line("error", "[E10001] [Framework is not instantiated]");
  // Before initialize() the folder is not even looked at: the readiness check comes first and
  // gives the only line.
  EXPECT_EQ(linesOf([&] {
              EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceFileSequence(frames, false));
            }),
            std::vector<std::string>{notInstantiated});
  initialize(f);
  EXPECT_EQ(
      linesOf([&] { EXPECT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence(frames, false)); }),
      std::vector<std::string>{
          line("info", "[I42102] [File sequence loader successfully initialized]")});
  EXPECT_TRUE(f.process());
  EXPECT_EQ(lastValue(f), 1);
  const std::string broken = (root / "frames" / "000001.png").string();
  // A broken file is logged and passed over: the frame after it plays in the
  // same call, and tracking does not end.
  EXPECT_EQ(linesOf([&] { EXPECT_TRUE(f.process()); }),
            (std::vector<std::string>{line("error", "[E42105] [Failed to load image \"" + broken +
                                                        "\". File might be corrupted]")}));
  EXPECT_EQ(lastValue(f), 3);
  EXPECT_EQ(f.getFrameworkState(), 1);
  EXPECT_EQ(linesOf([&] { EXPECT_FALSE(f.process()); }),
            (std::vector<std::string>{
                line("info", "[I42104] [End of file sequence reached]"),
                line("warning",
                     "[W29001] [Received empty image from image source. Tracking finished]")}));
  EXPECT_EQ(f.getFrameworkState(), 3);
}

// A looping sequence plays its first frame, then two activations fail. The frames that follow must
// continue that sequence at b, which shows that neither attempt replaced the source or restarted
// it.
TEST_F(SourceToolTest, FailedActivationKeepsTheActiveSource) {
  writeFrame(root / "frames" / "a.png", 8);
  writeFrame(root / "frames" / "b.png", 9);
  fs::create_directories(root / "empty");
  QUORVIX::TrackingFramework f;
  initialize(f);
  ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), true));
  ASSERT_TRUE(f.process());
  // An image file passed where a folder is expected. It exists, yet it is refused as a missing
  // directory, because the test is whether the path is a directory.
  const std::string file = (root / "frames" / "a.png").string();
  EXPECT_EQ(
      linesOf([&] { EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceFileSequence(file, false)); }),
      std::vector<std::string>{
          line("error", "[E42101] [Setup of file sequence loader failed: Directory \"" + file +
                            "\" does not exist]")});
  // This folder exists and is empty, so it passes the directory check and fails only when the
  // loader finds nothing to play.
  EXPECT_EQ(linesOf([&] {
              EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceFileSequence(
                  (root / "empty").string(), false));
            }),
            std::vector<std::string>{
                line("error", "[E42106] [Setup of file sequence loader failed: Directory \"" +
                                  (root / "empty").string() +
                                  "\" holds no image files (.jpg, .jpeg, .png, .bmp or .pgm; "
                                  "sub-folders are not searched)]")});
  ASSERT_TRUE(f.process());  // still the looping sequence: b, then a again
  EXPECT_EQ(lastValue(f), 9);
  ASSERT_TRUE(f.process());
  EXPECT_EQ(lastValue(f), 8);
}

// Files named as frames but with an extension in mixed case do not play; how
// many, and why, is said once: as the reason for a folder that then holds no
// frame, as a warning beside the frames that play.
TEST_F(SourceToolTest, MixedCaseExtensionsAreNamedOnce) {
  const fs::path only = root / "only", some = root / "some";
  fs::create_directories(only);
  fs::create_directories(some);
  // Both names mix letter cases in the extension, so nothing in this folder plays. The message
  // names frame.Png as its example and counts two files; notes.txt is not counted, having no image
  // extension.
  writeFrame(only / "frame.Png", 1);
  writeFrame(only / "frame2.Jpg", 2);
  std::ofstream(only / "notes.txt") << "x";
  writeFrame(some / "000000.png", 5);
  writeFrame(some / "000001.Png", 6);
  // All upper case is accepted, so this frame plays. Only 000001.Png is passed over, which gives
  // the singular form of the message.
  writeFrame(some / "000002.JPG", 7);
  QUORVIX::TrackingFramework f;
  initialize(f);
  EXPECT_EQ(
      linesOf([&] {
        EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceFileSequence(only.string(), false));
      }),
      (std::vector<std::string>{
          line("error", "[E10004] [2 files in \"" + only.string() +
                            "\" are passed over, such as \"frame.Png\": a frame's extension "
                            "(.jpg, .jpeg, .png, .bmp or .pgm) is spelt all in lower or all in "
                            "upper case (\"frame.png\" would play)]"),
          line("error", "[E42106] [Setup of file sequence loader failed: Directory \"" +
                            only.string() +
                            "\" holds no image files (.jpg, .jpeg, .png, .bmp or .pgm; "
                            "sub-folders are not searched)]")}));
  EXPECT_EQ(
      linesOf([&] {
        EXPECT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence(some.string(), false));
      }),
      (std::vector<std::string>{
          line("warning", "[W42107] [File sequence: 1 file in \"" + some.string() +
                              "\" is passed over, such as \"000001.Png\": a frame's extension "
                              "(.jpg, .jpeg, .png, .bmp or .pgm) is spelt all in lower or all in "
                              "upper case (\"000001.png\" would play)]"),
          line("info", "[I42102] [File sequence loader successfully initialized]")}));
  // Said once: playing does not repeat it.
  const auto played = linesOf([&] {
    ASSERT_TRUE(f.process());
    EXPECT_EQ(lastValue(f), 5);
    ASSERT_TRUE(f.process());
    // The values go from 5 to 7, so the frame with value 6 was skipped without a call being spent
    // on it.
    EXPECT_EQ(lastValue(f), 7);
  });
  for (const auto& l : played) EXPECT_EQ(l.find("42107"), std::string::npos) << l;
}

// Tries the setting in three situations: without a framework, with a ready framework but no
// source, and with an active source. The first two store the value, and the third refuses it.
TEST_F(SourceToolTest, AutomaticCameraSettingOnlyWithoutActiveSource) {
  EXPECT_EQ(linesOf([] { EXPECT_TRUE(QUORVIX::TOOLS::useAutomaticUSBCameraSetting(false)); }),
            std::vector<std::string>{});
  EXPECT_FALSE(ZEBAPI::FrameworkSettings::instance().useAutomaticUSBCameraSetting);
  writeFrame(root / "frames" / "a.png", 8);
  QUORVIX::TrackingFramework f;
  initialize(f);
  EXPECT_TRUE(QUORVIX::TOOLS::useAutomaticUSBCameraSetting(true));
  ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), false));
  // The active source is a file sequence and not a camera, and the setting is refused all the
  // same, with a message about the camera.
  EXPECT_EQ(linesOf([] { EXPECT_FALSE(QUORVIX::TOOLS::useAutomaticUSBCameraSetting(false)); }),
            std::vector<std::string>{line("error",
                                          "[E42210] [Could not set USB camera auto control value. "
                                          "Image source already initialized.]")});
  // The value from the last accepted call is still there, so the refusal changed nothing.
  EXPECT_TRUE(ZEBAPI::FrameworkSettings::instance().useAutomaticUSBCameraSetting);
}

// The source belongs to the framework's lifetime as a user sees it: once the first facade is gone,
// a new one starts without a source although the same folder still exists.
TEST_F(SourceToolTest, ResetAndInitializeDropTheSource) {
  writeFrame(root / "frames" / "a.png", 8);
  {
    QUORVIX::TrackingFramework f;
    initialize(f);
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), true));
  }
  // Destroying the first facade dropped the test framework. Without a new one here, the next
  // facade would build the library's own, which would meet the dummy target files.
  installTestFramework();
  QUORVIX::TrackingFramework f;
  initialize(f);
  // The looping sequence would play for ever if it were still active, so a failing process() shows
  // that it is gone. The code in the log confirms the cause.
  EXPECT_FALSE(f.process());
  EXPECT_NE(QUORVIX::LOG::getLastLogMessage().find("[E21100]"), std::string::npos);
}

// A 640 x 480 YUYV camera sending `frames` white frames, again and again
// when `loop`.
zebtest::FakeCamera whiteCamera(int frames, bool loop) {
  zebtest::FakeCamera camera;
  camera.formats = {
      zebtest::FakeFormat{zebtest::fourcc("YUYV"), {zebtest::FakeFrameSize{640, 480}}}};
  // YUYV uses two bytes per pixel, so a frame has 640 x 480 x 2 = 614400 bytes.
  std::vector<std::uint8_t> white(640 * 480 * 2);
  for (std::size_t i = 0; i < white.size(); i += 2) {
    // Even bytes are brightness and odd bytes are colour. Brightness 235 is white in the limited
    // video range and 128 is neutral colour, which the test below expects to arrive as 255.
    white[i] = 235;
    white[i + 1] = 128;
  }
  camera.frames.assign(static_cast<std::size_t>(frames), white);
  camera.loopFrames = loop;
  return camera;
}

// Activating each camera number fails with its one message.
void expectCameraFailures(const std::vector<std::pair<int, std::string>>& failures) {
  for (const auto& [number, message] : failures) {
    // The capture makes a plain copy of number because C++17 does not let a lambda capture a
    // structured binding directly. Comparing with a list of one line also catches a failure that
    // logs more than its one message.
    EXPECT_EQ(linesOf([number = number] {
                EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceUSBCamera(number));
              }),
              std::vector<std::string>{line("error", message)})
        << number;
  }
}

// A camera on the fake video device feeds process(); destroying the facade
// drops the source, which closes its stream and joins the capture thread.
TEST_F(SourceToolTest, USBCameraFeedsProcess) {
  // Declared before the facade, so the devices are still there when the facade is destroyed and
  // closes its camera. The counts at the end of the test are read from the same object.
  zebtest::FakeVideoDevices fake;
  const zebtest::FakeCamera camera = whiteCamera(1, true);
  fake.add(0, camera);
  // Lists 640 x 480 but settles on 320 x 240: its frames would fill a
  // quarter of each image at the wrong stride.
  zebtest::FakeCamera settling = camera;
  // Stands in for a driver that accepts the request and then changes the size, which V4L2 allows.
  // The size can therefore be checked only after the format was set, not from the list of formats.
  settling.settleFormat = [](v4l2_pix_format& format) {
    format.width = 320;
    format.height = 240;
  };
  // 320 x 240 x 2 = 153600 bytes, a quarter of the 614400 that a 640 x 480 frame needs.
  settling.frames = {std::vector<std::uint8_t>(320 * 240 * 2, 128)};
  fake.add(1, settling);
  // Lists other sizes only (one in two pixel formats), and no format at all.
  zebtest::FakeCamera otherSizes = camera;
  // 1280x720 stands under both pixel formats, and the expected message names it once.
  otherSizes.formats = {
      zebtest::FakeFormat{zebtest::kMJPG,
                          {zebtest::FakeFrameSize{1280, 720}, zebtest::FakeFrameSize{320, 240}}},
      zebtest::FakeFormat{zebtest::kYUYV, {zebtest::FakeFrameSize{1280, 720}}}};
  fake.add(2, otherSizes);
  zebtest::FakeCamera noFormats = camera;
  noFormats.formats.clear();
  fake.add(3, noFormats);
  {
    QUORVIX::TrackingFramework f;
    EXPECT_EQ(linesOf([] { EXPECT_FALSE(QUORVIX::TOOLS::activateImageSourceUSBCamera(0)); }),
              std::vector<std::string>{line("error", "[E10001] [Framework is not instantiated]")});
    // The readiness check refused the call before a camera was opened, so there is no handle to
    // close.
    EXPECT_EQ(fake.openHandles(), 0);
    initialize(f);  // calibration 640 x 480
    writeFrame(root / "frames" / "a.png", 8);
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), true));
    // Each failure says what to change.
    const std::vector<std::pair<int, std::string>> failures = {
        {4, "[E42204] [Could not initialize USB camera: there is no camera 4 (4 found)]"},
        {-1, "[E42204] [Could not initialize USB camera: there is no camera -1 (4 found)]"},
        {1,
         "[E42201] [Could not initialize USB camera: it delivers 320x240 frames, the "
         "calibration is 640x480]"},
        {2,
         "[E42205] [Could not initialize USB camera: it offers no 640x480 capture format, the "
         "calibration's size (it offers 1280x720, 320x240)]"},
        {3,
         "[E42205] [Could not initialize USB camera: it offers no 640x480 capture format, the "
         "calibration's size (it offers none)]"}};
    // The devices have the numbers 0 to 3, so 4 and -1 are both outside, and "4 found" counts the
    // cameras that cannot be used here as well. A file sequence is active throughout, to show
    // below that it survives these attempts.
    expectCameraFailures(failures);
    // Cameras 1 to 3 exist but could not be used. Each must be closed again by the failed
    // activation.
    EXPECT_EQ(fake.openHandles(), 0);
    ASSERT_TRUE(f.process());  // the sequence stays active
    EXPECT_EQ(lastValue(f), 8);
    EXPECT_EQ(
        linesOf([] { EXPECT_TRUE(QUORVIX::TOOLS::activateImageSourceUSBCamera(0)); }),
        std::vector<std::string>{line("info", "[I42202] [USB camera successfully initialized]")});
    EXPECT_FALSE(QUORVIX::TOOLS::useAutomaticUSBCameraSetting(false));
    // Frames arrive on the capture thread, so the test waits until camera 0 has delivered two
    // before it starts to process.
    ASSERT_TRUE(fake.waitForFrames(0, 2));
    QUORVIX::Image<3> image;
    // Processes until the white picture shows, at most 100 times. If it never does, the loop still
    // ends and the pixel check below fails, instead of the test hanging.
    for (int i = 0; i < 100 && (image.data.empty() || image.data[0] != 255); ++i) {
      ASSERT_TRUE(f.process()) << QUORVIX::LOG::getLastLogMessage();
      image = f.getLastProcessedImage();
    }
    EXPECT_EQ(image.width, 640);
    EXPECT_EQ(image.height, 480);
    ASSERT_FALSE(image.data.empty());
    EXPECT_EQ(image.data[0], 255);
    // One handle for the active camera, and none left over from the earlier attempts.
    EXPECT_EQ(fake.openHandles(), 1);
  }
  // The facade is gone at this point. The handle, the mapped buffers and the stream are checked
  // one by one, since closing the device alone would not prove that the other two were released.
  EXPECT_EQ(fake.openHandles(), 0);
  EXPECT_EQ(fake.mappedBuffers(), 0);
  EXPECT_FALSE(fake.streaming(0));
}

// The two everyday reasons a present camera does not open, said as they are
// rather than as a missing camera or an internal error.
TEST_F(SourceToolTest, USBCameraInUseOrWithoutPermissionSaysWhy) {
  zebtest::FakeVideoDevices fake;
  fake.add(0, whiteCamera(1, true));
  zebtest::FakeCamera denied = whiteCamera(1, true);
  // The device is present but opening it is denied, which differs from a number with no device
  // behind it.
  denied.openError = EACCES;
  fake.add(1, denied);
  // Another program streams from camera 0.
  const int other = fake.open("/dev/video0", O_RDWR);
  // Under V4L2 the handle that asks for buffers owns the stream, and other handles then get "busy"
  // when they try to set a format. Asking for buffers is therefore enough to play the other
  // program, without any frames being read.
  v4l2_requestbuffers buffers{};
  buffers.count = 4;
  buffers.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buffers.memory = V4L2_MEMORY_MMAP;
  ASSERT_EQ(fake.ioctl(other, VIDIOC_REQBUFS, &buffers), 0);

  QUORVIX::TrackingFramework f;
  initialize(f);
  // The two cameras fail at different steps. Camera 0 can be opened and fails when the format is
  // set. Camera 1 cannot be opened, so it is not among the "1 found", and the reason for it is
  // added to the message about the missing number.
  const std::vector<std::pair<int, std::string>> failures = {
      {0,
       "[E42207] [Could not initialize USB camera 0: /dev/video0: Device or resource busy "
       "(setting the capture format); another program may be using the camera]"},
      {1,
       "[E42206] [Could not initialize USB camera: there is no camera 1 (1 found); video devices "
       "that could not be opened: /dev/video1 (Permission denied)]"}};
  expectCameraFailures(failures);
  EXPECT_EQ(fake.openHandles(), 1);  // only the other program's
  // Closing the handle gives the stream back. The activation that follows must succeed, which
  // shows that an earlier refusal is not remembered.
  fake.close(other);
  EXPECT_TRUE(QUORVIX::TOOLS::activateImageSourceUSBCamera(0)) << QUORVIX::LOG::getLastLogMessage();
}

// A camera unplugged or gone silent ends tracking with the camera's error
// once its last frame was processed, as the end of a sequence does.
TEST_F(SourceToolTest, AStoppedUSBCameraEndsTracking) {
  zebtest::FakeVideoDevices fake;
  // Three frames and no repeat, after which the camera sends nothing more.
  fake.add(0, whiteCamera(3, false));
  QUORVIX::TrackingFramework f;
  initialize(f);
  ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceUSBCamera(0));
  int processed = 0;
  while (f.process()) {
    // The number of calls that succeed depends on timing, so only an upper limit is set. With a
    // sleep of one millisecond per round, the limit is reached after ten seconds at the earliest.
    ASSERT_LT(++processed, 10000) << "the stopped camera's frame is handed out for ever";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::vector<std::string> last = QUORVIX::LOG::getAllLogMessages();
  ASSERT_GE(last.size(), 2u);
  // The newest line comes first, so index 1 is the older one: the camera's error is logged before
  // the message that tracking has finished. The size is asserted above because both lines are read
  // by index.
  EXPECT_EQ(last[1],
            line("error", "[E42203] [Could not retrieve image from USB camera - internal error]"));
  EXPECT_EQ(last[0], line("warning",
                          "[W29001] [Received empty image from image source. Tracking finished]"));
  EXPECT_EQ(f.getFrameworkState(), 3);
}

// Walks through the states of recording: no framework, ready but idle, recording, stopped, a start
// that fails, and the facade destroyed. After each step the log lines and the answer of
// isRecording() are compared, and in between the configuration keys.
TEST_F(SourceToolTest, RecordingFunctionsSwitchTheCameraNode) {
  namespace R = QUORVIX::TOOLS::RECORDER;
  // Not created beforehand, so that the first start has to give the warning and make the folder
  // itself.
  const std::string out = (root / "records").string();
  const auto notInstantiated = line("error", "[E10001] [Framework is not instantiated]");
  EXPECT_EQ(linesOf([&] { EXPECT_FALSE(R::startRecording(out, false)); }),
            std::vector<std::string>{notInstantiated});
  EXPECT_EQ(linesOf([&] { EXPECT_FALSE(R::isRecording()); }),
            std::vector<std::string>{notInstantiated});
  {
    QUORVIX::TrackingFramework f;
    initialize(f);
    // With a ready framework an idle recorder is a plain answer: false and no line. The same
    // question before initialize() logged an error.
    EXPECT_EQ(linesOf([] { EXPECT_FALSE(R::isRecording()); }), std::vector<std::string>{});
    EXPECT_EQ(linesOf([] { EXPECT_FALSE(R::stopRecording()); }),
              std::vector<std::string>{
                  line("error", "[E45106] [Could not stop recording. Recording is not active.]")});

    EXPECT_EQ(linesOf([&] { EXPECT_TRUE(R::startRecording(out, true)); }),
              (std::vector<std::string>{line("warning", "[W45107] [Root folder does not exist, \"" +
                                                            out + "\" will be created.]"),
                                        line("info", "[I45101] [Recording started]")}));
    EXPECT_TRUE(R::isRecording());
    const auto& c = ZEBAPI::FrameworkSettings::instance().configuration;
    EXPECT_EQ(c.recorderOutputFolderPath.current, out);
    EXPECT_TRUE(c.recorderSaveGrayImage.current);
    EXPECT_FALSE(c.recorderSaveCSV.current);
    EXPECT_TRUE(c.recorderThreadedMode.current);
    // Both arguments differ from those of the running recording. The two checks below would show
    // it if the refused start had written either of them to the configuration.
    EXPECT_EQ(linesOf([&] { EXPECT_FALSE(R::startRecording("elsewhere", false)); }),
              std::vector<std::string>{line(
                  "error", "[E45105] [Could not start recording. Recording is already active.]")});
    EXPECT_EQ(c.recorderOutputFolderPath.current, out);
    EXPECT_TRUE(c.recorderSaveGrayImage.current);
    EXPECT_EQ(linesOf([] { EXPECT_TRUE(R::stopRecording()); }),
              std::vector<std::string>{line("info", "[I45102] [Recording stopped]")});
    EXPECT_FALSE(R::isRecording());
    // The folder that the warning announced is there after the stop, although no frame was
    // processed.
    EXPECT_EQ(fs::exists(out), true);

    // A file where the folder should be: the start fails, the keys stay written.
    const std::string blocked = (root / "blocked").string();
    // A file with this name makes it impossible to create the folder. The path is not a directory,
    // so the usual warning comes first and the failed start after it.
    std::ofstream(blocked) << "x";
    EXPECT_EQ(linesOf([&] { EXPECT_FALSE(R::startRecording(blocked, false)); }),
              (std::vector<std::string>{
                  line("warning", "[W45107] [Root folder does not exist, \"" + blocked +
                                      "\" will be created.]"),
                  line("error", "[E45103] [Recording could not be started. Unknown error.]")}));
    // The keys are written before the start is tried, so they hold the new path even though
    // nothing is being recorded.
    EXPECT_EQ(c.recorderOutputFolderPath.current, blocked);
    EXPECT_FALSE(R::isRecording());
  }
  // The facade went out of scope at the brace above and took the framework with it, so the answer
  // is again the one from the beginning of the test.
  EXPECT_FALSE(R::startRecording(out, false));
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(), notInstantiated);
}

// Destroying the facade while recording still writes every frame.
TEST_F(SourceToolTest, RecordingIsWrittenWhenTheFacadeGoes) {
  for (int i = 0; i < 3; ++i) writeFrame(root / "frames" / (std::to_string(i) + ".png"), 1);
  const fs::path out = root / "records";
  {
    QUORVIX::TrackingFramework f;
    initialize(f);
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), false));
    ASSERT_TRUE(QUORVIX::TOOLS::RECORDER::startRecording(out.string(), false));
    // Plays the sequence to its end without a call to stopRecording(). The end of the block then
    // destroys the facade while the recording is still active.
    while (f.process()) {
    }
  }
  std::set<std::string> names;
  // Each recording has a folder of its own below the chosen one, and in it a folder named after
  // the image size. The 64 x 48 source frames are recorded at the calibration's 640 x 480.
  for (const auto& record : fs::directory_iterator(out))
    for (const auto& e : fs::directory_iterator(record.path() / "640_480"))
      names.insert(e.path().filename().string());
  // The recorder numbers its files itself with six digits, whatever the source files were called.
  // The set also shows that calibration.json is written on this way out.
  EXPECT_EQ(names,
            (std::set<std::string>{"000000.jpg", "000001.jpg", "000002.jpg", "calibration.json"}));
}

std::vector<std::string>& keptLogLines() {
  // The log callback is a plain function without a place for user data, so the lines go into a
  // static vector that the test can reach as well.
  static std::vector<std::string> lines;
  return lines;
}

void keepLogLine(const std::string& text, QUORVIX::LOG::LogLevel) {
  keptLogLines().push_back(text);
}

// A full disk: stopping says what was lost, and nothing half-written stays;
// so does destroying the facade while recording.
TEST_F(SourceToolTest, RecordingThatCannotWriteItsFilesSaysSoWhenStopped) {
  namespace R = QUORVIX::TOOLS::RECORDER;
  for (int i = 0; i < 3; ++i) writeFrame(root / "frames" / (std::to_string(i) + ".png"), 1);
  // The same failure is met on two ways out: stopRecording() in the first pass and destruction of
  // the facade in the second. Both have to report the loss once and leave no file behind.
  for (const bool destroy : {false, true}) {
    // A folder for each pass, so that each holds exactly one recording when it is counted below.
    const fs::path out = root / (destroy ? "destroyed" : "stopped");
    // Does nothing in the first pass, where SetUp has already installed a framework. In the second
    // it replaces the one that went with the first pass's facade.
    installTestFramework();
    // Held by pointer so that the facade can be destroyed in the middle of the block, while the
    // size limit is still in force.
    auto f = std::make_unique<QUORVIX::TrackingFramework>();
    initialize(*f);
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), false));
    ASSERT_TRUE(R::startRecording(out.string(), false));
    std::vector<std::string> lines;
    {
      // The limit lasts until the inner block ends, past the stop or the destruction. The recorder
      // runs in threaded mode and may still be writing at that point.
      const zebtest::FileSizeLimit fullDisk(60);
      while (f->process()) {
      }
      if (destroy) {
        // Destruction empties the history: the callback sees the lines.
        QUORVIX::LOG::registerLogCallbackFunction(&keepLogLine);
        // Starts from an empty list, so that only lines logged during the destruction are counted.
        keptLogLines().clear();
        f.reset();
        QUORVIX::LOG::registerLogCallbackFunction(nullptr);
        lines = keptLogLines();
      } else {
        // The recording does end, yet the result is false because its files were lost.
        lines = linesOf([] { EXPECT_FALSE(R::stopRecording()); });
      }
    }
    EXPECT_FALSE(R::isRecording());
    // Asserted before the iterator is dereferenced in the next line, which needs an entry to point
    // to.
    ASSERT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    const fs::path folder = fs::directory_iterator(out)->path() / "640_480";
    const std::string lost = line("error",
                                  "[E45108] [Recording stopped, but 3 of 3 frames and "
                                  "calibration.json could not be written to \"" +
                                      folder.string() + "\": File too large]");
    // Destruction may log other lines too, so the message is counted instead of compared with the
    // whole list. A stop must give this one line and nothing else, which the check below adds.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), lost), 1) << destroy;
    if (!destroy) {
      EXPECT_EQ(lines.size(), 1u);
    }
    // The folder itself was made and stays. It must hold neither cut-off images nor a cut-off
    // calibration file.
    EXPECT_TRUE(fs::is_empty(folder)) << destroy;
  }
}

// A frame of the source sequence: a pattern that differs per frame.
ZEBVision::RGBImage sourceFrame(int index) {
  // Red and blue shift with the index, so frames played in the wrong order do not match. Green
  // stays the same in all frames. Values wrap at 256. The pixel x = 10, y = 4 of frame 1 is red
  // 17, green 12 + 2 = 14 and blue 14 + 40 = 54.
  ZEBVision::RGBImage image(640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x)
      image(x, y) = ZEBVision::RGBPixel{{static_cast<unsigned char>((x + 7 * index) & 255),
                                         static_cast<unsigned char>((y * 3 + x / 5) & 255),
                                         static_cast<unsigned char>((x ^ y) + 40 * index)}};
  return image;
}

// The one image folder of the one recording under `out`.
fs::path recordedFolder(const fs::path& out) {
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(out)) records.push_back(e.path());
  // EXPECT is used because ASSERT needs a function that returns nothing. The test goes on after a
  // failure, so the next line must cope with an empty list.
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? fs::path() : records[0] / "640_480";
}

// Records a sequence while processing it, then replays the recording with
// its own calibration file: grey frames come back exactly, colour frames as
// JPEG at quality 80 does.
TEST_F(SourceToolTest, RecordingReplaysFrameForFrame) {
  constexpr int kFrames = 4;
  for (int i = 0; i < kFrames; ++i) {
    // Saved as PNG, which loses nothing, and at the size of the calibration, so no scaling changes
    // the pixels. What differs after the replay then comes from the recording.
    ASSERT_TRUE(ZEBVision::saveImageFile(
        sourceFrame(i), root / "frames" / (std::to_string(i) + ".png"), false, 80));
  }
  QUORVIX::CameraCalibration calibration;
  // The values differ from one another, so a mix-up of two fields in the written file would show.
  // Width and height keep their defaults, and the replay below expects 640 x 480 for them.
  calibration.fx = 610.5, calibration.fy = 611.25, calibration.cx = 318.5, calibration.cy = 241.75;
  const double distortion[5] = {0.12, -0.25, 0.001, -0.002, 0.05};
  std::copy(std::begin(distortion), std::end(distortion), calibration.distortion);

  // Runs the whole round once per image format, each time into a folder of its own. The first
  // block records and the second replays, each with a new framework and facade.
  for (const bool gray : {true, false}) {
    const fs::path out = root / (gray ? "grey" : "colour");
    installTestFramework();
    {
      QUORVIX::TrackingFramework f;
      // Set before initialize(), so that the framework starts with this calibration and the
      // recorder has it to write.
      ASSERT_TRUE(f.setCameraCalibration(calibration));
      initialize(f);
      ASSERT_TRUE(
          QUORVIX::TOOLS::activateImageSourceFileSequence((root / "frames").string(), false));
      ASSERT_TRUE(QUORVIX::TOOLS::RECORDER::startRecording(out.string(), gray));
      int processed = 0;
      while (f.process()) ++processed;
      EXPECT_EQ(processed, kFrames);
      // Stopped explicitly and required to succeed, so the files are complete before the folder is
      // read.
      ASSERT_TRUE(QUORVIX::TOOLS::RECORDER::stopRecording());
    }
    const fs::path folder = recordedFolder(out);
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    const std::string ext = gray ? ".pgm" : ".jpg";
    std::set<std::string> expected = {"calibration.json"};
    // The five zeros in front give six digits only while i has a single digit, so kFrames must
    // stay at 10 or below.
    for (int i = 0; i < kFrames; ++i) expected.insert("00000" + std::to_string(i) + ext);
    EXPECT_EQ(names, expected);

    installTestFramework();
    QUORVIX::TrackingFramework f;
    QUORVIX::CameraCalibration replayed;
    // Reading a calibration file needs no ready framework, so it can be done before initialize().
    // The result has to be set on the facade first.
    ASSERT_TRUE(
        QUORVIX::TOOLS::readCalibrationFile((folder / "calibration.json").string(), replayed));
    EXPECT_EQ(replayed.width, 640);
    EXPECT_EQ(replayed.height, 480);
    // Compared for exact equality: the numbers went out as text and came back, and must not have
    // lost any digits on the way.
    EXPECT_EQ(replayed.fx, calibration.fx);
    EXPECT_EQ(replayed.cy, calibration.cy);
    for (int k = 0; k < 5; ++k) EXPECT_EQ(replayed.distortion[k], distortion[k]);
    ASSERT_TRUE(f.setCameraCalibration(replayed));
    initialize(f);
    // The folder also holds calibration.json. It must not count as a frame, or the number of
    // frames played below would not fit.
    ASSERT_TRUE(QUORVIX::TOOLS::activateImageSourceFileSequence(folder.string(), false));
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(f.process()) << i;
      const QUORVIX::Image<3> image = f.getLastProcessedImage();
      ASSERT_EQ(image.width, 640);
      ASSERT_EQ(image.height, 480);
      const ZEBVision::RGBImage original = sourceFrame(i);
      // The expected grey values are computed from the source pattern with the library's own
      // conversion. A grey recording comes back with three channels, and each of them must equal
      // this one value.
      const ZEBVision::GrayImage grey = ZEBVision::rgbToGray(original);
      long error = 0;
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
          for (int c = 0; c < 3; ++c) {
            // The pixels lie row by row with three bytes each. For x = 2, y = 1 and c = 1 the
            // index is (640 + 2) x 3 + 1 = 1927.
            const int got = image.data[static_cast<std::size_t>((y * 640 + x) * 3 + c)];
            const int want = gray ? grey(x, y)[0] : original(x, y)[c];
            if (gray) {
              // ASSERT stops at the first wrong byte, as otherwise a bad frame could report up to
              // 921600 failures.
              ASSERT_EQ(got, want) << i << " " << x << "," << y;
            }
            error += std::abs(got - want);
          }
      if (!gray) {
        // The mean difference per byte must stay below 6, which allows a total of less than
        // 5529600 over the 640 x 480 x 3 = 921600 bytes. A shifted or exchanged frame would differ
        // by far more than the JPEG losses.
        EXPECT_LT(static_cast<double>(error) / (640 * 480 * 3), 6.0) << i;
      }
    }
    // After the four frames nothing more may play, and the framework ends in state 3 as with any
    // sequence that is not looped.
    EXPECT_FALSE(f.process());
    EXPECT_EQ(f.getFrameworkState(), 3);
  }
}

}  // namespace
