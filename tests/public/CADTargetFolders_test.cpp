// CAD target folders that cannot be tracked fail initialize with a message
// naming the file and the reason; a loaded target's files are read once.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QUORVIX.h"
#include "tests/support/FileBytes.h"
#include "tests/support/TestDirectory.h"

namespace {

namespace fs = std::filesystem;

const std::string kModel = "MORVA_CAD_TARGET_CAD_MODEL.obj";
const std::string kTemplates = "MORVA_CAD_TARGET_TEMPLATE.dat";
const std::string kEdges = "MORVA_CAD_TARGET_EDGE_MODEL.dat";

// Lives at file scope because the log callback is a plain function without a context argument.
// Tests clear it just before the run they examine, so that a search finds no lines of an earlier
// case.
std::vector<std::string> gFolderLines;
void collectFolderLine(const std::string& line, QUORVIX::LOG::LogLevel) {
  gFolderLines.push_back(line);
}

// Gives the value's memory image in host byte order, so T must be trivially copyable. The type
// decides how many bytes are written: a count needs the explicit std::uint64_t, as a plain 0 would
// give 4 bytes instead of 8 and shift what follows.
template <typename T>
std::string bytesOf(T value) {
  std::string bytes(sizeof(T), '\0');
  std::memcpy(bytes.data(), &value, sizeof(T));
  return bytes;
}

// Template database: flag, class id, level count, image size, focal
// lengths, principal point (8-byte block headers), template count, level
// count of the first template, its box size.
std::size_t classIdLength(const std::string& database) {
  // The length follows the one-byte flag and is therefore unaligned, which is why it is copied out
  // and not read through a pointer.
  std::uint64_t length = 0;
  std::memcpy(&length, database.data() + 1, 8);
  return static_cast<std::size_t>(length);
}
// The class id is the only part of variable length before the first template, so these offsets are
// its length plus a constant. With an id of 3 characters the focal lengths start at 44, the
// template count at 68 (two focal floats, a block header and two principal point floats later) and
// the box width at 92 (two 8-byte counts and a block header later).
std::size_t focalAt(const std::string& database) { return classIdLength(database) + 41; }
std::size_t templateCountAt(const std::string& database) { return classIdLength(database) + 65; }
std::size_t boxWidthAt(const std::string& database) { return classIdLength(database) + 89; }

// The OBJ text with its vertex positions multiplied by `factor`.
std::string scaledVertices(const std::string& obj, double factor) {
  std::istringstream in(obj);
  std::string out, line;
  while (std::getline(in, line)) {
    // The space in the prefix keeps normals (vn) and texture coordinates (vt) out, so these lines
    // pass through unchanged.
    if (line.rfind("v ", 0) == 0) {
      std::istringstream fields(line.substr(2));
      double x = 0, y = 0, z = 0;
      fields >> x >> y >> z;
      // std::to_string writes six decimals: a coordinate of 50 scaled by 0.001 becomes 0.050000.
      // Whatever follows the third number on the line is dropped.
      line = "v " + std::to_string(x * factor) + " " + std::to_string(y * factor) + " " +
             std::to_string(z * factor);
    }
    out += line + "\n";
  }
  return out;
}

// Calls `visit` with the offset of every template's translation depth (z)
// in the database: past the template count, per template a level count and
// per level a box, offset, level, rotation, translation and its features.
void forEachDepth(const std::string& database, const std::function<void(std::size_t)>& visit) {
  // Reads through the reference at each call, so a visitor may overwrite bytes of the same string
  // during the walk as long as its length stays the same.
  auto count = [&](std::size_t at) {
    std::uint64_t n = 0;
    std::memcpy(&n, database.data() + at, 8);
    return n;
  };
  std::size_t at = templateCountAt(database);
  const std::uint64_t templates = count(at);
  at += 8;
  for (std::uint64_t t = 0; t < templates; ++t) {
    const std::uint64_t levels = count(at);
    at += 8;
    for (std::uint64_t l = 0; l < levels; ++l) {
      // Skips box and offset (an 8-byte header and two 4-byte numbers each), the 4-byte level and
      // the rotation (header and four floats). This ends at the translation's header, so z lies 8
      // + 4 + 4 = 16 bytes further.
      at += 16 + 16 + 4 + 24;
      visit(at + 16);
      at += 20;
      // A feature takes 9 bytes: x and y of 4 bytes each and a one-byte label. The right side is
      // computed with the old position, so the count is read before the step over it.
      at += 8 + 9 * count(at);
    }
  }
}

// Overwrites as many bytes as it is given, so later offsets stay valid. It works on the file as it
// is now, so two patches add up, and one that runs past the end would lengthen the file.
void patch(const fs::path& file, std::size_t at, const std::string& bytes) {
  std::string content = zebtest::readAll(file);
  content.replace(at, bytes.size(), bytes);
  zebtest::writeAll(file, content);
}

class PublicCADTargetFolders : public ::testing::Test {
 protected:
  // Tests damage a copy of the generated target, which leaves the shared fixture intact for other
  // tests. The lines are cleared before the callback is registered, so a test starts with an empty
  // list.
  void SetUp() override {
    { QUORVIX::TrackingFramework reset; }
    root = zebtest::freshTestDirectory("zeb_public_cad_folders_");
    folder = root / "MORVA_box";
    fs::copy(fs::path(ZEB_GENERATED_TARGETS_DIR) / "MORVA_box", folder,
             fs::copy_options::recursive);
    gFolderLines.clear();
    QUORVIX::LOG::registerLogCallbackFunction(&collectFolderLine);
  }
  // The callback is removed first, so the framework built and destroyed next no longer writes to
  // the collected lines. The frameworks of the test body are gone by now, as they are locals.
  void TearDown() override {
    QUORVIX::LOG::registerLogCallbackFunction(nullptr);
    { QUORVIX::TrackingFramework reset; }
    fs::remove_all(root);
  }
  // 500: the fixture's training camera.
  bool initialize(QUORVIX::TrackingFramework& f, double focal = 500.0) {
    // The setters are checked with EXPECT, so a refused setting is reported and initialize still
    // runs. The target is named box while its folder is MORVA_box: the prefix belongs to the
    // folder only. The caller owns the framework and decides how long the loaded target lives.
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = focal;
    EXPECT_TRUE(f.setCameraCalibration(calibration));
    EXPECT_TRUE(f.setTargetDataPath(root.string()));
    EXPECT_TRUE(f.setTargetNames({"box"}));
    return f.initialize();
  }
  fs::path root, folder;
};

TEST_F(PublicCADTargetFolders, FoldersThatCannotWorkFailWithTheirReason) {
  // The intact contents stay in memory for the whole test: cases start from them, and offsets
  // computed on them hold for the restored files.
  const std::string edges = zebtest::readAll(folder / kEdges);
  const std::string templates = zebtest::readAll(folder / kTemplates);
  const std::string model = zebtest::readAll(folder / kModel);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Edge model: flag, face pair count, then the first normal's block.
  std::string noPairs = std::string(1, '\1') + bytesOf<std::uint64_t>(0) +
                        bytesOf<std::int32_t>(0) + bytesOf<std::int32_t>(0) + bytesOf(0.004f) +
                        bytesOf(44.0f) + bytesOf(1.0f) + bytesOf<std::int32_t>(1000);
  // The closures run later, in the loop, once the files are restored. The file column is the one
  // the message must name, which need not be the damaged one: the mesh in metres changes the OBJ
  // file, but the edge model is named.
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string file;
    std::string reason;
  } cases[] = {
      {"template box below 1",
       [&] { patch(folder / kTemplates, boxWidthAt(templates), bytesOf<std::int32_t>(-100)); },
       kTemplates, "a template box of -100 x"},
      {"template focal length 0",
       [&] { patch(folder / kTemplates, focalAt(templates), bytesOf(0.0f)); }, kTemplates,
       "was trained for an invalid focal length 0 x"},
      {"template focal length NaN",
       [&] { patch(folder / kTemplates, focalAt(templates) + 4, bytesOf(nan)); }, kTemplates,
       "was trained for an invalid focal length"},
      {"no templates",
       [&] {
         // Keeps what precedes the count and appends a count of 0, so the file is complete and
         // merely has nothing to match.
         zebtest::writeAll(folder / kTemplates, templates.substr(0, templateCountAt(templates)) +
                                                    bytesOf<std::uint64_t>(0));
       },
       kTemplates, "holds no templates"},
      {"edge model missing", [&] { fs::remove(folder / kEdges); }, kEdges, "does not exist"},
      {"NaN edge model", [&] { patch(folder / kEdges, 17, bytesOf(nan)); }, kEdges,
       "holds values that are not finite numbers"},
      {"edge model without face pairs", [&] { zebtest::writeAll(folder / kEdges, noPairs); },
       kEdges, "holds no face pairs"},
      {"empty mesh", [&] { zebtest::writeAll(folder / kModel, ""); }, kModel, "does not import"},
      {"broken mesh", [&] { zebtest::writeAll(folder / kModel, "f 1 2 3\nv x y\n"); }, kModel,
       "does not import"},
      {"mesh vertex line of two numbers",
       [&] { zebtest::writeAll(folder / kModel, "v 50 50\n" + model); }, kModel,
       "does not import (line 1 \"v 50 50\" holds 2 values: a vertex is 3 numbers (x y z)"},
      {"mesh of lines and points",
       [&] { zebtest::writeAll(folder / kModel, "v 0 0 0\nv 0.1 0 0\nv 0 0.1 0\nl 1 2 3\np 1\n"); },
       kModel, "has no triangles"},
      {"mesh vertex at 1e30",
       [&] { zebtest::writeAll(folder / kModel, model + "\nv 1e30 0 0\nf 1 2 9\n"); }, kModel,
       "more than 1000 m"},
      {"mesh's material library a folder",
       [&] {
         fs::create_directories(folder / "box.mtl");
         zebtest::writeAll(folder / kModel, "mtllib box.mtl\n" + model);
       },
       kModel,
       "does not import (its material library " + (folder / "box.mtl").string() +
           " (line 1) is a folder, not a file)"},
      {"edge model's face pair count one short",
       [&] {
         // With one pair fewer, the settings are taken from the start of the last pair and that
         // pair's size is left over: 88 + 20 x 3 = 148 bytes if it has 3 samples. Such a remainder
         // must be traced to the count and refused.
         std::uint64_t pairs = 0;
         std::memcpy(&pairs, edges.data() + 1, 8);
         patch(folder / kEdges, 1, bytesOf<std::uint64_t>(pairs - 1));
       },
       kEdges, "bytes follow the end of its data: the face pair count"},
      {"template count one short",
       [&] {
         std::uint64_t count = 0;
         std::memcpy(&count, templates.data() + templateCountAt(templates), 8);
         patch(folder / kTemplates, templateCountAt(templates), bytesOf<std::uint64_t>(count - 1));
       },
       kTemplates, "bytes follow the end of its data: the template count"},
      {"mesh in metres", [&] { zebtest::writeAll(folder / kModel, scaledVertices(model, 0.001)); },
       kEdges,
       "the mesh and the edge model disagree in size (the edges span 100 x 100 x 100 mm, the mesh "
       "0.1 x 0.1 x 0.1 mm: 1000 times its size); is the mesh in metres?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All three files are rewritten, since the previous case may have changed or removed any one
    // of them.
    zebtest::writeAll(folder / kEdges, edges);
    zebtest::writeAll(folder / kTemplates, templates);
    zebtest::writeAll(folder / kModel, model);
    c.damage();
    gFolderLines.clear();
    {
      // The inner scope destroys the framework before the messages are examined and before the
      // next case rewrites its files.
      QUORVIX::TrackingFramework f;
      EXPECT_FALSE(initialize(f));
      EXPECT_EQ(f.getFrameworkState(), 0);
    }
    std::size_t at = 0;
    while (at < gFolderLines.size() && gFolderLines[at].find("[E12006]") == std::string::npos) ++at;
    // Covers both reads below: the line with the reason and the E12005 line that must come
    // directly after it. As an ASSERT it ends the whole test, so the remaining cases do not run.
    ASSERT_LT(at + 1, gFolderLines.size()) << ::testing::PrintToString(gFolderLines);
    const std::string& reason = gFolderLines[at];
    EXPECT_NE(reason.find("[E12006] [Tracking framework could not be initialized: "),
              std::string::npos)
        << reason;
    EXPECT_NE(reason.find((folder / c.file).string()), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    EXPECT_NE(gFolderLines[at + 1].find("[E12005]"), std::string::npos);
  }
  // The undamaged folder loads again.
  zebtest::writeAll(folder / kEdges, edges);
  zebtest::writeAll(folder / kTemplates, templates);
  zebtest::writeAll(folder / kModel, model);
  // Success with the restored files shows that the failures above came from the damage, not from
  // the copied folder or from earlier failed attempts.
  QUORVIX::TrackingFramework f;
  EXPECT_TRUE(initialize(f)) << QUORVIX::LOG::getLastLogMessage();
}

// Template databases that read but that matching could never use, or whose
// matches would give poses that cannot be, are refused at initialize with
// the file and the reason.
TEST_F(PublicCADTargetFolders, TemplateDatabasesThatCannotWorkFailWithTheirReason) {
  // The offsets below point into the first template's first level and are valid for the intact
  // database only, so each damage starts from that.
  const std::string templates = zebtest::readAll(folder / kTemplates);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Past the box size (see boxWidthAt): box offset, level, rotation
  // (x, y, z, w), translation, feature count, first feature (x, y, label).
  const std::size_t box = boxWidthAt(templates), offset = box + 16, rotation = offset + 20,
                    translation = rotation + 24, featureCount = translation + 12,
                    label = featureCount + 16;
  // Past the two focal floats (8 bytes) and the principal point's own 8-byte block header.
  const std::size_t principal = focalAt(templates) + 16;
  std::uint64_t features = 0;
  std::memcpy(&features, templates.data() + featureCount, 8);
  float z = 0.0f;
  std::memcpy(&z, templates.data() + translation + 8, 4);
  // The change is captured by value because the parameter is gone when the returned closure runs.
  // The captures by reference are test locals, which outlive the loop.
  auto rewrite = [&](const std::function<void(std::string&)>& change) {
    return [&, change] {
      std::string content = templates;
      change(content);
      zebtest::writeAll(folder / kTemplates, content);
    };
  };
  auto at = [&](std::size_t where, const std::string& bytes) {
    return [&, where, bytes] { patch(folder / kTemplates, where, bytes); };
  };
  // Sets the depth in all templates and levels. The 4 bytes replace 4 bytes, so the offsets
  // forEachDepth is still walking stay right. A depth of 30 lies within the 0.01 to 1000 m range
  // and must be refused for where its features lie, unlike 1e30.
  auto everyDepth = [&](float depth) {
    return rewrite([&, depth](std::string& c) {
      forEachDepth(c, [&](std::size_t z) { c.replace(z, 4, bytesOf(depth)); });
    });
  };
  const struct {
    const char* what;
    std::function<void()> damage;
    std::string reason;
  } cases[] = {
      {"box 2e9 x 2e9",
       at(box, bytesOf<std::int32_t>(2000000000) + bytesOf<std::int32_t>(2000000000)),
       "holds a template whose box is 2000000000 x 2000000000 pixels, larger than its 640 x 480 "
       "training image"},
      {"box offset (-2e9, 2e9)",
       at(offset, bytesOf<std::int32_t>(-2000000000) + bytesOf<std::int32_t>(2000000000)),
       "at (-2000000000, 2000000000) reaches outside its 640 x 480 training image"},
      {"label 9", at(label, std::string(1, '\x09')),
       "holds a feature of orientation label 9 (labels are 0 to 7)"},
      {"template without features", rewrite([&](std::string& c) {
         // Count and features give way to a count of 0, so the next level follows directly and the
         // file still parses. With 60 features, 8 + 540 = 548 bytes shrink to 8.
         c.replace(featureCount, 8 + 9 * features, bytesOf<std::uint64_t>(0));
       }),
       "holds template 0 without features"},
      {"pyramid of one level",  // the first template's first level alone
       rewrite([&](std::string& c) {
         // The label is the last byte of the first feature, so this cuts right after the level's
         // last one. The template count and the level count stand side by side and both become 1;
         // otherwise reading would run into the cut.
         c.resize(label + 1 + 9 * (features - 1));
         c.replace(templateCountAt(templates), 16,
                   bytesOf<std::uint64_t>(1) + bytesOf<std::uint64_t>(1));
       }),
       "holds template 0 of 1 pyramid levels, matching needs 2"},
      {"rotation NaN", at(rotation, bytesOf(nan)), "is not a rotation"},
      {"rotation zeros", at(rotation, std::string(16, '\0')),
       "holds a template whose rotation (0, 0, 0, 0) is not a rotation"},
      {"translation NaN", at(translation, bytesOf(nan)),
       "does not put the object in front of the camera"},
      {"translation behind the camera", at(translation + 8, bytesOf(-z)),
       "does not put the object in front of the camera"},
      {"principal point NaN", at(principal, bytesOf(nan)),
       "was trained for a principal point (nan, "},
      {"principal point 1e30", at(principal + 4, bytesOf(1e30f)),
       "was trained for a principal point ("},
      {"focal length 1e30", at(focalAt(templates), bytesOf(1e30f) + bytesOf(1e30f)),
       "was trained for an invalid focal length 1e+30 x 1e+30"},
      {"focal length 1e-30", at(focalAt(templates), bytesOf(1e-30f) + bytesOf(1e-30f)),
       "was trained for an invalid focal length 1e-30 x 1e-30"},
      {"every template 1e30 m away", everyDepth(1e30f),
       "nowhere between the 0.01 and 1000 m from the camera that training draws"},
      {"every template 1e-30 m away", everyDepth(1e-30f), "holds template "},
      {"every template 30 m away", everyDepth(30.0f), "but its features lie in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zebtest::writeAll(folder / kTemplates, templates);
    c.damage();
    gFolderLines.clear();
    {
      QUORVIX::TrackingFramework f;
      EXPECT_FALSE(initialize(f));
    }
    std::size_t line = 0;
    while (line < gFolderLines.size() && gFolderLines[line].find("[E12006]") == std::string::npos)
      ++line;
    ASSERT_LT(line + 1, gFolderLines.size()) << ::testing::PrintToString(gFolderLines);
    EXPECT_NE(gFolderLines[line].find((folder / kTemplates).string()), std::string::npos)
        << gFolderLines[line];
    EXPECT_NE(gFolderLines[line].find(c.reason), std::string::npos) << gFolderLines[line];
    EXPECT_NE(gFolderLines[line + 1].find("[E12005]"), std::string::npos);
  }
}

// Edge model file as the tests damage it: flag and pair count; per pair four
// 3 x 1 blocks (8-byte shape, three floats: normals, edge ends), a sample
// count and its blocks; six 4-byte counts and settings at the end.
struct EdgeFile {
  // In the head, the normals' blocks start at 0 and 20 and the edge ends' at 40 and 60. The floats
  // come 8 bytes later, so the second end's are at 68 to 79.
  struct Pair {
    std::string head;  // the four blocks
    std::vector<std::string> samples;
  };
  // Holds the pair count as it was read, and bytes() writes it back unchanged. A damage may
  // therefore alter pairs but must not add or remove any.
  std::string start;
  std::vector<Pair> pairs;
  std::string settings;

  // Walks the file by its own counts and expects it to be complete. A pair takes 80 bytes of
  // blocks, 8 of sample count and 20 per sample; what remains after the last pair becomes the
  // settings.
  explicit EdgeFile(const std::string& bytes) : start(bytes.substr(0, 9)) {
    std::uint64_t count = 0;
    std::memcpy(&count, bytes.data() + 1, 8);
    std::size_t at = 9;
    for (std::uint64_t i = 0; i < count; ++i) {
      Pair pair{bytes.substr(at, 80), {}};
      std::uint64_t samples = 0;
      std::memcpy(&samples, bytes.data() + at + 80, 8);
      at += 88;
      for (std::uint64_t k = 0; k < samples; ++k, at += 20)
        pair.samples.push_back(bytes.substr(at, 20));
      pairs.push_back(std::move(pair));
    }
    settings = bytes.substr(at);
  }
  // Sample counts are written from the vectors, so clearing or adding samples gives a file that
  // still parses. Without changes the result equals the input.
  std::string bytes() const {
    std::string out = start;
    for (const Pair& pair : pairs) {
      out += pair.head + bytesOf<std::uint64_t>(pair.samples.size());
      for (const std::string& sample : pair.samples) out += sample;
    }
    return out + settings;
  }
};

// Sets the three floats of the block at `at`, or scales them.
void setPoint(std::string& bytes, std::size_t at, float x, float y, float z) {
  // Leaves the 8-byte shape before the floats alone, so the block still reads as 3 x 1 and only
  // its values are wrong.
  bytes.replace(at + 8, 12, bytesOf(x) + bytesOf(y) + bytesOf(z));
}
void scalePoint(std::string& bytes, std::size_t at, float factor) {
  float p[3];
  std::memcpy(p, bytes.data() + at + 8, 12);
  setPoint(bytes, at, p[0] * factor, p[1] * factor, p[2] * factor);
}

// Edge models of the box that load but could never be followed: each fails
// initialize with the file and the reason; no damage is left unnoticed.
TEST_F(PublicCADTargetFolders, EdgeModelsThatCannotBeFollowedFailWithTheirReason) {
  const std::string edges = zebtest::readAll(folder / kEdges);
  // Parses the intact bytes anew for each call, so damages never add up. The files are built
  // together with the table, not in the loop.
  const auto damaged = [&](const std::function<void(EdgeFile&)>& damage) {
    EdgeFile file(edges);
    damage(file);
    return file.bytes();
  };
  const auto eachSample = [&](const std::function<void(std::string&)>& damage) {
    return damaged([&](EdgeFile& file) {
      for (EdgeFile::Pair& pair : file.pairs)
        for (std::string& sample : pair.samples) damage(sample);
    });
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"no sample points", damaged([](EdgeFile& file) {
         for (EdgeFile::Pair& pair : file.pairs) pair.samples.clear();
       }),
       "holds no sample points on its sharp or considered face pairs"},
      {"samples at the origin", eachSample([](std::string& s) { setPoint(s, 0, 0, 0, 0); }),
       "off its face pair's edge"},
      {"samples times 1e6", eachSample([](std::string& s) { scalePoint(s, 0, 1e6f); }),
       "off its face pair's edge"},
      {"samples at 1e30", eachSample([](std::string& s) { setPoint(s, 0, 1e30f, 1e30f, 1e30f); }),
       "off its face pair's edge"},
      {"edge ends at 1e30", damaged([](EdgeFile& file) {
         for (EdgeFile::Pair& pair : file.pairs) {
           // Both ends move to the same point, which also makes the edge length 0; the expected
           // reason is nevertheless the end point outside the mesh's box.
           setPoint(pair.head, 40, 1e30f, 0, 0);
           setPoint(pair.head, 60, 1e30f, 0, 0);
         }
       }),
       "holds an edge end point at (1e+30, 0, 0), outside the mesh's box"},
      {"negative sharp-edge count",
       damaged([](EdgeFile& file) { file.settings.replace(0, 4, bytesOf<std::int32_t>(-1)); }),
       "holds a sharp-edge count of -1"},
      {"sharp-edge count 0",
       damaged([](EdgeFile& file) { file.settings.replace(0, 4, bytesOf<std::int32_t>(0)); }),
       "holds a sharp-edge count of 0, but its first face pair's faces meet at 90.0 degrees"},
      {"every edge of length 0", damaged([](EdgeFile& file) {
         for (EdgeFile::Pair& pair : file.pairs) {
           // Copies the first end's floats over the second's. The samples move to that point as
           // well, so they are not off the edge and the length of 0 is what gets reported.
           pair.head.replace(68, 12, pair.head.substr(48, 12));
           for (std::string& sample : pair.samples) sample.replace(8, 12, pair.head.substr(48, 12));
         }
       }),
       "sample points on an edge of length 0"},
      {"sample spacing NaN", damaged([](EdgeFile& file) {
         // The sample spacing is the third 4-byte setting, after two counts.
         file.settings.replace(8, 4, bytesOf(std::numeric_limits<float>::quiet_NaN()));
       }),
       "holds a sample spacing of nan"},
  };
  // Parsing and writing must reproduce the file exactly; otherwise the cases below could fail
  // because of this helper and not because of their damage.
  ASSERT_EQ(damaged([](EdgeFile&) {}), edges);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    zebtest::writeAll(folder / kEdges, c.bytes);
    gFolderLines.clear();
    {
      QUORVIX::TrackingFramework f;
      EXPECT_FALSE(initialize(f));
    }
    // Keeps the last matching line. If there is none it stays empty, both searches fail, and the
    // first prints all collected lines.
    std::string reason;
    for (const std::string& line : gFolderLines)
      if (line.find("[E12006]") != std::string::npos) reason = line;
    EXPECT_NE(reason.find((folder / kEdges).string() + " holds "), std::string::npos)
        << ::testing::PrintToString(gFolderLines);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  // Pairs without samples among sampled ones are passed over, and counts
  // past the pairs stop at the last one: these load.
  for (const std::string& loads :
       {damaged([](EdgeFile& file) {
          // Clears pairs 0, 2, 4 and so on, while those between keep their samples and give the
          // target something to follow.
          for (std::size_t i = 0; i < file.pairs.size(); i += 2) file.pairs[i].samples.clear();
        }),
        damaged([](EdgeFile& file) {
          // Replaces the first two settings, both counts, with 1073741824 each, far more than the
          // box has pairs.
          file.settings.replace(0, 8,
                                bytesOf<std::int32_t>(1 << 30) + bytesOf<std::int32_t>(1 << 30));
        })}) {
    zebtest::writeAll(folder / kEdges, loads);
    QUORVIX::TrackingFramework f;
    EXPECT_TRUE(initialize(f)) << QUORVIX::LOG::getLastLogMessage();
  }
}

// Bytes after the end of a template database or edge model that show no
// short count load with a warning naming the file and the bytes.
TEST_F(PublicCADTargetFolders, BytesAfterTheEndAreReported) {
  for (const std::string& file : {kTemplates, kEdges}) {
    SCOPED_TRACE(file);
    const std::string bytes = zebtest::readAll(folder / file);
    // Unlike the cases with a count one short, the counts here match the data, so the tail must
    // not stop the load. The warning has to state its length of 1000.
    zebtest::writeAll(folder / file, bytes + std::string(1000, '\x07'));
    gFolderLines.clear();
    {
      QUORVIX::TrackingFramework f;
      EXPECT_TRUE(initialize(f)) << QUORVIX::LOG::getLastLogMessage();
    }
    bool warned = false;
    for (const std::string& line : gFolderLines)
      warned = warned || (line.find("[W12108]") != std::string::npos &&
                          line.find((folder / file).string() + ": the 1000 bytes after the end") !=
                              std::string::npos);
    EXPECT_TRUE(warned) << ::testing::PrintToString(gFolderLines);
    // Restored so that the second round has a tail in its own file only.
    zebtest::writeAll(folder / file, bytes);
  }
}

// Templates trained for another focal length than the calibration's load
// with a warning that says so.
TEST_F(PublicCADTargetFolders, AnotherTrainingCameraIsReported) {
  QUORVIX::TrackingFramework f;
  // Twice as far from the training camera's 500 as it could pass unnoticed: the load must succeed,
  // and one line must carry both focal lengths.
  ASSERT_TRUE(initialize(f, 250.0)) << QUORVIX::LOG::getLastLogMessage();
  bool warned = false;
  for (const std::string& line : gFolderLines)
    warned = warned || (line.find("[W12402]") != std::string::npos &&
                        line.find("trained for a focal length of 500 x 500, the calibration has "
                                  "250 x 250") != std::string::npos);
  EXPECT_TRUE(warned) << ::testing::PrintToString(gFolderLines);
}

// The mesh is read at initialize: replacing or removing it later changes
// nothing the getters report (they no longer import it per call).
TEST_F(PublicCADTargetFolders, TheMeshIsReadOnce) {
  QUORVIX::TrackingFramework f;
  ASSERT_TRUE(initialize(f)) << QUORVIX::LOG::getLastLogMessage();
  const auto information = f.getTargetInformation();
  const QUORVIX::CADModel model = f.getCADModel();
  // The replacement below has 3 vertices, so reading the file again would show in the count.
  ASSERT_EQ(model.vertices.size(), 8u);
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "replaced");
    if (removed)
      fs::remove(folder / kModel);
    else
      zebtest::writeAll(folder / kModel, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    // Cleared after the file was changed, so the check for silence at the end covers just the
    // calls in between.
    gFolderLines.clear();
    const auto results = f.getTrackingResult();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at("box").status, 0);
    const auto again = f.getTargetInformation();
    ASSERT_EQ(again.size(), 1u);
    // Exact comparison is right here: the same stored bounds must come back, not newly computed
    // ones.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(again.at("box").boxMin[i], information.at("box").boxMin[i]);
      EXPECT_EQ(again.at("box").boxMax[i], information.at("box").boxMax[i]);
    }
    // Passing the reported information back must also work without the mesh file and without a log
    // line.
    EXPECT_TRUE(f.setTargetInformation(again)) << QUORVIX::LOG::getLastLogMessage();
    const QUORVIX::CADModel now = f.getCADModel();
    EXPECT_EQ(now.vertices.size(), model.vertices.size());
    EXPECT_EQ(now.indices, model.indices);
    EXPECT_TRUE(gFolderLines.empty()) << ::testing::PrintToString(gFolderLines);
  }
}

}  // namespace
