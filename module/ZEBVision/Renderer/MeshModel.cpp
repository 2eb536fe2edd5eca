#include "ZEBVision/Renderer/MeshModel.h"

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include "config/Logger.h"

namespace ZEBVision {

MeshModel::MeshModel(const std::filesystem::path& modelPath, const std::filesystem::path&,
                     bool, float scale) {
  Assimp::Importer importer;
  const aiScene* scene = importer.ReadFile(
      modelPath.string(), aiProcess_Triangulate | aiProcess_JoinIdenticalVertices);
  if (scene == nullptr || scene->mRootNode == nullptr) {
    logMessage(5, importer.GetErrorString());
    return;
  }
  for (unsigned m = 0; m < scene->mNumMeshes; ++m) {
    const aiMesh* mesh = scene->mMeshes[m];
    const auto base = static_cast<std::uint32_t>(vertices.size());
    for (unsigned v = 0; v < mesh->mNumVertices; ++v) {
      Vertex vertex;
      const aiVector3D& p = mesh->mVertices[v];
      vertex.position = Eigen::Vector3f(p.x, p.y, p.z) * scale;
      if (mesh->HasNormals())
        vertex.normal = Eigen::Vector3f(mesh->mNormals[v].x, mesh->mNormals[v].y,
                                        mesh->mNormals[v].z);
      minBound = minBound.cwiseMin(vertex.position);
      maxBound = maxBound.cwiseMax(vertex.position);
      vertices.push_back(vertex);
    }
    for (unsigned f = 0; f < mesh->mNumFaces; ++f)
      for (unsigned i = 0; i < mesh->mFaces[f].mNumIndices; ++i)
        indices.push_back(base + mesh->mFaces[f].mIndices[i]);
  }
  if (vertices.empty()) {
    maxDistanceToCentroid = 0.0f;
  } else {
    for (const Vertex& v : vertices) centroid += v.position;
    centroid /= static_cast<float>(vertices.size());
    maxDistanceToCentroid = 0.0f;
    for (const Vertex& v : vertices)
      maxDistanceToCentroid = std::max(maxDistanceToCentroid, (v.position - centroid).norm());
  }
  loaded = true;
}

}  // namespace ZEBVision
