#include "ZEBVision/Detection/LinemodTrainer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "config/BinaryFiles.h"
#include "config/Logger.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/TestDirectory.h"
#include "tests/support/VisibleEdges.h"

namespace ZEBVision::Linemod {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr float kPi = 3.1415927f;

// The angle whose label is `label`.
float angleOf(int label) { return static_cast<float>(label) * kPi / 8.0f - kPi; }

TEST(TemplateFeatures, LabelsAndMerges) {
  const struct {
    float angle;
    int label;
  } labels[] = {{0.0f, 0},     {kPi / 8, 1},     {kPi / 8 + kPi, 1}, {kPi, 0},
                {-kPi / 2, 4}, {3 * kPi / 2, 4}, {-kPi / 8, 7}};
  for (const auto& c : labels) EXPECT_EQ(orientationLabel(c.angle), c.label) << c.angle;

  const struct {
    int label, other, merged, result;
  } merges[] = {{2, 5, 1, 3}, {5, 2, 1, 4}, {0, 7, 1, 0}, {7, 0, 1, 7}, {6, 1, 1, 7},
                {1, 6, 1, 0}, {0, 4, 1, 2}, {3, 3, 5, 3}, {2, 5, 2, 3}, {0, 6, 1, 7}};
  for (const auto& c : merges)
    EXPECT_EQ(mergeLabels(std::uint8_t(c.label), std::uint8_t(c.other), c.merged), c.result)
        << c.label << " " << c.other << " " << c.merged;
}

TEST(TemplateFeatures, PyramidFromOrderedCandidates) {
  LinemodParameter p;
  p.num_features = 3;
  p.seed = 11;
  LinemodTrainer trainer(p);
  const SE3<float> pose(Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f),
                        Eigen::Vector3f(0.1f, 0.2f, 0.4f));

  // Too few samples: no template; too few distinct positions at level 1:
  // no template, but the class exists.
  EXPECT_EQ(trainer.extractTemplateFeatures({{1, 1, 0}, {5, 5, 0}}, "c", pose, 2), -1);
  EXPECT_EQ(trainer.templates.count("c"), 0u);
  EXPECT_EQ(trainer.extractTemplateFeatures({{0, 0, 0}, {1, 1, 0}, {3, 0, 0}}, "c", pose, 2), -1);
  EXPECT_EQ(trainer.templates.count("c"), 1u);
  EXPECT_EQ(trainer.getNumTemplates("c"), 0u);

  // Farthest first: A(0,0) and E(6,1), then B(1,1), then D(5,1). At level 1
  // B falls on A (labels 2 and 5 give 3) and D completes the level.
  const std::vector<EdgeSample> samples = {{0.5f, 0.9f, angleOf(2)},
                                           {6.2f, 1.7f, angleOf(0)},
                                           {1.0f, 1.0f, angleOf(5)},
                                           {5.9f, 1.1f, angleOf(6)}};
  Eigen::Vector4i box;
  ASSERT_EQ(trainer.extractTemplateFeatures(samples, "c", pose, 2, &box), 0);
  EXPECT_EQ(box, Eigen::Vector4i(0, 0, 6, 1));
  const TemplatePyramid& pyramid = trainer.getTemplates("c", 0);
  ASSERT_EQ(pyramid.size(), 2u);
  EXPECT_EQ(pyramid[0].features, (std::vector<Feature>{{0, 0, 2}, {6, 1, 0}, {1, 1, 5}}));
  EXPECT_EQ(pyramid[1].features, (std::vector<Feature>{{0, 0, 3}, {3, 0, 0}, {2, 0, 6}}));
  EXPECT_EQ(pyramid[1].pyramidLevel, 1);
  EXPECT_EQ(pyramid[1].boxSize, Eigen::Vector2i(3, 1));  // one pixel at least
  EXPECT_EQ(pyramid[0].rotation, pose.rotation.coeffs());
  EXPECT_EQ(pyramid[1].translation, pose.translation);

  // Ids continue; a level without enough distinct positions adds nothing,
  // and positions that are no pixels are left out.
  EXPECT_EQ(trainer.extractTemplateFeatures(samples, "c", pose, 2), 1);
  EXPECT_EQ(
      trainer.extractTemplateFeatures(
          {{0, 0, 0}, {NAN, 9, 0}, {30, 0, 0}, {3e9f, 0, 0}, {60, 0, INFINITY}}, "c", pose, 2),
      -1);
  EXPECT_EQ(trainer.getNumTemplates("c"), 2u);
  EXPECT_EQ(trainer.getNumTemplates(), 2u);

