/*
 * Finds, for many poses at once, which points are not hidden by the mesh. Poses are handled in
 * batches of up to mMaxPoses: drawDepth() draws the mesh once per pose, each into its own cell of
 * one large framebuffer, and the points are then drawn against that depth. A point fragment that
 * passes the depth test sets its point's int in a shader storage buffer, which readVisibility()
 * copies back to become bools. drawDepth() has to come first in each batch, as it clears the
 * cells, uploads the pose matrices and leaves the framebuffer and viewport set. mDrawn carries
 * over from batch to batch what has to be cleared next.
 */
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "ZEBVision/Renderer/OpenGL/PoseMatrix.h"
#include "config/Logger.h"
#include "config/Profiler.h"

namespace ZEBVision::OpenGL {
namespace {

// GLSL wants the version line first, so each shader below starts with this string. The strings are
// built from one another at start-up in the order they are written here, so a piece has to stand
// above the shaders that use it.
const std::string kHeader = R"(#version 320 es
precision highp float;
precision highp int;
)";

// Cell placement as a linear map of clip space (x and y scaled by a quarter
// and shifted by the cell's offset times w, z by a quarter), so that GL
// clips at the camera plane before its divide: a triangle reaching behind
// the camera is cut there instead of folding over the image.
const std::string kCellPlacement = R"(
const int numFields = 4;
const float offsets[4] = float[4](-0.75, -0.25, 0.25, 0.75);
vec4 placeInCell(vec4 clip, int id) {
  return vec4(clip.x * 0.25 + offsets[id % numFields] * clip.w,
              clip.y * 0.25 + offsets[id / numFields] * clip.w,
              clip.z * 0.25, clip.w);
}
// Points outside the image or behind the camera get no fragment.
vec4 placePoint(vec4 clip, int id) {
  bool inside = clip.w > 0.0 && abs(clip.x) <= clip.w && abs(clip.y) <= clip.w;
  return inside ? placeInCell(clip, id) : vec4(0.0, 0.0, 2.0, 1.0);
}
)";

const std::string kInsideCell = R"(
uniform ivec2 cellSize;
bool insideCell(int id) {
  ivec2 origin = ivec2(id % 4, id / 4) * cellSize;
  ivec2 p = ivec2(gl_FragCoord.xy);
  return all(greaterThanEqual(p, origin)) && all(lessThan(p, origin + cellSize));
}
)";

// Drawn with one instance per pose: the instance number is both the cell and, through the
// per-instance attributes 1 to 4, the choice of matrix.
const std::string kMeshVertexShader = kHeader + kCellPlacement + R"(
layout(location = 0) in vec3 pos;
layout(location = 1) in mat4 modelView;
uniform mat4 proj;
flat out int cell;
void main() {
  cell = gl_InstanceID;
  gl_Position = placeInCell(proj * modelView * vec4(pos, 1.0), gl_InstanceID);
}
)";

// Discarding also holds back the depth write, so a triangle that spills over cannot hide points in
// a neighbouring cell.
const std::string kMeshFragmentShader = kHeader + kInsideCell + R"(
flat in int cell;
out vec4 fragColor;
void main() {
  if (!insideCell(cell)) discard;
  fragColor = vec4(1.0, 1.0, 1.0, 1.0);
}
)";

// Numbers the points pose by pose: with 100 sample points, point 7 of pose 3 writes int 307, the
// place calculateVisibleSamplePoints() reads it from. A point outside the image is sent to z = 2
// with w = 1, beyond the clip volume, so GL drops it and its int stays 0.
const std::string kPointsVertexShader = kHeader + kCellPlacement + R"(
layout(location = 0) in vec3 pos;
layout(location = 1) in mat4 modelView;
uniform mat4 proj;
uniform int samplePointOffset;
flat out int vertexId;
flat out int cell;
void main() {
  vertexId = gl_InstanceID * samplePointOffset + gl_VertexID;
  cell = gl_InstanceID;
  gl_PointSize = 2.0;
  gl_Position = placePoint(proj * modelView * vec4(pos, 1.0), gl_InstanceID);
}
)";

