#pragma once
// Points and virtual cameras placed around an object (T = float or double).
//
// circlePoints, fibonacciSpherePoints and icospherePoints return new lists of
// points on a circle or a sphere; randomPointInShell(s) draw points in a
// spherical shell (direction uniform, radius uniform along the ray) from one
// Mersenne-Twister engine per thread and scalar type, seeded on that thread's
// first draw from the optional seed or else from the random device (a seed
// given later has no effect). lookAt returns the pose mapping world points
// into the frame of a camera at `eye` looking at `centre` (x right, y down,
// z forward); an up vector along the view ray is replaced and a warning is
// logged on the calling thread's "ZEBVision" logger. Nothing else reports.

#include <array>
#include <cmath>
#include <limits>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "config/Logger.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Geometry/ThreadEngine.h"

namespace ZEBVision {

template <typename T>
using Point3List = std::vector<Eigen::Matrix<T, 3, 1>>;

// v × (1, 0, 0) or v × (0, 1, 0), whichever axis is less aligned with v; not normalised.
template <typename T>
Eigen::Matrix<T, 3, 1> orthogonalVector(const Eigen::Matrix<T, 3, 1>& v) {
  if (std::abs(v.y()) > std::abs(v.x())) return Eigen::Matrix<T, 3, 1>(T(0), v.z(), -v.y());
  return Eigen::Matrix<T, 3, 1>(-v.z(), T(0), v.x());
}

// n points: the first is orthogonalVector(unit axis), the others that point
// rotated about the axis in steps of 2π/n; then centre + radius·p. n <= 1
// yields the first point only.
template <typename T>
Point3List<T> circlePoints(int n, const Eigen::Matrix<T, 3, 1>& centre,
                           const Eigen::Matrix<T, 3, 1>& axis, float radius) {
  Eigen::Matrix<T, 3, 1> a = axis;
  const T n2 = a.squaredNorm();
  if (n2 > T(0)) a /= std::sqrt(n2);
  const Eigen::Matrix<T, 3, 1> p0 = orthogonalVector<T>(a);
  Point3List<T> points{p0};
  const T step =
      static_cast<T>(2.0L * std::numbers::pi_v<long double> / static_cast<long double>(n));
  for (int i = 1; i < n; ++i)
    points.push_back(Eigen::AngleAxis<T>(T(i) * step, a).toRotationMatrix() * p0);
  for (auto& p : points) p = centre + T(radius) * p;
  return points;
}

template <typename T>
Point3List<T> fibonacciSpherePoints(unsigned n, const Eigen::Matrix<T, 3, 1>& centre, T radius) {
  const T golden = std::is_same_v<T, float> ? T(1.618034f) : T(1.618033988749895);
  Point3List<T> points;
  points.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    const T alpha = std::acos(T(1) - T(2) * (T(i) + T(0.5)) / T(n));
    const T theta = T(2) * std::numbers::pi_v<T> * T(i) / golden;
    points.push_back(centre + radius * Eigen::Matrix<T, 3, 1>(std::cos(theta) * std::sin(alpha),
                                                              std::sin(theta) * std::sin(alpha),
                                                              std::cos(alpha)));
  }
  return points;
}

template <typename T>
Eigen::Matrix<T, 3, 1> normalizedMidpoint(const Eigen::Matrix<T, 3, 1>& p,
                                          const Eigen::Matrix<T, 3, 1>& q) {
  Eigen::Matrix<T, 3, 1> m = (p + q) / T(2);
  const T n2 = m.squaredNorm();
  if (n2 > T(0)) m /= std::sqrt(n2);
  return m;
}

// Index of the first point within machine epsilon of p; appends p if none.
template <typename T>
int pointIndex(Point3List<T>& points, const Eigen::Matrix<T, 3, 1>& p) {
  for (std::size_t i = 0; i < points.size(); ++i)
    if ((points[i] - p).norm() <= std::numeric_limits<T>::epsilon()) return static_cast<int>(i);
  points.push_back(p);
  return static_cast<int>(points.size() - 1);
}

// Vertices of an icosahedron subdivided `subdivisions` times (12, 42, 162,
// 642, ...); with onlyFinestLevel, only the vertices of the last pass.
template <typename T>
Point3List<T> icospherePoints(unsigned subdivisions, const Eigen::Matrix<T, 3, 1>& centre,
                              bool onlyFinestLevel, T radius) {
  using V = Eigen::Matrix<T, 3, 1>;
  const T a = T(0.5257311121191336), b = T(0.85065080835204);
  Point3List<T> vertices = {V(b, a, 0), V(-b, a, 0), V(-b, -a, 0), V(b, -a, 0),
                            V(a, 0, b), V(a, 0, -b), V(-a, 0, -b), V(-a, 0, b),
                            V(0, b, a), V(0, -b, a), V(0, -b, -a), V(0, b, -a)};
  std::vector<std::array<int, 3>> faces = {
      {4, 8, 7}, {4, 7, 9},  {5, 6, 11}, {5, 10, 6}, {0, 4, 3},  {0, 3, 5}, {2, 7, 1},
      {2, 1, 6}, {8, 0, 11}, {8, 11, 1}, {9, 10, 3}, {9, 2, 10}, {8, 4, 0}, {11, 0, 5},
      {4, 9, 3}, {5, 3, 10}, {7, 8, 1},  {6, 1, 11}, {7, 2, 9},  {6, 10, 2}};
  std::size_t firstNew = 0;
  for (unsigned pass = 0; pass < subdivisions; ++pass) {
    firstNew = vertices.size();
    std::vector<std::array<int, 3>> next;
    next.reserve(faces.size() * 4);
    for (const auto& f : faces) {
      const V A = vertices[f[0]], B = vertices[f[1]], C = vertices[f[2]];
      const V mABp = normalizedMidpoint<T>(A, B), mACp = normalizedMidpoint<T>(A, C),
              mBCp = normalizedMidpoint<T>(B, C);
      const int mAB = pointIndex<T>(vertices, mABp);
      const int mAC = pointIndex<T>(vertices, mACp);
      const int mBC = pointIndex<T>(vertices, mBCp);
      next.push_back({f[0], mAB, mAC});
      next.push_back({mAB, f[1], mBC});
      next.push_back({mAB, mAC, mBC});
      next.push_back({f[2], mAC, mBC});
    }
    faces = std::move(next);
  }
  if (onlyFinestLevel)
    vertices.erase(vertices.begin(), vertices.begin() + std::ptrdiff_t(firstNew));
  for (auto& v : vertices) v = radius * v + centre;
  return vertices;
}

