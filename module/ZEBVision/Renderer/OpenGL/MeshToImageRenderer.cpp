/*
 * Rasterises a mesh in one pass into five colour attachments and copies four of them back into CPU
 * images. The constructor compiles the program, builds the framebuffer and uploads the mesh, in
 * that order, and sets mInitialized only once all of it has worked; render() and the setters leave
 * the GPU alone until then. Uniforms live in the program between draws, so render() sends only the
 * pose, while the setters store their value and send it at once. Fragment output locations,
 * attachment order and the textures read back have to stay in step.
 */
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"

#include <filesystem>
#include <map>

#include <epoxy/gl.h>

#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "ZEBVision/Renderer/OpenGL/PoseMatrix.h"
#include "config/Logger.h"

namespace ZEBVision::OpenGL {
namespace {

// The four input locations are the ones uploadMesh() describes to the vertex array. Normals are
// turned by the upper 3 x 3 of modelView alone, which is right because the pose is a rotation and
// a translation; a scaled pose would need the inverse transpose.
const char* const kVertexShader = R"(#version 320 es
precision highp float;
precision highp int;
layout(location = 0) in vec3 pos;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec4 rgba;
layout(location = 3) in vec2 texturePosition;
uniform bool hasColor;
uniform vec4 defaultColor;
uniform mat4 projection;
uniform mat4 modelView;
out vec4 viewPos;
out vec4 projPos;
out vec2 texPos;
out vec4 color;
out vec3 norm;
flat out uint index;
void main() {
  viewPos = modelView * vec4(pos, 1.0);
  projPos = projection * viewPos;
  gl_Position = projPos;
  texPos = texturePosition;
  norm = mat3(modelView) * normal;
  color = hasColor ? rgba : defaultColor;
  index = 0u;
}
)";

// Output location i goes to colour attachment i of createFramebuffer(), and each output type has
// to suit that attachment's format: the uint needs the integer texture. viewPos.w stays 1, so the
// first output is plain camera z. Interpolation shortens normals that differ between vertices,
// hence the rescaling to unit length.
const char* const kFragmentShader = R"(#version 320 es
precision highp float;
precision highp int;
in vec4 viewPos;
in vec4 projPos;
in vec2 texPos;
in vec4 color;
in vec3 norm;
flat in uint index;
uniform sampler2D tex;
uniform bool hasTexture;
layout(location = 0) out float depthOutput;
layout(location = 1) out float ndcDepthOutput;
layout(location = 2) out uint indexOutput;
layout(location = 3) out vec4 colorOutput;
layout(location = 4) out vec4 normOutput;
void main() {
  depthOutput = viewPos.z / viewPos.w;
  ndcDepthOutput = projPos.z / projPos.w;
  indexOutput = index;
  colorOutput = hasTexture ? texture(tex, texPos) : color;
  // A vertex without a normal gives (0, 0, 0, 0), not NaN.
  float length2 = dot(norm, norm);
  normOutput = length2 > 0.0 ? vec4(norm * inversesqrt(length2), 0.0) : vec4(0.0);
}
)";

constexpr GLsizei kVertexStride = sizeof(MeshModel::Vertex);

}  // namespace

MeshToImageRenderer::MeshToImageRenderer(const CameraIntrinsics& camera,
                                         std::shared_ptr<MeshModel> mesh)
    : MeshRenderer(camera) {
  // The images are allocated before any GL call, so the accessors return camera-sized images even
  // if the set-up fails below.
  const ImageSize size{camera.width, camera.height};
  mDepthImage = Image<Pixel<float, 1>>(size);
  mNdcDepthImage = Image<Pixel<float, 1>>(size);
  mImage = RGBAImage(size);
  mNormalImage = Image<Pixel<float, 4>>(size);
  mGlThread = std::this_thread::get_id();
  mMesh = std::move(mesh);

  GlGuard guard;
  if (!guard || !mMesh) return;
  // Set before the first object exists: each early return below leaves a partial set, and the
  // destructor frees it only if this flag is true.
  mHasGLObjects = true;
  if (!GlContext::instance().createShaderProgram(mProgram, kVertexShader, kFragmentShader)) return;
  if (!createFramebuffer()) return;
  uploadMesh();
  mInitialized = true;
}

