// The fixture targets of every kind load through the exported interface and
// are reported under their keys with their kinds and boxes.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/ChildProcess.h"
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
