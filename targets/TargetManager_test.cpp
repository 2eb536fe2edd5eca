/*
 * Checks the target registry against real folders on disk: a test writes target folders into its
 * own temporary root, points a TargetManager at the fixture's configuration, calls the loaders and
 * then inspects the public tables. Saving has to come before loading, and a configuration value
 * has to be set before the load that depends on it. Failure cases compare lastMessage() straight
 * after the failing call, since a later failure replaces the text. Many checks compare shared
 * pointers rather than contents, so they also catch an entry that was silently rebuilt or copied.
 */
#include "targets/TargetManager.h"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "config/FrameworkConfiguration.h"
#include "targets/ImageTargetFiles.h"
#include "targets/MapTargetFiles.h"
#include "targets/QRCodeTargetFiles.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

namespace fs = std::filesystem;

// Holds what the tests share: one configuration and one scratch directory. GoogleTest builds a new
// fixture object for each test, so changes made to config in one test do not reach another.
class TargetManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { root = zebtest::freshTestDirectory("zeb_manager_"); }
  void TearDown() override { fs::remove_all(root); }

  // Writes an image target whose folder name and stored name may differ. The writer names the
  // folder after the stored name, so a different folder name needs the rename afterwards. The
  // image is square, with size pixels a side.
  void saveImage(const std::string& folderName, const std::string& storedName, int keypoints = 3,
                 int size = 64) {
    // A failed ASSERT in a helper returns from the helper alone; the calling test carries on and
    // then fails at its own load.
    ASSERT_TRUE(
        saveImageTargetFiles(root, zebtest::makeImageTarget(storedName, keypoints, size, size)));
    // Moving the folder away also frees the name MORVA_<storedName>, so a second target with the
    // same stored name can be saved beside the first.
    if (folderName != storedName)
      fs::rename(root / ("MORVA_" + storedName), root / ("MORVA_" + folderName));
  }
  // Folder and stored name are the same here, so maps saved this way raise no question of
  // differing names.
  void saveMap(const std::string& name) {
    MapTargetDetectableData map;
    map.mTargetName = name;
    map.mMap = zebtest::makeMap();
    ASSERT_TRUE(saveMapTargetFiles(root, map));
  }
  // Looks at the detectable and trackable tables together, so a loader that filled one and then
  // failed on the other is caught. Warnings and deactivated names are not part of the check.
  bool emptyRegistry(const TargetManager& m) {
    return m.imageTargets.empty() && m.imageTrackableData.empty() && m.qrCodeTargets.empty() &&
           m.qrCodeTrackableData.empty() && m.cadTargets.empty() && m.cadTrackableData.empty() &&
           m.mapTargets.empty();
  }

  // Managers keep a pointer to this object, not a copy, so a test can alter it between two
  // managers.
  FrameworkConfiguration config;
  fs::path root;
};

TEST_F(TargetManagerTest, ImageTargetsGoUnderTheirStoredNameAndTheFirstStays) {
  saveImage("Folder", "Poster");
  // Both folders now hold a target stored as "Poster"; the two loads therefore compete for one key
  // although their folder names differ.
  saveImage("Other", "Poster");
  TargetManager manager(&config);
  ASSERT_TRUE(manager.loadImageTarget("Folder", root));
  ASSERT_EQ(manager.imageTargets.count("Poster"), 1u);
  // Keeping the pointers lets the later checks tell the original entry from an equal one read
  // again.
  const auto first = manager.imageTargets.at("Poster");
  const auto firstTrackable = manager.imageTrackableData.at("Poster");
  EXPECT_TRUE(manager.loadImageTarget("Folder", root));  // the same target again
  EXPECT_TRUE(manager.loadImageTarget("Other", root));   // another with the same stored name
  EXPECT_EQ(manager.imageTargets.size(), 1u);
  EXPECT_EQ(manager.imageTargets.at("Poster"), first);
  EXPECT_EQ(manager.imageTrackableData.at("Poster"), firstTrackable);
}

