/*
 * Estimates a camera pose from 3D points and their normalised image coordinates. A closed-form
 * three-point solver reduces the problem to a quartic and yields up to four poses, which a fourth
 * point ranks. PnPRansac::estimate repeats this on random samples of four, scores each pose by its
 * inliers over all correspondences, and finally refines the best one on those inliers. Poses map
 * world points into the camera frame, and residuals are in normalised units, not pixels.
 */
#include "ZEBVision/Geometry/PnPEstimator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

#include "ZEBVision/Geometry/Rotation.h"

namespace ZEBVision {
namespace {

using Complex = std::complex<double>;

// Points or observations without a partner at the end are ignored, so an index below this count is
// valid in both lists.
std::size_t countOf(const PnPCorrespondences& data) {
  return std::min(data.points.size(), data.observations.size());
}

bool isFinite(const SE3d& pose) {
  return pose.rotation.coeffs().allFinite() && pose.translation.allFinite();
}

// Four real parts of the roots of a4·c⁴ + … + a0 (Ferrari through the
// depressed quartic and its resolvent cubic), each polished by Newton.
std::array<double, 4> solveQuartic(double a4, double a3, double a2, double a1, double a0) {
  // Substituting c = t - a3 / (4 a4) removes the cubic term and leaves t⁴ + p t² + q t + r. This
  // divides by a4, so the caller must rule out zero.
  const double a4s = a4 * a4;
  const double a3s = a3 * a3;
  const double p = (8 * a4 * a2 - 3 * a3s) / (8 * a4s);
  const double q = (a3s * a3 - 4 * a4 * a2 * a3 + 8 * a1 * a4s) / (8 * a4s * a4);
  const double r = (256 * a0 * a4s * a4 - 3 * a3s * a3s - 64 * a1 * a3 * a4s + 16 * a4 * a2 * a3s) /
                   (256 * a4s * a4s);
  const double p3 = (p * p / 12 + r) / 3;
  const double q3 = (72 * r * p - 2 * p * p * p - 27 * q * q) / 432;
  const Complex d = std::sqrt(Complex(q3 * q3 - p3 * p3 * p3, 0.0));
  // The sign of d is chosen so that both terms add up in magnitude; the other choice could cancel
  // and lose digits.
  const Complex w = q3 >= 0 ? -d - q3 : d - q3;
  double y;
  if (w.imag() == 0.0) {
    const double u = std::cbrt(w.real());
    y = u == 0.0 ? 0.0 : 2 * (u + p3 / u);  // u = 0 only when p3 = 0 too
  } else {
    // Here the discriminant is negative and |u|² = p3 for the cube root u, so p3 / u is its
    // conjugate and 2 (u + p3 / u) becomes 4 Re(u).
    y = 4 * std::exp(std::log(w) / 3.0).real();
  }
  const Complex m = std::sqrt(Complex(-2 * p / 3 + y, 0.0));
  const double B4 = -a3 / (4 * a4);
  const double C1 = 4 * p / 3 + y;
  const Complex C2 = m == Complex(0.0, 0.0) ? Complex(0.0, 0.0) : 2 * q / m;
  const double h = m.real() / 2;
  const double s1 = std::sqrt(-(C1 + C2)).real() / 2;
  const double s2 = std::sqrt(-(C1 - C2)).real() / 2;
  // An entry need not be a real root: a complex pair contributes its real part.
  std::array<double, 4> roots = {B4 + h + s1, B4 + h - s1, B4 - h + s2, B4 - h - s2};
  for (double& c : roots) {
    for (int it = 0; it < 2; ++it) {
      const double f = (((a4 * c + a3) * c + a2) * c + a1) * c + a0;
      const double df = ((4 * a4 * c + 3 * a3) * c + 2 * a2) * c + a1;
      // A flat or non-finite step ends the polishing and leaves the value as it stands.
      if (df == 0.0 || !std::isfinite(f / df)) break;
      c -= f / df;
    }
  }
  return roots;
}

}  // namespace

// Solves for the pose from the first three correspondences; a fourth is used only when exactly
// four are given, to order the results. On failure solutions is left untouched.
bool solveP3P(const std::vector<Eigen::Vector3d>& points,
              const std::vector<Eigen::Vector2d>& observations,
              std::vector<PnPSolution>& solutions) {
  const std::size_t n = std::min(points.size(), observations.size());
  if (n < 3) return false;
  std::array<Eigen::Vector3d, 4> b;
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 4); ++i) {
    b[i] = Eigen::Vector3d(observations[i].x(), observations[i].y(), 1.0);
    const double sq = b[i].squaredNorm();
    if (sq > 0) b[i] /= std::sqrt(sq);
  }
  const Eigen::Vector3d &P1 = points[0], &P2 = points[1], &P3 = points[2];
  const Eigen::Vector3d &b1 = b[0], &b2 = b[1], &b3 = b[2];

  // Degenerate samples (coincident or collinear points, parallel bearings)
  // have no unique solution; refuse them rather than divide by zero.
  const Eigen::Vector3d u0 = P1 - P2;
  const double nu0 = u0.norm();
  Eigen::Vector3d k3 = b1.cross(b2);
  const double nk3 = k3.norm();
  // Written as negated comparisons so that NaN is refused as well.
  if (!(nu0 > 0) || !(nk3 > 0)) return false;
  const Eigen::Vector3d k1 = u0 / nu0;
  k3 /= nk3;
  const Eigen::Vector3d tz = b1.cross(k3);
  const Eigen::Vector3d p13 = b1.cross(b3);
  const Eigen::Vector3d p23 = b2.cross(b3);
  const Eigen::Vector3d u1 = P1 - P3;

  const double u1k1 = u1.dot(k1);
  const double k3b3 = k3.dot(b3);
  double f11 = k3b3;
  double f13 = k3.dot(p13);
  const double f15 = -u1k1 * f11;
  Eigen::Vector3d nl = u1.cross(k1);
  const double delta = nl.norm();
  // delta is the distance of P3 from the line through P1 and P2, zero when they are collinear. For
  // P1 = (0,0,0), P2 = (1,0,0), P3 = (0,2,0) it is 2. k3b3 is zero when the three bearings lie in
  // one plane, and the translation below divides by it.
  if (!(delta > 0) || k3b3 == 0.0) return false;
  nl /= delta;
  f11 *= delta;
  f13 *= delta;
  // Equals (P2 - P3) · k1, because P1 - P2 is nu0 * k1.
  const double u2k1 = u1k1 - nu0;
  double f21 = tz.dot(p23);
  double f22 = nk3 * k3b3;
  double f23 = k3.dot(p23);
  const double f24 = u2k1 * f22;
  const double f25 = -u2k1 * f21;
  // Scaling must wait until f24 and f25 have been formed from the unscaled factors; f15 was
  // likewise taken before f11 was scaled.
  f21 *= delta;
  f22 *= delta;
  f23 *= delta;

  const double g1 = f13 * f22;
  const double g2 = f13 * f25 - f15 * f23;
  const double g3 = f11 * f23 - f13 * f21;
  const double g4 = -f13 * f24;
  const double g5 = f11 * f22;
  const double g6 = f11 * f25 - f15 * f21;
  const double g7 = -f15 * f24;

  // The unknown c is the cosine of one rotation angle. The coefficients expand (g5c² + g6c + g7)²
  // = (1 - c²)((g1c + g2)² + (g3c + g4)²), which is the condition c3² + s3² = 1 for the second
  // angle computed below.
  const double a4 = g5 * g5 + g1 * g1 + g3 * g3;
  const double a3 = 2 * (g5 * g6 + g1 * g2 + g3 * g4);
  const double a2 = g6 * g6 + 2 * g5 * g7 + g2 * g2 + g4 * g4 - g1 * g1 - g3 * g3;
  const double a1 = 2 * (g6 * g7 - g1 * g2 - g3 * g4);
  const double a0 = g7 * g7 - g2 * g2 - g4 * g4;
  if (a4 == 0.0 || !std::isfinite(a4)) return false;

  const std::array<double, 4> roots = solveQuartic(a4, a3, a2, a1, a0);

  // A and B are right-handed orthonormal frames, one built from the world points and one from the
  // bearings. C13 links them through the two angles, so the product is a rotation.
  Eigen::Matrix3d A;
  A.col(0) = k1;
  A.col(1) = nl;
  A.col(2) = k1.cross(nl);
  Eigen::Matrix3d B;
  B.row(0) = b1.transpose();
  B.row(1) = k3.transpose();
  B.row(2) = tz.transpose();

  std::vector<PnPSolution> found;
  for (const double c : roots) {
    if (!(std::abs(c) <= 1.0)) continue;  // also skips NaN
    double s = std::sqrt(1 - c * c);
    // s takes the sign of k3b3, which makes s * delta / k3b3, the distance to P3 along its
    // bearing, non-negative.
    if (!(k3b3 > 0)) s = -s;
    const double denominator = (g5 * c + g6) * c + g7;
    if (denominator == 0.0) continue;
    const double q3n = s / denominator;
    const double c3 = (g1 * c + g2) * q3n;
    const double s3 = (g3 * c + g4) * q3n;
    Eigen::Matrix3d C13;
    C13 << c3, 0, -s3, s * s3, c, s * c3, c * s3, -s, c * c3;
    PnPSolution sol;
    sol.rotation = (A * C13 * B).transpose();
    // Chosen so that P3 maps exactly onto its own bearing at that distance.
    sol.translation = s * (delta / k3b3) * b3 - sol.rotation * P3;
    if (!sol.rotation.allFinite() || !sol.translation.allFinite()) continue;
    found.push_back(sol);
  }
  if (found.empty()) return false;

  if (n == 4) {
    const Eigen::Vector3d& P4 = points[3];
    const Eigen::Vector2d& o4 = observations[3];
    for (auto& sol : found) {
      const Eigen::Vector3d pc = sol.rotation * P4 + sol.translation;
      const double e = (Eigen::Vector2d(pc.x() / pc.z(), pc.y() / pc.z()) - o4).squaredNorm();
      // A non-number would break the ordering; rank it last instead.
      sol.error = std::isnan(e) ? std::numeric_limits<double>::infinity() : e;
    }
    // Ties keep the order of the roots. For any other number of points the solutions stay in root
    // order, unranked.
    std::stable_sort(found.begin(), found.end(),
                     [](const PnPSolution& a, const PnPSolution& b) { return a.error < b.error; });
  }
  solutions = std::move(found);
  return true;
}

