/*
 * Wraps a GL program and the drawables that use it: axes, a flat quad, a triangle mesh or a point
 * cloud. A Renderable compiles its own program on construction, but gets its buffers in
 * initialize, which must come before vertices or indices are set. The scale, local position and
 * perspective setters write uniforms that stay in that program, so render only adds the pose of
 * the current result before drawing. The type chosen in initialize decides the point colour, the
 * source of the element count and the draw call.
 */
#include "Renderable.h"

#include <epoxy/gl.h>

#include <cstddef>
#include <iostream>

namespace {

// Read the product from right to left: a vertex is scaled, shifted within the target's frame,
// moved into the camera's frame by the pose and then projected. Scaling comes first, so the local
// position is not scaled.
const char* const kVertexShader =
    "#version 330 core\n"
    "layout (location = 0) in vec3 aPos;\n"
    "layout (location = 1) in vec4 aColor;\n"
    "out vec4 ourColor;\n"
    "uniform mat4 transform;\n"
    "uniform mat4 perspective;\n"
    "uniform mat4 scale;\n"
    "uniform mat4 locPos;\n"
    "void main()\n"
    "{\n"
    "   ourColor = aColor;\n"
    "   gl_Position = perspective  * transform * locPos * scale * vec4(aPos, 1.0);\n"
    "}";

const char* const kFragmentShader =
    "#version 330 core\n"
    "in vec4 ourColor;\n"
    "out vec4 FragColor;\n"
    "void main()\n"
    "{\n"
    "   FragColor = ourColor;\n"
    "}\n";

// With the engine's source-alpha blending, an alpha of 0.5 lets half of the camera image show
// through the body.
constexpr float kBody[4] = {0.78f, 0.08f, 0.52f, 0.5f};
constexpr float kRed[4] = {1.0f, 0.0f, 0.0f, 1.0f};

// x, y, z, r, g, b, a per vertex.
const float kQuadVertices[] = {
    1.0f,  1.0f,  0.0f, kBody[0], kBody[1], kBody[2], kBody[3],
    1.0f,  -1.0f, 0.0f, kBody[0], kBody[1], kBody[2], kBody[3],
    -1.0f, -1.0f, 0.0f, kBody[0], kBody[1], kBody[2], kBody[3],
    -1.0f, 1.0f,  0.0f, kBody[0], kBody[1], kBody[2], kBody[3],
};
// Counter-clockwise when seen from +z, the side an image target faces. With back-face culling on,
// the quad disappears when seen from behind.
const unsigned kQuadIndices[] = {3, 1, 0, 3, 2, 1};

const float kAxesVertices[] = {
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f,  // z axis, blue
    0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 1.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f,  // y axis, green
    0.0f, 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f,
    0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f,  // x axis, red
    1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 1.0f,
};
// GL_LINES takes indices in pairs: 5-4 is the x axis, 3-2 the y axis and 1-0 the z axis.
const unsigned kAxesIndices[] = {5, 4, 3, 2, 1, 0};

// 28 bytes per vertex; it must match the seven floats that append() writes and the offsets in
// setVertexFormat().
constexpr GLsizei kStride = 7 * sizeof(float);

void identity(float m[16]) {
  // Multiples of 5 (0, 5, 10, 15) are the diagonal of a 4 x 4 matrix, in row-major and
  // column-major order alike.
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void append(std::vector<float>& packed, double x, double y, double z, const float colour[4]) {
  packed.insert(packed.end(), {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                               colour[0], colour[1], colour[2], colour[3]});
}

}  // namespace

Shader::Shader(const char* vertexText, const char* fragmentText) {
  const GLuint vertex = glCreateShader(GL_VERTEX_SHADER);
  glShaderSource(vertex, 1, &vertexText, nullptr);
  glCompileShader(vertex);
  checkCompileErrors(vertex, "VERTEX");
  const GLuint fragment = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(fragment, 1, &fragmentText, nullptr);
  glCompileShader(fragment);
  checkCompileErrors(fragment, "FRAGMENT");
  mProgram = glCreateProgram();
  glAttachShader(mProgram, vertex);
  glAttachShader(mProgram, fragment);
  glLinkProgram(mProgram);
  checkCompileErrors(mProgram, "PROGRAM");
  // The shaders are still attached, so GL only marks them here and frees them once the program is
  // deleted.
  glDeleteShader(vertex);
  glDeleteShader(fragment);
}

Shader::~Shader() {
  if (mProgram != 0) glDeleteProgram(mProgram);
}

void Shader::use() const { glUseProgram(mProgram); }

// Writes to the program in use, so call use() first. A name that is not an active uniform gives
// location -1, which GL silently ignores.
void Shader::setMat4(const char* name, const float* columnMajor) const {
  glUniformMatrix4fv(glGetUniformLocation(mProgram, name), 1, GL_FALSE, columnMajor);
}

void Shader::setInt(const char* name, int value) const {
  glUniform1i(glGetUniformLocation(mProgram, name), value);
}

// The type is more than a label: "PROGRAM" selects the link status and program log, while other
// values query the id as a shader. Logs longer than the buffer are cut off.
void Shader::checkCompileErrors(unsigned id, const std::string& type) {
  GLint success = 0;
  GLchar log[1024] = {};
  if (type != "PROGRAM") {
    glGetShaderiv(id, GL_COMPILE_STATUS, &success);
    if (!success) {
      glGetShaderInfoLog(id, sizeof(log), nullptr, log);
      std::cout << "ERROR::SHADER_COMPILATION_ERROR of type: " << type << "\n"
                << log << "\n -- --------------------------------------------------- -- "
                << std::endl;
    }
  } else {
    glGetProgramiv(id, GL_LINK_STATUS, &success);
    if (!success) {
      glGetProgramInfoLog(id, sizeof(log), nullptr, log);
      std::cout << "ERROR::PROGRAM_LINKING_ERROR of type: " << type << "\n"
                << log << "\n -- --------------------------------------------------- -- "
                << std::endl;
    }
  }
}

// Turns pinhole intrinsics into a clip matrix; width and height must not be zero. A point at (x,
// y, z) lands at pixel column fx * x / -z + cx and row cy - fy * y / -z. With fx = 500, cx = 320
// and width 640, the point x = 0.1, z = -0.5 falls on column 420, which is 2 * 420 / 640 - 1 =
// 0.3125 in normalized coordinates.
void perspectiveMatrix(const QUORVIX::CameraCalibration& calibration, float m[16]) {
  const float fx = static_cast<float>(calibration.fx), fy = static_cast<float>(calibration.fy);
  const float cx = static_cast<float>(calibration.cx), cy = static_cast<float>(calibration.cy);
  const float w = static_cast<float>(calibration.width), h = static_cast<float>(calibration.height);
  for (int i = 0; i < 16; ++i) m[i] = 0.0f;
  // m[column * 4 + row]
  m[0] = 2.0f * fx / w;
  m[8] = 1.0f - 2.0f * cx / w;
  m[5] = 2.0f * fy / h;
  m[9] = 2.0f * cy / h - 1.0f;
  // For a point at distance d = -z, these three terms give w = d and a normalized depth of 1 -
  // 0.0002 / d. That is -1 at d = 0.0001, the near plane, and approaches 1 without reaching it, so
  // there is no far limit.
  m[10] = -1.0f;
  m[14] = -0.0002f;
  m[11] = -1.0f;
}

Renderable::Renderable()
    : mVertexText(kVertexShader),
      mFragmentText(kFragmentShader),
      mShader(kVertexShader, kFragmentShader) {}

// The ids are still 0 if initialize never ran. The program is released afterwards, by mShader's
// own destructor, so the context must stay current until then.
Renderable::~Renderable() {
  if (mEbo != 0) glDeleteBuffers(1, &mEbo);
  if (mVbo != 0) glDeleteBuffers(1, &mVbo);
  if (mVao != 0) glDeleteVertexArrays(1, &mVao);
}

// Expects mVao and mVbo to be bound: the attribute pointers capture the bound vertex buffer and
// are stored in the bound vertex array. An attribute the linked program lacks is skipped.
void Renderable::setVertexFormat() const {
  const GLint position = glGetAttribLocation(mShader.id(), "aPos");
  const GLint colour = glGetAttribLocation(mShader.id(), "aColor");
  if (position >= 0) {
    glVertexAttribPointer(static_cast<GLuint>(position), 3, GL_FLOAT, GL_FALSE, kStride, nullptr);
    glEnableVertexAttribArray(static_cast<GLuint>(position));
  }
  if (colour >= 0) {
    glVertexAttribPointer(static_cast<GLuint>(colour), 4, GL_FLOAT, GL_FALSE, kStride,
                          reinterpret_cast<const void*>(3 * sizeof(float)));
    glEnableVertexAttribArray(static_cast<GLuint>(colour));
  }
}

bool Renderable::initialize(const RenderType& type) {
  if (mInitialized) return false;
  glGenVertexArrays(1, &mVao);
  glGenBuffers(1, &mVbo);
  glGenBuffers(1, &mEbo);
  glBindVertexArray(mVao);
  // POINTS and MESH get no geometry here, and their element count stays 0, so rendering them
  // before data is set draws nothing. Point size and line width are context state, shared by all
  // drawables rather than stored in the vertex array.
  switch (type) {
    case POINTS:
      glPointSize(3.0f);
      break;
    case QUAD:
      glBindBuffer(GL_ARRAY_BUFFER, mVbo);
      glBufferData(GL_ARRAY_BUFFER, sizeof(kQuadVertices), kQuadVertices, GL_STATIC_DRAW);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mEbo);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kQuadIndices), kQuadIndices, GL_STATIC_DRAW);
      setVertexFormat();
      mElementCount = 6;
      break;
    case AXES:
      glBindBuffer(GL_ARRAY_BUFFER, mVbo);
      glBufferData(GL_ARRAY_BUFFER, sizeof(kAxesVertices), kAxesVertices, GL_STATIC_DRAW);
      glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mEbo);
      glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kAxesIndices), kAxesIndices, GL_STATIC_DRAW);
      setVertexFormat();
      glLineWidth(4.0f);
      mElementCount = 6;
      break;
    case MESH:
    case NONE:
      break;
  }
  glBindVertexArray(0);
  mType = type;
  mInitialized = true;
  return true;
}

