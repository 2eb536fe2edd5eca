// Runs MORVA-Native as a separate process: its command-line errors, and,
// on an X display, a recorded sequence played to its end, the window's
// pixels against the frame, and Escape.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include "tests/support/ChildProcess.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

const std::string kBanner = "\nQUORVIX Morva - Sample\n\n";
const std::string kUsage =
    "Usage:\n"
    "    MORVA-Native.exe [targetDataPath] [targetNames] [imageSource] [cameraID | "
    "fileSequencePath] "
    "[cameraCalibrationPath] [fps] [feature] [feature arguments]\n\n"
    "Parameters:\n"
    "    targetDataPath                 Folder containing the target files\n"
    "    targetNames                    List of Target names without \"MORVA_\" prefix, separated "
    "with \"#\"\n"
    "    imageSource                    Define 'camera' or 'fileSequence' as an image source\n"
    "    cameraID | fileSequencePath    USB camera ID as integer (starting with 0) or path to file "
    "sequence\n"
    "    cameraCalibrationPath          Camera calibration JSON\n"
    "    fps                            Frames per second\n"
    "    feature                        Optional! Enable one of the following features:\n"
    "     - 'mapRecording'              Enable Map recording mode:\n"
    "                                     - will save recorded target in targetDataPath\n"
    "                                     - requires an ImageTarget for initialization\n"
    "                                     - requires additional parameter for the name of the "
    "recorded MAP "
    "target\n"
    "\nExample:\n"
    "    MORVA-Native.exe ..\\targets\\ ZEBIMG_000#ZEBQR_000 camera 0  ..\\calibration.json 60\n\n";

using zebtest::Process;

Process start(const std::vector<std::string>& command, const fs::path& output,
              bool withDisplay = true) {
  return zebtest::startProcess(command, output, withDisplay);
}

std::vector<std::string> viewer(std::vector<std::string> args) {
  args.insert(args.begin(), ZEB_VIEWER_PATH);
  return args;
}

struct CommandLineCase {
  const char* what;
  std::vector<std::string> args;
  std::string printed;  // after the banner
};

class ViewerCommandLine : public ::testing::TestWithParam<CommandLineCase> {};

// Every bad command line ends before the library is touched: nothing but the
// banner and one message (no library log line), exit status -1.
TEST_P(ViewerCommandLine, RefusedWithItsMessage) {
  const CommandLineCase& c = GetParam();
  const fs::path dir = zebtest::freshTestDirectory("zeb_viewer_cli_");
  Process p = start(viewer(c.args), dir / "out.txt");
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 255);
  EXPECT_EQ(p.text(), kBanner + c.printed);
  fs::remove_all(dir);
}

const std::vector<std::string> kSix = {"targets",          "A#B", "fileSequence", "frames",
                                       "calibration.json", "30"};