  const std::int32_t ids[] = {-1, 2, std::numeric_limits<std::int32_t>::min()};
  for (const std::int32_t id : ids) EXPECT_TRUE(trainer.getTemplates("c", id).empty()) << id;
  EXPECT_TRUE(trainer.getTemplates("unknown", 0).empty());
}

TEST(TemplateFeatures, Cropping) {
  Template level0, level1;
  level0.features = {{5, 8, 0}, {105, 30, 1}};
  level1.pyramidLevel = 1;
  level1.features = {{3, 4, 2}, {52, 15, 3}};
  TemplatePyramid pyramid = {level0, level1};
  EXPECT_EQ(LinemodTrainer::cropTemplates(pyramid), Eigen::Vector4i(4, 8, 101, 22));
  EXPECT_EQ(pyramid[0].boxOffset, Eigen::Vector2i(4, 8));
  EXPECT_EQ(pyramid[0].boxSize, Eigen::Vector2i(101, 22));
  EXPECT_EQ(pyramid[1].boxOffset, Eigen::Vector2i(2, 4));
  EXPECT_EQ(pyramid[1].boxSize, Eigen::Vector2i(50, 11));
  EXPECT_EQ(pyramid[0].features, (std::vector<Feature>{{1, 0, 0}, {101, 22, 1}}));
  EXPECT_EQ(pyramid[1].features, (std::vector<Feature>{{1, 0, 2}, {50, 11, 3}}));

  // Features on one column: boxes of one pixel, which the reader takes.
  Template column0, column1;
  column0.features = {{6, 8, 0}, {6, 20, 1}};
  column1.pyramidLevel = 1;
  column1.features = {{3, 4, 2}, {3, 10, 3}};
  TemplatePyramid column = {column0, column1};
  EXPECT_EQ(LinemodTrainer::cropTemplates(column), Eigen::Vector4i(6, 8, 0, 12));
  EXPECT_EQ(column[0].boxSize, Eigen::Vector2i(1, 12));
  EXPECT_EQ(column[1].boxSize, Eigen::Vector2i(1, 6));

  TemplatePyramid none = {Template{}};
  EXPECT_EQ(LinemodTrainer::cropTemplates(none), Eigen::Vector4i::Zero());
  TemplatePyramid empty;
  EXPECT_EQ(LinemodTrainer::cropTemplates(empty), Eigen::Vector4i::Zero());
}

TEST(TemplateFeatures, TemplateImages) {
  const fs::path dir = zebtest::freshTestDirectory("template_images_");
  LinemodTrainer trainer{LinemodParameter{}};
  Template t;
  t.boxOffset = {20, 30};
  t.boxSize = {40, 20};
  t.features = {{10, 10, 0}, {30, 5, 7}};
  trainer.templates["box"].assign(8, TemplatePyramid{t});
  ObjectModel<float> model;
  model.name = "box";
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(80, 60, 50, 50, 40, 30);
  const Eigen::Matrix3f rotation = (Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitX()) *
                                    Eigen::AngleAxisf(0.25f, Eigen::Vector3f::UnitY()) *
                                    Eigen::AngleAxisf(0.125f, Eigen::Vector3f::UnitZ()))
                                       .toRotationMatrix();
  const SE3<float> pose(rotation, Eigen::Vector3f(0.0f, 0.0f, 0.45f));

  // A bigger image is cut to the camera's size.
  RGBImage image(160, 120);
  std::fill_n(image.data(), 160 * 120, RGBPixel{{9, 9, 9}});
  trainer.writeTemplateImages(image, model, 7, pose, dir / "images", camera);
  const fs::path file =
      dir / "images" /
      "template_radius_0.450000_rotx_0.500000_roty_0.250000_rotz_0.125000_id_000007_features.png";
  ASSERT_TRUE(fs::is_regular_file(file)) << [&] {
    std::string names;
    for (const auto& e : fs::directory_iterator(dir / "images"))
      names += e.path().filename().string() + "\n";
    return names;
  }();
  const RGBImage written = loadRGBImage(file.string(), false);
  ASSERT_EQ(written.width(), 80);
  ASSERT_EQ(written.height(), 60);
  EXPECT_EQ(written(40, 30), (RGBPixel{{0, 255, 0}}));  // box's top edge
  EXPECT_EQ(written(30, 42), (RGBPixel{{0, 0, 127}}));  // marker of label 0 at (30, 40)
  EXPECT_EQ(written(52, 37), (RGBPixel{{127, 0, 0}}));  // marker of label 7 at (50, 35)
  EXPECT_EQ(written(5, 5), (RGBPixel{{9, 9, 9}}));
  EXPECT_EQ(image(40, 30), (RGBPixel{{9, 9, 9}}));  // the caller's image is not drawn on

  trainer.templates["box"].resize(1234568, TemplatePyramid{t});
  trainer.writeTemplateImages(image, model, 1234567, pose, dir / "images", camera);
  EXPECT_TRUE(
      fs::is_regular_file(dir / "images" /
                          "template_radius_0.450000_rotx_0.500000_roty_0.250000_rotz_0.125000_id_"
                          "1234567_features.png"));

  const std::string log = zebtest::captureLog(
      [&] { trainer.writeTemplateImages(RGBImage(), model, 3, pose, dir / "empty", camera); });
  EXPECT_THAT(log, HasSubstr("[warning][ZEBVision][image is empty.]"));
  EXPECT_TRUE(fs::is_empty(dir / "empty"));
}

