/*
 * Tests the target names and the kind probe against real files in a directory that the fixture
 * makes and removes. The cases cover complete and partial file sets, the remembering of found
 * kinds, and names that would lead out of the data path. Remembered kinds outlive a single test,
 * so a test that reuses a folder name needs a directory path not probed before.
 */
#include "targets/TargetFileNames.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

// Spelled out here instead of taken from the header, so a changed constant there makes the tests
// fail.
const std::string kImgCam = "MORVA_IMG_TARGET_CAM.cam";
const std::string kImgImg = "MORVA_IMG_TARGET_IMG.dat";
const std::string kImgKpt = "MORVA_IMG_TARGET_KPT.dat";
const std::string kImgCfg = "MORVA_IMG_TARGET_CONFIG.json";
const std::string kQrPng = "MORVA_QRCODE_TARGET_IMG.png";
const std::string kQrCfg = "MORVA_QRCODE_TARGET_CONFIG.json";
const std::string kCadObj = "MORVA_CAD_TARGET_CAD_MODEL.obj";
const std::string kCadTpl = "MORVA_CAD_TARGET_TEMPLATE.dat";
const std::string kCadEdge = "MORVA_CAD_TARGET_EDGE_MODEL.dat";
const std::string kMapDat = "MORVA_MAP_TARGET_DATA.dat";
const std::string kMapCfg = "MORVA_MAP_TARGET_CONFIG.json";

class TargetProbeTest : public ::testing::Test {
 protected:
  void SetUp() override { root = zebtest::freshTestDirectory("zeb_probe_"); }
  void TearDown() override { fs::remove_all(root); }

  // The content "x" is enough because the probe looks at which files exist, not at what they hold.
  void makeTarget(const std::string& name, const std::vector<std::string>& files) {
    const fs::path folder = root / ("MORVA_" + name);
    fs::create_directories(folder);
    for (const auto& f : files) std::ofstream(folder / f) << "x";
  }
  // As a number, to compare with the kinds in the tests: 1 image, 2 QR code, 3 CAD, 4 map, 0 none.
  int probe(const std::string& name) { return static_cast<int>(getTargetType(root, name)); }

  fs::path root;
};

TEST(TargetFileNamesTest, ComposedNames) {
  EXPECT_EQ(CAD_MODEL_FILE, "MORVA_CAD_TARGET_CAD_MODEL.obj");
  EXPECT_EQ(CAD_TEMPLATE_FILE, "MORVA_CAD_TARGET_TEMPLATE.dat");
  EXPECT_EQ(CAD_EDGE_MODEL_FILE, "MORVA_CAD_TARGET_EDGE_MODEL.dat");
  EXPECT_EQ(targetFolder("/data", "box"), fs::path("/data/MORVA_box"));
}

TEST_F(TargetProbeTest, KindFollowsTheFirstCompleteFileSet) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    int kind;
  };
  // Mixed folders show the order: image plus QR files give 1, but with the image metadata absent
  // the same folder gives 2. A CAD mesh without its template does not count, so together with a
  // complete map set the kind is 4.
  const std::vector<Case> cases = {
      {"image", {kImgCam, kImgImg, kImgKpt, kImgCfg}, 1},
      {"imageAndQr", {kImgCam, kImgImg, kImgKpt, kImgCfg, kQrPng, kQrCfg}, 1},
      {"threeImageFilesAndQr", {kImgCam, kImgImg, kImgKpt, kQrPng, kQrCfg}, 2},
      {"threeImageFiles", {kImgImg, kImgKpt, kImgCfg}, 0},
      {"qr", {kQrPng, kQrCfg}, 2},
      {"qrImageOnly", {kQrPng}, 0},
      {"cadWithEdgeModel", {kCadObj, kCadTpl, kCadEdge}, 3},
      {"cadWithoutEdgeModel", {kCadObj, kCadTpl}, 3},
      {"cadEdgeModelOnly", {kCadEdge}, 0},
      {"cadModelAndMap", {kCadObj, kMapDat, kMapCfg}, 4},
      {"cadModelOnly", {kCadObj}, 0},
      {"cadAndMap", {kCadObj, kCadTpl, kMapDat, kMapCfg}, 3},
      {"map", {kMapDat, kMapCfg}, 4},
      {"mapDataOnly", {kMapDat}, 0},
      {"emptyFolder", {}, 0},
  };
  for (const auto& c : cases) makeTarget(c.name, c.files);
  for (const auto& c : cases) EXPECT_EQ(probe(c.name), c.kind) << c.name;
  EXPECT_EQ(probe("noFolder"), 0);
}

TEST_F(TargetProbeTest, DirectoryNamedLikeAFileDoesNotCount) {
  makeTarget("dirs", {kQrPng});
  fs::create_directories(root / "MORVA_dirs" / kQrCfg);
  EXPECT_EQ(probe("dirs"), 0);
  EXPECT_FALSE(targetFileExists(root, "dirs", kQrCfg));
  EXPECT_TRUE(targetFileExists(root, "dirs", kQrPng));
}

TEST_F(TargetProbeTest, FoundKindIsRememberedMissingKindIsProbedAgain) {
  EXPECT_EQ(probe("late"), 0);
  makeTarget("late", {kMapDat, kMapCfg});
  EXPECT_EQ(probe("late"), 4);

  makeTarget("kept", {kQrPng, kQrCfg});
  EXPECT_EQ(probe("kept"), 2);
  // With the folder gone, a new test of the files would give 0, so the 2 below can come from
  // memory alone.
  fs::remove_all(root / "MORVA_kept");
  EXPECT_EQ(probe("kept"), 2);  // no file is tested again
}

TEST_F(TargetProbeTest, SameNameUnderAnotherPathIsProbedAgain) {
  makeTarget("shared", {kQrPng, kQrCfg});
  EXPECT_EQ(probe("shared"), 2);
  const fs::path other = root / "other";
  fs::create_directories(other / "MORVA_shared");
  // The same name gave 2 under root; a key made of the name alone would return that here.
  EXPECT_EQ(static_cast<int>(getTargetType(other, "shared")), 0);
  for (const auto& f : {kMapDat, kMapCfg}) std::ofstream(other / "MORVA_shared" / f) << "x";
  EXPECT_EQ(static_cast<int>(getTargetType(other, "shared")), 4);
}

// Names become path components: none may lead out of the data path.
TEST_F(TargetProbeTest, NamesThatAreNotOnePathComponentFindNothing) {
  // A complete image target one level up, reachable only through "..".
  const fs::path inner = root / "data";
  fs::create_directories(inner);
  makeTarget("x", {kImgCam, kImgImg, kImgKpt, kImgCfg});
  fs::create_directories(inner / "MORVA_x");
  // Shows that the path does reach the files: from data/MORVA_x up two levels to root, then into
  // MORVA_x. The zeros below thus come from the name check.
  ASSERT_TRUE(fs::is_regular_file(inner / "MORVA_x/../../MORVA_x" / kImgCam));
  const std::vector<std::string> names = {
      "", ".", "..", "x/../../MORVA_x", "a\\b", std::string("x\0y", 3)};
  for (const auto& name : names) {
    EXPECT_FALSE(isSafeTargetName(name));
    EXPECT_EQ(static_cast<int>(getTargetType(inner, name)), 0);
  }
  // Dots and hyphens inside a name are allowed; "." and ".." are refused as whole names.
  EXPECT_TRUE(isSafeTargetName("MORVA.target-1"));
}

}  // namespace
}  // namespace ZEBSDK
