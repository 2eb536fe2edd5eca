#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"

#include <GLFW/glfw3.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Tracking/DetectionConstraint.h"
#include "targets/TrackableData.h"
#include "tests/support/DisplayTest.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/MeshScene.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

using ZEBVision::SE3;
using Vec3 = Eigen::Vector3f;

SE3<float> poseOf(float degrees, const Vec3& axis, const Vec3& t) {
  return SE3<float>(
      Eigen::Quaternionf(Eigen::AngleAxisf(degrees * float(M_PI) / 180.0f, axis.normalized())), t);
}

double degreesBetween(const SE3<float>& a, const SE3<float>& b) {
  return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI;
}

TaggedId frame(std::int64_t value) { return TaggedId{value, 255}; }

CADCandidate candidateAt(const SE3<float>& pose, double score) {
  CADCandidate c;
  c.pose = pose.cast<double>();
  c.score = score;
  c.box = {1, 2, 3, 4};
  return c;
}

// Which poses count as the hypothesis of the frame before verified again:
// within a few degrees, pixels across the image and per cent of the
// distance, whatever the order; a turned twin or a depth slip is not.
TEST(SameHypothesis, NearInTurnShiftAndDepth) {
  const SE3<float> before = poseOf(30.0f, Vec3(1.0f, 0.5f, 0.0f), Vec3(0.02f, -0.01f, 0.4f));
  const auto shifted = [&](float px, float depth) {
    const float z = before.translation.z() * (1.0f + depth);
    return SE3<float>(before.rotation,
                      Vec3(before.translation.x() * (1.0f + depth) + px * z / 600.0f,
                           before.translation.y() * (1.0f + depth), z));
  };
  const struct {
    const char* what;
    SE3<float> pose;
    bool same;
  } cases[] = {
      {"itself", before, true},
      {"turned 5 degrees", before * poseOf(5.0f, Vec3(0.0f, 0.0f, 1.0f), Vec3::Zero()), true},
      {"turned 8 degrees", before * poseOf(8.0f, Vec3(1.0f, 0.0f, 0.0f), Vec3::Zero()), false},
      {"turned 12 degrees", before * poseOf(12.0f, Vec3(0.0f, 1.0f, 0.0f), Vec3::Zero()), false},
      {"8 px across", shifted(8.0f, 0.0f), true},
      {"14 px across", shifted(14.0f, 0.0f), false},
      {"3 % nearer", shifted(0.0f, -0.03f), true},
      {"6 % farther", shifted(0.0f, 0.06f), false},
      {"behind the camera", SE3<float>(before.rotation, -before.translation), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameHypothesis(c.pose, before, 600.0f), c.same) << c.what;
    EXPECT_EQ(sameHypothesis(before, c.pose, 600.0f), c.same) << c.what;
  }
}

