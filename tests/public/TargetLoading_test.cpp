// The fixture targets of every kind load through the exported interface and
// are reported under their keys with their kinds and boxes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PngBytes.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

class PublicTargetLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    { QUORVIX::TrackingFramework reset; }
    root = zebtest::freshTestDirectory("zeb_public_targets_");
    fs::copy(fs::path(ZEB_TEST_DATA_DIR) / "targets", root, fs::copy_options::recursive);
    // The CAD target is made by make_cad_target (a CTest fixture).
    fs::copy(fs::path(ZEB_GENERATED_TARGETS_DIR) / "MORVA_box", root / "MORVA_box",
             fs::copy_options::recursive);
  }
  void TearDown() override {
    { QUORVIX::TrackingFramework reset; }
    fs::remove_all(root);
  }
  std::unordered_map<std::string, QUORVIX::TargetInformation> initialize(
      const std::vector<std::string>& names) {
    QUORVIX::TrackingFramework f;
    EXPECT_TRUE(f.setTargetDataPath(root.string()));
    EXPECT_TRUE(f.setTargetNames(names));
    EXPECT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
    return f.getTargetInformation();
  }
  fs::path root;
};

TEST_F(PublicTargetLoading, EveryKindLoadsUnderItsKey) {
  const auto images = initialize({"poster", "code"});
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images.at("poster").name, "poster");
  EXPECT_EQ(images.at("poster").targetType, 1);
  EXPECT_EQ(images.at("poster").boxMin[0], -0.1);
  EXPECT_EQ(images.at("poster").boxMax[1], 0.075);
  EXPECT_EQ(images.at("code").targetType, 2);
  EXPECT_EQ(images.at("code").boxMax[0], 0.1);
  EXPECT_EQ(images.at("code").boxMin[1], -0.05);

  const auto cad = initialize({"box"});
  ASSERT_EQ(cad.size(), 1u);
  EXPECT_EQ(cad.at("box").targetType, 3);
  EXPECT_EQ(cad.at("box").name, "box");
  EXPECT_FLOAT_EQ(static_cast<float>(cad.at("box").boxMax[2]), 0.1f);

  const auto map = initialize({"hall"});
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("hall").name, "hall");
  EXPECT_EQ(map.at("hall").targetType, 4);
  EXPECT_DOUBLE_EQ(map.at("hall").boxMax[2], 3.5);
}

// What getTargetInformation gives is taken back by setTargetInformation for
// every kind, and excluding a target is reported back.
TEST_F(PublicTargetLoading, InformationIsTakenBackAsRead) {
  for (const std::vector<std::string>& names :
       {std::vector<std::string>{"poster", "code"}, {"box"}, {"hall", "poster"}}) {
    SCOPED_TRACE(names.front());
    QUORVIX::TrackingFramework f;
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames(names));
    ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
    auto information = f.getTargetInformation();
    ASSERT_EQ(information.size(), names.size());
    EXPECT_TRUE(f.setTargetInformation(information)) << QUORVIX::LOG::getLastLogMessage();
    for (auto& [key, record] : information) record.excluded = true;
    EXPECT_TRUE(f.setTargetInformation(information)) << QUORVIX::LOG::getLastLogMessage();
    for (const auto& [key, record] : f.getTargetInformation()) EXPECT_TRUE(record.excluded) << key;
  }
}

// The CAD target's mesh crosses the boundary in model axes, scaled to metres.
TEST_F(PublicTargetLoading, CADModelOfTheCADTarget) {
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"box"}));
  ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
  const QUORVIX::CADModel model = f.getCADModel();
  ASSERT_EQ(model.indices.size(), 36u);  // six quads as triangles
  ASSERT_EQ(model.vertices.size(), 8u);
  for (const std::int32_t index : model.indices) EXPECT_LT(index, 8);
  for (const auto& v : model.vertices) {
    EXPECT_FLOAT_EQ(static_cast<float>(std::abs(v.x)), 0.05f);
    EXPECT_FLOAT_EQ(static_cast<float>(std::abs(v.y)), 0.05f);
    EXPECT_TRUE(v.z == 0.0 || static_cast<float>(v.z) == 0.1f) << v.z;
  }
}

