#pragma once
// Pinhole camera with five-coefficient radial-tangential distortion.
//
// Camera<RadTanModel<5,double>,double> holds image size, focal lengths and
// their inverses, principal point, K and the distortion (k1, k2, p1, p2, k3).
// `project` maps a camera-frame point to a pixel (not rounded; Z is not
// checked: callers test depth first or use `projectToPixel`). `undistort`
// maps a pixel to normalised coordinates (viewing ray (x, y, 1)) by Newton
// steps, starting from the per-pixel lookup when one was built. Nothing here
// reports errors: undistortion returns its last estimate when it does not
// converge, and stops early when the Jacobian is singular.
// Built once and shared read-only between threads; scaled copies (and their
// lookup) belong to the thread that made them.

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

namespace ZEBVision {

template <int N, typename T>
struct RadTanModel {
  static_assert(N == 5, "only the five-coefficient model exists");
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  template <typename U>
  using Rebind = RadTanModel<N, U>;

  Eigen::Matrix<T, N, 1> coefficients = Eigen::Matrix<T, N, 1>::Zero();  // k1 k2 p1 p2 k3
  bool useLookup = false;
  std::vector<Vector2, Eigen::aligned_allocator<Vector2>> lookup;
  // Leading terms of the series inverse of the radial part; kept in step with
  // the coefficients but read by nobody.
  std::array<T, 3> inverseSeries{T(0), T(0), T(0)};

  void setCoefficients(T k1, T k2, T p1, T p2, T k3) {
    coefficients << k1, k2, p1, p2, k3;
    updateInverseSeries();
  }
  void updateInverseSeries() {
    const T k1 = coefficients[0], k2 = coefficients[1];
    inverseSeries = {-k1, T(3) * k1 * k1 - k2, T(0)};
  }

  Vector2 distort(T x, T y) const {
    const T k1 = coefficients[0], k2 = coefficients[1], p1 = coefficients[2], p2 = coefficients[3],
            k3 = coefficients[4];
    const T r2 = x * x + y * y;
    const T rho = T(1) + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    return Vector2(x * rho + T(2) * p1 * x * y + p2 * (r2 + T(2) * x * x),
                   y * rho + p1 * (r2 + T(2) * y * y) + T(2) * p2 * x * y);
  }

  // One Newton step towards distort(e) = g; false (e untouched) when the
  // Jacobian is singular or the step is not finite.
  bool newtonStep(Vector2& e, const Vector2& r) const {
    const T k1 = coefficients[0], k2 = coefficients[1], p1 = coefficients[2], p2 = coefficients[3],
            k3 = coefficients[4];
    const T x = e.x(), y = e.y();
    const T r2 = x * x + y * y;
    const T rho = T(1) + k1 * r2 + k2 * r2 * r2 + k3 * r2 * r2 * r2;
    const T drho = T(2) * k1 + T(4) * k2 * r2 + T(6) * k3 * r2 * r2;
    const T jxx = rho + x * x * drho + T(2) * p1 * y + T(6) * p2 * x;
    const T jxy = x * y * drho + T(2) * p1 * x + T(2) * p2 * y;
    const T jyy = rho + y * y * drho + T(6) * p1 * y + T(2) * p2 * x;
    const T det = jxx * jyy - jxy * jxy;
    if (det == T(0)) return false;
    const T d = T(1) / det;
    const T dx = (r.x() * jyy - r.y() * jxy) * d;
    const T dy = (r.y() * jxx - r.x() * jxy) * d;
    if (!std::isfinite(dx) || !std::isfinite(dy)) return false;
    e.x() += dx;
    e.y() += dy;
    return true;
  }
};

template <typename Model, typename T>
struct Camera {
  using Vector2 = Eigen::Matrix<T, 2, 1>;
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  using Matrix3 = Eigen::Matrix<T, 3, 3>;

  // Bound on the squared residual of undistortion.
  static constexpr T kUndistortTolerance = T(1e-16);
  static constexpr int kMaxUndistortSteps = 8;

  std::int32_t width = 0;
  std::int32_t height = 0;
  Vector2 focal = Vector2::Zero();
  Vector2 inverseFocal = Vector2::Zero();
  Vector2 principalPoint = Vector2::Zero();
  Matrix3 K = Matrix3::Identity();
  Model distortion;

  Camera() = default;
  Camera(std::int32_t w, std::int32_t h, T fx, T fy, T cx, T cy, T k1, T k2, T p1, T p2, T k3) {
    setCalibration(w, h, fx, fy, cx, cy, k1, k2, p1, p2, k3);
  }

  // Fills everything except the lookup; nothing is validated here.
  void setCalibration(std::int32_t w, std::int32_t h, T fx, T fy, T cx, T cy, T k1, T k2, T p1,
                      T p2, T k3) {
    width = w;
    height = h;
    setIntrinsics(Vector2(fx, fy), Vector2(cx, cy));
    distortion.setCoefficients(k1, k2, p1, p2, k3);
  }