// Here the points of all poses lie in one list, and samplePointOffset[i] is where the set of pose
// i begins. The loop takes the first pose whose successor begins after the vertex, or else the
// last pose. For sets of 3, 0 and 2 points the offsets are 0, 3, 3: vertex 2 belongs to pose 0,
// and vertex 3 passes over the empty set to pose 2.
const std::string kPointSetsVertexShader = kHeader + kCellPlacement + R"(
layout(location = 0) in vec3 pos;
uniform int numPoses;
uniform int samplePointOffset[16];
uniform mat4 proj;
uniform mat4 modelView[16];
flat out int vertexId;
flat out int cell;
void main() {
  vertexId = gl_VertexID;
  int id = numPoses - 1;
  for (int i = 0; i < numPoses - 1; ++i) {
    if (vertexId < samplePointOffset[i + 1]) {
      id = i;
      break;
    }
  }
  cell = id;
  gl_PointSize = 2.0;
  gl_Position = placePoint(proj * modelView[id] * vec4(pos, 1.0), id);
}
)";

// The early test qualifier is essential: a shader that writes to a buffer otherwise runs before
// the depth test takes effect, and hidden points would mark themselves visible. `colour` is a GLSL
// expression and affects only what getImage() shows.
std::string visibilityFragmentShader(const char* colour) {
  return kHeader + kInsideCell + R"(
layout(early_fragment_tests) in;
layout(std430, binding = 0) buffer VertexVisibilityBuffer {
  int visible[];
};
flat in int vertexId;
flat in int cell;
out vec4 fragColor;
void main() {
  if (!insideCell(cell)) discard;
  visible[vertexId] = 1;
  fragColor = )" +
         colour + R"(;
}
)";
}

// Records the buffer now bound to GL_ARRAY_BUFFER in the vertex array now bound, so both have to
// be bound beforehand. The positions are packed, three floats each.
void positionAttribute() {
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(Eigen::Vector3f), nullptr);
}

// A new buffer holding `points`, as attribute 0 of the bound vertex array.
void positionBuffer(GLuint& buffer, const std::vector<Eigen::Vector3f>& points) {
  glGenBuffers(1, &buffer);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(Eigen::Vector3f)),
               points.data(), GL_STATIC_DRAW);
  positionAttribute();
}

// A per-instance 4 x 4 matrix on attributes 1 to 4.
void poseMatrixAttributes(GLuint buffer) {
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  // A mat4 input takes four consecutive locations, one per column, here at byte offsets 0, 16, 32
  // and 48 of each 64-byte matrix.
  for (GLuint column = 0; column < 4; ++column) {
    glEnableVertexAttribArray(1 + column);
    glVertexAttribPointer(1 + column, 4, GL_FLOAT, GL_FALSE, sizeof(Eigen::Matrix4f),
                          reinterpret_cast<const void*>(column * sizeof(Eigen::Vector4f)));
    // Steps to the next matrix once per instance instead of once per vertex.
    glVertexAttribDivisor(1 + column, 1);
  }
}

// Zeroes `count` ints of the shader storage buffer bound at point 0.
void clearVisibility(GLuint buffer, std::size_t count) {
  // This binding also directs the draw that follows: both visibility buffers use binding point 0,
  // so a points draw must be preceded by this call with its own buffer.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, buffer);
  glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32I, 0,
                       static_cast<GLsizeiptr>(count * sizeof(std::int32_t)), GL_RED_INTEGER,
                       GL_INT, nullptr);
}

}  // namespace

