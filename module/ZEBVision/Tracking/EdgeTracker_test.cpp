#include "ZEBVision/Tracking/EdgeTracker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <set>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "config/Logger.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "ZEBVision/Tracking/EdgeSupport.h"
#include "ZEBVision/Tracking/EdgeTrackerDebug.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/FailingAllocations.h"
#include "tests/support/KeyPresser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/MeshScene.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

using Vec3 = Eigen::Vector3f;

SE3<float> poseOf(float angle, const Vec3& axis, const Vec3& t) {
  return SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(angle, axis.normalized())), t);
}

// Rotation angle and translation distance between two poses.
template <typename T>
std::pair<double, double> poseError(const SE3<T>& a, const SE3<float>& b) {
  const SE3<float> af = a.template cast<float>();
  return {af.rotation.angularDistance(b.rotation), (af.translation - b.translation).norm()};
}

TEST(FilterUniqueParticles, DropsLaterNearEqualHypotheses) {
  using H = ParticleHypothesis<float>;
  auto at = [](std::int32_t index, float x, float angle = 0.0f) {
    ParticleState<float> p(SE3<float>(), Vector6<float>::Zero(), 1.0f);
    H h(p, index, Vec3::Zero(), Vec3::Zero(), 1u);
    h.currentPose = poseOf(angle, Vec3::UnitY(), Vec3(x, 0, 0.5f));
    return h;
  };
  struct Case {
    const char* name;
    std::vector<H> list;
    std::vector<std::int32_t> survivors;  // particle indices in list order
  };
  const Case cases[] = {
      {"three identical: the first stays", {at(0, 0), at(1, 0), at(2, 0)}, {0}},
      {"none near-equal: all in order", {at(0, 0), at(1, 0.01f), at(2, 0.02f)}, {0, 1, 2}},
      // Position 1 is dropped and takes the last survivor (position 3).
      {"dropped position takes the last",
       {at(0, 0), at(1, 0.0005f), at(2, 0.01f), at(3, 0.02f)},
       {0, 3, 2}},
      {"rotation apart", {at(0, 0, 0.0f), at(1, 0, 0.02f)}, {0, 1}},
      {"empty", {}, {}},
  };
  for (Case c : cases) {
    EdgeTracker<float>::filterUniqueParticles(c.list, 0.001f, 0.00872665f);
    std::vector<std::int32_t> indices;
    for (const H& h : c.list) indices.push_back(h.particleIndex);
    EXPECT_EQ(indices, c.survivors) << c.name;
  }
}

TEST(PosesNearEqual, InclusiveBoundsAndNaN) {
  const SE3<double> a(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 1));
  const auto near = [&](const SE3<double>& b) {
    return EdgeTracker<double>::posesNearEqual(a, b, 0.25, 0.1);
  };
  EXPECT_TRUE(near(SE3<double>(a.rotation, Eigen::Vector3d(0.25, 0, 1))));  // exactly the bound
  EXPECT_FALSE(near(SE3<double>(a.rotation, Eigen::Vector3d(0.2500001, 0, 1))));
  EXPECT_TRUE(near(SE3<double>(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.0999, Eigen::Vector3d::UnitX())), a.translation)));
  EXPECT_FALSE(near(SE3<double>(
      Eigen::Quaterniond(Eigen::AngleAxisd(0.1001, Eigen::Vector3d::UnitX())), a.translation)));
  // q and -q are one orientation.
  EXPECT_TRUE(near(SE3<double>(Eigen::Quaterniond(-1, 0, 0, 0), a.translation)));
  EXPECT_FALSE(near(SE3<double>(a.rotation, Eigen::Vector3d(std::nan(""), 0, 1))));
}

