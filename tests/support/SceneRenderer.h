#pragma once
// Synthetic camera frames of a flat picture for the image-target tests: the
// picture seen from a known pose over a background photograph.
//
// The picture lies in the plane z = 0 of its own frame: pixel p (centres at
// integers) at leftTop + (p + 1/2) · factor, x right, y down, z into the
// picture. renderTargetView draws it through an undistorted pinhole camera
// (the camera's distortion is ignored) with `pose` taking picture-plane
// points into the camera frame, sampling 2 x 2 points per frame pixel with
// bilinear interpolation; where a sample misses the picture (or the plane is
// behind the camera) it takes the background pixel, the photograph stretched
// over the whole frame (fitBackground). Frame pixel centres are at integers, as the corner
// extractor reads them. renderTargetViewThroughLens draws the same through the lens model.
//
// renderScene draws a scene of textured rectangles by casting one ray per
// pixel (or 2 x 2) and returns the image with the depth (camera z) each
// pixel centre sees; see TexturedRect below.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"
#include "ZEBVision/Image/ImageOP.h"

namespace zebtest {

struct PlanarPicture {
  ZEBVision::GrayImage image;
  Eigen::Vector2d leftTop = Eigen::Vector2d::Zero();
  Eigen::Vector2d factor = Eigen::Vector2d::Ones();  // plane units per pixel
};

// Bilinear read at (x, y), clamped to the image.
inline double sampleBilinear(const ZEBVision::GrayImage& image, double x, double y) {
  const double mx = double(image.width() - 1), my = double(image.height() - 1);
  x = std::clamp(x, 0.0, mx);
  y = std::clamp(y, 0.0, my);
  const auto x0 = static_cast<std::int32_t>(x), y0 = static_cast<std::int32_t>(y);
  const std::int32_t x1 = std::min(x0 + 1, image.width() - 1);
  const std::int32_t y1 = std::min(y0 + 1, image.height() - 1);
  const double fx = x - x0, fy = y - y0;
  const double a = image(x0, y0)[0] + (image(x1, y0)[0] - image(x0, y0)[0]) * fx;
  const double b = image(x0, y1)[0] + (image(x1, y1)[0] - image(x0, y1)[0]) * fx;
  return a + (b - a) * fy;
}

// The background photograph resized to the frame.
inline ZEBVision::GrayImage fitBackground(const ZEBVision::GrayImage& photo, std::int32_t width,
                                          std::int32_t height) {
  ZEBVision::GrayImage out(width, height);
  ZEBVision::resizeBilinear(photo, out);
  return out;
}

// `background` must have the camera's size.
inline ZEBVision::GrayImage renderTargetView(const ZEBVision::CameraRadTan& camera,
                                             const ZEBVision::SE3d& pose,
                                             const PlanarPicture& picture,
                                             const ZEBVision::GrayImage& background) {
  const std::int32_t W = camera.width, H = camera.height;
  ZEBVision::GrayImage frame(W, H);
  // Frame pixel -> picture pixel is one homography: K [r1 r2 t] maps the
  // plane to pixels, the picture rule maps picture pixels to the plane.
  const Eigen::Matrix3d R = pose.rotationMatrix();
  Eigen::Matrix3d planeToPixel;
  planeToPixel.col(0) = R.col(0);
  planeToPixel.col(1) = R.col(1);
  planeToPixel.col(2) = pose.translation;
  planeToPixel = camera.K * planeToPixel;
  Eigen::Matrix3d pictureToPlane;
  pictureToPlane << picture.factor.x(), 0.0, picture.leftTop.x() + 0.5 * picture.factor.x(), 0.0,
      picture.factor.y(), picture.leftTop.y() + 0.5 * picture.factor.y(), 0.0, 0.0, 1.0;
  const Eigen::Matrix3d G = (planeToPixel * pictureToPlane).inverse();
  // w is 1 / depth of the plane point a pixel sees: positive in front.
  const double pw = picture.image.width(), ph = picture.image.height();
  // Pixels away from the picture's projected outline only copy the background
  // (all of them when a corner is not in front of the camera).
  std::int32_t bx0 = 0, by0 = 0, bx1 = W - 1, by1 = H - 1;
  {
    const Eigen::Matrix3d M = planeToPixel * pictureToPlane;
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    bool allInFront = true;
    for (const Eigen::Vector2d& c :
         {Eigen::Vector2d(-0.5, -0.5), Eigen::Vector2d(pw - 0.5, -0.5),
          Eigen::Vector2d(pw - 0.5, ph - 0.5), Eigen::Vector2d(-0.5, ph - 0.5)}) {
      const Eigen::Vector3d q = M * c.homogeneous();
      if (!(q.z() > 0)) allInFront = false;
      x0 = std::min(x0, q.x() / q.z()), x1 = std::max(x1, q.x() / q.z());
      y0 = std::min(y0, q.y() / q.z()), y1 = std::max(y1, q.y() / q.z());
    }
    if (allInFront) {
      bx0 = std::int32_t(std::clamp(std::floor(x0) - 1, 0.0, double(W)));
      by0 = std::int32_t(std::clamp(std::floor(y0) - 1, 0.0, double(H)));
      bx1 = std::int32_t(std::clamp(std::ceil(x1) + 1, -1.0, double(W - 1)));
      by1 = std::int32_t(std::clamp(std::ceil(y1) + 1, -1.0, double(H - 1)));
    }
  }
  static constexpr double kOffsets[2] = {-0.25, 0.25};
  for (std::int32_t v = 0; v < H; ++v) {
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(frame.row(v));
    for (std::int32_t u = 0; u < W; ++u) {
      if (v < by0 || v > by1 || u < bx0 || u > bx1) {
        row[u] = background(u, v)[0];
        continue;
      }
      double sum = 0.0;
      for (const double dy : kOffsets)
        for (const double dx : kOffsets) {
          const double su = u + dx, sv = v + dy;
          const double w = G(2, 0) * su + G(2, 1) * sv + G(2, 2);
          const double x = (G(0, 0) * su + G(0, 1) * sv + G(0, 2)) / w;
          const double y = (G(1, 0) * su + G(1, 1) * sv + G(1, 2)) / w;
          if (w > 0 && x >= -0.5 && y >= -0.5 && x <= pw - 0.5 && y <= ph - 0.5)
            sum += sampleBilinear(picture.image, x, y);
          else
            sum += background(u, v)[0];  // the stretched photograph is smooth at this scale
        }
      row[u] = static_cast<std::uint8_t>(std::clamp(sum / 4.0 + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// The same view through the camera's lens model: the undistorted viewing
// rays of the 2 x 2 samples of every pixel are made once per camera
// (makeCameraRays) and intersected with the plane per frame.
struct CameraRays {
  std::int32_t width = 0, height = 0;
  std::vector<Eigen::Vector2d> rays;  // 4 per pixel, row-major
};

inline CameraRays makeCameraRays(const ZEBVision::CameraRadTan& camera) {
  CameraRays r;
  r.width = camera.width;
  r.height = camera.height;
  r.rays.reserve(std::size_t(camera.width) * std::size_t(camera.height) * 4);
  for (std::int32_t v = 0; v < camera.height; ++v)
    for (std::int32_t u = 0; u < camera.width; ++u)
      for (const double dy : {-0.25, 0.25})
        for (const double dx : {-0.25, 0.25}) r.rays.push_back(camera.undistort(u + dx, v + dy));
  return r;
}

// `background` must have the camera's size.
inline ZEBVision::GrayImage renderTargetViewThroughLens(const CameraRays& rays,
                                                        const ZEBVision::SE3d& pose,
                                                        const PlanarPicture& picture,
                                                        const ZEBVision::GrayImage& background) {
  ZEBVision::GrayImage frame(rays.width, rays.height);
  const Eigen::Matrix3d Rt = pose.rotationMatrix().transpose();
  const Eigen::Vector3d c = -(Rt * pose.translation);  // camera centre on the picture's frame
  const double pw = picture.image.width(), ph = picture.image.height();
  const Eigen::Vector2d* ray = rays.rays.data();
  for (std::int32_t v = 0; v < rays.height; ++v) {
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(frame.row(v));
    for (std::int32_t u = 0; u < rays.width; ++u) {
      double sum = 0.0;
      for (int s = 0; s < 4; ++s, ++ray) {
        const double rx = ray->x(), ry = ray->y();
        const double dx = Rt(0, 0) * rx + Rt(0, 1) * ry + Rt(0, 2);
        const double dy = Rt(1, 0) * rx + Rt(1, 1) * ry + Rt(1, 2);
        const double dz = Rt(2, 0) * rx + Rt(2, 1) * ry + Rt(2, 2);
        const double lambda = -c.z() / dz;
        const double x = (c.x() + lambda * dx - picture.leftTop.x()) / picture.factor.x() - 0.5;
        const double y = (c.y() + lambda * dy - picture.leftTop.y()) / picture.factor.y() - 0.5;
        if (lambda > 0 && x >= -0.5 && y >= -0.5 && x <= pw - 0.5 && y <= ph - 0.5)
          sum += sampleBilinear(picture.image, x, y);
        else
          sum += background(u, v)[0];
      }
      row[u] = static_cast<std::uint8_t>(std::clamp(sum / 4.0 + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// A view of a target centred near the optical axis: distance in [dMin, dMax],
// the target tilted by up to maxTilt (radians) about a random axis in its
// plane, any roll, the centre moved sideways by up to `shift` of the distance.
inline ZEBVision::SE3d randomTargetPose(std::mt19937& rng, double dMin, double dMax, double maxTilt,
                                        double shift) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double kPi = 3.14159265358979323846;
  const double distance = dMin + (dMax - dMin) * unit(rng);
  const double tilt = maxTilt * unit(rng);
  const double axisAngle = 2 * kPi * unit(rng);
  const double roll = 2 * kPi * unit(rng);
  const Eigen::Vector3d axis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
      Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
  const Eigen::Vector3d t(shift * distance * (2 * unit(rng) - 1),
                          shift * distance * (2 * unit(rng) - 1), distance);
  return ZEBVision::SE3d(q.normalized(), t);
}

// Rotation error (radians) and translation error as a share of the distance.
inline std::pair<double, double> poseError(const ZEBVision::SE3d& estimate,
                                           const ZEBVision::SE3d& truth) {
  const double angle = estimate.rotation.normalized().angularDistance(truth.rotation.normalized());
  const double share = (estimate.translation - truth.translation).norm() / truth.translation.norm();
  return {angle, share};
}

// ---- Scenes of textured rectangles -------------------------------------------
//
// A rectangle spans origin + a·u + b·v for a in [0, size.x], b in [0, size.y]
// (u, v orthonormal, scene units). Its texture pixel (i, j) (centres at
// integers) lies at a = (i + 1/2 - textureOffset.x) · texel.x, and b likewise,
// so a picture printed with the image-target builders' rule is the rectangle
// at its left-top corner with texel = its factor. Points outside the texture
// read its clamped border, or with `mirrored` the texture repeated with every
// other copy mirrored (seamless; a copy that is not mirrored recurs only
// every second tile). With `tile` > 0 the rectangle is paved with squares
// of that side, each showing its own window of the texture, mirrored or
// turned by quarter turns (window and turn picked by a hash of the
// square's place): a large surface of a small photograph of a random
// material (gravel) without a repeat that the eye or a feature matcher
// finds. Both faces are visible. `gain` scales the texture (a face turned
// from the light).
struct TexturedRect {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();
  Eigen::Vector3d u = Eigen::Vector3d::UnitX();
  Eigen::Vector3d v = Eigen::Vector3d::UnitY();
  Eigen::Vector2d size = Eigen::Vector2d::Ones();
  ZEBVision::GrayImage texture;
  Eigen::Vector2d texel = Eigen::Vector2d::Ones();  // scene units per texture pixel
  Eigen::Vector2d textureOffset = Eigen::Vector2d::Zero();
  double gain = 1.0;
  bool mirrored = false;
  double tile = 0.0;
  // Halved copies of the texture (level k: texel · 2^k), for minified views;
  // made by prepareScene.
  std::vector<ZEBVision::GrayImage> levels;
};

// Where rectangles overlap at one depth (a picture lying on a floor) the
// earlier one shows. Pixels that meet nothing take `background` and depth 0.
struct TexturedScene {
  std::vector<TexturedRect> rects;
  std::uint8_t background = 0;
};

// Builds every rectangle's halved texture levels; call once after filling the
// scene (renderScene then only reads it, from any number of threads).
inline void prepareScene(TexturedScene& scene) {
  for (TexturedRect& r : scene.rects) {
    r.levels.clear();
    r.levels.push_back(r.texture);
    while (r.levels.back().width() >= 16 && r.levels.back().height() >= 16) {
      const ZEBVision::GrayImage& last = r.levels.back();
      ZEBVision::GrayImage half(last.width() / 2, last.height() / 2);
      ZEBVision::resizeHalf(last, half);
      r.levels.push_back(std::move(half));
    }
  }
}

// Undistorted viewing rays (x, y, 1) of a camera: the pixel centre first,
// then 2 x 2 samples at ±1/4 pixel when `supersample`. With `throughLens`
// false the camera's distortion is ignored (pinhole rays).
struct SceneRays {
  std::int32_t width = 0, height = 0;
  double focal = 1.0;  // fx (doubled with 2 x 2 samples), for picking texture levels
  bool supersample = false;
  std::vector<Eigen::Vector2d> rays;
};

inline SceneRays makeSceneRays(const ZEBVision::CameraRadTan& camera, bool throughLens = true,
                               bool supersample = false) {
  SceneRays r;
  r.width = camera.width;
  r.height = camera.height;
  // Four samples a pixel see a quarter of its footprint each.
  r.focal = camera.focal.x() * (supersample ? 2.0 : 1.0);
  r.supersample = supersample;
  const std::size_t perPixel = supersample ? 5 : 1;
  r.rays.reserve(std::size_t(camera.width) * std::size_t(camera.height) * perPixel);
  const auto ray = [&](double u, double v) {
    return throughLens ? camera.undistort(u, v) : camera.normalize(u, v);
  };
  for (std::int32_t y = 0; y < camera.height; ++y)
    for (std::int32_t x = 0; x < camera.width; ++x) {
      r.rays.push_back(ray(x, y));
      if (supersample)
        for (const double dy : {-0.25, 0.25})
          for (const double dx : {-0.25, 0.25}) r.rays.push_back(ray(x + dx, y + dy));
    }
  return r;
}

// Camera z of the surface each pixel centre sees; 0 where it sees nothing.
struct DepthMap {
  std::int32_t width = 0, height = 0;
  std::vector<float> depth;  // row-major
  double at(std::int32_t x, std::int32_t y) const {
    return depth[std::size_t(y) * std::size_t(width) + std::size_t(x)];
  }
};

struct SceneView {
  ZEBVision::GrayImage image;
  DepthMap depth;
};

namespace detail {

// One rectangle moved into the camera frame.
struct CameraRect {
  Eigen::Vector3d origin, u, v, normal;
  double offset;  // normal · origin
  const TexturedRect* rect;
  // Bounds of the rays (x/z, y/z) that can meet it; everything when a
  // corner is not in front of the camera.
  double x0 = -1e300, x1 = 1e300, y0 = -1e300, y1 = 1e300;
};

struct SceneHit {
  double depth = 0.0;  // 0: nothing hit
  const CameraRect* rect = nullptr;
  double a = 0.0, b = 0.0, cosine = 1.0;
};

inline SceneHit castRay(const std::vector<CameraRect>& rects, double rx, double ry) {
  SceneHit best;
  for (const CameraRect& c : rects) {
    if (rx < c.x0 || rx > c.x1 || ry < c.y0 || ry > c.y1) continue;
    const double denom = c.normal.x() * rx + c.normal.y() * ry + c.normal.z();
    if (denom == 0.0) continue;
    const double z = c.offset / denom;  // the ray (rx, ry, 1) has unit z
    if (!(z > 1e-6)) continue;
    // Earlier rectangles keep ties (and near-ties from rounding).
    if (best.rect != nullptr && !(z < best.depth * (1.0 - 1e-9))) continue;
    const Eigen::Vector3d d(z * rx - c.origin.x(), z * ry - c.origin.y(), z - c.origin.z());
    const double a = d.dot(c.u), b = d.dot(c.v);
    const Eigen::Vector2d& size = c.rect->size;
    if (!(a >= 0.0 && b >= 0.0 && a <= size.x() && b <= size.y())) continue;
    best.depth = z;
    best.rect = &c;
    best.a = a;
    best.b = b;
    best.cosine = std::abs(denom) / std::sqrt(rx * rx + ry * ry + 1.0);
  }
  return best;
}

// Texture value of a hit, from the level whose texel best matches the
// pixel's footprint (so distant textures do not alias).
inline double shade(const SceneHit& hit, double focal) {
  const TexturedRect& r = *hit.rect->rect;
  // Pixel size on the surface: depth / f across the ray, stretched by the
  // slant along it (geometric mean of the two).
  const double footprint = hit.depth / focal / std::sqrt(std::max(hit.cosine, 0.05));
  const double ratio = footprint / std::min(r.texel.x(), r.texel.y());
  std::size_t level = 0;
  double scale = 1.0;
  while (level + 1 < r.levels.size() && ratio >= 2.0 * scale) ++level, scale *= 2.0;
  const ZEBVision::GrayImage& image = r.levels.empty() ? r.texture : r.levels[level];
  // Level k pixel i covers level 0 pixels 2^k·i .. 2^k·(i + 1) - 1.
  double s0 = hit.a / r.texel.x() + r.textureOffset.x();
  double t0 = hit.b / r.texel.y() + r.textureOffset.y();
  if (r.tile > 0.0) {
    const double i = std::floor(hit.a / r.tile), j = std::floor(hit.b / r.tile);
    double a = hit.a / r.tile - i, b = hit.b / r.tile - j;  // in [0, 1) of the square
    std::uint64_t h =
        std::uint64_t(std::int64_t(i) * 73856093) ^ std::uint64_t(std::int64_t(j) * 19349663);
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    if (h & 1) a = 1.0 - a;
    if (h & 2) b = 1.0 - b;
    if (h & 4) std::swap(a, b);
    const double side = r.tile / r.texel.x();  // the square in texture pixels
    const double spanX = std::max(0.0, r.texture.width() - side),
                 spanY = std::max(0.0, r.texture.height() - side);
    s0 = double((h >> 8) % 4096) / 4095.0 * spanX + a * side;
    t0 = double((h >> 20) % 4096) / 4095.0 * spanY + b * side;
  }
  if (r.mirrored) {
    const auto fold = [](double s, double n) {
      const double m = s - 2.0 * n * std::floor(s / (2.0 * n));
      return m > n ? 2.0 * n - m : m;
    };
    s0 = fold(s0, r.texture.width());
    t0 = fold(t0, r.texture.height());
  }
  return r.gain * sampleBilinear(image, s0 / scale - 0.5, t0 / scale - 0.5);
}

}  // namespace detail

// The scene seen from `pose` (scene -> camera) through the rays' camera.
// Without `withDepth` the depth map stays 0 and, with 2 x 2 samples, the
// pixel centres are not cast (a fifth less work).
inline SceneView renderScene(const SceneRays& rays, const ZEBVision::SE3d& pose,
                             const TexturedScene& scene, bool withDepth = true) {
  std::vector<detail::CameraRect> rects;
  rects.reserve(scene.rects.size());
  const Eigen::Matrix3d R = pose.rotationMatrix();
  for (const TexturedRect& r : scene.rects) {
    detail::CameraRect c;
    c.origin = pose * r.origin;
    c.u = R * r.u;
    c.v = R * r.v;
    c.normal = c.u.cross(c.v);
    c.offset = c.normal.dot(c.origin);
    c.rect = &r;
    const Eigen::Vector3d su = c.u * r.size.x(), sv = c.v * r.size.y();
    bool inFront = true;
    double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
    for (const Eigen::Vector3d& k :
         {c.origin, Eigen::Vector3d(c.origin + su), Eigen::Vector3d(c.origin + sv),
          Eigen::Vector3d(c.origin + su + sv)}) {
      if (!(k.z() > 1e-9)) inFront = false;
      x0 = std::min(x0, k.x() / k.z()), x1 = std::max(x1, k.x() / k.z());
      y0 = std::min(y0, k.y() / k.z()), y1 = std::max(y1, k.y() / k.z());
    }
    if (inFront) {
      const double margin = 1e-9;
      c.x0 = x0 - margin, c.x1 = x1 + margin, c.y0 = y0 - margin, c.y1 = y1 + margin;
    }
    rects.push_back(c);
  }
  SceneView view;
  view.image = ZEBVision::GrayImage(rays.width, rays.height);
  view.depth.width = rays.width;
  view.depth.height = rays.height;
  view.depth.depth.assign(std::size_t(rays.width) * std::size_t(rays.height), 0.0f);
  const std::size_t perPixel = rays.supersample ? 5 : 1;
  for (std::int32_t y = 0; y < rays.height; ++y) {
    const std::size_t first = std::size_t(y) * std::size_t(rays.width);
    const Eigen::Vector2d* ray = rays.rays.data() + first * perPixel;
    float* depth = view.depth.depth.data() + first;
    std::uint8_t* row = reinterpret_cast<std::uint8_t*>(view.image.row(y));
    for (std::int32_t x = 0; x < rays.width; ++x, ++depth) {
      detail::SceneHit centre;
      if (withDepth || !rays.supersample) centre = detail::castRay(rects, ray->x(), ray->y());
      if (withDepth) *depth = float(centre.depth);
      double value = 0.0;
      if (!rays.supersample) {
        value = centre.rect ? detail::shade(centre, rays.focal) : double(scene.background);
        ++ray;
      } else {
        ++ray;
        for (int k = 0; k < 4; ++k, ++ray) {
          const detail::SceneHit hit = detail::castRay(rects, ray->x(), ray->y());
          value += hit.rect ? detail::shade(hit, rays.focal) : double(scene.background);
        }
        value /= 4.0;
      }
      row[x] = static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
    }
  }
  return view;
}

// Distance from a scene point to the nearest rectangle surface.
inline double distanceToScene(const TexturedScene& scene, const Eigen::Vector3d& p) {
  double best = std::numeric_limits<double>::infinity();
  for (const TexturedRect& r : scene.rects) {
    const Eigen::Vector3d d = p - r.origin;
    const double a = std::clamp(d.dot(r.u), 0.0, r.size.x());
    const double b = std::clamp(d.dot(r.v), 0.0, r.size.y());
    best = std::min(best, (d - a * r.u - b * r.v).norm());
  }
  return best;
}

// Camera pose (scene -> camera) at `centre` looking at `target`, image rows
// running along `down` as far as the view allows.
inline ZEBVision::SE3d lookAtPose(const Eigen::Vector3d& centre, const Eigen::Vector3d& target,
                                  const Eigen::Vector3d& down) {
  const Eigen::Vector3d z = (target - centre).normalized();
  const Eigen::Vector3d x = down.cross(z).normalized();
  const Eigen::Vector3d y = z.cross(x);
  Eigen::Matrix3d cameraToScene;
  cameraToScene << x, y, z;
  const Eigen::Matrix3d R = cameraToScene.transpose();
  return ZEBVision::SE3d(R, Eigen::Vector3d(-(R * centre)));
}

}  // namespace zebtest