// Converts the solutions to quaternion poses and drops those that are not finite. The order is
// kept, so with four points the first pose is the one with the smallest error. poses changes only
// on success.
bool solveMinimalPose(const std::vector<Eigen::Vector3d>& points,
                      const std::vector<Eigen::Vector2d>& observations, std::vector<SE3d>& poses) {
  std::vector<PnPSolution> solutions;
  if (!solveP3P(points, observations, solutions)) return false;
  std::vector<SE3d> result;
  result.reserve(solutions.size());
  for (const auto& sol : solutions) {
    Eigen::Matrix3d R;
    nearestRotation(sol.rotation, R);
    const SE3d pose(quaternionFromRotationMatrix<double>(R), sol.translation);
    if (isFinite(pose)) result.push_back(pose);
  }
  if (result.empty()) return false;
  poses = std::move(result);
  return true;
}

PnPEstimator<double>::PnPEstimator()
    : optimizer(SE3d(), Huber<double>(), 2, 20, 1e-14, 1e-9, true) {}

bool PnPEstimator<double>::estimate(SE3d& pose, const PnPCorrespondences& data,
                                    const Indices& indices) {
  const std::size_t n = countOf(data);
  // Three points can leave several equally good poses, so a fourth is required to choose between
  // them.
  if (n <= 3) return false;
  std::vector<SE3d> poses;
  if (indices.empty()) {
    if (!solveMinimalPose(data.points, data.observations, poses)) return false;
  } else {
    if (indices.size() < 4) return false;
    std::vector<Eigen::Vector3d> pts;
    std::vector<Eigen::Vector2d> obs;
    pts.reserve(indices.size());
    obs.reserve(indices.size());
    for (const std::size_t i : indices) {
      // One index out of range rejects the whole sample, whereas residuals skips such an index.
      if (i >= n) return false;
      pts.push_back(data.points[i]);
      obs.push_back(data.observations[i]);
    }
    if (!solveMinimalPose(pts, obs, poses)) return false;
  }
  pose = poses.front();
  return true;
}

