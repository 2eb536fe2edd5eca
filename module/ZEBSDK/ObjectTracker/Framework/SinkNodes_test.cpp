/*
 * Drives the sinks by hand: a test stores records in the frame state, moves the current frame id
 * and calls process(), then compares the written file as a whole. Frame id and records are set
 * separately, which lets a test present a new frame with an old record or with none. The sinks
 * keep a pointer to the fixture's frame state, which outlives them.
 */
#include "ZEBSDK/ObjectTracker/Framework/SinkNodes.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

class SinkNodes : public ::testing::Test {
 protected:
  void SetUp() override { dir = zebtest::freshTestDirectory("zeb_sink_"); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Reads the bytes unchanged, so line endings are compared too. A file that cannot be opened
  // gives an empty string, which differs from a file with just the header.
  static std::string read(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Moves only the id's value and keeps its tag; the record tables stay as they are.
  void nextFrame() {
    TaggedId id = state.currentFrameId.load();
    ++id.value;
    state.currentFrameId.store(id);
  }

  std::filesystem::path dir;
  TargetFrameState state;
};

// Spelled out here instead of shared with the sink, so that a change to the written header makes
// these tests fail.
constexpr const char* kHeader = "mID,target,tx,ty,tz,qw,qx,qy,qz,Inliers,RMSE,Status\n";

TEST_F(SinkNodes, WithoutFramesTheFileHoldsOnlyTheHeader) {
  DetectorSinkNode sink("DetectorSinkNode", false, nullptr);
  sink.setFrameState(&state);
  sink.setOutputPath(dir / "detector_sink_data.csv");
  sink.process();  // no detector record: an empty one is collected, which adds no line
  sink.writeCsv();
  EXPECT_EQ(read(dir / "detector_sink_data.csv"), kHeader);
}

TEST_F(SinkNodes, PoseSinkWritesNewestRecordsInNameOrder) {
  PoseSinkNode sink("PoseSinkNode", false, nullptr);
  sink.setFrameState(&state);
  sink.setOutputFileName((dir / "pose_sink_data.csv").string());

  TrackerNodeData record;
  record.id = TaggedId{0, 255};
  TrackerResult beta;
  beta.targetType = 1;
  beta.status = 3;
  beta.inliers = 42;
  beta.rmse = 0.25;
  beta.pose.translation = Eigen::Vector3d(0.5, -1.0, 2.0);
  // Gives the record a point table, so that the check after collection can show it was dropped.
  beta.points = std::make_shared<const TrackedPointTable>(TrackedPointTable{{7, TrackedPoint{}}});
  TrackerResult alpha;  // status 0 still gives a line
  // The constructor takes w, x, y, z, the same order as the CSV columns. Four components of size
  // 0.5 make a unit quaternion.
  alpha.pose.rotation = Eigen::Quaterniond(0.5, 0.5, -0.5, 0.5);
  record.results["beta"] = beta;
  // Inserted after "beta" but written before it, since lines follow the order of names.
  record.results["alpha,x"] = alpha;  // a comma is written unchanged

  nextFrame();  // frame 0
  state.trackerData.store(record.id, record);
  sink.process();
  sink.process();  // same frame id: nothing more is collected
  nextFrame();     // frame 1, no new tracker record: the newest (0) again
  sink.process();
  // Three calls saw two different frame ids, so two records are collected.
  ASSERT_EQ(sink.collected().size(), 2u);
  EXPECT_FALSE(sink.collected().front().results.at("beta").points);
  sink.writeCsv();

  const std::string alphaLine =
      "0,alpha,x,0.000000000,0.000000000,0.000000000,0.500000000,0.500000000,-0.500000000,"
      "0.500000000,0,0.000000000,0\n";
  const std::string betaLine =
      "0,beta,0.500000000,-1.000000000,2.000000000,1.000000000,0.000000000,0.000000000,"
      "0.000000000,42,0.250000000,3\n";
  // Both collected records are record 0, so its two lines appear twice and the id column stays 0
  // for the second frame as well.
  EXPECT_EQ(read(dir / "pose_sink_data.csv"),
            kHeader + alphaLine + betaLine + alphaLine + betaLine);
}

TEST_F(SinkNodes, DetectorSinkKeepsExtrasAndSkipsEmptyRecords) {
  DetectorSinkNode sink("DetectorSinkNode", false, nullptr);
  sink.setFrameState(&state);
  sink.setOutputPath(dir / "d.csv");
  nextFrame();
  sink.process();  // no detector record yet: an empty record, no line
  DetectorNodeData record;
  record.id = TaggedId{1, 255};
  // The detector sink, unlike the pose sink, keeps the point table of its copy.
  record.results["t"].points =
      std::make_shared<const TrackedPointTable>(TrackedPointTable{{3, TrackedPoint{}}});
  record.results["t"].status = 3;
  state.detectorData.store(record.id, record);
  nextFrame();
  sink.process();
  // The first entry is the empty record of the frame before, the last one the stored record with
  // id 1.
  ASSERT_EQ(sink.collected().size(), 2u);
  EXPECT_EQ(pointsOf(sink.collected().back().results.at("t").points).size(), 1u);
  sink.writeCsv();
  // The untouched pose is the identity, so the quaternion columns read 1, 0, 0, 0. The header is
  // wrapped in a string because two character pointers cannot be added.
  EXPECT_EQ(read(dir / "d.csv"),
            std::string(kHeader) +
                "1,t,0.000000000,0.000000000,0.000000000,1.000000000,0.000000000,0.000000000,"
                "0.000000000,0,0.000000000,3\n");
}

TEST_F(SinkNodes, MissingFolderWritesNothing) {
  PoseSinkNode sink("PoseSinkNode", false, nullptr);
  sink.setFrameState(&state);
  sink.setOutputFileName((dir / "missing" / "pose_sink_data.csv").string());
  // Opening a file does not create its parent folder, so the open fails and writeCsv() returns
  // before writing the header.
  sink.writeCsv();
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace ZEBSDK
