#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyEstimator.h"

#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <Eigen/Dense>
#include <Eigen/SVD>

namespace ZEBVision {
namespace {

// Mean to the origin, mean distance to √2. False for coincident points, whose
// scale would be infinite.
bool normalizePoints(std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& mean, double& scale,
                     Eigen::Matrix3d& transform) {
  const double n = double(points.size());
  Eigen::Vector2d m = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : points) m += p;
  m /= n;
  double d = 0.0;
  for (const Eigen::Vector2d& p : points) d += (p - m).norm();
  d /= n;
  if (!(d > 0.0) || !std::isfinite(d)) return false;
  const double s = 1.4142135623730951 / d;
  if (!std::isfinite(s)) return false;
  for (Eigen::Vector2d& p : points) p = s * (p - m);
  mean = m;
  scale = s;
  transform << s, 0.0, -s * m.x(), 0.0, s, -s * m.y(), 0.0, 0.0, 1.0;
  return true;
}

template <typename A, typename B>
void fillRows(A& a, B* b, const std::vector<Eigen::Vector2d>& src,
              const std::vector<Eigen::Vector2d>& dst, bool homogeneous) {
  for (std::size_t i = 0; i < src.size(); ++i) {
    const double x = src[i].x(), y = src[i].y(), u = dst[i].x(), v = dst[i].y();
    const Eigen::Index r = Eigen::Index(2 * i);
    a(r, 0) = x, a(r, 1) = y, a(r, 2) = 1, a(r, 3) = 0, a(r, 4) = 0, a(r, 5) = 0;
    a(r, 6) = -x * u, a(r, 7) = -y * u;
    a(r + 1, 0) = 0, a(r + 1, 1) = 0, a(r + 1, 2) = 0, a(r + 1, 3) = x, a(r + 1, 4) = y;
    a(r + 1, 5) = 1, a(r + 1, 6) = -x * v, a(r + 1, 7) = -y * v;
    if (homogeneous) {
      a(r, 8) = -u;
      a(r + 1, 8) = -v;
    } else {
      (*b)(r) = u;
      (*b)(r + 1) = v;
    }
  }
}

template <typename V>
Eigen::Matrix3d fromVector(const V& h, double h8) {
  Eigen::Matrix3d H;
  H << h(0), h(1), h(2), h(3), h(4), h(5), h(6), h(7), h8;
  return H;
}

bool collinearThroughLast(const std::vector<Eigen::Vector2d>& s) {
  const std::size_t k = s.size();
  const Eigen::Vector2d c = s[k - 1];
  for (std::size_t i = 1; i + 1 < k; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const Eigen::Vector2d a = s[i] - c, b = s[j] - c;
      const double cross = std::abs(a.y() * b.x() - a.x() * b.y());
      const double bound =
          1.192092896e-7 * (std::abs(a.x()) + std::abs(a.y()) + std::abs(b.x()) + std::abs(b.y()));
      if (cross <= bound) return true;
    }
  return false;
}

double orientation(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
  Eigen::Matrix3d m;
  m << a.x(), a.y(), 1.0, b.x(), b.y(), 1.0, c.x(), c.y(), 1.0;
  return m.determinant();
}

// The transfer residual of one pair, dst - H(src); the vector inlier count
// repeats these operations in this order.
Eigen::Vector2d transferResidual(const Eigen::Matrix3d& H, const Eigen::Vector2d& src,
                                 const Eigen::Vector2d& dst) {
  const double x = src.x(), y = src.y();
  const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
  const Eigen::Vector2d p((H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w,
                          (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w);
  return dst - p;
}

}  // namespace

MinimalLU decomposeMinimal(const Eigen::Matrix<double, 8, 8>& a) {
  // Eigen's steps: the pivot is the first largest magnitude of the remaining
  // corner in column order, the column below it is divided by it, and the
  // corner loses the outer product column by column. Columns are swapped in
  // place; rows only in `perm` (position -> stored row), so that every
  // access is a whole aligned half column: the scalar row swaps between
  // vector passes stalled on store forwarding. The result is gathered into
  // Eigen's row order at the end.
  alignas(32) double col[8][8];
  std::memcpy(col, a.data(), sizeof(col));
  int perm[8] = {0, 1, 2, 3, 4, 5, 6, 7}, pos[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  int rowSwap[8], colSwap[8];
  double maxPivot = 0.0;
  // Lanes of the stored rows in a set of rows, per half.
  auto lanes = [](unsigned rows) {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(
        _mm256_and_si256(_mm256_set1_epi64x(rows), _mm256_setr_epi64x(1, 2, 4, 8)),
        _mm256_setzero_si256()));
  };
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  unsigned remaining = 0xFF;  // stored rows at positions k and below
  for (int k = 0; k < 8; ++k) {
    int pr = k, pc = k;
    double biggest = std::abs(col[k][perm[k]]);
    // The first largest magnitude in column order (rows by position) is
    // where the scan's strict comparisons stop, unless a magnitude is not a
    // number: the vectors find the largest and then its first place; a NaN
    // takes the scan itself. Rows above k read as 0: they can only tie with
    // a largest of 0, which ends the elimination whatever the place.
    const __m256d magLow = _mm256_and_pd(lanes(remaining & 0xF), magnitude);
    const __m256d magHigh = _mm256_and_pd(lanes(remaining >> 4), magnitude);
    auto column = [&](int j, __m256d& lo, __m256d& hi) {
      lo = _mm256_and_pd(_mm256_load_pd(col[j]), magLow);
      hi = _mm256_and_pd(_mm256_load_pd(col[j] + 4), magHigh);
    };
    __m256d largest = _mm256_setzero_pd(), unordered = _mm256_setzero_pd();
    for (int j = k; j < 8; ++j) {
      __m256d lo, hi;
      column(j, lo, hi);
      largest = _mm256_max_pd(largest, _mm256_max_pd(lo, hi));
      unordered = _mm256_or_pd(unordered, _mm256_cmp_pd(lo, hi, _CMP_UNORD_Q));
    }
    if (_mm256_movemask_pd(unordered) != 0) {
      for (int j = k; j < 8; ++j)
        for (int i = j == k ? k + 1 : k; i < 8; ++i)
          if (std::abs(col[j][perm[i]]) > biggest) {
            biggest = std::abs(col[j][perm[i]]);
            pr = i;
            pc = j;
          }
    } else {
      __m128d half = _mm_max_pd(_mm256_castpd256_pd128(largest), _mm256_extractf128_pd(largest, 1));
      half = _mm_max_pd(half, _mm_unpackhi_pd(half, half));
      const __m256d top = _mm256_broadcastsd_pd(half);
      for (int j = k; j < 8; ++j) {
        __m256d lo, hi;
        column(j, lo, hi);
        unsigned at =
            static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(lo, top, _CMP_EQ_OQ)) |
                                  (_mm256_movemask_pd(_mm256_cmp_pd(hi, top, _CMP_EQ_OQ)) << 4));
        if (at != 0) {
          pr = pos[__builtin_ctz(at)];
          for (at &= at - 1; at != 0; at &= at - 1) pr = std::min(pr, pos[__builtin_ctz(at)]);
          pc = j;
          break;
        }
      }
      biggest = _mm_cvtsd_f64(half);
    }
    if (biggest == 0.0) {
      for (int i = k; i < 8; ++i) rowSwap[i] = colSwap[i] = i;
      break;
    }
    if (biggest > maxPivot) maxPivot = biggest;
    rowSwap[k] = pr;
    colSwap[k] = pc;
    if (pr != k) {
      std::swap(perm[k], perm[pr]);
      pos[perm[k]] = k;
      pos[perm[pr]] = pr;
    }
    if (pc != k) {
      const __m256d lo = _mm256_load_pd(col[k]), hi = _mm256_load_pd(col[k] + 4);
      _mm256_store_pd(col[k], _mm256_load_pd(col[pc]));
      _mm256_store_pd(col[k] + 4, _mm256_load_pd(col[pc] + 4));
      _mm256_store_pd(col[pc], lo);
      _mm256_store_pd(col[pc] + 4, hi);
    }
    const int p = perm[k];
    remaining &= ~(1u << p);
    const __m256d belowLow = lanes(remaining & 0xF), belowHigh = lanes(remaining >> 4);
    const __m256d pivot = _mm256_broadcast_sd(&col[k][p]);
    const __m256d ckLow = _mm256_blendv_pd(_mm256_load_pd(col[k]),
                                           _mm256_div_pd(_mm256_load_pd(col[k]), pivot), belowLow);
    const __m256d ckHigh = _mm256_blendv_pd(
        _mm256_load_pd(col[k] + 4), _mm256_div_pd(_mm256_load_pd(col[k] + 4), pivot), belowHigh);
    _mm256_store_pd(col[k], ckLow);
    _mm256_store_pd(col[k] + 4, ckHigh);
    for (int j = k + 1; j < 8; ++j) {
      const __m256d f = _mm256_broadcast_sd(&col[j][p]);
      const __m256d lo = _mm256_load_pd(col[j]), hi = _mm256_load_pd(col[j] + 4);
      _mm256_store_pd(col[j],
                      _mm256_blendv_pd(lo, _mm256_sub_pd(lo, _mm256_mul_pd(f, ckLow)), belowLow));
      _mm256_store_pd(col[j] + 4,
                      _mm256_blendv_pd(hi, _mm256_sub_pd(hi, _mm256_mul_pd(f, ckHigh)), belowHigh));
    }
  }
  MinimalLU out;
  for (int j = 0; j < 8; ++j)
    for (int i = 0; i < 8; ++i) out.lu(i, j) = col[j][perm[i]];
  out.maxPivot = maxPivot;
  out.p.setIdentity();
  for (int k = 7; k >= 0; --k) out.p.applyTranspositionOnTheRight(k, rowSwap[k]);
  out.q.setIdentity();
  for (int k = 0; k < 8; ++k) out.q.applyTranspositionOnTheRight(k, colSwap[k]);
  return out;
}

