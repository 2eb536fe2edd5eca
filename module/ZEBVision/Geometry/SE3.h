#pragma once
// Rigid transform: unit quaternion (stored x, y, z, w) and translation.
//
// An SE3 maps a point p of its source frame to R(q)·p + t. Target poses map
// target points into the camera frame (x right, y down, z forward).
// Twists are 6-vectors (υ, ω): translational part first, rotation vector last.
// expSE3 / logSE3 are the exponential and logarithm on these twists; for
// |θ| < π, logSE3(expSE3(ξ)) reproduces ξ. Nothing here fails, throws or
// allocates (except the QR solve inside logSE3). Plain value type, T = double
// or float; SE3<double> is 32-byte aligned, also inside std::vector.

#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/QR>

namespace ZEBVision {

template <typename T>
using Vector6 = Eigen::Matrix<T, 6, 1>;

// Matrix to quaternion by the trace / largest-diagonal rule (Eigen's rule).
template <typename T>
Eigen::Quaternion<T> quaternionFromRotationMatrix(const Eigen::Matrix<T, 3, 3>& R) {
  Eigen::Quaternion<T> q;
  const T tr = R(0, 0) + R(1, 1) + R(2, 2);
  if (tr > T(0)) {
    T s = std::sqrt(tr + T(1));
    q.w() = T(0.5) * s;
    s = T(0.5) / s;
    q.x() = (R(2, 1) - R(1, 2)) * s;
    q.y() = (R(0, 2) - R(2, 0)) * s;
    q.z() = (R(1, 0) - R(0, 1)) * s;
  } else {
    int i = 0;
    if (R(1, 1) > R(0, 0)) i = 1;
    if (R(2, 2) > R(i, i)) i = 2;
    const int j = (i + 1) % 3;
    const int k = (j + 1) % 3;
    T s = std::sqrt(R(i, i) - R(j, j) - R(k, k) + T(1));
    q.coeffs()(i) = T(0.5) * s;
    s = T(0.5) / s;
    q.w() = (R(k, j) - R(j, k)) * s;
    q.coeffs()(j) = (R(j, i) + R(i, j)) * s;
    q.coeffs()(k) = (R(k, i) + R(i, k)) * s;
  }
  return q;
}

// Unit-quaternion rotation matrix (no normalisation).
template <typename T>
Eigen::Matrix<T, 3, 3> rotationMatrixOf(const Eigen::Quaternion<T>& q) {
  const T x = q.x(), y = q.y(), z = q.z(), w = q.w();
  Eigen::Matrix<T, 3, 3> R;
  R << T(1) - T(2) * (y * y + z * z), T(2) * (x * y - z * w), T(2) * (x * z + y * w),
      T(2) * (x * y + z * w), T(1) - T(2) * (x * x + z * z), T(2) * (y * z - x * w),
      T(2) * (x * z - y * w), T(2) * (y * z + x * w), T(1) - T(2) * (x * x + y * y);
  return R;
}

template <typename T>
Eigen::Matrix<T, 3, 3> skew(const Eigen::Matrix<T, 3, 1>& v) {
  Eigen::Matrix<T, 3, 3> S;
  S << T(0), -v.z(), v.y(), v.z(), T(0), -v.x(), -v.y(), v.x(), T(0);
  return S;
}

template <typename T>
struct alignas(std::is_same_v<T, double> ? 32 : alignof(Eigen::Quaternion<T>)) SE3 {
  using Scalar = T;
  using Vector3 = Eigen::Matrix<T, 3, 1>;
  using Matrix3 = Eigen::Matrix<T, 3, 3>;
  using Quaternion = Eigen::Quaternion<T>;

  Quaternion rotation{T(1), T(0), T(0), T(0)};  // Eigen's (w, x, y, z) constructor
  Vector3 translation = Vector3::Zero();

  SE3() = default;
  SE3(const Quaternion& q, const Vector3& t) : rotation(q), translation(t) {}
  SE3(const Matrix3& R, const Vector3& t)
      : rotation(quaternionFromRotationMatrix<T>(R)), translation(t) {}

  static SE3 identity() { return SE3(); }

  Matrix3 rotationMatrix() const { return rotationMatrixOf<T>(rotation); }

  // R(q)·p + t without forming the matrix.
  Vector3 operator*(const Vector3& p) const {
    const Vector3 v = rotation.vec();
    const Vector3 u = T(2) * v.cross(p);
    return p + rotation.w() * u + v.cross(u) + translation;
  }