// How far a held pose may turn in one frame and be reported at once: the
// more loosely its support pins the turn, the less.
TEST(TurnWithinPin, LooserPinsAllowSmallerTurns) {
  const auto support = [](float spreadDeg, float contrast) {
    ZEBVision::EdgeSupport s;
    s.visiblePoints = 200;
    s.nearby = 0.4f;
    s.atPose = 0.4f * contrast;
    s.rotationSpreadDeg = spreadDeg;
    return s;
  };
  const struct {
    const char* what;
    float turnDegrees;
    ZEBVision::EdgeSupport support;
    bool within;
  } cases[] = {
      {"firm pin, fast turn", 10.0f, support(0.15f, 1.6f), true},
      {"loose pin, usual step", 2.0f, support(0.55f, 1.35f), true},
      {"loose pin, flip to a twin", 7.0f, support(0.55f, 1.35f), false},
      {"the same turn with a clearer peak", 7.0f, support(0.55f, 2.6f), true},
      {"no support", 1.0f, ZEBVision::EdgeSupport{}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(turnWithinPin(c.turnDegrees, c.support), c.within) << c.what;
}

// A restart's particles from a detection's candidates: every candidate
// handed over starts one (the best also nearer), and never more states than
// particles (the edge tracker would drop the rest and say so).
TEST(RestartStates, EveryHandedOverCandidateStartsAParticle) {
  const std::size_t particles =
      static_cast<std::size_t>(CADTrackerImpl::EdgeTrackerType::Parameters{}.numParticles);
  const auto seedsOf = [](std::size_t count) {
    TargetCandidates seeds;
    for (std::size_t i = 0; i < count; ++i) {
      seeds.poses.push_back(poseOf(20.0f * float(i), Vec3(0.0f, 1.0f, 0.0f), Vec3(0, 0, 1.0f)));
      seeds.scores.push_back(90.0f - float(i));
    }
    return seeds;
  };
  const std::size_t varied = kDepthVariedCandidates * kCandidateDepthFactors.size();
  const struct {
    const char* what;
    std::size_t candidates;
    std::size_t states;
  } cases[] = {
      {"one", 1, kCandidateDepthFactors.size()},
      {"as many as are varied", kDepthVariedCandidates, varied},
      {"as many as a detection hands over", kMaxCADCandidates, particles},
      {"more than fit", 2 * kMaxCADCandidates, particles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TargetCandidates seeds = seedsOf(c.candidates);
    std::vector<SE3<float>> poses;
    std::vector<float> scores;
    restartStates(seeds, particles, poses, scores);
    ASSERT_EQ(poses.size(), c.states);
    ASSERT_EQ(scores.size(), c.states);
    // The best candidates at each depth, in turn, then the others as they are.
    std::size_t k = 0;
    for (std::size_t i = 0; i < c.candidates && k < c.states; ++i) {
      const std::size_t depths = i < kDepthVariedCandidates ? kCandidateDepthFactors.size() : 1;
      for (std::size_t d = 0; d < depths && k < c.states; ++d, ++k) {
        EXPECT_EQ(poses[k].rotation.coeffs(), seeds.poses[i].rotation.coeffs()) << k;
        EXPECT_FLOAT_EQ(poses[k].translation.z(), kCandidateDepthFactors[d]) << k;
        EXPECT_EQ(scores[k], seeds.scores[i]) << k;
      }
    }
  }
  // Every candidate a detection hands over fits.
  EXPECT_EQ(varied + kMaxCADCandidates - kDepthVariedCandidates, particles);
}

// A square prism 85 mm wide and 80 mm tall (its model file in metres) seen
// 0.4 m away through a 640 x 480 camera, over a photograph; the test's own
// GL context is current throughout, as a host's would be.
class CADTrackerImplTest : public zebtest::DisplayTest {
 protected:
  void SetUp() override {
    DisplayTest::SetUp();
    if (IsSkipped()) return;
    const std::filesystem::path folder = zebtest::freshTestDirectory("cad_tracker");
    modelFile = folder / "prism.obj";
    std::ofstream(modelFile) << zebtest::cylinderObj(4, 0.06f, 0.08f);
    mesh = std::make_shared<ZEBVision::MeshModel>(modelFile, std::filesystem::path(), true, 1.0f);
    ASSERT_TRUE(mesh->loaded);
    host = ZEBVision::OpenGL::GlContext::instance().createWindow(32, 32, "cad tracker host",
                                                                 nullptr, false, {});
    ASSERT_NE(host, nullptr);
    glfwMakeContextCurrent(host);
  }
  void TearDown() override {
    if (host != nullptr) {
      glfwMakeContextCurrent(nullptr);
      ZEBVision::OpenGL::GlContext::instance().destroyWindow("cad tracker host");
    }
  }

  std::shared_ptr<CADTargetTrackableData> target(const std::string& name, bool objectModel = true,
                                                 bool edgeModel = true) const {
    auto data = std::make_shared<CADTargetTrackableData>();
    data->name = name;
    if (objectModel) {
      auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
      model->modelPath = modelFile;
      model->name = name;
      model->scale = 1.0f;
      data->model = model;
    }
    if (edgeModel)
      data->edgeModel =
          std::make_shared<ZEBVision::EdgeModel>(*mesh, ZEBVision::EdgeModel::Settings{}, 3u);
    return data;
  }

  std::unique_ptr<CADTrackerImpl> makeTracker() const {
    auto tracker = std::make_unique<CADTrackerImpl>(camera);
    tracker->initialize();
    return tracker;
  }

  ZEBVision::GrayImage frameAt(const SE3<float>& pose) {
    if (!scene)
      scene = std::make_unique<zebtest::MeshScene>(
          *mesh, ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
          ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
    ZEBVision::GrayImage image = scene->render(pose, 2.0, 17u);
    glfwMakeContextCurrent(host);  // the scene renderer is test support, not the tracker
    return image;
  }

  std::shared_ptr<CameraModel> camera =
      std::make_shared<CameraModel>(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0);
  std::filesystem::path modelFile;
  std::shared_ptr<ZEBVision::MeshModel> mesh;
  std::unique_ptr<zebtest::MeshScene> scene;
  GLFWwindow* host = nullptr;
  const SE3<float> truePose = poseOf(40.0f, Vec3(1.0f, 0.6f, 0.2f), Vec3(0.01f, -0.02f, 0.4f));
  const SE3<float> startPose =
      truePose * poseOf(2.0f, Vec3(0.3f, -1.0f, 0.5f), Vec3(0.004f, -0.003f, 0.0f));
  const SE3<float> wrongPose = poseOf(-30.0f, Vec3(0.2f, 1.0f, 0.0f), Vec3(0.09f, 0.05f, 0.5f));
};

TEST_F(CADTrackerImplTest, AddsOnlyTargetsItCanTrack) {
  auto tracker = makeTracker();
  EXPECT_EQ(glfwGetCurrentContext(), host);
  struct Case {
    const char* name;
    std::shared_ptr<CADTargetTrackableData> data;
    bool added;
  };
  const Case cases[] = {
      {"no data", nullptr, false},
      {"no object model", target("noModel", false, true), false},
      {"no edge model", target("noEdges", true, false), false},
      {"complete", target("prism"), true},
      {"added twice", target("prism"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracker->addTarget(c.data), c.added) << c.name;
    EXPECT_EQ(glfwGetCurrentContext(), host) << c.name;
  }
  for (const char* refused : {"noModel", "noEdges"}) {
    EXPECT_EQ(tracker->findTracker(refused), nullptr);
    EXPECT_EQ(tracker->findCandidates(refused), nullptr);
    EXPECT_EQ(tracker->findState(refused), nullptr);
  }
  const auto edgeTracker = tracker->findTracker("prism");
  ASSERT_NE(edgeTracker, nullptr);
  EXPECT_TRUE(edgeTracker->getOcclusionTester()->isInitialized());
  const TargetTrackingState* state = tracker->findState("prism");
  ASSERT_NE(state, nullptr);
  EXPECT_TRUE(state->frameId.isNone());
  EXPECT_FALSE(state->tracked);
  EXPECT_EQ(state->pose.rotation.coeffs(), Eigen::Quaternionf::Identity().coeffs());

  // The shared constraints have no member, so they pass any pose.
  const auto& parameters = tracker->edgeTrackerParameters();
  ASSERT_NE(parameters.constraints, nullptr);
  EXPECT_TRUE(parameters.constraints->check(wrongPose, {}));
  EXPECT_EQ(edgeTracker->getParameters().constraints, parameters.constraints);
  EXPECT_EQ(parameters.debugOutputPath.filename(), "EdgeTrackerDebugOutput");
  EXPECT_FALSE(parameters.writeDebugImages || parameters.showDebugWindow);
  EXPECT_EQ(parameters.numParticles, 16);
  EXPECT_EQ(parameters.numIterations, 2);
  // The refinement runs on every core, at least the edge tracker's four and
  // at most one thread per hypothesis of a batch.
  const auto cores = static_cast<std::int32_t>(std::thread::hardware_concurrency());
  EXPECT_EQ(parameters.numThreads, std::clamp(cores, 4, parameters.batchSize));
}

TEST_F(CADTrackerImplTest, CandidatesReplaceTheStoredOnes) {
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  tracker->setTargetPose("never added", frame(3), {candidateAt(truePose, 0.5)});
  EXPECT_EQ(tracker->findCandidates("never added"), nullptr);

  tracker->setTargetPose(
      "prism", frame(3),
      {candidateAt(truePose, 0.9), candidateAt(startPose, 0.5), candidateAt(wrongPose, 0.25)});
  tracker->setTargetPose("prism", frame(4), {candidateAt(wrongPose, 0.75)});
  const TargetCandidates* stored = tracker->findCandidates("prism");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->frameId, frame(4));
  ASSERT_EQ(stored->poses.size(), 1u);
  ASSERT_EQ(stored->scores.size(), 1u);
  ASSERT_EQ(stored->boxes.size(), 1u);
  EXPECT_TRUE(stored->poses[0].translation.isApprox(wrongPose.translation));
  EXPECT_LT(degreesBetween(stored->poses[0], wrongPose), 1e-3);
  EXPECT_EQ(stored->scores[0], 0.75f);
  EXPECT_EQ(stored->boxes[0], (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  EXPECT_NE(stored->objectModel, nullptr);
}

// One target through the cases of a tracking life, frame by frame.
TEST_F(CADTrackerImplTest, TracksFromCandidatesAndKeepsTheLastVerifiedPose) {
  constexpr double kMaxDegrees = 3.6;
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  const ZEBVision::GrayImage image = frameAt(truePose);
  const std::unordered_map<std::string, bool> names{{"prism", true}, {"ghost", true}};
  const auto state = [&] { return *tracker->findState("prism"); };

  // No candidates to start from: recorded, not refined.
  tracker->track(image, frame(1), names);
  EXPECT_EQ(state().frameId, frame(1));
  EXPECT_FALSE(state().tracked);
  EXPECT_EQ(edgeTracker->getFrameIndex(), 0);
  EXPECT_EQ(tracker->findState("ghost"), nullptr);

  // Scores are the particles' weights: all particles start from the one
  // weighted candidate.
  tracker->setTargetPose("prism", frame(2),
                         {candidateAt(startPose, 0.0), candidateAt(wrongPose, 1.0)});
  tracker->track(image, frame(2), names);
  EXPECT_EQ(state().frameId, frame(2));
  EXPECT_FALSE(state().tracked);
  EXPECT_EQ(edgeTracker->getFrameIndex(), 1);

  // Verified on the frame of the restart, reported once the next frame
  // verifies it too; the particles carry over and new candidates are
  // ignored from then on.
  tracker->setTargetPose("prism", frame(3),
                         {candidateAt(wrongPose, 0.0), candidateAt(startPose, 1.0)});
  tracker->track(image, frame(3), names);
  EXPECT_FALSE(state().tracked);
  ASSERT_TRUE(state().confirming);
  EXPECT_EQ(state().frameId, frame(3));
  EXPECT_EQ(edgeTracker->getFrameIndex(), 1);  // restarted from the candidates
  tracker->setTargetPose("prism", frame(4), {candidateAt(wrongPose, 1.0)});
  tracker->track(image, frame(4), names);
  ASSERT_TRUE(state().tracked);
  EXPECT_FALSE(state().confirming);
  EXPECT_EQ(state().frameId, frame(4));
  EXPECT_EQ(edgeTracker->getFrameIndex(), 2);
  // The edge tracker draws new seeds in every run. From the start candidate
  // (2 degrees and 5 mm off), 520 runs ended with rotation errors of median
  // 2.6 and at worst 3.2 degrees, translation errors of at most 3.3 mm; the
  // bounds sit above those and far below the wrong candidate (30 degrees off).
  EXPECT_LT(degreesBetween(state().pose, truePose), kMaxDegrees);
  EXPECT_LT((state().pose.translation - truePose.translation).norm(), 0.0045);
  EXPECT_EQ(state().pose.rotation.coeffs(), edgeTracker->getBestPose().rotation.coeffs());
  EXPECT_EQ(glfwGetCurrentContext(), host);

  tracker->setTargetPose("prism", frame(5), {candidateAt(wrongPose, 1.0)});
  tracker->track(image, frame(5), names);
  ASSERT_TRUE(state().tracked);
  EXPECT_EQ(edgeTracker->getFrameIndex(), 3);
  const SE3<float> lastPose = state().pose;
  EXPECT_LT(degreesBetween(lastPose, truePose), kMaxDegrees);

  // Frames the camera did not make, and a frame without the object: not
  // tracked, the last verified pose kept.
  tracker->setTargetPose("prism", frame(6), {candidateAt(startPose, 1.0)});
  ZEBVision::GrayImage blank(640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) blank(x, y)[0] = 128;
  struct Case {
    const char* name;
    ZEBVision::GrayImage image;
    bool refined;
  };
  const Case cases[] = {
      {"smaller frame", ZEBVision::GrayImage(320, 240), false},
      {"wider frame", ZEBVision::GrayImage(641, 480), false},
      {"empty frame", ZEBVision::GrayImage(), false},
      {"nothing to see", blank, true},
  };
  std::int64_t id = 6;
  for (const Case& c : cases) {
    const std::int32_t refinements = edgeTracker->getFrameIndex();
    tracker->track(c.image, frame(id), names);
    EXPECT_EQ(state().frameId, frame(id)) << c.name;
    EXPECT_FALSE(state().tracked) << c.name;
    EXPECT_EQ(state().pose.translation, lastPose.translation) << c.name;
    EXPECT_EQ(state().pose.rotation.coeffs(), lastPose.rotation.coeffs()) << c.name;
    // A restart sets the frame index back to 0 before refining once.
    EXPECT_EQ(edgeTracker->getFrameIndex(), c.refined ? 1 : refinements) << c.name;
    ++id;
  }
  EXPECT_EQ(glfwGetCurrentContext(), host);
}

// A detection made on frame 0 that lands on frame 4 of a fast motion (the
// prism 10 px and 2 degrees further on every frame): followed over the
// stored frames 0 to 3, the target is tracked on frame 4 where it is now;
// restarted there from the detection's pose, it would be searched for 40 px
// away. Frames before the candidates' frame are passed over, and a target
// tracked already is not carried.
TEST_F(CADTrackerImplTest, LateCandidatesAreCarriedOverTheStoredFrames) {
  constexpr double kMaxDegrees = 3.6;
  const auto poseAt = [&](int k) {
    return SE3<float>(
        truePose.rotation * Eigen::Quaternionf(Eigen::AngleAxisf(
                                float(k) * 2.0f * float(M_PI) / 180.0f, Vec3::UnitY())),
        truePose.translation + Vec3(0.007f * float(k), 0.0f, 0.0f));
  };
  std::vector<PastFrame<ZEBVision::GrayImage>> stored;
  for (int k = -1; k < 4; ++k) stored.push_back({frame(10 + k), frameAt(poseAt(k))});
  const ZEBVision::GrayImage now = frameAt(poseAt(4));

  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  const SE3<float> detected = poseAt(0) * (truePose.inverse() * startPose);
  tracker->setTargetPose("prism", frame(10), {candidateAt(detected, 1.0)});
  tracker->catchUp("prism", stored);
  const TargetTrackingState* state = tracker->findState("prism");
  ASSERT_TRUE(state->tracked);
  EXPECT_EQ(state->frameId, frame(13));
  EXPECT_EQ(edgeTracker->getFrameIndex(), 4);  // frames 10 to 13, not 9
  EXPECT_EQ(tracker->findCandidates("prism")->frameId, frame(13));
  tracker->track(now, frame(14), {{"prism", true}});
  ASSERT_TRUE(state->tracked);
  EXPECT_LT(degreesBetween(state->pose, poseAt(4)), kMaxDegrees);
  EXPECT_LT((state->pose.translation - poseAt(4).translation).norm(), 0.0045);
  EXPECT_EQ(glfwGetCurrentContext(), host);

  // Tracked: nothing to carry.
  tracker->setTargetPose("prism", frame(12), {candidateAt(wrongPose, 1.0)});
  tracker->catchUp("prism", stored);
  EXPECT_EQ(edgeTracker->getFrameIndex(), 5);
  EXPECT_EQ(state->frameId, frame(14));
}

// Detections land one after another while the tracker confirms a pose it
// verified on the newest stored frame: one made on that frame or before it
// leaves the pose to be confirmed on the next frame; carried over the stored
// frames from its (here wrong) pose, it would restart the target there.
TEST_F(CADTrackerImplTest, LateCandidatesLeaveAPoseToConfirm) {
  constexpr double kMaxDegrees = 3.6;
  const ZEBVision::GrayImage image = frameAt(truePose);
  const std::vector<PastFrame<ZEBVision::GrayImage>> stored{{frame(2), image}, {frame(3), image}};
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  tracker->setTargetPose("prism", frame(3), {candidateAt(startPose, 1.0)});
  tracker->track(image, frame(3), {{"prism", true}});
  const TargetTrackingState* state = tracker->findState("prism");
  ASSERT_TRUE(state->confirming);
  const SE3<float> toConfirm = state->confirmPose;
  for (const std::int64_t made : {2, 3}) {
    tracker->setTargetPose("prism", frame(made), {candidateAt(wrongPose, 1.0)});
    tracker->catchUp("prism", stored);
    EXPECT_TRUE(state->confirming) << "made on frame " << made;
    EXPECT_EQ(state->frameId, frame(3)) << "made on frame " << made;
    EXPECT_EQ(state->confirmPose.translation, toConfirm.translation) << "made on frame " << made;
    EXPECT_EQ(edgeTracker->getFrameIndex(), 1) << "made on frame " << made;
  }
  tracker->track(image, frame(4), {{"prism", true}});
  ASSERT_TRUE(state->tracked);
  EXPECT_LT(degreesBetween(state->pose, truePose), kMaxDegrees);
  EXPECT_EQ(glfwGetCurrentContext(), host);
}

// A tracked target that jumps 60 px sideways (a turn the velocity did not
// foresee), on the next frame or after a frame without it: the held search
// (about 18 px) misses it; searched for about its last verified pose, it is
// found, followed onto the next frame without a detection and reported
// there. A target lost for good is followed for kLostSearchFrames frames.
TEST_F(CADTrackerImplTest, LostTargetIsSearchedForAboutItsLastReport) {
  constexpr double kMaxDegrees = 3.6;
  const SE3<float> jumped(truePose.rotation, truePose.translation + Vec3(0.04f, 0.0f, 0.0f));
  const ZEBVision::GrayImage here = frameAt(truePose), there = frameAt(jumped);
  ZEBVision::GrayImage blank(640, 480);
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) blank(x, y)[0] = 128;
  const std::unordered_map<std::string, bool> names{{"prism", false}};
  for (const int gap : {0, 1}) {
    SCOPED_TRACE(gap);
    auto tracker = makeTracker();
    ASSERT_TRUE(tracker->addTarget(target("prism")));
    const auto state = [&] { return *tracker->findState("prism"); };
    tracker->setTargetPose("prism", frame(1), {candidateAt(startPose, 1.0)});
    tracker->track(here, frame(1), names);
    tracker->track(here, frame(2), names);
    ASSERT_TRUE(state().tracked);
    std::int64_t id = 3;
    for (int k = 0; k < gap; ++k, ++id) {
      tracker->track(blank, frame(id), names);
      EXPECT_FALSE(state().tracked || state().confirming);
      EXPECT_TRUE(tracker->followsOnItsOwn("prism", frame(id + 1)));
    }
    tracker->track(there, frame(id), names);
    EXPECT_FALSE(state().tracked);
    ASSERT_TRUE(state().confirming);
    EXPECT_TRUE(tracker->followsOnItsOwn("prism", frame(id + 1)));
    tracker->track(there, frame(++id), names);
    ASSERT_TRUE(state().tracked);
    EXPECT_LT(degreesBetween(state().pose, jumped), kMaxDegrees);
    EXPECT_LT((state().pose.translation - jumped.translation).norm(), 0.0045);
    EXPECT_EQ(glfwGetCurrentContext(), host);

    // Gone: followed on its own for kLostSearchFrames frames after the last
    // report, never reported there.
    const std::int64_t reported = id;
    for (++id; id <= reported + CADTrackerImpl::kLostSearchFrames; ++id) {
      tracker->track(blank, frame(id), names);
      EXPECT_FALSE(state().tracked || state().confirming);
      EXPECT_EQ(tracker->followsOnItsOwn("prism", frame(id + 1)),
                id < reported + CADTrackerImpl::kLostSearchFrames);
    }
  }
}

// Candidates of the frame before (a detection whose own frame is no longer
// stored) with the target 60 px further on: the particles the candidate
// leaves free search about it, so the restart finds the target where it is.
TEST_F(CADTrackerImplTest, CandidatesFramesOldAreSearchedAbout) {
  constexpr double kMaxDegrees = 3.6;
  const SE3<float> moved(truePose.rotation, truePose.translation + Vec3(0.04f, 0.0f, 0.0f));
  const ZEBVision::GrayImage image = frameAt(moved);
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const TargetTrackingState& state = *tracker->findState("prism");
  tracker->setTargetPose("prism", frame(1), {candidateAt(startPose, 1.0)});
  tracker->track(image, frame(2), {{"prism", true}});
  ASSERT_TRUE(state.confirming);
  tracker->track(image, frame(3), {{"prism", false}});
  ASSERT_TRUE(state.tracked);
  EXPECT_LT(degreesBetween(state.pose, moved), kMaxDegrees);
  EXPECT_LT((state.pose.translation - moved.translation).norm(), 0.0045);
}

// A pose is reported only with most of the model in the picture: the prism
// in the middle, and with its centre on the left border (about half of it
// outside), where it is still tracked and followed on.
TEST_F(CADTrackerImplTest, PoseWithMuchOfTheModelOutsideIsFollowedNotReported) {
  const std::unordered_map<std::string, bool> names{{"prism", false}};
  for (const float u : {322.0f, 0.0f}) {
    SCOPED_TRACE(u);
    const bool outside = u < 100.0f;
    const SE3<float> pose(truePose.rotation,
                          Vec3((u - 322.0f) * 0.4f / 600.0f, truePose.translation.y(), 0.4f));
    const ZEBVision::GrayImage image = frameAt(pose);
    auto tracker = makeTracker();
    ASSERT_TRUE(tracker->addTarget(target("prism")));
    tracker->setTargetPose("prism", frame(1),
                           {candidateAt(pose * (truePose.inverse() * startPose), 1.0)});
    // Half the prism gives fewer edges to start from: a few frames to find
    // it. The first poses after the confirmation may still turn further
    // than their pin allows, and wait.
    const TargetTrackingState& state = *tracker->findState("prism");
    const auto settled = [&] {
      return state.tracked && !state.unsteady && (outside || state.reported());
    };
    std::int64_t id = 1;
    for (; id <= 8 && !settled(); ++id) tracker->track(image, frame(id), names);
    ASSERT_TRUE(settled());
    EXPECT_EQ(state.partlyOutside, outside);
    EXPECT_EQ(tracker->followsOnItsOwn("prism", frame(id)), outside);
  }
}

// A rod turns about its length with no change of outline: verified,
// tracked and followed on, but not reported; the prism's corners pin its
// turns, and it is reported.
TEST_F(CADTrackerImplTest, PoseWhoseTurnTheEdgesDoNotPinIsFollowedNotReported) {
  const std::unordered_map<std::string, bool> names{{"prism", false}};
  for (const bool rod : {false, true}) {
    SCOPED_TRACE(rod);
    if (rod) {
      modelFile = modelFile.parent_path() / "rod.obj";
      std::ofstream(modelFile) << zebtest::cylinderObj(16, 0.008f, 0.2f);
      mesh = std::make_shared<ZEBVision::MeshModel>(modelFile, std::filesystem::path(), true, 1.0f);
      ASSERT_TRUE(mesh->loaded);
      scene.reset();
    }
    const ZEBVision::GrayImage image = frameAt(truePose);
    auto tracker = makeTracker();
    ASSERT_TRUE(tracker->addTarget(target("prism")));
    // Started where it is, on every frame it is neither held nor to be
    // confirmed, as a detector would: what is checked is how the pose is
    // pinned, not how the thin rod is found. (The rod's turn about its length
    // is free: now and then the frame that is to confirm it has it turned
    // 20 degrees, and it is searched for again.)
    const TargetTrackingState& state = *tracker->findState("prism");
    std::int64_t id = 1;
    // The prism's first pose after the confirmation may still turn further
    // than its pin allows, and wait a frame.
    for (; id <= 8 && !(state.tracked && (rod || !state.unsteady)); ++id) {
      if (!state.tracked && !state.confirming)
        tracker->setTargetPose("prism", frame(id), {candidateAt(truePose, 1.0)});
      tracker->track(image, frame(id), names);
    }
    ASSERT_TRUE(state.tracked);
    EXPECT_EQ(state.loose, rod);
    EXPECT_EQ(state.reported(), !rod);
    EXPECT_EQ(tracker->followsOnItsOwn("prism", frame(id)), rod);
  }
}

// A held pose is reported only against the pose verified on the frame
// before: after frames it was not given, it is followed and reported from
// the next frame on. The prism's corners pin its turns, and a turn of some
// degrees in one frame is reported at once.
TEST_F(CADTrackerImplTest, HeldPoseIsReportedAgainstThePoseOfTheFrameBefore) {
  constexpr float kTurnDegrees = 6.0f;
  const std::unordered_map<std::string, bool> names{{"prism", false}};
  const ZEBVision::GrayImage still = frameAt(truePose);
  const SE3<float> turned = poseOf(kTurnDegrees, Vec3::UnitZ(), Vec3::Zero()) * truePose;
  const ZEBVision::GrayImage moved = frameAt(turned);
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  tracker->setTargetPose("prism", frame(1), {candidateAt(startPose, 1.0)});
  const TargetTrackingState& state = *tracker->findState("prism");
  std::int64_t id = 1;
  for (; id <= 8 && !state.reported(); ++id) tracker->track(still, frame(id), names);
  ASSERT_TRUE(state.reported());

  id += 2;  // two frames the tracker was not given
  tracker->track(still, frame(id), names);
  ASSERT_TRUE(state.tracked);
  EXPECT_TRUE(state.unsteady);
  EXPECT_FALSE(state.reported());
  EXPECT_TRUE(tracker->followsOnItsOwn("prism", frame(id + 1)));
  tracker->track(still, frame(++id), names);
  EXPECT_TRUE(state.reported());

  tracker->track(moved, frame(++id), names);
  ASSERT_TRUE(state.tracked);
  EXPECT_TRUE(state.reported());
  EXPECT_LT(degreesBetween(state.pose, turned), 3.6);
}

// Which particle a held target's verification takes, and whether it is
// another hypothesis than the best weighted one (then reported only after
// the next frame confirms it). Weights above 1 mark refined particles.
TEST_F(CADTrackerImplTest, VerificationTellsARunnerUpFromTheFollowedPose) {
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  ASSERT_TRUE(edgeTracker->setOcclusionTester());
  const ZEBVision::GrayImage image = frameAt(truePose);
  struct Case {
    const char* name;
    std::vector<SE3<float>> poses;  // best weighted first
    bool verified, switched;
  };
  const Case cases[] = {
      {"the followed pose passes", {truePose, wrongPose}, true, false},
      {"only the runner-up passes", {wrongPose, truePose}, true, true},
      {"none passes", {wrongPose}, false, false},
  };
  for (const Case& c : cases) {
    std::vector<float> weights;
    for (std::size_t i = 0; i < c.poses.size(); ++i) weights.push_back(3.0f - float(i));
    edgeTracker->setInitStates(c.poses, weights);
    const std::optional<VerifiedPose> verified = verifiedPose(*edgeTracker, image, false);
    ASSERT_EQ(verified.has_value(), c.verified) << c.name;
    if (!verified) continue;
    EXPECT_EQ(verified->switched, c.switched) << c.name;
    EXPECT_LT(degreesBetween(verified->pose, truePose), 1e-3) << c.name;
    // The particles follow a runner-up alone from here.
    if (c.switched) {
      for (const auto& particle : edgeTracker->getParticles())
        EXPECT_LT(degreesBetween(particle.pose, truePose), 1e-3) << c.name;
    }
  }
  EXPECT_EQ(glfwGetCurrentContext(), host);
}

// On a restart a hypothesis with few visible points (the model mostly
// outside the picture, over a plain strip) can show a clearer edge peak
// than the right one seen whole, with faint edges over clutter: the better
// seen is kept.
TEST_F(CADTrackerImplTest, RestartKeepsTheWellSeenOfTwoVerifiedHypotheses) {
  constexpr std::int32_t kPlainWidth = 128;
  ZEBVision::GrayImage photograph =
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false);
  for (std::int32_t y = 0; y < photograph.height(); ++y)
    for (std::int32_t x = 0; x < photograph.width() * kPlainWidth / 640; ++x)
      photograph(x, y)[0] = 128;
  zebtest::MeshScene plainScene(
      *mesh, ZEBVision::CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236), photograph);
  // The prism's centre 100 px left of the picture.
  const SE3<float> fewSeen(truePose.rotation,
                           Vec3(-422.0f * 0.4f / 600.0f, truePose.translation.y(), 0.4f));
  ZEBVision::GrayImage image = plainScene.render(truePose, 2.0, 17u);
  const ZEBVision::GrayImage fewSeenFrame = plainScene.render(fewSeen, 2.0, 17u);
  const ZEBVision::GrayImage empty =
      plainScene.render(poseOf(0.0f, Vec3(1, 0, 0), Vec3(0, 0, -1)), 2.0, 17u);
  glfwMakeContextCurrent(host);
  for (std::int32_t y = 0; y < image.height(); ++y)
    for (std::int32_t x = 0; x < image.width(); ++x) {
      const float faint = float(empty(x, y)[0]) + 0.3f * float(image(x, y)[0] - empty(x, y)[0]);
      image(x, y)[0] = x < kPlainWidth ? fewSeenFrame(x, y)[0] : std::uint8_t(std::lround(faint));
    }

  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  ASSERT_TRUE(edgeTracker->setOcclusionTester());
  // The frame shows the fault: both verify, the few-seen one more clearly.
  const std::vector<ZEBVision::EdgeSupport> supports =
      ZEBVision::edgeSupport(*edgeTracker, image, {fewSeen, truePose});
  ASSERT_TRUE(verifiedSupport(supports[0]) && verifiedSupport(supports[1]));
  ASSERT_GT(supports[0].contrast(), supports[1].contrast());
  ASSERT_LT(supports[0].visiblePoints * kWellSeenToFewSeen, supports[1].visiblePoints);

  edgeTracker->setInitStates({fewSeen, truePose}, {3.0f, 2.0f});
  const std::optional<VerifiedPose> verified = verifiedPose(*edgeTracker, image, true);
  ASSERT_TRUE(verified.has_value());
  EXPECT_TRUE(verified->switched);
  EXPECT_LT(degreesBetween(verified->pose, truePose), 1e-3);
  EXPECT_LT((verified->pose.translation - truePose.translation).norm(), 1e-5f);
  EXPECT_EQ(glfwGetCurrentContext(), host);
}

// Of particles with the same largest weight the first gives the pose.
TEST_F(CADTrackerImplTest, FirstOfEqualBestParticlesGivesThePose) {
  auto tracker = makeTracker();
  ASSERT_TRUE(tracker->addTarget(target("prism")));
  const auto edgeTracker = tracker->findTracker("prism");
  edgeTracker->setInitStates({wrongPose, startPose, truePose}, {1.0f, 3.0f, 3.0f});
  EXPECT_EQ(edgeTracker->getBestPose().translation, startPose.translation);
}

}  // namespace
}  // namespace ZEBSDK