// A square prism 85 mm wide and 80 mm tall, its twelve rim edges sharp, seen
// 0.4 m away through the 640 x 480 test camera.
class EdgeTrackerTest : public zebtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    const std::filesystem::path folder = zebtest::freshTestDirectory("edge_tracker");
    const std::filesystem::path file = folder / "prism.obj";
    std::ofstream(file) << zebtest::cylinderObj(4, 0.06f, 0.08f);
    mesh = std::make_shared<MeshModel>(file, std::filesystem::path(), true, 1.0f);
    ASSERT_TRUE(mesh->loaded);
    edgeModel = std::make_shared<EdgeModel>(*mesh, EdgeModel::Settings{}, 3u);
    ASSERT_GT(edgeModel->numSharpEdges, 0);
  }

  template <typename T = float>
  std::unique_ptr<EdgeTracker<T>> makeTracker(
      const typename EdgeTracker<T>::Parameters& parameters = {}) {
    const Camera<RadTanModel<5, T>, T> camera(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
    return std::make_unique<EdgeTracker<T>>(camera, *mesh, edgeModel, parameters);
  }

  // The prism at `pose` over the background photograph, lightly noisy.
  std::shared_ptr<GrayImage> frameAt(const SE3<float>& pose) {
    if (!scene)
      scene = std::make_unique<zebtest::MeshScene>(
          *mesh, CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
          readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
    return std::make_shared<GrayImage>(scene->render(pose, 2.0, 17u));
  }

  const SE3<float> truePose = poseOf(0.7f, Vec3(1.0f, 0.6f, 0.2f), Vec3(0.01f, -0.02f, 0.4f));
  const SE3<float> startPose =
      truePose *
      poseOf(2.0f * float(M_PI) / 180.0f, Vec3(0.3f, -1.0f, 0.5f), Vec3(0.004f, -0.003f, 0.0f));
  std::shared_ptr<MeshModel> mesh;
  std::shared_ptr<EdgeModel> edgeModel;
  std::unique_ptr<zebtest::MeshScene> scene;
};

TEST_F(EdgeTrackerTest, ConstructionLogsTheSeeds) {
  struct Case {
    std::optional<std::uint32_t> resample, noise;
    const char* text;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt,
       "Edge tracker initialized with seed null for resampling and seed null for noise vectors."},
      {7u, 12u,
       "Edge tracker initialized with seed 7 for resampling and seed 12 for noise vectors."},
  };
  for (const Case& c : cases) {
    EdgeTracker<float>::Parameters parameters;
    parameters.resampleSeed = c.resample;
    parameters.noiseSeed = c.noise;
    std::unique_ptr<EdgeTracker<float>> tracker;
    const std::string text = zebtest::captureLog([&] { tracker = makeTracker(parameters); });
    EXPECT_NE(text.find(c.text), std::string::npos) << text;
    ASSERT_TRUE(tracker->getOcclusionTester());
    EXPECT_TRUE(tracker->getOcclusionTester()->isInitialized());
    EXPECT_EQ(tracker->getSharpSamplePoints().size(), [&] {
      std::size_t n = 0;
      for (std::int32_t e = 0; e < edgeModel->numSharpEdges; ++e)
        n += edgeModel->facePairs[std::size_t(e)].samplePoints.size();
      return n;
    }());
  }
}