std::vector<std::string> with(std::vector<std::string> args, std::size_t index, std::string value) {
  if (index < args.size())
    args[index] = std::move(value);
  else
    args.push_back(std::move(value));
  return args;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerCommandLine,
    ::testing::Values(
        CommandLineCase{"none", {}, kUsage},
        CommandLineCase{"five", {kSix.begin(), kSix.end() - 1}, kUsage},
        CommandLineCase{"nine", with(with(with(kSix, 6, "mapRecording"), 7, "room"), 8, "x"),
                        kUsage},
        CommandLineCase{"source case", with(kSix, 2, "Camera"),
                        "ERROR: Image Source 'Camera' does not equal 'camera' or 'fileSequence'\n"},
        CommandLineCase{"camera id not a number", with(kSix, 2, "camera") /* "frames" as id */,
                        kUsage},
        CommandLineCase{"fps zero", with(kSix, 5, "0"), kUsage},
        CommandLineCase{"fps negative", with(kSix, 5, "-30"), kUsage},
        CommandLineCase{"fps not a number", with(kSix, 5, "fast"), kUsage},
        CommandLineCase{"fps beyond 32 bits", with(kSix, 5, "4294967326"), kUsage},
        // The fps is checked before the feature word.
        CommandLineCase{"fps before feature", with(with(kSix, 5, "0"), 6, "x"), kUsage},
        CommandLineCase{"feature word", with(kSix, 6, "maprecording"),
                        "Error: Argument maprecordingcould not be interpreted\n"},
        CommandLineCase{"feature word with name", with(with(kSix, 6, "record"), 7, "room"),
                        "Error: Argument recordcould not be interpreted\n"},
        CommandLineCase{"map name missing", with(kSix, 6, "mapRecording"),
                        "Error: Additional argument for name of map target is missing\n"}),
    [](const ::testing::TestParamInfo<CommandLineCase>& info) {
      std::string name = info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// Set-up failures after the command line: the program says so and exits
// with -1 instead of running a loop without images or without a window.
TEST(ViewerSetUp, FailuresEndWithAFailureCode) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_viewer_setup_");
  const std::string sample = ZEB_SAMPLE_DIR;
  struct Case {
    const char* label;
    std::string frames, calibration;
    bool withDisplay;
    std::vector<std::string> printed;  // each on standard output
  };
  const std::vector<Case> cases = {
      {"no frame folder",
       (dir / "missing").string(),
       sample + "/calibration.json",
       true,
       {"Setup of file sequence loader failed: Directory",
        "Error: Could not activate the image source. Aborting.\n"}},
      // Not the default camera in its place: poses would come out at the wrong scale.
      {"no calibration file",
       sample + "/sequence",
       (dir / "missing.json").string(),
       true,
       {"[E41001] [Cannot load camera calibration. File",
        "Error: Could not read the camera calibration. Aborting.\n"}},
      {"no display",
       sample + "/sequence",
       sample + "/calibration.json",
       false,
       {"Error: Could not create the window. Aborting.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Process p = start(
        viewer({sample + "/targets", "astronaut", "fileSequence", c.frames, c.calibration, "30"}),
        dir / "out.txt", c.withDisplay);
    EXPECT_EQ(p.wait(std::chrono::seconds(60)), 255);
    const std::string printed = p.text();
    for (const std::string& text : c.printed)
      EXPECT_NE(printed.find(text), std::string::npos) << printed;
    if (!c.withDisplay) {
      EXPECT_NE(p.errorText().find("GLFW error"), std::string::npos)
          << "the cause is missing: " << p.errorText();
    }
  }
  fs::remove_all(dir);
}

// The colour of frame pixel (x, y): no symmetry, so a flip or a shift shows.
void framePixel(int x, int y, std::uint8_t rgb[3]) {
  rgb[0] = static_cast<std::uint8_t>(x * 255 / 639);
  rgb[1] = static_cast<std::uint8_t>(y * 255 / 479);
  rgb[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) * 200);
}

// Reads a 24- or 32-bit TrueColor XWD file (xwd's output) into RGB rows.
bool readXwd(const fs::path& path, int& width, int& height, std::vector<std::uint8_t>& rgb) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (bytes.size() < 100) return false;
  auto field = [&](int i) {
    const std::uint8_t* b = &bytes[static_cast<std::size_t>(4 * i)];
    return static_cast<std::uint32_t>(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3];
  };
  const std::uint32_t headerSize = field(0), byteOrder = field(7), bitsPerPixel = field(11);
  const std::uint32_t bytesPerLine = field(12), redMask = field(14), greenMask = field(15),
                      blueMask = field(16);
  const std::uint32_t colours = field(19);
  width = static_cast<int>(field(4));
  height = static_cast<int>(field(5));
  if (bitsPerPixel != 32 && bitsPerPixel != 24) return false;
  const std::size_t offset = headerSize + 12u * colours;
  if (bytes.size() < offset + static_cast<std::size_t>(bytesPerLine) * height) return false;
  auto channel = [](std::uint32_t value, std::uint32_t mask) {
    int shift = 0;
    while (mask != 0 && (mask & 1u) == 0) mask >>= 1, ++shift;
    return static_cast<std::uint8_t>((value >> shift) & mask);
  };
  const int step = static_cast<int>(bitsPerPixel / 8);
  rgb.assign(static_cast<std::size_t>(width) * height * 3, 0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p =
          &bytes[offset + static_cast<std::size_t>(y) * bytesPerLine + x * step];
      std::uint32_t v = 0;
      for (int k = 0; k < step; ++k)
        v |= static_cast<std::uint32_t>(p[k]) << (byteOrder == 0 ? 8 * k : 8 * (step - 1 - k));
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      out[0] = channel(v, redMask);
      out[1] = channel(v, greenMask);
      out[2] = channel(v, blueMask);
    }
  return true;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Needs an X display (scripts/test.sh starts one) and xwd and xdotool.
class ViewerWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    dir = zebtest::freshTestDirectory("zeb_viewer_window_");
    fs::create_directories(dir / "frames");
    std::ofstream(dir / "calibration.json")
        << R"({"Resolution": [640, 480], "FocalLength": [600, 600], "PrincipalPoint": [320, 240],)"
        << R"( "Distortion": [0, 0, 0, 0, 0]})";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  void writeFrames(int count) {
    std::vector<std::uint8_t> pixels(640 * 480 * 3);
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        framePixel(x, y, &pixels[(static_cast<std::size_t>(y) * 640 + x) * 3]);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof(name), "%06d.png", i);
      ASSERT_EQ(
          stbi_write_png((dir / "frames" / name).c_str(), 640, 480, 3, pixels.data(), 640 * 3), 1);
    }
  }

  Process startViewer(const std::vector<std::string>& environment = {}) {
    // The bundled sample's target; the test frames do not show it.
    return zebtest::startProcess(
        viewer({std::string(ZEB_SAMPLE_DIR) + "/targets", "astronaut", "fileSequence",
                (dir / "frames").string(), (dir / "calibration.json").string(), "30"}),
        dir / "out.txt", true, environment);
  }

  // Waits until the viewer's window is mapped; its X window id, or "" when
  // the program ended first or no window came within a minute.
  std::string waitForWindow(Process& p) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p.running() && std::chrono::steady_clock::now() < end) {
      const fs::path ids = dir / "window.txt";
      if (run("xdotool search --onlyvisible --pid " + std::to_string(p.pid) +
              " --name '^MORVA Sample$' > '" + ids.string() + "' 2>/dev/null") == 0) {
        std::ifstream in(ids);
        std::string id;
        if (std::getline(in, id) && !id.empty()) return id;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  fs::path dir;
};

// How far a screenshot of the window is from the frame: mean and largest
// difference per channel; a huge mean when it cannot be read.
std::pair<double, int> differenceToFrame(const fs::path& shot) {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  if (!readXwd(shot, width, height, rgb) || width != 640 || height != 480) return {1e9, 255};
  double sum = 0.0;
  int worst = 0;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) {
      std::uint8_t expected[3];
      framePixel(x, y, expected);
      for (int c = 0; c < 3; ++c) {
        const int d =
            std::abs(int(rgb[(static_cast<std::size_t>(y) * 640 + x) * 3 + c]) - int(expected[c]));
        sum += d;
        worst = std::max(worst, d);
      }
    }
  return {sum / (640.0 * 480 * 3), worst};
}

