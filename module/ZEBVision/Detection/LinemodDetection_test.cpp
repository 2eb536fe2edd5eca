/*
 * Tests the camera check and the choice between loading and training, the parts of the detector
 * that need no image. Cameras are put straight into the trainer's store, and training is driven
 * only as far as its refusal of a missing edge model.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision::Linemod {
namespace {

namespace fs = std::filesystem;

// The centre is fixed, so two of these cameras differ in focal length alone and their squared
// matrix difference is 2 * (f1 - f2)^2.
CameraIntrinsics pinhole(float f) {
  return CameraIntrinsics::fromPinhole(640, 480, f, f, 320, 240);
}

TEST(LinemodDetection, TrainingCameraCheck) {
  LinemodDetector detector{LinemodParameter{}};
  ObjectModel<float> model;
  model.name = "part";
  // The store is still empty: an unknown model counts as a mismatch and is not waved through.
  std::string log = zebtest::captureLog(
      [&] { EXPECT_FALSE(detector.checkTrainingCamera(pinhole(600), model, 1.0f)); });
  EXPECT_NE(log.find("Did not find camera used for training for model \"part\""),
            std::string::npos);

  // The key must equal the model's name, by which the check looks the camera up.
  detector.trainer->cameras["part"] = pinhole(600);
  const struct {
    float now;
    bool matches;
  } cases[] = {
      {600, true},
      {700, true},    // |difference|^2 = 20000 against 880001
      {1800, false},  // 2880000 against 880001
  };
  for (const auto& c : cases) {
    bool result = false;
    log = zebtest::captureLog(
        [&] { result = detector.checkTrainingCamera(pinhole(c.now), model, 1.0f); });
    EXPECT_EQ(result, c.matches) << c.now;
    // The warning has to appear exactly when the check fails, so an accepted difference such as
    // 700 stays quiet.
    EXPECT_EQ(log.find("Used different camera intrinsics for training than now for testing!") !=
                  std::string::npos,
              !c.matches)
        << log;
  }
}

TEST(LinemodDetection, AddModelLoadsOrTrainsByMode) {
  const fs::path root = zebtest::freshTestDirectory("zeb_linemod_add_model_");
  zebtest::writeCADTarget(root, "cube", false);  // a template file, no edge model
  const fs::path folder = root / "MORVA_cube";
  ObjectModel<float> model;
  model.name = "cube";
  model.modelPath = folder / ZEBSDK::CAD_MODEL_FILE;
  const struct {
    const char* what;
    const char* file;
    int mode;
    std::int32_t status;
  } cases[] = {
      {"mode 0 loads", ZEBSDK::CAD_TEMPLATE_FILE.c_str(), 0, 0},
      {"mode 0, no file", "missing.dat", 0, 4},
      {"mode 2 loads", ZEBSDK::CAD_TEMPLATE_FILE.c_str(), 2, 0},
      // Training without an edge model is the trainer's refusal, not a crash.
      {"mode 2, no file, no edge model", "missing.dat", 2, kNothingToTrain},
      {"mode 1, no edge model", ZEBSDK::CAD_TEMPLATE_FILE.c_str(), 1, kNothingToTrain},
      {"mode 7, no edge model", ZEBSDK::CAD_TEMPLATE_FILE.c_str(), 7, kNothingToTrain},
  };
  for (const auto& c : cases) {
    // A new detector per case keeps templates loaded by one case from making a later one succeed.
    LinemodDetector detector{LinemodParameter{}};
    EXPECT_EQ(detector.addModel(model, pinhole(600), nullptr, folder, c.file, c.mode), c.status)
        << c.what;
  }
  // Modes 1 and 7 were pointed at the existing template file; a refused training must not remove
  // it.
  EXPECT_TRUE(fs::exists(folder / ZEBSDK::CAD_TEMPLATE_FILE));
}

}  // namespace
}  // namespace ZEBVision::Linemod