TEST_F(EdgeTrackerTest, OcclusionTesterFollowsTheCallingThread) {
  auto tracker = makeTracker();
  const auto first = tracker->getOcclusionTester();
  std::string text = zebtest::captureLog([&] {
    EXPECT_TRUE(tracker->setOcclusionTester());
    EXPECT_TRUE(tracker->setOcclusionTester());
  });
  EXPECT_EQ(text, "");
  EXPECT_EQ(tracker->getOcclusionTester(), first);

  std::thread([&] {
    const std::string rebuilt =
        zebtest::captureLog([&] { EXPECT_TRUE(tracker->setOcclusionTester()); });
    EXPECT_NE(rebuilt.find("OcclusionTester is re-initialized"), std::string::npos) << rebuilt;
    const std::string again =
        zebtest::captureLog([&] { EXPECT_TRUE(tracker->setOcclusionTester()); });
    EXPECT_EQ(again, "");
  }).join();
  const auto second = tracker->getOcclusionTester();
  EXPECT_NE(second, first);
  EXPECT_TRUE(second->isInitialized());
  EXPECT_EQ(second->samplePoints(), first->samplePoints());
  EXPECT_EQ(second->indices(), first->indices());

  // Without a model there is nothing to rebind.
  const Camera<RadTanModel<5, float>, float> camera(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
  EdgeTracker<float> bare(camera, EdgeTracker<float>::Parameters{});
  text = zebtest::captureLog([&] { EXPECT_FALSE(bare.setOcclusionTester()); });
  EXPECT_NE(text.find("Occlusion tester not set"), std::string::npos) << text;
  std::unique_ptr<EdgeTracker<float>> noModel;
  text = zebtest::captureLog([&] {
    noModel = std::make_unique<EdgeTracker<float>>(camera, *mesh, nullptr,
                                                   EdgeTracker<float>::Parameters{});
  });
  EXPECT_NE(text.find("needs an edge model"), std::string::npos) << text;
  EXPECT_FALSE(noModel->getOcclusionTester());
}

TEST_F(EdgeTrackerTest, InitialStatesFillTheParticleSet) {
  auto tracker = makeTracker();
  std::vector<SE3<float>> states;
  for (int i = 0; i < 20; ++i)
    states.push_back(poseOf(0.01f * float(i), Vec3::UnitZ(), Vec3(0, 0, 0.4f)));
  std::string text = zebtest::captureLog([&] { tracker->setInitStates(states, {}); });
  EXPECT_NE(text.find("More init states given than number of particles available. Will only use "
                      "the first 16 states. "),
            std::string::npos)
      << text;
  ASSERT_EQ(tracker->getParticles().size(), 16u);
  EXPECT_EQ(tracker->getParticles()[15].pose.rotation.coeffs(), states[15].rotation.coeffs());

  const std::vector<SE3<float>> three(states.begin(), states.begin() + 3);
  tracker->setInitStates(three, {});
  const auto& particles = tracker->getParticles();
  ASSERT_EQ(particles.size(), 16u);
  for (std::size_t i = 0; i < particles.size(); ++i) {
    const SE3<float> expected = i < 3 ? three[i] : SE3<float>();
    EXPECT_EQ(particles[i].pose.rotation.coeffs(), expected.rotation.coeffs()) << i;
    EXPECT_EQ(particles[i].pose.translation, expected.translation) << i;
    EXPECT_EQ(particles[i].weight, i < 3 ? 1.0f : 0.0f) << i;
    EXPECT_EQ(particles[i].velocity, Vector6<float>::Zero());
  }
  EXPECT_EQ(tracker->getFrameIndex(), 0);

  // Best pose: the first of the largest weights.
  tracker->setInitStates(three, {0.2f, 0.7f, 0.7f});
  EXPECT_EQ(tracker->getBestPose().rotation.coeffs(), three[1].rotation.coeffs());
}

TEST_F(EdgeTrackerTest, ImageIsSmoothedIntoANewBufferOrKept) {
  auto tracker = makeTracker();
  auto image = std::make_shared<GrayImage>(64, 48);
  for (std::int32_t x = 32; x < 64; ++x)
    for (std::int32_t y = 0; y < 48; ++y) (*image)(x, y)[0] = 200;
  const GrayImage before = *image;

  tracker->setImage(image, 4, 1.0f);
  EXPECT_EQ(tracker->getImage().data(), image->data());

  tracker->setImage(image, 3, 1.0f);
  const GrayImage smoothed = tracker->getImage();
  EXPECT_NE(smoothed.data(), image->data());
  EXPECT_EQ(smoothed.width(), 64);
  EXPECT_EQ(smoothed.height(), 48);
  EXPECT_GT(smoothed(32, 20)[0], 0);
  EXPECT_LT(smoothed(32, 20)[0], 200);  // the step is blurred
  for (std::int32_t x = 0; x < 64; ++x) EXPECT_EQ((*image)(x, 20)[0], before(x, 20)[0]);

  const auto drawing = tracker->getDrawingImage();
  EXPECT_EQ((*drawing)(40, 10)[0], smoothed(40, 10)[0]);
  EXPECT_EQ((*drawing)(40, 10)[2], smoothed(40, 10)[0]);
}

TEST_F(EdgeTrackerTest, RefinePoseRefusesInputsItCannotUse) {
  using Parameters = EdgeTracker<float>::Parameters;
  struct Case {
    const char* name;
    std::function<void(Parameters&)> configure;
    bool setImage;
    bool emptyImage;
    bool setStates;
    const char* message;
  };
  const Case cases[] = {
      {"no image", [](Parameters&) {}, false, false, true, "has no image"},
      {"empty image", [](Parameters&) {}, true, true, true, "has no image"},
      {"no particles", [](Parameters&) {}, true, false, false, "holds 0 particles but needs 16"},
      {"batch 0", [](Parameters& p) { p.batchSize = 0; }, true, false, true,
       "batch size 0 is outside 1 to 16"},
      {"batch 17", [](Parameters& p) { p.batchSize = 17; }, true, false, true,
       "batch size 17 is outside 1 to 16"},
      {"no threads", [](Parameters& p) { p.numThreads = 0; }, true, false, true,
       "at least one thread"},
      {"grid divisor 0", [](Parameters& p) { p.pixelGridDivisor = 0; }, true, false, true,
       "leaves no cell"},
      {"grid divisor 481", [](Parameters& p) { p.pixelGridDivisor = 481; }, true, false, true,
       "leaves no cell"},
  };
  const auto frame = frameAt(truePose);
  for (const Case& c : cases) {
    Parameters parameters;
    c.configure(parameters);
    auto tracker = makeTracker(parameters);
    if (c.setImage)
      tracker->setImage(c.emptyImage ? std::make_shared<GrayImage>() : frame, 3, 1.0f);
    if (c.setStates) tracker->setInitStates({startPose}, {});
    const auto before = tracker->getParticles();
    bool ok = true;
    const std::string text = zebtest::captureLog([&] { ok = tracker->refinePose(); });
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(tracker->getFrameIndex(), 0) << c.name;
    ASSERT_EQ(tracker->getParticles().size(), before.size()) << c.name;
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(tracker->getParticles()[i].weight, before[i].weight) << c.name;
      EXPECT_EQ(tracker->getParticles()[i].pose.translation, before[i].pose.translation) << c.name;
    }
  }
}

