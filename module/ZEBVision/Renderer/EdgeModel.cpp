#include "ZEBVision/Renderer/EdgeModel.h"

#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/Logger.h"

namespace ZEBVision {
namespace {

// Smallest encodings: a 3 x 1 float block, and a face pair without samples.
constexpr std::uint64_t kBlockBytes = 4 + 4 + 3 * 4;
constexpr std::uint64_t kFacePairBytes = 4 * kBlockBytes + 8;

}  // namespace

std::shared_ptr<EdgeModel> EdgeModel::load(const std::filesystem::path& path) {
  if (!isRegularFile(path)) {
    log(5, "Failed to find file {}.", path);
    return nullptr;
  }
  auto model = std::make_shared<EdgeModel>();
  BinaryFileReader in(path);
  model->facePairs.resize(in.readCount(kFacePairBytes, "face pairs"));
  for (SampledFacePair& pair : model->facePairs) {
    in.readBlock(pair.normalA, "normal A");
    in.readBlock(pair.normalB, "normal B");
    in.readBlock(pair.edge.pointA, "edge point A");
    in.readBlock(pair.edge.pointB, "edge point B");
    pair.samplePoints.resize(in.readCount(kBlockBytes, "sample points"));
    for (Eigen::Vector3f& point : pair.samplePoints) in.readBlock(point, "sample point");
  }
  model->numSharpEdges = in.read<std::int32_t>();
  model->numConsideredEdges = in.read<std::int32_t>();
  model->sampleSpacing = in.read<float>();
  model->sharpEdgeAngle = in.read<float>();
  model->consideredEdgeAngle = in.read<float>();
  model->maxSharpSamples = in.read<std::int32_t>();
  return model;
}

bool EdgeModel::save(const std::filesystem::path& path) const {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && !isDirectory(folder) && !createDirectories(folder)) {
    log(5, "Failed to create directory {}.", path);
    return false;
  }
  BinaryFileWriter out(path);
  out.writeCount(facePairs.size());
  for (const SampledFacePair& pair : facePairs) {
    out.writeBlock(pair.normalA);
    out.writeBlock(pair.normalB);
    out.writeBlock(pair.edge.pointA);
    out.writeBlock(pair.edge.pointB);
    out.writeCount(pair.samplePoints.size());
    for (const Eigen::Vector3f& point : pair.samplePoints) out.writeBlock(point);
  }
  out.write(numSharpEdges);
  out.write(numConsideredEdges);
  out.write(sampleSpacing);
  out.write(sharpEdgeAngle);
  out.write(consideredEdgeAngle);
  out.write(maxSharpSamples);
  out.close();
  return true;
}

}  // namespace ZEBVision
