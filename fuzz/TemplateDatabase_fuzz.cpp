// Template database reader on arbitrary bytes: it must read them or refuse
// them (false, the store unchanged), never throw, crash, read out of bounds
// or allocate for counts the file cannot hold. A database it reads must
// write back to the same bytes (little-endian input, trailing bytes and the
// class id aside), read back equal, and be matched in an image without
// reading or writing out of bounds. The model is a 100 mm cube standing on
// its origin: what loads for it holds only numbers in their kind's range
// (a training camera the calibration rules allow, boxes and features in the
// training image, levels at their places, unit rotations, and depths at
// which some point of the cube lies between the depths training draws) and
// that agree: every pyramid holds the levels matching needs, no camera lies
// inside the cube, and the counts agree with the file's end (the file cut
// by a byte is refused; bytes after the data, read only where they do not
// start a template record, give one note).

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "config/BinaryFiles.h"
#include "fuzz/FuzzFolder.h"
#include "tests/support/FileBytes.h"
#include "tests/support/MeshFiles.h"

namespace {

constexpr char kTemplateFuzz[] = "zeb_template_fuzz_";
const std::filesystem::path& folder() { return zebfuzz::processFolder<kTemplateFuzz>(); }

bool equalStores(const ZEBVision::Linemod::LinemodTrainer& a,
                 const ZEBVision::Linemod::LinemodTrainer& b) {
  if (a.templates.size() != b.templates.size()) return false;
  for (const auto& [id, list] : a.templates) {
    const auto other = b.templates.find(id);
    if (other == b.templates.end() || other->second.size() != list.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (list[i].size() != other->second[i].size()) return false;
      for (std::size_t l = 0; l < list[i].size(); ++l)
        if (list[i][l].features != other->second[i][l].features ||
            list[i][l].boxSize != other->second[i][l].boxSize ||
            list[i][l].pyramidLevel != other->second[i][l].pyramidLevel)
          return false;
    }
  }
  return true;
}

std::shared_ptr<ZEBVision::MeshModel> cube() {
  static const std::shared_ptr<ZEBVision::MeshModel> mesh = [] {
    zebtest::writeAll(folder() / "cube.obj", zebtest::boxObj(100, 100, 100));
    return std::make_shared<ZEBVision::MeshModel>(folder() / "cube.obj", "", false, 0.001f);
  }();
  return mesh;
}

bool inRange(const ZEBVision::Linemod::LinemodTrainer& trainer, const std::string& id) {
  const ZEBVision::CameraIntrinsics& c = trainer.cameras.at(id);
  if (c.width < 1 || c.height < 1 || !ZEBVision::plausibleFocalLengths(c.width, c.fx, c.fy) ||
      !(c.cx > 0.0f && c.cx < float(c.width) && c.cy > 0.0f && c.cy < float(c.height)))
    return false;
  // No point of the cube nearer or farther than this from its origin.
  const double reach = Eigen::Vector3d(0.05, 0.05, 0.1).norm() * 1.02;
  const Eigen::AlignedBox3d box(Eigen::Vector3d(-0.05, -0.05, 0), Eigen::Vector3d(0.05, 0.05, 0.1));
  for (const ZEBVision::Linemod::TemplatePyramid& pyramid : trainer.templates.at(id)) {
    if (pyramid.size() < trainer.parameter.pyramidLevels.size()) return false;
    for (std::size_t level = 0; level < pyramid.size(); ++level) {
      const ZEBVision::Linemod::Template& t = pyramid[level];
      const std::int64_t width = ((std::int64_t{c.width} - 1) >> level) + 1;
      const std::int64_t height = ((std::int64_t{c.height} - 1) >> level) + 1;
      if (t.boxSize.x() < 1 || t.boxSize.y() < 1 || t.boxOffset.x() < 0 || t.boxOffset.y() < 0 ||
          std::int64_t{t.boxOffset.x()} + t.boxSize.x() > width ||
          std::int64_t{t.boxOffset.y()} + t.boxSize.y() > height || t.features.empty())
        return false;
      for (const ZEBVision::Linemod::Feature& f : t.features)
        if (f.label > 7 || f.x < 0 || f.y < 0 || f.x > t.boxSize.x() || f.y > t.boxSize.y())
          return false;
      if (!(std::abs(t.rotation.norm() - 1.0f) <= 1e-3f) || !t.translation.allFinite())
        return false;
      const Eigen::Quaterniond q(t.rotation.w(), t.rotation.x(), t.rotation.y(), t.rotation.z());
      if (ZEBVision::Linemod::cameraInsideBox(q, t.translation.cast<double>(), box)) return false;
      const double z = t.translation.z();
      if (!(z > 0.0 && z >= ZEBVision::Linemod::kTrainingDepths.min - reach &&
            z <= ZEBVision::Linemod::kTrainingDepths.max + reach))
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::FILE* const quiet = std::freopen("/dev/null", "w", stdout);  // the vision log
  (void)quiet;
  using ZEBVision::Linemod::LinemodTrainer;
  const std::string input(reinterpret_cast<const char*>(data), size);
  zebtest::writeAll(folder() / "in.dat", input);
  ZEBVision::ObjectModel<float> model;
  model.name = "ab";
  model.mesh = cube();
  LinemodTrainer trainer{ZEBVision::Linemod::LinemodParameter{}};
  trainer.templates["ab"] = {{ZEBVision::Linemod::Template{}}};
  const LinemodTrainer before = trainer;
  ZEBVision::ReadNotes notes;
  if (!trainer.loadTemplates(model, folder(), "in.dat")) {
    if (!equalStores(trainer, before) || trainer.cameras.size() != 0) __builtin_trap();
    return 0;
  }
  {
    ZEBVision::BinaryFileWriter out(folder() / "out.dat");
    trainer.saveTemplates(out, "ab");
    out.close();
  }
  LinemodTrainer again{ZEBVision::Linemod::LinemodParameter{}};
  if (!again.loadTemplates(model, folder(), "out.dat") || !equalStores(trainer, again))
    __builtin_trap();
  if (!inRange(trainer, "ab")) __builtin_trap();
  // What loads is matched: a checkerboard gives every orientation, the low
  // threshold keeps candidates for the finer level.
  ZEBVision::Linemod::LinemodDetector detector{ZEBVision::Linemod::LinemodParameter{}};
  detector.trainer->templates = trainer.templates;
  ZEBVision::GrayImage image(96, 72);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image(x, y)[0] = static_cast<unsigned char>(((x / 7 + y / 5) % 2) * 200 + x);
  detector.match(image, 1.0f, {"ab"}, false, std::nullopt);
  // Past the class id and the level count the written file repeats a
  // little-endian input.
  const std::string written = zebtest::readAll(folder() / "out.dat");
  if (input[0] == 1) {
    std::uint64_t idLength = 0;
    std::memcpy(&idLength, input.data() + 1, 8);
    const std::size_t skipIn = 9 + idLength + 8, skipOut = 11 + 8;  // and the level count
    if (input.compare(skipIn, written.size() - skipOut, written, skipOut) != 0) __builtin_trap();
    // The data ends where the counts say; bytes after it do not start a
    // template or template level (a box's 2 x 1 block) and give one note.
    const std::size_t end = skipIn + written.size() - skipOut;
    if (notes.notes().size() != (input.size() > end ? 1u : 0u)) __builtin_trap();
    const auto int32At = [&](std::size_t at) {
      std::int32_t v = 0;
      if (at + 4 <= input.size()) std::memcpy(&v, input.data() + at, 4);
      return v;
    };
    std::uint64_t levels = 0;
    if (end + 8 <= input.size()) std::memcpy(&levels, input.data() + end, 8);
    if ((int32At(end) == 2 && int32At(end + 4) == 1 && end + 16 <= input.size()) ||
        (levels >= 1 && levels <= 64 && int32At(end + 8) == 2 && int32At(end + 12) == 1 &&
         end + 16 <= input.size()))
      __builtin_trap();
    zebtest::writeAll(folder() / "cut.dat", input.substr(0, end - 1));
    LinemodTrainer cut{ZEBVision::Linemod::LinemodParameter{}};
    if (cut.loadTemplates(model, folder(), "cut.dat")) __builtin_trap();
  }
  return 0;
}
