#include "ZEBVision/Renderer/MeshModel.h"

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string_view>
#include <tuple>

#include <Eigen/Geometry>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/GridCell.h"
#include "config/FileSystem.h"
#include "config/Logger.h"

namespace ZEBVision {

static_assert(sizeof(MeshModel::Vertex) == 64, "the renderer uploads 64-byte vertices");
static_assert(offsetof(MeshModel::Vertex, normal) == 12);
static_assert(offsetof(MeshModel::Vertex, color) == 32);
static_assert(offsetof(MeshModel::Vertex, texCoord) == 48);

namespace {

constexpr unsigned kImportSteps = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                  aiProcess_Triangulate | aiProcess_SortByPType;
static_assert(kImportSteps == 0x800B);

// Why an OBJ file's `v` lines would not number its vertices as written, or
// why its material library cannot be read (a folder by that name).
// The importer makes a vertex of a line of 3 (x y z), 4 (x y z w) or 6
// (x y z r g b) values and passes over any other, so every later vertex
// takes the number of the one before it: faces then name a vertex beyond
// the last ("vertex index out of range") or, silently, the wrong one.
// Empty when every `v` line is sound or the file is no OBJ.
std::string objVertexDefect(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".obj" || !isRegularFile(path)) return {};
  std::ifstream in(path, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  std::size_t lineNumber = 0;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t first = ++lineNumber;
    // A line ending in a backslash goes on in the next one.
    std::string line;
    for (;;) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string_view piece(text.data() + at, end - at);
      at = end + 1;
      while (!piece.empty() && blank(piece.back())) piece.remove_suffix(1);
      if (piece.empty() || piece.back() != '\\' || at >= text.size()) {
        line += piece;
        break;
      }
      line += piece.substr(0, piece.size() - 1);
      line += ' ';
      ++lineNumber;
    }
    std::string_view rest(line);
    while (!rest.empty() && blank(rest.front())) rest.remove_prefix(1);
    // The importer takes a material library that is a folder for a file and
    // fails on it with a message that names neither.
    if (rest.rfind("mtllib", 0) == 0 && rest.size() > 6 && blank(rest[6])) {
      std::string_view name =
          rest.substr(7, rest.find('#') == std::string_view::npos ? std::string_view::npos
                                                                  : rest.find('#') - 7);
      while (!name.empty() && blank(name.front())) name.remove_prefix(1);
      while (!name.empty() && blank(name.back())) name.remove_suffix(1);
      const std::filesystem::path library = path.parent_path() / std::string(name);
      if (!name.empty() && isDirectory(library))
        return fmt::format("its material library {} (line {}) is a folder, not a file",
                           library.string(), first);
      continue;
    }
    if (rest.empty() || rest[0] != 'v' || (rest.size() > 1 && !blank(rest[1]))) continue;
    rest = rest.substr(0, rest.find('#'));
    int values = 0;
    for (std::size_t k = 1; k < rest.size(); ++k) values += !blank(rest[k]) && blank(rest[k - 1]);
    if (values == 3 || values == 4 || values == 6) continue;
    std::string shown(line.substr(line.find_first_not_of(" \t")));
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    return fmt::format(
        "line {} \"{}\" holds {} value{}: a vertex is 3 numbers (x y z), 4 (x y z w) or 6 "
        "(x y z r g b)",
        first, shown, values, values == 1 ? "" : "s");
  }
  return {};
}

bool samePosition(const Eigen::Vector3f& a, const Eigen::Vector3f& b, float tolerance) {
  return (a - b).norm() <= tolerance;
}

// Number of corners of `second` that lie on a corner of `first`, counting at
// most `enough`.
std::size_t countSharedCorners(const std::vector<MeshModel::Vertex>& vertices,
                               const MeshModel::Face& first, const MeshModel::Face& second,
                               float tolerance, std::size_t enough) {
  std::size_t count = 0;
  for (const std::uint32_t j : second.vertexIds) {
    for (const std::uint32_t i : first.vertexIds) {
      if (samePosition(vertices[i].position, vertices[j].position, tolerance)) {
        if (++count == enough) return count;
        break;
      }
    }
  }
  return count;
}

// The largest size of a cell, in tolerances, whose corners are within the
// tolerance of each other (under 1 / sqrt(3), with room for rounding).
constexpr double kCellsPerTolerance = 1.75;

bool cellLess(const GridCell& a, const GridCell& b) {
  return std::tie(a.x, a.y, a.z) < std::tie(b.x, b.y, b.z);
}