// Takes the points and indices over by value and rebuilds the camera from its size, focal lengths
// and principal point alone.
MultiPoseMeshOcclusionTester::MultiPoseMeshOcclusionTester(
    const CameraIntrinsics& camera, std::vector<Eigen::Vector3f> vertices,
    std::vector<std::uint32_t> indices, std::vector<Eigen::Vector3f> samplePoints)
    : MeshRenderer(CameraIntrinsics::fromPinhole(camera.width, camera.height, camera.fx, camera.fy,
                                                 camera.cx, camera.cy)),
      mVertices(std::move(vertices)),
      mIndices(std::move(indices)),
      mSamplePoints(std::move(samplePoints)) {
  initialize();
}

MultiPoseMeshOcclusionTester::~MultiPoseMeshOcclusionTester() { releaseOnDestruction(); }

// Builds all GL objects from the stored vectors. mInitialized turns true only on the last line, so
// each early return leaves a renderer that answers "not visible" for its points and whose partial
// objects the destructor still frees.
void MultiPoseMeshOcclusionTester::initialize() {
  const std::int32_t width = mGridSize * mCamera.width, height = mGridSize * mCamera.height;
  mImage = RGBAImage(width, height);
  mGlThread = std::this_thread::get_id();
  GlGuard guard;
  if (!guard) return;
  if (mHasGLObjects) releaseGLObjects();  // a second initialize starts afresh
  mHasGLObjects = true;
  mInitialized = false;
  // Emptied first because a second call would otherwise grow the old boxes. reachOf() relies on
  // these boxes holding all vertices and sample points.
  mMeshBounds.setEmpty();
  for (const Eigen::Vector3f& v : mVertices) mMeshBounds.extend(v);
  mSamplePointBounds.setEmpty();
  for (const Eigen::Vector3f& p : mSamplePoints) mSamplePointBounds.extend(p);
  // A new texture holds undefined pixels. Marking each cell as fully drawn makes the first
  // drawDepth() clear all of it, after which clearing only the touched parts is enough.
  mDrawn.fill(CellRect{0, 0, mCamera.width, mCamera.height});
  GlContext& context = GlContext::instance();
  if (!context.createShaderProgram(mMeshProgram, kMeshVertexShader, kMeshFragmentShader)) return;
  if (!context.createShaderProgram(mPointsProgram, kPointsVertexShader,
                                   visibilityFragmentShader("vec4(1.0, 0.0, 0.0, 1.0)")))
    return;

  glGenFramebuffers(1, &mFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glGenTextures(1, &mColorTexture);
  glBindTexture(GL_TEXTURE_2D, mColorTexture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenRenderbuffers(1, &mDepthRenderbuffer);
  glBindRenderbuffer(GL_RENDERBUFFER, mDepthRenderbuffer);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT32F, width, height);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                            mDepthRenderbuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mColorTexture, 0);
  const bool complete = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  if (!complete) {
    log(5, "Failed to create Framebuffer with size {}.", Eigen::Vector2i(width, height));
    return;
  }

  glGenVertexArrays(1, &mMeshVertexArray);
  glBindVertexArray(mMeshVertexArray);
  positionBuffer(mVertexBuffer, mVertices);
  glGenBuffers(1, &mIndexBuffer);
  // Stored in the mesh vertex array, which is still bound, so drawing needs no further index
  // binding.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mIndexBuffer);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER,
               static_cast<GLsizeiptr>(mIndices.size() * sizeof(std::uint32_t)), mIndices.data(),
               GL_STATIC_DRAW);
  glGenBuffers(1, &mPoseMatrixBuffer);
  poseMatrixAttributes(mPoseMatrixBuffer);

  glGenVertexArrays(1, &mPointsVertexArray);
  glBindVertexArray(mPointsVertexArray);
  positionBuffer(mPointsBuffer, mSamplePoints);
  glGenBuffers(1, &mPointsVisibilityBuffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, mPointsVisibilityBuffer);
  // One int per sample point and pose for a full batch. The sample points do not change, so this
  // storage is allocated once and smaller batches use its beginning.
  glBufferData(
      GL_SHADER_STORAGE_BUFFER,
      static_cast<GLsizeiptr>(mSamplePoints.size() * std::size_t(mMaxPoses) * sizeof(std::int32_t)),
      nullptr, GL_DYNAMIC_READ);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, mPointsVisibilityBuffer);
  // The points read their matrices from the same buffer as the mesh, so the upload in drawDepth()
  // serves both draws and the two cannot disagree about a pose.
  poseMatrixAttributes(mPoseMatrixBuffer);
  glBindVertexArray(0);

  glUseProgram(mPointsProgram);
  glUniform1i(glGetUniformLocation(mPointsProgram, "samplePointOffset"),
              static_cast<GLint>(mSamplePoints.size()));

  if (!context.createShaderProgram(mPointSetsProgram, kPointSetsVertexShader,
                                   visibilityFragmentShader("vec4(1.0, 1.0, 0.0, 1.0)"))) {
    glUseProgram(0);
    return;
  }
  glGenVertexArrays(1, &mPointSetsVertexArray);
  glBindVertexArray(mPointSetsVertexArray);
  glGenBuffers(1, &mPointSetsVisibilityBuffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, mPointSetsVisibilityBuffer);
  // Empty for now: the vertex array needs a buffer name to refer to, and
  // calculateVisibleSamplePoints() gives that same buffer new contents for each batch.
  positionBuffer(mPointSetsBuffer, {});
  glBindVertexArray(0);

  // Uniforms belong to a single program, so the cell size has to be set in each of the three.
  for (const GLuint program : {mMeshProgram, mPointsProgram, mPointSetsProgram}) {
    glUseProgram(program);
    glUniform2i(glGetUniformLocation(program, "cellSize"), mCamera.width, mCamera.height);
  }
  updateProjection();
  glUseProgram(0);
  mInitialized = true;
}

