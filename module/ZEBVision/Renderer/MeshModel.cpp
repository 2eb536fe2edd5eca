#include "ZEBVision/Renderer/MeshModel.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <unordered_map>

#include <Eigen/Geometry>
#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/GridCell.h"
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

bool samePosition(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  return (a - b).norm() <= kSharedPositionTolerance;
}

// Number of corners of `second` that lie on a corner of `first`, counting at
// most `enough`.
std::size_t countSharedCorners(const std::vector<MeshModel::Vertex>& vertices,
                               const MeshModel::Face& first, const MeshModel::Face& second,
                               std::size_t enough) {
  std::size_t count = 0;
  for (const std::uint32_t j : second.vertexIds) {
    for (const std::uint32_t i : first.vertexIds) {
      if (samePosition(vertices[i].position, vertices[j].position)) {
        if (++count == enough) return count;
        break;
      }
    }
  }
  return count;
}

// Grid of cells at least twice the tolerance wide, so that a corner and
// every position within the tolerance of it fall into the cell ranges that
// the corner is filed under.
class CornerGrid {
 public:
  explicit CornerGrid(const std::vector<MeshModel::Vertex>& vertices) {
    double largest = 0.0;
    for (const MeshModel::Vertex& v : vertices)
      if (v.position.allFinite())
        largest = std::max(largest, static_cast<double>(v.position.cwiseAbs().maxCoeff()));
    // Cell indices stay within +-2^40, far from int64 overflow.
    mCell = std::max(2.0 * kSharedPositionTolerance, largest * 0x1p-40);
  }

  std::int64_t index(double coordinate) const {
    return static_cast<std::int64_t>(std::floor(coordinate / mCell));
  }
  GridCell home(const Eigen::Vector3f& p) const {
    return {index(p.x()), index(p.y()), index(p.z())};
  }

  // Every cell that the tolerance ball around p touches (1 to 8).
  template <typename Visit>
  void forEachCellNear(const Eigen::Vector3f& p, Visit&& visit) const {
    const double t = kSharedPositionTolerance;
    const std::int64_t x0 = index(p.x() - t), x1 = index(p.x() + t);
    const std::int64_t y0 = index(p.y() - t), y1 = index(p.y() + t);
    const std::int64_t z0 = index(p.z() - t), z1 = index(p.z() + t);
    for (std::int64_t x = x0; x <= x1; ++x)
      for (std::int64_t y = y0; y <= y1; ++y)
        for (std::int64_t z = z0; z <= z1; ++z) visit(GridCell{x, y, z});
  }

 private:
  double mCell = 1.0;
};

}  // namespace

std::vector<std::uint32_t> sharedCornerIds(const std::vector<MeshModel::Vertex>& vertices,
                                           const MeshModel::Face& first,
                                           const MeshModel::Face& second) {
  std::vector<std::uint32_t> ids;
  for (const std::uint32_t j : second.vertexIds) {
    for (const std::uint32_t i : first.vertexIds) {
      if (samePosition(vertices[i].position, vertices[j].position)) {
        ids.push_back(j);
        break;
      }
    }
  }
  return ids;
}