std::uint32_t findRoot(std::vector<std::uint32_t>& parent, std::uint32_t v) {
  while (parent[v] != v) v = parent[v] = parent[parent[v]];
  return v;
}

void unite(std::vector<std::uint32_t>& parent, std::uint32_t a, std::uint32_t b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// Distance from p to the box [lo, hi], computed as the distance of two
// positions is: never more than p's distance to a position in the box.
float boxDistance(const Eigen::Vector3f& p, const Eigen::Vector3f& lo, const Eigen::Vector3f& hi) {
  return (p - p.cwiseMax(lo).cwiseMin(hi)).norm();
}

constexpr std::uint32_t kNoClass = UINT32_MAX;

// Per vertex, the id of its position class: positions within `tolerance`
// of each other are joined (and so on, transitively); the id is the class's
// lowest vertex id, kNoClass for a position that is not finite.
// Positions are filed in cells so small that all positions of one cell are
// one point; positions within the tolerance lie at most two cells apart on
// each axis. So a crowd of positions costs a union per position, and two
// cells are compared position by position only while they are apart.
std::vector<std::uint32_t> positionClasses(const std::vector<MeshModel::Vertex>& vertices,
                                           float tolerance) {
  double side = static_cast<double>(tolerance) / kCellsPerTolerance;
  if (!(side > 0.0)) side = 1.0;  // tolerance 0: all positions are equal
  const auto index = [&](float coordinate) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(coordinate) / side));
  };
  struct Entry {
    GridCell cell;
    std::uint32_t vertex;
  };
  std::vector<Entry> entries;
  entries.reserve(vertices.size());
  for (std::size_t v = 0; v < vertices.size(); ++v) {
    const Eigen::Vector3f& p = vertices[v].position;
    if (p.allFinite())
      entries.push_back(
          {{index(p.x()), index(p.y()), index(p.z())}, static_cast<std::uint32_t>(v)});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return a.cell != b.cell ? cellLess(a.cell, b.cell) : a.vertex < b.vertex;
  });

  std::vector<std::uint32_t> parent(vertices.size());
  std::iota(parent.begin(), parent.end(), 0u);
  struct Cell {
    GridCell at;
    std::size_t begin, end;  // its run of entries
    Eigen::Vector3f lo, hi;  // box of its positions
  };
  std::vector<Cell> cells;
  for (std::size_t e = 0; e < entries.size(); ++e) {
    const Eigen::Vector3f& p = vertices[entries[e].vertex].position;
    if (cells.empty() || cells.back().at != entries[e].cell) {
      cells.push_back({entries[e].cell, e, e + 1, p, p});
      continue;
    }
    Cell& cell = cells.back();
    cell.end = e + 1;
    cell.lo = cell.lo.cwiseMin(p);
    cell.hi = cell.hi.cwiseMax(p);
    unite(parent, entries[cell.begin].vertex, entries[e].vertex);
  }

  // Two cells of different classes: the positions of each near the other's
  // box, compared until one pair is within the tolerance.
  std::vector<std::uint32_t> nearA, nearB;
  const auto join = [&](const Cell& a, const Cell& b) {
    const std::uint32_t firstA = entries[a.begin].vertex, firstB = entries[b.begin].vertex;
    if (findRoot(parent, firstA) == findRoot(parent, firstB)) return;
    const auto near = [&](const Cell& cell, const Cell& other, std::vector<std::uint32_t>& out) {
      out.clear();
      for (std::size_t e = cell.begin; e < cell.end; ++e)
        if (boxDistance(vertices[entries[e].vertex].position, other.lo, other.hi) <= tolerance)
          out.push_back(entries[e].vertex);
    };
    near(a, b, nearA);
    if (nearA.empty()) return;
    near(b, a, nearB);
    for (const std::uint32_t i : nearA)
      for (const std::uint32_t j : nearB)
        if (samePosition(vertices[i].position, vertices[j].position, tolerance))
          return unite(parent, i, j);
  };
  // Each pair of cells up to two apart once: the neighbours after a cell in
  // (x, y, z) order lie in 13 rows of up to five cells. A row's first cell
  // only moves forward as the cells are visited in order.
  struct Row {
    int dx, dy, dzFirst;
  };
  std::vector<Row> rows = {{0, 0, 1}};
  for (int dy = 1; dy <= 2; ++dy) rows.push_back({0, dy, -2});
  for (int dx = 1; dx <= 2; ++dx)
    for (int dy = -2; dy <= 2; ++dy) rows.push_back({dx, dy, -2});
  for (const Row& row : rows) {
    std::size_t next = 0;
    for (const Cell& cell : cells) {
      const GridCell first{cell.at.x + row.dx, cell.at.y + row.dy, cell.at.z + row.dzFirst};
      while (next < cells.size() && cellLess(cells[next].at, first)) ++next;
      for (std::size_t n = next; n < cells.size() && cells[n].at.x == first.x &&
                                 cells[n].at.y == first.y && cells[n].at.z <= cell.at.z + 2;
           ++n)
        join(cell, cells[n]);
    }
  }

  std::vector<std::uint32_t> classes(vertices.size(), kNoClass);
  for (const Entry& e : entries) classes[e.vertex] = findRoot(parent, e.vertex);
  return classes;
}

