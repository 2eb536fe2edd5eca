#pragma once
// The lines a triangle mesh shows in a pinhole image, found on the CPU
// without the renderer or the edge model, as a reference for edge-based
// training: the mesh edges whose faces meet at a crease of at least
// `creaseDegrees` or of which exactly one face turns towards the camera
// (silhouette), cut to the pieces that a ray from the camera centre reaches
// before any triangle. Corners are welded by exact position (an OBJ's shared
// "v" line), so split normals or texture coordinates do not open the mesh;
// edges of one face only (open borders) are left out.
//
// Each piece is a 2D segment in pixels (the camera's K, pixel centres at
// +0.5) with the label of its normal: the edge direction turned by +90
// degrees, on eight bins of 22.5 degrees over half a turn (opposite normals
// share a bin), bin 0 at angle -pi.
//
// Visibility is sampled along each edge every `stepPixels` of its image
// length; a sample hides behind a triangle that the ray meets more than
// `depthTolerance` (relative) before it, and a run of two or more visible
// samples gives one piece reaching half a step past its ends. Triangles are binned by
// their image bounds, so a view of a few thousand triangles takes
// milliseconds. Pure functions; no state.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numbers>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace zebtest {

struct ImageEdgeSegment {
  Eigen::Vector2f a = Eigen::Vector2f::Zero();
  Eigen::Vector2f b = Eigen::Vector2f::Zero();
  int label = 0;
};

// Bin of a normal at `angle` radians.
inline int normalBin(double angle) {
  const double bins = (angle + std::numbers::pi) * 8.0 / std::numbers::pi;
  return ((static_cast<int>(std::floor(bins + 0.5)) % 8) + 8) % 8;
}

inline int binDistance(int a, int b) {
  const int d = std::abs(a - b) % 8;
  return std::min(d, 8 - d);
}

// A segment from `a` to `b` with the bin of its +90 degree normal.
inline ImageEdgeSegment imageEdgeSegment(const Eigen::Vector2f& a, const Eigen::Vector2f& b) {
  const double angle = std::atan2(double(b.y()) - a.y(), double(b.x()) - a.x());
  return {a, b, normalBin(angle + std::numbers::pi / 2)};
}

struct VisibleEdgeSettings {
  double creaseDegrees = 44.0;
  double stepPixels = 0.25;
  double depthTolerance = 1e-4;
  bool occlusion = true;  // false: every piece inside the image counts as seen
};

namespace visible_edges_detail {

using Vec3 = Eigen::Vector3d;

// Parameter along the ray from the origin through `p` (p at 1) at which it
// meets triangle (a, b, c), or infinity.
inline double rayHit(const Vec3& p, const Vec3& a, const Vec3& b, const Vec3& c) {
  const Vec3 e1 = b - a, e2 = c - a;
  const Vec3 q = p.cross(e2);
  const double det = e1.dot(q);
  if (std::abs(det) < 1e-300) return std::numeric_limits<double>::infinity();
  const Vec3 s = -a;
  const double u = s.dot(q) / det;
  if (u < 0.0 || u > 1.0) return std::numeric_limits<double>::infinity();
  const Vec3 r = s.cross(e1);
  const double v = p.dot(r) / det;
  if (v < 0.0 || u + v > 1.0) return std::numeric_limits<double>::infinity();
  return e2.dot(r) / det;
}

struct TriangleBins {
  static constexpr int kCell = 8;
  int columns = 0, rows = 0;
  std::vector<std::vector<std::uint32_t>> cells;
  std::vector<std::uint32_t> everywhere;  // triangles reaching behind the camera

  const std::vector<std::uint32_t>* at(double x, double y) const {
    const int cx = static_cast<int>(std::floor(x / kCell)),
              cy = static_cast<int>(std::floor(y / kCell));
    if (cx < 0 || cy < 0 || cx >= columns || cy >= rows) return nullptr;
    return &cells[std::size_t(cy) * std::size_t(columns) + std::size_t(cx)];
  }
};

}  // namespace visible_edges_detail

