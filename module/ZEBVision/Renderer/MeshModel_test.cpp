#include "ZEBVision/Renderer/MeshModel.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <map>
#include <numbers>
#include <numeric>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/FileBytes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::int64_t, std::int64_t>>;

fs::path assimpModel(const std::string& name) {
  return fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / name;
}

// Every pair of faces compared: the definition the spatial hash must match.
Pairs quadraticAdjacency(const std::vector<MeshModel::Vertex>& vertices,
                         const std::vector<MeshModel::Face>& faces) {
  const float tolerance = sharedPositionTolerance(vertices);
  Pairs pairs;
  for (std::size_t i = 0; i < faces.size(); ++i)
    for (std::size_t j = i + 1; j < faces.size(); ++j)
      if (sharedCornerIds(vertices, faces[i], faces[j], tolerance).size() >= 2)
        pairs.emplace_back(static_cast<std::int64_t>(i), static_cast<std::int64_t>(j));
  return pairs;
}

// The pairs of every-pair adjacency that findAdjacentFaces leaves out, by
// why: a face whose corners lie at fewer than three points, or an edge of
// four or more faces (of whose pairs only the neighbours about the edge are
// kept). Fails for a pair left out for neither, for a pair every-pair
// adjacency lacks, and for an edge of four or more faces not linked in one
// ring of k pairs.
struct LeftOut {
  std::size_t collapsed = 0, crowdedEdge = 0;
};
LeftOut leftOutOfEveryPair(const MeshModel& mesh) {
  const float tolerance = sharedPositionTolerance(mesh.vertices);
  const std::size_t n = mesh.vertices.size();
  std::vector<std::uint32_t> point(n);  // the first vertex at its position
  std::iota(point.begin(), point.end(), 0u);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if ((mesh.vertices[i].position - mesh.vertices[j].position).norm() <= tolerance)
        point[i] = std::min(point[i], point[j]);
  std::vector<std::vector<std::uint32_t>> points;  // per face, sorted
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::int64_t>> edges;
  for (const MeshModel::Face& f : mesh.faces) {
    std::vector<std::uint32_t> p;
    for (const std::uint32_t id : f.vertexIds) p.push_back(point[id]);
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
    for (std::size_t a = 0; a < p.size(); ++a)
      for (std::size_t b = a + 1; b < p.size(); ++b)
        edges[{p[a], p[b]}].push_back(std::int64_t(points.size()));
    points.push_back(std::move(p));
  }
  const Pairs every = quadraticAdjacency(mesh.vertices, mesh.faces);
  const Pairs& kept = mesh.adjacentFaces;
  EXPECT_TRUE(std::includes(every.begin(), every.end(), kept.begin(), kept.end()));
  for (const auto& [i, j] : kept)  // a face at one point has no edge
    EXPECT_TRUE(points[std::size_t(i)].size() > 1 && points[std::size_t(j)].size() > 1);
  Pairs left;
  std::set_difference(every.begin(), every.end(), kept.begin(), kept.end(),
                      std::back_inserter(left));
  LeftOut counts;
  for (const auto& [i, j] : left) {
    const auto& p = points[std::size_t(i)];
    const auto& q = points[std::size_t(j)];
    if (p.size() < 3 || q.size() < 3) {
      ++counts.collapsed;
      continue;
    }
    std::vector<std::uint32_t> shared;
    std::set_intersection(p.begin(), p.end(), q.begin(), q.end(), std::back_inserter(shared));
    bool crowded = false;
    for (std::size_t a = 0; a < shared.size(); ++a)
      for (std::size_t b = a + 1; b < shared.size(); ++b)
        crowded = crowded || edges[{shared[a], shared[b]}].size() >= 4;
    if (crowded)
      ++counts.crowdedEdge;
    else
      ADD_FAILURE() << "pair " << i << ", " << j << " left out";
  }
  for (const auto& [edge, faces] : edges) {
    if (faces.size() < 4) continue;
    std::map<std::int64_t, int> partners;
    for (const std::int64_t f : faces)
      for (const std::int64_t g : faces)
        if (f < g && std::binary_search(kept.begin(), kept.end(), std::pair{f, g}))
          ++partners[f], ++partners[g];
    EXPECT_EQ(partners.size(), faces.size()) << edge.first << "-" << edge.second;
    for (const auto& [f, count] : partners) EXPECT_EQ(count, 2) << "face " << f;
  }
  return counts;
}