Eigen::Matrix<double, 8, 1> luInverseTimes(const MinimalLU& lu,
                                           const Eigen::Matrix<double, 8, 1>& b) {
  // P, the unit-lower and the upper triangular solves of the identity
  // column by column (the upper one multiplying by the pivot's reciprocal),
  // Q, then each row's products summed in column order: Eigen 3.4's
  // operations in its order, without its general solver's packing.
  // The solves run row by row on a row-major copy: each element sees the
  // same operations in the same order as Eigen's column loop.
  const Eigen::Matrix<double, 8, 8>& m = lu.lu;
  Eigen::Matrix<double, 8, 8, Eigen::RowMajor> c = lu.p * Eigen::Matrix<double, 8, 8>::Identity();
  for (int k = 0; k < 8; ++k)
    for (int r = k + 1; r < 8; ++r) c.row(r) -= m(r, k) * c.row(k);
  for (int k = 7; k >= 0; --k) {
    const double a = 1.0 / m(k, k);
    c.row(k) *= a;
    for (int r = 0; r < k; ++r) c.row(r) -= m(r, k) * c.row(k);
  }
  // Row i of c is row q(i) of the inverse: its products are summed where
  // they are, not after a scatter of scalar stores into a column-major copy.
  Eigen::Matrix<double, 8, 1> h;
  for (int i = 0; i < 8; ++i) {
    double s = c(i, 0) * b(0);
    for (int k = 1; k < 8; ++k) s = s + c(i, k) * b(k);
    h(lu.q.indices()(i)) = s;
  }
  return h;
}