// `group` (at least three faces on the edge from position a to b) ordered by
// the angle about the edge of each face's part off it: the mean of its
// corners of neither class. A face with none sorts at angle 0.
void sortAroundEdge(const std::vector<MeshModel::Vertex>& vertices,
                    const std::vector<MeshModel::Face>& faces,
                    const std::vector<std::uint32_t>& classes, std::uint32_t a, std::uint32_t b,
                    std::vector<std::uint32_t>& group) {
  const Eigen::Vector3d origin = vertices[a].position.cast<double>();
  const Eigen::Vector3d axis = (vertices[b].position.cast<double>() - origin).normalized();
  const Eigen::Vector3d u = axis.unitOrthogonal(), v = axis.cross(u);
  std::vector<std::pair<double, std::uint32_t>> angles;
  angles.reserve(group.size());
  for (const std::uint32_t f : group) {
    Eigen::Vector3d wing = Eigen::Vector3d::Zero();
    int count = 0;
    for (const std::uint32_t id : faces[f].vertexIds) {
      const std::uint32_t c = classes[id];
      if (c == kNoClass || c == a || c == b) continue;
      wing += vertices[id].position.cast<double>() - origin;
      ++count;
    }
    const double angle = count > 0 ? std::atan2(wing.dot(v), wing.dot(u)) : 0.0;
    angles.emplace_back(angle, f);
  }
  std::sort(angles.begin(), angles.end());
  for (std::size_t k = 0; k < group.size(); ++k) group[k] = angles[k].second;
}

}  // namespace

float sharedPositionTolerance(const std::vector<MeshModel::Vertex>& vertices) {
  Eigen::Vector3f lo = Eigen::Vector3f::Constant(FLT_MAX), hi = -lo;
  float largest = 0.0f;
  for (const MeshModel::Vertex& v : vertices) {
    if (!v.position.allFinite()) continue;
    lo = lo.cwiseMin(v.position);
    hi = hi.cwiseMax(v.position);
    largest = std::max(largest, v.position.cwiseAbs().maxCoeff());
  }
  if (lo.x() > hi.x()) return FLT_EPSILON;
  const double extent = (hi.cast<double>() - lo.cast<double>()).maxCoeff();
  const double tolerance = std::min(double{FLT_EPSILON}, kRelativeSharedTolerance * extent);
  // Cell numbers stay within +-2^40 (see positionClasses).
  return static_cast<float>(
      std::max({tolerance, kCellsPerTolerance * 0x1p-40 * largest, double{FLT_TRUE_MIN}}));
}

std::vector<std::uint32_t> sharedCornerIds(const std::vector<MeshModel::Vertex>& vertices,
                                           const MeshModel::Face& first,
                                           const MeshModel::Face& second, float tolerance) {
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t j : second.vertexIds) {
    for (const std::uint32_t i : first.vertexIds) {
      if (samePosition(vertices[i].position, vertices[j].position, tolerance)) {
        ids.push_back(j);
        break;
      }
    }
  }
  return ids;
}