// Needs the programs to be linked already. It leaves the last of them in use, so callers reset the
// program themselves.
void MultiPoseMeshOcclusionTester::updateProjection() {
  const Eigen::Matrix4f projection = projectionMatrix(mCamera, mNearPlane, mFarPlane);
  for (const GLuint program : {mMeshProgram, mPointsProgram, mPointSetsProgram}) {
    if (program == 0) continue;
    glUseProgram(program);
    glUniformMatrix4fv(glGetUniformLocation(program, "proj"), 1, GL_FALSE, projection.data());
  }
}

// The planes are stored even if the GPU cannot be reached, and a later initialize() would pick
// them up.
void MultiPoseMeshOcclusionTester::setClippingPlanes(std::pair<float, float> planes) {
  mNearPlane = planes.first;
  mFarPlane = planes.second;
  GlGuard guard;
  if (!guard || !mInitialized) return;
  updateProjection();
  glUseProgram(0);
}

// Bounds the pixels of one cell that a pose can touch, as a rectangle whose upper ends are
// exclusive. A cube 0.2 wide with its front at depth 0.9 on the axis of a 64 x 48 camera (focal
// length 50, centre 32, 24) projects to columns 26.4 to 37.6 and rows 18.4 to 29.6; with the
// padding that gives columns 23 to 41 and rows 15 to 33. Too large a result costs only time, too
// small a one would leave old depth behind.
MultiPoseMeshOcclusionTester::CellRect MultiPoseMeshOcclusionTester::reachOf(
    const SE3<float>& pose, const Eigen::AlignedBox3f& points) const {
  const CellRect whole{0, 0, mCamera.width, mCamera.height};
  Eigen::AlignedBox3f box = mMeshBounds;
  // Extending by an empty box changes nothing, so a pose without points is bounded by the mesh
  // alone.
  box.extend(points);
  if (box.isEmpty()) return whole;
  const Eigen::Matrix3f R = rotationMatrixOf(pose.rotation);
  float u0 = std::numeric_limits<float>::max(), v0 = u0;
  float u1 = std::numeric_limits<float>::lowest(), v1 = u1;
  // Gives up with the whole cell as soon as one corner is not clearly in front of the camera; the
  // negated comparison sends NaN the same way.
  for (int corner = 0; corner < 8; ++corner) {
    const Eigen::Vector3f p =
        R * box.corner(static_cast<Eigen::AlignedBox3f::CornerType>(corner)) + pose.translation;
    // A box reaching behind the camera projects without bound.
    if (!(p.z() > 1e-6f)) return whole;
    const float u = mCamera.fx * p.x() / p.z() + mCamera.cx;
    const float v = mCamera.fy * p.y() / p.z() + mCamera.cy;
    u0 = std::min(u0, u), u1 = std::max(u1, u);
    v0 = std::min(v0, v), v1 = std::max(v1, v);
  }
  // The projection of the box's corners holds that of the mesh and of the
  // points; points are drawn as 2 x 2 squares around theirs.
  constexpr float kPad = 3.0f;
  // Clamps before converting, because a corner close to the camera can project beyond the range of
  // an int. A box wholly beside the image collapses to a rectangle of zero width or height.
  const auto clamp = [](float value, std::int32_t size) {
    return static_cast<std::int32_t>(std::clamp(value, 0.0f, static_cast<float>(size)));
  };
  return CellRect{
      clamp(std::floor(u0 - kPad), mCamera.width), clamp(std::floor(v0 - kPad), mCamera.height),
      clamp(std::ceil(u1 + kPad), mCamera.width), clamp(std::ceil(v1 + kPad), mCamera.height)};
}

