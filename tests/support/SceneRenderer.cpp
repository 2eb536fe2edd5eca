// The renderers of SceneRenderer.h. Built optimised and without sanitizer
// checks in every tree: rendering is most of a sequence test's time otherwise.

#include "tests/support/SceneRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "ZEBVision/Image/ImageOP.h"

namespace zebtest {

// Renders grey views of textured flat surfaces from known camera poses, in two ways. For one
// picture on the plane z = 0 over a camera-sized background, renderTargetView inverts a
// homography, while renderTargetViewThroughLens follows rays that makeCameraRays computed
// beforehand. For scenes of several rectangles, prepareScene builds the texture levels and
// makeSceneRays the rays; renderScene then moves the rectangles into the camera frame, finds the
// nearest along each ray with castRay and colours it with shade. Ray tables depend on the camera
// alone, so one table serves many poses. Frame pixel centres lie at whole coordinates.
ZEBVision::GrayImage renderTargetView(const ZEBVision::CameraRadTan& camera,
                                      const ZEBVision::SE3d& pose, const PlanarPicture& picture,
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
  // The half factor puts the centre of picture pixel 0 half a pixel inside leftTop: with leftTop.x
  // = -0.09 and factor 0.001 it lies at -0.0895, and the picture's edge is at pixel coordinate
  // -0.5.
  pictureToPlane << picture.factor.x(), 0.0, picture.leftTop.x() + 0.5 * picture.factor.x(), 0.0,
      picture.factor.y(), picture.leftTop.y() + 0.5 * picture.factor.y(), 0.0, 0.0, 1.0;
  // The inverse exists only while the camera centre is off the picture's plane and both factors
  // are non-zero.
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
      // A corner at or behind the camera makes these quotients meaningless, but allInFront is then
      // false and the bounds are dropped.
      x0 = std::min(x0, q.x() / q.z()), x1 = std::max(x1, q.x() / q.z());
      y0 = std::min(y0, q.y() / q.z()), y1 = std::max(y1, q.y() / q.z());
    }
    if (allInFront) {
      // The extra pixel leaves room for the samples at ±0.25. The clamp limits allow an empty
      // range: with W = 640, a picture wholly to the right gives bx0 = 640 and one wholly to the
      // left gives bx1 = -1, so every pixel copies the background.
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
      // Adding 0.5 before the truncating cast rounds to nearest: a sum of 401 gives 100, 402 gives
      // 101.
      row[u] = static_cast<std::uint8_t>(std::clamp(sum / 4.0 + 0.5, 0.0, 255.0));
    }
  }
  return frame;
}

