/*
 * Exercises CAD target building through two entrances: direct calls of makeCADTarget, and the
 * make_cad_target program run as a child process. The fixture writes a cube mesh and a camera
 * calibration into a fresh directory, and targets are built into the data folder below it. Direct
 * builds are loaded back through TargetManager, so the builder and the loader must agree on the
 * files. Two tests build a good target first and then run a row of failing builds against it,
 * comparing the template file byte for byte; that first build has to succeed for the comparisons
 * to mean anything.
 */
#include "tests/support/CADTargetBuilder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/FileBytes.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/TestDirectory.h"

namespace zebtest {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class CADTargetBuilder : public DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    dir = freshTestDirectory("cad_target_");
    // The builder drops the mtllib line, so cube.mtl need not exist. Scale 1000 turns the 0.1 m
    // side into 100 mm, and the model scale of 0.001 brings it back to 0.1 m.
    writeAll(dir / "cube.obj", "mtllib cube.mtl\n" + boxObj(0.1f, 0.1f, 0.1f));  // metres
    writeAll(
        dir / "calibration.json",
        R"({"Resolution":[640,480],"FocalLength":[500,500],"PrincipalPoint":[320,240],"Distortion":[0,0,0,0,0]})");
    parameter.num_templates = 4;
    parameter.seed = 7;
  }
  // make_cad_target's exit status, its error output in `errors`.
  int run(const std::vector<std::string>& args, std::string& errors) {
    std::vector<std::string> command = {MAKE_CAD_TARGET};
    command.insert(command.end(), args.begin(), args.end());
    Process child = startProcess(command, dir / "out.txt");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function that returns int.
    EXPECT_GT(child.pid, 0);
    const int status = child.wait(std::chrono::seconds(120));
    errors = child.errorText();
    return status;
  }
  fs::path dir;
  ZEBVision::Linemod::LinemodParameter parameter;
};

TEST_F(CADTargetBuilder, TargetLoadsWithItsModelsAndTemplates) {
  const ZEBVision::CameraIntrinsics camera =
      ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);
  const CADTargetResult made =
      makeCADTarget(dir / "cube.obj", 1000.0, camera, dir / "data", "cube", parameter, false);
  ASSERT_EQ(made.code, 0) << made.message;
  const fs::path folder = dir / "data" / "MORVA_cube";
  std::size_t files = 0;
  // The staging folder is made beside the target, inside the data folder, so a leftover one would
  // be counted here even though its name starts with a dot.
  for (const auto& entry : fs::directory_iterator(dir / "data"))
    files += entry.path() == folder ? 0 : 1;
  EXPECT_EQ(files, 0u);  // no staging left behind

  FrameworkConfiguration config;
  ZEBSDK::TargetManager manager(&config);
  ASSERT_TRUE(manager.loadCADTarget("cube", dir / "data"));
  const ZEBSDK::CADTargetDetectableData& target = *manager.cadTargets.at("cube");
  ASSERT_TRUE(target.mEdgeModel);
  // A box has 12 edges where two faces meet at an angle; a diagonal splitting a face into
  // triangles joins coplanar ones and must not count.
  EXPECT_EQ(target.mEdgeModel->numSharpEdges, 12);
  const ZEBVision::MeshModel mesh(target.mObjectModel->modelPath, "", false,
                                  target.mObjectModel->scale);
  // The box is centred in x but stands on z = 0, so a 0.1 m side gives a maximum of 0.05 in x and
  // 0.1 in z.
  EXPECT_NEAR(mesh.maxBound.x(), 0.05f, 1e-6f);
  EXPECT_NEAR(mesh.maxBound.z(), 0.1f, 1e-6f);
  // Default parameters, so the four templates and the camera matrix checked below can only come
  // from the file.
  ZEBVision::Linemod::LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  ASSERT_TRUE(trainer.loadTemplates(*target.mObjectModel, folder, ZEBSDK::CAD_TEMPLATE_FILE));
  EXPECT_EQ(trainer.getNumTemplates("cube"), 4u);
  EXPECT_EQ(trainer.getTrainingCamera("cube")->K, camera.K);

  // Failures leave the existing target as it was.
  const std::string before = readAll(folder / ZEBSDK::CAD_TEMPLATE_FILE);
  // One unit times 1000, read at scale 0.001, is a triangle with legs of 1 m, longer than the
  // default viewing distances.
  writeAll(dir / "flat.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // The existing target is checked before the mesh is opened, so the missing mesh needs overwrite
  // set to get its own message. The name is checked before either.
  const struct {
    const char* what;
    fs::path mesh;
    std::string name;
    bool overwrite;
    int code;
    const char* message;
  } cases[] = {
      {"exists", dir / "cube.obj", "cube", false, kCADTargetNotMade,
       "exists; --overwrite replaces it"},
      {"no name", dir / "cube.obj", "../cube", true, kCADTargetNotMade, "is no target name"},
      {"no mesh", dir / "none.obj", "cube", true, kCADTargetNotMade, "cannot read the mesh"},
      {"too big", dir / "flat.obj", "cube", true, ZEBVision::Linemod::kCameraInsideModel, "code 1"},
  };
  for (const auto& c : cases) {
    const CADTargetResult result =
        makeCADTarget(c.mesh, 1000.0, camera, dir / "data", c.name, parameter, c.overwrite);
    EXPECT_EQ(result.code, c.code) << c.what;
    EXPECT_THAT(result.message, HasSubstr(c.message)) << c.what;
    EXPECT_EQ(readAll(folder / ZEBSDK::CAD_TEMPLATE_FILE), before) << c.what;
    // Only the target folder may remain. The case that fails in training is the one that gets as
    // far as creating a staging folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1)
        << c.what;
  }
}