  // Hamilton product, not renormalised.
  SE3 operator*(const SE3& b) const {
    SE3 r;
    r.rotation = rotation * b.rotation;
    r.translation = rotatePoint(rotation, b.translation) + translation;
    return r;
  }

  SE3 inverse() const {
    const T n2 = rotation.squaredNorm();
    Quaternion qi(T(0), T(0), T(0), T(0));
    if (n2 > T(0)) {
      const Quaternion c = rotation.conjugate();
      qi.coeffs() = c.coeffs() / n2;
    }
    SE3 r;
    r.rotation = qi;
    r.translation = -rotatePoint(qi, translation);
    return r;
  }

  template <typename U>
  SE3<U> cast() const {
    return SE3<U>(rotation.template cast<U>(), translation.template cast<U>());
  }

  static Vector3 rotatePoint(const Quaternion& q, const Vector3& p) {
    const Vector3 v = q.vec();
    const Vector3 u = T(2) * v.cross(p);
    return p + q.w() * u + v.cross(u);
  }
};

// V = I + (1 − cos θ)/θ²·Ω + (θ − sin θ)/θ³·Ω².
template <typename T>
Eigen::Matrix<T, 3, 3> leftJacobianSO3(T theta, const Eigen::Matrix<T, 3, 3>& Omega) {
  const T t2 = theta * theta;
  return Eigen::Matrix<T, 3, 3>::Identity() + ((T(1) - std::cos(theta)) / t2) * Omega +
         ((theta - std::sin(theta)) / (t2 * theta)) * (Omega * Omega);
}

template <typename T>
SE3<T> expSE3(const Vector6<T>& twist) {
  constexpr T eps = std::numeric_limits<T>::epsilon();
  const Eigen::Matrix<T, 3, 1> upsilon = twist.template head<3>();
  const Eigen::Matrix<T, 3, 1> omega = twist.template tail<3>();
  T theta2 = omega.squaredNorm();
  T theta, real, imag;
  if (theta2 < eps * eps) {
    theta = T(0);
    real = T(1) - theta2 / T(8) + theta2 * theta2 / T(384);
    imag = T(0.5) - theta2 / T(48) + theta2 * theta2 / T(3840);
  } else {
    theta = std::sqrt(theta2);
    real = std::cos(theta / T(2));
    imag = std::sin(theta / T(2)) / theta;
  }
  SE3<T> r;
  r.rotation = Eigen::Quaternion<T>(real, imag * omega.x(), imag * omega.y(), imag * omega.z());
  Eigen::Matrix<T, 3, 3> V;
  if (theta < eps)
    V = r.rotationMatrix();
  else
    V = leftJacobianSO3<T>(theta, skew<T>(omega));
  r.translation = V * upsilon;
  return r;
}

template <typename T>
Vector6<T> logSE3(const SE3<T>& pose) {
  constexpr T eps = std::numeric_limits<T>::epsilon();
  // Round trip through the matrix removes drift from unit length.
  const Eigen::Quaternion<T> q = quaternionFromRotationMatrix<T>(pose.rotationMatrix());
  const T n2 = q.vec().squaredNorm();
  const T w = q.w();
  T f, theta;
  if (n2 < eps * eps) {
    f = T(2) / w - (T(2) / T(3)) * n2 / (w * w * w);
    theta = T(2) * n2 / w;
  } else {
    const T n = std::sqrt(n2);
    if (std::abs(w) < eps)
      f = (w > T(0) ? std::numbers::pi_v<T> : -std::numbers::pi_v<T>) / n;
    else
      f = T(2) * std::atan(n / w) / n;
    theta = f * n;
  }
  const Eigen::Matrix<T, 3, 1> omega = f * q.vec();
  Eigen::Matrix<T, 3, 1> upsilon;
  if (std::abs(theta) >= eps) {
    const Eigen::Matrix<T, 3, 3> V = leftJacobianSO3<T>(theta, skew<T>(omega));
    upsilon = V.colPivHouseholderQr().solve(pose.translation);
  } else {
    upsilon = pose.translation;
  }
  // Segment writes rather than a comma initializer: gcc 12 misreads the
  // vectorised copy of a 3-vector as reading past it.
  Vector6<T> xi;
  xi.template head<3>() = upsilon;
  xi.template tail<3>() = omega;
  return xi;
}

using SE3d = SE3<double>;
using SE3f = SE3<float>;

}  // namespace ZEBVision