TEST_F(EdgeTrackerTest, ZeroIterationsOnlySampleTheParticles) {
  EdgeTracker<float>::Parameters parameters;
  parameters.numIterations = 0;
  auto tracker = makeTracker(parameters);
  tracker->setImage(frameAt(truePose), 3, 1.0f);
  tracker->setInitStates({startPose}, {});
  EXPECT_FALSE(tracker->refinePose());
  EXPECT_EQ(tracker->getFrameIndex(), 1);
  for (const ParticleState<float>& p : tracker->getParticles()) {
    EXPECT_EQ(p.weight, std::numeric_limits<float>::epsilon());
    EXPECT_EQ(p.velocity, Vector6<float>::Zero());
    // Resampled from the only weighted state, then disturbed.
    EXPECT_LT(poseError(p.pose, startPose).second, 0.05);
  }
}

TEST_F(EdgeTrackerTest, RefinesAPerturbedStartOntoTheRenderedPose) {
  // Without hypothesis noise the refinement alone pulls the start (2 degrees
  // and 5 mm off) towards the pose: 0.2 to 0.9 degrees and 0.7 to 1.3 mm
  // measured, varying with the edge model's random sample points (the
  // sampling engine is seeded on a thread's first use only, so each test's
  // model differs with the tests run before it). With the CAD tracker's noise
  // (2 degrees per axis at this distance) the best particle lands within 3
  // degrees: counting inliers within 5 px cannot tell such poses of a small
  // box apart.
  struct Case {
    bool noise;
    double rotationBound, translationBound;
  };
  for (const Case c : {Case{false, 1.5, 0.002}, Case{true, 5.0, 0.006}}) {
    EdgeTracker<float>::Parameters parameters;
    if (!c.noise) parameters.rotationNoiseFactor = parameters.translationNoiseFactor = 0.0f;
    auto tracker = makeTracker(parameters);
    tracker->setImage(frameAt(truePose), 3, 1.0f);
    tracker->setInitStates({startPose}, {});
    ASSERT_TRUE(tracker->refinePose());
    EXPECT_EQ(tracker->getFrameIndex(), 1);
    const auto [rotation, translation] = poseError(tracker->getBestPose(), truePose);
    EXPECT_LT(rotation, c.rotationBound * M_PI / 180.0) << c.noise;
    EXPECT_LT(translation, c.translationBound) << c.noise;
    // A passing particle's weight is its score, far above the reset weight.
    float best = 0.0f;
    for (const ParticleState<float>& p : tracker->getParticles()) best = std::max(best, p.weight);
    EXPECT_GT(best, 20.0f);
  }
}

TEST_F(EdgeTrackerTest, FollowsAFastTargetFromItsSecondRefinedFrame) {
  // The prism crosses the image 45 px a frame (3 cm at 0.4 m), more than
  // twice its first search range. Started on its pose, the first frame after
  // the start is searched widened (as the CAD tracker does while a restart
  // has no velocity); from then on only the velocity of the refined frames
  // carries the particles that far.
  auto tracker = makeTracker();
  const auto at = [&](int k) {
    return SE3<float>(Eigen::Quaternionf::Identity(), Vec3(0.03f * float(k) - 0.08f, 0, 0)) *
           truePose;
  };
  tracker->setInitStates({at(0)}, {});
  for (int k = 0; k < 6; ++k) {
    if (k == 1) tracker->widenNextSearch(3.0f);
    tracker->setImage(frameAt(at(k)), 3, 1.0f);
    ASSERT_TRUE(tracker->refinePose()) << "frame " << k;
    const auto [rotation, translation] = poseError(tracker->getBestPose(), at(k));
    EXPECT_LT(rotation, 5.0 * M_PI / 180.0) << "frame " << k;
    EXPECT_LT(translation, 0.006) << "frame " << k;
  }
  // The best particle carries the frame's motion into the next prediction.
  const auto& particles = tracker->getParticles();
  const auto best =
      std::max_element(particles.begin(), particles.end(),
                       [](const auto& a, const auto& b) { return a.weight < b.weight; });
  EXPECT_NEAR(best->velocity.head<3>().norm(), 0.03f, 0.012f);  // two poses within 6 mm

  // Following one pose alone keeps its velocity and the frame count.
  const ParticleState<float> kept = *best;
  tracker->followOnly(kept.pose);
  EXPECT_EQ(tracker->getFrameIndex(), 6);
  for (const ParticleState<float>& p : tracker->getParticles()) {
    EXPECT_EQ(p.pose.translation, kept.pose.translation);
    EXPECT_EQ(p.velocity, kept.velocity);
    EXPECT_EQ(p.weight, 1.0f);
  }
  // Or with velocities given, which the particles take in turn.
  const Vector6<float> standing = Vector6<float>::Zero();
  tracker->followOnly(kept.pose, {kept.velocity, standing});
  EXPECT_EQ(tracker->getFrameIndex(), 6);
  for (std::size_t k = 0; k < tracker->getParticles().size(); ++k) {
    const ParticleState<float>& p = tracker->getParticles()[k];
    EXPECT_EQ(p.pose.translation, kept.pose.translation);
    EXPECT_EQ(p.velocity, k % 2 == 0 ? kept.velocity : standing) << k;
    EXPECT_EQ(p.weight, 1.0f);
  }
}

