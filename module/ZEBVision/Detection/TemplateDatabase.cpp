// The template database of one class: what saveTemplates writes and
// loadTemplates reads (members of LinemodTrainer).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include <Eigen/Geometry>

#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"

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

// Whether the bytes of `path` from `at` on start a template (a level count,
// then the 2 x 1 block of its first box size) or a template level (the box
// size's block): a record that a short count left out.
bool startsTemplateRecord(const std::filesystem::path& path, std::uint64_t at) {
  std::ifstream file(path, std::ios::binary);
  char flag = 0;
  std::array<unsigned char, 16> bytes{};
  if (!file.get(flag) || !file.seekg(static_cast<std::streamoff>(at)) ||
      !file.read(reinterpret_cast<char*>(bytes.data()), bytes.size()))
    return false;
  // The archive's flag says whether the writer was little-endian.
  const auto value = [&](std::size_t offset, std::size_t size) {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) {
      const std::size_t shift = flag == 1 ? k : size - 1 - k;
      v |= std::uint64_t{bytes[offset + k]} << (8 * shift);
    }
    return v;
  };
  const auto boxShape = [&](std::size_t offset) {
    return value(offset, 4) == 2 && value(offset + 4, 4) == 1;
  };
  return boxShape(0) || (value(0, 8) >= 1 && value(0, 8) <= 64 && boxShape(8));
}

// Why no image of a calibration the library accepts could show what the
// training camera saw; empty when it could.
std::string trainingCameraDefect(const CameraIntrinsics& c) {
  if (c.width < 1 || c.height < 1)
    return fmt::format("was trained for an image of {} x {} pixels", c.width, c.height);
  if (!plausibleFocalLengths(c.width, c.fx, c.fy))
    return fmt::format(
        "was trained for an invalid focal length {} x {} (for its {} pixel wide image fx is from "
        "{} to {} widths, fx / fy from 1/{} to {})",
        c.fx, c.fy, c.width, kMinFocalPerWidth, kMaxFocalPerWidth, kMaxFocalAspect,
        kMaxFocalAspect);
  // Written as "inside" tests so that NaN fails them.
  if (!(c.cx > 0.0f && c.cx < static_cast<float>(c.width) && c.cy > 0.0f &&
        c.cy < static_cast<float>(c.height)))
    return fmt::format("was trained for a principal point ({}, {}) outside its {} x {} image", c.cx,
                       c.cy, c.width, c.height);
  return {};
}

// The model's grown box; none without a mesh in its slot.
std::optional<Eigen::AlignedBox3d> modelBox(const ObjectModel<float>& model) {
  const std::shared_ptr<MeshModel> mesh = model.mesh;
  if (!mesh) return std::nullopt;
  return grownModelBox(*mesh);
}

// The pixel rectangle in which the training camera, at the template's pose,
// shows the points of `box` that lie between the depths at which the trainer
// keeps samples: every feature it keeps is such a point. Empty when none lies
// between them. The box cut by the two planes is convex; its corners are
// the box's corners between the planes and the crossings of its edges with
// them.
Eigen::AlignedBox2d shownRectangle(const Template& t, const CameraIntrinsics& camera,
                                   const Eigen::AlignedBox3d& box) {
  const Eigen::Matrix3d R =
      Eigen::Quaterniond(t.rotation.w(), t.rotation.x(), t.rotation.y(), t.rotation.z())
          .normalized()
          .toRotationMatrix();
  const Eigen::Vector3d translation = t.translation.cast<double>();
  Eigen::Vector3d corners[8];
  for (int i = 0; i < 8; ++i)
    corners[i] = R * box.corner(static_cast<Eigen::AlignedBox3d::CornerType>(i)) + translation;
  const double depths[2] = {kTrainingDepths.min, kTrainingDepths.max};
  Eigen::AlignedBox2d shown;
  const auto add = [&](const Eigen::Vector3d& p) {
    shown.extend(Eigen::Vector2d(camera.fx * p.x() / p.z() + camera.cx,
                                 camera.fy * p.y() / p.z() + camera.cy));
  };
  for (int i = 0; i < 8; ++i) {
    const Eigen::Vector3d& a = corners[i];
    if (a.z() >= depths[0] && a.z() <= depths[1]) add(a);
    for (const int bit : {1, 2, 4}) {
      if ((i & bit) != 0) continue;
      const Eigen::Vector3d& b = corners[i | bit];
      for (const double depth : depths)
        if ((a.z() - depth) * (b.z() - depth) < 0.0) {
          Eigen::Vector3d crossing = a + (depth - a.z()) / (b.z() - a.z()) * (b - a);
          crossing.z() = depth;
          add(crossing);
        }
    }
  }
  return shown;
}