// Draws poses first to first + count - 1 into cells 0 to count - 1. `count` must not exceed the
// number of cells, and pointBounds needs an entry for each of these poses, since the area cleared
// has to cover the points drawn later. The framebuffer, viewport and depth test stay set for that
// points draw.
void MultiPoseMeshOcclusionTester::drawDepth(const std::vector<SE3<float>>& poses,
                                             std::size_t first, std::size_t count,
                                             const std::vector<Eigen::AlignedBox3f>& pointBounds) {
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glViewport(0, 0, mGridSize * mCamera.width, mGridSize * mCamera.height);
  // The context is shared with other renderers: no state is inherited.
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glDisable(GL_POLYGON_OFFSET_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // Clearing obeys the depth mask as well, so with it off the old depth would survive glClear.
  glDepthMask(GL_TRUE);
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LESS);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearDepthf(1.0f);
  // Software GL pays for every pixel cleared: each cell is cleared where its
  // pose can draw and where the last pass drew, so that the grid is clear
  // everywhere else for getImage() while most of it is never touched.
  glEnable(GL_SCISSOR_TEST);
  // Visits all cells, not just the first `count`: after a full batch a smaller one still has to
  // wipe the cells it leaves unused.
  for (std::size_t k = 0; k < mDrawn.size(); ++k) {
    const CellRect reach = k < count ? reachOf(poses[first + k], pointBounds[k]) : CellRect{};
    CellRect clear = reach;
    if (clear.empty()) {
      clear = mDrawn[k];
    } else if (!mDrawn[k].empty()) {
      // The union of both rectangles: if the last pass reached columns 10 to 30 and this one
      // reaches 20 to 50, columns 10 to 50 are cleared.
      clear = CellRect{std::min(clear.x0, mDrawn[k].x0), std::min(clear.y0, mDrawn[k].y0),
                       std::max(clear.x1, mDrawn[k].x1), std::max(clear.y1, mDrawn[k].y1)};
    }
    // Remembers this pass alone, as whatever the earlier one drew is being cleared now.
    mDrawn[k] = reach;
    if (clear.empty()) continue;
    const auto column = static_cast<std::int32_t>(k) % mGridSize;
    const auto row = static_cast<std::int32_t>(k) / mGridSize;
    glScissor(column * mCamera.width + clear.x0, row * mCamera.height + clear.y0,
              clear.x1 - clear.x0, clear.y1 - clear.y0);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  // The scissor would otherwise confine the mesh to the last cell cleared.
  glDisable(GL_SCISSOR_TEST);

  std::vector<Eigen::Matrix4f> matrices;
  matrices.reserve(count);
  // In pose order, so that instance k, cell k and matrix k belong together.
  for (std::size_t k = 0; k < count; ++k) matrices.push_back(poseMatrix(poses[first + k]));
  glUseProgram(mMeshProgram);
  glBindVertexArray(mMeshVertexArray);
  glBindBuffer(GL_ARRAY_BUFFER, mPoseMatrixBuffer);
  // Replaces the contents but keeps the buffer name, so the attributes recorded in both vertex
  // arrays remain valid.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(matrices.size() * sizeof(Eigen::Matrix4f)),
               matrices.data(), GL_DYNAMIC_DRAW);
  glDrawElementsInstanced(GL_TRIANGLES, static_cast<GLsizei>(mIndices.size()), GL_UNSIGNED_INT,
                          nullptr, static_cast<GLsizei>(count));
  glBindVertexArray(0);
}