std::vector<std::pair<std::int64_t, std::int64_t>> findAdjacentFaces(
    const std::vector<MeshModel::Vertex>& vertices, const std::vector<MeshModel::Face>& faces) {
  const float tolerance = sharedPositionTolerance(vertices);
  const std::vector<std::uint32_t> classes = positionClasses(vertices, tolerance);

  // Every face filed under each pair of its corners' classes, found again
  // by sorting: memory and time grow with the corners, not with the faces
  // around one of them.
  struct EdgeEntry {
    std::uint64_t key;  // lower class << 32 | higher class
    std::uint32_t face;
  };
  std::vector<EdgeEntry> edges;
  edges.reserve(faces.size() * 3);
  std::vector<std::uint32_t> corners;
  for (std::size_t f = 0; f < faces.size(); ++f) {
    corners.clear();
    for (const std::uint32_t id : faces[f].vertexIds)
      if (classes[id] != kNoClass &&
          std::find(corners.begin(), corners.end(), classes[id]) == corners.end())
        corners.push_back(classes[id]);
    for (std::size_t a = 0; a < corners.size(); ++a)
      for (std::size_t b = a + 1; b < corners.size(); ++b)
        edges.push_back({std::uint64_t{std::min(corners[a], corners[b])} << 32 |
                             std::max(corners[a], corners[b]),
                         static_cast<std::uint32_t>(f)});
  }
  std::sort(edges.begin(), edges.end(), [](const EdgeEntry& x, const EdgeEntry& y) {
    return std::tie(x.key, x.face) < std::tie(y.key, y.face);
  });

  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  const auto add = [&](std::uint32_t f, std::uint32_t g) {
    pairs.emplace_back(std::min(f, g), std::max(f, g));
  };
  std::vector<std::uint32_t> group;
  for (std::size_t first = 0; first < edges.size();) {
    std::size_t last = first + 1;
    while (last < edges.size() && edges[last].key == edges[first].key) ++last;
    if (last - first == 2) {
      add(edges[first].face, edges[first + 1].face);
    } else if (last - first > 2) {
      group.clear();
      for (std::size_t e = first; e < last; ++e) group.push_back(edges[e].face);
      const auto a = static_cast<std::uint32_t>(edges[first].key >> 32);
      const auto b = static_cast<std::uint32_t>(edges[first].key);
      sortAroundEdge(vertices, faces, classes, a, b, group);
      for (std::size_t k = 0; k < group.size(); ++k) add(group[k], group[(k + 1) % group.size()]);
    }
    first = last;
  }
  edges = {};
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  // Classes join positions transitively; a pair keeps to the tolerance.
  std::erase_if(pairs, [&](const std::pair<std::int64_t, std::int64_t>& p) {
    return countSharedCorners(vertices, faces[static_cast<std::size_t>(p.first)],
                              faces[static_cast<std::size_t>(p.second)], tolerance, 2) < 2;
  });
  pairs.shrink_to_fit();
  return pairs;
}