// A target that loads other than asked for is warned about: under the name
// stored in its files, with no more keypoints than a detection needs matched,
// or with no more on level 0 (the only ones tracked) than tracking needs
// matched (the configured counts; the builder puts every other keypoint on
// level 0).
TEST_F(TargetManagerTest, ImageTargetsLoadedOtherThanAskedAreWarnedAbout) {
  // With limits of 16 for detection and 9 for tracking, 20 keypoints put 10 on level 0, above both
  // limits, so this target can only draw the stored-name warning.
  saveImage("Renamed", "Poster", 20);
  // 16 is not more than 16, so the detection limit is missed by one. Level 0 holds just 8, below
  // the tracking limit as well, yet the target adds a single warning.
  saveImage("Sparse", "Sparse", 16);
  // The smallest count that passes both limits: 19 keypoints give 10 on level 0 (indices 0, 2, ...
  // 18), and 10 is more than 9.
  saveImage("Rich", "Rich", 19);
  // One keypoint fewer leaves 9 on level 0, which is not more than 9, while 18 still exceeds the
  // detection limit of 16.
  saveImage("Untracked", "Untracked", 18);
  config.detectImageTargetMinInlierForGoodDetect.current = 16;
  // The first entry is the one compared with the level 0 count; the larger values behind it would
  // make "Rich" warn if the wrong entry were read.
  config.trackerImageTargetMinInliersForGoodTrack.current = {9, 20, 20, 20};
  TargetManager manager(&config);
  for (const char* name : {"Renamed", "Sparse", "Rich", "Untracked"})
    ASSERT_TRUE(manager.loadImageTarget(name, root)) << name;
  // Three warnings for four targets: "Rich" adds none, and the indices below rely on loading
  // order.
  ASSERT_EQ(manager.warnings().size(), 3u);
  EXPECT_EQ(manager.warnings()[0].kind, TargetWarning::Kind::StoredName);
  EXPECT_EQ(manager.warnings()[0].text,
            "Image target \"Renamed\": the folder MORVA_Renamed holds the target \"Poster\" (the "
            "name stored in its MORVA_IMG_TARGET_CONFIG.json); its results and information come "
            "under \"Poster\", not \"Renamed\"");
  EXPECT_EQ(manager.warnings()[1].kind, TargetWarning::Kind::FewKeypoints);
  EXPECT_NE(
      manager.warnings()[1].text.find("Image target \"Sparse\" (MORVA_Sparse) has 16 "
                                      "keypoints, and a detection needs more than 16 matched"),
      std::string::npos)
      << manager.warnings()[1].text;
  EXPECT_EQ(manager.warnings()[2].kind, TargetWarning::Kind::FewKeypoints);
  EXPECT_NE(manager.warnings()[2].text.find(
                "Image target \"Untracked\" (MORVA_Untracked) has 9 keypoints on level 0 (of 18 "
                "in all), the only ones tracking follows, and tracking needs more than 9 matched "
                "there (\"Tracker.ImageTarget.MinInliersForGoodTrack\"): it can be found but "
                "never tracked"),
            std::string::npos)
      << manager.warnings()[2].text;
  // A warning does not refuse the target; each one is still registered, the renamed one under its
  // stored name.
  EXPECT_EQ(manager.imageTargets.count("Poster"), 1u);
  EXPECT_EQ(manager.imageTargets.count("Sparse"), 1u);
  EXPECT_EQ(manager.imageTargets.count("Untracked"), 1u);
}