// Stores four undistorted rays per pixel, row by row. renderTargetViewThroughLens walks them with
// a single running pointer, so the pixel order and the count of four must stay the same in both.
CameraRays makeCameraRays(const ZEBVision::CameraRadTan& camera) {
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

// Intersects each stored ray with the picture's plane, since lens distortion rules out a single
// homography for the frame. The background must cover the size held in the rays, which is also the
// size of the frame.
ZEBVision::GrayImage renderTargetViewThroughLens(const CameraRays& rays,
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
        // Solves c.z + lambda * dz = 0 for the plane z = 0. A ray parallel to the plane gives an
        // infinite or NaN value, which fails the tests below and so takes the background.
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

// Fills each rectangle's levels with its texture and successive halvings, until a side drops below
// 16: 512 x 512 ends at 8 x 8, seven levels in all. Call it again after changing a texture,
// because shade reads the levels whenever there are any.
void prepareScene(TexturedScene& scene) {
  for (TexturedRect& r : scene.rects) {
    r.levels.clear();
    r.levels.push_back(r.texture);
    while (r.levels.back().width() >= 16 && r.levels.back().height() >= 16) {
      // This reference points into the vector, and push_back may move the elements, so the halving
      // has to be finished before the new level is added.
      const ZEBVision::GrayImage& last = r.levels.back();
      ZEBVision::GrayImage half(last.width() / 2, last.height() / 2);
      ZEBVision::resizeHalf(last, half);
      r.levels.push_back(std::move(half));
    }
  }
}

// With supersample each pixel has five rays, the centre first and then four for the colour;
// otherwise just the centre. renderScene steps through the table by the same layout, so change
// both together.
SceneRays makeSceneRays(const ZEBVision::CameraRadTan& camera, bool throughLens, bool supersample) {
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

namespace {

// One rectangle moved into the camera frame.
struct CameraRect {
  Eigen::Vector3d origin, u, v, normal;
  double offset;  // normal · origin
  const TexturedRect* rect;
  // Bounds of the rays (x/z, y/z) that can meet it; everything when a
  // corner is not in front of the camera.
  double x0 = -1e300, x1 = 1e300, y0 = -1e300, y1 = 1e300;
};

// The values a and b are distances along the rectangle's u and v sides from its origin. The
// pointer refers to an element of the vector given to castRay, so a hit must not outlive that
// vector.
struct SceneHit {
  double depth = 0.0;  // 0: nothing hit
  const CameraRect* rect = nullptr;
  double a = 0.0, b = 0.0, cosine = 1.0;
};

// Returns the hit with the smallest camera z, or a null rect when nothing is met. The order of the
// rectangles matters where surfaces coincide, as the first one listed wins.
SceneHit castRay(const std::vector<CameraRect>& rects, double rx, double ry) {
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
    // These are distances along the sides only if u and v are unit vectors at right angles; the
    // cosine below relies on the same for a normal of unit length.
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
double shade(const SceneHit& hit, double focal) {
  const TexturedRect& r = *hit.rect->rect;
  // Pixel size on the surface: depth / f across the ray, stretched by the
  // slant along it (geometric mean of the two).
  const double footprint = hit.depth / focal / std::sqrt(std::max(hit.cosine, 0.05));
  // At depth 0.6 with focal 600, seen head-on, the footprint is 0.001; a texel of 0.00045 gives a
  // ratio of 2.2, hence level 1 with scale 2. With the focal doubled for supersampling the ratio
  // is 1.1 and level 0 stays.
  const double ratio = footprint / std::min(r.texel.x(), r.texel.y());
  std::size_t level = 0;
  double scale = 1.0;
  while (level + 1 < r.levels.size() && ratio >= 2.0 * scale) ++level, scale *= 2.0;
  const ZEBVision::GrayImage& image = r.levels.empty() ? r.texture : r.levels[level];
  // Level k pixel i covers level 0 pixels 2^k·i .. 2^k·(i + 1) - 1.
  double s0 = hit.a / r.texel.x() + r.textureOffset.x();
  double t0 = hit.b / r.texel.y() + r.textureOffset.y();
  // Paves the surface with squares, each showing its own window of the texture; this replaces s0
  // and t0, so textureOffset has no effect here. The window follows from the square's indices
  // alone, which keeps the surface identical from frame to frame.
  if (r.tile > 0.0) {
    const double i = std::floor(hit.a / r.tile), j = std::floor(hit.b / r.tile);
    double a = hit.a / r.tile - i, b = hit.b / r.tile - j;  // in [0, 1) of the square
    std::uint64_t h =
        std::uint64_t(std::int64_t(i) * 73856093) ^ std::uint64_t(std::int64_t(j) * 19349663);
    // The low three bits pick one of eight orientations, and two higher groups of 12 bits place
    // the window. Square (0, 0) hashes to 0: not turned, with its window at the texture's first
    // corner.
    h = (h ^ (h >> 29)) * 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    if (h & 1) a = 1.0 - a;
    if (h & 2) b = 1.0 - b;
    if (h & 4) std::swap(a, b);
    // Both axes use texel.x, so tiling expects square texels. A 0.1 square at 0.00045 per texel
    // spans about 222 texture pixels.
    const double side = r.tile / r.texel.x();  // the square in texture pixels
    const double spanX = std::max(0.0, r.texture.width() - side),
                 spanY = std::max(0.0, r.texture.height() - side);
    s0 = double((h >> 8) % 4096) / 4095.0 * spanX + a * side;
    t0 = double((h >> 20) % 4096) / 4095.0 * spanY + b * side;
  }
  if (r.mirrored) {
    // Reflects a coordinate back into 0 to n with period 2n: for n = 100, 130 becomes 70 and -10
    // becomes 10.
    const auto fold = [](double s, double n) {
      const double m = s - 2.0 * n * std::floor(s / (2.0 * n));
      return m > n ? 2.0 * n - m : m;
    };
    s0 = fold(s0, r.texture.width());
    t0 = fold(t0, r.texture.height());
  }
  // Texture coordinates have pixel edges at whole numbers, while the sampler counts from pixel
  // centres, hence the -0.5 after scaling: at scale 2, s0 = 9 is the centre of pixel 4.
  return r.gain * sampleBilinear(image, s0 / scale - 0.5, t0 / scale - 0.5);
}

}  // namespace

// Without withDepth the depth map keeps its full size but stays all zero, the same value that
// marks a pixel where nothing was hit.
SceneView renderScene(const SceneRays& rays, const ZEBVision::SE3d& pose,
                      const TexturedScene& scene, bool withDepth) {
  std::vector<CameraRect> rects;
  rects.reserve(scene.rects.size());
  const Eigen::Matrix3d R = pose.rotationMatrix();
  for (const TexturedRect& r : scene.rects) {
    CameraRect c;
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
      // Widens the bounds slightly so that rounding does not reject rays right at an edge; castRay
      // still makes the exact test.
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
      SceneHit centre;
      // A supersampled colour does not use the centre ray, so it is cast only when depth is
      // wanted. The pointer must step over it either way.
      if (withDepth || !rays.supersample) centre = castRay(rects, ray->x(), ray->y());
      if (withDepth) *depth = float(centre.depth);
      double value = 0.0;
      if (!rays.supersample) {
        value = centre.rect ? shade(centre, rays.focal) : double(scene.background);
        ++ray;
      } else {
        ++ray;
        for (int k = 0; k < 4; ++k, ++ray) {
          const SceneHit hit = castRay(rects, ray->x(), ray->y());
          value += hit.rect ? shade(hit, rays.focal) : double(scene.background);
        }
        value /= 4.0;
      }
      row[x] = static_cast<std::uint8_t>(std::clamp(value + 0.5, 0.0, 255.0));
    }
  }
  return view;
}

}  // namespace zebtest