// Entries are indexed by correspondence, not by position in indices, and those not visited keep
// their defaults. Empty indices mean all correspondences.
PnPData PnPEstimator<double>::residuals(const PnPCorrespondences& data, const SE3d& pose,
                                        const Indices& indices) {
  const std::size_t n = countOf(data);
  PnPData record;
  record.entries.resize(n);
  record.error = 0.0;
  const double threshold2 = inlierThreshold * inlierThreshold;
  double sum = 0.0;
  auto visit = [&](std::size_t i) {
    const Eigen::Vector3d pc = pose * data.points[i];
    auto& e = record.entries[i];
    e.residual = data.observations[i] - Eigen::Vector2d(pc.x() / pc.z(), pc.y() / pc.z());
    e.squaredNorm = e.residual.squaredNorm();
    // A residual that is NaN fails this test and so is no inlier.
    if (e.squaredNorm < threshold2) {
      e.inlier = true;
      record.inliers.push_back(i);
      sum += e.squaredNorm;
    }
  };
  if (indices.empty()) {
    for (std::size_t i = 0; i < n; ++i) visit(i);
  } else {
    for (const std::size_t i : indices)
      if (i < n) visit(i);
  }
  // Root mean square over the inliers only: residuals of 0.003 and 0.004 give sqrt(0.000025 / 2),
  // about 0.0035. Without inliers the error stays 0, so it must be read together with the inlier
  // count.
  if (!record.inliers.empty()) record.error = std::sqrt(sum / double(record.inliers.size()));
  return record;
}