std::vector<std::pair<std::int64_t, std::int64_t>> findAdjacentFaces(
    const std::vector<MeshModel::Vertex>& vertices, const std::vector<MeshModel::Face>& faces) {
  const CornerGrid grid(vertices);
  // Each face filed under every cell its corners' tolerance balls touch; a
  // corner of another face within the tolerance lies in one of them.
  std::unordered_map<GridCell, std::vector<std::uint32_t>, GridCellHash> cells;
  cells.reserve(faces.size() * 2);
  for (std::size_t f = 0; f < faces.size(); ++f) {
    for (const std::uint32_t id : faces[f].vertexIds) {
      const Eigen::Vector3f& p = vertices[id].position;
      if (!p.allFinite()) continue;  // its distance to anything is NaN or infinite
      grid.forEachCellNear(p, [&](const GridCell& key) {
        std::vector<std::uint32_t>& list = cells[key];
        if (list.empty() || list.back() != f) list.push_back(static_cast<std::uint32_t>(f));
      });
    }
  }

  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  pairs.reserve(faces.size());
  std::vector<std::uint32_t> candidates;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    candidates.clear();
    for (const std::uint32_t id : faces[i].vertexIds) {
      const Eigen::Vector3f& p = vertices[id].position;
      if (!p.allFinite()) continue;
      const auto found = cells.find(grid.home(p));
      if (found == cells.end()) continue;
      // Lists are ascending: only the faces after i are candidates.
      const auto& list = found->second;
      candidates.insert(candidates.end(), std::upper_bound(list.begin(), list.end(), i),
                        list.end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    for (const std::uint32_t j : candidates)
      if (countSharedCorners(vertices, faces[i], faces[j], 2) >= 2)
        pairs.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
  }
  pairs.shrink_to_fit();
  return pairs;
}

MeshModel::MeshModel(const std::filesystem::path& modelPath,
                     const std::filesystem::path& textureFolder, bool computeFaceAdjacency,
                     float scale) {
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

  std::vector<RGBImage> materialTextures(scene->mNumMaterials);
  for (unsigned m = 0; m < scene->mNumMaterials; ++m) {
    const aiMaterial* material = scene->mMaterials[m];
    if (aiGetMaterialTextureCount(material, aiTextureType_DIFFUSE) == 0) continue;
    hasTexture = true;
    aiString file;
    if (aiGetMaterialTexture(material, aiTextureType_DIFFUSE, 0, &file) != AI_SUCCESS) continue;
    materialTextures[m] = loadRGBImage((folder / file.C_Str()).string(), false);
  }

  std::size_t faceCount = 0, indexCount = 0, vertexCount = 0;
  Eigen::Vector3d mean = Eigen::Vector3d::Zero();
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    faceCount += mesh->mNumFaces;
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) indexCount += mesh->mFaces[f].mNumIndices;
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      ++vertexCount;
      const aiVector3D& p = mesh->mVertices[v];
      const Eigen::Vector3f scaled = Eigen::Vector3f(p.x, p.y, p.z) * scale;
      mean += (scaled.cast<double>() - mean) / static_cast<double>(vertexCount);
    }
    if (mesh->mNumVertices > 0 && mesh->HasVertexColors(0)) hasColor = true;
  }
  centroid = vertexCount > 0 ? Eigen::Vector3f(mean.cast<float>()) : Eigen::Vector3f::Zero();

  indices.resize(indexCount);
  vertices.resize(vertexCount);
  faces.resize(faceCount);
  meshParts.resize(scene->mNumMeshes);
  maxDistanceToCentroid = 0.0f;

  std::size_t vertexOffset = 0, indexOffset = 0, faceOffset = 0;
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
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
      Face& face = faces[faceOffset + f];
      face.vertexIds.resize(source.mNumIndices);
      for (unsigned k = 0; k < source.mNumIndices; ++k) {
        const auto id = static_cast<std::uint32_t>(vertexOffset + source.mIndices[k]);
        face.vertexIds[k] = id;
        indices[indexOffset + partIndices + k] = id;
      }
      partIndices += source.mNumIndices;
      if (face.vertexIds.size() >= 3) {
        const Eigen::Vector3f& p0 = vertices[face.vertexIds[0]].position;
        const Eigen::Vector3f n = (vertices[face.vertexIds[1]].position - p0)
                                      .cross(vertices[face.vertexIds[2]].position - p0);
        if (n.squaredNorm() > 0.0f) face.normal = n / n.norm();
      }
    }
    part.indexCount = static_cast<std::uint32_t>(partIndices);
    if (mesh->mMaterialIndex < materialTextures.size())
      part.texture = materialTextures[mesh->mMaterialIndex];
    vertexOffset += mesh->mNumVertices;
    indexOffset += partIndices;
    faceOffset += mesh->mNumFaces;
  }

  threadLogger("ZEBVision")
      ->debug("Model centroid: {}, max dist to center: {}", centroid, maxDistanceToCentroid);

  if (computeFaceAdjacency) adjacentFaces = findAdjacentFaces(vertices, faces);
}

std::string meshDefect(const MeshModel& mesh) {
  if (!mesh.loaded) return fmt::format("does not import ({})", mesh.importError);
  if (mesh.faces.empty() || mesh.indices.empty()) return "has no faces";
  for (const MeshModel::Vertex& v : mesh.vertices)
    if (!v.position.allFinite()) return "has a vertex position that is not a finite number";
  const Eigen::Vector3f extent = mesh.maxBound - mesh.minBound;
  if (!extent.allFinite() || extent.maxCoeff() > kMaxModelExtent)
    return fmt::format("spans {} x {} x {} m, more than {} m", extent.x(), extent.y(), extent.z(),
                       kMaxModelExtent);
  return {};
}

}  // namespace ZEBVision
