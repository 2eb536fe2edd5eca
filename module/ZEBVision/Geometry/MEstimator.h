#pragma once
// Robust M-estimators for iteratively reweighted least squares.
//
// MEstimator<T> turns a scalar residual into an IRLS weight (`weight`) and a
// robust loss (`rho`). Huber<T> is quadratic below |r| = k and linear above;
// its weight is exactly 1 for |r| <= k and k/|r| otherwise (NaN in, NaN out).
// Owners set `k` freely between uses; an instance belongs to one refinement
// at a time. No allocation, no failure.

#include <cmath>

namespace ZEBVision {

// Threshold every owner starts with before the first robust scale replaces it:
// 1e-31 in single precision (9.999999796611898e-32 as a double).
template <typename T>
inline constexpr T kHuberPlaceholder = static_cast<T>(1e-31f);

template <typename T>
class MEstimator {
 public:
  virtual T weight(T r) const = 0;
  virtual T rho(T r) const = 0;
  virtual ~MEstimator() = default;
};

template <typename T>
class Huber : public MEstimator<T> {
 public:
  explicit Huber(T threshold = kHuberPlaceholder<T>) : k(threshold) {}

  T weight(T r) const final {
    const T a = std::abs(r);
    return k >= a ? T(1) : k / a;
  }

  T rho(T r) const final {
    const T a = std::abs(r);
    return a < k ? r * r * T(0.5) : k * (a - k * T(0.5));
  }

  T k;
};

}  // namespace ZEBVision