// Why matching could never place the template, or its match would give a
// pose that cannot be; empty when it can be used. `level` is its place in
// the pyramid: level l of the training image is ceil(size / 2^l) pixels,
// and the trainer keeps boxes inside it (it takes only visible samples).
// With the model's box, a template must lie where its pose shows the model
// between the depths at which the trainer keeps samples (its box scaled to
// level 0).
std::string templateDefect(const Template& t, std::size_t id, std::size_t level,
                           const CameraIntrinsics& camera,
                           const std::optional<Eigen::AlignedBox3d>& model) {
  const int shift = static_cast<int>(std::min<std::size_t>(level, 30));
  const std::int64_t width = ((std::int64_t{camera.width} - 1) >> shift) + 1;
  const std::int64_t height = ((std::int64_t{camera.height} - 1) >> shift) + 1;
  const std::string image =
      level == 0 ? fmt::format("{} x {} training image", width, height)
                 : fmt::format("{} x {} training image at pyramid level {}", width, height, level);
  if (t.boxSize.x() > width || t.boxSize.y() > height)
    return fmt::format("holds a template whose box is {} x {} pixels, larger than its {}",
                       t.boxSize.x(), t.boxSize.y(), image);
  if (t.boxOffset.x() < 0 || t.boxOffset.y() < 0 ||
      std::int64_t{t.boxOffset.x()} + t.boxSize.x() > width ||
      std::int64_t{t.boxOffset.y()} + t.boxSize.y() > height)
    return fmt::format("holds a template whose {} x {} box at ({}, {}) reaches outside its {}",
                       t.boxSize.x(), t.boxSize.y(), t.boxOffset.x(), t.boxOffset.y(), image);
  if (t.features.empty()) return fmt::format("holds template {} without features", id);
  for (const Feature& f : t.features)
    if (f.label > 7)
      return fmt::format("holds a feature of orientation label {} (labels are 0 to 7)", f.label);
  // A unit quaternion is an orthonormal matrix of determinant +1.
  const float norm = t.rotation.norm();
  if (!(std::abs(norm - 1.0f) <= 1e-3f))
    return fmt::format("holds a template whose rotation ({}, {}, {}, {}) is not a rotation",
                       t.rotation.x(), t.rotation.y(), t.rotation.z(), t.rotation.w());
  // The camera looks along +z: the depth of a match scales this z.
  if (!t.translation.allFinite() || !(t.translation.z() > 0.0f))
    return fmt::format(
        "holds a template whose translation ({}, {}, {}) does not put the object in front of the "
        "camera",
        t.translation.x(), t.translation.y(), t.translation.z());
  if (!model) return {};
  const Eigen::AlignedBox2d shown = shownRectangle(t, camera, *model);
  const Eigen::Quaterniond rotation(t.rotation.w(), t.rotation.x(), t.rotation.y(), t.rotation.z());
  const std::string where = fmt::format(
      "template {}{} whose pose (translation ({}, {}, {}) m) shows the model's box from ({:.4g}, "
      "{:.4g}, {:.4g}) to ({:.4g}, {:.4g}, {:.4g}) m",
      id, level == 0 ? std::string() : fmt::format(" at pyramid level {}", level),
      t.translation.x(), t.translation.y(), t.translation.z(), model->min().x(), model->min().y(),
      model->min().z(), model->max().x(), model->max().y(), model->max().z());
  if (cameraInsideBox(rotation, t.translation.cast<double>(), *model))
    return fmt::format("holds {} with the camera inside it: a view training does not take", where);
  if (shown.isEmpty())
    return fmt::format(
        "holds {} nowhere between the {} and {} m from the camera that training "
        "draws: a depth training cannot give",
        where, kTrainingDepths.min, kTrainingDepths.max);
  // Features are projections cut to whole pixels, their box's left and top
  // edges made even: two pixels of slack, at a coarser level two of its.
  const double scale = std::ldexp(1.0, shift);
  const Eigen::AlignedBox2d features(
      scale * Eigen::Vector2d(t.boxOffset.x(), t.boxOffset.y()),
      scale * Eigen::Vector2d(double(t.boxOffset.x()) + t.boxSize.x(),
                              double(t.boxOffset.y()) + t.boxSize.y()));
  Eigen::AlignedBox2d allowed = shown;
  allowed.min().array() -= 2.0 * scale;
  allowed.max().array() += 2.0 * scale;
  if (!allowed.contains(features))
    return fmt::format(
        "holds {} in the pixels ({:.0f}, {:.0f}) to ({:.0f}, {:.0f}), but its features lie in "
        "({}, {}) to ({}, {}): a pose or depth it was not trained at",
        where, shown.min().x(), shown.min().y(), shown.max().x(), shown.max().y(),
        features.min().x(), features.min().y(), features.max().x(), features.max().y());
  return {};
}

}  // namespace