TEST_F(TargetManagerTest, ImageTrackableDataFollowsTheConfiguredPyramid) {
  saveImage("Poster", "Poster", 3, 64);
  // A factor other than one half separates what follows the configured factor from what follows
  // the fixed halving of the images.
  config.trackerImageTargetPyramidDownScale.current = 0.25;
  TargetManager manager(&config);
  ASSERT_TRUE(manager.loadImageTarget("Poster", root));
  const ImageTargetTrackableData& data = *manager.imageTrackableData.at("Poster");
  const ImageTargetDetectableData& target = *manager.imageTargets.at("Poster");
  EXPECT_EQ(data.type, 1);
  EXPECT_EQ(data.levelCount, 4);
  // Powers of 0.25 are exact in binary floating point, so the scales can be compared without a
  // tolerance: 1, 1/4, 1/16, 1/64.
  EXPECT_EQ(data.levelFactors.scales, (std::vector<double>{1, 0.25, 0.0625, 0.015625}));
  EXPECT_EQ(data.levelFactors.inverseScales[3], 64.0);
  EXPECT_EQ(data.levelFactors.squaredScales[1], 0.0625);
  // The pyramid halves whatever the factor; level 0 shares the target image.
  ASSERT_EQ(data.pyramid.size(), 4u);
  // 64 pixels halved three times gives 8; with the configured factor of 0.25 level 3 would be a
  // single pixel.
  EXPECT_EQ(data.pyramid[3].size(), (ZEBVision::ImageSize{8, 8}));
  // Equal data pointers prove that level 0 is not a second copy of the pixels.
  EXPECT_EQ(data.pyramid[0].data(), target.mImages[0].data());
  // Keypoint levels 0, 1, 0: the third is numbered 1.
  ASSERT_EQ(data.keypoints.size(), 2u);
  // The keypoint on level 1 is left out and numbering counts just the kept ones, so index 2 in the
  // target becomes id 1 here.
  const TrackableKeypoint& third = data.keypoints.at(TaggedId{1, 255});
  EXPECT_EQ(third.objectPoint, target.mKeypoints[2].mObjectPoint);
  ASSERT_EQ(third.levelPoints.size(), 4u);
  // Level points do use the configured factor: level 2 scales the image point by 0.25 * 0.25 =
  // 0.0625.
  EXPECT_EQ(third.levelPoints[2], target.mKeypoints[2].mImagePoint * 0.0625);
  EXPECT_EQ(third.score, 12.5);
  EXPECT_EQ(data.center, target.mTargetCenter);
  EXPECT_EQ(data.physicalSize, Eigen::Vector2d(0.2, 0.15));
  EXPECT_EQ(data.camera.K, target.mCamera.K);
  const double k1 = target.mCamera.distortion.coefficients[0];
  // Inverting the radial series r(1 + k1 r^2 + k2 r^4) gives -k1 as the first coefficient and 3
  // k1^2 - k2 as the second, which these two checks pin down.
  EXPECT_EQ(data.camera.distortion.inverseSeries[0], -k1);
  EXPECT_EQ(data.camera.distortion.inverseSeries[1],
            3 * k1 * k1 - target.mCamera.distortion.coefficients[1]);
}

TEST_F(TargetManagerTest, OneLevelAndTooSmallImages) {
  saveImage("Small", "Small", 2, 40);
  // With a single level there is nothing to scale, so the one level point must equal the image
  // point itself.
  config.trackerImageTargetPyramidLevel.current = 1;
  TargetManager one(&config);
  ASSERT_TRUE(one.loadImageTarget("Small", root));
  const auto& keypoint = one.imageTrackableData.at("Small")->keypoints.at(TaggedId{0, 255});
  ASSERT_EQ(keypoint.levelPoints.size(), 1u);
  EXPECT_EQ(keypoint.levelPoints[0], one.imageTargets.at("Small")->mKeypoints[0].mImagePoint);
  EXPECT_EQ(one.imageTrackableData.at("Small")->pyramid.size(), 1u);

  // Five levels mean four halvings: 80 pixels would end at 5, while this 40-pixel image would end
  // at 2.5. The manager above has already loaded, so the change concerns the next one.
  config.trackerImageTargetPyramidLevel.current = 5;  // needs 80 pixels a side
  TargetManager five(&config);
  EXPECT_FALSE(five.loadImageTarget("Small", root));
  EXPECT_NE(five.lastMessage().find("too small"), std::string::npos);
  EXPECT_TRUE(emptyRegistry(five));
}

