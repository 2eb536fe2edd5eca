/*
 * Checks edge models from end to end: building them from small meshes, sampling points along
 * edges, picking silhouettes, projecting pairs into an image, and saving, loading and judging
 * files. Most tests build a mesh from OBJ text in a folder of their own, make a model from it and
 * compare counts, angles and positions with values worked out by hand. Tests that depend on the
 * random sequence run on a new thread, because a seed takes effect only where a thread samples for
 * the first time. File tests change single bytes or fields of a valid model and expect one
 * particular message.
 */
#include "ZEBVision/Renderer/EdgeModel.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <numbers>
#include <thread>

#include <cereal/details/helpers.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ZEBVision/Renderer/MeshModel.h"
#include "config/BinaryFiles.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

namespace fs = std::filesystem;
using Vec = Eigen::Vector3f;

// Runs `body` on a thread of its own, whose sampling engines are still unmade.
void onFreshThread(const std::function<void()>& body) { std::thread(body).join(); }

// Takes two hex digits per byte; an odd last digit is dropped, and a pair that does not start with
// a hex digit makes std::stoi throw.
std::string hexToBytes(const std::string& hex) {
  std::string bytes;
  // Written as i + 1 < size because size - 1 would wrap round to a huge number for an empty
  // string.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

using zebtest::cylinderObj;
using zebtest::sphereObj;

// SetUp and TearDown run around each test, so a file written in one test is not there for the
// next.
class EdgeModelTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_edge_"); }
  void TearDown() override { fs::remove_all(dir); }

  // Each call writes the same m.obj, so a later mesh replaces the earlier file, while the model
  // already returned stays with its owner. The check is an EXPECT because an ASSERT cannot be used
  // in a function that returns a value; a mesh that did not load is still returned.
  std::unique_ptr<MeshModel> mesh(const std::string& obj, float scale = 1.0f) {
    zebtest::writeAll(dir / "m.obj", obj);
    auto model = std::make_unique<MeshModel>(dir / "m.obj", "", true, scale);
    EXPECT_TRUE(model->loaded);
    return model;
  }
  // Six square sides of two triangles each. Scaled by 0.001 the box is 0.1 wide and runs from
  // (-0.05, -0.05, 0) to (0.05, 0.05, 0.1), the numbers that the messages and tolerances of the
  // later tests rest on.
  std::unique_ptr<MeshModel> cube() {
    auto model = std::make_unique<MeshModel>(fs::path(ZEB_TEST_DATA_DIR) / "meshes/box.obj", "",
                                             true, 0.001f);
    EXPECT_EQ(model->faces.size(), 12u);
    return model;
  }

  // Made by SetUp and removed with its contents by TearDown; the tests put the files they write in
  // here.
  fs::path dir;
};

