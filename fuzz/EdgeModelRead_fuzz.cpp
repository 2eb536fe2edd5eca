// Edge-model file reader on arbitrary bytes: it must refuse them with
// cereal::Exception or read them, without crashing, leaking, reading out of
// bounds or allocating for counts the file cannot hold. A model it reads
// must answer silhouette queries, go through the checks against a mesh's
// box and write back to the same bytes.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <cereal/details/helpers.hpp>

#include "ZEBVision/Renderer/EdgeModel.h"
#include "fuzz/FuzzFolder.h"
#include "tests/support/FileBytes.h"

namespace {

constexpr char kEdgeFuzz[] = "zeb_edge_fuzz_";
const std::filesystem::path& folder() { return zebfuzz::processFolder<kEdgeFuzz>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const quiet = std::freopen("/dev/null", "w", stdout);  // the vision log
  (void)quiet;
  const std::string input(reinterpret_cast<const char*>(data), size);
  zebtest::writeAll(folder() / "in.dat", input);
  std::shared_ptr<ZEBVision::EdgeModel> model;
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
  const std::string defect = ZEBVision::edgeModelDefect(*model, Eigen::Vector3f(-0.05f, -0.05f, 0),
                                                        Eigen::Vector3f(0.05f, 0.05f, 0.1f));
  if (model->facePairs.empty() && defect.empty()) __builtin_trap();
  if (!model->save(folder() / "out.dat")) __builtin_trap();
  const std::string written = zebtest::readAll(folder() / "out.dat");
  // A little-endian file is written back as read (trailing bytes aside).
  if (!input.empty() && input[0] == 1 && input.compare(0, written.size(), written) != 0)
    __builtin_trap();
  return 0;
}