std::optional<Eigen::AlignedBox3d> grownModelBox(const MeshModel& mesh) {
  if (!mesh.loaded) return std::nullopt;
  const Eigen::Vector3d low = mesh.minBound.cast<double>(), high = mesh.maxBound.cast<double>();
  if (!low.allFinite() || !high.allFinite() || !(low.array() <= high.array()).all())
    return std::nullopt;
  const double slack = 0.01 * (high - low).norm();
  return Eigen::AlignedBox3d(low.array() - slack, high.array() + slack);
}

bool cameraInsideBox(const Eigen::Quaterniond& rotation, const Eigen::Vector3d& translation,
                     const Eigen::AlignedBox3d& box) {
  // The camera's centre in model coordinates: -R^T t.
  const Eigen::Vector3d centre =
      -(rotation.normalized().toRotationMatrix().transpose() * translation);
  return box.contains(centre);
}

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
    std::error_code error;
    const std::uint64_t fileSize = std::filesystem::file_size(path, error);
    const std::string leftOut = fmt::format(
        "the template count {} (or a level count) is short of the records stored: the bytes after "
        "the last template start a template or template level (the 2 x 1 block of a box size)",
        list.size());
    in.finish(!error && fileSize >= in.remaining() &&
                      startsTemplateRecord(path, fileSize - in.remaining())
                  ? leftOut.c_str()
                  : nullptr);
  } catch (const std::exception& e) {
    log(5, "Cannot read template file {}: {}", path, e.what());
    if (reason != nullptr)
      *reason = fmt::format("the template database {} does not read: {}", path, e.what());
    return false;
  }
  // Checked once here, so that matching never meets a template it cannot
  // place or a pyramid short of its levels.
  std::string defect = trainingCameraDefect(camera);
  const std::optional<Eigen::AlignedBox3d> box = modelBox(model);
  const std::size_t levels = parameter.pyramidLevels.size();
  for (std::size_t id = 0; id < list.size() && defect.empty(); ++id) {
    if (list[id].size() < levels)
      defect = fmt::format("holds template {} of {} pyramid levels, matching needs {}", id,
                           list[id].size(), levels);
    for (std::size_t level = 0; level < list[id].size() && defect.empty(); ++level)
      defect = templateDefect(list[id][level], id, level, camera, box);
  }
  if (!defect.empty()) {
    log(5, "Template file {} {}", path, defect);
    if (reason != nullptr) *reason = fmt::format("the template database {} {}", path, defect);
    return false;
  }
  // Filed under the caller's class, whatever class the file was trained for.
  cameras[model.name] = camera;
  templates[model.name] = std::move(list);
  return true;
}

}  // namespace ZEBVision::Linemod