// Copies the first `count` ints back and waits for the GPU to finish writing them, so it has to
// follow the points draw.
std::vector<std::int32_t> MultiPoseMeshOcclusionTester::readVisibility(std::uint32_t buffer,
                                                                       std::size_t count) {
  std::vector<std::int32_t> flags(count, 0);
  if (count == 0) return flags;
  // Shader writes become visible to buffer reads only after this barrier.
  glMemoryBarrier(GL_BUFFER_UPDATE_BARRIER_BIT);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  glGetBufferSubData(GL_SHADER_STORAGE_BUFFER, 0,
                     static_cast<GLsizeiptr>(count * sizeof(std::int32_t)), flags.data());
  return flags;
}

// Answers as visible[pose][sample point]. Without a usable context everything stays false, so a
// caller who must tell that apart from "all hidden" has to ask isInitialized(). With mMaxPoses at
// 16, 40 poses take batches of 16, 16 and 8.
std::vector<std::vector<bool>> MultiPoseMeshOcclusionTester::calculateVisibleSamplePoints(
    const std::vector<SE3<float>>& poses) {
  ZEB_PROFILE_BLOCK("calculateVisibleSamplePoints");
  const std::size_t n = mSamplePoints.size();
  std::vector<std::vector<bool>> visible(poses.size(), std::vector<bool>(n, false));
  GlGuard guard;
  if (!guard || !mInitialized) return visible;
  // The sample points are the same for each pose, so one box, repeated per cell, serves all
  // batches.
  const std::vector<Eigen::AlignedBox3f> bounds(std::size_t(mMaxPoses), mSamplePointBounds);
  for (std::size_t first = 0; first < poses.size(); first += std::size_t(mMaxPoses)) {
    const std::size_t count = std::min(poses.size() - first, std::size_t(mMaxPoses));
    drawDepth(poses, first, count, bounds);
    // Checked after drawDepth(), so the mesh still shows in getImage() when there are no sample
    // points.
    if (n == 0) continue;
    glUseProgram(mPointsProgram);
    glBindVertexArray(mPointsVertexArray);
    // Points are tested against the mesh but write no depth; otherwise a near point would hide the
    // ones behind it.
    glDepthMask(GL_FALSE);
    clearVisibility(mPointsVisibilityBuffer, count * n);
    // Desktop GL ignores the gl_PointSize set by the shader unless this is enabled.
    glEnable(GL_PROGRAM_POINT_SIZE);
    glDrawArraysInstanced(GL_POINTS, 0, static_cast<GLsizei>(n), static_cast<GLsizei>(count));
    const std::vector<std::int32_t> flags = readVisibility(mPointsVisibilityBuffer, count * n);
    glDepthMask(GL_TRUE);
    glBindVertexArray(0);
    for (std::size_t p = 0; p < count; ++p)
      for (std::size_t j = 0; j < n; ++j) visible[first + p][j] = flags[p * n + j] != 0;
  }
  glUseProgram(0);
  return visible;
}

