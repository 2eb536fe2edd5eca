#pragma once
// The triangle mesh of a CAD target, imported from its model file by the
// constructor (Assimp: triangulated, identical vertices joined, sorted by
// primitive type). Points and lines are left out with their vertices: every
// face has three corners, `indices` three per face. Positions are in model
// units times `scale`; normals, colours and texture coordinates (u, 1 - v)
// are copied as imported, zeros where the mesh has none. One part per
// imported mesh of triangles, with the path of the diffuse texture of its
// material in `textureFolder` (the model file's folder when empty). No
// texture file is opened here: tracking draws none, and a texture can be
// large (16384 x 16384 is 805 MB of pixels) or a path that never answers
// (a FIFO). Whoever draws the colours reads them (loadPartTexture).
// With `computeFaceAdjacency`, `adjacentFaces` holds the pairs of faces that
// share an edge (see findAdjacentFaces), i ascending, then j ascending.
// A failed import logs the importer's message, keeps it in `importError`
// and leaves the defaults:
// `loaded` false, empty arrays, bounds at (FLT_MAX, -FLT_MAX),
// `maxDistanceToCentroid` 1. Allocation errors propagate.
// Built once, then only read; several threads may read one model.

#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Image/Image.h"

namespace ZEBVision {

class MeshModel {
 public:
  // Uploaded unchanged as the renderer's interleaved vertex buffer: 64 bytes,
  // position at 0, normal at 12, colour at 32, texture coordinates at 48.
  struct Vertex {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
    float padding0[2] = {0.0f, 0.0f};
    alignas(16) Eigen::Vector4f color = Eigen::Vector4f::Zero();
    Eigen::Vector2f texCoord = Eigen::Vector2f::Zero();
    float padding1[2] = {0.0f, 0.0f};
  };
  struct Face {
    std::vector<std::uint32_t> vertexIds;
    // Unit normal of the first three corners; zero for a degenerate face (and
    // for one of fewer than three corners, which only callers build).
    Eigen::Vector3f normal = Eigen::Vector3f::Zero();
  };
  struct MeshPart {
    std::uint32_t firstIndex = 0;
    std::uint32_t indexCount = 0;
    RGBImage texture;                   // empty unless a caller sets it; see loadPartTexture
    std::filesystem::path texturePath;  // empty when the material has none
  };

  MeshModel(const std::filesystem::path& modelPath, const std::filesystem::path& textureFolder,
            bool computeFaceAdjacency, float scale);

  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;
  std::vector<Face> faces;
  std::vector<std::pair<std::int64_t, std::int64_t>> adjacentFaces;
  std::vector<MeshPart> meshParts;
  float maxDistanceToCentroid = 1.0f;
  Eigen::Vector3f centroid = Eigen::Vector3f::Zero();
  bool hasColor = false;
  bool hasTexture = false;
  bool loaded = false;
  std::string importError;
  Eigen::Vector3f minBound = Eigen::Vector3f::Constant(FLT_MAX);
  Eigen::Vector3f maxBound = Eigen::Vector3f::Constant(-FLT_MAX);
};

// The colours of `part`: its texture when set, else the file at its texture
// path. Empty when it has neither, or the file is no regular file (a FIFO
// would block) or does not read.
RGBImage loadPartTexture(const MeshModel::MeshPart& part);

// The largest side of a model's box (metres) that a CAD target may have:
// beyond it, edge sampling and rendering work on absurd distances.
inline constexpr float kMaxModelExtent = 1000.0f;

// Why `mesh` (positions in metres) cannot be a CAD target's model: it did
// not import, has no triangles, has a coordinate that is not finite or a box
// side beyond kMaxModelExtent. Empty when it can.
std::string meshDefect(const MeshModel& mesh);

// The distance up to which two corner positions of `vertices` count as one:
// FLT_EPSILON, far below a model's detail and above the rounding of its
// file. A model under 1.2 mm (a wrong unit) gets kRelativeSharedTolerance
// of its box's largest side instead, lest all its corners run together;
// positions beyond about 75 km get what a grid of 2^40 cells allows there,
// still under a float step of theirs.
inline constexpr double kRelativeSharedTolerance = 1e-4;
float sharedPositionTolerance(const std::vector<MeshModel::Vertex>& vertices);

// The ids of face `second`, in its order, whose position lies within
// `tolerance` of some corner of face `first`.
std::vector<std::uint32_t> sharedCornerIds(const std::vector<MeshModel::Vertex>& vertices,
                                           const MeshModel::Face& first,
                                           const MeshModel::Face& second, float tolerance);

// The adjacent pairs (i, j), i < j, of `faces` over `vertices`, sorted.
// Corner positions within sharedPositionTolerance(vertices) of each other
// are one point (joined transitively; non-finite ones are no point), and
// each two points of a face are an edge of it. Faces on one edge:
// - two: they are a pair;
// - three or more (a non-manifold edge): each is paired with the next face
//   about the edge, in the order of the angle of its corners off the edge,
//   the last with the first; k pairs for k faces, not k (k - 1) / 2, and the
//   creases between neighbouring faces are kept.
// Then a pair is kept only if sharedCornerIds(faces[i], faces[j]) has at
// least two ids. On a mesh whose edges have at most two faces, and whose
// faces have no two corners at one point, these are exactly the pairs with
// at least two corners of j on corners of i. A face with fewer than two
// points (corners all at one position) has no neighbour. Time and memory
// grow with the number of corners, not with the faces around one point nor
// with corners crowding within the tolerance (only two crowds that come
// within about three tolerances of each other without touching are
// compared corner by corner).
std::vector<std::pair<std::int64_t, std::int64_t>> findAdjacentFaces(
    const std::vector<MeshModel::Vertex>& vertices, const std::vector<MeshModel::Face>& faces);

}  // namespace ZEBVision