MeshModel::MeshModel(const std::filesystem::path& modelPath,
                     const std::filesystem::path& textureFolder, bool computeFaceAdjacency,
                     float scale) {
  if (std::string defect = objVertexDefect(modelPath); !defect.empty()) {
    importError = std::move(defect);
    logMessage(5, importError);
    return;
  }
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(modelPath.string(), kImportSteps);
  if (scene == nullptr) {
    importError = importer.GetErrorString();
    logMessage(5, importError);
    return;
  }
  loaded = true;
  const std::filesystem::path folder =
      textureFolder.empty() ? modelPath.parent_path() : textureFolder;

  std::vector<std::filesystem::path> materialTextures(scene->mNumMaterials);
  for (unsigned m = 0; m < scene->mNumMaterials; ++m) {
    const aiMaterial* material = scene->mMaterials[m];
    if (aiGetMaterialTextureCount(material, aiTextureType_DIFFUSE) == 0) continue;
    hasTexture = true;
    aiString file;
    if (aiGetMaterialTexture(material, aiTextureType_DIFFUSE, 0, &file) != AI_SUCCESS) continue;
    materialTextures[m] = folder / file.C_Str();
  }

  // Triangles only: the renderer and the exported model draw triangles, and
  // a point or a line has no side to see an edge between. Sorting by
  // primitive type left the points and lines in meshes of their own; those
  // are passed over with their vertices.
  std::vector<const aiMesh*> drawn;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m)
    if (std::any_of(scene->mMeshes[m]->mFaces,
                    scene->mMeshes[m]->mFaces + scene->mMeshes[m]->mNumFaces,
                    [](const aiFace& f) { return f.mNumIndices == 3; }))
      drawn.push_back(scene->mMeshes[m]);

  std::size_t faceCount = 0, vertexCount = 0;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (const aiMesh* mesh : drawn) {
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) faceCount += mesh->mFaces[f].mNumIndices == 3;
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      ++vertexCount;
      const aiVector3D& p = mesh->mVertices[v];
      const Eigen::Vector3f scaled = Eigen::Vector3f(p.x, p.y, p.z) * scale;
      mean += (scaled.cast<double>() - mean) / static_cast<double>(vertexCount);
    }
    if (mesh->mNumVertices > 0 && mesh->HasVertexColors(0)) hasColor = true;
  }
  centroid = vertexCount > 0 ? Eigen::Vector3f(mean.cast<float>()) : Eigen::Vector3f::Zero();

  indices.resize(3 * faceCount);
  vertices.resize(vertexCount);
  faces.resize(faceCount);
  meshParts.resize(drawn.size());
  maxDistanceToCentroid = 0.0f;

  std::size_t vertexOffset = 0, indexOffset = 0, faceOffset = 0;
  for (std::size_t m = 0; m < drawn.size(); ++m) {
    const aiMesh* mesh = drawn[m];
    MeshPart& part = meshParts[m];
    part.firstIndex = static_cast<std::uint32_t>(indexOffset);
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      Vertex& vertex = vertices[vertexOffset + v];
      const aiVector3D& p = mesh->mVertices[v];
      vertex.position = Eigen::Vector3f(p.x, p.y, p.z) * scale;
      if (mesh->HasTextureCoords(0))
        vertex.texCoord = {mesh->mTextureCoords[0][v].x, 1.0f - mesh->mTextureCoords[0][v].y};
      if (mesh->HasNormals())
        vertex.normal = {mesh->mNormals[v].x, mesh->mNormals[v].y, mesh->mNormals[v].z};
      if (mesh->HasVertexColors(0)) {
        const aiColor4D& c = mesh->mColors[0][v];
        vertex.color = {c.r, c.g, c.b, c.a};
      }
      const float d = (vertex.position - centroid).norm();
      if (d > maxDistanceToCentroid) maxDistanceToCentroid = d;
      for (int axis = 0; axis < 3; ++axis) {
        if (vertex.position[axis] < minBound[axis]) minBound[axis] = vertex.position[axis];
        if (vertex.position[axis] > maxBound[axis]) maxBound[axis] = vertex.position[axis];
      }
    }
    std::size_t partIndices = 0;
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& source = mesh->mFaces[f];
      if (source.mNumIndices != 3) continue;
      Face& face = faces[faceOffset++];
      face.vertexIds.resize(3);
      for (unsigned k = 0; k < 3; ++k) {
        const auto id = static_cast<std::uint32_t>(vertexOffset + source.mIndices[k]);
        face.vertexIds[k] = id;
        indices[indexOffset + partIndices + k] = id;
      }
      partIndices += 3;
      const Eigen::Vector3f& p0 = vertices[face.vertexIds[0]].position;
      const Eigen::Vector3f n = (vertices[face.vertexIds[1]].position - p0)
                                    .cross(vertices[face.vertexIds[2]].position - p0);
      if (n.squaredNorm() > 0.0f) face.normal = n / n.norm();
    }
    part.indexCount = static_cast<std::uint32_t>(partIndices);
    if (mesh->mMaterialIndex < materialTextures.size())
      part.texturePath = materialTextures[mesh->mMaterialIndex];
    vertexOffset += mesh->mNumVertices;
    indexOffset += partIndices;
  }

  threadLogger("ZEBVision")
      ->debug("Model centroid: {}, max dist to center: {}", centroid, maxDistanceToCentroid);

  if (computeFaceAdjacency) adjacentFaces = findAdjacentFaces(vertices, faces);
}

RGBImage loadPartTexture(const MeshModel::MeshPart& part) {
  if (!part.texture.empty()) return part.texture;
  if (part.texturePath.empty() || !isRegularFile(part.texturePath)) return {};
  return loadRGBImage(part.texturePath.string(), false);
}

std::string meshDefect(const MeshModel& mesh) {
  if (!mesh.loaded) return fmt::format("does not import ({})", mesh.importError);
  if (mesh.faces.empty() || mesh.indices.empty())
    return "has no triangles (points and lines are not drawn)";
  for (const MeshModel::Vertex& v : mesh.vertices)
    if (!v.position.allFinite()) return "has a vertex position that is not a finite number";
  const Eigen::Vector3f extent = mesh.maxBound - mesh.minBound;
  if (!extent.allFinite() || extent.maxCoeff() > kMaxModelExtent)
    return fmt::format("spans {} x {} x {} m, more than {} m", extent.x(), extent.y(), extent.z(),
                       kMaxModelExtent);
  return {};
}

}  // namespace ZEBVision
