#pragma once
// Draws one mesh at a pose into camera-sized images: colour (texture, vertex
// colour or the default colour), camera-space depth, normalised device depth
// and the camera-space unit normal (0 where a face has no normal). Faces
// turned away from the camera are culled. Uncovered pixels keep depth 0,
// normalised depth 0, colour (0, 0, 0, 255) and normal (0, 0, 0, 1).
//
// The mesh and its textures (read from their files here, see
// loadPartTexture) go to the GPU once, at construction; later
// changes to the MeshModel are not seen. Each render overwrites the four
// images (allocated once, packed rows). Threads and failure: see
// MeshRenderer; render() on a renderer that is not initialised changes
// nothing.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MeshRenderer.h"

namespace ZEBVision::OpenGL {

class MeshToImageRenderer : public MeshRenderer {
 public:
  MeshToImageRenderer(const CameraIntrinsics& camera, std::shared_ptr<MeshModel> mesh);
  ~MeshToImageRenderer() override;

  // `pose` maps model coordinates into camera coordinates.
  void render(const SE3<float>& pose);

  const RGBAImage& getImage() override { return mImage; }
  void setClippingPlanes(std::pair<float, float> planes) override;
  void releaseGLObjects() override;
  void setDefaultColor(const std::array<float, 4>& color);

  const Image<Pixel<float, 1>>& depthImage() const { return mDepthImage; }
  const Image<Pixel<float, 1>>& ndcDepthImage() const { return mNdcDepthImage; }
  const Image<Pixel<float, 4>>& normalImage() const { return mNormalImage; }

 private:
  bool createFramebuffer();
  void uploadMesh();
  void updateProjection();
  void readBack();

  std::uint32_t mProgram = 0;
  std::shared_ptr<MeshModel> mMesh;
  std::uint32_t mVertexArray = 0;
  std::uint32_t mVertexBuffer = 0;
  std::uint32_t mIndexBuffer = 0;
  std::vector<std::uint32_t> mPartTextures;
  std::uint32_t mDepthTexture = 0;
  std::uint32_t mNdcDepthTexture = 0;
  std::uint32_t mIndexTexture = 0;
  std::uint32_t mColorTexture = 0;
  std::uint32_t mNormalTexture = 0;
  Image<Pixel<float, 1>> mDepthImage;
  Image<Pixel<float, 1>> mNdcDepthImage;
  Image<Pixel<float, 4>> mNormalImage;
  std::array<float, 4> mDefaultColor{1.0f, 1.0f, 1.0f, 1.0f};
};

}  // namespace ZEBVision::OpenGL