// Closed meshes allow an exact count: each triangle has three sides and each side is shared by two
// triangles, so there are 3/2 as many pairs as triangles.
TEST_F(EdgeModelTest, CubeAndCylinderCreases) {
  const auto box = cube();
  EdgeModel::Settings settings;
  // Far above the 312 samples allowed below, so that the limit plays no part in the count.
  settings.maxSharpSamples = 100000;
  const EdgeModel cubeEdges(*box, settings, 1u);
  // 12 triangles x 3 / 2 = 18 pairs: the 12 creases of the cube and one diagonal on each of its 6
  // sides.
  ASSERT_EQ(cubeEdges.facePairs.size(), 18u);
  for (std::size_t i = 0; i < 18; ++i) {
    const auto& pair = cubeEdges.facePairs[i];
    // The order is part of the check: sharpest first puts the creases (normals at 90 degrees, dot
    // product 0) at 0 to 11 and the flat diagonals (dot product 1) at 12 to 17.
    EXPECT_NEAR(pair.normalA.dot(pair.normalB), i < 12 ? 0.0f : 1.0f, 1e-6f) << i;
    // Sharp samples: about one per spacing, strictly between the corners.
    const Vec direction = (pair.edge.pointB - pair.edge.pointA).normalized();
    for (const Vec& p : pair.samplePoints) {
      const float along = (p - pair.edge.pointA).dot(direction);
      EXPECT_GT(along, 0.0f);
      EXPECT_LT(along, (pair.edge.pointB - pair.edge.pointA).norm());
      // What remains after taking away the part along the edge is the sample's distance from the
      // edge's line.
      EXPECT_LT((p - pair.edge.pointA - along * direction).norm(), 1e-6f);
    }
  }
  EXPECT_EQ(cubeEdges.numSharpEdges, 12);
  // The considered count includes the sharp pairs, so 12 means that no pair was added: the
  // diagonals, at 0 degrees, stay below the considered angle of 1 degree.
  EXPECT_EQ(cubeEdges.numConsideredEdges, 12);
  std::size_t sharpSamples = 0;
  for (std::size_t i = 0; i < 12; ++i) sharpSamples += cubeEdges.facePairs[i].samplePoints.size();
  // 12 edges of 0.1 in cells of 0.004; corner cells are shared.
  EXPECT_GE(sharpSamples, 12u * 23u);
  // 0.1 / 0.004 = 25 cells per edge, with one or two of tolerance for the random end pieces and
  // the shared corners: 276 to 312 in all.
  EXPECT_LE(sharpSamples, 12u * 26u);
  const SE3<float> facing{Eigen::Quaternionf::Identity(), Vec(0, 0, 1)};
  // The sharp and the considered count are both 12, so the range between them is empty and no pair
  // is tested, whatever the pose.
  EXPECT_EQ(cubeEdges.getSilhouetteEdges(facing), std::vector<bool>(18, false));

  // Side faces 10 degrees apart: seams are considered, rims sharp; quad
  // diagonals and cap spokes are flat.
  const auto cylinder = mesh(cylinderObj(36, 0.05f, 0.1f));
  // 36 sides give 72 wall and 72 cap triangles, so 144 x 3 / 2 = 216 pairs: 72 rim edges, 36
  // seams, 36 quad diagonals and 72 cap spokes. The rims are sharp, and the seams raise the
  // considered count to 72 + 36 = 108.
  const EdgeModel edges(*cylinder, EdgeModel::Settings{}, 2u);
  EXPECT_EQ(edges.facePairs.size(), 4u * 36u + 72u);
  EXPECT_EQ(edges.numSharpEdges, 72);
  EXPECT_EQ(edges.numConsideredEdges, 108);
  // The seams follow directly after the 72 rims, each turning by 360 / 36 = 10 degrees, and come
  // before the flat pairs.
  for (int i = 72; i < 108; ++i)
    EXPECT_NEAR(
        edges.facePairs[std::size_t(i)].normalA.dot(edges.facePairs[std::size_t(i)].normalB),
        std::cos(10.0f * std::numbers::pi_v<float> / 180.0f), 1e-5f);

  // A mesh without adjacent pairs: empty, both counts 0.
  const auto lonely = mesh("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  // A single triangle shares none of its sides, so there is nothing to pair; the silhouette query
  // must cope with the empty list too.
  const EdgeModel none(*lonely, EdgeModel::Settings{}, 3u);
  EXPECT_TRUE(none.facePairs.empty());
  EXPECT_EQ(none.numSharpEdges, 0);
  EXPECT_EQ(none.numConsideredEdges, 0);
  EXPECT_TRUE(none.getSilhouetteEdges(facing).empty());
}

// Sharp samples compete for cells of the size of the sample spacing, and the sharper pair wins.
// The folds lie closer together than a cell, so exactly one of them can keep its samples.
TEST_F(EdgeModelTest, SharpSampleFilterAndLimit) {
  // Two folds whose creases run 1e-4 apart, inside the same cells: the
  // sharper fold (153 degrees) keeps every cell, the 90-degree fold none.
  const auto folds = mesh(
      "v 0 0 0\nv 0.1 0 0\nv 0.05 0.05 0\nv 0.05 0 0.05\n"
      "v 0 0.0001 0\nv 0.1 0.0001 0\nv 0.05 0.06 0\nv 0.05 0.0401 0.02\n"
      "f 1 2 3\nf 2 1 4\nf 5 6 7\nf 6 5 8\n");
  EdgeModel::Settings settings;
  const EdgeModel edges(*folds, settings, 4u);
  ASSERT_EQ(edges.facePairs.size(), 2u);
  ASSERT_EQ(edges.numSharpEdges, 2);
  // The second fold in the mesh has the normals (0, 0, 1) and (0, 0.447, -0.894), so the dot
  // product is -0.894; the first fold's are perpendicular.
  EXPECT_LT(edges.facePairs[0].normalA.dot(edges.facePairs[0].normalB), -0.8f);
  // The crease at y = 0.0001 comes second in the mesh, so finding it at index 0 shows that the
  // pairs were sorted by angle and not left in file order.
  EXPECT_NEAR(edges.facePairs[0].edge.pointA.y(), 0.0001f, 1e-9f);
  EXPECT_GE(edges.facePairs[0].samplePoints.size(), 24u);
  EXPECT_TRUE(edges.facePairs[1].samplePoints.empty());

  // More occupied cells than the limit: exactly the limit remains.
  const auto box = cube();
  // Fewer samples than the 12 creases, so at least two sharp pairs must end with none. The number
  // kept is exact, but which ones are kept changes from run to run.
  settings.maxSharpSamples = 10;
  const EdgeModel limited(*box, settings, 5u);
  ASSERT_EQ(limited.numSharpEdges, 12);
  std::size_t total = 0;
  for (int i = 0; i < 12; ++i) total += limited.facePairs[std::size_t(i)].samplePoints.size();
  EXPECT_EQ(total, 10u);
  // A diagonal is 0.141 long, about 35 spacings, so its samples stay well above 20 unless the
  // limit reaches the flat pairs as well.
  EXPECT_GT(limited.facePairs[12].samplePoints.size(), 20u);  // flat pairs are not limited
}

// Counts how often each possible point appears over many runs and compares the counts with the
// probabilities of the halving rule.
TEST_F(EdgeModelTest, SampleSpacingProbabilities) {
  // Halves no longer than twice the spacing add their midpoint with
  // probability length / (2 x spacing).
  const EdgeModel::Edge shortEdge{Vec(0, 0, 0), Vec(0.015f, 0, 0)};  // p = 0.75
  // 0.025 is more than 2 x 0.01, so the midpoint is certain; each half of 0.0125 then adds its own
  // with probability 0.0125 / 0.02 = 0.625.
  const EdgeModel::Edge longEdge{Vec(0, 0, 0), Vec(0.025f, 0, 0)};   // quarters at p = 0.625
  int shortHits = 0, firstQuarter = 0, lastQuarter = 0;
  constexpr int kRuns = 4000;
  // On a new thread the seed 11 takes effect with the first call and the later calls go on with
  // the same engine, so all 4000 runs together draw the same numbers each time. On a thread that
  // had sampled before, the seed would be ignored and the counts would vary.
  onFreshThread([&] {
    for (int run = 0; run < kRuns; ++run) {
      const auto points = EdgeModel::calculateSamplePoints(shortEdge, 0.01f, 11u);
      ASSERT_LE(points.size(), 1u);
      if (!points.empty()) {
        // Exact comparison works because halving a float changes only its exponent: half of 0.015f
        // is the float 0.0075f.
        EXPECT_EQ(points[0], Vec(0.0075f, 0, 0));
        ++shortHits;
      }
      const auto quarters = EdgeModel::calculateSamplePoints(longEdge, 0.01f, std::nullopt);
      // The midpoint is the only point that is certain; the two quarter points may both be
      // missing.
      ASSERT_GE(quarters.size(), 1u);
      EXPECT_EQ(quarters[0], Vec(0.0125f, 0, 0));  // pre-order: the midpoint first
      for (std::size_t k = 1; k < quarters.size(); ++k) {
        if (quarters[k] == Vec(0.00625f, 0, 0))
          ++firstQuarter;
        else if (quarters[k] == Vec(0.01875f, 0, 0))
          ++lastQuarter;
        else
          ADD_FAILURE() << quarters[k].transpose();
      }
    }
  });
  // Four standard deviations of 4000 draws.
  EXPECT_NEAR(shortHits, 0.75 * kRuns, 4 * std::sqrt(kRuns * 0.75 * 0.25));
  // Allows 2500 +/- 122; the short edge above gets 3000 +/- 110.
  EXPECT_NEAR(firstQuarter, 0.625 * kRuns, 4 * std::sqrt(kRuns * 0.625 * 0.375));
  EXPECT_NEAR(lastQuarter, 0.625 * kRuns, 4 * std::sqrt(kRuns * 0.625 * 0.375));

  // No points, and no endless halving, where no point fits.
  for (const float spacing : {0.0f, -1.0f, NAN, INFINITY})
    EXPECT_TRUE(EdgeModel::calculateSamplePoints(longEdge, spacing, 1u).empty()) << spacing;
  // Ends a few float steps apart at 1e6: halving reaches adjacent floats.
  const EdgeModel::Edge far{Vec(1e6f, 0, 0), Vec(1e6f + 0.25f, 0, 0)};
  // Floats near 1e6 are 0.0625 apart, so 0.25 is four steps with exactly three floats strictly in
  // between. The spacing of 1e-4 would ask for thousands of points; the halving has to stop once
  // no float is left between the ends of a piece.
  const auto points = EdgeModel::calculateSamplePoints(far, 1e-4f, 1u);
  EXPECT_EQ(points.size(), 3u);
  for (const Vec& p : points) {
    EXPECT_GT(p.x(), 1e6f);
    EXPECT_LT(p.x(), 1e6f + 0.25f);
  }
}

// Long edges are sampled more sparsely, absurd ones not at all: memory stays
// bounded whatever the mesh.
TEST_F(EdgeModelTest, SampleCountsAreBounded) {
  // The bounds must hold for single edges, whose spacing is raised with their length, and for a
  // whole model with a few enormous edges.
  onFreshThread([&] {
    const EdgeModel::Edge long100{Vec(0, 0, 0), Vec(100.0f, 0, 0)};  // 250000 spacings
    // The spacing is raised from 0.0004 to 2 x 100 / 65536 = 0.00305. Pieces are then halved down
    // to about 0.0061, which takes 14 steps and gives roughly 16000 certain midpoints plus those
    // of the last pieces.
    const auto points = EdgeModel::calculateSamplePoints(long100, 0.0004f, 1u);
    EXPECT_GT(points.size(), 10000u);
    EXPECT_LE(points.size(), 65536u);
    for (const Vec& p : points) ASSERT_TRUE(p.x() > 0.0f && p.x() < 100.0f) << p.transpose();
    // 1e30 squared is beyond the range of a float, though the length itself is not, so this edge
    // still counts as one that can be sampled.
    const EdgeModel::Edge huge{Vec(0, 0, 0), Vec(1e30f, 0, 0)};
    EXPECT_LE(EdgeModel::calculateSamplePoints(huge, 0.0004f, 1u).size(), 65536u);
    // Both ends are valid floats, but the length of 6e38 is more than the largest float, about
    // 3.4e38.
    const EdgeModel::Edge beyondFloat{Vec(-3e38f, 0, 0), Vec(3e38f, 0, 0)};
    EXPECT_TRUE(EdgeModel::calculateSamplePoints(beyondFloat, 0.0004f, 1u).empty());
  });
  // A box with one corner moved to 1e30: its model builds, its samples bounded.
  std::string obj;
  // The bits of i choose x, y and z, so vertex i + 1 of the file is one corner of the box; i = 7
  // is the corner that gets moved.
  for (int i = 0; i < 8; ++i)
    obj += fmt::format("v {} {} {}\n", i == 7 ? 1e30 : (i & 1) * 0.1, ((i >> 1) & 1) * 0.1,
                       ((i >> 2) & 1) * 0.1);
  obj += "f 1 2 4 3\nf 5 6 8 7\nf 1 2 6 5\nf 3 4 8 7\nf 1 3 7 5\nf 2 4 8 6\n";
  // The mesh is a temporary destroyed at the end of this statement; the model can be used
  // afterwards because it holds its normals, edges and samples by value.
  const EdgeModel edges(*mesh(obj), EdgeModel::Settings{}, 1u);
  std::size_t total = 0;
  for (const auto& pair : edges.facePairs) total += pair.samplePoints.size();
  EXPECT_GT(total, 0u);
  // The bound applies separately to the sharp and to the other edges, hence twice the constant.
  EXPECT_LE(total, 2 * static_cast<std::size_t>(EdgeModel::kMaxModelSamples));
}

// The comparisons hold only while the rims yield fewer sharp samples than the default limit of
// 1000: surplus samples are dropped with an engine that the seed does not reach, and two equal
// builds would then differ.
TEST_F(EdgeModelTest, SeedsAndThinning) {
  const auto cylinder = mesh(cylinderObj(36, 0.05f, 0.1f));
  EdgeModel::Settings settings;
  std::vector<std::shared_ptr<EdgeModel>> built(3);
  std::shared_ptr<EdgeModel> secondOnThread;
  onFreshThread([&] {
    built[0] = std::make_shared<EdgeModel>(*cylinder, settings, 21u);
    // The same seed on the same thread: the engine exists already, so this build continues its
    // sequence instead of starting it again.
    secondOnThread = std::make_shared<EdgeModel>(*cylinder, settings, 21u);
  });
  onFreshThread([&] { built[1] = std::make_shared<EdgeModel>(*cylinder, settings, 21u); });
  settings.targetSampleCount = 0;  // set below from the total
  std::size_t total = 0;
  for (const auto& pair : built[0]->facePairs) total += pair.samplePoints.size();
  ASSERT_GT(total, 400u);
  // Set only after the first builds, because the target is a quarter of the total that they
  // reached without thinning.
  settings.targetSampleCount = static_cast<std::int32_t>(total / 4);
  // Sampling and thinning use separate engines, so this build first draws the same samples as
  // built[0] and then thins them. That is why the two can be compared pair by pair below.
  onFreshThread([&] { built[2] = std::make_shared<EdgeModel>(*cylinder, settings, 21u); });

  auto samples = [](const EdgeModel& m) {
    std::vector<std::vector<Vec>> all;
    for (const auto& pair : m.facePairs) all.push_back(pair.samplePoints);
    return all;
  };
  // The first model of a fresh thread repeats; the thread's second one goes on.
  EXPECT_EQ(samples(*built[0]), samples(*built[1]));
  // Guards against a model without randomness, which would pass the comparison above as well.
  EXPECT_NE(samples(*built[0]), samples(*secondOnThread));

  // Thinning keeps max(1, n x ratio) of each entry's own points.
  const float ratio = static_cast<float>(total / 4) / static_cast<float>(total);
  std::size_t thinned = 0;
  for (std::size_t i = 0; i < built[0]->facePairs.size(); ++i) {
    const auto& full = built[0]->facePairs[i].samplePoints;
    const auto& kept = built[2]->facePairs[i].samplePoints;
    // Rounded down, but never to nothing: with a ratio of 0.25, 10 points leave 2, and 3 points
    // leave 1 rather than 0. A pair that had no points stays empty.
    const std::size_t expected =
        full.empty() ? 0 : std::max<std::size_t>(1, static_cast<std::size_t>(full.size() * ratio));
    EXPECT_EQ(kept.size(), expected) << i;
    for (const Vec& p : kept) EXPECT_NE(std::find(full.begin(), full.end(), p), full.end());
    thinned += kept.size();
  }
  // The total only comes near the target, since rounding down loses points and the minimum of one
  // per pair adds some; a tenth of the full total is allowed for both.
  EXPECT_NEAR(double(thinned), double(total) / 4, double(total) / 10);
}

// The sphere sits off the optical axis and is rotated, so the outline comes out right only if the
// pose is applied to the normals as well as to the positions.
TEST_F(EdgeModelTest, SilhouetteOfASphere) {
  const auto sphere = mesh(sphereObj(24, 12, 1.0f));
  const EdgeModel edges(*sphere, EdgeModel::Settings{}, 6u);
  // No two facets of this sphere meet at 44 degrees or more, so the silhouette range starts at
  // pair 0.
  ASSERT_EQ(edges.numSharpEdges, 0);
  ASSERT_GT(edges.numConsideredEdges, 100);
  const Vec centre(0.2f, -0.1f, 5.0f);
  const SE3<float> pose{Eigen::Quaternionf(Eigen::AngleAxisf(0.3f, Vec(1, 1, 0).normalized())),
                        centre};
  const std::vector<bool> outline = edges.getSilhouetteEdges(pose);
  ASSERT_EQ(outline.size(), edges.facePairs.size());
  const Eigen::Matrix3f R = rotationMatrixOf(pose.rotation);
  int flagged = 0;
  for (std::size_t i = 0; i < outline.size(); ++i) {
    if (!outline[i]) continue;
    ++flagged;
    // The midpoint lies where the viewing ray grazes the sphere.
    const auto& pair = edges.facePairs[i];
    // With the camera at the origin, m is the view ray and m - centre the sphere's outward
    // direction there. They are perpendicular on the true outline; 0.3 allows about 17 degrees for
    // the coarse facets.
    const Vec m = R * ((pair.edge.pointA + pair.edge.pointB) / 2.0f) + centre;
    EXPECT_LT(std::abs(m.normalized().dot((m - centre).normalized())), 0.3f) << i;
  }
  // Without this an outline with no flags at all would pass, as the loop would check nothing.
  EXPECT_GE(flagged, 20);
}

// Which pairs are tested: the range after the sharp pairs up to the
// considered count, from the first pair with the flag; a face is turned
// towards the camera when its normal's dot product with the view ray is
// negative (0 is not).
TEST(Silhouette, RangeFlagAndFacing) {
  // The pairs' midpoints lie at (0, 0, 5) under the pose below, so the view ray runs along +z and
  // only a normal's z counts: towards (-1) and tilted (-0.8) face the camera, away (1) and edgeOn
  // (0) do not.
  const Vec towards(0, 0, -1), away(0, 0, 1), tilted(0.6f, 0, -0.8f), edgeOn(1, 0, 0);
  auto pair = [](const Vec& a, const Vec& b) {
    EdgeModel::SampledFacePair p;
    p.normalA = a;
    p.normalB = b;
    p.edge.pointA = Vec(-0.1f, 0, 0);
    p.edge.pointB = Vec(0.1f, 0, 0);  // midpoint on the optical axis
    return p;
  };
  EdgeModel model;
  // If all seven are tested, pairs 0, 1, 4 and 6 have exactly one face towards the camera. Pair 2
  // has two such faces; pairs 3 and 5 have none.
  model.facePairs = {pair(towards, away),   pair(away, tilted),
                     pair(towards, tilted), pair(away, Vec(0.6f, 0, 0.8f)),
                     pair(edgeOn, towards), pair(edgeOn, away),
                     pair(towards, away)};
  const SE3<float> pose{Eigen::Quaternionf::Identity(), Vec(0, 0, 5)};
  struct Case {
    std::int32_t sharp, considered;
    bool flag;
    std::vector<bool> expected;
  };
  // With counts 1 and 6 the pairs 1 to 5 are tested, so 0 and 6 stay false although their faces
  // differ; the flag brings pair 0 in, but not 6. A considered count below the sharp one still
  // limits the range: 3 and 2 with the flag test pairs 0 and 1.
  const Case cases[] = {
      {1, 6, false, {false, true, false, false, true, false, false}},
      {1, 6, true, {true, true, false, false, true, false, false}},
      {3, 3, false, std::vector<bool>(7, false)},
      {3, 2, true, {true, true, false, false, false, false, false}},
      {0, 99, false, {true, true, false, false, true, false, true}},  // counts clamped to the list
      {-4, 7, false, {true, true, false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    model.numSharpEdges = c.sharp;
    model.numConsideredEdges = c.considered;
    EXPECT_EQ(model.getSilhouetteEdges(pose, c.flag), c.expected)
        << c.sharp << " " << c.considered << " " << c.flag;
  }
  // Turned half round y, the faces that looked at the camera look away.
  model.numSharpEdges = 0;
  model.numConsideredEdges = 7;
  // Eigen takes w first, so this is half a turn about y, which negates x and z. edgeOn keeps z = 0
  // and still does not face the camera: pair 4 drops out and pair 5 comes in.
  const SE3<float> turned{Eigen::Quaternionf(0, 0, 1, 0), Vec(0, 0, 5)};
  EXPECT_EQ(model.getSilhouetteEdges(turned),
            (std::vector<bool>{true, true, false, false, false, true, true}));
}

// Unequal focal lengths (500 and 400) make a swap of the axes, or a normal turned in the model
// instead of in the image, show up.
TEST(ProjectPoints, NormalAngleAndPositions) {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(640, 480, 500, 400, 320, 240);
  const SE3<float> pose{Eigen::Quaternionf::Identity(), Vec(0, 0, 5)};
  EdgeModel::SampledFacePair pair;
  pair.edge.pointA = Vec(0, 0, 0);
  pair.edge.pointB = Vec(1, 0, 0);
  pair.samplePoints = {Vec(0.5f, 0, 0), Vec(0.25f, -1, 5)};
  ProjectedSamples s = projectPoints(pair, pose, camera);
  ASSERT_EQ(s.points.size(), 2u);
  // 500 x 0.5 / 5 + 320 = 370. The second point has depth 5 + 5 = 10: 500 x 0.25 / 10 + 320 =
  // 332.5 and 400 x -1 / 10 + 240 = 200.
  EXPECT_EQ(s.points[0], Eigen::Vector2f(370, 240));
  EXPECT_EQ(s.points[1], Eigen::Vector2f(332.5f, 200));
  // The edge points along +x in the image, angle 0, and its normal is a quarter turn further.
  EXPECT_EQ(s.angle, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(s.normal.x(), 0.0f, 1e-7f);
  EXPECT_EQ(s.normal.y(), 1.0f);

  std::swap(pair.edge.pointA, pair.edge.pointB);
  // The normal comes from the edge's ends alone, so it must be right for a pair without samples
  // too.
  pair.samplePoints.clear();
  s = projectPoints(pair, pose, camera);
  EXPECT_TRUE(s.points.empty());
  // The reversed edge points along -x, angle pi; a quarter turn more gives 3 pi / 2, the upper end
  // of the range, which is not wrapped to -pi / 2.
  EXPECT_EQ(s.angle, std::numbers::pi_v<float> * 1.5f);
  EXPECT_NEAR(s.normal.x(), 0.0f, 1e-6f);
  EXPECT_EQ(s.normal.y(), -1.0f);

  // Ends on one image position (one ray): pi/2 and cos, sin of it in float.
  pair.edge.pointA = Vec(0.1f, 0.1f, 1);
  pair.edge.pointB = Vec(0.2f, 0.2f, 2);
  // Both ends project to (370, 280), so the edge has no direction in the image.
  s = projectPoints(pair, SE3<float>{}, camera);
  EXPECT_EQ(s.angle, std::numbers::pi_v<float> / 2);
  // The float nearest to pi / 2 lies slightly above it, so its cosine is this small negative
  // number and not 0.
  EXPECT_EQ(s.normal, Eigen::Vector2f(-4.371139e-08f, 1.0f));

  // Every direction: the edge turned by +90 degrees, angle in [-pi/2, 3pi/2].
  pair.edge.pointA = Vec(0, 0, 0);
  // Half-degree steps all the way round take the arctangent through each quadrant and across the
  // joins between them.
  for (int k = 0; k < 720; ++k) {
    const double a = 2.0 * std::numbers::pi * k / 720.0;
    pair.edge.pointB = Vec(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)), 0);
    s = projectPoints(pair, pose, camera);
    EXPECT_GE(s.angle, -std::numbers::pi_v<float> / 2) << k;
    EXPECT_LE(s.angle, 1.5f * std::numbers::pi_v<float>) << k;
    // fx and fy differ: the image direction is (500 cos a, 400 sin a).
    const double ix = 500.0 * std::cos(a), iy = 400.0 * std::sin(a), len = std::hypot(ix, iy);
    // A quarter turn takes (x, y) to (-y, x).
    const Eigen::Vector2f expected(static_cast<float>(-iy / len), static_cast<float>(ix / len));
    EXPECT_LT((s.normal - expected).norm(), 2.1e-4f) << k;  // the polynomial's error
  }
}

// Fixes the layout of the file byte for byte, so that files saved earlier can still be read: a
// change that breaks the comparison changes the format.
TEST_F(EdgeModelTest, FileGoldenBytesAndSizes) {
  EdgeModel model;
  EdgeModel::SampledFacePair pair;
  pair.normalA = {0, 0, 1};
  pair.normalB = {1, 0, 0};
  pair.edge.pointB = {1, 0, 0};
  pair.samplePoints = {{0.5f, 0, 0}};
  model.facePairs = {pair};
  model.numSharpEdges = 1;
  model.numConsideredEdges = 1;
  ASSERT_TRUE(model.save(dir / "sub" / "deeper" / "m.dat"));  // missing folders are made
  // 141 bytes: 1 + 8 for the pair count, 88 + 20 for a pair with one sample, and 24 for the
  // settings. A vector takes 20 bytes, two 4-byte block sizes and three floats; the 88 are four
  // vectors and an 8-byte sample count.
  const std::string golden = hexToBytes(
      "010100000000000000030000000100000000000000000000000000803f030000"
      "00010000000000803f0000000000000000030000000100000000000000000000"
      "000000000003000000010000000000803f000000000000000001000000000000"
      "0003000000010000000000003f000000000000000001000000010000006f1283"
      "3b000030420000803fe8030000");
  EXPECT_EQ(zebtest::readAll(dir / "sub" / "deeper" / "m.dat"), golden);

  // The same model written on a big-endian machine.
  zebtest::writeAll(dir / "big.dat",
                    hexToBytes("000000000000000001000000030000000100000000000000003f800000000000"
                               "03000000013f8000000000000000000000000000030000000100000000000000"
                               "000000000000000003000000013f800000000000000000000000000000000000"
                               "0100000003000000013f000000000000000000000000000001000000013b8312"
                               "6f423000003f800000000003e8"));
  // The values must come out the same as from the little-endian file, so the loader has to swap
  // the bytes of counts, block sizes and floats alike.
  const auto big = EdgeModel::load(dir / "big.dat");
  ASSERT_TRUE(big);
  ASSERT_EQ(big->facePairs.size(), 1u);
  EXPECT_EQ(big->facePairs[0].normalA, pair.normalA);
  EXPECT_EQ(big->facePairs[0].edge.pointB, pair.edge.pointB);
  EXPECT_EQ(big->facePairs[0].samplePoints, pair.samplePoints);
  EXPECT_EQ(big->sampleSpacing, 0.004f);
  EXPECT_EQ(big->sharpEdgeAngle, 44.0f);
  EXPECT_EQ(big->maxSharpSamples, 1000);

  // 1 + 8 + sum(88 + 20 M) + 24 bytes; settings and counts read back as stored.
  EdgeModel empty;
  // Three sharp edges in a model without pairs: the loader returns the count as it stands and does
  // not correct it to the list.
  empty.numSharpEdges = 3;
  empty.sampleSpacing = 0.5f;
  ASSERT_TRUE(empty.save(dir / "empty.dat"));
  EXPECT_EQ(fs::file_size(dir / "empty.dat"), 33u);
  const auto emptyBack = EdgeModel::load(dir / "empty.dat");
  ASSERT_TRUE(emptyBack);
  EXPECT_TRUE(emptyBack->facePairs.empty());
  EXPECT_EQ(emptyBack->numSharpEdges, 3);
  EXPECT_EQ(emptyBack->sampleSpacing, 0.5f);
  model.facePairs = {pair, EdgeModel::SampledFacePair{}};
  // Resizing keeps the first sample and adds four copies of the new one, so the file has to
  // preserve the order as well as the number.
  model.facePairs[0].samplePoints.resize(5, Eigen::Vector3f(0.25f, -1.0f, 2.0f));
  ASSERT_TRUE(model.save(dir / "m.dat"));
  EXPECT_EQ(fs::file_size(dir / "m.dat"), 1 + 8 + (88 + 100) + 88 + 24u);
  const auto back = EdgeModel::load(dir / "m.dat");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->facePairs[0].samplePoints, model.facePairs[0].samplePoints);
  EXPECT_TRUE(back->facePairs[1].samplePoints.empty());

  // No folder part: the current folder.
  const fs::path before = fs::current_path();
  // The current folder belongs to the whole process, so it is put back before the checks and
  // before TearDown removes the directory.
  fs::current_path(dir);
  const bool saved = model.save("here.dat");
  fs::current_path(before);
  EXPECT_TRUE(saved);
  EXPECT_TRUE(fs::is_regular_file(dir / "here.dat"));
}

TEST_F(EdgeModelTest, DamagedFiles) {
  EXPECT_THAT(zebtest::captureLog([&] { EXPECT_EQ(EdgeModel::load(dir / "none.dat"), nullptr); }),
              ::testing::HasSubstr("[error][ZEBVision][Failed to find file " +
                                   (dir / "none.dat").string() + ".]"));
  // A directory exists but is not a regular file, so it is reported like a missing one.
  EXPECT_THAT(zebtest::captureLog([&] { EXPECT_EQ(EdgeModel::load(dir), nullptr); }),
              ::testing::HasSubstr("Failed to find file"));

  EdgeModel model;
  model.facePairs.resize(2);
  model.facePairs[0].samplePoints.resize(3);
  // 9 + (88 + 3 x 20) + 88 + 24 = 269 bytes; the offsets below count from this layout.
  ASSERT_TRUE(model.save(dir / "m.dat"));
  const std::string valid = zebtest::readAll(dir / "m.dat");
  // Turns each outcome into a text that can be compared. Only cereal::Exception is caught, so an
  // error of another type fails the test.
  auto loadError = [&](const std::string& bytes) {
    zebtest::writeAll(dir / "bad.dat", bytes);
    try {
      EdgeModel::load(dir / "bad.dat");
    } catch (const cereal::Exception& e) {
      return std::string(e.what());
    }
    return std::string("loaded");
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // The second pair starts at byte 9 + 88 + 3 * 20; its normal B's
  // coefficients 28 bytes later. Counts are checked at their smallest size,
  // so these cuts pass the checks and fail on reading.
  const std::size_t secondPair = 9 + 88 + 3 * 20;
  std::string wideBlock = valid;
  wideBlock[9] = 2;  // normal A as a 2 x 1 block
  // The sample count follows the pair's four vectors, at byte 9 + 80, lowest byte first. Setting
  // the last of its 8 bytes to 0x10 makes it 2^60.
  std::string hugeSamples = valid;
  hugeSamples[9 + 80 + 7] = 0x10;  // 2^60 sample points
  // The first cut leaves the second pair's normal A (20 bytes), the block sizes of normal B (8)
  // and 5 of its 12 coefficient bytes. The pair count with embedded zeros needs its length of 9
  // spelled out, or the string would end at the first zero byte.
  const Case cases[] = {
      {"ends inside a vector", valid.substr(0, secondPair + 28 + 5),
       "Failed to read 12 bytes from input stream! Read 5"},
      {"ends inside a count", valid.substr(0, secondPair + 80 + 3),
       "Failed to read 8 bytes from input stream! Read 3"},
      {"no settings", valid.substr(0, valid.size() - 24),
       "Failed to read 4 bytes from input stream! Read 0"},
      {"empty", "", "Failed to read 1 bytes from input stream! Read 0"},
      {"block shape", wideBlock, "normal A is a 2 x 1 block, expected 3 x 1"},
      {"huge pair count",
       std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x10", 9) + std::string(24, '\0'),
       "face pairs cannot fit"},
      {"huge sample count", hugeSamples, "sample points cannot fit"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(loadError(c.bytes), ::testing::HasSubstr(c.message)) << c.name;

  // Bytes after the settings: where the settings read as the start of a
  // pair or sample, a count left that record out; other bytes load with a
  // note that names them.
  std::string shortPairs = valid;
  // The count falls from 2 to 1, so the reader takes the second pair's first 24 bytes for the
  // settings. They begin with the block size 3 x 1, hence counts of 3 and 1, and 88 - 24 + 24 = 88
  // bytes are left over.
  shortPairs[1] = 1;
  EdgeModel sampledLast = model;
  // The samples must belong to the last pair: after a sample count that is too small in an earlier
  // pair, the reader would take the leftover sample for the next pair instead of the settings.
  sampledLast.facePairs[1].samplePoints.resize(2, Eigen::Vector3f(0.5f, 0.0f, 0.0f));
  ASSERT_TRUE(sampledLast.save(dir / "last.dat"));
  std::string shortSamples = zebtest::readAll(dir / "last.dat");
  shortSamples[secondPair + 80] = 1;
  const Case longer[] = {
      {"pair count one short", shortPairs,
       ": 88 bytes follow the end of its data: the face pair count 1 (or the last pair's sample "
       "count) is short of the records stored: the settings read as a sharp-edge count of 3 and a "
       "considered-edge count of 1"},
      {"last sample count one short", shortSamples,
       ": 20 bytes follow the end of its data: the face pair count 2 (or the last pair's sample "
       "count) is short"},
      {"1000 bytes after the settings", valid + std::string(1000, '\x07'), "loaded"},
  };
  for (const Case& c : longer) {
    // One for each case and made before the load, so that the notes checked below come from that
    // load.
    ReadNotes notes;
    const std::string result = loadError(c.bytes);
    EXPECT_THAT(result, ::testing::HasSubstr(c.message)) << c.name;
    if (result != "loaded") {
      // A load that throws says everything in its exception and leaves no note besides.
      EXPECT_TRUE(notes.notes().empty()) << c.name;
      continue;
    }
    ASSERT_EQ(notes.notes().size(), 1u) << c.name;
    EXPECT_EQ(notes.notes()[0], (dir / "bad.dat").string() +
                                    ": the 1000 bytes after the end of its data (at byte " +
                                    std::to_string(valid.size()) + " of " +
                                    std::to_string(valid.size() + 1000) + ") are not read");
  }

  // Counts out of range in a file do not reach past the list.
  EdgeModel odd;
  odd.facePairs.resize(2);
  odd.facePairs[0].normalA = {0, 0, 1};
  odd.facePairs[1].normalB = {0, 0, -1};
  // A negative start, a sharp count beyond both pairs, and a range that fits; the answer must have
  // one flag per pair in each case.
  for (const auto& [sharp, considered] : {std::pair{-3, 99}, std::pair{5, 1}, std::pair{0, 2}}) {
    odd.numSharpEdges = sharp;
    odd.numConsideredEdges = considered;
    ASSERT_TRUE(odd.save(dir / "odd.dat"));
    const auto loaded = EdgeModel::load(dir / "odd.dat");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->getSilhouetteEdges(SE3<float>{}).size(), 2u);
  }
}

// Models that read but that the tracker could never follow on their mesh,
// after a round trip through the file; every model the builder makes passes.
TEST_F(EdgeModelTest, ModelsThatCannotBeFollowed) {
  const auto box = cube();
  const EdgeModel built(*box, EdgeModel::Settings{}, 7u);
  ASSERT_EQ(built.numSharpEdges, 12);
  ASSERT_EQ(built.numConsideredEdges, 12);
  // Checks the model as it is read back, so that a value such as NaN or a negative count also has
  // to survive the file unchanged.
  auto defectAfterSaving = [&](const EdgeModel& model, const MeshModel& mesh) {
    EXPECT_TRUE(model.save(dir / "checked.dat"));
    const auto loaded = EdgeModel::load(dir / "checked.dat");
    EXPECT_TRUE(loaded);
    return loaded ? edgeModelDefect(*loaded, mesh.minBound, mesh.maxBound) : "no model";
  };
  // Turns a change to one point into a change to all samples of a model. The returned function
  // holds its own copy of damage, because the argument is gone by the time the case runs.
  auto eachSample = [](const std::function<void(Vec&)>& damage) {
    return [damage](EdgeModel& m) {
      for (auto& pair : m.facePairs)
        for (Vec& p : pair.samplePoints) damage(p);
    };
  };
  // The box spans 0.1 (diagonal 0.173): a hundredth of it is the slack.
  const struct {
    const char* what;
    std::function<void(EdgeModel&)> damage;
    const char* defect;
  } cases[] = {
      {"as built", [](EdgeModel&) {}, ""},
      {"no face pairs", [](EdgeModel& m) { m.facePairs.clear(); }, "holds no face pairs"},
      {"NaN normal", [](EdgeModel& m) { m.facePairs[5].normalB.y() = NAN; },
       "holds values that are not finite numbers"},
      {"no sample points",
       [](EdgeModel& m) {
         for (auto& pair : m.facePairs) pair.samplePoints.clear();
       },
       "holds no sample points on its sharp or considered face pairs"},
      {"samples on the flat pairs only",
       [](EdgeModel& m) {
         // These are the sharp pairs and, with both counts at 12, also all the considered ones;
         // samples left on the six diagonals do not count.
         for (std::size_t i = 0; i < 12; ++i) m.facePairs[i].samplePoints.clear();
       },
       "holds no sample points on its sharp or considered face pairs"},
      {"every other pair without samples",
       [](EdgeModel& m) {
         // Six creases keep their samples, which is enough for the model to be followed.
         for (std::size_t i = 0; i < m.facePairs.size(); i += 2)
           m.facePairs[i].samplePoints.clear();
       },
       ""},
      {"samples at the origin", eachSample([](Vec& p) { p.setZero(); }),
       "off its face pair's edge"},
      {"samples times 1e6", eachSample([](Vec& p) { p *= 1e6f; }), "off its face pair's edge"},
      {"samples at 1e30", eachSample([](Vec& p) { p.setConstant(1e30f); }),
       "holds a sample point at (1e+30, 1e+30, 1e+30) off its face pair's edge from ("},
      {"sample past its edge's end by 1%",
       [](EdgeModel& m) {
         auto& pair = m.facePairs[3];
         // The edge is 0.1 long and a sample may be off by a thousandth of that, 0.0001. This one
         // lies 0.001 past the end; the next case moves a sample by 0.00005 and passes.
         pair.samplePoints[0] = pair.edge.pointB + 0.01f * (pair.edge.pointB - pair.edge.pointA);
       },
       "off its face pair's edge"},
      {"sample off its edge by 0.05% of its length",
       [](EdgeModel& m) { m.facePairs[3].samplePoints[0] += Vec::Constant(0.0005f * 0.1f / 1.8f); },
       ""},
      {"edge end at 1e30", [](EdgeModel& m) { m.facePairs[17].edge.pointB = Vec(1e30f, 0, 0); },
       "holds an edge end point at (1e+30, 0, 0), outside the mesh's box from (-0.05, -0.05, 0) to "
       "(0.05, 0.05, 0.1)"},
      {"edge end 2% of the diagonal outside",
       [](EdgeModel& m) { m.facePairs[0].edge.pointA.z() = -0.0035f; }, "outside the mesh's box"},
      {"edge end 0.5% of the diagonal outside",
       [](EdgeModel& m) {
         // 0.0009 above the top of the box is about half the slack of 0.00173; the case before, at
         // 0.0035, is twice the slack.
         m.facePairs[15].edge.pointA.z() = 0.1f + 0.0009f;
         m.facePairs[15].samplePoints.clear();  // they would be off the moved edge
       },
       ""},
      {"negative sharp count", [](EdgeModel& m) { m.numSharpEdges = -1; },
       "holds a sharp-edge count of -1"},
      {"negative considered count", [](EdgeModel& m) { m.numConsideredEdges = -7; },
       "holds a considered-edge count of -7"},
      {"all pairs sharp and considered",
       [](EdgeModel& m) { m.numSharpEdges = m.numConsideredEdges = 18; }, ""},
      // Counts stop at the last pair wherever they are used.
      {"sharp count past the pairs", [](EdgeModel& m) { m.numSharpEdges = 19; }, ""},
      // A count of 0 is a smooth mesh's: the box's creases say otherwise,
      // unless the sharp angle is above them.
      {"sharp count 0", [](EdgeModel& m) { m.numSharpEdges = 0; },
       "holds a sharp-edge count of 0, but its first face pair's faces meet at 90.0 degrees, not "
       "less than its sharp-edge angle of 44 degrees: the count leaves out the sharp edges"},
      {"sharp count 0 below a sharp angle of 100 degrees",
       [](EdgeModel& m) { m.numSharpEdges = 0, m.sharpEdgeAngle = 100.0f; }, ""},
      {"considered count past the pairs", [](EdgeModel& m) { m.numConsideredEdges = 1000; }, ""},
      {"every edge of length 0",
       [](EdgeModel& m) {
         for (auto& pair : m.facePairs) {
           pair.edge.pointB = pair.edge.pointA;
           // The samples move with their edge, so the zero length is the only thing wrong with
           // them.
           for (Vec& p : pair.samplePoints) p = pair.edge.pointA;
         }
       },
       "sample points on an edge of length 0 at ("},
      {"unsampled edges of length 0",
       [](EdgeModel& m) {
         // Only the flat diagonals collapse, and they lose their samples; an edge of length 0 is
         // refused for the samples on it, not for its length.
         for (std::size_t i = 12; i < 18; ++i) {
           m.facePairs[i].edge.pointB = m.facePairs[i].edge.pointA;
           m.facePairs[i].samplePoints.clear();
         }
       },
       ""},
      {"normal of length 2", [](EdgeModel& m) { m.facePairs[4].normalA *= 2.0f; },
       "holds a face normal ("},
      {"normal of a face without area", [](EdgeModel& m) { m.facePairs[14].normalB.setZero(); },
       ""},
      {"normal 1e-20 long", [](EdgeModel& m) { m.facePairs[14].normalB *= 1e-20f; },
       "(1, or 0 for a face without area)"},
      {"spacing 0", [](EdgeModel& m) { m.sampleSpacing = 0.0f; }, "holds a sample spacing of 0"},
      {"spacing NaN", [](EdgeModel& m) { m.sampleSpacing = NAN; }, "holds a sample spacing of nan"},
      {"sharp angle 181", [](EdgeModel& m) { m.sharpEdgeAngle = 181.0f; },
       "holds a sharp-edge angle of 181 degrees (0 to 180)"},
      {"considered angle -1", [](EdgeModel& m) { m.consideredEdgeAngle = -1.0f; },
       "holds a considered-edge angle of -1 degrees"},
      {"sharp sample limit -1", [](EdgeModel& m) { m.maxSharpSamples = -1; },
       "holds a sharp-sample limit of -1"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that one case's damage does not carry over to the next.
    EdgeModel model = built;
    c.damage(model);
    const std::string defect = defectAfterSaving(model, *box);
    // No defect needs its own comparison, because each string contains the empty one and HasSubstr
    // would accept any message.
    if (*c.defect == '\0')
      EXPECT_EQ(defect, "") << c.what;
    else
      EXPECT_THAT(defect, ::testing::HasSubstr(c.defect)) << c.what;
  }

  // A mesh of the other unit than the edges': its size, the edges' and the
  // question; a mesh of another shape gets its edges' ends.
  const auto metres = mesh(zebtest::boxObj(0.1f, 0.1f, 0.1f), 0.001f);
  // Scaled by 0.001 this mesh is 0.1 mm wide against edges spanning 100 mm, a factor of 1000,
  // which brings up the question about units.
  EXPECT_EQ(defectAfterSaving(built, *metres),
            "does not fit the mesh: the mesh and the edge model disagree in size (the edges span "
            "100 x 100 x 100 mm, the mesh 0.1 x 0.1 x 0.1 mm: 1000 times its size); is the mesh "
            "in metres? The model file is read in millimetres");
  // The opposite case: 100 m against 100 mm, a factor of 0.001 and so under the limit of a
  // hundredth.
  const auto millimetres = mesh(zebtest::boxObj(100000, 100000, 100000), 0.001f);
  EXPECT_THAT(defectAfterSaving(built, *millimetres),
              ::testing::HasSubstr("(the edges span 100 x 100 x 100 mm, the mesh 1e+05 x 1e+05 x "
                                   "1e+05 mm: 0.001 times its size); is the mesh in millimetres "
                                   "where the edge model was made from it in metres?"));
  // The mesh becomes 3.937 mm wide, so the edges are 25.4 times its size: past the limit of 1.5,
  // but nowhere near 1000, so no unit is suggested.
  const auto inches = mesh(zebtest::boxObj(3.937f, 3.937f, 3.937f), 0.001f);  // a mesh in inches
  EXPECT_THAT(defectAfterSaving(built, *inches),
              ::testing::AllOf(::testing::HasSubstr("disagree in size"),
                               ::testing::Not(::testing::HasSubstr("metres?"))));
  // Half as high, the slab has a diagonal of 0.15 against the edges' 0.173. The ratio of 1.15
  // passes the size check, and the edge ends above the slab are what gets reported.
  const auto slab = mesh(zebtest::boxObj(0.1f, 0.1f, 0.05f));
  EXPECT_THAT(defectAfterSaving(built, *slab), ::testing::HasSubstr("outside the mesh's box"));

  // The builder's models pass: thinned, with pairs left without samples,
  // sphere outlines only, and far from the origin (float rounding of 1 km).
  EdgeModel::Settings thin;
  thin.targetSampleCount = 50;
  EXPECT_EQ(defectAfterSaving(EdgeModel(*box, thin, 8u), *box), "");
  EdgeModel::Settings none;
  // Takes all samples from the creases but leaves those on the flat pairs, so the builder itself
  // can produce a model that is refused.
  none.maxSharpSamples = 0;
  EXPECT_THAT(defectAfterSaving(EdgeModel(*box, none, 8u), *box),
              ::testing::HasSubstr("holds no sample points"));
  const auto cylinder = mesh(cylinderObj(36, 0.05f, 0.1f));
  EXPECT_EQ(defectAfterSaving(EdgeModel(*cylinder, EdgeModel::Settings{}, 9u), *cylinder), "");
  const auto sphere = mesh(sphereObj(24, 12, 1.0f));
  const EdgeModel smooth(*sphere, EdgeModel::Settings{}, 10u);
  // A sharp count of 0 is accepted here because the first pair, the sharpest one, is below the
  // sharp angle; the box with its count set to 0 above is not.
  EXPECT_EQ(smooth.numSharpEdges, 0);
  EXPECT_EQ(defectAfterSaving(smooth, *sphere), "");
  std::string far;
  for (int i = 0; i < 8; ++i)
    far += fmt::format("v {} {} {}\n", 1000 + (i & 1) * 0.1, 1000 + ((i >> 1) & 1) * 0.1,
                       -1000 + ((i >> 2) & 1) * 0.1);
  // The bottom (1 2 4 3) and the top (5 6 8 7) are both listed so that their normals point to +z,
  // so not all sides face outwards. Sides that meet stay perpendicular either way, and the creases
  // remain at 90 degrees.
  far += "f 1 2 4 3\nf 5 6 8 7\nf 1 2 6 5\nf 3 4 8 7\nf 1 3 7 5\nf 2 4 8 6\n";
  const auto distant = mesh(far);
  EdgeModel::Settings dense;
  // Floats near 1000 are 0.00006 apart, so samples are rounded by up to half of that per axis,
  // within the 0.0001 allowed on an edge of 0.1. At this spacing the 12 creases give about 2400
  // samples, hence the raised limit.
  dense.sampleSpacing = 0.0005f;
  dense.maxSharpSamples = 100000;
  EXPECT_EQ(defectAfterSaving(EdgeModel(*distant, dense, 11u), *distant), "");
  // The meshes of the CAD sequences, at their targets' scales.
  for (const auto& [name, scale] : {std::pair{"spider.obj", 0.001f}, {"WusonOBJ.obj", 0.046f}}) {
    // Meshes with uneven triangles, unlike the generated shapes: the default settings must still
    // give a model that can be followed.
    const MeshModel real(fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / name, "", true, scale);
    ASSERT_TRUE(real.loaded) << name;
    EXPECT_EQ(defectAfterSaving(EdgeModel(real, EdgeModel::Settings{}, 42u), real), "") << name;
  }
}

// A save that fails half-way leaves the earlier file whole and no temporary.
TEST_F(EdgeModelTest, FailedSaveKeepsTheEarlierFile) {
  // Cuts a save short with the system's limit on file size, which makes a write fail in the middle
  // without filling a disk.
  EdgeModel small;
  ASSERT_TRUE(small.save(dir / "m.dat"));
  const std::string before = zebtest::readAll(dir / "m.dat");
  EdgeModel large;
  large.facePairs.resize(1);
  large.facePairs[0].samplePoints.resize(100000);  // 2 MB, past the limit below

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write goes past the limit; once it is ignored, the
  // write returns an error that save can report.
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  // Only the soft limit is lowered; a process may raise that again up to its hard limit without
  // special rights, so it can be restored below.
  limited.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  bool threw = false;
  try {
    large.save(dir / "m.dat");
  } catch (const cereal::Exception&) {
    threw = true;
  }
  // The limit applies to each file the process writes, so it is lifted before the checks, and
  // before the signal gets its old handler back.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(zebtest::readAll(dir / "m.dat"), before);
  // One entry, m.dat itself: the half-written temporary file must be gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace ZEBVision