TEST_F(EdgeTrackerTest, NoiseFreeRefinementIsTheSameOnAnyNumberOfThreads) {
  // Identical hypotheses refine to one pose and the duplicate filter keeps
  // the first, so the workers' order cannot move the result.
  std::vector<SE3<float>> poses;
  for (const std::int32_t threads : {1, 4, 3, 4}) {
    EdgeTracker<float>::Parameters parameters;
    parameters.rotationNoiseFactor = parameters.translationNoiseFactor = 0.0f;
    parameters.numThreads = threads;
    auto tracker = makeTracker(parameters);
    tracker->setImage(frameAt(truePose), 3, 1.0f);
    tracker->setInitStates({startPose}, {});
    ASSERT_TRUE(tracker->refinePose()) << threads;
    poses.push_back(tracker->getBestPose());
  }
  for (const SE3<float>& pose : poses) {
    EXPECT_EQ(pose.rotation.coeffs(), poses[0].rotation.coeffs());
    EXPECT_EQ(pose.translation, poses[0].translation);
  }
}

// An allocation that fails on a worker of either refinement loop reaches the
// caller as std::bad_alloc (out of a worker thread it would end the
// process), and the tracker refines the next call as usual. The failing
// allocation moves from the first made in the loops to past the last.
TEST_F(EdgeTrackerTest, AFailedAllocationInItsLoopsReachesTheCaller) {
  EdgeTracker<float>::Parameters parameters;
  parameters.rotationNoiseFactor = parameters.translationNoiseFactor = 0.0f;
  parameters.numThreads = 4;
  int failures = 0;
  bool completed = false;
  for (std::int64_t grant = 0; !completed && grant < (1 << 24); grant = 2 * grant + 1) {
    auto tracker = makeTracker(parameters);
    tracker->setImage(frameAt(truePose), 3, 1.0f);
    tracker->setInitStates({startPose}, {});
    {
      zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::ParallelRegions,
                                          grant);
      try {
        tracker->refinePose();
        completed = true;
      } catch (const std::bad_alloc&) {
        ++failures;
      }
    }
    ASSERT_TRUE(tracker->refinePose()) << grant;
    const auto [rotation, translation] = poseError(tracker->getBestPose(), truePose);
    EXPECT_LT(rotation, 1.5 * M_PI / 180.0) << grant;
    EXPECT_LT(translation, 0.002) << grant;
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(failures, 4);
}

TEST_F(EdgeTrackerTest, OneIterationScoresEveryHypothesisOfEveryBatch) {
  // 20 particles in batches of 16 and 4, each batch with its own visibility
  // pass; with one iteration the duplicate filter never runs, so even 20
  // identical hypotheses are all refined and scored.
  EdgeTracker<float>::Parameters parameters;
  parameters.numParticles = 20;
  parameters.numIterations = 1;
  parameters.rotationNoiseFactor = parameters.translationNoiseFactor = 0.0f;
  auto tracker = makeTracker(parameters);
  tracker->setImage(frameAt(truePose), 3, 1.0f);
  tracker->setInitStates({startPose}, {});
  ASSERT_TRUE(tracker->refinePose());
  ASSERT_EQ(tracker->getParticles().size(), 20u);
  for (const ParticleState<float>& p : tracker->getParticles()) {
    EXPECT_GT(p.weight, 20.0f);
    EXPECT_LT(poseError(p.pose, truePose).first, poseError(startPose, truePose).first);
  }
}

TEST_F(EdgeTrackerTest, FloatAndDoubleRefineOneFrameAlike) {
  auto configure = [](auto& p) {
    p.rotationNoiseFactor = 0;
    p.translationNoiseFactor = 0;
    p.numThreads = 1;
  };
  EdgeTracker<float>::Parameters pf;
  EdgeTracker<double>::Parameters pd;
  configure(pf);
  configure(pd);
  auto trackerF = makeTracker<float>(pf);
  auto trackerD = makeTracker<double>(pd);
  const auto frame = frameAt(truePose);
  trackerF->setImage(frame, 3, 1.0f);
  trackerD->setImage(frame, 3, 1.0);
  trackerF->setInitStates({startPose}, {});
  trackerD->setInitStates({startPose.cast<double>()}, {});
  ASSERT_TRUE(trackerF->refinePose());
  ASSERT_TRUE(trackerD->refinePose());
  const auto [rotation, translation] = poseError(trackerD->getBestPose(), trackerF->getBestPose());
  EXPECT_LT(rotation, 1e-3);
  EXPECT_LT(translation, 1e-3);
}