// Run by WithoutDisplay below, in a process of its own started without
// DISPLAY: image and QR-code targets need no OpenGL, a CAD target does and
// must not be reported as set up.
TEST_F(PublicTargetLoading, WithoutDisplayChild) {
  if (std::getenv("ZEB_NO_DISPLAY_CHILD") == nullptr) GTEST_SKIP() << "run by WithoutDisplay";
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  EXPECT_EQ(initialize({"poster", "code"}).size(), 2u);
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"box"}));
  EXPECT_FALSE(f.initialize());
  EXPECT_EQ(QUORVIX::LOG::getLastLogMessage(),
            "[MORVA] [error] [E12401] [Configuration Error: CAD targets are tracked with OpenGL, "
            "but no OpenGL context could be made (is there a display?)]\n");
  EXPECT_EQ(f.getFrameworkState(), 0);
}

std::vector<std::string> gLoadLines;
void collectLoadLine(const std::string& line, QUORVIX::LOG::LogLevel) {
  gLoadLines.push_back(line);
}

// The lines logged by `call`, which must fail.
template <typename Call>
std::vector<std::string> refusalLines(Call call) {
  gLoadLines.clear();
  QUORVIX::LOG::registerLogCallbackFunction(&collectLoadLine);
  EXPECT_FALSE(call());
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
  return gLoadLines;
}

// The line before the first one with `code`; ASSERTs that there is one.
std::string lineBefore(const std::vector<std::string>& lines, const std::string& code) {
  std::size_t at = 0;
  while (at < lines.size() && lines[at].find(code) == std::string::npos) ++at;
  if (at == 0 || at == lines.size()) {
    ADD_FAILURE() << "no line before " << code << ": " << ::testing::PrintToString(lines);
    return "";
  }
  return lines[at - 1];
}

// A picture without corners gives a keypoint file without keypoints (a
// portable-binary count of 0): the target would load and never be found.
TEST_F(PublicTargetLoading, AnImageTargetWithoutFeaturesFailsWithItsReason) {
  const fs::path keypoints = root / "MORVA_poster" / "MORVA_IMG_TARGET_KPT.dat";
  std::ofstream(keypoints, std::ios::binary | std::ios::trunc)
      << std::string("\1", 1) << std::string(8, '\0');
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"poster"}));
  const auto lines = refusalLines([&] { return f.initialize(); });
  const std::string reason = lineBefore(lines, "[E12005]");
  EXPECT_NE(reason.find("[E12006] [Tracking framework could not be initialized: Failed to load "
                        "the target poster: " +
                        keypoints.string() + " holds no features"),
            std::string::npos)
      << reason;
  EXPECT_EQ(f.getFrameworkState(), 0);
}