// ---- Training under a display ------------------------------------------------

const CameraIntrinsics kCamera = CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);

struct TrainingModel {
  ObjectModel<float> model;
  std::shared_ptr<EdgeModel> edges;
};

// A model entry for `obj` (in millimetres) and its edge model.
TrainingModel trainingModel(const fs::path& obj, const std::string& name,
                            const EdgeModel::Settings& settings = {}) {
  TrainingModel m;
  m.model.modelPath = obj;
  m.model.name = name;
  const MeshModel mesh(obj, "", true, m.model.scale);
  m.edges = std::make_shared<EdgeModel>(mesh, settings, 42u);
  return m;
}

LinemodParameter trainingParameter(int templates) {
  LinemodParameter p;
  p.num_templates = templates;
  p.seed = 42;
  return p;
}

class Training : public zebtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    dir = zebtest::freshTestDirectory("training_");
    zebtest::writeAll(dir / "cube.obj", zebtest::boxObj(100, 100, 100));
    cube = trainingModel(dir / "cube.obj", "cube");
  }
  fs::path dir;
  TrainingModel cube;
};

Eigen::Vector2f project(const SE3<float>& pose, const Eigen::Vector3f& X) {
  const Eigen::Vector3f c = kCamera.K * (pose * X);
  return c.head<2>() / c.z();
}

SE3<float> templatePose(const TemplatePyramid& pyramid) {
  return SE3<float>(Eigen::Quaternionf(pyramid[0].rotation), pyramid[0].translation);
}

// Where each level-0 feature's pixel centre lies against `pieces`.
std::vector<zebtest::EdgeAgreement> featureAgreement(
    const Template& t, const std::vector<zebtest::ImageEdgeSegment>& pieces) {
  std::vector<zebtest::EdgeAgreement> out;
  for (const Feature& f : t.features)
    out.push_back(zebtest::agreementWithEdges(
        Eigen::Vector2f(float(t.boxOffset.x() + f.x) + 0.5f, float(t.boxOffset.y() + f.y) + 0.5f),
        f.label, pieces));
  return out;
}

// The visible edges of the mesh at the template's pose, ray cast on the CPU.
std::vector<zebtest::ImageEdgeSegment> visibleEdgesAt(const MeshModel& mesh,
                                                      const TemplatePyramid& pyramid,
                                                      zebtest::VisibleEdgeSettings settings = {}) {
  std::vector<Eigen::Vector3f> positions;
  for (const MeshModel::Vertex& v : mesh.vertices) positions.push_back(v.position);
  const SE3<float> pose = templatePose(pyramid);
  return zebtest::visibleMeshEdges(positions, mesh.indices, pose.rotationMatrix(), pose.translation,
                                   kCamera.K, kCamera.width, kCamera.height, settings);
}

