/*
 * Walks the outlines of dark shapes in a binary image and reduces each outline it keeps to four
 * points. find() picks start pixels row by row and hands them to traceContour(), which appends the
 * outline to contours and its corner-like pixels to polygons, so the two share an index. visited
 * spans all walks of a finder and keeps them from entering a pixel twice. The three gradient
 * members are a sliding window that traceContour() fills before calling applyVertexRule(). After
 * the scan polygonIsRagged() filters on the polygon, while fitQuad() works on the full outline.
 */
#include "ZEBSDK/ObjectTracker/Detector/QRCode/RectangleFinder.h"

#include <cmath>
#include <cstdlib>

#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

namespace ZEBSDK {

namespace {

constexpr std::array<std::array<std::int32_t, 2>, 8> kNeighbours{
    {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}}};

// Per last step, the neighbours to try: straight on first, then turning.
constexpr std::int8_t kSearchOrder[8][8] = {{0, 1, 3, 5, 2, 4, 6, 7}, {1, 0, 2, 3, 4, 5, 6, 7},
                                            {2, 1, 4, 7, 0, 3, 6, 5}, {3, 0, 5, 1, 6, 2, 4, 7},
                                            {4, 2, 7, 1, 6, 5, 3, 0}, {5, 6, 3, 0, 7, 4, 1, 2},
                                            {6, 5, 7, 4, 3, 0, 1, 2}, {7, 4, 6, 5, 2, 1, 3, 0}};

enum class Edge { None, H, V, D };

// H means the grey value changes along x, so the pixel lies beside an upright side; V is the same
// for a level side.
Edge edgeClass(const RectangleFinder::Gradient& g) {
  if (g[0] != 0 && g[1] != 0) return Edge::D;
  if (g[0] != 0) return Edge::H;
  if (g[1] != 0) return Edge::V;
  return Edge::None;
}

// True where the outline turns between an upright and a level side, directly or over a diagonal
// pixel. H, H, V holds, so a corner can be marked on the last pixel before the turn; H, H, D does
// not, and the test then falls to the D pixel.
bool isVertexCandidate(Edge prev, Edge cur, Edge next) {
  using enum Edge;
  if (prev == V && cur == H) return true;
  if (prev == H && cur == V) return true;
  if (prev == V && cur == V) return next == H;
  if (prev == H && cur == H) return next == V;
  if (prev == V && cur == D) return next == H;
  if (prev == H && cur == D) return next == V;
  if (prev == D && cur == D) return next == H || next == V;
  return false;
}

int neighbourIndex(std::int32_t dx, std::int32_t dy) {
  for (int i = 0; i < 8; ++i)
    if (kNeighbours[i][0] == dx && kNeighbours[i][1] == dy) return i;
  // Also the index of (1, 1), the step a walk begins with.
  return 7;
}

}  // namespace

RectangleFinder::RectangleFinder(std::int32_t w, std::int32_t h, const QRCodeDetectorParameter& p)
    : width(w),
      height(h),
      scanLineStrideInterval(p.scanLineStrideInterval),
      minContourVertexDist(p.minContourVertexDist),
      minApproxContourDist(p.minApproxContourDist),
      minNumContourPoint(p.minNumContourPoint),
      lineSlopeThresholdRad(p.lineSlopeThresholdRad),
      minRectDiagonalLength(p.minRectDiagonalLength),
      numSlopeChangeThreshold(p.numSlopeChangeThreshold) {
  minContourVertexDistU = static_cast<std::uint32_t>(minContourVertexDist);
  minApproxContourDistU = static_cast<std::uint32_t>(minApproxContourDist);
  minNumContourPointU = static_cast<std::uint32_t>(minNumContourPoint);
  // An interval the detector refuses never reaches here; keep the scan finite anyway.
  rowStep = scanLineStrideInterval > 0 ? std::max(1, height / scanLineStrideInterval) : 1;
  // Kept squared so that slopes and lengths are compared without roots; 0.61 rad gives about 0.67.
  const float c = std::cos(lineSlopeThresholdRad);
  slopeChangeCos2 = c * c;
  minDiagonal2 = minRectDiagonalLength * minRectDiagonalLength;
  if (static_cast<std::int64_t>(w) * h > 0) visited.assign(static_cast<std::size_t>(w) * h, 0);
}