// The vision log with debug lines, which it drops by default.
std::string debugLog(const std::function<void()>& body) {
  const auto logger = threadLogger("ZEBVision");
  logger->set_level(spdlog::level::debug);
  const std::string text = zebtest::captureLog(body);
  logger->set_level(spdlog::level::info);
  return text;
}

class MeshModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_directory(ZEB_ASSIMP_MODELS_DIR))
        << "the mesh tests read Debian's assimp-testmodels (scripts/install-deps.sh)";
    dir = zebtest::freshTestDirectory("zeb_mesh_");
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path write(const std::string& name, const std::string& text) {
    zebtest::writeAll(dir / name, text);
    return dir / name;
  }

  fs::path dir;
};

TEST_F(MeshModelTest, AdjacencyOfSmallMeshes) {
  struct Case {
    const char* name;
    const char* obj;
    Pairs pairs;
  };
  const Case cases[] = {
      {"shared edge", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n", {{0, 1}}},
      {"shared corner only", "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\nf 1 2 3\nf 2 4 5\n", {}},
      {"same three positions", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\nf 3 2 1\n", {{0, 1}}},
      // Two objects are two meshes with vertex records of their own.
      {"edge across meshes",
       "o a\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\no b\nv 1 0 0\nv 0 1 0\nv 1 1 0\nf 4 6 5\n",
       {{0, 1}}},
      {"corners within tolerance",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1.0000001 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 4 6 5\n",
       {{0, 1}}},
      {"corners beyond tolerance",
       "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 1.000001 0 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 4 6 5\n",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MeshModel mesh(write("m.obj", c.obj), "", true, 1.0f);
    ASSERT_TRUE(mesh.loaded);
    EXPECT_EQ(mesh.adjacentFaces, c.pairs);
    EXPECT_EQ(mesh.adjacentFaces, quadraticAdjacency(mesh.vertices, mesh.faces));
    const MeshModel without(dir / "m.obj", "", false, 1.0f);
    EXPECT_TRUE(without.adjacentFaces.empty());
  }
}

TEST_F(MeshModelTest, VertexFieldsAndFaceNormals) {
  const MeshModel mesh(write("m.obj",
                             "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 2 0 0\n"
                             "vt 0.25 0.25\nvt 1 0\nvt 0 1\n"
                             "o textured\nf 1/1 2/2 3/3\n"
                             "o plain\nf 1 2 3\nf 1 2 4\n"),
                       "", false, 1.0f);
  ASSERT_TRUE(mesh.loaded);
  ASSERT_EQ(mesh.meshParts.size(), 2u);
  ASSERT_EQ(mesh.faces.size(), 3u);
  EXPECT_EQ(mesh.vertices[mesh.faces[0].vertexIds[0]].texCoord, Eigen::Vector2f(0.25f, 0.75f));
  for (const std::uint32_t id : mesh.faces[1].vertexIds)
    EXPECT_EQ(mesh.vertices[id].texCoord, Eigen::Vector2f::Zero());
  for (const MeshModel::Vertex& v : mesh.vertices) {
    EXPECT_EQ(v.normal, Eigen::Vector3f::Zero());  // the file has none
    EXPECT_EQ(v.color, Eigen::Vector4f::Zero());
  }
  EXPECT_EQ(mesh.faces[0].normal, Eigen::Vector3f(0, 0, 1));
  EXPECT_EQ(mesh.faces[2].normal, Eigen::Vector3f::Zero());  // degenerate: all on the x axis
  EXPECT_FALSE(mesh.hasColor);
  EXPECT_FALSE(mesh.hasTexture);
  // Indices run face after face; each face's ids are its run.
  std::vector<std::uint32_t> runs;
  for (const MeshModel::Face& f : mesh.faces)
    runs.insert(runs.end(), f.vertexIds.begin(), f.vertexIds.end());
  EXPECT_EQ(runs, mesh.indices);
  EXPECT_EQ(mesh.meshParts[1].firstIndex, 3u);
  EXPECT_EQ(mesh.meshParts[1].indexCount, 6u);

  const MeshModel coloured(
      write("c.obj", "v 0 0 0 1 0.5 0\nv 1 0 0 0 1 0\nv 0 1 0 0 0 1\nvn 0 0 2\nf 1//1 2//1 3//1\n"),
      "", false, 1.0f);
  ASSERT_TRUE(coloured.hasColor);
  EXPECT_EQ(coloured.vertices[0].color, Eigen::Vector4f(1, 0.5f, 0, 1));
  EXPECT_EQ(coloured.vertices[0].normal, Eigen::Vector3f(0, 0, 2));  // not renormalised
}

TEST_F(MeshModelTest, ScaleCentroidAndBounds) {
  std::unique_ptr<MeshModel> imported;
  const std::string log = debugLog([&] {
    imported = std::make_unique<MeshModel>(fs::path(ZEB_TEST_DATA_DIR) / "meshes/box.obj", "", true,
                                           0.001f);
  });
  const MeshModel& box = *imported;
  ASSERT_TRUE(box.loaded);
  EXPECT_THAT(log, ::testing::HasSubstr("[debug][ZEBVision][Model centroid: "));
  EXPECT_THAT(log, ::testing::HasSubstr("max dist to center: 0.0866"));
  EXPECT_TRUE(box.minBound.isApprox(Eigen::Vector3f(-0.05f, -0.05f, 0.0f)));
  EXPECT_TRUE(box.maxBound.isApprox(Eigen::Vector3f(0.05f, 0.05f, 0.1f)));
  EXPECT_TRUE(box.centroid.isApprox(Eigen::Vector3f(0, 0, 0.05f)));
  EXPECT_NEAR(box.maxDistanceToCentroid, std::sqrt(3.0f) * 0.05f, 1e-7f);

  // Three of four corners at x = 0: the mean, not the centre of the bounds.
  // A vertex shared by two faces counts once.
  const MeshModel uneven(write("u.obj", "v 0 0 0\nv 0 1 0\nv 0 0 1\nv 4 0 0\nf 1 2 3\nf 1 2 4\n"),
                         "", false, 1.0f);
  EXPECT_EQ(uneven.centroid, Eigen::Vector3f(1.0f, 0.25f, 0.25f));
  EXPECT_EQ(uneven.minBound, Eigen::Vector3f(0, 0, 0));
  EXPECT_EQ(uneven.maxBound, Eigen::Vector3f(4, 1, 1));
  EXPECT_FLOAT_EQ(uneven.maxDistanceToCentroid, std::sqrt(9.0f + 0.125f));
  // Two objects keep a vertex record each: the shared corner counts twice.
  const MeshModel twice(
      write("t.obj",
            "o a\nv 0 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\no b\nv 0 0 0\nv 4 0 0\nv 0 1 0\nf 4 5 6\n"),
      "", false, 1.0f);
  EXPECT_EQ(twice.vertices.size(), 6u);
  EXPECT_TRUE(twice.centroid.isApprox(Eigen::Vector3f(4.0f / 6, 2.0f / 6, 1.0f / 6)));
}

// Each part gets its material's texture path; no file is read at import,
// the drawer reads it (loadPartTexture).
TEST_F(MeshModelTest, TexturesPerMaterial) {
  RGBImage picture(3, 2);  // 9-byte rows: uploads must not assume 4-byte rows
  picture(2, 1) = {{10, 20, 30}};
  fs::create_directories(dir / "textures");
  ASSERT_TRUE(saveImageFile(picture, dir / "tex.png", false, 90));
  ASSERT_TRUE(saveImageFile(picture, dir / "textures" / "tex.png", false, 90));
  write("m.mtl",
        "newmtl painted\nKd 1 1 1\nmap_Kd tex.png\nnewmtl bare\nKd 1 1 1\n"
        "newmtl lost\nmap_Kd missing.png\nnewmtl absolute\nmap_Kd " +
            (dir / "tex.png").string() + "\n");
  const std::string geometry = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  const fs::path model =
      write("m.obj", "mtllib m.mtl\n" + geometry +
                         "o p\nusemtl painted\nf 1 2 3\no q\nusemtl bare\nf 1 2 3\n"
                         "o r\nusemtl painted\nf 3 2 1\no s\nusemtl lost\nf 1 2 3\n"
                         "o t\nusemtl absolute\nf 1 2 3\n");
  const MeshModel mesh(model, "", false, 1.0f);
  ASSERT_TRUE(mesh.loaded);
  EXPECT_TRUE(mesh.hasTexture);
  ASSERT_EQ(mesh.meshParts.size(), 5u);
  const fs::path paths[] = {dir / "tex.png", "", dir / "tex.png", dir / "missing.png",
                            dir / "tex.png"};
  for (std::size_t k = 0; k < 5; ++k) {
    EXPECT_EQ(mesh.meshParts[k].texturePath, paths[k]) << k;
    EXPECT_TRUE(mesh.meshParts[k].texture.empty()) << k;
  }
  const RGBImage painted = loadPartTexture(mesh.meshParts[0]);
  ASSERT_EQ(painted.size(), (ImageSize{3, 2}));
  EXPECT_EQ(painted(2, 1), (RGBPixel{{10, 20, 30}}));
  EXPECT_TRUE(loadPartTexture(mesh.meshParts[1]).empty());
  EXPECT_TRUE(loadPartTexture(mesh.meshParts[3]).empty());
  MeshModel::MeshPart set = mesh.meshParts[3];
  set.texture = picture;
  EXPECT_EQ(loadPartTexture(set).buffer(), picture.buffer());  // a caller's image wins

  // Textures from another folder; the relative name is looked up there.
  fs::remove(dir / "tex.png");
  const MeshModel elsewhere(model, dir / "textures", false, 1.0f);
  EXPECT_EQ(elsewhere.meshParts[0].texturePath, dir / "textures" / "tex.png");
  EXPECT_EQ(loadPartTexture(elsewhere.meshParts[0]).size(), (ImageSize{3, 2}));
  const MeshModel beside(model, "", false, 1.0f);
  EXPECT_TRUE(beside.hasTexture);
  EXPECT_TRUE(loadPartTexture(beside.meshParts[0]).empty());
}

// A texture path that is a FIFO blocks whoever opens it until a writer
// comes: the import opens no texture, and loadPartTexture no FIFO.
TEST_F(MeshModelTest, TextureFifoDoesNotBlock) {
  const fs::path fifo = dir / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  write("m.mtl", "newmtl t\nmap_Kd fifo.png\n");
  const fs::path model =
      write("m.obj", "mtllib m.mtl\nusemtl t\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  std::future<RGBImage> done = std::async(std::launch::async, [&] {
    const MeshModel mesh(model, "", true, 1.0f);
    EXPECT_EQ(mesh.meshParts.at(0).texturePath, fifo);
    return loadPartTexture(mesh.meshParts.at(0));
  });
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on the FIFO";
    // A writer that comes and goes lets the blocked open and read return.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  EXPECT_TRUE(done.get().empty());
}

TEST_F(MeshModelTest, FailedImportKeepsDefaults) {
  const std::string missing = (dir / "none.obj").string();
  const std::string unknown = write("m.xyzzy", "not a model").string();
  for (const std::string& path : {missing, unknown}) {
    SCOPED_TRACE(path);
    std::unique_ptr<MeshModel> mesh;
    const std::string log =
        debugLog([&] { mesh = std::make_unique<MeshModel>(path, "", true, 0.001f); });
    EXPECT_THAT(log, ::testing::HasSubstr("[error][ZEBVision]["));
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("centroid")));
    EXPECT_FALSE(mesh->loaded);
    EXPECT_TRUE(mesh->vertices.empty() && mesh->indices.empty() && mesh->faces.empty() &&
                mesh->meshParts.empty());
    EXPECT_EQ(mesh->maxDistanceToCentroid, 1.0f);
    EXPECT_EQ(mesh->minBound, Eigen::Vector3f::Constant(FLT_MAX));
    EXPECT_EQ(mesh->maxBound, Eigen::Vector3f::Constant(-FLT_MAX));
  }
}