// QR-code targets that could never be found fail initialize with E12006
// and what is wrong: a module image whose light modules are 250 (as an
// editor may write them; only 255 is light), an inverted code, a header
// that declares a picture too large to read, a printed height of 1e300 m,
// one pixel per module (the tracker needs 2) and a whole number written as a
// fraction. The same print with light modules of 255 loads.
TEST_F(PublicTargetLoading, QRCodeTargetsThatCannotWorkFailWithTheirReason) {
  std::ifstream print(fs::path(ZEB_TEST_DATA_DIR) / "qrcode" / "MORVA_qr01" / "qrencode_ascii.txt");
  std::vector<bool> dark;
  for (std::string line; std::getline(print, line);)
    for (std::size_t i = 0; i + 1 < line.size(); i += 2) dark.push_back(line[i] == '#');
  ASSERT_EQ(dark.size(), 625u);
  const auto png = [&](std::uint8_t light, bool inverted, int p = 15) {
    const int side = 25 * p;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side));
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        pixels[y * side + x] = dark[(y / p) * 25 + x / p] != inverted ? 0 : light;
    return zebtest::greyPng(side, side, pixels);
  };
  const std::string config =
      "{\"value0\": {\"Version\": 2, \"Target Name\": \"qr\", \"Target Width (m)\": 0.1, "
      "\"Target Height (m)\": HEIGHT, \"Pixel per Block\": 15}}";
  const auto withHeight = [&](const std::string& height) {
    std::string text = config;
    return text.replace(text.find("HEIGHT"), 6, height);
  };
  const auto withPixels = [&](const std::string& p) {
    std::string text = withHeight("0.1");
    return text.replace(text.find("15}"), 2, p);
  };
  const fs::path folder = root / "MORVA_qr";
  const fs::path image = folder / "MORVA_QRCODE_TARGET_IMG.png";
  const struct {
    const char* what;
    std::string png, config, reason;
  } cases[] = {
      {"light modules of 255", png(255, false), withHeight("0.1"), ""},
      {"light modules of 250", png(250, false), withHeight("0.1"),
       image.string() +
           " is no version-2 QR code of 25 x 25 modules: every module is dark; its modules hold "
           "250 where a module is 0 (dark) or 255 (light), and only 255 is light"},
      {"inverted", png(255, true), withHeight("0.1"),
       image.string() + " is no version-2 QR code of 25 x 25 modules: light and dark are "
                        "swapped (an inverted code)"},
      {"too large", zebtest::greyPng(40000, 40000), withHeight("0.1"),
       image.string() + " is too large: its header declares 40000 x 40000 pixels"},
      {"height 1e300", png(255, false), withHeight("1e300"),
       "\"Target Height (m)\" 1e+300 is not a printed size from 0.0001 to 1000 m"},
      {"one pixel per module", png(255, false, 1), withPixels("1"),
       "\"Pixel per Block\" 1 is below 2, the fewest pixels per module the tracker can use"},
      {"two pixels per module", png(255, false, 2), withPixels("2"), ""},
      {"pixels per module written as a fraction", png(255, false), withPixels("15.0"),
       "\"Pixel per Block\" holds 15.0 where a whole number is expected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(folder);
    std::ofstream(image, std::ios::binary | std::ios::trunc) << c.png;
    std::ofstream(folder / "MORVA_QRCODE_TARGET_CONFIG.json", std::ios::trunc) << c.config;
    QUORVIX::TrackingFramework f;
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames({"qr"}));
    if (c.reason.empty()) {
      EXPECT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
      continue;
    }
    const auto lines = refusalLines([&] { return f.initialize(); });
    const std::string reason = lineBefore(lines, "[E12005]");
    EXPECT_NE(reason.find("[E12006]"), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_EQ(f.getFrameworkState(), 0);
  }
}