void Renderable::uploadVertices(const std::vector<float>& packed) {
  glBindVertexArray(mVao);
  glBindBuffer(GL_ARRAY_BUFFER, mVbo);
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(packed.size() * sizeof(float)),
               packed.data(), GL_STATIC_DRAW);
  // For MESH and POINTS this is the first place the layout is set, since initialize leaves it out
  // for them.
  setVertexFormat();
  glBindVertexArray(0);
}

// Leaves the element count alone: a mesh is drawn by index, so setIndices must supply the count.
void Renderable::setVertices(const std::vector<QUORVIX::Vertex<double>>& vertices,
                             bool useVertexColours) {
  std::vector<float> packed;
  packed.reserve(vertices.size() * 7);
  for (const auto& v : vertices) {
    if (useVertexColours) {
      const float colour[4] = {static_cast<float>(v.r), static_cast<float>(v.g),
                               static_cast<float>(v.b), static_cast<float>(v.a)};
      append(packed, v.x, v.y, v.z, colour);
    } else {
      append(packed, v.x, v.y, v.z, kBody);
    }
  }
  uploadVertices(packed);
}

void Renderable::setVertices(const std::vector<QUORVIX::Vec3<double>>& points) {
  std::vector<float> packed;
  packed.reserve(points.size() * 7);
  for (const auto& p : points) append(packed, p.x, p.y, p.z, mType == POINTS ? kRed : kBody);
  uploadVertices(packed);
  // Points are drawn without indices, so the count is the number of points; an empty list makes
  // the next render draw none.
  if (mType == POINTS) mElementCount = static_cast<std::int32_t>(points.size());
}