// evaluation is both input and output: its inliers select the points to fit, then it is replaced
// by a fresh evaluation over all the data. The inlier set can therefore grow or shrink.
SE3d PnPEstimator<double>::refine(PnPData& evaluation, const PnPCorrespondences& data,
                                  const SE3d& start) {
  const std::size_t n = countOf(data);
  std::vector<Eigen::Vector3d> pts;
  std::vector<Eigen::Vector2d> obs;
  pts.reserve(evaluation.inliers.size());
  obs.reserve(evaluation.inliers.size());
  for (const std::size_t i : evaluation.inliers) {
    if (i >= n) continue;
    pts.push_back(data.points[i]);
    obs.push_back(data.observations[i]);
  }
  optimizer.minIterations = refineMinIterations;
  optimizer.maxIterations = refineMaxIterations;
  optimizer.refine(pts, obs, start);
  evaluation = residuals(data, optimizer.pose, {});
  return optimizer.pose;
}

bool PnPRansac::estimate(const std::vector<Eigen::Vector3d>& points,
                         const std::vector<Eigen::Vector2d>& observations) {
  PnPCorrespondences data{points, observations};
  return estimate(data);
}

bool PnPRansac::estimate(const PnPCorrespondences& data) {
  PnPEstimator<double> estimator;
  estimator.inlierThreshold = inlierThreshold;
  estimator.refineMinIterations = refineMinIterations;
  estimator.refineMaxIterations = refineMaxIterations;

  const std::size_t n = countOf(data);
  indexPool.resize(n);
  for (std::size_t i = 0; i < n; ++i) indexPool[i] = i;
  cursor = n;
  bestEvaluation = PnPData();
  rejectedSamples = 0;

  std::uint64_t i = 0, failed = 0;
  SE3d best;
  PnPData bestRecord;
  std::vector<std::size_t> all(n);
  for (std::size_t k = 0; k < n; ++k) all[k] = k;

  // The first bound rests on the assumed outlier ratio; each better pose replaces it with one from
  // the measured inlier share.
  std::uint64_t bound = ransacIterationBound(confidence, 1.0 - outlierRatio);
  const double targetValue = double(n) * stopInlierRatio;
  std::size_t target = 0;
  // The constant is the largest double below 2^64, and converting a larger value to a 64-bit
  // integer would be undefined. Otherwise the target truncates: 25 points at ratio 0.9 give 22. A
  // ratio of zero or less, or NaN, leaves the target at 0 and the loop does not run.
  if (targetValue >= 18446744073709549568.0)
    target = std::numeric_limits<std::size_t>::max();
  else if (targetValue > 0)
    target = static_cast<std::size_t>(targetValue);

  // Reaching the target stops at once; otherwise minIterations takes precedence over both limits.
  // With a minimum of 10 and a maximum of 1000, a bound of 37 ends at 37 and a bound of 3 ends at
  // 10.
  while (bestRecord.inliers.size() < target &&
         !(i >= minIterations && i >= std::min(bound, maxIterations))) {
    const std::vector<std::size_t> sample = drawSample(4);
    SE3d candidate;
    // An empty sample (fewer than four correspondences) must not mean "all".
    if (sample.empty() || !estimator.estimate(candidate, data, sample) || !isFinite(candidate)) {
      // Failed samples count as iterations too, so data that never yields a pose still ends the
      // loop.
      ++i;
      ++failed;
      continue;
    }
    PnPData record = estimator.residuals(data, candidate, all);
    // Only a strictly larger inlier count wins, so on a tie the earlier pose stays.
    if (record.inliers.size() > bestRecord.inliers.size()) {
      best = candidate;
      bestRecord = std::move(record);
      const double w = 1.0 - (1.0 - double(bestRecord.inliers.size()) / double(n));
      bound = ransacIterationBound(confidence, w);
    }
    ++i;
  }
  iterations = i;
  failures = failed;
  bestPose = best;
  bestEvaluation = bestRecord;

  // The four sampled points alone do not support a pose; at least one more must agree. The best
  // pose and its evaluation are already stored and can be read after a false return.
  if (bestEvaluation.inliers.size() <= 4) return false;
  if (!refineBest) return true;

  const std::size_t C = bestEvaluation.inliers.size();
  // Refinement works on a copy, because refine overwrites the evaluation it is given.
  PnPData refined = bestEvaluation;
  const SE3d pose = estimator.refine(refined, data, bestPose);
  if (!isFinite(pose)) return false;  // keep the unrefined result readable
  bestPose = pose;
  bestEvaluation = std::move(refined);
  // The refined pose and evaluation are stored before this decision, so they remain in place even
  // when the result is false.
  return refinementKeepsEnough(C, bestEvaluation.inliers.size());
}

}  // namespace ZEBVision
