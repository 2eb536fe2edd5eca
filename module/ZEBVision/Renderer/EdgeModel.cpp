#include "ZEBVision/Renderer/EdgeModel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <unordered_map>
#include <utility>

#include <Eigen/Geometry>

#include <fmt/format.h>

#include "ZEBVision/Geometry/ThreadEngine.h"
#include "ZEBVision/Renderer/GridCell.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "config/BinaryFiles.h"
#include "config/FileSystem.h"
#include "config/Logger.h"
#include "config/Profiler.h"
#include "config/StagedFiles.h"

namespace ZEBVision {
namespace {

// Smallest encodings: a 3 x 1 float block, and a face pair without samples.
constexpr std::uint64_t kBlockBytes = 4 + 4 + 3 * 4;
constexpr std::uint64_t kFacePairBytes = 4 * kBlockBytes + 8;

// Tags of the two per-thread engines.
struct SamplingEngine {};
struct ThinningEngine {};

void logDrawnSeed(std::uint32_t seed) { log(3, "Random seed set to {}.", seed); }

// Edge length in double: the float norm overflows for ends beyond about
// 1e19 (no point could be placed then, and halving would not end).
double edgeLength(const Eigen::Vector3f& a, const Eigen::Vector3f& b) {
  return (a.cast<double>() - b.cast<double>()).norm();
}

void splitEdge(const Eigen::Vector3f& a, const Eigen::Vector3f& b, float spacing,
               std::mt19937& engine, std::vector<Eigen::Vector3f>& out) {
  float length = (a - b).norm();
  if (!std::isfinite(length)) length = static_cast<float>(edgeLength(a, b));
  const Eigen::Vector3f mid = (a + b) / 2.0f;
  // Ends closer than float resolution have no point strictly between them;
  // halving them again would never end.
  if (mid == a || mid == b) return;
  if (length > 2.0f * spacing) {
    out.push_back(mid);
    splitEdge(a, mid, spacing, engine, out);
    splitEdge(mid, b, spacing, engine, out);
    return;
  }
  std::binomial_distribution<int> draw(1, static_cast<double>(length / (2.0f * spacing)));
  if (draw(engine) == 1) out.push_back(mid);
}

// floor(v / s) as a cell index; values beyond +-2^62 (or NaN) are clamped
// instead of overflowing the conversion.
std::int64_t cellIndex(float v, float s) {
  const float q = std::floor(v / s);
  constexpr float kLimit = 0x1p62f;
  if (!(q > -kLimit)) return q < 0.0f ? -(std::int64_t{1} << 62) : 0;
  if (!(q < kLimit)) return std::int64_t{1} << 62;
  return static_cast<std::int64_t>(q);
}

}  // namespace

EdgeModel::EdgeModel(const MeshModel& mesh, const Settings& settings,
                     std::optional<std::uint32_t> seed)
    : sampleSpacing(settings.sampleSpacing),
      sharpEdgeAngle(settings.sharpEdgeAngle),
      consideredEdgeAngle(settings.consideredEdgeAngle),
      maxSharpSamples(settings.maxSharpSamples),
      targetSampleCount(settings.targetSampleCount) {
  facePairs.reserve(mesh.adjacentFaces.size());
  const auto faceCount = static_cast<std::int64_t>(mesh.faces.size());
  const float tolerance = sharedPositionTolerance(mesh.vertices);
  for (const auto& [i, j] : mesh.adjacentFaces) {
    if (i < 0 || j < 0 || i >= faceCount || j >= faceCount) continue;
    const MeshModel::Face& first = mesh.faces[static_cast<std::size_t>(i)];
    const MeshModel::Face& second = mesh.faces[static_cast<std::size_t>(j)];
    const std::vector<std::uint32_t> shared =
        sharedCornerIds(mesh.vertices, first, second, tolerance);
    if (shared.size() < 2) continue;
    SampledFacePair pair;
    pair.normalA = first.normal;
    pair.normalB = second.normal;
    pair.edge.pointA = mesh.vertices[shared[0]].position;
    pair.edge.pointB = mesh.vertices[shared[1]].position;
    facePairs.push_back(std::move(pair));
  }

  std::sort(facePairs.begin(), facePairs.end(),
            [](const SampledFacePair& a, const SampledFacePair& b) {
              return a.normalA.dot(a.normalB) < b.normalA.dot(b.normalB);
            });

  numSharpEdges = countEdges(sharpEdgeAngle);
  threadLogger("ZEBVision")->debug("Found {} sharp edges.", numSharpEdges);
  numConsideredEdges = countEdges(consideredEdgeAngle);
  threadLogger("ZEBVision")
      ->debug("Considering {} out of {} edges.", numConsideredEdges, facePairs.size());

  sampleEdges(seed);
  if (targetSampleCount) thinSamples(*targetSampleCount, seed);
}

std::int32_t EdgeModel::countEdges(float angle) const {
  const float c = std::cos(angle * 3.1415927f / 180.0f);
  std::size_t i = 0;
  while (i < facePairs.size() && !(facePairs[i].normalA.dot(facePairs[i].normalB) > c)) ++i;
  return static_cast<std::int32_t>(i);
}

std::vector<Eigen::Vector3f> EdgeModel::calculateSamplePoints(const Edge& edge, float spacing,
                                                              std::optional<std::uint32_t> seed) {
  std::vector<Eigen::Vector3f> points;
  if (!(spacing > 0.0f) || !std::isfinite(spacing)) return points;
  if (!edge.pointA.allFinite() || !edge.pointB.allFinite()) return points;
  // Long edges are sampled more sparsely instead of without bound.
  const double length = edgeLength(edge.pointA, edge.pointB);
  if (!(length <= std::numeric_limits<float>::max())) return points;
  // Halving ends with pieces of up to 2 x spacing, each adding at most one
  // point: length / spacing points at most.
  spacing = std::max(spacing, static_cast<float>(2.0 * length / kMaxEdgeSamples));
  std::mt19937& engine = threadEngine<SamplingEngine>(seed, &logDrawnSeed);
  splitEdge(edge.pointA, edge.pointB, spacing, engine, points);
  return points;
}

namespace {

// A spacing at least `spacing` that gives the edges [first, last) about
// kMaxModelSamples points at most: a model of absurd size gets sparse
// samples, not unbounded memory.
float boundedSpacing(const std::vector<EdgeModel::SampledFacePair>& pairs, std::size_t first,
                     std::size_t last, float spacing) {
  double total = 0.0;
  for (std::size_t e = first; e < last && e < pairs.size(); ++e) {
    const double length = edgeLength(pairs[e].edge.pointA, pairs[e].edge.pointB);
    if (std::isfinite(length)) total += length;
  }
  if (!(total / spacing > EdgeModel::kMaxModelSamples)) return spacing;
  return static_cast<float>(total / EdgeModel::kMaxModelSamples);
}

}  // namespace

void EdgeModel::sampleEdges(std::optional<std::uint32_t> seed) {
  const auto sharpCount =
      std::min(static_cast<std::size_t>(std::max(numSharpEdges, 0)), facePairs.size());
  if (sharpCount > 0) {
    struct Sample {
      std::size_t pair;
      std::size_t index;
      float score;
    };
    std::vector<Sample> all;
    const float sharpSpacing = boundedSpacing(facePairs, 0, sharpCount, sampleSpacing * 0.1f);
    for (std::size_t e = 0; e < sharpCount; ++e) {
      SampledFacePair& pair = facePairs[e];
      pair.samplePoints = calculateSamplePoints(pair.edge, sharpSpacing, seed);
      const float score = -pair.normalA.dot(pair.normalB);
      for (std::size_t k = 0; k < pair.samplePoints.size(); ++k) all.push_back({e, k, score});
    }

    // One point per cell of the spacing: the sharpest crease's, and of equal
    // scores the one nearest the cell centre.
    const float s = sampleSpacing;
    std::unordered_map<GridCell, std::size_t, GridCellHash> kept;
    for (std::size_t n = 0; n < all.size(); ++n) {
      const Eigen::Vector3f& p = facePairs[all[n].pair].samplePoints[all[n].index];
      const GridCell cell{cellIndex(p.x(), s), cellIndex(p.y(), s), cellIndex(p.z(), s)};
      const auto [slot, inserted] = kept.try_emplace(cell, n);
      if (inserted) continue;
      const Sample& held = all[slot->second];
      if (all[n].score > held.score) {
        slot->second = n;
      } else if (all[n].score == held.score) {
        const Eigen::Vector3f centre((std::floor(p.x() / s) + 0.5f) * s,
                                     (std::floor(p.y() / s) + 0.5f) * s,
                                     (std::floor(p.z() / s) + 0.5f) * s);
        const Eigen::Vector3f& heldPoint = facePairs[held.pair].samplePoints[held.index];
        if ((p - centre).squaredNorm() < (heldPoint - centre).squaredNorm()) slot->second = n;
      }
    }
    std::vector<std::size_t> keptIndices;
    keptIndices.reserve(kept.size());
    for (const auto& entry : kept) keptIndices.push_back(entry.second);
    std::sort(keptIndices.begin(), keptIndices.end());

    const auto limit = static_cast<std::size_t>(std::max(maxSharpSamples, 0));
    if (keptIndices.size() > limit) {
      const std::size_t surplus = keptIndices.size() - limit;
      std::random_device device("default");
      std::mt19937 engine(device());
      for (std::size_t k = 0; k < surplus; ++k) {
        std::uniform_int_distribution<std::size_t> pick(0, keptIndices.size() - k - 1);
        std::swap(keptIndices[k], keptIndices[k + pick(engine)]);
      }
      keptIndices.erase(keptIndices.begin(), keptIndices.begin() + std::ptrdiff_t(surplus));
    }
    std::vector<bool> keep(all.size(), false);
    for (const std::size_t n : keptIndices) keep[n] = true;

    std::size_t n = 0;
    for (std::size_t e = 0; e < sharpCount; ++e) {
      std::vector<Eigen::Vector3f>& points = facePairs[e].samplePoints;
      std::vector<Eigen::Vector3f> remaining;
      for (const Eigen::Vector3f& p : points)
        if (keep[n++]) remaining.push_back(p);
      points = std::move(remaining);
    }
  }
  const float spacing = boundedSpacing(facePairs, sharpCount, facePairs.size(), sampleSpacing);
  for (std::size_t e = sharpCount; e < facePairs.size(); ++e)
    facePairs[e].samplePoints = calculateSamplePoints(facePairs[e].edge, spacing, seed);
}

void EdgeModel::thinSamples(std::int32_t target, std::optional<std::uint32_t> seed) {
  std::size_t total = 0;
  for (const SampledFacePair& pair : facePairs) total += pair.samplePoints.size();
  const float ratio = static_cast<float>(target) / static_cast<float>(total);
  for (SampledFacePair& pair : facePairs) {
    const std::size_t n = pair.samplePoints.size();
    if (n == 0) continue;
    const float wanted = static_cast<float>(n) * ratio;
    std::size_t e = 1;
    if (wanted >= 1.0f) {
      if (!(wanted < static_cast<float>(n) + 1.0f)) continue;  // would keep more than it has
      e = static_cast<std::size_t>(wanted);
    }
    if (e > n) continue;
    std::shuffle(pair.samplePoints.begin(), pair.samplePoints.end(),
                 threadEngine<ThinningEngine>(seed, &logDrawnSeed));
    pair.samplePoints.resize(e);
  }
}

std::vector<bool> EdgeModel::getSilhouetteEdges(const SE3<float>& pose,
                                                bool includeSharpEdges) const {
  ZEB_PROFILE_BLOCK("getSilhouetteEdges");
  std::vector<bool> silhouette(facePairs.size(), false);
  const Eigen::Matrix3f R = rotationMatrixOf(pose.rotation);
  const auto count = static_cast<std::int64_t>(facePairs.size());
  // Counts read from a file are clamped to the list.
  const std::int64_t first =
      includeSharpEdges ? 0 : std::clamp<std::int64_t>(numSharpEdges, 0, count);
  const std::int64_t last = std::clamp<std::int64_t>(numConsideredEdges, 0, count);
  for (std::int64_t i = first; i < last; ++i) {
    const SampledFacePair& pair = facePairs[static_cast<std::size_t>(i)];
    const Eigen::Vector3f c = R * ((pair.edge.pointA + pair.edge.pointB) / 2.0f) + pose.translation;
    const Eigen::Vector3f d = c.squaredNorm() > 0.0f ? Eigen::Vector3f(c / c.norm()) : c;
    const bool a = d.dot(R * pair.normalA) < 0.0f;
    const bool b = d.dot(R * pair.normalB) < 0.0f;
    silhouette[static_cast<std::size_t>(i)] = a != b;
  }
  return silhouette;
}

namespace {

Eigen::Vector2f projectThrough(const Eigen::Matrix3f& K, const Eigen::Vector3f& X) {
  const float z = K(2, 0) * X.x() + K(2, 1) * X.y() + K(2, 2) * X.z();
  return {(K(0, 0) * X.x() + K(0, 1) * X.y() + K(0, 2) * X.z()) / z,
          (K(1, 0) * X.x() + K(1, 1) * X.y() + K(1, 2) * X.z()) / z};
}

// atan2(dy, dx) + pi/2 from a polynomial arctangent of the octant's ratio.
float edgeNormalAngle(float dx, float dy) {
  constexpr float kPi = 3.14159265f;
  constexpr float kHalfPi = kPi / 2.0f;
  const float ax = std::abs(dx), ay = std::abs(dy);
  const float r = std::min(ax, ay) / std::max(ax, ay);
  const float s = r * r;
  const float p = ((-0.046496473f * s + 0.15931422f) * s - 0.32762277f) * s * r + r;
  float t = ay > ax ? kHalfPi - p : p;
  if (dx < 0.0f) t = kPi - t;
  return dy < 0.0f ? kHalfPi - t : t + kHalfPi;
}

}  // namespace

ProjectedSamples projectPoints(const EdgeModel::SampledFacePair& pair, const SE3<float>& pose,
                               const CameraIntrinsics& camera) {
  const Eigen::Matrix3f R = rotationMatrixOf(pose.rotation);
  ProjectedSamples out;
  out.points.reserve(pair.samplePoints.size());
  for (const Eigen::Vector3f& p : pair.samplePoints)
    out.points.push_back(projectThrough(camera.K, Eigen::Vector3f(R * p + pose.translation)));
  const Eigen::Vector2f a =
      projectThrough(camera.K, Eigen::Vector3f(R * pair.edge.pointA + pose.translation));
  const Eigen::Vector2f b =
      projectThrough(camera.K, Eigen::Vector3f(R * pair.edge.pointB + pose.translation));
  const float dx = b.x() - a.x(), dy = b.y() - a.y();
  out.angle = dx == 0.0f && dy == 0.0f ? 3.14159265f / 2.0f : edgeNormalAngle(dx, dy);
  out.normal = {std::cos(out.angle), std::sin(out.angle)};
  return out;
}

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
  // The settings start with two int32 counts where a face pair or a sample
  // point starts with the shape of a 3 x 1 block: settings that read as that
  // shape, with bytes after them, are a record the counts left out. Other
  // bytes after the settings are passed on as a note.
  const bool recordLeftOut = model->numSharpEdges == 3 && model->numConsideredEdges == 1;
  const std::string leftOut = fmt::format(
      "the face pair count {} (or the last pair's sample count) is short of the records stored: "
      "the settings read as a sharp-edge count of 3 and a considered-edge count of 1, the shape "
      "of the 3 x 1 block that starts a face pair or a sample point",
      model->facePairs.size());
  in.finish(recordLeftOut ? leftOut.c_str() : nullptr);
  return model;
}