TEST_F(TargetManagerTest, EmptyPathAndMissingFiles) {
  TargetManager manager(&config);
  // The empty path is reported separately for each kind, and the wording differs, so each message
  // is compared in full before the next call overwrites it.
  EXPECT_FALSE(manager.loadImageTarget("A", ""));
  EXPECT_EQ(manager.lastMessage(), "Failed to load the target A. Targetpath is empty.");
  EXPECT_FALSE(manager.loadQRCodeTarget("A", ""));
  EXPECT_EQ(manager.lastMessage(), "Failed to load the QRCode target A. Targetpath is empty.");
  EXPECT_FALSE(manager.loadMapTarget("A", ""));
  EXPECT_EQ(manager.lastMessage(), "Failed to load the Map target A. Targetpath is empty.");
  EXPECT_FALSE(manager.loadMapTarget("Nothing", root));
  EXPECT_EQ(manager.lastMessage(),
            fmt::format("Unable to load the Nothing map target from {}", root.string()));
  EXPECT_FALSE(manager.loadImageTarget("Nothing", root));
  EXPECT_FALSE(manager.loadQRCodeTarget("Nothing", root));
  EXPECT_TRUE(emptyRegistry(manager));
  // A CAD target without template database could never be detected.
  EXPECT_FALSE(manager.loadCADTarget("Box", ""));
  EXPECT_EQ(manager.lastMessage(),
            "Failed to load the CAD target Box: the template database "
            "MORVA_Box/MORVA_CAD_TARGET_TEMPLATE.dat does not exist");
  fs::create_directories(root / "MORVA_Box");
  // The database now exists but has no bytes, which gets past the existence check and must still
  // be refused.
  zebtest::writeAll(root / "MORVA_Box" / "MORVA_CAD_TARGET_TEMPLATE.dat", "");
  EXPECT_FALSE(manager.loadCADTarget("Box", root));
  // Nor one without a mesh to follow.
  zebtest::writeCADTarget(root, "Box", true);
  // Removing the mesh from an otherwise complete folder makes sure the mesh is the reason for the
  // refusal.
  fs::remove(root / "MORVA_Box" / "MORVA_CAD_TARGET_CAD_MODEL.obj");
  EXPECT_FALSE(manager.loadCADTarget("Box", root));
  EXPECT_NE(
      manager.lastMessage().find((root / "MORVA_Box" / "MORVA_CAD_TARGET_CAD_MODEL.obj").string() +
                                 " does not import"),
      std::string::npos)
      << manager.lastMessage();
  EXPECT_TRUE(emptyRegistry(manager));
  // Writing the folder again restores the mesh, and the same manager then loads it: earlier
  // failures leave nothing behind that blocks a retry.
  zebtest::writeCADTarget(root, "Box", true);
  EXPECT_TRUE(manager.loadCADTarget("Box", root));
  EXPECT_EQ(manager.cadTargets.at("Box")->mObjectModel->modelPath,
            root / "MORVA_Box" / "MORVA_CAD_TARGET_CAD_MODEL.obj");
  EXPECT_FALSE(manager.loadCADTarget("../Box", root));  // never a path outside the data path
  EXPECT_EQ(manager.cadTargets.size(), 1u);
}