// Plays a sequence to its end: a screenshot of the window taken while it
// plays shows the frame as it is (first row at the top, every pixel in
// place), and the program ends by itself with 0.
TEST_F(ViewerWindow, PlaysTheSequenceAndShowsTheFrame) {
  writeFrames(45);
  Process p = startViewer();
  ASSERT_GT(p.pid, 0);
  const std::string window = waitForWindow(p);
  ASSERT_FALSE(window.empty()) << p.text() << p.errorText();
  // The window is black until the first frame is drawn.
  const fs::path shot = dir / "shot.xwd";
  std::pair<double, int> best{1e9, 255};
  while (p.running() && !(best.first < 1.0 && best.second <= 4)) {
    if (run("xwd -silent -id " + window + " -out '" + shot.string() + "' 2>/dev/null") == 0)
      best = std::min(best, differenceToFrame(shot));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(best.first, 1.0);
  EXPECT_LE(best.second, 4);
  EXPECT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.text();
  const std::string printed = p.text();
  EXPECT_NE(printed.find("Received empty image from image source. Tracking finished"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Tracking framework stopped"), std::string::npos) << printed;
  // A clean run logs no error, also not for the pass after the last frame.
  EXPECT_EQ(printed.find("[error]"), std::string::npos) << printed;
}

// The pace does not follow the wall clock: with the clock set back an hour
// between any two of its readings, the sequence still plays at its frame rate
// and the program ends by itself.
TEST_F(ViewerWindow, AWallClockSetBackDoesNotHoldThePlayback) {
  writeFrames(30);
  Process p = startViewer({std::string("LD_PRELOAD=") + ZEB_WALL_CLOCK_STEP_BACK});
  ASSERT_GT(p.pid, 0);
  EXPECT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.text() << p.errorText();
  EXPECT_NE(p.text().find("Tracking framework stopped"), std::string::npos) << p.text();
}

// Escape closes the window long before the sequence ends; the program still
// stops the library and exits with 0.
TEST_F(ViewerWindow, EscapeClosesTheWindow) {
  writeFrames(1);
  // A long sequence of one repeated file costs no writing time.
  for (int i = 1; i < 900; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "%06d.png", i);
    fs::create_hard_link(dir / "frames" / "000000.png", dir / "frames" / name);
  }
  Process p = startViewer();
  ASSERT_GT(p.pid, 0);
  const std::string window = waitForWindow(p);
  ASSERT_FALSE(window.empty()) << p.text() << p.errorText();
  // A key sent before the window takes input is dropped (seen on a loaded
  // machine): send it again until the program ends.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p.running() && std::chrono::steady_clock::now() < end) {
    // Fails harmlessly when the window closed meanwhile; the exit is checked below.
    run("xdotool key --window " + window + " Escape");
    for (int i = 0; i < 20 && p.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(p.wait(std::chrono::seconds(20)), 0) << p.text();
  const std::string printed = p.text();
  EXPECT_EQ(printed.find("Tracking finished"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Tracking framework stopped"), std::string::npos) << printed;
}

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Map recording on the bundled sample, played forth and back: S sent through
// the X server as a quick tap (press and release at once, as xdotool and a
// light finger do) saves the recorded map, once per tap.
TEST_F(ViewerWindow, EveryTapOfSSavesTheRecordedMapOnce) {
  const fs::path sample = ZEB_SAMPLE_DIR;
  // The map target is saved beside the targets, so they are copied.
  fs::create_directories(dir / "targets");
  fs::copy(sample / "targets" / "MORVA_astronaut", dir / "targets" / "MORVA_astronaut");
  std::vector<fs::path> frames;
  for (const auto& e : fs::directory_iterator(sample / "sequence")) frames.push_back(e.path());
  std::sort(frames.begin(), frames.end());
  ASSERT_FALSE(frames.empty());
  for (std::size_t i = 0; i < 2 * frames.size(); ++i) {
    const fs::path& frame = frames[i < frames.size() ? i : 2 * frames.size() - 1 - i];
    char name[32];
    std::snprintf(name, sizeof(name), "%06zu", i);
    fs::create_hard_link(frame, dir / "frames" / (name + frame.extension().string()));
  }
  Process p = start(
      viewer({(dir / "targets").string(), "astronaut", "fileSequence", (dir / "frames").string(),
              (sample / "calibration.json").string(), "30", "mapRecording", "room"}),
      dir / "out.txt");
  ASSERT_GT(p.pid, 0);
  const std::string window = waitForWindow(p);
  ASSERT_FALSE(window.empty()) << p.text() << p.errorText();
  ASSERT_EQ(run("xdotool windowfocus --sync " + window), 0);
  // Until a tap finds a map to save (the first ones may come before the
  // target is tracked, or before the window takes input).
  int taps = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (p.running() && p.text().find("successfully saved") == std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    if (run("xdotool key --delay 0 s") == 0) ++taps;  // press and release at once
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Done: Escape ends the run before the sequence does.
  for (int i = 0; i < 20 && p.running(); ++i) {
    run("xdotool key Escape");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.text();
  const std::string printed = p.text();
  const int saved = occurrences(printed, "Map target 'room' successfully saved to ");
  const int failed = occurrences(printed, "A problem occurred while saving the new map target");
  // Taps sent while a slow pass runs are all taken at the next one, each
  // with its own save.
  EXPECT_GE(saved, 1) << printed;
  EXPECT_LE(saved + failed, taps) << "more saves than taps: " << printed;
  EXPECT_NE(
      printed.find("Map target saved to \"" + (dir / "targets" / "MORVA_room").string() + "\""),
      std::string::npos)
      << printed;
  EXPECT_TRUE(fs::is_regular_file(dir / "targets" / "MORVA_room" / "MORVA_MAP_TARGET_DATA.dat"));
}

// The README's command remakes the bundled sample byte for byte: a change of
// the feature detector shows here, and the sample is made again with it.
TEST(SampleMaker, RemakesTheBundledSample) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_sample_maker_");
  const fs::path sample = ZEB_SAMPLE_DIR;
  const fs::path images = fs::path(ZEB_TEST_DATA_DIR) / "images";
  Process p = start({ZEB_SAMPLE_MAKER_PATH, (images / "astronaut.jpg").string(),
                     (images / "rocket.jpg").string(), (dir / "made").string()},
                    dir / "out.txt", /*withDisplay=*/false);
  ASSERT_EQ(p.wait(std::chrono::seconds(120)), 0) << p.text() << p.errorText();
  int compared = 0;
  for (const auto& entry : fs::recursive_directory_iterator(sample)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".cpp") continue;
    const fs::path relative = fs::relative(entry.path(), sample);
    const fs::path made = dir / "made" / relative;
    ASSERT_TRUE(fs::is_regular_file(made)) << relative;
    EXPECT_TRUE(zebtest::readAll(made) == zebtest::readAll(entry.path())) << relative;
    ++compared;
  }
  EXPECT_EQ(compared, 75 + 5) << "frames, calibration and four target files";
}

// A flat grey picture has no corners: no target could be found, so none is
// made and the maker says why.
TEST(SampleMaker, RefusesAPictureWithoutCorners) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_sample_maker_grey_");
  const std::vector<std::uint8_t> grey(640 * 480 * 3, 128);
  ASSERT_EQ(stbi_write_png((dir / "grey.png").c_str(), 640, 480, 3, grey.data(), 640 * 3), 1);
  Process p = start(
      {ZEB_SAMPLE_MAKER_PATH, (dir / "grey.png").string(),
       (fs::path(ZEB_TEST_DATA_DIR) / "images" / "rocket.jpg").string(), (dir / "made").string()},
      dir / "out.txt", /*withDisplay=*/false);
  EXPECT_EQ(p.wait(std::chrono::seconds(120)), 1) << p.text() << p.errorText();
  EXPECT_NE(p.errorText().find("gives 0 keypoints"), std::string::npos) << p.errorText();
  EXPECT_FALSE(fs::exists(dir / "made"));
}

}  // namespace