RectangleFinder::Gradient RectangleFinder::gradient(const std::uint8_t* I, std::int32_t x,
                                                    std::int32_t y) const {
  // Central differences, not halved, so each lies in -255..255. There is no bounds check: x and y
  // must be at least one pixel inside the image.
  const std::size_t pos = static_cast<std::size_t>(y) * width + x;
  return {std::int32_t(I[pos + 1]) - std::int32_t(I[pos - 1]),
          std::int32_t(I[pos + width]) - std::int32_t(I[pos - width])};
}

void RectangleFinder::applyVertexRule(const Eigen::Vector2i& point) {
  if (!isVertexCandidate(edgeClass(prevGradient), edgeClass(currentGradient),
                         edgeClass(nextGradient)))
    return;
  std::vector<Point>& polygon = polygons.back();
  const Point p = point.cast<double>();
  if (!polygon.empty()) {
    const double dLast = (p - polygon.back()).cwiseAbs().sum();
    const double dFirst = (p - polygon.front()).cwiseAbs().sum();
    // City-block distances, compared strictly: with a limit of 5 a candidate 5 away is dropped and
    // one 6 away is kept. The first vertex is checked too, because the walk ends next to where it
    // began.
    if (!(dLast > minContourVertexDist && dFirst > minContourVertexDist)) return;
  }
  polygon.push_back(p);
}

// Steps from white pixel to white pixel along the region, trying the neighbours in the order set
// by the last step, until it meets the start again or finds no way on. Both vectors get their
// entry first and lose it again on failure.
bool RectangleFinder::traceContour(const ZEBVision::GrayImage& binary, Eigen::Vector2i start) {
  const std::uint8_t* I = binary.bytes();
  contours.emplace_back();
  polygons.emplace_back();
  std::vector<Point>& contour = contours.back();
  const std::int64_t startPos = static_cast<std::int64_t>(start.y()) * width + start.x();
  Eigen::Vector2i P = start, step(1, 1);
  std::int64_t current = -1;
  bool first = true, closed = false;
  while (!closed) {
    const std::int64_t before = current;
    current = static_cast<std::int64_t>(P.y()) * width + P.x();
    const int g = neighbourIndex(step.x(), step.y());
    bool accepted = false;
    Eigen::Vector2i Q;
    for (int k = 0; k < 8 && !accepted; ++k) {
      const auto& off = kNeighbours[kSearchOrder[g][k]];
      Q = P + Eigen::Vector2i(off[0], off[1]);
      if (Q.x() <= 0 || Q.x() >= width - 1 || Q.y() <= 0 || Q.y() >= height - 1) continue;
      const std::int64_t q = static_cast<std::int64_t>(Q.y()) * width + Q.x();
      // The start closes the loop unless it is the pixel just left, so a step out and straight
      // back is no outline.
      if (Q == start && startPos != before) {
        nextGradient = gradient(I, Q.x(), Q.y());
        accepted = closed = true;
        break;
      }
      if (I[q] == blackValue || visited[q] != 0) continue;
      nextGradient = gradient(I, Q.x(), Q.y());
      // A white pixel with a nonzero gradient has a black pixel beside, above or below it; this
      // keeps the walk against the region.
      if (nextGradient[0] == 0 && nextGradient[1] == 0) continue;
      accepted = true;
    }
    if (!accepted) break;
    // The start has no predecessor yet, so it is not recorded, and its vertex test waits until the
    // loop has closed.
    if (!first) {
      contour.push_back(P.cast<double>());
      currentGradient = gradient(I, P.x(), P.y());
      applyVertexRule(P);
    }
    prevGradient = currentGradient;
    step = Q - P;
    P = Q;
    visited[static_cast<std::size_t>(Q.y()) * width + Q.x()] = whiteValue;
    first = false;
  }
  // prevGradient already belongs to the last outline pixel, so moving the window on by one puts
  // the start in the middle. The size check covers the read of contour[1].
  if (closed && !polygons.back().empty() && contour.size() > 1) {
    currentGradient = nextGradient;
    nextGradient = gradient(I, int(contour[1].x()), int(contour[1].y()));
    applyVertexRule(start);
  }
  if (closed && contour.size() >= minNumContourPointU && polygons.back().size() >= 4) return true;
  contours.pop_back();
  polygons.pop_back();
  return false;
}