// Every level-0 feature lies within a pixel of a visible cube edge, its
// label within one bin of that edge's normal (near a corner two edges
// qualify; one must match). The visible edges are those of a face turned
// towards the camera, and again as the ray cast finds them.
void expectFeaturesOnVisibleCubeEdges(const TemplatePyramid& pyramid, const MeshModel& mesh) {
  const SE3<float> pose = templatePose(pyramid);
  const Eigen::Vector3f eye = -(pose.rotationMatrix().transpose() * pose.translation);
  auto corner = [](int i) {
    return Eigen::Vector3f((i & 1) ? 0.05f : -0.05f, (i & 2) ? 0.05f : -0.05f,
                           (i & 4) ? 0.1f : 0.0f);
  };
  std::vector<zebtest::ImageEdgeSegment> faceEdges;
  for (int i = 0; i < 8; ++i)
    for (const int bit : {1, 2, 4}) {
      const int j = i | bit;
      if (j == i) continue;
      // The two faces at edge i-j: the other two axes, each on i's side.
      bool seen = false;
      for (const int other : {1, 2, 4}) {
        if (other == bit) continue;
        const int axis = other == 1 ? 0 : other == 2 ? 1 : 2;
        const float side = (i & other) ? 1.0f : -1.0f;
        const Eigen::Vector3f normal = side * Eigen::Vector3f::Unit(axis);
        if (normal.dot(eye - corner(i)) > 0.0f) seen = true;
      }
      if (seen)
        faceEdges.push_back(
            zebtest::imageEdgeSegment(project(pose, corner(i)), project(pose, corner(j))));
    }
  // The ray cast finds the same lines: its pieces lie on them and add up to
  // their length.
  const std::vector<zebtest::ImageEdgeSegment> cast = visibleEdgesAt(mesh, pyramid);
  float castLength = 0.0f, faceLength = 0.0f;
  for (const zebtest::ImageEdgeSegment& s : cast) {
    castLength += (s.b - s.a).norm();
    for (const Eigen::Vector2f& end : {s.a, s.b}) {
      const zebtest::EdgeAgreement on = zebtest::agreementWithEdges(end, s.label, faceEdges, 0.01f);
      EXPECT_EQ(on.binDistance, 0) << end.transpose();
    }
  }
  for (const zebtest::ImageEdgeSegment& s : faceEdges) faceLength += (s.b - s.a).norm();
  EXPECT_NEAR(castLength, faceLength, 0.05f);
  for (const auto& pieces : {faceEdges, cast}) {
    const std::vector<zebtest::EdgeAgreement> agreement = featureAgreement(pyramid[0], pieces);
    for (std::size_t k = 0; k < agreement.size(); ++k) {
      const Feature& f = pyramid[0].features[k];
      EXPECT_LE(agreement[k].distance, 1.0f) << f.x << "," << f.y;
      EXPECT_LE(agreement[k].binDistance, 1) << f.x << "," << f.y;
    }
  }
}

TEST_F(Training, CubeTrainsSavesAndReloads) {
  LinemodTrainer trainer(trainingParameter(12));
  const fs::path path = dir / "target" / "templates.dat";
  ASSERT_EQ(trainer.trainModel(path, cube.model, kCamera, cube.edges), kTrained);
  ASSERT_TRUE(cube.model.mesh);  // kept for later users
  ASSERT_EQ(trainer.getNumTemplates("cube"), 12u);
  EXPECT_EQ(fs::file_size(path), 73u + 4 + 2470u * 12);
  for (std::int32_t id = 0; id < 12; ++id) {
    const TemplatePyramid& pyramid = trainer.getTemplates("cube", id);
    ASSERT_EQ(pyramid.size(), 2u);
    EXPECT_EQ(pyramid[0].features.size(), 127u);
    EXPECT_EQ(pyramid[1].features.size(), 127u);
    expectFeaturesOnVisibleCubeEdges(pyramid, *cube.model.mesh);
  }

  LinemodTrainer reader{LinemodParameter{}};
  ASSERT_TRUE(reader.loadTemplates(cube.model, path.parent_path(), path.filename().string()));
  ASSERT_EQ(reader.getNumTemplates("cube"), 12u);
  for (std::int32_t id = 0; id < 12; ++id) {
    const TemplatePyramid &a = trainer.getTemplates("cube", id),
                          &b = reader.getTemplates("cube", id);
    for (std::size_t l = 0; l < 2; ++l) {
      EXPECT_EQ(a[l].features, b[l].features);
      EXPECT_EQ(a[l].boxOffset, b[l].boxOffset);
      EXPECT_EQ(a[l].rotation, b[l].rotation);
    }
  }
  EXPECT_EQ(reader.getTrainingCamera("cube")->K, kCamera.K);

  // Training again with the same camera appends; another camera replaces.
  trainer.parameter.num_templates = 3;
  ASSERT_EQ(trainer.trainModel(path, cube.model, kCamera, cube.edges), kTrained);
  EXPECT_EQ(trainer.getNumTemplates("cube"), 15u);
  EXPECT_EQ(fs::file_size(path), 73u + 4 + 2470u * 15);
  const CameraIntrinsics other = CameraIntrinsics::fromPinhole(640, 480, 520, 520, 320, 240);
  ASSERT_EQ(trainer.trainModel(path, cube.model, other, cube.edges), kTrained);
  EXPECT_EQ(trainer.getNumTemplates("cube"), 3u);
  EXPECT_EQ(trainer.getTrainingCamera("cube")->fx, 520.0f);
}