// A `v` line of a count of values the importer does not take would number
// every later vertex one lower: the line is named, whether the faces then
// run past the last vertex or, silently, onto the wrong ones.
TEST_F(MeshModelTest, VertexLinesThatMakeNoVertex) {
  const std::string triangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";
  const struct {
    const char* obj;
    const char* error;  // empty: imports
  } cases[] = {
      {"v 0 0 0\nv 1 0\nv 0 1 0\nv 1 1 0\nf 1 2 3\nf 2 4 3\n",
       "line 2 \"v 1 0\" holds 2 values: a vertex is 3 numbers (x y z), 4 (x y z w) or 6 (x y z r "
       "g b)"},
      {"# one\r\n\r\nv 0 0 0\r\n  v 7\r\nv 1 0 0\r\nv 0 1 0\r\nf 1 2 3\r\n",
       "line 4 \"v 7\" holds 1 value"},
      {"v\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "line 1 \"v\" holds 0 values"},
      {"v 0 0 0\nv 1 0 0 1 2 # five\nv 0 1 0\nf 1 2 3\n", "line 2 \"v 1 0 0 1 2 # five\" holds 5"},
      {"v 0 0 0\nv 1 0 \\\n 0\nv 0 1 0\nv 0 0 1 0 0 0 0\nf 1 2 3\n", "line 5 \"v 0 0 1 0 0 0 0\""},
      {"v 0 0 0\nv 1 \\\n 0\nv 0 1 0\nf 1 2 3\n", "line 2 \"v 1   0\" holds 2 values"},
      {"v 0 0 0 1\nv 1 0 0 0.5 0.5 0.5\nv 0 1 0 # a comment\nvn 0 0 1\nvt 0 0\nf 1 2 3\n", ""},
      {"v 0 0 0\nv 1 0 \\\n 0\nv 0 1 0\t\r\nvp 0.5\nf 1 2 3", ""},  // a line that goes on
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obj);
    std::unique_ptr<MeshModel> mesh;
    const std::string log = debugLog(
        [&] { mesh = std::make_unique<MeshModel>(write("m.obj", c.obj), "", false, 1.0f); });
    if (*c.error == '\0') {
      EXPECT_TRUE(mesh->loaded) << mesh->importError;
      EXPECT_EQ(mesh->faces.size(), 1u);
      continue;
    }
    EXPECT_FALSE(mesh->loaded);
    EXPECT_THAT(mesh->importError, ::testing::StartsWith(c.error));
    EXPECT_THAT(meshDefect(*mesh), ::testing::HasSubstr(c.error));
    EXPECT_THAT(log, ::testing::HasSubstr("[error][ZEBVision][line "));
    EXPECT_TRUE(mesh->vertices.empty() && mesh->faces.empty());
  }
  // A material library that is a folder is named; a missing one is the
  // importer's to pass over.
  fs::create_directories(dir / "folder.mtl");
  for (const char* library : {"folder.mtl", "missing.mtl"}) {
    SCOPED_TRACE(library);
    const std::string obj =
        "mtllib " + std::string(library) + "  # materials\n" + triangle + "f 1 2 3\n";
    std::unique_ptr<MeshModel> mesh;
    const std::string log =
        debugLog([&] { mesh = std::make_unique<MeshModel>(write("m.obj", obj), "", false, 1.0f); });
    if (std::string(library) == "missing.mtl") {
      EXPECT_TRUE(mesh->loaded) << mesh->importError;
      continue;
    }
    EXPECT_FALSE(mesh->loaded);
    const std::string error = "its material library " + (dir / "folder.mtl").string() +
                              " (line 1) is a folder, not a file";
    EXPECT_EQ(mesh->importError, error);
    EXPECT_THAT(meshDefect(*mesh), ::testing::HasSubstr(error));
    EXPECT_THAT(log, ::testing::HasSubstr("[error][ZEBVision][" + error));
  }
  // Other formats are the importer's to read.
  const MeshModel ply(write("m.ply",
                            "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\n"
                            "property float y\nproperty float z\nelement face 1\n"
                            "property list uchar int vertex_indices\nend_header\n"
                            "0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n"),
                      "", false, 1.0f);
  EXPECT_EQ(ply.faces.size(), 1u) << ply.importError;
}