// Corrupt files end in a false with a reason; nothing is registered.
TEST_F(TargetManagerTest, CorruptFilesLeaveTheRegistryUnchanged) {
  saveImage("Img", "Img");
  saveMap("Map");
  // Half of a file keeps a plausible beginning, so the reader has to notice the missing end.
  const auto truncate = [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); };
  const std::vector<fs::path> files = {root / "MORVA_Img" / IMAGE_TARGET_KEYPOINT_FILE,
                                       root / "MORVA_Img" / IMAGE_TARGET_IMAGE_FILE,
                                       root / "MORVA_Img" / IMAGE_TARGET_CAMERA_FILE,
                                       root / "MORVA_Img" / IMAGE_TARGET_CONFIG_FILE,
                                       root / "MORVA_Map" / MAP_TARGET_DATA_FILE,
                                       root / "MORVA_Map" / MAP_TARGET_CONFIG_FILE};
  TargetManager manager(&config);
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.filename().string());
    // Both folders are rebuilt each round so that exactly one file is damaged; damage from the
    // round before would otherwise change which file is reported.
    fs::remove_all(root / "MORVA_Img");
    fs::remove_all(root / "MORVA_Map");
    saveImage("Img", "Img");
    saveMap("Map");
    truncate(file);
    // The && stops at the first failure. For a damaged image file the map is not loaded and cannot
    // overwrite the message; for a damaged map file the image loads first and the map then fails.
    EXPECT_FALSE(manager.loadImageTarget("Img", root) && manager.loadMapTarget("Map", root));
    EXPECT_NE(manager.lastMessage().find(file.filename().string()), std::string::npos)
        << manager.lastMessage();
    // In the map rounds the intact image target was registered, and leaving it would make the
    // empty-registry check at the end fail.
    manager.imageTargets.clear();  // the intact kind may have loaded
    manager.imageTrackableData.clear();
    manager.mapTargets.clear();
  }
  // A stored name that would leave the target folder.
  fs::remove_all(root / "MORVA_Img");
  saveImage("Img", "Img");
  std::string meta;
  {
    // The inner scope closes the reader before the same file is opened for writing.
    std::ifstream in(root / "MORVA_Img" / IMAGE_TARGET_CONFIG_FILE);
    meta.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The 5 characters are the three letters and their two quotes; including the quotes keeps the
  // match to a whole JSON string.
  meta.replace(meta.find("\"Img\""), 5, "\"../Img\"");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the loader reads it.
  std::ofstream(root / "MORVA_Img" / IMAGE_TARGET_CONFIG_FILE) << meta;
  EXPECT_FALSE(manager.loadImageTarget("Img", root));
  EXPECT_TRUE(emptyRegistry(manager));
}

TEST_F(TargetManagerTest, QRCodeTargetsGoUnderTheConfiguredName) {
  // The two folders share a stored name but differ in printed size, so keying by the stored name
  // would leave one entry instead of two.
  zebtest::writeQRCodeTarget(root, "qrA", "Shared", 0.2, 0.1);
  zebtest::writeQRCodeTarget(root, "qrB", "Shared", 0.3, 0.3);
  TargetManager manager(&config);
  ASSERT_TRUE(manager.loadQRCodeTarget("qrA", root));
  ASSERT_TRUE(manager.loadQRCodeTarget("qrB", root));
  EXPECT_EQ(manager.qrCodeTargets.size(), 2u);
  // The stored name "Shared" is only logged: detection hands over by the configured name.
  ASSERT_EQ(manager.qrCodeTrackableData.size(), 2u);
  const QRCodeTargetTrackableData& data = *manager.qrCodeTrackableData.at("qrA");
  const QRCodeTargetDetectableData& a = *manager.qrCodeTargets.at("qrA");
  EXPECT_EQ(a.mTargetName, "qrA");
  EXPECT_EQ(a.mQRCodeTarget->mName, "qrA");
  // This size stays one unit square with no depth, while the printed size in metres is kept in
  // mPhysicalSize; the unequal 0.2 and 0.1 also reveal swapped axes.
  EXPECT_EQ(a.mTargetPhysicalSize, (std::array<double, 3>{1, 1, 0}));
  EXPECT_EQ(a.mPhysicalSize, Eigen::Vector2d(0.2, 0.1));
  EXPECT_EQ(a.mPixelPerBlock, 15);
  EXPECT_EQ(data.physicalSize, Eigen::Vector2d(0.2, 0.1));
  EXPECT_EQ(data.modelUnitSize, Eigen::Vector2d(1, 1));
  EXPECT_EQ(data.model, a.mQRCodeTarget);
  // The centre of the 375-pixel module image: a version-2 code has 25 modules a side, 25 * 15 =
  // 375, and half of that is 187.5.
  EXPECT_EQ(data.camera.principalPoint, Eigen::Vector2d(187.5, 187.5));
  EXPECT_EQ(data.camera.focal, Eigen::Vector2d(1, 1));
  EXPECT_EQ(data.pyramid.size(), 4u);
}