bool EdgeModel::save(const std::filesystem::path& path) const {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty() && !isDirectory(folder) && !createDirectories(folder)) {
    log(5, "Failed to create directory {}.", path);
    return false;
  }
  StagedFiles staged;
  {
    BinaryFileWriter out(staged.stage(path));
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
  }
  if (!staged.commit())
    throw cereal::Exception("Failed to move the edge model into place: " + path.string());
  return true;
}

namespace {

std::string pointText(const Eigen::Vector3f& p) {
  return fmt::format("({}, {}, {})", p.x(), p.y(), p.z());
}

// Distance from p to the segment [a, b], in double.
double segmentDistance(const Eigen::Vector3d& p, const Eigen::Vector3d& a,
                       const Eigen::Vector3d& b) {
  const Eigen::Vector3d d = b - a;
  const double squared = d.squaredNorm();
  const double t = squared > 0.0 ? std::clamp((p - a).dot(d) / squared, 0.0, 1.0) : 0.0;
  return (p - (a + t * d)).norm();
}

// The mesh's box grown by 1 % of its diagonal: edge ends the builder puts
// on the mesh lie within it.
Eigen::AlignedBox3d grownMeshBox(const Eigen::Vector3f& minBound, const Eigen::Vector3f& maxBound) {
  const Eigen::Vector3d low = minBound.cast<double>(), high = maxBound.cast<double>();
  const double slack = 0.01 * (high - low).norm();
  return {low.array() - slack, high.array() + slack};
}

// The box sides of `a` to `b` (metres) in millimetres, as the model file
// is read.
std::string millimetres(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  const Eigen::Vector3d side = (b - a) * 1000.0;
  return fmt::format("{:.4g} x {:.4g} x {:.4g} mm", side.x(), side.y(), side.z());
}

// Why the edges cannot belong to a mesh of the box [minBound, maxBound]:
// their own box is of another size (its diagonal more than 1.5 times the
// mesh's with most edge ends outside the mesh's box, or under a hundredth
// of it with most inside); empty when the sizes agree. A factor of about 1000 either way is
// a mesh in the other unit than the one the edges were made from.
std::string sizeDisagreement(const std::vector<EdgeModel::SampledFacePair>& pairs,
                             const Eigen::Vector3f& minBound, const Eigen::Vector3f& maxBound) {
  const Eigen::AlignedBox3d meshBox(minBound.cast<double>(), maxBound.cast<double>());
  const Eigen::AlignedBox3d grown = grownMeshBox(minBound, maxBound);
  Eigen::AlignedBox3d edgeBox;
  std::size_t outside = 0;
  for (const EdgeModel::SampledFacePair& pair : pairs)
    for (const Eigen::Vector3f& end : {pair.edge.pointA, pair.edge.pointB}) {
      edgeBox.extend(end.cast<double>());
      if (!grown.contains(end.cast<double>())) ++outside;
    }
  const double factor = edgeBox.diagonal().norm() / meshBox.diagonal().norm();
  // Most ends outside: a larger model (or a shifted one, which the end
  // check names); most inside: a speck within it. Ends all on one point
  // have no size.
  const bool mostOutside = outside > pairs.size();
  const bool larger = mostOutside && factor > 1.5;
  const bool speck = !mostOutside && factor < 0.01 && edgeBox.diagonal().norm() > 0.0;
  if (!larger && !speck) return {};
  std::string question;
  if (std::abs(std::log10(factor) - 3.0) < 0.3)
    question = "; is the mesh in metres? The model file is read in millimetres";
  else if (std::abs(std::log10(factor) + 3.0) < 0.3)
    question = "; is the mesh in millimetres where the edge model was made from it in metres?";
  return fmt::format(
      "does not fit the mesh: the mesh and the edge model disagree in size (the edges span {}, "
      "the mesh {}: {:.4g} times its size){}",
      millimetres(edgeBox.min(), edgeBox.max()), millimetres(meshBox.min(), meshBox.max()), factor,
      question);
}

}  // namespace