// Debian's assimp test models: counts that a change of import steps or of
// the part bookkeeping would move.
TEST_F(MeshModelTest, AssimpTestModels) {
  struct Case {
    const char* file;
    std::size_t vertices, indices, faces, parts, adjacent;
    bool texture;
    LeftOut left;  // pairs of every-pair adjacency left out
  };
  const Case cases[] = {
      {"box.obj", 8, 36, 12, 1, 18, false, {}},
      // A record per normal, adjacent by position.
      {"cube_usemtl.obj", 28, 36, 12, 4, 18, false, {}},
      // 28 faces collapse to a point and 28 to a line, some on edges of four
      // faces: 2,504 pairs every pair, those with a collapsed face left out.
      {"spider.obj", 1599, 4104, 1368, 19, 1976, true, {528, 0}},
      {"WusonOBJ.obj", 6311, 11196, 3732, 1, 5392, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const MeshModel mesh(assimpModel(c.file), "", true, 1.0f);
    ASSERT_TRUE(mesh.loaded);
    EXPECT_EQ(mesh.vertices.size(), c.vertices);
    EXPECT_EQ(mesh.indices.size(), c.indices);
    EXPECT_EQ(mesh.faces.size(), c.faces);
    EXPECT_EQ(mesh.meshParts.size(), c.parts);
    EXPECT_EQ(mesh.hasTexture, c.texture);
    EXPECT_EQ(mesh.adjacentFaces.size(), c.adjacent);
    const LeftOut left = leftOutOfEveryPair(mesh);
    EXPECT_EQ(left.collapsed, c.left.collapsed);
    EXPECT_EQ(left.crowdedEdge, c.left.crowdedEdge);
    std::uint32_t next = 0;
    for (const MeshModel::MeshPart& part : mesh.meshParts) {
      EXPECT_EQ(part.firstIndex, next);
      next += part.indexCount;
    }
    EXPECT_EQ(next, mesh.indices.size());
    for (const std::uint32_t id : mesh.indices) ASSERT_LT(id, mesh.vertices.size());
    EXPECT_EQ(mesh.indices.size(), 3 * mesh.faces.size());
    for (const MeshModel::Face& f : mesh.faces) EXPECT_EQ(f.vertexIds.size(), 3u);
  }
}

// Points and lines are left out: a file of nothing else has no faces and is
// no model; beside triangles they leave the triangles as they are.
TEST_F(MeshModelTest, PointsAndLinesLeftOut) {
  for (const char* file : {"testline.obj", "testpoints.obj"}) {
    SCOPED_TRACE(file);
    const MeshModel mesh(assimpModel(file), "", true, 1.0f);
    EXPECT_TRUE(mesh.loaded);
    EXPECT_TRUE(mesh.faces.empty() && mesh.indices.empty() && mesh.vertices.empty() &&
                mesh.meshParts.empty());
    EXPECT_EQ(meshDefect(mesh), "has no triangles (points and lines are not drawn)");
  }
  const MeshModel mixed(write("m.obj",
                              "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 5 5 5\n"
                              "l 1 4\nf 1 2 3\np 4\nl 2 3 4\nf 3 2 4\n"),
                        "", true, 1.0f);
  EXPECT_EQ(meshDefect(mixed), "");
  ASSERT_EQ(mixed.faces.size(), 2u);
  EXPECT_EQ(mixed.indices.size(), 6u);
  EXPECT_EQ(mixed.vertices.size(), 4u);
  ASSERT_EQ(mixed.meshParts.size(), 1u);
  EXPECT_EQ(mixed.meshParts[0].indexCount, 6u);
  EXPECT_EQ(mixed.adjacentFaces, (Pairs{{0, 1}}));
}

// Against the quadratic search on meshes whose corners sit just inside and
// just outside the tolerance, at several magnitudes. Faces of one to three
// corners (and now and then a NaN one) at different points of a crowded
// grid, no grid edge on more than two faces: there the two must agree.
TEST(FaceAdjacency, MatchesQuadraticSearch) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int> pick(0, 39);
  std::uniform_int_distribution<int> jitter(-3, 3);
  for (const float magnitude : {1e-3f, 1.0f, 1e4f}) {
    SCOPED_TRACE(magnitude);
    std::vector<MeshModel::Vertex> vertices;
    for (int k = 0; k < 40; ++k) {
      MeshModel::Vertex v;
      v.position = Eigen::Vector3f(float(k % 4), float(k / 4 % 5), float(k / 20)) * magnitude;
      vertices.push_back(v);
    }
    // Copies shifted by a few float steps: within FLT_EPSILON near 1, not near 1e4.
    for (int k = 0; k < 40; ++k) {
      MeshModel::Vertex v = vertices[static_cast<std::size_t>(k)];
      for (int a = 0; a < 3; ++a)
        for (int s = jitter(engine); s != 0; s += s > 0 ? -1 : 1)
          v.position[a] = std::nextafter(v.position[a], s > 0 ? 1e30f : -1e30f);
      vertices.push_back(v);
    }
    MeshModel::Vertex odd;
    odd.position = {NAN, 0.0f, 0.0f};
    vertices.push_back(odd);
    std::map<std::pair<int, int>, int> facesOnEdge;
    std::vector<MeshModel::Face> faces;
    while (faces.size() < 300) {
      std::vector<int> points;
      for (int c = 1 + pick(engine) % 3; c > 0; --c) points.push_back(pick(engine) % 16);
      std::sort(points.begin(), points.end());
      if (std::adjacent_find(points.begin(), points.end()) != points.end()) continue;
      std::vector<std::pair<int, int>> edges;
      for (std::size_t a = 0; a < points.size(); ++a)
        for (std::size_t b = a + 1; b < points.size(); ++b)
          edges.emplace_back(points[a], points[b]);
      if (std::any_of(edges.begin(), edges.end(),
                      [&](const auto& e) { return facesOnEdge[e] == 2; }))
        continue;
      for (const auto& e : edges) ++facesOnEdge[e];
      MeshModel::Face f;
      std::shuffle(points.begin(), points.end(), engine);
      for (const int p : points)
        f.vertexIds.push_back(static_cast<std::uint32_t>(p + (pick(engine) % 2) * 40));
      if (pick(engine) == 0) f.vertexIds.push_back(80);  // the NaN corner matches nothing
      faces.push_back(f);
    }
    const Pairs reference = quadraticAdjacency(vertices, faces);
    EXPECT_GT(reference.size(), 20u);
    EXPECT_EQ(findAdjacentFaces(vertices, faces), reference);
  }
}