MeshToImageRenderer::~MeshToImageRenderer() { releaseOnDestruction(); }

// Returns whether GL accepts the attachments as a complete framebuffer; a camera of size zero ends
// here with false. The caller must hold the GlGuard.
bool MeshToImageRenderer::createFramebuffer() {
  const GLsizei w = mCamera.width, h = mCamera.height;
  auto makeTexture = [&](GLuint& texture, GLint internalFormat, GLenum format, GLenum type) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    // The null pointer reserves storage without filling it; render() clears each attachment before
    // drawing. These textures are attached and read back but not sampled, so they need no filter
    // settings.
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, w, h, 0, format, type, nullptr);
  };
  makeTexture(mDepthTexture, GL_R32F, GL_RED, GL_FLOAT);
  makeTexture(mNdcDepthTexture, GL_R32F, GL_RED, GL_FLOAT);
  // An integer texture takes the _INTEGER transfer format; plain GL_RED would be an error here.
  makeTexture(mIndexTexture, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT);
  makeTexture(mColorTexture, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
  makeTexture(mNormalTexture, GL_RGBA32F, GL_RGBA, GL_FLOAT);
  glBindTexture(GL_TEXTURE_2D, 0);

  glGenFramebuffers(1, &mFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glGenRenderbuffers(1, &mDepthRenderbuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, mDepthRenderbuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, w, h);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                            mDepthRenderbuffer);
  // Entry i names the attachment that fragment output i writes to, and textures[i] below is what
  // gets attached there. Reordering one list without the other would swap result images.
  const GLenum buffers[5] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2,
                             GL_COLOR_ATTACHMENT3, GL_COLOR_ATTACHMENT4};
  glDrawBuffers(5, buffers);
  const GLuint textures[5] = {mDepthTexture, mNdcDepthTexture, mIndexTexture, mColorTexture,
                              mNormalTexture};
  for (int i = 0; i < 5; ++i)
    glFramebufferTexture2D(GL_FRAMEBUFFER, buffers[i], GL_TEXTURE_2D, textures[i], 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete)
    log(5, "Failed to create Framebuffer with size {}.",
        Eigen::Vector2i(mCamera.width, mCamera.height));
  return complete;
}