// Bytes of the fixture files replaced, as a damaged copy would have them.
void patchFile(const fs::path& file, std::size_t offset, const std::vector<double>& values) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Target files whose numbers no working target holds fail initialize with
// the file, the field and the value before E12005; a NaN image point
// crashed the tracker's set-up before.
TEST_F(PublicTargetLoading, DamagedNumbersFailWithTheirReason) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The poster's 8 keypoint records of 112 bytes from byte 9: image point
  // at +8, object point at +56, descriptor at +80. The hall's first
  // keyframe rotation at byte 47, its first map point's position at 615315.
  const fs::path poster = root / "MORVA_poster", hall = root / "MORVA_hall";
  const fs::path kpt = poster / "MORVA_IMG_TARGET_KPT.dat",
                 cam = poster / "MORVA_IMG_TARGET_CAM.cam",
                 config = poster / "MORVA_IMG_TARGET_CONFIG.json",
                 map = hall / "MORVA_MAP_TARGET_DATA.dat";
  const struct {
    const char* what;
    const char* target;
    std::function<void()> damage;
    std::string says;
  } cases[] = {
      {"image point NaN", "poster", [&] { patchFile(kpt, 17, {nan}); },
       kpt.string() + ": keypoint 0's image point (nan, 2.25) is not inside the 64 x 64 target "
                      "image"},
      {"image point infinite", "poster", [&] { patchFile(kpt, 25, {inf}); },
       kpt.string() + ": keypoint 0's image point (1.5, inf) is not inside"},
      {"object points 1e300", "poster",
       [&] {
         for (std::size_t i = 0; i < 8; ++i) patchFile(kpt, 9 + 112 * i + 56, {1e300, 1e300});
       },
       kpt.string() + ": keypoint 0's object point (1e+300, 1e+300) lies outside the target's box"},
      {"no descriptors", "poster",
       [&] {
         for (std::size_t i = 0; i < 8; ++i) patchFile(kpt, 9 + 112 * i + 80, {0, 0, 0, 0});
       },
       kpt.string() + ": none of its 8 keypoints has a descriptor"},
      {"scale factors 0", "poster",
       [&] {
         std::ifstream in(config);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         const std::string from = "\"mFactorFromImageToPhysics(0)\": 0.003125";
         text.replace(text.find(from), from.size(), "\"mFactorFromImageToPhysics(0)\": 0.0");
         std::ofstream(config, std::ios::trunc) << text;
       },
       config.string() + ": mFactorFromImageToPhysics(0) is 0: the size of a target pixel is "
                         "positive"},
      {"focal length 0", "poster", [&] { patchFile(cam, 25, {0.0}); },
       cam.string() + ": the focal length 0 x 81.25 cannot map target pixels onto the target"},
      {"focal length NaN", "poster",
       [&] {
         patchFile(cam, 25, {nan, nan});
       },
       cam.string() + ": the focal length nan x nan cannot map target pixels onto the target"},
      {"scale factors halved", "poster",
       [&] {
         std::ifstream in(config);
         std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         const std::string from = "\"mFactorFromImageToPhysics(0)\": 0.003125";
         text.replace(text.find(from), from.size(), "\"mFactorFromImageToPhysics(0)\": 0.0015625");
         std::ofstream(config, std::ios::trunc) << text;
       },
       config.string() + ": the 64 x 64 target image of MORVA_IMG_TARGET_IMG.dat, mapped onto the "
                         "target through the camera of MORVA_IMG_TARGET_CAM.cam"},
      {"distortion k1 -50, k2 1e6", "poster",
       [&] {
         patchFile(cam, 73, {-50.0, 1e6});
       },
       "does not cover the target's box from (-0.1, -0.075) to (0.1, 0.075)"},
      {"object points 5e-324", "poster",
       [&] {
         for (std::size_t i = 0; i < 8; ++i) patchFile(kpt, 9 + 112 * i + 56, {5e-324, 5e-324});
       },
       kpt.string() + ": keypoint 0's object point (5e-324, 5e-324) lies "},
      {"keyframe pose NaN", "hall",
       [&] {
         patchFile(map, 47, {nan, nan, nan, nan});
       },
       map.string() + ": keyframe 1:0's rotation (nan, nan, nan, nan) is not a unit quaternion"},
      {"map point 1e300", "hall",
       [&] {
         patchFile(map, 615315, {1e300, 1e300, 1e300});
       },
       map.string() + ": map point 3:0 at (1e+300, 1e+300, 1e+300) is more than 10000 m"},
      {"keyframe pyramid of 255 levels at 0.999", "hall",
       [&] {
         // The first keyframe's level count at byte 183, its factor after it.
         patchFile(map, 184, {0.999});
         std::fstream f(map, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(183);
         f.put(static_cast<char>(255));
       },
       map.string() + ": keyframe 1:0's pyramid of 255 levels at the factor 0.999 is not the "
                      "SLAM tracker's 4 levels at 0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root / "MORVA_poster");
    fs::remove_all(root / "MORVA_hall");
    fs::copy(fs::path(ZEB_TEST_DATA_DIR) / "targets", root,
             fs::copy_options::recursive | fs::copy_options::skip_existing);
    c.damage();
    QUORVIX::TrackingFramework f;
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames({c.target}));
    const auto lines = refusalLines([&] { return f.initialize(); });
    const std::string reason = lineBefore(lines, "[E12005]");
    EXPECT_NE(reason.find("[E12006] [Tracking framework could not be initialized: "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
    EXPECT_EQ(f.getFrameworkState(), 0);
  }
}

// Image targets whose numbers the tracker can use load: keypoints on level
// -1 (a default keypoint's), whatever camera maps the target pixels as the
// maker's does (the focal length and principal point cancel: an identity
// camera, or fx = 2 widths with the principal point at a quarter).
TEST_F(PublicTargetLoading, ImageTargetsWhoseNumbersAgreeLoad) {
  const fs::path poster = root / "MORVA_poster";
  const fs::path kpt = poster / "MORVA_IMG_TARGET_KPT.dat",
                 cam = poster / "MORVA_IMG_TARGET_CAM.cam";
  // The camera file's focal lengths at byte 25, principal point at 49 and
  // distortion at 73 (none).
  const auto camera = [&](const std::vector<double>& focal, const std::vector<double>& principal) {
    patchFile(cam, 25, focal);
    patchFile(cam, 49, principal);
    patchFile(cam, 73, {0, 0, 0, 0, 0});
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"keypoints 1 and 3 on level -1",
       [&] {
         for (const std::size_t i : {1, 3}) {
           std::fstream f(kpt, std::ios::in | std::ios::out | std::ios::binary);
           f.seekp(static_cast<std::streamoff>(9 + 112 * i + 72));
           const std::int32_t level = -1;
           f.write(reinterpret_cast<const char*>(&level), sizeof level);
         }
       }},
      {"an identity camera",
       [&] {
         camera({1, 1}, {0, 0});
       }},
      {"fx = fy = 2 widths, the principal point at a quarter",
       [&] {
         camera({128, 128}, {16, 16});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(poster);
    fs::copy(fs::path(ZEB_TEST_DATA_DIR) / "targets" / "MORVA_poster", poster);
    c.change();
    const auto information = initialize({"poster"});
    EXPECT_EQ(information.count("poster"), 1u);
  }
}

std::vector<std::string> gWarningLines;
void collectWarningLine(const std::string& line, QUORVIX::LOG::LogLevel level) {
  if (level == QUORVIX::LOG::LogLevel::WARNING) gWarningLines.push_back(line);
}

// An image target that loads other than asked for says so: a renamed
// folder keeps the name stored in its files, and a target of 8 keypoints
// can never be matched by the 16 a detection needs.
TEST_F(PublicTargetLoading, ImageTargetsLoadedOtherThanAskedAreWarnedAbout) {
  fs::copy(root / "MORVA_poster", root / "MORVA_renamed", fs::copy_options::recursive);
  gWarningLines.clear();
  QUORVIX::LOG::registerLogCallbackFunction(&collectWarningLine);
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"renamed"}));
  EXPECT_TRUE(f.initialize());
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
  EXPECT_EQ(gWarningLines,
            (std::vector<std::string>{
                "[MORVA] [warning] [W12105] [Configuration Warning: Image target \"renamed\": "
                "the folder MORVA_renamed holds the target \"poster\" (the name stored in its "
                "MORVA_IMG_TARGET_CONFIG.json); its results and information come under "
                "\"poster\", not \"renamed\"]\n",
                "[MORVA] [warning] [W12106] [Configuration Warning: Image target \"poster\" "
                "(MORVA_renamed) has 8 keypoints, and a detection needs more than 15 matched "
                "(\"Detect.ImageTarget.MinInlierForGoodDetect\"): it can never be found. Make it "
                "from a picture with more distinct corners]\n"}));
  const auto information = f.getTargetInformation();
  EXPECT_EQ(information.count("poster"), 1u);
  EXPECT_EQ(information.count("renamed"), 0u);
}

