/*
 * Wraps a ViSP edge tracker behind plain types: a mesh becomes a model file, poses and settings
 * become ViSP objects, and ViSP's exceptions become a false result with a message. The image is
 * copied into shared state, so it must be set before a start or a track, both of which read it.
 * Starting builds and configures the tracker, and tracking then moves its pose on by one frame.
 * Poses and counts are read straight from that tracker and are zero while none exists.
 */
#include "bench/ViSPEdgeTracker.h"

#include <cmath>
#include <exception>
#include <fstream>
#include <list>

#include <visp3/core/vpCameraParameters.h>
#include <visp3/core/vpException.h>
#include <visp3/core/vpHomogeneousMatrix.h>
#include <visp3/core/vpImage.h>
#include <visp3/core/vpMath.h>
#include <visp3/mbt/vpMbEdgeTracker.h>
#include <visp3/me/vpMe.h>

namespace zebbench {

std::size_t writeCaoModel(const std::filesystem::path& file, const std::vector<float>& xyz,
                          const std::vector<std::uint32_t>& triangles) {
  const auto corner = [&](std::uint32_t v, int axis) {
    return double(xyz[3 * std::size_t(v) + std::size_t(axis)]);
  };
  // A triangle with two corners at one place gives ViSP a line that projects
  // to a point, whose feature is NaN and empties its pose estimate ("Rank=0").
  std::vector<std::size_t> faces;
  // Testing i + 2 against the size skips an incomplete last triple and, unlike size() - 2, cannot
  // wrap round on an empty list.
  for (std::size_t i = 0; i + 2 < triangles.size(); i += 3) {
    double u[3], w[3];
    for (int k = 0; k < 3; ++k) {
      u[k] = corner(triangles[i + 1], k) - corner(triangles[i], k);
      w[k] = corner(triangles[i + 2], k) - corner(triangles[i], k);
    }
    // Length of the cross product of two edges, which is twice the area: edges (1,0,0) and (0,1,0)
    // give 1. Three distinct corners on one line give 0 as well, so they are dropped too.
    const double n =
        std::hypot(u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2], u[0] * w[1] - u[1] * w[0]);
    if (n > 1e-12) faces.push_back(i);
  }
  std::ofstream out(file);
  out << "V1\n# 3D Points\n" << xyz.size() / 3 << "\n";
  // Nine significant digits are enough for a float to read back as the same value.
  out.precision(9);
  for (std::size_t i = 0; i + 2 < xyz.size(); i += 3)
    out << xyz[i] << ' ' << xyz[i + 1] << ' ' << xyz[i + 2] << '\n';
  out << "# 3D Lines\n0\n# Faces from 3D lines\n0\n# Faces from 3D points\n"
      << faces.size() << '\n';
  // The indices need no renumbering, since every vertex was written, even those that only dropped
  // faces use.
  for (const std::size_t i : faces)
    out << "3 " << triangles[i] << ' ' << triangles[i + 1] << ' ' << triangles[i + 2] << '\n';
  out << "# 3D cylinders\n0\n# 3D circles\n0\n";
  // Closing flushes the buffer, so a write that fails only at the end still shows in the stream
  // state tested next. Zero is also returned when no triangle passed the area test.
  out.close();
  return out ? faces.size() : 0;
}

struct ViSPEdgeTracker::Impl {
  std::unique_ptr<vpMbEdgeTracker> tracker;
  vpImage<unsigned char> image;
  std::filesystem::path caoFile;
  ViSPSettings settings;
};

ViSPEdgeTracker::ViSPEdgeTracker() : mImpl(std::make_unique<Impl>()) {}
ViSPEdgeTracker::~ViSPEdgeTracker() = default;

namespace {

vpHomogeneousMatrix toViSP(const RowMajorPose& pose) {
  vpHomogeneousMatrix m;
  // Row-major: pose[7] goes to m[1][3], the y translation.
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) m[r][c] = pose[4 * r + c];
  return m;
}

