#pragma once
// One GL program and one drawable of the viewer window.
//
// Both need a current GL context when they are made and when they are
// destroyed; the viewer has one context on its main thread.

#include <cstdint>
#include <string>
#include <vector>

#include "Records.h"

// A linked vertex + fragment program. Compile and link errors are printed
// and otherwise ignored: drawing goes on with the broken program.
class Shader {
 public:
  Shader(const char* vertexText, const char* fragmentText);
  ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  unsigned id() const { return mProgram; }
  void use() const;
  void setMat4(const char* name, const float* columnMajor) const;
  void setInt(const char* name, int value) const;

  static void checkCompileErrors(unsigned id, const std::string& type);

 private:
  unsigned mProgram = 0;
};

// A target's axes, box, CAD mesh or map points, drawn with the target's pose
// through perspective * transform * locPos * scale. Vertices are 7 floats:
// position, then colour (r, g, b, a).
class Renderable {
 public:
  enum RenderType : std::int32_t { POINTS = 0, MESH = 1, QUAD = 2, AXES = 3, NONE = 4 };

  Renderable();
  ~Renderable();
  Renderable(const Renderable&) = delete;
  Renderable& operator=(const Renderable&) = delete;

  // Creates the GL objects and, for QUAD and AXES, uploads the fixed geometry.
  // False, and nothing changes, when already initialised.
  bool initialize(const RenderType& type);
  // Without useVertexColours every vertex gets the default body colour.
  void setVertices(const std::vector<QUORVIX::Vertex<double>>& vertices, bool useVertexColours);
  // Opaque red for POINTS, else the default body colour.
  void setVertices(const std::vector<QUORVIX::Vec3<double>>& points);
  void setIndices(const std::vector<int>& indices);
  void setLocalScale(float sx, float sy, float sz) const;
  void setLocalPosition(float x, float y, float z) const;
  // Projection of camera-frame points (x right, y up, looking along -z) to
  // the window, rows counted from the top like image rows.
  void setPerspective(const QUORVIX::CameraCalibration& calibration);
  // Draws nothing for an untracked result (status 0).
  void render(const QUORVIX::ObjectTrackResult& result) const;

  RenderType type() const { return mType; }
  int elementCount() const { return mElementCount; }

 private:
  void uploadVertices(const std::vector<float>& packed);
  void setVertexFormat() const;

  const char* mVertexText;
  const char* mFragmentText;
  RenderType mType = NONE;
  Shader mShader;
  unsigned mVbo = 0;
  unsigned mVao = 0;
  unsigned mEbo = 0;
  std::int32_t mElementCount = 0;
  bool mInitialized = false;
};

// The perspective matrix of setPerspective, column-major (for tests).
void perspectiveMatrix(const QUORVIX::CameraCalibration& calibration, float out[16]);