// A QR-code folder that fails to load leaves the loaded targets as they were.
TEST_F(TargetManagerTest, MalformedQRCodeFoldersLeaveTheRegistryUnchanged) {
  zebtest::writeQRCodeTarget(root, "qrA", "qrA", 0.2, 0.2);
  TargetManager manager(&config);
  ASSERT_TRUE(manager.loadQRCodeTarget("qrA", root));
  const auto target = manager.qrCodeTargets.at("qrA");
  const auto trackable = manager.qrCodeTrackableData.at("qrA");
  const fs::path folder = root / "MORVA_qrB";
  // Replaces the first occurrence in the configuration. If the text is not found, replace throws
  // std::out_of_range, so a case whose pattern no longer matches fails instead of testing an
  // unspoiled folder.
  const auto edit = [&](const std::string& from, const std::string& to) {
    std::ifstream in(folder / QRCODE_TARGET_CONFIG_FILE);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    text.replace(text.find(from), from.size(), to);
    std::ofstream(folder / QRCODE_TARGET_CONFIG_FILE) << text;
  };
  // The damage is stored as a function because the folder is written anew in the loop, after the
  // table has been built.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    const char* reason;
  };
  // Each entry spoils one thing and names the text its message must contain. The wider image shows
  // the size rule: 390 pixels are 26 blocks of 15, where 25 blocks, or 375 pixels, are expected.
  const std::vector<Case> cases{
      {"half a configuration", [&] { fs::resize_file(folder / QRCODE_TARGET_CONFIG_FILE, 40); },
       QRCODE_TARGET_CONFIG_FILE.c_str()},
      {"half a module image", [&] { fs::resize_file(folder / QRCODE_TARGET_IMAGE_FILE, 100); },
       QRCODE_TARGET_IMAGE_FILE.c_str()},
      {"no module image", [&] { fs::remove(folder / QRCODE_TARGET_IMAGE_FILE); }, "missing"},
      {"fractional pixels per block", [&] { edit("15\n", "15.0\n"); },
       "\"Pixel per Block\" holds 15.0 where a whole number is expected"},
      {"no pixels per block", [&] { edit("15\n", "0\n"); }, "below 2"},
      {"a wider image", [&] { zebtest::writeQRCodeTarget(root, "qrB", "qrB", 0.2, 0.2, 390); },
       "not 375"},
      {"no width", [&] { edit("0.2,", "0,"); }, "\"Target Width (m)\" 0 is not a printed size"},
      {"a height beyond any print", [&] { edit("Height (m)\": 0.2", "Height (m)\": 1e300"); },
       "\"Target Height (m)\" 1e+300 is not a printed size"},
      {"checks instead of a code",
       [&] {
         // The image has the right size and block grid, so it gets past the size check and is
         // refused for its pattern alone.
         ZEBVision::GrayImage checks(375, 375);
         for (int y = 0; y < 375; ++y)
           for (int x = 0; x < 375; ++x) checks(x, y)[0] = (x / 15 + y / 15) % 2 ? 255 : 0;
         // Dividing by 15 gives the block index, and the parity of the sum alternates: block (0,
         // 0) is 0, block (1, 0) is 255.
         ZEBVision::saveImageFile(checks, folder / QRCODE_TARGET_IMAGE_FILE, false, 90);
       },
       "is no version-2 QR code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting from an intact folder keeps the damage of one case out of the next.
    fs::remove_all(folder);
    zebtest::writeQRCodeTarget(root, "qrB", "qrB", 0.2, 0.2);
    c.spoil();
    EXPECT_FALSE(manager.loadQRCodeTarget("qrB", root));
    EXPECT_NE(manager.lastMessage().find(c.reason), std::string::npos) << manager.lastMessage();
    // Comparing sizes and pointers shows both that nothing of qrB was added and that qrA was not
    // replaced.
    EXPECT_EQ(manager.qrCodeTargets.size(), 1u);
    EXPECT_EQ(manager.qrCodeTrackableData.size(), 1u);
    EXPECT_EQ(manager.qrCodeTargets.at("qrA"), target);
    EXPECT_EQ(manager.qrCodeTrackableData.at("qrA"), trackable);
  }
}