// A map target in a renamed folder is followed under the name stored in its
// data, and one with bytes after its end loads: both say so.
TEST_F(PublicTargetLoading, MapTargetsLoadedOtherThanAskedAreWarnedAbout) {
  fs::copy(root / "MORVA_hall", root / "MORVA_hallway", fs::copy_options::recursive);
  std::ofstream(root / "MORVA_hallway" / "MORVA_MAP_TARGET_DATA.dat",
                std::ios::app | std::ios::binary)
      << std::string(1024, 'x');
  gWarningLines.clear();
  QUORVIX::LOG::registerLogCallbackFunction(&collectWarningLine);
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"hallway"}));
  EXPECT_TRUE(f.initialize());
  QUORVIX::LOG::registerLogCallbackFunction(nullptr);
  const std::string data = (root / "MORVA_hallway" / "MORVA_MAP_TARGET_DATA.dat").string();
  EXPECT_EQ(gWarningLines,
            (std::vector<std::string>{
                "[MORVA] [warning] [W12107] [Configuration Warning: Map target \"hallway\": the "
                "folder MORVA_hallway holds the map \"hall\" (the name stored in its "
                "MORVA_MAP_TARGET_DATA.dat); its results come under \"hall\", not "
                "\"hallway\"]\n",
                "[MORVA] [warning] [W12108] [Configuration Warning: " + data +
                    ": the 1024 bytes after the end of its data (at byte 616329 of 617353) are "
                    "not read]\n"}));
}