// Runs once, from the constructor, with the guard held and the program already linked: the
// uniforms at the end need mProgram.
void MeshToImageRenderer::uploadMesh() {
  const MeshModel& mesh = *mMesh;
  glGenVertexArrays(1, &mVertexArray);
  glBindVertexArray(mVertexArray);
  glGenBuffers(1, &mVertexBuffer);
  glBindBuffer(GL_ARRAY_BUFFER, mVertexBuffer);
  glBufferData(GL_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(mesh.vertices.size() * sizeof(MeshModel::Vertex)),
               mesh.vertices.data(), GL_STATIC_DRAW);
  glGenBuffers(1, &mIndexBuffer);
  // The vertex array remembers the element buffer bound while it is bound itself, so render() has
  // to bind only the vertex array. Unbinding this buffer before the vertex array would lose it.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mIndexBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(mesh.indices.size() * sizeof(std::uint32_t)),
               mesh.indices.data(), GL_STATIC_DRAW);
  // With a buffer bound to GL_ARRAY_BUFFER the last argument is a byte offset into that buffer,
  // not an address, which is why an offset is cast to a pointer.
  auto attribute = [](GLuint location, GLint components, std::size_t offset) {
    glEnableVertexAttribArray(location);
    glVertexAttribPointer(location, components, GL_FLOAT, GL_FALSE, kVertexStride,
                          reinterpret_cast<const void*>(offset));
  };
  attribute(0, 3, offsetof(MeshModel::Vertex, position));
  attribute(1, 3, offsetof(MeshModel::Vertex, normal));
  attribute(2, 4, offsetof(MeshModel::Vertex, color));
  attribute(3, 2, offsetof(MeshModel::Vertex, texCoord));
  glBindVertexArray(0);

  if (!mesh.meshParts.empty()) {
    // mPartTextures runs parallel to meshParts: render() binds entry i for part i.
    mPartTextures.resize(mesh.meshParts.size());
    glGenTextures(static_cast<GLsizei>(mPartTextures.size()), mPartTextures.data());
    // Parts of one material share its file: read once.
    std::map<std::filesystem::path, RGBImage> read;
    for (std::size_t i = 0; i < mesh.meshParts.size(); ++i) {
      const MeshModel::MeshPart& part = mesh.meshParts[i];
      // Pixels held by the part itself win over its file. The result is stored even when it is
      // empty, so a path that gave no image is not tried again for the next part.
      if (part.texture.empty() && !read.contains(part.texturePath))
        read.emplace(part.texturePath, loadPartTexture(part));
      const RGBImage& texture = part.texture.empty() ? read[part.texturePath] : part.texture;
      glBindTexture(GL_TEXTURE_2D, mPartTextures[i]);
      // Coordinates outside 0 to 1 take the border colour, black by default, instead of repeating
      // the texture. With linear filtering the outermost half texel blends towards it.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_BORDER);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_BORDER);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      // Packed rows of 3-byte pixels: any length, and views keep their stride.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // The row length is counted in pixels, and 0 means rows as long as the image is wide. An
      // empty texture becomes a 0 x 0 image with no data pointer.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, texture.empty() ? 0 : texture.rowPixels());
      glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB8, texture.empty() ? 0 : texture.width(),
                   texture.empty() ? 0 : texture.height(), 0, GL_RGB, GL_UNSIGNED_BYTE,
                   texture.empty() ? nullptr : texture.data());
      // Pixel store settings belong to the context, not to the texture, so a row length left here
      // would skew the next upload.
      glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }

  // glUniform calls act on the program in use, so it has to be current for these lines and for
  // updateProjection().
  glUseProgram(mProgram);
  glUniform1i(glGetUniformLocation(mProgram, "hasColor"), mesh.hasColor ? 1 : 0);
  glUniform1i(glGetUniformLocation(mProgram, "hasTexture"), mesh.hasTexture ? 1 : 0);
  // The sampler reads texture unit 0, the unit made active below; render() binds the part textures
  // without choosing a unit.
  glUniform1i(glGetUniformLocation(mProgram, "tex"), 0);
  glUniform4fv(glGetUniformLocation(mProgram, "defaultColor"), 1, mDefaultColor.data());
  updateProjection();
  glActiveTexture(GL_TEXTURE0);
  glUseProgram(0);
}

// Expects mProgram to be in use and leaves it so. Eigen stores the matrix by columns as GL wants
// it, hence GL_FALSE for the transpose flag.
void MeshToImageRenderer::updateProjection() {
  const Eigen::Matrix4f projection = projectionMatrix(mCamera, mNearPlane, mFarPlane);
  glUniformMatrix4fv(glGetUniformLocation(mProgram, "projection"), 1, GL_FALSE, projection.data());
}

// The planes are stored before the guard is tried, so nearPlane() and farPlane() report them even
// when nothing can be sent to the GPU.
void MeshToImageRenderer::setClippingPlanes(std::pair<float, float> planes) {
  mNearPlane = planes.first;
  mFarPlane = planes.second;
  GlGuard guard;
  if (!guard || !mInitialized) return;
  glUseProgram(mProgram);
  updateProjection();
  glUseProgram(0);
}

// Shows only on a mesh without texture and without vertex colours, as the shaders prefer those.
void MeshToImageRenderer::setDefaultColor(const std::array<float, 4>& color) {
  mDefaultColor = color;
  GlGuard guard;
  if (!guard || !mInitialized) return;
  glUseProgram(mProgram);
  glUniform4fv(glGetUniformLocation(mProgram, "defaultColor"), 1, mDefaultColor.data());
  glUseProgram(0);
}

