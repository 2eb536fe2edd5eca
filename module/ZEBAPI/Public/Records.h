#pragma once
// Plain value records that cross the library boundary.
//
// They carry no behaviour: aggregates with fixed defaults, copied by value.
// Every getter of the library returns a copy that the caller owns. Target
// kinds: 1 image target, 2 QR-code target, 3 CAD target, 4 map target.

#include <cstdint>
#include <string>
#include <vector>

namespace QUORVIX {

// Pinhole calibration with radial-tangential distortion (k1, k2, p1, p2, k3).
struct CameraCalibration {
  std::int32_t width = 640;
  std::int32_t height = 480;
  double fx = 600.0;
  double fy = 600.0;
  double cx = 320.0;
  double cy = 240.0;
  double distortion[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
};

// Interleaved 8-bit image with C channels (3: R, G, B; 4: R, G, B, A).
// Empty when `data` is empty or `stride` is 0. Images handed out are packed
// (stride == channels * width). Images handed in must hold at least
// channels * width * height bytes; their rows are read `stride` bytes apart
// when rows are padded (stride > channels * width) and `data` reaches the
// end of the last row at that step, else as packed rows.
template <unsigned char C>
struct Image {
  std::vector<std::uint8_t> data;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t channels = C;
  std::int32_t stride = 0;
};

template <typename T>
struct Vec3 {
  T x{};
  T y{};
  T z{};
};

// One target in one frame. The pose maps target coordinates p to camera
// coordinates rotation * p + translation, in a camera frame whose y and z
// axes point up and backwards (the tracker's camera frame with y and z
// reversed). Image, QR-code and map targets have their y and z axes reversed
// as well; CAD targets keep their model axes, so CAD vertices can be drawn
// with the pose unchanged.
struct ObjectTrackResult {
  std::string targetName;
  std::int32_t targetType = 0;
  std::int32_t status = 0;  // 1 tracked in this frame, 0 not tracked
  std::int64_t frameId = 0;
  double translation[3] = {0.0, 0.0, 0.0};
  double rotation[3][3] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};  // row-major
};

// One loaded target. `name` equals the key of the map that carries it; when
// written back every component of boxMin must not exceed that of boxMax.
struct TargetInformation {
  std::string name;
  std::int32_t targetType = 0;
  double boxMin[3] = {0.0, 0.0, 0.0};
  double boxMax[3] = {0.0, 0.0, 0.0};
  bool excluded = false;  // skipped by detection
};

// Exactly twelve consecutive values, so a vector of vertices can be uploaded
// as one interleaved buffer: position, colour, texture coordinates, normal.
template <typename T>
struct Vertex {
  T x{}, y{}, z{};
  T r{}, g{}, b{}, a{};
  T u{}, v{};
  T nx{}, ny{}, nz{};
};

struct CADModel {
  std::vector<Vertex<double>> vertices;
  std::vector<std::int32_t> indices;  // three per triangle
};

static_assert(sizeof(Vertex<double>) == 12 * sizeof(double), "vertices must be unpadded");

}  // namespace QUORVIX