// The loader reads the mesh once, with its adjacency; a folder without edge
// model is refused, naming the file.
TEST_F(TargetManagerTest, CADTargetsWithAndWithoutEdgeModel) {
  zebtest::writeCADTarget(root, "Box", true);
  zebtest::writeCADTarget(root, "Bare", false);
  TargetManager manager(&config);
  ASSERT_TRUE(manager.loadCADTarget("Box", root));
  // Taken before the failing load, so the later comparison can show that the refusal of "Bare"
  // left this entry alone.
  const auto firstTrackable = manager.cadTrackableData.at("Box");
  EXPECT_FALSE(manager.loadCADTarget("Bare", root));
  EXPECT_EQ(manager.lastMessage(),
            "Failed to load the CAD target Bare: " +
                (root / "MORVA_Bare" / "MORVA_CAD_TARGET_EDGE_MODEL.dat").string() +
                " does not exist");
  EXPECT_EQ(manager.cadTargets.count("Bare"), 0u);
  EXPECT_EQ(manager.cadTrackableData.at("Box"), firstTrackable);
  const CADTargetDetectableData& box = *manager.cadTargets.at("Box");
  // The detectable data carries the placeholder name; the configured name is found in the table
  // key and the object model.
  EXPECT_EQ(box.mTargetName, "unknown");
  EXPECT_EQ(box.mObjectModel->name, "Box");
  EXPECT_EQ(box.mObjectModel->scale, 0.001f);
  EXPECT_TRUE(box.mObjectModel->textureFolder.empty());
  ASSERT_NE(box.mObjectModel->mesh, nullptr);
  // 36 indices are 12 triangles, two for each of the six sides of a box.
  EXPECT_EQ(box.mObjectModel->mesh->indices.size(), 36u);
  EXPECT_FALSE(box.mObjectModel->mesh->adjacentFaces.empty());
  EXPECT_EQ(box.mTrainingFocal, Eigen::Vector2f(500, 500));
  ASSERT_TRUE(box.mEdgeModel);
  EXPECT_EQ(box.mEdgeModel->facePairs.size(), 1u);
  // The trackable data shares the edge model and object model with the detectable data, so
  // detection and tracking work on the same objects.
  EXPECT_EQ(firstTrackable->edgeModel, box.mEdgeModel);
  EXPECT_EQ(firstTrackable->model, box.mObjectModel);
}

// The public CAD model: only with exactly one CAD target, the mesh its
// loader read.
TEST_F(TargetManagerTest, SingleCADMesh) {
  TargetManager manager(&config);
  // No CAD target at all gives null, just as two of them do further down; callers have to handle
  // both.
  EXPECT_EQ(manager.singleCADMesh(), nullptr);
  zebtest::writeCADTarget(root, "Box", true);
  zebtest::writeCADTarget(root, "Other", true);
  ASSERT_TRUE(manager.loadCADTarget("Box", root));
  const auto mesh = manager.singleCADMesh();
  ASSERT_TRUE(mesh);
  EXPECT_EQ(mesh->indices.size(), 36u);
  // Pointer equality shows that the mesh is handed out as loaded, without a second import.
  EXPECT_EQ(mesh, manager.cadTargets.at("Box")->mObjectModel->mesh);
  ASSERT_TRUE(manager.loadCADTarget("Other", root));
  EXPECT_EQ(manager.singleCADMesh(), nullptr);
}