void Renderable::setIndices(const std::vector<int>& indices) {
  glBindVertexArray(mVao);
  mElementCount = static_cast<std::int32_t>(indices.size());
  // Must follow the binding of mVao, which records the index buffer; for a mesh, initialize has
  // not bound one. Non-negative int values have the same bits as the GL_UNSIGNED_INT that render()
  // reads.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mEbo);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indices.size() * sizeof(int)),
               indices.data(), GL_STATIC_DRAW);
  glBindVertexArray(0);
}

void Renderable::setLocalScale(float sx, float sy, float sz) const {
  float m[16];
  identity(m);
  m[0] = sx;
  m[5] = sy;
  m[10] = sz;
  mShader.use();
  mShader.setMat4("scale", m);
}

void Renderable::setLocalPosition(float x, float y, float z) const {
  float m[16];
  identity(m);
  // In column-major order the translation occupies elements 12 to 14.
  m[12] = x;
  m[13] = y;
  m[14] = z;
  mShader.use();
  mShader.setMat4("locPos", m);
}

// The matrix is computed once from the values passed in, so a later change to the calibration
// needs another call.
void Renderable::setPerspective(const QUORVIX::CameraCalibration& calibration) {
  float m[16];
  perspectiveMatrix(calibration, m);
  mShader.use();
  mShader.setMat4("perspective", m);
}

void Renderable::render(const QUORVIX::ObjectTrackResult& result) const {
  if (result.status == 0) return;
  mShader.use();
  glBindVertexArray(mVao);
  float m[16];
  // Turns the row-major rotation into GL's column-major layout: rotation[0][2] goes to m[8] and
  // translation[0] to m[12]. The bottom row becomes 0, 0, 0, 1.
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col)
      m[col * 4 + row] = static_cast<float>(result.rotation[row][col]);
    m[12 + row] = static_cast<float>(result.translation[row]);
    m[row * 4 + 3] = 0.0f;
  }
  m[15] = 1.0f;
  mShader.setMat4("transform", m);
  switch (mType) {
    case POINTS:
      glDrawArrays(GL_POINTS, 0, mElementCount);
      break;
    case AXES:
      glDrawElements(GL_LINES, mElementCount, GL_UNSIGNED_INT, nullptr);
      break;
    case MESH:
    case QUAD:
      glDrawElements(GL_TRIANGLES, mElementCount, GL_UNSIGNED_INT, nullptr);
      break;
    case NONE:
      break;
  }
  glBindVertexArray(0);
}
