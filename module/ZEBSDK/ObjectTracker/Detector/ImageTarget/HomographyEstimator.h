#pragma once
// Planar homography from point pairs: the RANSAC model of image-target
// detection, also called directly by the QR-code detector.
//
// estimate solves H (dst ~ H·src) from the pairs an index list selects (empty
// = all): exactly 4 pairs through the minimal 8x8 LU (method 1, h8 = 1) or the
// 8x9 null vector (any other method); more through least squares (method 1)
// or the 2n x 9 null vector. With normalisation both point sets are centred
// and scaled to mean distance √2 first and H is mapped back afterwards, so
// H(2,2) is in general not 1; H is never rescaled. estimate fails (false,
// `out` untouched) for fewer than 4 pairs, lists of different length, a
// singular minimal system, coincident points and a non-finite result.
// residuals gives the one-way transfer error dst − H(src) per evaluated pair
// (other entries stay zero); a pair is an inlier when its squared error is
// strictly below errorThreshold². refine refits once on the record's inliers.
// isValidSample refuses samples with a collinear triple through the last
// point and 4-point samples whose triangles do not all keep (or all flip)
// their orientation.
// The estimator keeps the last solve in its members: one object per caller
// at a time. Nothing throws beyond allocation failure.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/Ransac.h"

namespace ZEBVision {

struct HomographyData {
  std::vector<Eigen::Vector2d> src;
  std::vector<Eigen::Vector2d> dst;  // dst[i] pairs with src[i]
};

using HomographyResiduals = ResidualRecord<double, 2>;

template <>
struct ModelRecords<double, double, 2, 2, 2, Eigen::Matrix3d> {
  using Data = HomographyData;
  using Evaluation = HomographyResiduals;
};

template <typename T>
class HomographyEstimator;

template <>
class HomographyEstimator<double> final
    : public Model<double, double, 4u, 2, 2, 2, Eigen::Matrix3d> {
 public:
  bool estimate(Eigen::Matrix3d& out, const HomographyData& data, const Indices& indices) override;
  HomographyResiduals residuals(const HomographyData& data, const Eigen::Matrix3d& H,
                                const Indices& indices) override;
  Eigen::Matrix3d refine(HomographyResiduals& record, const HomographyData& data,
                         const Eigen::Matrix3d& H) override;
  bool isValidSample(const HomographyData& data, const Indices& sample) override;
  // The number of inliers `residuals` would list, without the record: four
  // pairs per step in double lanes with the same operations in the same
  // order, so every decision is the same.
  std::size_t countInliers(const HomographyData& data, const Eigen::Matrix3d& H,
                           const Indices& indices) const;
  // The same over the first `count` pairs (all when there are fewer), read
  // in place instead of through a list of indices.
  std::size_t countInliersOfFirst(const HomographyData& data, const Eigen::Matrix3d& H,
                                  std::size_t count) const;

  // Solvers on the gathered (normalised) lists; each writes `homography`.
  bool solveMinimalLU(const std::vector<Eigen::Vector2d>& src,
                      const std::vector<Eigen::Vector2d>& dst);
  bool solveMinimalSVD(const std::vector<Eigen::Vector2d>& src,
                       const std::vector<Eigen::Vector2d>& dst);
  bool solveDLTLeastSquares(const std::vector<Eigen::Vector2d>& src,
                            const std::vector<Eigen::Vector2d>& dst);
  bool solveDLTNullVector(const std::vector<Eigen::Vector2d>& src,
                          const std::vector<Eigen::Vector2d>& dst);

  Eigen::Matrix3d homography = Eigen::Matrix3d::Identity();
  bool normalizationEnabled = true;
  std::int32_t method = 1;  // 1: h8 = 1; otherwise homogeneous
  double errorThreshold = 1.0;
  Eigen::Vector2d srcMean = Eigen::Vector2d::Zero();
  double srcScale = 1.0;
  Eigen::Matrix3d srcTransform = Eigen::Matrix3d::Identity();
  Eigen::Vector2d dstMean = Eigen::Vector2d::Zero();
  double dstScale = 1.0;
  Eigen::Matrix3d dstTransform = Eigen::Matrix3d::Identity();

 private:
  // The gathered pairs of the last call, kept for their storage: RANSAC
  // calls estimate and isValidSample a few hundred times per frame.
  std::vector<Eigen::Vector2d> gatheredSrc, gatheredDst;
};

using HomographyModel = HomographyEstimator<double>;

// The minimal solve's full-pivoting LU, bit for bit what Eigen 3.4's
// FullPivLU gives (matrixLU, maxPivot, permutationP, permutationQ), at a
// fraction of its cost for this fixed size. A zero pivot ends the
// elimination there, as in Eigen.
struct MinimalLU {
  Eigen::Matrix<double, 8, 8> lu;
  Eigen::PermutationMatrix<8, 8, int> p, q;
  double maxPivot = 0.0;
};
MinimalLU decomposeMinimal(const Eigen::Matrix<double, 8, 8>& a);
// FullPivLU's inverse() * b, bit for bit, for a decomposition of full rank,
// without forming the inverse through Eigen's general triangular solver.
Eigen::Matrix<double, 8, 1> luInverseTimes(const MinimalLU& lu,
                                           const Eigen::Matrix<double, 8, 1>& b);

}  // namespace ZEBVision