// The visible crease and silhouette pieces of the mesh (`positions` in
// model units, `triangles` three ids each) seen at model-to-camera pose
// (R, t) through `K` in a width x height image.
inline std::vector<ImageEdgeSegment> visibleMeshEdges(
    const std::vector<Eigen::Vector3f>& positions, const std::vector<std::uint32_t>& triangles,
    const Eigen::Matrix3f& R, const Eigen::Vector3f& t, const Eigen::Matrix3f& K, int width,
    int height, const VisibleEdgeSettings& settings = {}) {
  using namespace visible_edges_detail;
  const Eigen::Matrix3d Rd = R.cast<double>(), Kd = K.cast<double>();
  const Vec3 td = t.cast<double>();

  // Welded corners in the camera frame.
  std::map<std::array<float, 3>, std::uint32_t> ids;
  std::vector<std::uint32_t> weld(positions.size());
  std::vector<Vec3> camera;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const auto [slot, added] =
        ids.try_emplace(std::array<float, 3>{positions[i].x(), positions[i].y(), positions[i].z()},
                        std::uint32_t(camera.size()));
    if (added) camera.push_back(Rd * positions[i].cast<double>() + td);
    weld[i] = slot->second;
  }
  auto project = [&](const Vec3& p) -> Eigen::Vector2d {
    const Vec3 c = Kd * p;
    return c.head<2>() / c.z();
  };

  struct Face {
    std::array<std::uint32_t, 3> v;
    Vec3 normal;
    bool front;
  };
  std::vector<Face> faces;
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::vector<std::uint32_t>> edgeFaces;
  for (std::size_t k = 0; k + 2 < triangles.size(); k += 3) {
    Face f{};
    for (int c = 0; c < 3; ++c) {
      if (triangles[k + std::size_t(c)] >= weld.size()) return {};
      f.v[std::size_t(c)] = weld[triangles[k + std::size_t(c)]];
    }
    const Vec3 n = (camera[f.v[1]] - camera[f.v[0]]).cross(camera[f.v[2]] - camera[f.v[0]]);
    if (!(n.norm() > 0.0)) continue;
    f.normal = n.normalized();
    // The plane's side the camera centre (the origin) is on.
    f.front = f.normal.dot(camera[f.v[0]]) < 0.0;
    for (int c = 0; c < 3; ++c) {
      const std::uint32_t a = f.v[std::size_t(c)], b = f.v[std::size_t((c + 1) % 3)];
      if (a != b)
        edgeFaces[{std::min(a, b), std::max(a, b)}].push_back(std::uint32_t(faces.size()));
    }
    faces.push_back(f);
  }

  TriangleBins bins;
  bins.columns = (width + TriangleBins::kCell - 1) / TriangleBins::kCell;
  bins.rows = (height + TriangleBins::kCell - 1) / TriangleBins::kCell;
  bins.cells.resize(std::size_t(bins.columns) * std::size_t(bins.rows));
  for (std::uint32_t i = 0; i < faces.size(); ++i) {
    const Face& f = faces[i];
    if (camera[f.v[0]].z() <= 0.0 && camera[f.v[1]].z() <= 0.0 && camera[f.v[2]].z() <= 0.0)
      continue;
    if (camera[f.v[0]].z() <= 0.0 || camera[f.v[1]].z() <= 0.0 || camera[f.v[2]].z() <= 0.0) {
      bins.everywhere.push_back(i);
      continue;
    }
    Eigen::Vector2d lo = Eigen::Vector2d::Constant(std::numeric_limits<double>::infinity());
    Eigen::Vector2d hi = -lo;
    for (const std::uint32_t v : f.v) {
      const Eigen::Vector2d p = project(camera[v]);
      lo = lo.cwiseMin(p);
      hi = hi.cwiseMax(p);
    }
    const int x0 = std::max(0, int(std::floor(lo.x() / TriangleBins::kCell)));
    const int y0 = std::max(0, int(std::floor(lo.y() / TriangleBins::kCell)));
    const int x1 = std::min(bins.columns - 1, int(std::floor(hi.x() / TriangleBins::kCell)));
    const int y1 = std::min(bins.rows - 1, int(std::floor(hi.y() / TriangleBins::kCell)));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        bins.cells[std::size_t(y) * std::size_t(bins.columns) + std::size_t(x)].push_back(i);
  }

  auto visible = [&](const Vec3& p) {
    const Eigen::Vector2d q = project(p);
    if (p.z() <= 0.0 || q.x() < 0.0 || q.y() < 0.0 || q.x() >= width || q.y() >= height)
      return false;
    if (!settings.occlusion) return true;
    const double limit = 1.0 - settings.depthTolerance;
    const std::array<const std::vector<std::uint32_t>*, 2> lists = {bins.at(q.x(), q.y()),
                                                                    &bins.everywhere};
    for (const std::vector<std::uint32_t>* list : lists) {
      if (list == nullptr) continue;
      for (const std::uint32_t i : *list) {
        const Face& f = faces[i];
        const double s = rayHit(p, camera[f.v[0]], camera[f.v[1]], camera[f.v[2]]);
        if (s > 0.0 && s < limit) return false;
      }
    }
    return true;
  };

  const double crease = std::cos(settings.creaseDegrees * std::numbers::pi / 180.0);
  std::vector<ImageEdgeSegment> pieces;
  for (const auto& [edge, list] : edgeFaces) {
    bool shows = false;
    for (std::size_t i = 0; i < list.size() && !shows; ++i)
      for (std::size_t j = i + 1; j < list.size() && !shows; ++j) {
        const Face &f = faces[list[i]], &g = faces[list[j]];
        shows = f.normal.dot(g.normal) <= crease || f.front != g.front;
      }
    if (!shows) continue;
    const Vec3 &A = camera[edge.first], &B = camera[edge.second];
    if (A.z() <= 0.0 || B.z() <= 0.0) continue;
    const Eigen::Vector2d a = project(A), b = project(B);
    const int steps = std::max(1, int(std::ceil((b - a).norm() / settings.stepPixels)));
    const ImageEdgeSegment whole = imageEdgeSegment(a.cast<float>(), b.cast<float>());
    auto at = [&](double s) { return project(A + std::clamp(s, 0.0, 1.0) * (B - A)); };
    int first = -1;
    for (int k = 0; k <= steps + 1; ++k) {
      const bool seen = k <= steps && visible(A + (double(k) / steps) * (B - A));
      if (seen && first < 0) first = k;
      if (!seen && first >= 0) {
        // A lone sample is a touch, as where a hidden edge meets the outline.
        if (k - 1 > first) {
          const double half = 0.5 / steps;
          pieces.push_back({at(double(first) / steps - half).cast<float>(),
                            at(double(k - 1) / steps + half).cast<float>(), whole.label});
        }
        first = -1;
      }
    }
  }
  return pieces;
}

// How a point with a label lies against a set of pieces: the distance to
// the nearest, and the least bin distance among those within `reach`
// (8 when none is).
struct EdgeAgreement {
  float distance = std::numeric_limits<float>::infinity();
  int binDistance = 8;
};

inline EdgeAgreement agreementWithEdges(const Eigen::Vector2f& p, int label,
                                        const std::vector<ImageEdgeSegment>& pieces,
                                        float reach = 1.0f) {
  EdgeAgreement out;
  for (const ImageEdgeSegment& s : pieces) {
    const Eigen::Vector2f ab = s.b - s.a;
    const float length2 = ab.squaredNorm();
    const float u = length2 > 0.0f ? std::clamp((p - s.a).dot(ab) / length2, 0.0f, 1.0f) : 0.0f;
    const float d = (s.a + u * ab - p).norm();
    out.distance = std::min(out.distance, d);
    if (d <= reach) out.binDistance = std::min(out.binDistance, binDistance(s.label, label));
  }
  return out;
}

}  // namespace zebtest