TEST_F(TargetManagerTest, TargetInformationOfEveryKind) {
  TargetManager manager(&config);
  EXPECT_TRUE(manager.collectTargetInformation().empty());
  saveImage("Poster", "Poster");
  // Keys are unique within one table but not across kinds, so the merged information has to settle
  // a clash.
  zebtest::writeQRCodeTarget(root, "Poster", "qr", 0.2, 0.1);  // same key as the image target
  zebtest::writeQRCodeTarget(root, "Code", "qr", 0.2, 0.1);
  zebtest::writeCADTarget(root, "Box", true);
  saveMap("Hall");
  ASSERT_TRUE(manager.loadImageTarget("Poster", root));
  ASSERT_TRUE(manager.loadQRCodeTarget("Poster", root));
  ASSERT_TRUE(manager.loadQRCodeTarget("Code", root));
  ASSERT_TRUE(manager.loadCADTarget("Box", root));
  ASSERT_TRUE(manager.loadMapTarget("Hall", root));

  const auto info = manager.collectTargetInformation();
  // Five targets were loaded, but "Poster" occurs twice and yields one record; its type 1 below
  // shows that the image target is the one kept.
  ASSERT_EQ(info.size(), 4u);
  const TargetInformation& poster = info.at("Poster");
  EXPECT_EQ(poster.targetType, 1);
  // The box is centred on the target: a 0.2 by 0.15 image reaches 0.1 and 0.075 to either side and
  // has no extent in z.
  EXPECT_EQ(poster.boxMin[0], -0.1);
  EXPECT_EQ(poster.boxMin[1], -0.075);
  EXPECT_EQ(poster.boxMax[1], 0.075);
  EXPECT_EQ(poster.boxMax[2], 0.0);
  const TargetInformation& code = info.at("Code");
  EXPECT_EQ(code.name, "Code");  // the configured name, not the stored "qr"
  EXPECT_EQ(code.boxMin[0], -0.1);
  EXPECT_EQ(code.boxMax[1], 0.05);
  const TargetInformation& box = info.at("Box");
  // The record's name is not a usable key for CAD and map targets; they are told apart by the key
  // in the map.
  EXPECT_EQ(box.name, "unknown");
  EXPECT_EQ(box.targetType, 3);
  EXPECT_FLOAT_EQ(box.boxMin[0], -0.05f);
  EXPECT_FLOAT_EQ(box.boxMax[2], 0.1f);
  const TargetInformation& hall = info.at("Hall");
  EXPECT_EQ(hall.name, "unknown");
  EXPECT_EQ(hall.boxMin[0], 0.1);          // x min
  EXPECT_DOUBLE_EQ(hall.boxMin[1], -0.6);  // y min
  EXPECT_DOUBLE_EQ(hall.boxMax[1], -0.2);  // y max
  EXPECT_EQ(hall.boxMax[2], 3.5);          // z max

  // Deactivation by key, once; off again; unknown keys and kinds change nothing.
  TargetManager::InformationMap change;
  change["Hall"] = hall;
  change["Hall"].excluded = true;
  change["Box"] = box;
  change["Box"].excluded = true;
  // A key that no table holds: it has to be ignored without making the call fail.
  change["Missing"] = poster;
  change["Missing"].excluded = true;
  change["Poster"] = poster;
  // The key exists but the type is not one the registry handles, so the exclusion must not take
  // effect.
  change["Poster"].targetType = 7;
  change["Poster"].excluded = true;
  EXPECT_TRUE(manager.applyTargetInformation(change));
  // Applying the same change again must not list a name twice; the count below stays at 2, for
  // "Hall" and "Box".
  EXPECT_TRUE(manager.applyTargetInformation(change));
  EXPECT_EQ(manager.deactivatedTargetNames.size(), 2u);
  const auto after = manager.collectTargetInformation();
  EXPECT_TRUE(after.at("Hall").excluded);
  EXPECT_TRUE(after.at("Box").excluded);
  EXPECT_FALSE(after.at("Poster").excluded);
  // The rest of the change is left as it was, so "Box" is excluded once more while "Hall" is taken
  // off the list in the same call.
  change["Hall"].excluded = false;
  EXPECT_TRUE(manager.applyTargetInformation(change));
  EXPECT_EQ(manager.deactivatedTargetNames, std::vector<std::string>{"Box"});
}

}  // namespace
}  // namespace ZEBSDK
