#pragma once
// How the edge tracker writes poses into its log lines: LoggedPose renders a
// pose as a line break followed by its 4 x 4 homogeneous matrix in Eigen's
// stream layout (rows on their own lines, every coefficient padded to the
// widest one). The matrix is made only when the line is written, so a
// message below the logger's level costs the level test alone.

#include <sstream>
#include <string>

#include <Eigen/Core>
#include <fmt/format.h>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

template <typename T>
Eigen::Matrix<T, 4, 4> homogeneousMatrix(const SE3<T>& pose) {
  Eigen::Matrix<T, 4, 4> m = Eigen::Matrix<T, 4, 4>::Identity();
  m.template topLeftCorner<3, 3>() = pose.rotationMatrix();
  m.template topRightCorner<3, 1>() = pose.translation;
  return m;
}

template <typename T>
struct LoggedPose {
  const SE3<T>& pose;
};

}  // namespace ZEBVision

template <typename T>
struct fmt::formatter<ZEBVision::LoggedPose<T>> : fmt::formatter<std::string> {
  template <typename FormatContext>
  auto format(const ZEBVision::LoggedPose<T>& logged, FormatContext& ctx) const {
    std::ostringstream out;
    out << '\n' << ZEBVision::homogeneousMatrix(logged.pose);
    return fmt::formatter<std::string>::format(out.str(), ctx);
  }
};