bool HomographyEstimator<double>::estimate(Eigen::Matrix3d& out, const HomographyData& data,
                                           const Indices& indices) {
  std::vector<Eigen::Vector2d>& src = gatheredSrc;
  std::vector<Eigen::Vector2d>& dst = gatheredDst;
  if (indices.empty()) {
    src = data.src;
    dst = data.dst;
  } else {
    src.clear();
    dst.clear();
    for (const std::size_t k : indices) {
      if (k >= data.src.size() || k >= data.dst.size()) return false;
      src.push_back(data.src[k]);
      dst.push_back(data.dst[k]);
    }
  }
  if (src.size() < 4 || dst.size() < 4 || src.size() != dst.size()) {
    // Composed for the caller's log; this layer writes nothing.
    const std::string message =
        "Wrong (the size of src and dst should be identical) or insufficient data elements. "
        "src {} and dst {} are more than {}";
    (void)message;
    return false;
  }
  if (normalizationEnabled) {
    if (!normalizePoints(src, srcMean, srcScale, srcTransform) ||
        !normalizePoints(dst, dstMean, dstScale, dstTransform))
      return false;
  }
  const bool minimal = src.size() == 4;
  bool solved;
  if (method == 1)
    solved = minimal ? solveMinimalLU(src, dst) : solveDLTLeastSquares(src, dst);
  else
    solved = minimal ? solveMinimalSVD(src, dst) : solveDLTNullVector(src, dst);
  if (!solved) return false;
  Eigen::Matrix3d H = homography;
  if (normalizationEnabled) {
    H = dstTransform.inverse() * H * srcTransform;
  }
  if (!H.allFinite()) return false;
  homography = H;
  out = H;
  return true;
}