namespace detail {

// The calling thread's engine for T, made on first use.
template <typename T>
std::mt19937& samplingEngine(const std::optional<std::uint32_t>& seed) {
  return threadEngine<T>(seed);
}

// Uniform in [0, 1) from one (float) or two (double) engine outputs.
template <typename T>
T uniform01(std::mt19937& engine) {
  if constexpr (std::is_same_v<T, float>) {
    const float u = static_cast<float>(engine()) * 0x1p-32f;
    return u >= 1.0f ? 0.99999994f : u;
  } else {
    const double lo = static_cast<double>(engine());
    const double hi = static_cast<double>(engine());
    const double u = (lo + hi * 0x1p32) * 0x1p-64;
    return u >= 1.0 ? 0.9999999999999999 : u;
  }
}

// Standard normal by Marsaglia's polar method; the first value of the pair is dropped.
template <typename T>
T standardNormal(std::mt19937& engine) {
  T x, y, s;
  do {
    x = T(2) * uniform01<T>(engine) - T(1);
    y = T(2) * uniform01<T>(engine) - T(1);
    s = x * x + y * y;
  } while (s > T(1) || s == T(0));
  return y * std::sqrt(T(-2) * std::log(s) / s);
}

}  // namespace detail

template <typename T>
Eigen::Matrix<T, 3, 1> randomPointInShell(const Eigen::Matrix<T, 3, 1>& centre,
                                          const std::optional<std::uint32_t>& seed, T minRadius,
                                          T maxRadius) {
  std::mt19937& engine = detail::samplingEngine<T>(seed);
  Eigen::Matrix<T, 3, 1> d;
  d.z() = detail::standardNormal<T>(engine);
  d.y() = detail::standardNormal<T>(engine);
  d.x() = detail::standardNormal<T>(engine);
  const T n2 = d.squaredNorm();
  if (n2 > T(0)) d /= std::sqrt(n2);
  const T r = minRadius + (maxRadius - minRadius) * detail::uniform01<T>(engine);
  return centre + r * d;
}

// `count` points; a negative count gives an empty list.
template <typename T>
Point3List<T> randomPointsInShell(int count, const Eigen::Matrix<T, 3, 1>& centre,
                                  const std::optional<std::uint32_t>& seed, T minRadius,
                                  T maxRadius) {
  Point3List<T> points;
  if (count <= 0) return points;
  points.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    points.push_back(randomPointInShell<T>(centre, seed, minRadius, maxRadius));
  return points;
}

// The viewpoint sampler's name for the single-precision shell draw.
inline Point3List<float> randomUnitVectors(int count, const Eigen::Vector3f& centre,
                                           const std::optional<std::uint32_t>& seed,
                                           float minRadius, float maxRadius) {
  return randomPointsInShell<float>(count, centre, seed, minRadius, maxRadius);
}

template <typename T>
SE3<T> lookAt(const Eigen::Matrix<T, 3, 1>& eye, const Eigen::Matrix<T, 3, 1>& centre,
              const Eigen::Matrix<T, 3, 1>& up) {
  using V = Eigen::Matrix<T, 3, 1>;
  V b = eye - centre;  // from the centre back to the eye
  if (b.squaredNorm() > T(0)) b.normalize();
  V u = up;
  if (std::abs(static_cast<double>(b.dot(up))) > 0.99999) {
    u = std::abs(b.y()) > std::abs(b.z()) ? V(T(0), T(0), T(1)) : V(T(0), T(1), T(0));
    const Eigen::Matrix<T, 1, 3> given = up.transpose(), used = u.transpose();
    ZEBVision::log(4,
                   "Given up vector {} aligns with the view ray connecting given eye and center. "
                   "Using {} as up vector instead!",
                   given, used);
  }
  if (u.squaredNorm() > T(0)) u.normalize();
  const V s = u.cross(b).normalized();
  const V d = s.cross(b).normalized();
  Eigen::Matrix<T, 3, 3> R;
  R.row(0) = s.transpose();
  R.row(1) = d.transpose();
  R.row(2) = -b.transpose();
  return SE3<T>(R, V(-R * eye));
}

}  // namespace ZEBVision