  void setIntrinsics(const Vector2& f, const Vector2& c) {
    focal = f;
    principalPoint = c;
    inverseFocal = Vector2(T(1) / f.x(), T(1) / f.y());
    K << f.x(), T(0), c.x(), T(0), f.y(), c.y(), T(0), T(0), T(1);
  }

  // Camera of the image scaled by s; sizes truncate toward zero.
  Camera scaled(double s, bool buildLookup) const {
    Camera c;
    c.width = scaledSize(width, s);
    c.height = scaledSize(height, s);
    if (c.width == width && c.height == height) {
      c.focal = focal;
      c.inverseFocal = inverseFocal;
      c.principalPoint = principalPoint;
      c.K = K;
    } else {
      const double rx = width != 0 ? double(c.width) / double(width) : s;
      const double ry = height != 0 ? double(c.height) / double(height) : s;
      c.setIntrinsics(Vector2(T(focal.x() * rx), T(focal.y() * ry)),
                      Vector2(T(principalPoint.x() * rx), T(principalPoint.y() * ry)));
    }
    c.distortion.coefficients = distortion.coefficients;
    c.distortion.updateInverseSeries();
    if (buildLookup) c.buildUndistortionLookup();
    return c;
  }

  // Same camera in another precision; the inverses are recomputed there and
  // the copy starts without a lookup.
  template <typename U>
  Camera<typename Model::template Rebind<U>, U> cast() const {
    Camera<typename Model::template Rebind<U>, U> c;
    c.width = width;
    c.height = height;
    c.setIntrinsics(focal.template cast<U>(), principalPoint.template cast<U>());
    c.K = K.template cast<U>();
    c.distortion.coefficients = distortion.coefficients.template cast<U>();
    c.distortion.updateInverseSeries();
    return c;
  }

  Vector2 distort(T x, T y) const { return distortion.distort(x, y); }

  Vector2 project(const Vector3& P) const {
    const Vector2 d = distort(P.x() / P.z(), P.y() / P.z());
    return Vector2(focal.x() * d.x() + principalPoint.x(), focal.y() * d.y() + principalPoint.y());
  }

  // Truncated pixel of P (add 0.5 before truncating when `round`); false for
  // points not in front of the camera or whose pixel is not representable.
  bool projectToPixel(const Vector3& P, Eigen::Vector2i& pixel, bool round = false) const {
    if (!(P.z() > T(0))) return false;
    Vector2 uv = project(P);
    if (round) uv.array() += T(0.5);
    constexpr T lo = T(INT_MIN), hi = T(INT_MAX);
    if (!(uv.x() > lo && uv.x() < hi && uv.y() > lo && uv.y() < hi)) return false;
    pixel = Eigen::Vector2i(int(uv.x()), int(uv.y()));
    return true;
  }

  Vector2 normalize(T u, T v) const {
    return Vector2((u - principalPoint.x()) * inverseFocal.x(),
                   (v - principalPoint.y()) * inverseFocal.y());
  }

  Vector2 undistort(T u, T v) const {
    const Vector2 g = normalize(u, v);
    // Pixels outside the table (or not numbers) take the iterative path.
    if (distortion.useLookup && u >= T(0) && v >= T(0) && u < T(width) && v < T(height)) {
      const std::uint32_t index = std::uint32_t(v) * std::uint32_t(width) + std::uint32_t(u);
      if (index < distortion.lookup.size()) {
        Vector2 e = distortion.lookup[index];
        const Vector2 r = g - distortion.distort(e.x(), e.y());
        if (r.squaredNorm() >= kUndistortTolerance) distortion.newtonStep(e, r);
        return e;
      }
    }
    return undistortIterative(g);
  }

  Vector2 undistort(const Vector2& uv) const { return undistort(uv.x(), uv.y()); }

  // Newton iteration from g itself (at most 8 steps).
  Vector2 undistortIterative(const Vector2& g) const {
    Vector2 e = g;
    for (int i = 0; i < kMaxUndistortSteps; ++i) {
      const Vector2 r = g - distortion.distort(e.x(), e.y());
      if (r.squaredNorm() < kUndistortTolerance) break;
      if (!distortion.newtonStep(e, r)) break;
    }
    return e;
  }

  void buildUndistortionLookup() {
    distortion.useLookup = false;
    distortion.lookup.clear();
    const std::size_t w = std::size_t(std::max(width, 0)), h = std::size_t(std::max(height, 0));
    distortion.lookup.reserve(w * h);
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        distortion.lookup.push_back(undistortIterative(normalize(T(x), T(y))));
    distortion.useLookup = true;
  }

 private:
  static std::int32_t scaledSize(std::int32_t n, double s) {
    const float v = float(n) * float(s);
    if (!(v > 0.0f)) return 0;
    if (v > 2147483520.0f) return INT_MAX;  // largest float below 2^31
    return std::int32_t(v);
  }
};

using CameraRadTan = Camera<RadTanModel<5, double>, double>;
using CameraRadTanF = Camera<RadTanModel<5, float>, float>;

}  // namespace ZEBVision