bool HomographyEstimator<double>::solveMinimalLU(const std::vector<Eigen::Vector2d>& src,
                                                 const std::vector<Eigen::Vector2d>& dst) {
  Eigen::Matrix<double, 8, 8> A;
  Eigen::Matrix<double, 8, 1> b;
  fillRows(A, &b, src, dst, false);
  const MinimalLU lu = decomposeMinimal(A);
  const auto& m = lu.lu;
  const double largest = std::abs(lu.maxPivot);
  const double bound = largest * 8.0 * std::numeric_limits<double>::epsilon();
  int rank = 0;
  for (int i = 0; i < 8; ++i)
    if (std::abs(m(i, i)) > bound) ++rank;
  if (rank < 8) return false;
  const Eigen::Matrix<double, 8, 1> h = luInverseTimes(lu, b);
  homography = fromVector(h, 1.0);
  return true;
}

bool HomographyEstimator<double>::solveMinimalSVD(const std::vector<Eigen::Vector2d>& src,
                                                  const std::vector<Eigen::Vector2d>& dst) {
  Eigen::Matrix<double, 8, 9> A;
  fillRows(A, static_cast<Eigen::Matrix<double, 8, 1>*>(nullptr), src, dst, true);
  const Eigen::JacobiSVD<Eigen::Matrix<double, 8, 9>> svd(A, Eigen::ComputeFullV);
  const Eigen::Matrix<double, 9, 1> h = svd.matrixV().col(8);
  homography = fromVector(h, h(8));
  return true;
}

bool HomographyEstimator<double>::solveDLTLeastSquares(const std::vector<Eigen::Vector2d>& src,
                                                       const std::vector<Eigen::Vector2d>& dst) {
  const Eigen::Index rows = Eigen::Index(2 * src.size());
  Eigen::MatrixXd A(rows, 8);
  Eigen::VectorXd b(rows);
  fillRows(A, &b, src, dst, false);
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::VectorXd h = svd.solve(b);
  homography = fromVector(h, 1.0);
  return true;
}

