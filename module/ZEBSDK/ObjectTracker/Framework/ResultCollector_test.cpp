#include "ZEBSDK/ObjectTracker/Framework/ResultCollector.h"

#include <optional>

#include <gtest/gtest.h>

#include "targets/TargetType.h"

namespace ZEBSDK {
namespace {

ZEBVision::SE3<double> poseAt(double x) {
  ZEBVision::SE3<double> pose;
  pose.translation = {x, 0.0, 1.0};
  return pose;
}

struct TrackerSays {
  bool attempted;
  std::int32_t status;
};

struct Case {
  const char* what;
  std::int32_t kind;
  std::optional<TrackerSays> tracker;  // none: the tracker wrote no result for the target
  std::int32_t expectedStatus;
  double expectedX;  // 0: the identity pose
  bool cadTracking = true;
};

// The detection lies at x = 1, the tracker's result at x = 2.
constexpr Case kCases[] = {
    {"image detection, tracker did not run", TARGET_TYPE_IMAGE, TrackerSays{false, kStatusNotFound},
     kStatusFound, 1.0},
    {"QR-code detection, tracker did not run", TARGET_TYPE_QRCODE,
     TrackerSays{false, kStatusNotFound}, kStatusFound, 1.0},
    {"image detection, tracker lost it", TARGET_TYPE_IMAGE, TrackerSays{true, kStatusNotFound},
     kStatusNotFound, 2.0},
    {"QR-code detection, tracker tracked it", TARGET_TYPE_QRCODE, TrackerSays{true, kStatusFound},
     kStatusFound, 2.0},
    // The tracker gave up before its verification (no occlusion tester, a
    // frame of another size): the hypothesis alone is no pose to report.
    {"CAD detection, no tracker result", TARGET_TYPE_CAD, std::nullopt, kStatusNotFound, 0.0},
    {"CAD detection, tracker did not run", TARGET_TYPE_CAD, TrackerSays{false, kStatusNotFound},
     kStatusNotFound, 2.0},
    {"CAD detection, tracker rejected it", TARGET_TYPE_CAD, TrackerSays{true, kStatusNotFound},
     kStatusNotFound, 2.0},
    {"CAD detection, tracker verified it", TARGET_TYPE_CAD, TrackerSays{true, kStatusFound},
     kStatusFound, 2.0},
    // With CAD tracking off nothing would ever verify it: the detection
    // stands as image and QR-code detections do.
    {"CAD detection, CAD tracking off, no tracker result", TARGET_TYPE_CAD, std::nullopt,
     kStatusFound, 1.0, false},
    {"CAD detection, CAD tracking off, tracker did not run", TARGET_TYPE_CAD,
     TrackerSays{false, kStatusNotFound}, kStatusFound, 1.0, false},
};

TEST(ResultCollector, OnlyVerifiedPosesAreReportedFoundWhereTheirTrackerRuns) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TargetFrameState state;
    const TaggedId id{7, TaggedId::kFrameTag};
    state.currentFrameId.store(id);

    DetectorNodeData detected;
    detected.id = id;
    DetectorResult& detection = detected.results["target"];
    detection.targetType = c.kind;
    detection.frameId = id;
    detection.status = kStatusFound;
    detection.pose = poseAt(1.0);
    state.detectorData.store(id, detected);

    TrackerNodeData tracked;
    tracked.id = id;
    if (c.tracker) {
      TrackerResult& result = tracked.results["target"];
      result.targetType = c.kind;
      result.attempted = c.tracker->attempted;
      result.status = c.tracker->status;
      result.pose = poseAt(2.0);
    }
    state.trackerData.store(id, tracked);

    ResultCollector collector;
    collector.setCADTracking(c.cadTracking);
    collector.collect(state);
    const TargetResultTable table = collector.results(id);
    const auto found = table.find("target");
    ASSERT_NE(found, table.end());
    EXPECT_EQ(found->second.targetType, c.kind);
    EXPECT_EQ(found->second.status, c.expectedStatus);
    EXPECT_EQ(found->second.pose.translation.x(), c.expectedX);
  }
}

}  // namespace
}  // namespace ZEBSDK