// Like the other overload, but each pose brings its own points. Sets beyond the last pose are
// ignored.
std::vector<std::vector<bool>> MultiPoseMeshOcclusionTester::calculateVisibleSamplePoints(
    const std::vector<SE3<float>>& poses,
    const std::vector<std::vector<Eigen::Vector3f>>& pointSets) {
  ZEB_PROFILE_BLOCK("calculateVisibleSamplePoints");
  // One answer per pose; a pose without a set has an empty one.
  std::vector<std::vector<bool>> visible(poses.size());
  for (std::size_t i = 0; i < poses.size() && i < pointSets.size(); ++i)
    visible[i].assign(pointSets[i].size(), false);
  GlGuard guard;
  if (!guard || !mInitialized) return visible;
  std::vector<Eigen::Vector3f> points;
  for (std::size_t first = 0; first < poses.size(); first += std::size_t(mMaxPoses)) {
    const std::size_t count = std::min(poses.size() - first, std::size_t(mMaxPoses));
    // Boxes start out empty, so a pose without a set adds nothing to the area cleared. They are
    // indexed from the start of the batch, hence p - first.
    std::vector<Eigen::AlignedBox3f> bounds(count);
    for (std::size_t p = first; p < first + count && p < pointSets.size(); ++p)
      for (const Eigen::Vector3f& point : pointSets[p]) bounds[p - first].extend(point);
    drawDepth(poses, first, count, bounds);
    points.clear();
    std::vector<GLint> offsets;
    std::vector<Eigen::Matrix4f> matrices;
    for (std::size_t p = first; p < first + count; ++p) {
      // Taken before the set is appended, so it is the index of the set's first point; a pose
      // without points gets the same offset as the next one, which the shader's search passes
      // over.
      offsets.push_back(static_cast<GLint>(points.size()));
      matrices.push_back(poseMatrix(poses[p]));
      if (p < pointSets.size())
        points.insert(points.end(), pointSets[p].begin(), pointSets[p].end());
    }
    // Nothing to test in this batch, and its answers are already empty vectors.
    if (points.empty()) continue;
    glUseProgram(mPointSetsProgram);
    glDepthMask(GL_FALSE);
    glBindVertexArray(mPointSetsVertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, mPointSetsBuffer);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(points.size() * sizeof(Eigen::Vector3f)),
                 points.data(), GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, mPointSetsVisibilityBuffer);
    // Sized anew for each batch, as the total number of points differs between batches.
    glBufferData(GL_SHADER_STORAGE_BUFFER,
                 static_cast<GLsizeiptr>(points.size() * sizeof(std::int32_t)), nullptr,
                 GL_DYNAMIC_READ);
    clearVisibility(mPointSetsVisibilityBuffer, points.size());
    glUniform1i(glGetUniformLocation(mPointSetsProgram, "numPoses"), static_cast<GLint>(count));
    // The matrices lie one after another without gaps, so the pointer to the first serves for all
    // of them.
    glUniformMatrix4fv(glGetUniformLocation(mPointSetsProgram, "modelView"),
                       static_cast<GLsizei>(count), GL_FALSE, matrices.front().data());
    glUniform1iv(glGetUniformLocation(mPointSetsProgram, "samplePointOffset"),
                 static_cast<GLsizei>(count), offsets.data());
    glEnable(GL_PROGRAM_POINT_SIZE);
    glDrawArrays(GL_POINTS, 0, static_cast<GLsizei>(points.size()));
    const std::vector<std::int32_t> flags =
        readVisibility(mPointSetsVisibilityBuffer, points.size());
    glDepthMask(GL_TRUE);
    glBindVertexArray(0);
    for (std::size_t p = first; p < first + count && p < pointSets.size(); ++p) {
      const auto offset = static_cast<std::size_t>(offsets[p - first]);
      // Undoes the joining of the sets: point j of this pose sits j places after its offset.
      for (std::size_t j = 0; j < pointSets[p].size(); ++j) visible[p][j] = flags[offset + j] != 0;
    }
  }
  glUseProgram(0);
  return visible;
}