TEST_F(Training, FailedRunsChangeNothing) {
  const fs::path path = dir / "templates.dat";
  LinemodTrainer trainer(trainingParameter(2));
  ASSERT_EQ(trainer.trainModel(path, cube.model, kCamera, cube.edges), kTrained);
  const std::string saved = zebtest::readAll(path);
  const std::vector<TemplatePyramid> before = trainer.templates["cube"];

  zebtest::writeAll(dir / "file", "x");
  fs::create_directories(dir / "blocked.dat.part");
  zebtest::writeAll(dir / "blocked.dat", "old");
  TrainingModel missing = cube;
  missing.model.modelPath = dir / "none.obj";
  missing.model.mesh.reset();
  const struct {
    const char* what;
    std::function<void(LinemodParameter&)> change;
    fs::path savePath;
    const TrainingModel* model;
    std::int32_t code;
    const char* message;
  } cases[] = {
      {"small radii",
       [](LinemodParameter& p) {
         p.rendering_radii = {0.03f, 0.05f};
       },
       path, &cube, kCameraInsideModel,
       "Camera is at least partially inside the object with all given radii: the model reaches "
       "0.0866 m from its centre, the farthest view is 0.05 m away."},
      {"radii past the depths",
       [](LinemodParameter& p) {
         p.rendering_radii = {0.3f, 999.95f};
       },
       path, &cube, kNothingToTrain,
       "rendering_radii 0.3 to 999.95 m cannot be trained: the model reaches 0.0866 m from its "
       "centre, and training draws it between 0.01 and 1000 m from the camera, so rendering_radii "
       "can reach at most 999.9 m."},
      {"no views",
       [](LinemodParameter& p) {
         p.inplane_rotation_range = {0.1f, 0.1f, 0.1f};
       },
       path, &cube, kTooFewTemplates, "Too few templates: 0 of 0 views"},
      {"too many",
       [](LinemodParameter& p) {
         p.num_templates = 30, p.viewpoint_multiplier = 1, p.minmax_elevation = {-1.5f, 1.5f},
         p.inplane_rotation_range = {0, 0.1f, 1};
       },
       path, &cube, kTooFewTemplates, ""},
      {"no features", [](LinemodParameter& p) { p.num_features = 0; }, path, &cube, kNothingToTrain,
       "Nothing to train"},
      {"no templates", [](LinemodParameter& p) { p.num_templates = -1; }, path, &cube,
       kNothingToTrain, "Nothing to train"},
      {"no viewpoints", [](LinemodParameter& p) { p.viewpoint_multiplier = 0; }, path, &cube,
       kNothingToTrain, "Nothing to train"},
      {"missing mesh", [](LinemodParameter&) {}, path, &missing, kNothingToTrain,
       "has no vertices to train from"},
      {"folder is a file", [](LinemodParameter&) {}, dir / "file" / "templates.dat", &cube,
       kDatabaseNotWritten, "Failed to create directory"},
      {"temporary name taken", [](LinemodParameter&) {}, dir / "blocked.dat", &cube,
       kDatabaseNotWritten, "Cannot write the template database"},
      {"name is a folder", [](LinemodParameter&) {}, dir, &cube, kDatabaseNotWritten,
       "Cannot write the template database"},
  };
  for (const auto& c : cases) {
    trainer.parameter = trainingParameter(2);
    c.change(trainer.parameter);
    std::int32_t code = -1;
    std::string reason;
    const std::string log = zebtest::captureLog([&] {
      code = trainer.trainModel(c.savePath, c.model->model, kCamera, c.model->edges, &reason);
    });
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_THAT(reason, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(log, HasSubstr(reason)) << c.what;
    ASSERT_EQ(trainer.getNumTemplates("cube"), before.size()) << c.what;
    EXPECT_EQ(trainer.templates["cube"][0][0].features, before[0][0].features) << c.what;
  }
  EXPECT_EQ(zebtest::readAll(path), saved);
  EXPECT_EQ(zebtest::readAll(dir / "blocked.dat"), "old");
  EXPECT_EQ(trainer.trainModel(path, cube.model, kCamera, nullptr), kNothingToTrain);
}

// A small model close and a large one far, up to the farthest radius a
// model may take, train and load with their mesh in its slot (the loader
// checks every template's pose against it); a step past that radius
// training refuses.
TEST_F(Training, SmallModelsNearAndLargeOnesFarTrainAndLoad) {
  const struct {
    const char* what;
    std::string obj;  // millimetres
    Range<float> radii;
    std::size_t features;
    float spacing;  // metres
  } cases[] = {
      {"50 mm cube at 8 to 12 cm", zebtest::boxObj(50, 50, 50), {0.08f, 0.12f}, 64, 0.004f},
      {"8 x 2.5 x 3 m box at 20 to 30 m", zebtest::boxObj(8000, 2500, 3000), {20, 30}, 64, 0.05f},
      {"10 m cube at 35 to 40 m", zebtest::boxObj(10000, 10000, 10000), {35, 40}, 127, 0.05f},
      // 0 marks the farthest radius: 1000 m less the model's reach.
      {"200 m cube at the farthest radius", zebtest::boxObj(2e5f, 2e5f, 2e5f), {815, 0}, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zebtest::writeAll(dir / "model.obj", c.obj);
    EdgeModel::Settings settings;
    settings.sampleSpacing = c.spacing;
    TrainingModel m = trainingModel(dir / "model.obj", "model", settings);
    LinemodTrainer trainer(trainingParameter(4));
    trainer.parameter.num_features = c.features;
    trainer.parameter.rendering_radii = c.radii;
    std::string reason;
    if (c.radii.max == 0) {
      const MeshModel mesh(dir / "model.obj", "", false, m.model.scale);
      const float farthest = kTrainingDepths.max - mesh.maxDistanceToCentroid;
      trainer.parameter.rendering_radii.max = farthest - 0.01f;
      // A step past it the farthest view would cut the model.
      LinemodTrainer past = trainer;
      past.parameter.rendering_radii.max = farthest + 0.01f;
      EXPECT_EQ(past.trainModel(dir / "past.dat", m.model, kCamera, m.edges, &reason),
                kNothingToTrain);
      EXPECT_THAT(reason, HasSubstr("so rendering_radii can reach at most"));
    }
    ASSERT_EQ(trainer.trainModel(dir / "model.dat", m.model, kCamera, m.edges, &reason), kTrained)
        << reason;
    ASSERT_TRUE(m.model.mesh);
    LinemodTrainer reader{LinemodParameter{}};
    EXPECT_TRUE(reader.loadTemplates(m.model, dir, "model.dat", &reason)) << reason;
    EXPECT_EQ(reader.getNumTemplates("model"), 4u);
  }
}

// An allocation that fails inside training is its own failure, not "too few
// templates", and changes nothing.
// A 50 mm cube's views show fewer edge samples than the default
// num_features: training falls short and names the largest count that a
// quarter more of its views than needed reach; that count trains it. Each
// run on a fresh thread, so that both draw the same views.
TEST_F(Training, SmallModelIsToldWhichFeatureCountTrainsIt) {
  zebtest::writeAll(dir / "small.obj", zebtest::boxObj(50, 50, 50));
  const TrainingModel small = trainingModel(dir / "small.obj", "small");
  LinemodTrainer trainer(trainingParameter(20));
  auto train = [&](std::string& reason) {
    std::int32_t code = -1;
    std::thread([&] {
      zebtest::captureLog([&] {
        code = trainer.trainModel(dir / "small.dat", small.model, kCamera, small.edges, &reason);
      });
    }).join();
    return code;
  };
  std::string reason;
  ASSERT_EQ(train(reason), kTooFewTemplates);
  const std::size_t at = reason.find("num_features ");
  ASSERT_NE(at, std::string::npos) << reason;
  EXPECT_THAT(reason, HasSubstr("the edges are sampled every 4 mm"));
  const int count = std::stoi(reason.substr(at + 13));
  EXPECT_THAT(reason, HasSubstr("25 of the 40 views show " + std::to_string(count) +
                                " or more at both levels, 20 must"));
  EXPECT_GT(count, 16);
  EXPECT_LT(count, 127);
  trainer.parameter.num_features = static_cast<std::size_t>(count);
  EXPECT_EQ(train(reason), kTrained) << reason;
  EXPECT_EQ(trainer.getNumTemplates("small"), 20u);
}

TEST_F(Training, FailedAllocationIsATrainingFailure) {
  const fs::path path = dir / "templates.dat";
  LinemodTrainer trainer(trainingParameter(2));
  // On threads of their own: the sampling engine of this thread stays as the
  // other tests expect it.
  std::int32_t first = -1;
  std::thread([&] { first = trainer.trainModel(path, cube.model, kCamera, cube.edges); }).join();
  ASSERT_EQ(first, kTrained);
  const std::vector<TemplatePyramid> before = trainer.templates["cube"];
  // The class's snapshot copies the list, each pyramid and each feature
  // list; the next allocation is training's first (before any GL work).
  std::int64_t snapshot = 1;
  for (const TemplatePyramid& pyramid : before) snapshot += 1 + std::int64_t(pyramid.size());
  std::atomic<int> step{0};  // 1 thread logger made, 2 armed, 3 trained, 4 disarmed
  std::int32_t code = -1;
  std::thread training([&] {
    threadLogger("ZEBVision");  // made before allocations fail
    step = 1;
    while (step < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    code = trainer.trainModel(path, cube.model, kCamera, cube.edges);
    step = 3;
    while (step < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (step < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string log = zebtest::captureLog([&] {
    const zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads,
                                              snapshot);
    step = 2;
    while (step < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  step = 4;
  training.join();
  EXPECT_EQ(code, kTrainingFailed);
  EXPECT_THAT(log, HasSubstr("Training of cube failed"));
  ASSERT_EQ(trainer.getNumTemplates("cube"), before.size());
  EXPECT_EQ(trainer.templates["cube"][0][0].features, before[0][0].features);
}

TEST_F(Training, SameSeedOnFreshThreadsWritesIdenticalFiles) {
  std::array<std::string, 2> files;
  for (int run = 0; run < 2; ++run) {
    std::thread([&, run] {
      LinemodTrainer trainer(trainingParameter(4));
      const fs::path path = dir / ("run" + std::to_string(run) + ".dat");
      EXPECT_EQ(trainer.trainModel(path, cube.model, kCamera, cube.edges), kTrained);
      files[std::size_t(run)] = zebtest::readAll(path);
    }).join();
  }
  EXPECT_EQ(files[0].size(), 73u + 4 + 2470u * 4);
  EXPECT_EQ(files[0], files[1]);
}

TEST_F(Training, SpiderWithTemplateImages) {
  TrainingModel spider =
      trainingModel(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj", "spider");
  LinemodParameter p = trainingParameter(3);
  p.write_template_images_to_disk = true;
  LinemodTrainer trainer(p);
  ASSERT_EQ(
      trainer.trainModel(dir / "spider" / "templates.dat", spider.model, kCamera, spider.edges),
      kTrained);
  EXPECT_EQ(fs::file_size(dir / "spider" / "templates.dat"), 73u + 6 + 2470u * 3);
  int images = 0;
  for (const auto& entry : fs::directory_iterator(dir / "spider"))
    if (entry.path().filename().string().starts_with("template_radius_")) ++images;
  EXPECT_EQ(images, 3);
}

// The spider's features against its crease and silhouette edges as a CPU
// ray cast sees them. Every feature lies on such an edge; a few lie on a
// piece the ray cast finds hidden: sample points within about a pixel of an
// occluder's outline, which the occlusion tester's two-pixel points see past
// (its mesh depth is rasterised at pixel centres). Of 2540 features in ten
// runs, 23 to 37 missed, none by more than 3 px; the edge model drops
// surplus sharp samples at random, so runs differ.
TEST_F(Training, SpiderFeaturesOnVisibleEdges) {
  TrainingModel spider =
      trainingModel(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj", "spider");
  constexpr int kTemplates = 20;
  LinemodTrainer trainer(trainingParameter(kTemplates));
  ASSERT_EQ(trainer.trainModel(dir / "spider.dat", spider.model, kCamera, spider.edges), kTrained);
  int features = 0, missed = 0;
  float worst = 0.0f;
  for (std::int32_t id = 0; id < kTemplates; ++id) {
    const TemplatePyramid& pyramid = trainer.getTemplates("spider", id);
    ASSERT_FALSE(pyramid.empty());
    const auto seen = featureAgreement(pyramid[0], visibleEdgesAt(*spider.model.mesh, pyramid));
    const auto all = featureAgreement(
        pyramid[0], visibleEdgesAt(*spider.model.mesh, pyramid, {.occlusion = false}));
    for (std::size_t k = 0; k < seen.size(); ++k) {
      const Feature& f = pyramid[0].features[k];
      EXPECT_LE(all[k].distance, 1.0f) << id << ": " << f.x << "," << f.y;
      EXPECT_LE(all[k].binDistance, 1) << id << ": " << f.x << "," << f.y;
      ++features;
      if (seen[k].distance > 1.0f || seen[k].binDistance > 1) ++missed;
      worst = std::max(worst, seen[k].distance);
    }
  }
  EXPECT_EQ(features, kTemplates * 127);
  EXPECT_LE(missed, 55) << "of " << features;
  EXPECT_LE(worst, 4.5f);
}

TEST(TrainingChild, Run) {
  if (std::getenv("ZEB_TRAINING_CHILD") == nullptr) GTEST_SKIP() << "run by TrainingWithoutDisplay";
  const fs::path dir = std::getenv("ZEB_TRAINING_CHILD");
  TrainingModel cube = trainingModel(dir / "cube.obj", "cube");
  LinemodTrainer trainer(trainingParameter(2));
  EXPECT_EQ(trainer.trainModel(dir / "templates.dat", cube.model, kCamera, cube.edges),
            kOcclusionTesterFailed);
  EXPECT_EQ(trainer.getNumTemplates(), 0u);
  EXPECT_FALSE(fs::exists(dir / "templates.dat"));
}

TEST(TrainingWithoutDisplay, OcclusionTesterFails) {
  const fs::path dir = zebtest::freshTestDirectory("training_child_");
  zebtest::writeAll(dir / "cube.obj", zebtest::boxObj(100, 100, 100));
  zebtest::Process child =
      zebtest::startProcess({"/proc/self/exe", "--gtest_filter=TrainingChild.Run"}, dir / "out.txt",
                            false, {"ZEB_TRAINING_CHILD=" + dir.string()});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 0) << child.text() << child.errorText();
  EXPECT_THAT(child.text(), HasSubstr("[  PASSED  ] 1 test"));
}

TEST(TrainingProgressChild, Run) {
  if (std::getenv("ZEB_PROGRESS_CHILD") == nullptr) GTEST_SKIP() << "run by TrainingProgress";
  const fs::path dir = std::getenv("ZEB_PROGRESS_CHILD");
  TrainingModel cube = trainingModel(dir / "cube.obj", "cube");
  LinemodTrainer trainer(trainingParameter(150));
  std::int32_t code = -1;
  const std::string log = zebtest::captureLog(
      [&] { code = trainer.trainModel(dir / "templates.dat", cube.model, kCamera, cube.edges); });
  EXPECT_EQ(code, kTrained);
  // One message, after the 100th template; none at the end of the run.
  EXPECT_THAT(log, HasSubstr("Added template id: 100 (66.67%) of 150."));
  EXPECT_EQ(log.find("Added template id:"), log.rfind("Added template id:"));
}

// A run of over a hundred templates in its own process: at the end of such a
// run in the test's process, the leak checker's thread walk fails on Mesa's
// thread-local storage (no leak); leak checks are off in children.
TEST(TrainingProgress, MessageAfterEveryHundredTemplates) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs an X display";
  const fs::path dir = zebtest::freshTestDirectory("training_progress_");
  zebtest::writeAll(dir / "cube.obj", zebtest::boxObj(100, 100, 100));
  zebtest::Process child =
      zebtest::startProcess({"/proc/self/exe", "--gtest_filter=TrainingProgressChild.Run"},
                            dir / "out.txt", true, {"ZEB_PROGRESS_CHILD=" + dir.string()});
  ASSERT_GT(child.pid, 0);
  EXPECT_EQ(child.wait(std::chrono::seconds(100)), 0) << child.text() << child.errorText();
  EXPECT_THAT(child.text(), HasSubstr("[  PASSED  ] 1 test"));
}

}  // namespace
}  // namespace ZEBVision::Linemod
