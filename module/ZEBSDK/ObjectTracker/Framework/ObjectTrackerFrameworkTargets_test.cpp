// Target loading by the framework: passes per kind, the kind probe, naming
// and duplicate rules, and the log lines of each configured target.

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"
#include "tests/support/ObjectTrackerFramework_testing.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

class LoadingFramework : public ObjectTrackerFramework {
 public:
  using ObjectTrackerFramework::loadTargets;
  using ObjectTrackerFramework::ObjectTrackerFramework;
};

// A fresh copy of the fixture targets per test: the probe remembers kinds
// per data path and name for the whole process.
class LoadTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    root = zebtest::freshTestDirectory("zeb_load_targets_");
    fs::copy(fs::path(ZEB_TEST_DATA_DIR) / "targets", root, fs::copy_options::recursive);
    // The CAD target is made by make_cad_target (a CTest fixture).
    fs::copy(fs::path(ZEB_GENERATED_TARGETS_DIR) / "MORVA_box", root / "MORVA_box",
             fs::copy_options::recursive);
    config.configTargetPath.current = root.string();
    config.detectImageTargetEnabled.current = true;
    config.detectQRCodeEnabled.current = true;
    config.detectCADTargetEnabled.current = true;
    config.configMapTargetTrackerEnabled.current = true;
  }
  void TearDown() override { fs::remove_all(root); }

  const TargetManager& load(const std::vector<std::string>& names, bool expected) {
    config.configTargetNames.current = names;
    EXPECT_EQ(framework.loadTargets(), expected);
    return *framework.getFrameState()->targetManager;
  }
  void copyFolder(const std::string& from, const std::string& to) {
    fs::copy(root / ("MORVA_" + from), root / ("MORVA_" + to), fs::copy_options::recursive);
  }

  fs::path root;
  testing::TestConfiguration config;
  LoadingFramework framework{&config};
};

TEST_F(LoadTargets, EveryKindGoesToItsTableUnderItsKey) {
  const TargetManager& m = load({"hall", "box", "code", "poster"}, true);
  EXPECT_EQ(m.configuration, &config);
  ASSERT_EQ(m.imageTargets.count("poster"), 1u);
  EXPECT_EQ(m.imageTargets.at("poster")->getType(), TARGET_TYPE_IMAGE);
  EXPECT_EQ(m.imageTrackableData.count("poster"), 1u);
  ASSERT_EQ(m.qrCodeTargets.count("code"), 1u);
  EXPECT_EQ(m.qrCodeTrackableData.count("code"), 1u);
  ASSERT_EQ(m.cadTargets.count("box"), 1u);
  EXPECT_NE(m.cadTargets.at("box")->mEdgeModel, nullptr);
  EXPECT_EQ(m.cadTrackableData.count("box"), 1u);
  ASSERT_EQ(m.mapTargets.count("hall"), 1u);
  EXPECT_EQ(m.mapTargets.at("hall")->mMap.mKeyframes.size(), 2u);
  EXPECT_EQ(
      m.imageTargets.size() + m.qrCodeTargets.size() + m.cadTargets.size() + m.mapTargets.size(),
      4u);

  // A second load starts from a new, empty manager.
  const TargetManager* first = &m;
  const TargetManager& again = load({"code"}, true);
  EXPECT_NE(&again, first);
  EXPECT_TRUE(again.imageTargets.empty());
}

TEST_F(LoadTargets, ADisabledKindOrAMissingFolderFailsTheLoadButNotTheOthers) {
  config.detectQRCodeEnabled.current = false;
  const TargetManager& m = load({"poster", "code", "hall"}, false);
  EXPECT_TRUE(m.qrCodeTargets.empty());
  EXPECT_EQ(m.imageTargets.size(), 1u);
  EXPECT_EQ(m.mapTargets.size(), 1u);
  config.detectQRCodeEnabled.current = true;
  EXPECT_EQ(load({"poster", "nowhere"}, false).imageTargets.size(), 1u);
  EXPECT_TRUE(load({"../targets"}, false).imageTargets.empty());
}

// The probe decides by the first complete file set: image, QR code, CAD, map.
TEST_F(LoadTargets, TheProbeTellsTheKind) {
  copyFolder("code", "codeAndMap");
  for (const char* f : {"MORVA_MAP_TARGET_DATA.dat", "MORVA_MAP_TARGET_CONFIG.json"})
    fs::copy(root / "MORVA_hall" / f, root / "MORVA_codeAndMap" / f);
  copyFolder("hall", "modelAndMap");
  fs::copy(root / "MORVA_box" / CAD_MODEL_FILE, root / "MORVA_modelAndMap" / CAD_MODEL_FILE);
  copyFolder("poster", "imageAndCode");
  for (const char* f : {"MORVA_QRCODE_TARGET_CONFIG.json", "MORVA_QRCODE_TARGET_IMG.png"})
    fs::copy(root / "MORVA_code" / f, root / "MORVA_imageAndCode" / f);
  fs::remove(root / "MORVA_imageAndCode" / IMAGE_TARGET_CONFIG_FILE);  // no longer an image target

  const TargetManager& m = load({"codeAndMap", "modelAndMap", "imageAndCode"}, true);
  EXPECT_EQ(m.qrCodeTargets.count("codeAndMap"), 1u);
  EXPECT_EQ(m.mapTargets.count("modelAndMap"), 1u);
  EXPECT_EQ(m.qrCodeTargets.count("imageAndCode"), 1u);
  EXPECT_TRUE(m.cadTargets.empty());
  EXPECT_TRUE(m.imageTargets.empty());
}

// Image targets go under their stored name: a copy under another folder
// loads, and the table keeps the first. Other kinds go under the folder name,
// QR codes in the trackable table too.
TEST_F(LoadTargets, DuplicateNames) {
  copyFolder("poster", "posterCopy");
  copyFolder("code", "codeCopy");  // same stored "Target Name"
  copyFolder("hall", "hallCopy");  // same stored map name
  const TargetManager& m =
      load({"posterCopy", "poster", "code", "codeCopy", "hall", "hallCopy", "code"}, true);
  ASSERT_EQ(m.imageTargets.size(), 1u);
  EXPECT_EQ(m.imageTargets.count("poster"), 1u);
  EXPECT_EQ(m.imageTrackableData.size(), 1u);
  EXPECT_EQ(m.qrCodeTargets.size(), 2u);
  EXPECT_EQ(m.qrCodeTrackableData.size(), 2u);  // both under their folder names
  EXPECT_EQ(m.qrCodeTrackableData.count("codeCopy"), 1u);
  EXPECT_EQ(m.mapTargets.size(), 2u);
  EXPECT_EQ(m.mapTargets.at("hallCopy")->mTargetName, "hall");
}

TEST_F(LoadTargets, ReasonsAndResultsReachTheLog) {
  copyFolder("poster", "broken");
  fs::resize_file(root / "MORVA_broken" / IMAGE_TARGET_KEYPOINT_FILE, 20);
  ::testing::internal::CaptureStdout();
  std::thread([&] { load({"poster", "broken"}, false); }).join();  // a fresh thread logger
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Target Manager] : poster target loaded at " + root.string() + "."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Failed to load target broken at " + root.string()), std::string::npos);
  EXPECT_NE(out.find("MORVA_IMG_TARGET_KPT.dat: 8 keypoints cannot fit in the 11 bytes left"),
            std::string::npos)
      << out;
  EXPECT_TRUE(framework.getFrameState()->targetManager->imageTargets.count("poster"));
}

}  // namespace
}  // namespace ZEBSDK
