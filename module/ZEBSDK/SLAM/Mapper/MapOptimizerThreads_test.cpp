// Bundle adjustment beside a thread that reads the map under the map mutex,
// as the tracker and the relocaliser do. Meant for ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "ZEBSDK/SLAM/Mapper/MapOptimizer.h"
#include "tests/support/BundleAdjustmentProblem.h"

namespace ZEBSDK::SLAM {
namespace {

bool sameBits(const ZEBVision::SE3d& a, const ZEBVision::SE3d& b) {
  return std::memcmp(a.rotation.coeffs().data(), b.rotation.coeffs().data(), 4 * sizeof(double)) ==
             0 &&
         std::memcmp(a.translation.data(), b.translation.data(), 3 * sizeof(double)) == 0;
}

TEST(MapOptimizerThreads, ReadersUnderTheMapMutexSeeWholePoses) {
  Map map;
  zebtest::BundleAdjustmentSettings settings;
  settings.points = 100;
  const zebtest::BundleAdjustmentTruth truth = zebtest::fillBundleAdjustmentProblem(map, settings);
  std::mutex mutex;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> consistent{true};

  std::thread reader([&] {
    while (!done) {
      {
        const std::lock_guard lock(mutex);
        for (const auto& [id, keyframe] : map.mKeyframes)
          if (!sameBits(keyframe.mInversePose, keyframe.mPose.inverse())) consistent = false;
        double sum = 0.0;
        for (const auto& [id, point] : map.mMapPoints) sum += point.mPosition.sum();
        if (!std::isfinite(sum)) consistent = false;
      }
      ++reads;
      std::this_thread::yield();
    }
  });
  // The reader runs before the optimizer starts, whenever its thread gets
  // going; how many reads fall between the optimizer's writes is up to the
  // scheduler, and no check counts them.
  while (reads == 0) std::this_thread::yield();
  const MapOptimizer optimizer(std::make_shared<const CameraModel>(truth.camera), &mutex);
  for (int i = 0; i < 3; ++i) optimizer.optimizeMap(map);
  done = true;
  reader.join();

  EXPECT_TRUE(consistent);
  EXPECT_LT(zebtest::reprojectionRms(map, truth.camera), 0.6);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