TEST_F(EdgeTrackerTest, DebugReportsKeepTheirLayout) {
  // One thread: the workers' reports go to their own threads' loggers.
  EdgeTracker<float>::Parameters parameters;
  parameters.numThreads = 1;
  auto tracker = makeTracker(parameters);
  tracker->setImage(frameAt(truePose), 3, 1.0f);
  tracker->setInitStates({startPose}, {});
  const auto logger = threadLogger("ZEBVision");
  const auto level = logger->level();
  logger->set_level(spdlog::level::trace);
  const std::string text = zebtest::captureLog([&] { tracker->refinePose(); });
  logger->set_level(level);
  EXPECT_NE(text.find("Running refinement for particle 0 with previous pose: \n \n"),
            std::string::npos);
  EXPECT_NE(text.find("Total search range: "), std::string::npos);
  EXPECT_NE(text.find("  after 2  iterations (RMSE: "), std::string::npos);
  EXPECT_NE(text.find("numModelInliers "), std::string::npos);
}

// Debug files of one refinePose, by switch. One worker thread, so that the
// inlier warnings reach this thread's log: every hypothesis that reaches the
// inlier test (passing or warned) is a scored particle with four state images.
TEST_F(EdgeTrackerTest, DebugOutputWritesExactlyTheNamedFiles) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool write, window;
  };
  for (const Case c : {Case{"images", true, false}, Case{"window only", false, true},
                       Case{"both off", false, false}}) {
    const fs::path folder = zebtest::freshTestDirectory("edge_debug_files") / "debug" / "out";
    EdgeTracker<float>::Parameters parameters;
    parameters.numThreads = 1;
    parameters.numParticles = 6;  // two batches of 4
    parameters.batchSize = 4;
    parameters.writeDebugImages = c.write;
    parameters.showDebugWindow = c.window;
    parameters.debugOutputPath = folder;
    auto tracker = makeTracker(parameters);
    tracker->setImage(frameAt(truePose), 3, 1.0f);
    tracker->setInitStates({startPose}, {});

    // Expectations outside the captured output, so that they are seen.
    bool ok = false, waited = false, shown = false, closed = false;
    std::string text = zebtest::captureLog([&] {
      auto run = std::async(std::launch::async, [&] {
        tracker->setOcclusionTester();
        const bool result = tracker->refinePose();
        threadLogger("ZEBVision")->flush();
        return result;
      });
      if (c.window) {
        // The window waits for a key sent through the X server, then closes.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!shown && std::chrono::steady_clock::now() < limit &&
               run.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
          shown = OpenGL::GlContext::instance().isAnyWindowVisible();
        waited = run.wait_for(std::chrono::milliseconds(500)) == std::future_status::timeout;
        const zebtest::KeyPresser presser;
        closed = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      }
      ok = run.get();
    });
    if (c.window) {
      EXPECT_TRUE(waited && shown && closed) << waited << shown << closed;
    }
    EXPECT_TRUE(ok) << c.name;
    EXPECT_FALSE(OpenGL::GlContext::instance().isAnyWindowVisible()) << c.name;
    if (!c.write && !c.window) {
      EXPECT_FALSE(fs::exists(folder)) << c.name;
      continue;
    }

    // particle -> kinds, per iteration; state images per particle.
    std::map<int, std::map<int, std::set<std::string>>> iterations;
    std::map<int, std::set<std::string>> states;
    int overviews = 0, others = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      int frame = -1, particle = -1, iteration = -1;
      char kind[64] = {};
      if (std::sscanf(name.c_str(), "[CAD_TRACKING]frame_%3d_particle_%d_iter_%d_%63[a-z_].png",
                      &frame, &particle, &iteration, kind) == 4 &&
          frame == 0)
        iterations[iteration][particle].insert(kind);
      else if (std::sscanf(name.c_str(), "[CAD_TRACKING]frame_000_state_%63[a-z]_particle_%3d.png",
                           kind, &particle) == 2)
        states[particle].insert(kind);
      else if (name == "[CAD_TRACKING]frame_000_overview.png")
        ++overviews;
      else
        ++others;
    }
    EXPECT_EQ(others, 0) << c.name;
    const std::set<std::string> kinds{"active_edges", "active_sample_pts", "visible_sample_pts",
                                      "correspondences"};
    const std::set<std::string> stateKinds{"old", "predicted", "sampled", "refined"};
    if (c.write) {
      EXPECT_EQ(overviews, 1);
      EXPECT_EQ(
          readImageFile((folder / "[CAD_TRACKING]frame_000_overview.png").string(), false).size(),
          (ImageSize{3 * 640, 2 * 480}));
      ASSERT_EQ(iterations.size(), 2u);
      EXPECT_EQ(iterations[0].size(), 6u);  // every hypothesis of the first iteration
      for (const auto& [iteration, particles] : iterations)
        for (const auto& [particle, written] : particles) {
          EXPECT_EQ(written, kinds) << iteration << " " << particle;
          EXPECT_EQ(iterations[0].count(particle), 1u);
        }
    } else {
      EXPECT_EQ(overviews, 0);
      EXPECT_TRUE(iterations.empty());
    }
    int passed = 0;
    for (const ParticleState<float>& p : tracker->getParticles())
      passed += p.weight > std::numeric_limits<float>::epsilon() ? 1 : 0;
    std::size_t warned = 0;
    for (std::size_t at = text.find("Not enough inliers"); at != std::string::npos;
         at = text.find("Not enough inliers", at + 1))
      ++warned;
    EXPECT_GT(passed, 0);
    EXPECT_EQ(states.size(), std::size_t(passed) + warned) << c.name << "\n" << text;
    for (const auto& [particle, written] : states) {
      EXPECT_EQ(written, stateKinds) << particle;
      if (c.write) {
        EXPECT_EQ(iterations[1].count(particle), 1u) << particle;
      }
    }
  }
}