// A small model trained close and a large one trained far load as targets:
// training keeps their edges at the depths the template loader accepts.
TEST_F(CADTargetBuilder, SmallModelsNearAndLargeOnesFarLoad) {
  const ZEBVision::CameraIntrinsics camera =
      ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);
  // With focal length 500, the small side spans about 208 to 312 px (500 * 0.05 / 0.12 and / 0.08)
  // and the large one about 125 to 143 px, so both fit the picture despite the 200-fold difference
  // in size.
  const struct {
    const char* name;
    float side;  // metres
    ZEBVision::Range<float> radii;
    std::size_t features;
  } cases[] = {
      {"small", 0.05f, {0.08f, 0.12f}, 64},
      {"large", 10.0f, {35.0f, 40.0f}, 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mesh file is overwritten on each pass, but the target names differ, so no overwrite flag
    // is needed.
    writeAll(dir / "model.obj", boxObj(c.side, c.side, c.side));
    parameter.rendering_radii = c.radii;
    parameter.num_features = c.features;
    const CADTargetResult made =
        makeCADTarget(dir / "model.obj", 1000.0, camera, dir / "data", c.name, parameter, false);
    ASSERT_EQ(made.code, 0) << made.message;
    FrameworkConfiguration config;
    ZEBSDK::TargetManager manager(&config);
    EXPECT_TRUE(manager.loadCADTarget(c.name, dir / "data"));
  }
}

TEST_F(CADTargetBuilder, Program) {
  std::string errors;
  const std::string cube = (dir / "cube.obj").string(),
                    calibration = (dir / "calibration.json").string(),
                    data = (dir / "data").string();
  ASSERT_EQ(run({cube, calibration, data, "cube", "--scale", "1000", "--det.num_templates", "3",
                 "--det.seed", "5"},
                errors),
            0)
      << errors;
  const fs::path templates = dir / "data" / "MORVA_cube" / ZEBSDK::CAD_TEMPLATE_FILE;
  // The size depends on the template count: 7487 bytes for three, and 5017 for the two trained at
  // the end of this test.
  EXPECT_EQ(fs::file_size(templates), 73u + 4 + 2470u * 3);
  const std::string before = readAll(templates);

  // One corner moved to 1e30: sampling its edges once took 19.5 GB.
  const std::string far = (dir / "far.obj").string();
  // The box has vertices 1 to 8, so the appended one is number 9. 1e30 is finite and passes the
  // vertex parser; the mesh check after import is what refuses it.
  writeAll(far, readAll(cube) + "v 1e30 0 0\nf 1 2 9\n");
  const struct {
    std::vector<std::string> args;
    int code;
    const char* message;
  } cases[] = {
      {{cube, calibration, data}, kCADTargetNotMade, "name is required"},
      {{cube, calibration, data, "cube", "--scale", "big"}, kCADTargetNotMade, "--scale"},
      {{cube, calibration, data, "cube", "--det.num_templates", "many"},
       kCADTargetNotMade,
       "--det.num_templates"},
      {{(dir / "none.obj").string(), calibration, data, "cube", "--overwrite"},
       kCADTargetNotMade,
       "cannot read the mesh"},
      {{cube, (dir / "none.json").string(), data, "cube", "--overwrite"},
       kCADTargetNotMade,
       "cannot read the calibration"},
      {{cube, calibration, data, "cube", "--scale", "1000"},
       kCADTargetNotMade,
       "exists; --overwrite replaces it"},
      {{cube, calibration, data, "cube", "--scale", "1", "--overwrite", "--det.num_templates", "2"},
       ZEBVision::Linemod::kTooFewTemplates,
       "training ended with code 2: Too few templates: 0 of 4 views"},  // a 0.1 mm cube
      {{far, calibration, data, "cube", "--overwrite"},
       ZEBVision::Linemod::kNothingToTrain,
       "more than 1000 m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args, errors), c.code) << c.args.back();
    EXPECT_THAT(errors, HasSubstr(c.message)) << c.args.back();
    EXPECT_EQ(readAll(templates), before) << c.args.back();
  }

  // The same target with --overwrite and valid arguments is replaced, and the smaller file shows
  // that the new templates took the old ones' place.
  ASSERT_EQ(run({cube, calibration, data, "cube", "--scale", "1000", "--overwrite",
                 "--det.num_templates", "2"},
                errors),
            0)
      << errors;
  EXPECT_EQ(fs::file_size(templates), 73u + 4 + 2470u * 2);
}

}  // namespace
}  // namespace zebtest