bool RectangleFinder::polygonIsRagged(const std::vector<Point>& v) const {
  const std::size_t m = v.size();
  std::uint16_t changes = 0;
  for (std::size_t n = 0; n < m; ++n) {
    const Point a = v[(n + 1) % m] - v[n], b = v[(n + 2) % m] - v[(n + 1) % m];
    const float ax = float(a.x()), ay = float(a.y()), bx = float(b.x()), by = float(b.y());
    const float dot = ax * bx + ay * by;
    // Squared cosine of the angle between two neighbouring sides. A right angle gives 0 and counts
    // as a change, a straight run gives 1; a square has 4 changes.
    const float r = (dot * dot) / ((ax * ax + ay * ay) * (bx * bx + by * by));
    if (r < slopeChangeCos2 && ++changes > numSlopeChangeThreshold) return true;
  }
  return false;
}

// Takes the line from the farthest point K through the centroid C as one diagonal. The outline
// points farthest to its two sides span the second line, and the points farthest from that one
// complete the corners.
RectangleFinder::Quad RectangleFinder::fitQuad(const std::vector<Point>& contour) const {
  const Quad zero{Point::Zero(), Point::Zero(), Point::Zero(), Point::Zero()};
  if (contour.empty()) return zero;
  const Point p0 = contour.front();
  Point K = p0, sum = Point::Zero();
  std::int32_t farthest = 0;
  for (const Point& p : contour) {
    const auto d = static_cast<std::int32_t>((p - p0).squaredNorm());
    if (d > farthest) farthest = d, K = p;
    sum += p;
  }
  if (minDiagonal2 > farthest) return zero;
  const float inv = 1.0f / float(contour.size());
  const Point C(double(float(sum.x()) * inv), double(float(sum.y()) * inv));
  // Farthest contour points on either side of a line, at least 10 px from it.
  const auto extremes = [&](const Point& A, const Point& B, Point& plus, Point& minus) {
    const double a = A.y() - B.y(), b = B.x() - A.x(), c = B.y() * A.x() - B.x() * A.y();
    // s is the distance times the length of (a, b), so the 10 px limit is scaled alike. A 12 px
    // square fails here: its outline stays within 9 px of its centre.
    const double t = 10.0 * std::sqrt(a * a + b * b);
    std::int32_t bestPlus = -1, bestMinus = -1;
    plus = minus = Point(-1, -1);
    for (const Point& p : contour) {
      const double s = a * p.x() + b * p.y() + c, m = std::abs(s);
      if (t > m) continue;
      if (s >= 0) {
        if (m > bestPlus) plus = p, bestPlus = static_cast<std::int32_t>(m);
      } else if (m > bestMinus) {
        minus = p, bestMinus = static_cast<std::int32_t>(m);
      }
    }
    // (-1, -1) cannot be an outline point, as walks stay inside the border. If A and B coincide,
    // every s is 0, minus stays unset and the fit fails.
    return plus != Point(-1, -1) && minus != Point(-1, -1);
  };
  Point Pp, Pm, Qp, Qm;
  if (!extremes(K, C, Pp, Pm)) return zero;
  if (!extremes(Pm, Pp, Qp, Qm)) return zero;
  return {Pm, Qm, Pp, Qp};
}

std::int32_t RectangleFinder::find(const ZEBVision::GrayImage& binary) {
  rectangles.clear();
  // visited and all positions rest on the constructor's width and on rows without padding.
  if (height > 3 && width > 3 && binary.width() == width && binary.height() == height &&
      binary.isCompact()) {
    const std::uint8_t* I = binary.bytes();
    for (std::int32_t y = 2; y < height - 1; y += rowStep) {
      bool skipping = false;
      for (std::int32_t x = 2; x < width - 1; ++x) {
        const std::size_t pos = static_cast<std::size_t>(y) * width + x;
        if (skipping) {
          // After a kept outline the rest of the row is passed over up to the next visited pixel,
          // normally the outline's far side.
          skipping = visited[pos] == 0;
          continue;
        }
        if (I[pos] != blackValue && I[pos + 1] == blackValue && I[pos] == whiteValue) {
          visited[pos] = whiteValue;
          skipping = traceContour(binary, {x, y});
        }
      }
    }
  }
  if (contours.empty()) return 0;  // "rectangle contour is zero"
  for (std::size_t i = 0; i < contours.size(); ++i) {
    if (!polygons[i].empty() && polygonIsRagged(polygons[i])) continue;
    rectangles.push_back(fitQuad(contours[i]));
  }
  contours.clear();
  return static_cast<std::int32_t>(rectangles.size());
}

}  // namespace ZEBSDK