// ViSP reports failures as vpException and a few as std exceptions.
template <typename F>
bool guarded(std::string& error, F&& f) {
  try {
    f();
    error.clear();
    return true;
  } catch (const vpException& e) {
    error = e.getStringMessage();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

}  // namespace

bool ViSPEdgeTracker::start(const std::filesystem::path& caoFile, const ViSPSettings& settings,
                            const RowMajorPose& cMo) {
  // Kept for reset, which passes these same members back in; assigning them to themselves leaves
  // them unchanged.
  mImpl->caoFile = caoFile;
  mImpl->settings = settings;
  return guarded(mError, [&] {
    // A new tracker each time, so that a restart carries nothing over from
    // the frames before.
    mImpl->tracker = std::make_unique<vpMbEdgeTracker>();
    vpMbEdgeTracker& t = *mImpl->tracker;
    t.setCameraParameters(vpCameraParameters(settings.fx, settings.fy, settings.cx, settings.cy));
    vpMe me;
    me.setMaskSize(5);
    me.setMaskNumber(180);
    me.setRange(settings.range);
    me.setThreshold(settings.threshold);
    // Together these let an edge's contrast lie between 0.5 and 1.5 times its previous value.
    me.setMu1(0.5);
    me.setMu2(0.5);
    me.setSampleStep(settings.sampleStep);
    t.setMovingEdge(me);
    // Near 90 degrees, so faces seen almost edge-on still count as visible. Equal angles leave no
    // hysteresis between appearing and disappearing.
    t.setAngleAppear(vpMath::rad(89.0));
    t.setAngleDisappear(vpMath::rad(89.0));
    t.setNearClippingDistance(settings.nearClip);
    t.setFarClippingDistance(settings.farClip);
    t.loadModel(caoFile.string());
    t.setScanLineVisibilityTest(settings.scanLineVisibility);
    // Comes last because it places the moving edges on the loaded model's lines, using the
    // settings above.
    t.initFromPose(mImpl->image, toViSP(cMo));
  });
}

void ViSPEdgeTracker::setImage(const std::uint8_t* pixels, int width, int height, int stride) {
  vpImage<unsigned char>& image = mImpl->image;
  if (image.getWidth() != unsigned(width) || image.getHeight() != unsigned(height))
    image.resize(unsigned(height), unsigned(width));
  // Row by row, since the stride may exceed the width: with stride 656, row 2 starts at pixel
  // 1312. The ViSP image itself has no padding.
  for (int y = 0; y < height; ++y)
    std::copy(pixels + std::ptrdiff_t(y) * stride, pixels + std::ptrdiff_t(y) * stride + width,
              image[unsigned(y)]);
}

bool ViSPEdgeTracker::track() {
  if (!mImpl->tracker) {
    mError = "not started";
    return false;
  }
  if (guarded(mError, [&] { mImpl->tracker->track(mImpl->image); })) return true;
  // What the last pose estimate had to work with.
  const vpColVector residuals = mImpl->tracker->getError();
  const vpColVector weights = mImpl->tracker->getRobustWeights();
  unsigned nonFinite = 0, weighted = 0;
  for (unsigned i = 0; i < residuals.size(); ++i) nonFinite += std::isfinite(residuals[i]) ? 0 : 1;
  for (unsigned i = 0; i < weights.size(); ++i) weighted += weights[i] > 0.0 ? 1 : 0;
  // Appended to ViSP's own message, for example " (120 residuals, 0 not finite, 95 weighted)".
  mError += " (" + std::to_string(residuals.size()) + " residuals, " + std::to_string(nonFinite) +
            " not finite, " + std::to_string(weighted) + " weighted)";
  return false;
}

bool ViSPEdgeTracker::reset(const RowMajorPose& cMo) {
  return start(mImpl->caoFile, mImpl->settings, cMo);
}

RowMajorPose ViSPEdgeTracker::pose() const {
  RowMajorPose out{};
  if (!mImpl->tracker) return out;
  const vpHomogeneousMatrix m = mImpl->tracker->getPose();
  for (unsigned r = 0; r < 4; ++r)
    for (unsigned c = 0; c < 4; ++c) out[4 * r + c] = m[r][c];
  return out;
}

ViSPCounts ViSPEdgeTracker::counts() const {
  ViSPCounts out;
  if (!mImpl->tracker) return out;
  const vpMbEdgeTracker& t = *mImpl->tracker;
  out.faces = t.getNbPolygon();
  std::list<vpMbtDistanceLine*> lines;
  // Fills the list with pointers to lines the tracker owns, so they must not be deleted here.
  t.getLline(lines, 0);
  out.lines = unsigned(lines.size());
  for (const vpMbtDistanceLine* line : lines) out.visibleLines += line->isVisible() ? 1u : 0u;
  out.movingEdges = t.getNbPoints(0);
  return out;
}

}  // namespace zebbench