bool HomographyEstimator<double>::solveDLTNullVector(const std::vector<Eigen::Vector2d>& src,
                                                     const std::vector<Eigen::Vector2d>& dst) {
  const Eigen::Index rows = Eigen::Index(2 * src.size());
  Eigen::MatrixXd A(rows, 9);
  fillRows(A, static_cast<Eigen::VectorXd*>(nullptr), src, dst, true);
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(A, Eigen::ComputeFullV);
  const Eigen::VectorXd h = svd.matrixV().col(8);
  homography = fromVector(h, h(8));
  return true;
}

HomographyResiduals HomographyEstimator<double>::residuals(const HomographyData& data,
                                                           const Eigen::Matrix3d& H,
                                                           const Indices& indices) {
  const std::size_t n = data.src.size();
  const double t = errorThreshold * errorThreshold;
  HomographyResiduals r;
  r.entries.assign(n, {});
  r.error = 0.0;
  r.inliers.reserve(indices.empty() ? n : indices.size());
  double sum = 0.0;
  const auto evaluate = [&](std::size_t i) {
    if (i >= n || i >= data.dst.size()) return;
    const Eigen::Vector2d d = transferResidual(H, data.src[i], data.dst[i]);
    const double e = d.x() * d.x() + d.y() * d.y();
    const bool inlier = e < t;
    r.entries[i] = {d, e, inlier};
    if (inlier) {
      r.inliers.push_back(i);
      sum += e;
    }
  };
  if (indices.empty())
    for (std::size_t i = 0; i < n; ++i) evaluate(i);
  else
    for (const std::size_t i : indices) evaluate(i);
  if (!r.inliers.empty()) r.error = std::sqrt(sum / double(r.inliers.size()));
  return r;
}

namespace {

// Counts the pairs whose squared transfer error is below t, four per step
// in double lanes with transferResidual's operations in its order.
// load(k, x, y, u, v) gives steps k..k+3 (false when one is out of range);
// the rest go through one(k).
template <typename Load, typename One>
std::size_t countBelow(const Eigen::Matrix3d& H, double t, std::size_t count, Load&& load,
                       One&& one) {
  auto h = [&](int r, int c) { return _mm256_set1_pd(H(r, c)); };
  const __m256d h00 = h(0, 0), h01 = h(0, 1), h02 = h(0, 2), h10 = h(1, 0), h11 = h(1, 1),
                h12 = h(1, 2), h20 = h(2, 0), h21 = h(2, 1), h22 = h(2, 2),
                limit = _mm256_set1_pd(t);
  std::size_t inliers = 0, k = 0;
  for (; k + 4 <= count; k += 4) {
    __m256d x, y, u, v;
    if (!load(k, x, y, u, v)) {
      for (std::size_t j = k; j < k + 4; ++j) inliers += one(j);
      continue;
    }
    auto affine = [&](__m256d a, __m256d b, __m256d c) {
      return _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, x), _mm256_mul_pd(b, y)), c);
    };
    const __m256d w = affine(h20, h21, h22);
    const __m256d dx = _mm256_sub_pd(u, _mm256_div_pd(affine(h00, h01, h02), w));
    const __m256d dy = _mm256_sub_pd(v, _mm256_div_pd(affine(h10, h11, h12), w));
    const __m256d e = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(dy, dy));
    inliers += static_cast<std::size_t>(__builtin_popcount(
        static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(e, limit, _CMP_LT_OQ)))));
  }
  for (; k < count; ++k) inliers += one(k);
  return inliers;
}

}  // namespace

