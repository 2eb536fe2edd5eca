#pragma once
// Nearest rotation matrix (in the Frobenius sense) to a 3×3 matrix.
//
// nearestRotation writes U·diag(1, 1, det(U·Vᵀ))·Vᵀ from the SVD M = U·Σ·Vᵀ,
// so the result is a proper rotation (det +1) also for reflections. A nearly
// singular input (det M < 1e-7) is projected the same way. No state, no
// failure; safe from any thread.

#include <Eigen/Core>

namespace ZEBVision {

void nearestRotation(const Eigen::Matrix3d& M, Eigen::Matrix3d& R);

}  // namespace ZEBVision