// The shapes whose faces crowd around one point or one edge. A cone whose
// apex and base are fans of 1,000 faces each is an ordinary mesh: each face
// has three neighbours. Faces on one edge pair with their neighbours about
// it, whatever their order in the mesh.
TEST(FaceAdjacency, FansAndFacesOnOneEdge) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_mesh_fan_");
  zebtest::writeAll(dir / "cone.obj", zebtest::coneObj(1000, 0.05f, 0.1f));
  const MeshModel cone(dir / "cone.obj", "", true, 1.0f);
  fs::remove_all(dir);
  ASSERT_EQ(cone.faces.size(), 2000u);
  EXPECT_EQ(cone.adjacentFaces.size(), 3000u);
  EXPECT_EQ(cone.adjacentFaces, quadraticAdjacency(cone.vertices, cone.faces));

  std::mt19937 engine(5);
  for (const int count : {3, 4, 7, 10000}) {
    SCOPED_TRACE(count);
    // Ends of the shared edge in records of their own every other face,
    // third corners at angle `turn[f]` steps about it.
    std::vector<MeshModel::Vertex> vertices(4);
    vertices[1].position = vertices[3].position = Eigen::Vector3f(0, 0, 1);
    std::vector<int> turn(static_cast<std::size_t>(count));
    std::iota(turn.begin(), turn.end(), 0);
    std::shuffle(turn.begin(), turn.end(), engine);
    std::vector<MeshModel::Face> faces;
    for (int f = 0; f < count; ++f) {
      const double a = 2.0 * std::numbers::pi * turn[f] / count;
      MeshModel::Vertex wing;
      wing.position = Eigen::Vector3f(float(std::cos(a)), float(std::sin(a)), 0.3f);
      vertices.push_back(wing);
      const std::uint32_t base = f % 2 ? 2 : 0, wingId = std::uint32_t(vertices.size() - 1);
      faces.push_back({f % 3 ? std::vector<std::uint32_t>{base, base + 1, wingId}
                             : std::vector<std::uint32_t>{wingId, base + 1, base}});
    }
    const Pairs pairs = findAdjacentFaces(vertices, faces);
    ASSERT_EQ(pairs.size(), std::size_t(count));
    EXPECT_TRUE(std::is_sorted(pairs.begin(), pairs.end()));
    for (const auto& [i, j] : pairs) {
      ASSERT_LT(i, j);
      const int apart = std::abs(turn[std::size_t(i)] - turn[std::size_t(j)]);
      EXPECT_TRUE(apart == 1 || apart == count - 1) << i << ", " << j;
    }
  }
}

