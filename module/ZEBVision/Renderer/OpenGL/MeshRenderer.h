#pragma once
// Base of the off-screen renderers: the camera a renderer draws for, its
// clipping planes, its RGBA colour result and the flags of its GL set-up.
//
// Projection (camera looking along +z, x right, y down): pixel column
// fx x / z + cx and row fy y / z + cy land in the same column and row of the
// read-back images (row 0 is GL's first row), for any principal point.
// Camera depth nearPlane maps to normalised depth -1, farPlane to +1.
//
// All GL work runs inside a GlGuard, so a renderer may be used from any
// thread (one call at a time) and leaves the caller's context current.
// isInitialized() is false when the GL set-up failed (also after a failed
// GL start); such a renderer draws nothing. Destruction releases the GL
// objects unless the context is gone (exit tear-down, GLFW ended by the
// host), in which case it makes no GL call.

#include <cstdint>
#include <thread>
#include <utility>

#include <Eigen/Core>

#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBVision::OpenGL {

// The projection matrix of `camera` between the planes (column-major).
Eigen::Matrix4f projectionMatrix(const CameraIntrinsics& camera, float nearPlane, float farPlane);

class MeshRenderer {
 public:
  explicit MeshRenderer(const CameraIntrinsics& camera);
  virtual ~MeshRenderer() = default;
  MeshRenderer(const MeshRenderer&) = delete;
  MeshRenderer& operator=(const MeshRenderer&) = delete;

  // The colour result of the last render or query.
  virtual const RGBAImage& getImage() = 0;
  // Near and far planes, in the mesh's units; used from the next render.
  virtual void setClippingPlanes(std::pair<float, float> planes) = 0;
  virtual void releaseGLObjects() { mHasGLObjects = false; }

  bool isInitialized() const { return mInitialized; }
  const CameraIntrinsics& camera() const { return mCamera; }
  float nearPlane() const { return mNearPlane; }
  float farPlane() const { return mFarPlane; }
  // The thread that set the renderer up.
  std::thread::id glThread() const { return mGlThread; }

 protected:
  // Releases the GL objects when there are any and the context can take it;
  // derived destructors call it.
  void releaseOnDestruction();

  CameraIntrinsics mCamera;
  bool mHasGLObjects = false;
  bool mInitialized = false;
  float mNearPlane = 0.1f;
  float mFarPlane = 30.0f;
  std::thread::id mGlThread;
  RGBAImage mImage;
  std::uint32_t mFramebuffer = 0;
  std::uint32_t mDepthRenderbuffer = 0;
};

}  // namespace ZEBVision::OpenGL