// A debug folder that cannot be made (a file stands in its way) is logged
// and skips the images; tracking goes on.
TEST_F(EdgeTrackerTest, DebugFolderFailureSkipsTheImagesOnly) {
  const std::filesystem::path blocker = zebtest::freshTestDirectory("edge_debug_blocked") / "file";
  std::ofstream(blocker) << "x";
  EdgeTracker<float>::Parameters parameters;
  parameters.writeDebugImages = true;
  parameters.debugOutputPath = blocker / "out";
  auto tracker = makeTracker(parameters);
  tracker->setImage(frameAt(truePose), 3, 1.0f);
  tracker->setInitStates({startPose}, {});
  bool ok = false;
  const std::string text = zebtest::captureLog([&] { ok = tracker->refinePose(); });
  EXPECT_TRUE(ok);
  EXPECT_NE(text.find("Cannot create the debug folder"), std::string::npos) << text;
  EXPECT_TRUE(std::filesystem::is_regular_file(blocker));
  EXPECT_EQ(tracker->getFrameIndex(), 1);
}

// Support against a background full of edges (gravel under the grey
// prism): the true pose stands out from the poses beside it; poses a few
// degrees or a centimetre off, or the prism placed over bare gravel, find
// edges too, but no more than their own neighbours do.
TEST_F(EdgeTrackerTest, EdgeSupportPeaksAtTheTruePoseOnly) {
  auto tracker = makeTracker();
  const CameraIntrinsics intrinsics = CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236);
  zebtest::MeshScene gravel(
      *mesh, intrinsics,
      readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/gravel.jpg", false));
  const GrayImage image = gravel.render(truePose, 2.0, 17u);
  const float degree = float(M_PI) / 180.0f;
  struct Case {
    const char* name;
    SE3<float> pose;
    bool peak;
  };
  const Case cases[] = {
      {"true pose", truePose, true},
      {"turned 8 degrees", truePose * poseOf(8.0f * degree, Vec3(0.3f, 1.0f, 0.2f), Vec3::Zero()),
       false},
      {"1 cm aside", SE3<float>(truePose.rotation, truePose.translation + Vec3(0.01f, 0, 0)),
       false},
      {"over bare gravel",
       SE3<float>(truePose.rotation, truePose.translation + Vec3(0.1f, 0.05f, 0)), false},
  };
  std::vector<SE3<float>> poses;
  for (const Case& c : cases) poses.push_back(c.pose);
  const std::vector<EdgeSupport> supports = edgeSupport(*tracker, image, poses);
  ASSERT_EQ(supports.size(), poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    const EdgeSupport& s = supports[i];
    std::printf("%s: %d points, %.3f on edges, %.3f beside it\n", cases[i].name, s.visiblePoints,
                double(s.atPose), double(s.nearby));
    EXPECT_GT(s.visiblePoints, 50) << cases[i].name;
    if (cases[i].peak) {
      // Measured: 0.72 on edges, 2.6 times the share beside it.
      EXPECT_GT(s.atPose, 0.55f) << cases[i].name;
      EXPECT_GT(s.contrast(), 1.7f) << cases[i].name;
    } else {
      // Measured: 0.90 to 0.95.
      EXPECT_LT(s.contrast(), 1.2f) << cases[i].name;
    }
  }
  // After a refinement each particle's view is what it was refined from (a
  // start pose near its own, not one of the particles seen from elsewhere),
  // and a view near its pose gives about the support that rendering the
  // pose does. Sample points lie on the surface, and those on an edge where
  // a face turns away flip between hidden and visible with a turn of a
  // degree: over 1,200 such pairs in 100 runs the view and the render
  // differed by up to 9 % of the visible points, 0.05 of the share on edges
  // and a fifth of the contrast. The bounds are half as much again.
  tracker->setInitStates({truePose * poseOf(2.0f * degree, Vec3(1, 0, 0), Vec3(0.003f, 0, 0)),
                          truePose * poseOf(120.0f * degree, Vec3(0.3f, 1.0f, 0.2f), Vec3::Zero())},
                         {});
  tracker->setImage(std::make_shared<GrayImage>(image), 3, 1.0f);
  tracker->refinePose();
  // On the refinement's workers the supports are the caller's alone.
  ASSERT_NE(tracker->getWorkers(), nullptr);
  const std::vector<EdgeSupport> onWorkers = edgeSupport(*tracker, image, poses);
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(onWorkers[i].visiblePoints, supports[i].visiblePoints) << cases[i].name;
    EXPECT_EQ(onWorkers[i].atPose, supports[i].atPose) << cases[i].name;
    EXPECT_EQ(onWorkers[i].nearby, supports[i].nearby) << cases[i].name;
    EXPECT_EQ(onWorkers[i].rotationSpreadDeg, supports[i].rotationSpreadDeg) << cases[i].name;
  }
  Vec3 centre = Vec3::Zero();
  for (const Vec3& p : tracker->getSharpSamplePoints()) centre += p;
  centre /= float(tracker->getSharpSamplePoints().size());
  int viewed = 0, near = 0;
  for (std::size_t i = 0; i < tracker->getParticles().size(); ++i) {
    const ParticleView& view = tracker->lastViewOf(i);
    if (view.visibility.empty()) continue;
    ++viewed;
    const SE3<float>& refined = tracker->getParticles()[i].pose;
    EXPECT_TRUE(EdgeTracker<float>::posesNearEqual(view.pose, refined, 0.05f, 30.0f * degree)) << i;
    if (!viewReaches(view.pose, refined, centre, 600.0f)) continue;
    ++near;
    const EdgeSupport rendered = edgeSupport(*tracker, image, {refined})[0];
    const EdgeSupport fromView = edgeSupport(*tracker, image, {refined}, {&view})[0];
    EXPECT_NEAR(fromView.visiblePoints, rendered.visiblePoints, 0.14 * rendered.visiblePoints) << i;
    EXPECT_NEAR(fromView.atPose, rendered.atPose, 0.075f) << i;
    EXPECT_NEAR(fromView.contrast(), rendered.contrast(), 0.3f * rendered.contrast()) << i;
  }
  EXPECT_GE(viewed, 2);
  EXPECT_GE(near, 1);

  // Nothing to measure against: all zero.
  for (const GrayImage& bad : {GrayImage(), GrayImage(320, 240)}) {
    const std::vector<EdgeSupport> none = edgeSupport(*tracker, bad, poses);
    ASSERT_EQ(none.size(), poses.size());
    EXPECT_EQ(none[0].visiblePoints, 0);
    EXPECT_EQ(none[0].atPose, 0.0f);
  }
}