std::size_t HomographyEstimator<double>::countInliers(const HomographyData& data,
                                                      const Eigen::Matrix3d& H,
                                                      const Indices& indices) const {
  if (indices.empty()) return countInliersOfFirst(data, H, data.src.size());
  const std::size_t n = std::min(data.src.size(), data.dst.size());
  const double t = errorThreshold * errorThreshold;
  auto one = [&](std::size_t k) -> std::size_t {
    const std::size_t i = indices[k];
    if (i >= n) return 0;
    const Eigen::Vector2d d = transferResidual(H, data.src[i], data.dst[i]);
    return d.x() * d.x() + d.y() * d.y() < t;
  };
  // x and y of four points stored as (x, y) pairs.
  auto load4 = [](const std::vector<Eigen::Vector2d>& v, const std::size_t(&i)[4], __m256d& xs,
                  __m256d& ys) {
    const __m256d ac = _mm256_set_m128d(_mm_loadu_pd(v[i[2]].data()), _mm_loadu_pd(v[i[0]].data()));
    const __m256d bd = _mm256_set_m128d(_mm_loadu_pd(v[i[3]].data()), _mm_loadu_pd(v[i[1]].data()));
    xs = _mm256_unpacklo_pd(ac, bd);
    ys = _mm256_unpackhi_pd(ac, bd);
  };
  auto load = [&](std::size_t k, __m256d& x, __m256d& y, __m256d& u, __m256d& v) {
    const std::size_t i[4] = {indices[k], indices[k + 1], indices[k + 2], indices[k + 3]};
    if (std::max({i[0], i[1], i[2], i[3]}) >= n) return false;
    load4(data.src, i, x, y);
    load4(data.dst, i, u, v);
    return true;
  };
  return countBelow(H, t, indices.size(), load, one);
}

std::size_t HomographyEstimator<double>::countInliersOfFirst(const HomographyData& data,
                                                             const Eigen::Matrix3d& H,
                                                             std::size_t count) const {
  const std::size_t n = std::min({count, data.src.size(), data.dst.size()});
  const double t = errorThreshold * errorThreshold;
  auto one = [&](std::size_t i) -> std::size_t {
    const Eigen::Vector2d d = transferResidual(H, data.src[i], data.dst[i]);
    return d.x() * d.x() + d.y() * d.y() < t;
  };
  // Four consecutive (x, y) pairs as two vectors; the lanes come out in the
  // order 0, 2, 1, 3, the same for both lists, and a count has no order.
  auto load4 = [](const Eigen::Vector2d* p, __m256d& xs, __m256d& ys) {
    const __m256d ab = _mm256_loadu_pd(p[0].data()), cd = _mm256_loadu_pd(p[2].data());
    xs = _mm256_unpacklo_pd(ab, cd);
    ys = _mm256_unpackhi_pd(ab, cd);
  };
  auto load = [&](std::size_t k, __m256d& x, __m256d& y, __m256d& u, __m256d& v) {
    load4(data.src.data() + k, x, y);
    load4(data.dst.data() + k, u, v);
    return true;
  };
  return countBelow(H, t, n, load, one);
}

Eigen::Matrix3d HomographyEstimator<double>::refine(HomographyResiduals& record,
                                                    const HomographyData& data,
                                                    const Eigen::Matrix3d& H) {
  Eigen::Matrix3d refined;
  if (!estimate(refined, data, record.inliers)) return H;
  record = residuals(data, refined, {});
  return refined;
}

bool HomographyEstimator<double>::isValidSample(const HomographyData& data, const Indices& sample) {
  if (sample.empty()) return false;
  std::vector<Eigen::Vector2d>& S = gatheredSrc;
  std::vector<Eigen::Vector2d>& D = gatheredDst;
  S.clear();
  D.clear();
  for (const std::size_t k : sample) {
    if (k >= data.src.size() || k >= data.dst.size()) return false;
    S.push_back(data.src[k]);
    D.push_back(data.dst[k]);
  }
  if (collinearThroughLast(S) || collinearThroughLast(D)) return false;
  if (sample.size() != 4) return true;
  static constexpr int kTriples[4][3] = {{0, 1, 2}, {1, 2, 3}, {0, 2, 3}, {0, 1, 3}};
  int flipped = 0;
  for (const auto& t : kTriples)
    if (orientation(S[t[0]], S[t[1]], S[t[2]]) * orientation(D[t[0]], D[t[1]], D[t[2]]) < 0.0)
      ++flipped;
  return flipped == 0 || flipped == 4;
}

}  // namespace ZEBVision
