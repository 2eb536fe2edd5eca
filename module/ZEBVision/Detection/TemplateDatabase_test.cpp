/*
 * Checks how a LinemodTrainer's template database is written and read back: byte layout, both byte
 * orders, damaged files, and values that matching could not use. The usual path is to fill a
 * writer's templates and cameras directly, save them, alter the values before or the bytes after,
 * load the file into another trainer, and compare its store, the log and the reason. The sample
 * builders fix the record sizes and box positions. Byte offsets, file sizes and pixel numbers in
 * the expected messages follow from them, so a changed builder means changed numbers throughout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "config/BinaryFiles.h"
#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision::Linemod {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Box size and offset halve per level: 40 x 30 at (100, 60) on level 0, 20 x 15 at (50, 30) on
// level 1. Feature k sits at (k, 2k + level), so the third one on level 1 is at (2, 5), inside its
// box. The rotation's squares sum to 4 x 0.25 = 1, which a load demands.
Template makeTemplate(int level, int features) {
  Template t;
  t.boxSize = {40 >> level, 30 >> level};
  t.boxOffset = {100 >> level, 60 >> level};
  t.pyramidLevel = level;
  t.rotation = {0.5f, -0.5f, 0.5f, 0.5f};
  t.translation = {0.01f, -0.02f, 0.45f};
  for (int k = 0; k < features; ++k)
    t.features.push_back({k, 2 * k + level, static_cast<std::uint8_t>(k % 8)});
  return t;
}

// Pyramids of the two levels matching needs, of 3, 2 and 1 features per level.
std::vector<TemplatePyramid> sampleTemplates() {
  return {{makeTemplate(0, 3), makeTemplate(1, 3)},
          {makeTemplate(0, 2), makeTemplate(1, 2)},
          {makeTemplate(0, 1), makeTemplate(1, 1)}};
}

// Each pair holds two different numbers, so fields read back in swapped order fail expectCamera.
const CameraIntrinsics kCamera =
    CameraIntrinsics::fromPinhole(640, 480, 500.0f, 510.0f, 320.5f, 239.5f);

// No mesh is set here, so a load for this model has no shape to compare poses with. That is why
// the sample boxes at (100, 60) load for it, while the mesh test has to move them.
ObjectModel<float> modelNamed(const std::string& name) {
  ObjectModel<float> model;
  model.name = name;
  return model;
}

fs::path save(LinemodTrainer& trainer, const std::string& classId, const fs::path& path) {
  BinaryFileWriter out(path);
  trainer.saveTemplates(out, classId);
  out.close();
  return path;
}

void expectEqualTemplates(const std::vector<TemplatePyramid>& a,
                          const std::vector<TemplatePyramid>& b) {
  // The size ASSERTs guard the indexing below. A failing one leaves only this helper, and the
  // calling test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (std::size_t l = 0; l < a[i].size(); ++l) {
      EXPECT_EQ(a[i][l].boxSize, b[i][l].boxSize);
      EXPECT_EQ(a[i][l].boxOffset, b[i][l].boxOffset);
      EXPECT_EQ(a[i][l].pyramidLevel, b[i][l].pyramidLevel);
      EXPECT_EQ(a[i][l].rotation, b[i][l].rotation);
      EXPECT_EQ(a[i][l].translation, b[i][l].translation);
      EXPECT_EQ(a[i][l].features, b[i][l].features);
    }
  }
}

void expectCamera(const CameraIntrinsics& c, const CameraIntrinsics& expected) {
  EXPECT_EQ(c.width, expected.width);
  EXPECT_EQ(c.height, expected.height);
  EXPECT_EQ(c.fx, expected.fx);
  EXPECT_EQ(c.fy, expected.fy);
  EXPECT_EQ(c.cx, expected.cx);
  EXPECT_EQ(c.cy, expected.cy);
  // The file stores six camera numbers in three blocks, so the inverses and K have to be rebuilt
  // on load.
  EXPECT_EQ(c.invFx, 1.0f / expected.fx);
  EXPECT_EQ(c.invFy, 1.0f / expected.fy);
  EXPECT_EQ(c.K, expected.K);
}

// The same database with every multi-byte value reversed and the flag set
// to big-endian, as a big-endian machine writes it.
std::string toBigEndian(const std::string& little) {
  std::string big = little;
  // Cursor into both strings. The lambdas move it past what they handle, so the calls below must
  // follow the file's field order exactly; one missed field would shift every later reversal.
  std::size_t at = 0;
  big[at++] = 0;
  auto swap = [&](std::size_t n) {
    std::reverse(big.begin() + std::ptrdiff_t(at), big.begin() + std::ptrdiff_t(at + n));
    at += n;
  };
  // Reads the value from `little`, because swap reverses the same bytes in `big`. The plain memcpy
  // gives the right count only on a little-endian host.
  auto count = [&] {
    std::uint64_t v = 0;
    std::memcpy(&v, little.data() + at, 8);
    swap(8);
    return v;
  };
  // A matrix is stored as 4-byte rows and columns followed by its values, so block(2) covers 16
  // bytes and block(4) covers 24.
  auto block = [&](int values) {
    for (int k = 0; k < values + 2; ++k) swap(4);
  };
  // Steps over the class id, whose characters have no byte order. C++17 evaluates the right side
  // of += first, so `at` already stands behind the eight-byte length when that length is added.
  at += count();
  count();
  block(2), block(2), block(2);
  for (std::uint64_t n = count(); n > 0; --n)
    for (std::uint64_t p = count(); p > 0; --p) {
      // One template: box size 16, box offset 16, level 4, rotation 24, translation 20, and 8 for
      // the feature count read next, 88 bytes in all. A feature adds two 4-byte coordinates and
      // one label byte, which needs no reversal.
      block(2), block(2), swap(4), block(4), block(3);
      for (std::uint64_t f = count(); f > 0; --f) swap(4), swap(4), ++at;
    }
  EXPECT_EQ(at, little.size());
  return big;
}

TEST(TemplateDatabase, LayoutAndSizes) {
  const fs::path dir = zebtest::freshTestDirectory("db_");
  LinemodTrainer trainer{LinemodParameter{}};
  // A class without templates or camera: 75 bytes, written as zeros.
  const std::string empty = zebtest::readAll(save(trainer, "ab", dir / "empty.dat"));
  // Flag 1 + id length 8 + id 2 + level count 8 + three camera blocks of 16 + template count 8 =
  // 75, which puts the template count at byte 67.
  ASSERT_EQ(empty.size(), 75u);
  EXPECT_EQ(empty[0], 1);
  // The explicit lengths keep the embedded zeros; built from the literal alone, the string would
  // end after its first byte.
  EXPECT_EQ(empty.substr(1, 10), std::string("\x02\0\0\0\0\0\0\0ab", 10));
  EXPECT_EQ(empty.substr(11, 8), std::string("\x02\0\0\0\0\0\0\0", 8));  // two levels of T lists
  EXPECT_EQ(empty.substr(67, 8), std::string(8, '\0'));                  // no templates
  EXPECT_EQ(trainer.getNumTemplates("ab"), 0u);
  // Saving a class the trainer did not know is expected to leave an entry for it, with a camera
  // but no templates.
  EXPECT_EQ(trainer.getClassIds(), std::vector<std::string>{"ab"});
  EXPECT_TRUE(trainer.getTrainingCamera("ab"));

  trainer.templates["box"] = sampleTemplates();
  trainer.cameras["box"] = kCamera;
  const std::string bytes = zebtest::readAll(save(trainer, "box", dir / "box.dat"));
  // 73 + L, then per pyramid 8, per template 88 + 9 per feature.
  EXPECT_EQ(bytes.size(), 73u + 3 + 3 * 8 + 6 * 88 + 9 * (3 + 3 + 2 + 2 + 1 + 1));
}

TEST(TemplateDatabase, ReadsBackUnderTheCallersClassReplacingWhatWasThere) {
  const fs::path dir = zebtest::freshTestDirectory("db_");
  LinemodTrainer writer{LinemodParameter{}};
  writer.templates["box"] = sampleTemplates();
  writer.cameras["box"] = kCamera;
  const fs::path path = save(writer, "box", dir / "box.dat");
  zebtest::writeAll(dir / "big.dat", toBigEndian(zebtest::readAll(path)));

  for (const char* file : {"box.dat", "big.dat"}) {
    LinemodTrainer reader{LinemodParameter{}};
    // Earlier entries, longer than the file's, are replaced whole.
    reader.templates["other"] = {
        sampleTemplates()[0], sampleTemplates()[0], sampleTemplates()[1], {}};
    reader.cameras["other"] = CameraIntrinsics::fromPinhole(1, 1, 1, 1, 1, 1);
    const std::string log = zebtest::captureLog(
        [&] { EXPECT_TRUE(reader.loadTemplates(modelNamed("other"), dir, file)); });
    EXPECT_THAT(log, HasSubstr("Loading trained templates : " + (dir / file).string() + "."));
    // The reader's second pyramid had three features per level against the file's two, its third
    // had two against one, and it had a fourth without levels. Appended features or a leftover
    // tail would therefore fail here.
    expectEqualTemplates(reader.templates["other"], writer.templates["box"]);
    expectCamera(reader.cameras["other"], kCamera);
    // The id stored in the file is "box", yet nothing may appear under it: the model's name
    // decides the class.
    EXPECT_EQ(reader.getNumTemplates("box"), 0u);
    EXPECT_EQ(reader.getTemplates("other", 1).size(), 2u);
  }
}

TEST(TemplateDatabase, MissingOrBrokenFilesReadNothing) {
  const fs::path dir = zebtest::freshTestDirectory("db_");
  LinemodTrainer writer{LinemodParameter{}};
  writer.templates["box"] = sampleTemplates();
  writer.cameras["box"] = kCamera;
  const std::string good = zebtest::readAll(save(writer, "box", dir / "box.dat"));
  fs::create_directories(dir / "folder.dat");

  // One reader serves all the broken files, so each failed load must leave it exactly as set up
  // here. Its single pyramid differs from the good file's three, which makes a partial load
  // visible.
  LinemodTrainer reader{LinemodParameter{}};
  reader.templates["box"] = {sampleTemplates()[2]};
  reader.cameras["box"] = kCamera;
  auto expectUnchanged = [&](const std::string& what) {
    // The size is checked before operator[] is used, since that would insert an empty entry for a
    // missing class.
    ASSERT_EQ(reader.templates.size(), 1u) << what;
    expectEqualTemplates(reader.templates["box"], {sampleTemplates()[2]});
    EXPECT_EQ(reader.cameras.size(), 1u) << what;
    expectCamera(reader.cameras["box"], kCamera);
  };
  for (const char* missing : {"none.dat", "folder.dat"}) {
    const std::string log = zebtest::captureLog(
        [&] { EXPECT_FALSE(reader.loadTemplates(modelNamed("box"), dir, missing)); });
    EXPECT_THAT(log, HasSubstr("[warning][ZEBVision][Template file " + (dir / missing).string() +
                               " does not exist]"));
    expectUnchanged(missing);
  }

  // Cut at every byte.
  for (std::size_t size = 0; size < good.size(); ++size) {
    zebtest::writeAll(dir / "cut.dat", good.substr(0, size));
    std::string log;
    log = zebtest::captureLog(
        [&] { EXPECT_FALSE(reader.loadTemplates(modelNamed("box"), dir, "cut.dat")) << size; });
    EXPECT_THAT(log, HasSubstr("[error][ZEBVision][Cannot read template file")) << size;
    // The first read is the one-byte byte-order flag, hence the exact numbers in this message.
    if (size == 0) {
      EXPECT_THAT(log, HasSubstr("Failed to read 1 bytes from input stream! Read 0"));
    }
    expectUnchanged("cut at " + std::to_string(size));
  }

  // Absurd counts, and matrix records of the wrong shape.
  auto patched = [&](std::size_t at, const std::string& bytes) {
    // Replacing bytes one for one keeps the file's size and all later offsets, so the patched
    // field is the one thing wrong.
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::string huge(8, '\x7f');
  // Flag 1, id length 8, "box" 3, level count 8 and three camera blocks of 16 put the template
  // count at byte 68. The first record starts two counts later, at 84, and its feature count at
  // 164.
  const std::size_t templateCount = 1 + 8 + 3 + 8 + 3 * 16;
  const std::size_t firstRecord = templateCount + 8 + 8;
  const std::size_t firstFeatureCount = firstRecord + 16 + 16 + 4 + 24 + 20;
  // Levels of 3, 3, 2, 2, 1 and 1 features: 88 bytes and 9 a feature each.
  const std::size_t lastLevelCount = templateCount + 8 + (8 + 2 * 115) + (8 + 2 * 106);
  // Within the first record, box width is at +8 and height at +12, behind the block's shape; the
  // rotation's shape is at +36 and the translation's at +60. A template count of 2 leaves the
  // third pyramid unread, 8 + 2 x 97 = 202 bytes, and a last level count of 1 leaves one level of
  // 88 + 9 = 97. The leftover bytes do not settle which count is short, so the message names both.
  const struct {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"class id length", patched(1, huge), "class id characters"},
      {"template count", patched(templateCount, huge), "templates cannot fit"},
      {"level count", patched(templateCount + 8, huge), "template levels cannot fit"},
      {"feature count", patched(firstFeatureCount, huge), "features cannot fit"},
      {"image size rows", patched(1 + 8 + 3 + 8, std::string("\x03\0\0\0", 4)),
       "image size is a 3 x 1 block"},
      {"rotation columns", patched(firstRecord + 36 + 4, std::string("\x02\0\0\0", 4)),
       "rotation is a 4 x 2 block"},
      {"translation rows", patched(firstRecord + 60, std::string("\x04\0\0\0", 4)),
       "translation is a 4 x 1 block"},
      // Matching would run before or past its memories.
      {"negative box", patched(firstRecord + 8, std::string("\x9c\xff\xff\xff", 4)),
       "a template box of -100 x 30 pixels"},
      {"empty box", patched(firstRecord + 12, std::string(4, '\0')),
       "a template box of 40 x 0 pixels"},
      {"feature right of its box", patched(firstFeatureCount + 8, std::string("\x29\0\0\0", 4)),
       "a feature at (41, 0) outside its 40 x 30 box"},
      {"feature above its box", patched(firstFeatureCount + 12, std::string("\xff\xff\xff\xff", 4)),
       "a feature at (0, -1) outside its 40 x 30 box"},
      // The bytes after the data start a record that a short count left out.
      {"template count one short", patched(templateCount, std::string("\x02\0\0\0\0\0\0\0", 8)),
       ": 202 bytes follow the end of its data: the template count 2 (or a level count) is short "
       "of the records stored: the bytes after the last template start a template or template "
       "level (the 2 x 1 block of a box size)"},
      {"last level count one short", patched(lastLevelCount, std::string("\x01\0\0\0\0\0\0\0", 8)),
       ": 97 bytes follow the end of its data: the template count 3 (or a level count) is short"},
  };
  for (const auto& c : cases) {
    zebtest::writeAll(dir / "bad.dat", c.bytes);
    std::string reason;
    const std::string log = zebtest::captureLog([&] {
      EXPECT_FALSE(reader.loadTemplates(modelNamed("box"), dir, "bad.dat", &reason)) << c.what;
    });
    EXPECT_THAT(log, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(reason, HasSubstr((dir / "bad.dat").string())) << c.what;
    EXPECT_THAT(reason, HasSubstr(c.message)) << c.what;
    expectUnchanged(c.what);
  }
  // Other bytes after the data load with a note that names them.
  {
    // A leftover level would start with the shape 2 x 1, and a leftover template with a count
    // followed by that shape. The 0x07 filler matches neither, so this load succeeds where the
    // short counts were refused.
    zebtest::writeAll(dir / "longer.dat", good + std::string(1000, '\x07'));
    ReadNotes notes;
    zebtest::captureLog(
        [&] { EXPECT_TRUE(reader.loadTemplates(modelNamed("box"), dir, "longer.dat")); });
    EXPECT_THAT(notes.notes(),
                ::testing::ElementsAre((dir / "longer.dat").string() +
                                       ": the 1000 bytes after the end of its data (at byte " +
                                       std::to_string(good.size()) + " of " +
                                       std::to_string(good.size() + 1000) + ") are not read"));
    reader.templates["box"] = {sampleTemplates()[2]};
  }
  // Features on the right and bottom edges are the trainer's extremes.
  LinemodTrainer edges{LinemodParameter{}};
  edges.templates["box"] = sampleTemplates();
  // Feature coordinates run up to the box size inclusive: (40, 30) loads in a 40 x 30 box, while x
  // = 41 was refused above.
  edges.templates["box"][0][0].features.push_back({40, 30, 3});
  edges.cameras["box"] = kCamera;
  save(edges, "box", dir / "edges.dat");
  zebtest::captureLog(
      [&] { EXPECT_TRUE(reader.loadTemplates(modelNamed("box"), dir, "edges.dat")); });
  expectEqualTemplates(reader.templates["box"], edges.templates["box"]);
}

using Damage = std::function<void(std::vector<TemplatePyramid>&, CameraIntrinsics&)>;

// One row of the tables below. The damage is applied to the writer's store before saving, so the
// file itself is well formed and a refusal rests on its values alone.
struct DamageCase {
  const char* what;
  Damage damage;
  const char* message;  // empty: loads
};

// Each case's damage to `templates` (and kCamera), saved and read for
// `model`: loaded as written, or refused with the file and the message,
// the reader's store unchanged.
void expectLoadedOrRefused(const std::vector<DamageCase>& cases,
                           const std::vector<TemplatePyramid>& templates,
                           const ObjectModel<float>& model) {
  const fs::path dir = zebtest::freshTestDirectory("db_");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinemodTrainer writer{LinemodParameter{}};
    writer.templates["box"] = templates;
    writer.cameras["box"] = kCamera;
    c.damage(writer.templates["box"], writer.cameras["box"]);
    const fs::path path = save(writer, "box", dir / "bad.dat");
    LinemodTrainer reader{LinemodParameter{}};
    // The reader starts with one template and no camera, so a refused load that had stored either
    // before checking would be caught by the final comparisons.
    reader.templates["box"] = {sampleTemplates()[2]};
    std::string reason;
    bool loaded = false;
    const std::string log =
        zebtest::captureLog([&] { loaded = reader.loadTemplates(model, dir, "bad.dat", &reason); });
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(loaded) << reason;
      expectEqualTemplates(reader.templates["box"], writer.templates["box"]);
      continue;
    }
    EXPECT_FALSE(loaded);
    EXPECT_THAT(reason, HasSubstr("the template database " + path.string() + " "));
    EXPECT_THAT(reason, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("[error][ZEBVision][Template file " + path.string()));
    expectEqualTemplates(reader.templates["box"], {sampleTemplates()[2]});
    EXPECT_EQ(reader.cameras.size(), 0u);
  }
}

// Databases that read but that matching could never use, or whose matches
// would give poses that cannot be, are refused once at load with the file
// and what is wrong; the values at the edges of each rule load.
TEST(TemplateDatabase, DatabasesThatCannotWorkAreRefused) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Both helpers return closures that capture by value, since their arguments are gone when the
  // damage runs. `camera` replaces the whole camera; `first` changes just level 0 of the first
  // pyramid.
  auto camera = [](int w, int h, float fx, float fy, float cx, float cy) {
    return [=](std::vector<TemplatePyramid>&, CameraIntrinsics& c) {
      c = CameraIntrinsics::fromPinhole(w, h, fx, fy, cx, cy);
    };
  };
  auto first = [](std::function<void(Template&)> change) {
    return [=](std::vector<TemplatePyramid>& list, CameraIntrinsics&) { change(list[0][0]); };
  };
  // Rules with limits are tried on both sides. A focal length of 160 is 160 / 640 = 0.25 widths
  // and 160 / 320 = 1/2, and 3840 is 6 widths, so both load, whereas 500 / 1050 = 0.48 is refused.
  // A principal point at x = 0 is refused too: the image's left edge does not count as inside.
  const std::vector<DamageCase> cases = {
      {"box 2e9 x 2e9", first([](Template& t) {
         t.boxSize = {2000000000, 2000000000};
       }),
       "holds a template whose box is 2000000000 x 2000000000 pixels, larger than its 640 x 480 "
       "training image"},
      {"level 1 box wider than its level",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         // A width of 321 would fit the 640 pixels of level 0, so this is refused only if the box
         // is measured against its own level's image.
         list[1][1].boxSize = {321, 15};
       },
       "box is 321 x 15 pixels, larger than its 320 x 240 training image at pyramid level 1"},
      {"box offset (-2e9, 2e9)", first([](Template& t) {
         t.boxOffset = {-2000000000, 2000000000};
       }),
       "holds a template whose 40 x 30 box at (-2000000000, 2000000000) reaches outside its 640 x "
       "480 training image"},
      {"box one pixel past the right edge", first([](Template& t) {
         // 601 + 40 = 641 is one past the width. In the next case 600 + 40 = 640 and 450 + 30 =
         // 480 just touch both edges, and it loads.
         t.boxOffset = {601, 0};
       }),
       "40 x 30 box at (601, 0) reaches outside"},
      {"box on the right and bottom edges", first([](Template& t) {
         t.boxOffset = {600, 450};
       }),
       ""},
      {"odd image, last level-1 pixel",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics& c) {
         // Level sizes round up: 641 x 481 becomes 321 x 241, and the 20 x 15 box at (301, 226)
         // ends exactly there. Rounding down to 320 x 240 would refuse it.
         c = CameraIntrinsics::fromPinhole(641, 481, 500, 500, 320, 240);
         list[0][1].boxOffset = {301, 226};
       },
       ""},
      {"label 8", first([](Template& t) { t.features[1].label = 8; }),
       "holds a feature of orientation label 8 (labels are 0 to 7)"},
      {"label 7", first([](Template& t) { t.features[1].label = 7; }), ""},
      // Matching takes a template's level from its place; the stored one is
      // not read.
      {"level 1 first", first([](Template& t) { t.pyramidLevel = 1; }), ""},
      {"no features",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) { list[2][1].features.clear(); },
       "holds template 2 without features"},
      {"one pyramid level",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) { list[1].pop_back(); },
       "holds template 1 of 1 pyramid levels, matching needs 2"},
      {"three pyramid levels",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         // Two levels are a minimum, not an exact number: a third loads and must be read back with
         // the others.
         list[0].push_back(makeTemplate(2, 3));
       },
       ""},
      {"rotation NaN", first([](Template& t) { t.rotation.x() = nan; }), "is not a rotation"},
      {"rotation zeros", first([](Template& t) { t.rotation.setZero(); }),
       "holds a template whose rotation (0, 0, 0, 0) is not a rotation"},
      {"rotation scaled", first([](Template& t) { t.rotation *= 1.01f; }), "is not a rotation"},
      {"translation NaN", first([](Template& t) { t.translation.x() = nan; }),
       "does not put the object in front of the camera"},
      {"translation behind", first([](Template& t) { t.translation.z() = -0.45f; }),
       "holds a template whose translation (0.01, -0.02, -0.45) does not put the object in front "
       "of the camera"},
      {"translation at the camera", first([](Template& t) { t.translation.z() = 0.0f; }),
       "does not put the object in front of the camera"},
      {"principal point NaN", camera(640, 480, 500, 510, nan, 239.5f),
       "was trained for a principal point (nan, 239.5) outside its 640 x 480 image"},
      {"principal point 1e30", camera(640, 480, 500, 510, 320.5f, 1e30f),
       "was trained for a principal point (320.5, 1e+30) outside"},
      {"principal point on the edge", camera(640, 480, 500, 510, 0, 239.5f), "principal point"},
      {"focal length 1e30", camera(640, 480, 1e30f, 1e30f, 320.5f, 239.5f),
       "was trained for an invalid focal length 1e+30 x 1e+30 (for its 640 pixel wide image fx is "
       "from 0.25 to 6 widths, fx / fy from 1/2 to 2)"},
      {"focal length 1e-30", camera(640, 480, 1e-30f, 1e-30f, 320.5f, 239.5f),
       "was trained for an invalid focal length 1e-30 x 1e-30"},
      {"focal length NaN", camera(640, 480, 500, nan, 320.5f, 239.5f),
       "was trained for an invalid focal length 500 x nan"},
      {"focal lengths 1 : 2.1", camera(640, 480, 500, 1050, 320.5f, 239.5f),
       "invalid focal length 500 x 1050"},
      {"focal length a quarter width, 1 : 2", camera(640, 480, 160, 320, 320.5f, 239.5f), ""},
      {"focal length 6 widths", camera(640, 480, 3840, 3840, 320.5f, 239.5f), ""},
      {"empty image", camera(0, 480, 500, 510, 320.5f, 239.5f),
       "was trained for an image of 0 x 480 pixels"},
  };
  expectLoadedOrRefused(cases, sampleTemplates(), modelNamed("box"));
}

// With the model's mesh, a template's pose must show the model where its
// features lie, between the depths training draws: the trainer's depth and
// nearer or farther views of the box load; depths no training gives do not.
TEST(TemplateDatabase, PosesThatCannotShowTheModelAreRefused) {
  const fs::path dir = zebtest::freshTestDirectory("db_mesh_");
  zebtest::writeAll(dir / "box.obj", zebtest::boxObj(100, 100, 100));
  ObjectModel<float> model = modelNamed("box");
  // The factor 0.001 turns the 100-unit cube into 0.1 m, the unit of the template translations.
  model.mesh = std::make_shared<MeshModel>(dir / "box.obj", "", false, 0.001f);
  ASSERT_TRUE(model.mesh->loaded);
  // The 100 mm box standing on the origin, 0.45 m away, shows in pixels
  // (269, 85) to (397, 220).
  std::vector<TemplatePyramid> templates = sampleTemplates();
  // The sample box, (100, 60) to (140, 90), lies left of the model's pixels. Moved to (300, 150)
  // to (340, 180) it lies within them, and level 1 at (150, 75) covers the same place at half
  // scale.
  for (TemplatePyramid& pyramid : templates)
    for (Template& t : pyramid) t.boxOffset = {300 >> t.pyramidLevel, 150 >> t.pyramidLevel};
  // Moves all levels together and keeps x and y. At 30 m the cube spans only about 0.1 x 500 / 30
  // = 1.7 pixels, far too few to cover a 40 x 30 box of features.
  auto depth = [](float z) {
    return [=](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
      for (TemplatePyramid& pyramid : list)
        for (Template& t : pyramid) t.translation.z() = z;
    };
  };
  const std::vector<DamageCase> cases = {
      {"as trained", depth(0.45f), ""},
      {"nearer", depth(0.3f), ""},
      {"farther", depth(0.6f), ""},
      {"1e30 m", depth(1e30f),
       "holds template 0 whose pose (translation (0.01, -0.02, 1e+30) m) shows the model's box "
       "from (-0.05173, -0.05173, -0.001732) to (0.05173, 0.05173, 0.1017) m nowhere between the "
       "0.01 and 1000 m from the camera that training draws"},
      {"1e-30 m", depth(1e-30f), "a pose or depth it was not trained at"},
      {"camera inside the box",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         // A model point p lands at R p + t in the camera frame, so t = -R p puts p = (-0.02, 0,
         // 0.05) on the camera itself. That point is inside the cube, which spans -0.05 to 0.05 in
         // x and y and 0 to 0.1 in z.
         for (TemplatePyramid& pyramid : list)
           for (Template& t : pyramid)
             t.translation = -(Eigen::Quaternionf(t.rotation) * Eigen::Vector3f(-0.02f, 0, 0.05f));
       },
       "with the camera inside it: a view training does not take"},
      {"30 m", depth(30.0f),
       "(translation (0.01, -0.02, 30) m) shows the model's box from (-0.05173, -0.05173, "
       "-0.001732) to (0.05173, 0.05173, 0.1017) m in the pixels (320, 237) to (322, 239), but its "
       "features lie in (300, 150) to (340, 180)"},
      {"level 1 at 1e30 m",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         list[2][1].translation.z() = 1e30f;
       },
       "holds template 2 at pyramid level 1 whose pose (translation (0.01, -0.02, 1e+30) m)"},
      {"level 1 box beside the model",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         // Doubled to level 0 pixels this box runs from x = 100 to 140, while the model begins at
         // 269. Level 0 stays valid, so the check has to look at each level.
         list[0][1].boxOffset = {50, 30};
       },
       "holds template 0 at pyramid level 1 whose pose"},
      {"box beside the model",
       [](std::vector<TemplatePyramid>& list, CameraIntrinsics&) {
         list[1][0].boxOffset = {100, 60};
       },
       "holds template 1 whose pose"},
  };
  expectLoadedOrRefused(cases, templates, model);
}

}  // namespace
}  // namespace ZEBVision::Linemod