// The order matters: state, then clearing, then one draw call per part, then the read-back, all
// under one guard so that no other renderer can change the context in between.
void MeshToImageRenderer::render(const SE3<float>& pose) {
  GlGuard guard;
  if (!guard || !mInitialized) return;
  glUseProgram(mProgram);
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glViewport(0, 0, mCamera.width, mCamera.height);
  // The hidden context is shared with the occlusion tester: set every
  // state this pass relies on.
  glDisable(GL_BLEND);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glDepthMask(GL_TRUE);
  glEnable(GL_CULL_FACE);
  // Image y runs down but is drawn along GL's upward y without a flip, so a face wound
  // counter-clockwise as seen from outside reaches GL clockwise and counts as a back face. Culling
  // GL's front faces therefore removes the ones turned away from the camera.
  glCullFace(GL_FRONT);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  // Cleared per attachment: glClear is undefined on the integer one.
  const GLfloat background[4] = {0.0f, 0.0f, 0.0f, 1.0f};
  const GLuint noIndex[4] = {0, 0, 0, 0};
  // Clears depth to the far plane, so that with GL_LESS the first surface in front of it wins.
  const GLfloat farthest = 1.0f;
  glClearBufferfv(GL_COLOR, 0, background);
  glClearBufferfv(GL_COLOR, 1, background);
  glClearBufferuiv(GL_COLOR, 2, noIndex);
  glClearBufferfv(GL_COLOR, 3, background);
  glClearBufferfv(GL_COLOR, 4, background);
  glClearBufferfv(GL_DEPTH, 0, &farthest);
  glBindVertexArray(mVertexArray);

  const Eigen::Matrix4f modelView = poseMatrix(pose);
  glUniformMatrix4fv(glGetUniformLocation(mProgram, "modelView"), 1, GL_FALSE, modelView.data());
  // Draws are issued from meshParts alone: a mesh without parts leaves just the background.
  for (std::size_t i = 0; i < mMesh->meshParts.size(); ++i) {
    const MeshModel::MeshPart& part = mMesh->meshParts[i];
    glBindTexture(GL_TEXTURE_2D, mPartTextures[i]);
    // The offset is in bytes at 4 per index: a part whose firstIndex is 36 starts at byte 144.
    glDrawElements(GL_TRIANGLES, static_cast<GLsizei>(part.indexCount), GL_UNSIGNED_INT,
                   reinterpret_cast<const void*>(std::size_t{4} * part.firstIndex));
  }
  glBindVertexArray(0);
  glUseProgram(0);
  // Still inside the guard, as reading the textures needs the context too.
  readBack();
}

// Copies whole textures, so each target must hold width * height pixels without gaps between rows.
// glGetTexImage waits for the drawing to finish, and GL's first row becomes image row 0 without a
// flip.
void MeshToImageRenderer::readBack() {
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  auto read = [](GLuint texture, GLenum format, GLenum type, void* target) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, format, type, target);
  };
  read(mDepthTexture, GL_RED, GL_FLOAT, mDepthImage.data());
  read(mNdcDepthTexture, GL_RED, GL_FLOAT, mNdcDepthImage.data());
  read(mColorTexture, GL_RGBA, GL_UNSIGNED_BYTE, mImage.data());
  read(mNormalTexture, GL_RGBA, GL_FLOAT, mNormalImage.data());
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Needs the context to be current. The glIs checks are false for name 0 and for objects not
// created yet, so this copes with a set-up that stopped half way; setting the names to 0 makes a
// second call delete nothing.
void MeshToImageRenderer::releaseGLObjects() {
  for (GLuint* texture :
       {&mDepthTexture, &mNdcDepthTexture, &mIndexTexture, &mColorTexture, &mNormalTexture})
    if (glIsTexture(*texture)) glDeleteTextures(1, texture);
  for (GLuint& texture : mPartTextures)
    if (glIsTexture(texture)) glDeleteTextures(1, &texture);
  if (glIsFramebuffer(mFramebuffer)) glDeleteFramebuffers(1, &mFramebuffer);
  if (glIsRenderbuffer(mDepthRenderbuffer)) glDeleteRenderbuffers(1, &mDepthRenderbuffer);
  if (glIsVertexArray(mVertexArray)) glDeleteVertexArrays(1, &mVertexArray);
  if (glIsBuffer(mVertexBuffer)) glDeleteBuffers(1, &mVertexBuffer);
  if (glIsBuffer(mIndexBuffer)) glDeleteBuffers(1, &mIndexBuffer);
  if (glIsProgram(mProgram)) glDeleteProgram(mProgram);
  mDepthTexture = mNdcDepthTexture = mIndexTexture = mColorTexture = mNormalTexture = 0;
  mPartTextures.clear();
  mFramebuffer = mDepthRenderbuffer = mVertexArray = mVertexBuffer = mIndexBuffer = mProgram = 0;
  MeshRenderer::releaseGLObjects();
}

}  // namespace ZEBVision::OpenGL
