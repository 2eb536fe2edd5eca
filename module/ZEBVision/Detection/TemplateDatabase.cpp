// The template database of one class: what saveTemplates writes and
// loadTemplates reads (members of LinemodTrainer).

#include <exception>

#include <fmt/format.h>

#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ObjectModel.h"

namespace ZEBVision::Linemod {
namespace {

// Smallest encodings, for checking counts against the bytes left.
constexpr std::uint64_t kBlockHeaderBytes = 8;
constexpr std::uint64_t kTemplateRecordBytes =
    (kBlockHeaderBytes + 8) * 2 + 4 + (kBlockHeaderBytes + 16) + (kBlockHeaderBytes + 12) + 8;
constexpr std::uint64_t kFeatureBytes = 9;
constexpr std::uint64_t kPyramidBytes = 8;

// Matching places every feature inside its box and sizes its runs by the
// box: a box below one pixel or a feature outside it would reach past the
// response memories. The trainer crops a box to its features' extremes, so
// features on the right and bottom edges (x == width, y == height) belong.
Template readTemplate(BinaryFileReader& in) {
  Template t;
  in.readBlock(t.boxSize, "box size");
  if (t.boxSize.x() < 1 || t.boxSize.y() < 1)
    throw cereal::Exception(
        fmt::format("a template box of {} x {} pixels", t.boxSize.x(), t.boxSize.y()));
  in.readBlock(t.boxOffset, "box offset");
  t.pyramidLevel = in.read<std::int32_t>();
  in.readBlock(t.rotation, "rotation");
  in.readBlock(t.translation, "translation");
  t.features.resize(in.readCount(kFeatureBytes, "features"));
  for (Feature& f : t.features) {
    f.x = in.read<std::int32_t>();
    f.y = in.read<std::int32_t>();
    f.label = in.read<std::uint8_t>();
    if (f.x < 0 || f.y < 0 || f.x > t.boxSize.x() || f.y > t.boxSize.y())
      throw cereal::Exception(fmt::format("a feature at ({}, {}) outside its {} x {} box", f.x, f.y,
                                          t.boxSize.x(), t.boxSize.y()));
  }
  return t;
}

}  // namespace

void LinemodTrainer::saveTemplates(BinaryFileWriter& out, const std::string& classId) {
  out.writeString(classId);
  out.writeCount(parameter.pyramidLevels.size());
  const CameraIntrinsics& camera = cameras[classId];
  out.writeBlock(Eigen::Vector2i(camera.width, camera.height));
  out.writeBlock(Eigen::Vector2f(camera.fx, camera.fy));
  out.writeBlock(Eigen::Vector2f(camera.cx, camera.cy));
  const std::vector<TemplatePyramid>& list = templates[classId];
  out.writeCount(list.size());
  for (const TemplatePyramid& pyramid : list) {
    out.writeCount(pyramid.size());
    for (const Template& t : pyramid) {
      out.writeBlock(t.boxSize);
      out.writeBlock(t.boxOffset);
      out.write(t.pyramidLevel);
      out.writeBlock(t.rotation);
      out.writeBlock(t.translation);
      out.writeCount(t.features.size());
      for (const Feature& f : t.features) {
        out.write(f.x);
        out.write(f.y);
        out.write(f.label);
      }
    }
  }
}

void LinemodTrainer::readTemplates(BinaryFileReader& in, std::vector<TemplatePyramid>& list) {
  list.resize(in.readCount(kPyramidBytes, "templates"));
  for (TemplatePyramid& pyramid : list) {
    pyramid.resize(in.readCount(kTemplateRecordBytes, "template levels"));
    for (Template& t : pyramid) t = readTemplate(in);
  }
}

bool LinemodTrainer::loadTemplates(const ObjectModel<float>& model,
                                   const std::filesystem::path& folder, const std::string& fileName,
                                   std::string* reason) {
  const std::filesystem::path path = folder / fileName;
  if (!isRegularFile(path)) {
    log(4, "Template file {} does not exist", path);
    if (reason != nullptr) *reason = fmt::format("the template database {} does not exist", path);
    return false;
  }
  log(3, "Loading trained templates : {}.", path);
  CameraIntrinsics camera;
  std::vector<TemplatePyramid> list;
  try {
    BinaryFileReader in(path);
    in.readString("class id characters");
    in.read<std::uint64_t>();  // pyramid levels at training time
    Eigen::Vector2i size;
    Eigen::Vector2f focal, principal;
    in.readBlock(size, "image size");
    in.readBlock(focal, "focal lengths");
    in.readBlock(principal, "principal point");
    camera = CameraIntrinsics::fromPinhole(size.x(), size.y(), focal.x(), focal.y(), principal.x(),
                                           principal.y());
    readTemplates(in, list);
  } catch (const std::exception& e) {
    log(5, "Cannot read template file {}: {}", path, e.what());
    if (reason != nullptr)
      *reason = fmt::format("the template database {} does not read: {}", path, e.what());
    return false;
  }
  // Filed under the caller's class, whatever class the file was trained for.
  cameras[model.name] = camera;
  templates[model.name] = std::move(list);
  return true;
}

}  // namespace ZEBVision::Linemod