// Corners that crowd within the tolerance: a cone whose apex and base
// centre are a copy per face, moved by up to about the tolerance (some
// copies within it of each other, some not), and a sheet so small that
// FLT_EPSILON would run all its corners together (scaled to 2e-7 m). A
// model under 1.2 mm is joined at 1e-4 of its size: the sheet keeps the
// pairs it has at 10 cm.
TEST(FaceAdjacency, CrowdedCorners) {
  const fs::path dir = zebtest::freshTestDirectory("zeb_mesh_crowd_");
  zebtest::writeAll(dir / "noisy.obj", zebtest::coneObj(300, 0.05f, 0.1f, 1e-7f));
  zebtest::writeAll(dir / "sheet.obj", zebtest::gridObj(12, 9, 0.1f));
  const MeshModel noisy(dir / "noisy.obj", "", true, 1.0f);
  const MeshModel sheet(dir / "sheet.obj", "", true, 1.0f);
  const MeshModel tiny(dir / "sheet.obj", "", true, 2e-6f);  // (the importer welds a tiny file)
  fs::remove_all(dir);

  ASSERT_GT(noisy.vertices.size(), 800u);  // 300 + 600 copies, a few welded on import
  EXPECT_EQ(sharedPositionTolerance(noisy.vertices), FLT_EPSILON);
  EXPECT_EQ(noisy.adjacentFaces, quadraticAdjacency(noisy.vertices, noisy.faces));
  // All rim edges, and some of the 600 apex and centre edges.
  EXPECT_GT(noisy.adjacentFaces.size(), 400u);
  EXPECT_LT(noisy.adjacentFaces.size(), 900u);

  EXPECT_FLOAT_EQ(sharedPositionTolerance(tiny.vertices), 2e-7f * 1e-4f);
  ASSERT_EQ(sheet.faces.size(), 216u);
  EXPECT_EQ(sheet.adjacentFaces.size(), 12u * 8 + 11 * 9 + 12 * 9);
  EXPECT_EQ(tiny.adjacentFaces, sheet.adjacentFaces);
  EXPECT_EQ(tiny.adjacentFaces, quadraticAdjacency(tiny.vertices, tiny.faces));

  // Just above 1.2 mm, FLT_EPSILON; below, the share of the size.
  std::vector<MeshModel::Vertex> span(2);
  span[1].position.x() = 1.25e-3f;
  EXPECT_EQ(sharedPositionTolerance(span), FLT_EPSILON);
  span[1].position.x() = 1e-3f;
  EXPECT_FLOAT_EQ(sharedPositionTolerance(span), 1e-7f);
}

// A face whose corners lie at fewer than two points has no edge to share.
TEST(FaceAdjacency, CollapsedFaces) {
  std::vector<MeshModel::Vertex> vertices(4);
  vertices[1].position = {1, 0, 0};
  vertices[2].position = {0, 1, 0};
  vertices[3].position = {1, 0, 0};
  const std::vector<MeshModel::Face> faces = {
      {{0, 1, 2}}, {{1, 1, 3}}, {{2, 2, 0}}, {{0, 0, 0}}, {{2, 0, 1}}};
  // (0, 2) and (2, 4) by edge 0-2; (0, 4) by all three; 1 and 3 collapse to a point.
  EXPECT_EQ(findAdjacentFaces(vertices, faces), (Pairs{{0, 2}, {0, 4}, {2, 4}}));
}
}  // namespace
}  // namespace ZEBVision