// A folder that is there but lacks a file its kind needs is named with the
// files it has and lacks, before the catalogue's E12103; a folder that is not
// there gets E12103 alone.
TEST_F(PublicTargetLoading, AnIncompleteFolderNamesTheMissingFile) {
  const struct {
    const char* name;
    const char* copyOf;
    const char* removed;
    std::string reason;
  } cases[] = {
      {"noTemplates", "box", "MORVA_CAD_TARGET_TEMPLATE.dat",
       "has MORVA_CAD_TARGET_CAD_MODEL.obj (its mesh) of a CAD target but lacks "
       "MORVA_CAD_TARGET_TEMPLATE.dat (its template database)"},
      {"noMesh", "box", "MORVA_CAD_TARGET_CAD_MODEL.obj",
       "has MORVA_CAD_TARGET_TEMPLATE.dat (its template database) of a CAD target but lacks "
       "MORVA_CAD_TARGET_CAD_MODEL.obj (its mesh)"},
      {"noKeypoints", "poster", "MORVA_IMG_TARGET_KPT.dat",
       "of an image target but lacks MORVA_IMG_TARGET_KPT.dat (its keypoints)"},
      {"empty", nullptr, nullptr, "holds no target's files"},
      {"absent", nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root / (std::string("MORVA_") + c.name);
    if (c.copyOf != nullptr)
      fs::copy(root / (std::string("MORVA_") + c.copyOf), folder, fs::copy_options::recursive);
    if (c.removed != nullptr) fs::remove(folder / c.removed);
    if (std::string(c.name) == "empty") fs::create_directories(folder);
    QUORVIX::TrackingFramework f;
    ASSERT_TRUE(f.setTargetDataPath(root.string()));
    ASSERT_TRUE(f.setTargetNames({c.name}));
    const auto lines = refusalLines([&] { return f.initialize(); });
    const std::string before = lineBefore(lines, "[E12103]");
    if (c.reason.empty()) {
      EXPECT_NE(before.find("[I12003]"), std::string::npos) << before;
      continue;
    }
    EXPECT_NE(before.find("[E10004] [The folder \"" + folder.string() + "\" "), std::string::npos)
        << before;
    EXPECT_NE(before.find(c.reason), std::string::npos) << before;
  }
}

// Frames that hold fewer bytes than they declare, whatever the size's
// product: a line with the sizes, then the catalogue's E21200.
TEST_F(PublicTargetLoading, AShortFrameIsRefusedWithItsSizes) {
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(f.setTargetDataPath(root.string()));
  ASSERT_TRUE(f.setTargetNames({"poster"}));
  ASSERT_TRUE(f.initialize()) << QUORVIX::LOG::getLastLogMessage();
  QUORVIX::Image<3> oneByteShort;
  oneByteShort.width = 640, oneByteShort.height = 480, oneByteShort.stride = 1920;
  oneByteShort.data.assign(640 * 480 * 3 - 1, 128);
  QUORVIX::Image<4> overflowing;  // 65536 x 65536 is 0 in 32 bits
  overflowing.width = overflowing.height = 65536, overflowing.stride = 4 * 65536;
  overflowing.data.assign(16, 128);
  const std::string empty =
      "[MORVA] [error] [E21200] [Cannot process given image. Received empty image]\n";
  EXPECT_EQ(refusalLines([&] { return f.process(oneByteShort); }),
            (std::vector<std::string>{
                "[MORVA] [error] [E10004] [The 640 x 480 image of 3 channels needs 921600 bytes "
                "of data (width x height x channels); it has 921599]\n",
                empty}));
  EXPECT_EQ(refusalLines([&] { return f.process(overflowing); }),
            (std::vector<std::string>{
                "[MORVA] [error] [E10004] [The 65536 x 65536 image of 4 channels needs "
                "17179869184 bytes of data (width x height x channels); it has 16]\n",
                empty}));
}

TEST(PublicTargetLoadingProcess, WithoutDisplay) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_public_no_display_");
  zebtest::Process child = zebtest::startProcess(
      {"/proc/self/exe", "--gtest_filter=PublicTargetLoading.WithoutDisplayChild"}, dir / "out.txt",
      false, {"ZEB_NO_DISPLAY_CHILD=1"});
  ASSERT_GT(child.pid, 0);
  const int status = child.wait(std::chrono::seconds(100));
  const std::string out = child.text(), err = child.errorText();
  EXPECT_EQ(status, 0) << out << err;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out << err;
}

}  // namespace
