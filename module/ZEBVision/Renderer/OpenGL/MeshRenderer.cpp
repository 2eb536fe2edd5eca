/*
 * Builds the matrix that takes camera coordinates to GL clip space, and the destruction step that
 * derived renderers share.
 */
#include "ZEBVision/Renderer/OpenGL/MeshRenderer.h"

#include "ZEBVision/Renderer/OpenGL/GlGuard.h"

namespace ZEBVision::OpenGL {

Eigen::Matrix4f projectionMatrix(const CameraIntrinsics& camera, float nearPlane, float farPlane) {
  const auto w = static_cast<float>(camera.width);
  const auto h = static_cast<float>(camera.height);
  const float n = nearPlane, f = farPlane;
  Eigen::Matrix4f p = Eigen::Matrix4f::Zero();
  // GL divides by clip w, which is camera z, so a point with x = 0, cx = 32 and width 64 lands at
  // 2 * 32 / 64 - 1 = 0, the middle column. The width, the height and farPlane - nearPlane must
  // not be zero.
  p(0, 0) = 2.0f * camera.fx / w;
  p(1, 1) = 2.0f * camera.fy / h;
  p(0, 2) = 2.0f * camera.cx / w - 1.0f;
  // Same sign as the column term: read-back rows are image rows whatever cy.
  p(1, 2) = 2.0f * camera.cy / h - 1.0f;
  p(2, 2) = (n + f) / (f - n);
  p(3, 2) = 1.0f;
  p(2, 3) = -2.0f * n * f / (f - n);
  return p;
}

MeshRenderer::MeshRenderer(const CameraIntrinsics& camera) : mCamera(camera) {}

// Has to run from a derived destructor: there the virtual call still reaches the derived
// releaseGLObjects(), whereas in the base destructor it would reach the base's alone.
void MeshRenderer::releaseOnDestruction() {
  if (!mHasGLObjects) return;
  GlGuard guard;
  if (guard) releaseGLObjects();
  mHasGLObjects = false;
}

}  // namespace ZEBVision::OpenGL