// Runs both overloads once with a full batch and drops the answers, so that the cost of a first
// pass is not paid by a real query.
void MultiPoseMeshOcclusionTester::warmUp() {
  if (!mInitialized || mMeshBounds.isEmpty()) return;
  // The diagonal of the box. The pose below puts the box's centre on the camera axis at depth
  // max(2 * size, near + size), which keeps its nearest corner, at most size / 2 closer, beyond
  // the near plane. For size 0.35 and near plane 0.1 the depth is 0.7.
  const float size = mMeshBounds.diagonal().norm();
  SE3<float> pose;
  pose.translation =
      Eigen::Vector3f(0.0f, 0.0f, std::max(2.0f * size, mNearPlane + size)) - mMeshBounds.center();
  // A full pass of every cell: software GL's first pass of many poses and
  // points costs several times a later one.
  const std::vector<SE3<float>> poses(std::size_t(mMaxPoses), pose);
  calculateVisibleSamplePoints(poses);
  // Without sample points the first call draws no points at all, so one point at the centre makes
  // sure that the point set program runs.
  const std::vector<Eigen::Vector3f> points =
      mSamplePoints.empty() ? std::vector<Eigen::Vector3f>{mMeshBounds.center()} : mSamplePoints;
  calculateVisibleSamplePoints(poses,
                               std::vector<std::vector<Eigen::Vector3f>>(poses.size(), points));
}

// Reads back the whole grid of the last batch, not a single pose: the mesh is white, visible
// points are red or yellow depending on the overload, and the rest is zero. If the GPU cannot be
// used it returns the image as it was.
const RGBAImage& MultiPoseMeshOcclusionTester::getImage() {
  GlGuard guard;
  if (!guard || !mInitialized) return mImage;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glBindTexture(GL_TEXTURE_2D, mColorTexture);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, mImage.data());
  glBindTexture(GL_TEXTURE_2D, 0);
  return mImage;
}

// Needs the context to be current. Names that are 0 fail the glIs checks, so a half-finished
// initialize() can be undone too, and resetting them to 0 lets initialize() start again from
// nothing.
void MultiPoseMeshOcclusionTester::releaseGLObjects() {
  if (glIsFramebuffer(mFramebuffer)) glDeleteFramebuffers(1, &mFramebuffer);
  if (glIsTexture(mColorTexture)) glDeleteTextures(1, &mColorTexture);
  for (GLuint* buffer : {&mPoseMatrixBuffer, &mVertexBuffer, &mIndexBuffer, &mPointsBuffer,
                         &mPointSetsBuffer, &mPointsVisibilityBuffer, &mPointSetsVisibilityBuffer})
    if (glIsBuffer(*buffer)) glDeleteBuffers(1, buffer);
  for (GLuint* array : {&mMeshVertexArray, &mPointsVertexArray, &mPointSetsVertexArray})
    if (glIsVertexArray(*array)) glDeleteVertexArrays(1, array);
  if (glIsRenderbuffer(mDepthRenderbuffer)) glDeleteRenderbuffers(1, &mDepthRenderbuffer);
  for (GLuint* program : {&mPointsProgram, &mMeshProgram, &mPointSetsProgram})
    if (glIsProgram(*program)) glDeleteProgram(*program);
  mFramebuffer = mColorTexture = mPoseMatrixBuffer = mVertexBuffer = mIndexBuffer = 0;
  mPointsBuffer = mPointSetsBuffer = mPointsVisibilityBuffer = mPointSetsVisibilityBuffer = 0;
  mMeshVertexArray = mPointsVertexArray = mPointSetsVertexArray = mDepthRenderbuffer = 0;
  mPointsProgram = mMeshProgram = mPointSetsProgram = 0;
  MeshRenderer::releaseGLObjects();
}

}  // namespace ZEBVision::OpenGL