// The poses beside a pose: the model's centre moved the given pixels across
// the image each way, or turned about itself (staying where it is).
TEST(NearbyPoses, ShiftAndTurnAboutTheCentre) {
  const Vec3 centre(0.01f, 0.02f, 0.03f);
  const SE3<float> pose = poseOf(0.5f, Vec3(1.0f, 0.2f, 0.1f), Vec3(0.02f, -0.01f, 0.5f));
  const auto pixel = [&](const SE3<float>& p) {
    const Vec3 c = p.rotation * centre + p.translation;
    return Eigen::Vector2f(600.0f * c.x() / c.z(), 600.0f * c.y() / c.z());
  };
  const std::vector<SE3<float>> nearby = nearbyPoses(pose, centre, 600.0f, 6.0f, 0.1f);
  ASSERT_EQ(nearby.size(), 7u);
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_NEAR((pixel(nearby[i]) - pixel(pose)).norm(), 6.0f, 1e-3f) << i;
  for (std::size_t i = 4; i < 7; ++i) {
    EXPECT_NEAR((pixel(nearby[i]) - pixel(pose)).norm(), 0.0f, 1e-3f) << i;
    EXPECT_NEAR(nearby[i].rotation.angularDistance(pose.rotation), 0.1f, 1e-4f) << i;
  }
}

}  // namespace
}  // namespace ZEBVision
