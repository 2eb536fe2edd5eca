#include "ZEBVision/Renderer/EdgeModel.h"

#include <fstream>

#include <cereal/details/helpers.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

namespace fs = std::filesystem;

class EdgeModelFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_edge_"); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(EdgeModelFile, RoundTripAndSizes) {
  EdgeModel empty;
  ASSERT_TRUE(empty.save(dir / "sub" / "empty.dat"));
  EXPECT_EQ(fs::file_size(dir / "sub" / "empty.dat"), 33u);

  EdgeModel model;
  EdgeModel::SampledFacePair pair;
  pair.normalA = {0, 0, 1};
  pair.normalB = {1, 0, 0};
  pair.edge.pointA = {0.1f, 0.2f, 0.3f};
  pair.edge.pointB = {-1, 2, 3};
  pair.samplePoints = {{0.5f, 0.25f, 1}, {0.75f, 0.5f, 2}};
  model.facePairs = {pair, EdgeModel::SampledFacePair{}};
  model.numSharpEdges = 1;
  model.numConsideredEdges = 2;
  model.sampleSpacing = 0.01f;
  ASSERT_TRUE(model.save(dir / "m.dat"));
  EXPECT_EQ(fs::file_size(dir / "m.dat"), 1 + 8 + (88 + 40) + 88 + 24u);
  const auto back = EdgeModel::load(dir / "m.dat");
  ASSERT_TRUE(back);
  ASSERT_EQ(back->facePairs.size(), 2u);
  EXPECT_EQ(back->facePairs[0].edge.pointB, pair.edge.pointB);
  EXPECT_EQ(back->facePairs[0].samplePoints, pair.samplePoints);
  EXPECT_EQ(back->numConsideredEdges, 2);
  EXPECT_EQ(back->sampleSpacing, 0.01f);
  EXPECT_EQ(back->maxSharpSamples, 1000);
}

TEST_F(EdgeModelFile, MissingTruncatedAndOversizedFilesFail) {
  EXPECT_EQ(EdgeModel::load(dir / "none.dat"), nullptr);
  EXPECT_EQ(EdgeModel::load(dir), nullptr);

  EdgeModel model;
  model.facePairs.resize(1);
  model.facePairs[0].samplePoints.resize(3);
  ASSERT_TRUE(model.save(dir / "m.dat"));
  fs::resize_file(dir / "m.dat", fs::file_size(dir / "m.dat") - 30);
  EXPECT_THROW(EdgeModel::load(dir / "m.dat"), cereal::Exception);

  // A count of 2^60 face pairs in a 33-byte file is refused before allocating.
  std::ofstream(dir / "huge.dat", std::ios::binary)
      << std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x10", 9) << std::string(24, '\0');
  EXPECT_THROW(EdgeModel::load(dir / "huge.dat"), cereal::Exception);
}

}  // namespace
}  // namespace ZEBVision