std::string edgeModelDefect(const EdgeModel& edges, const Eigen::Vector3f& minBound,
                            const Eigen::Vector3f& maxBound) {
  const std::vector<EdgeModel::SampledFacePair>& pairs = edges.facePairs;
  if (pairs.empty()) return "holds no face pairs";
  for (const EdgeModel::SampledFacePair& pair : pairs) {
    bool finite = pair.normalA.allFinite() && pair.normalB.allFinite() &&
                  pair.edge.pointA.allFinite() && pair.edge.pointB.allFinite();
    for (const Eigen::Vector3f& p : pair.samplePoints) finite = finite && p.allFinite();
    if (!finite) return "holds values that are not finite numbers";
  }
  // Counts beyond the pairs stop at the last pair wherever they are used.
  if (edges.numSharpEdges < 0)
    return fmt::format("holds a sharp-edge count of {}", edges.numSharpEdges);
  if (edges.numConsideredEdges < 0)
    return fmt::format("holds a considered-edge count of {}", edges.numConsideredEdges);
  // The building settings, kept for the record.
  if (!(edges.sampleSpacing > 0.0f) || !std::isfinite(edges.sampleSpacing))
    return fmt::format("holds a sample spacing of {}", edges.sampleSpacing);
  for (const auto& [name, angle] : {std::pair{"sharp", edges.sharpEdgeAngle},
                                    std::pair{"considered", edges.consideredEdgeAngle}})
    if (!(angle >= 0.0f && angle <= 180.0f))
      return fmt::format("holds a {}-edge angle of {} degrees (0 to 180)", name, angle);
  if (edges.maxSharpSamples < 0)
    return fmt::format("holds a sharp-sample limit of {}", edges.maxSharpSamples);
  // Pairs are stored sharpest first and counted as the builder counts them:
  // a sharp count of 0 is a smooth mesh, followed by its outline. Where the
  // first pair is sharp, the count left out the creases the tracker follows
  // in every view, and the outline alone does not hold the pose.
  if (edges.numSharpEdges == 0) {
    const EdgeModel::SampledFacePair& first = pairs.front();
    const float dot = first.normalA.dot(first.normalB);
    if (!(dot > std::cos(edges.sharpEdgeAngle * 3.1415927f / 180.0f)))
      return fmt::format(
          "holds a sharp-edge count of 0, but its first face pair's faces meet at {:.1f} degrees, "
          "not less than its sharp-edge angle of {} degrees: the count leaves out the sharp edges",
          std::acos(std::clamp(dot, -1.0f, 1.0f)) * 180.0f / 3.1415927f, edges.sharpEdgeAngle);
  }
  // Face normals are unit vectors, or zero for a face without area.
  for (const EdgeModel::SampledFacePair& pair : pairs)
    for (const Eigen::Vector3f& n : {pair.normalA, pair.normalB}) {
      const float norm = n.norm();
      if (norm != 0.0f && !(std::abs(norm - 1.0f) <= 0.01f))
        return fmt::format("holds a face normal {} of length {} (1, or 0 for a face without area)",
                           pointText(n), norm);
    }

  if (const std::string size = sizeDisagreement(pairs, minBound, maxBound); !size.empty())
    return size;
  const Eigen::AlignedBox3d grown = grownMeshBox(minBound, maxBound);
  for (const EdgeModel::SampledFacePair& pair : pairs)
    for (const Eigen::Vector3f& end : {pair.edge.pointA, pair.edge.pointB})
      if (!grown.contains(end.cast<double>()))
        return fmt::format("holds an edge end point at {}, outside the mesh's box from {} to {}",
                           pointText(end), pointText(minBound), pointText(maxBound));

  for (const EdgeModel::SampledFacePair& pair : pairs) {
    const Eigen::Vector3d a = pair.edge.pointA.cast<double>(), b = pair.edge.pointB.cast<double>();
    // Samples are drawn along an edge and follow its projected direction:
    // an edge without length has neither.
    if (!pair.samplePoints.empty() && a == b)
      return fmt::format("holds {} sample points on an edge of length 0 at {}",
                         pair.samplePoints.size(), pointText(pair.edge.pointA));
    // Halving in float puts the builder's points off the line by a few
    // float steps of the coordinates.
    const double tolerance =
        1e-3 * (b - a).norm() + 1e-6 * std::max(a.cwiseAbs().maxCoeff(), b.cwiseAbs().maxCoeff());
    for (const Eigen::Vector3f& p : pair.samplePoints)
      if (segmentDistance(p.cast<double>(), a, b) > tolerance)
        return fmt::format("holds a sample point at {} off its face pair's edge from {} to {}",
                           pointText(p), pointText(pair.edge.pointA), pointText(pair.edge.pointB));
  }

  // The tracker follows the sharp pairs and, where they outline the model,
  // the considered ones.
  const auto followed =
      std::min(static_cast<std::size_t>(std::max(edges.numSharpEdges, edges.numConsideredEdges)),
               pairs.size());
  std::size_t samples = 0;
  for (std::size_t e = 0; e < followed; ++e) samples += pairs[e].samplePoints.size();
  if (samples == 0) return "holds no sample points on its sharp or considered face pairs";
  return {};
}

}  // namespace ZEBVision
