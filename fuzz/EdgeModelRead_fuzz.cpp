// Edge-model file reader on arbitrary bytes: it must refuse them with
// cereal::Exception or read them, without crashing, leaking, reading out of
// bounds or allocating for counts the file cannot hold. A model it reads
// must answer silhouette queries, go through the checks against a mesh's
// box and write back to the same bytes. Its counts agree with the file's
// end: the file cut by a byte is refused, and bytes after the data are
// only read where they cannot be a record a count left out (settings not
// of the shape of a 3 x 1 block), with one note. A model the checks accept
// holds only numbers in their kind's range: finite values, counts and a
// sample limit not below 0, a positive spacing, angles of 0 to 180 degrees,
// unit (or zero) normals, edge ends in the box and sampled edges of some
// length; and its counts name pairs that hold samples to follow.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <cereal/details/helpers.hpp>

#include "ZEBVision/Renderer/EdgeModel.h"
#include "config/BinaryFiles.h"
#include "fuzz/FuzzFolder.h"
#include "tests/support/FileBytes.h"

namespace {

constexpr char kEdgeFuzz[] = "zeb_edge_fuzz_";
const std::filesystem::path& folder() { return zebfuzz::processFolder<kEdgeFuzz>(); }

bool inRange(const ZEBVision::EdgeModel& model, const Eigen::Vector3f& low,
             const Eigen::Vector3f& high) {
  if (model.facePairs.empty() || model.numSharpEdges < 0 || model.numConsideredEdges < 0 ||
      !(model.sampleSpacing > 0.0f) || !std::isfinite(model.sampleSpacing) ||
      !(model.sharpEdgeAngle >= 0.0f && model.sharpEdgeAngle <= 180.0f) ||
      !(model.consideredEdgeAngle >= 0.0f && model.consideredEdgeAngle <= 180.0f) ||
      model.maxSharpSamples < 0)
    return false;
  const float slack = 0.011f * (high - low).norm();
  const auto inBox = [&](const Eigen::Vector3f& p) {
    return p.allFinite() && (p.array() >= low.array() - slack).all() &&
           (p.array() <= high.array() + slack).all();
  };
  for (const ZEBVision::EdgeModel::SampledFacePair& pair : model.facePairs) {
    for (const Eigen::Vector3f& n : {pair.normalA, pair.normalB})
      if (!n.allFinite() || (n.norm() != 0.0f && std::abs(n.norm() - 1.0f) > 0.011f)) return false;
    if (!inBox(pair.edge.pointA) || !inBox(pair.edge.pointB)) return false;
    if (!pair.samplePoints.empty() && pair.edge.pointA == pair.edge.pointB) return false;
    for (const Eigen::Vector3f& p : pair.samplePoints)
      if (!p.allFinite()) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const quiet = std::freopen("/dev/null", "w", stdout);  // the vision log
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  zebtest::writeAll(folder() / "in.dat", input);
  std::shared_ptr<ZEBVision::EdgeModel> model;
  ZEBVision::ReadNotes notes;
  try {
    model = ZEBVision::EdgeModel::load(folder() / "in.dat");
  } catch (const cereal::Exception&) {
    return 0;
  }
  if (!model) __builtin_trap();  // a regular file: read or refused, never "missing"
  const ZEBVision::SE3<float> pose{Eigen::Quaternionf(0.9f, 0.1f, -0.3f, 0.2f).normalized(),
                                   Eigen::Vector3f(0.1f, 0.0f, 2.0f)};
  if (model->getSilhouetteEdges(pose).size() != model->facePairs.size()) __builtin_trap();
  // The box of the seeds' mesh, a 0.1 cube standing on the origin.
  const Eigen::Vector3f low(-0.05f, -0.05f, 0), high(0.05f, 0.05f, 0.1f);
  const std::string defect = ZEBVision::edgeModelDefect(*model, low, high);
  if (defect.empty() && !inRange(*model, low, high)) __builtin_trap();
  if (defect.empty()) {
    const auto followed = std::min(
        static_cast<std::size_t>(std::max(model->numSharpEdges, model->numConsideredEdges)),
        model->facePairs.size());
    std::size_t samples = 0;
    for (std::size_t e = 0; e < followed; ++e) samples += model->facePairs[e].samplePoints.size();
    if (samples == 0) __builtin_trap();
  }
  if (!model->save(folder() / "out.dat")) __builtin_trap();
  const std::string written = zebtest::readAll(folder() / "out.dat");
  // The data ends where the counts say: bytes after it are noted once and
  // cannot start a pair; the file cut within the data is refused.
  if (written.size() > input.size()) __builtin_trap();
  const bool longer = input.size() > written.size();
  if (notes.notes().size() != (longer ? 1u : 0u)) __builtin_trap();
  if (longer && model->numSharpEdges == 3 && model->numConsideredEdges == 1) __builtin_trap();
  zebtest::writeAll(folder() / "cut.dat", input.substr(0, written.size() - 1));
  try {
    ZEBVision::EdgeModel::load(folder() / "cut.dat");
    __builtin_trap();
  } catch (const cereal::Exception&) {
  }
  // A little-endian file is written back as read (trailing bytes aside).
  if (!input.empty() && input[0] == 1 && input.compare(0, written.size(), written) != 0)
    __builtin_trap();
  return 0;
}
