/*
 * Finds corners at full resolution, keeps a spread-out subset, follows each one up the image
 * pyramid and, if asked, describes it on the levels it reached. configureGrid must run first: it
 * sizes the occupancy mask, lays out the cells and builds the pattern table, and extract refuses
 * to work without it or on another frame size. runOnPyramid then clears the last frame's marks,
 * detects per cell, selects by quota and mask, climbs and describes. Mask, corner lists and
 * descriptor storage are members reused from call to call, so one object cannot run two
 * extractions at once.
 */
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/ParallelFailure.h"

namespace ZEBVision {
namespace {

// Sets n bytes from p: the squares are a few bytes wide, where a call of
// memset costs more than two overlapping stores.
inline void fillBytes(std::uint8_t* p, std::uint8_t value, std::size_t n) {
  // For 4 to 8 bytes, one store at the start and one that finishes at the end cover the range:
  // with n = 5 they write bytes 0 to 3 and 1 to 4. The multiplication repeats the byte, so 255
  // becomes 0xFFFFFFFF.
  if (n > 8) {
    std::memset(p, value, n);
  } else if (n >= 4) {
    const std::uint32_t v = 0x01010101u * value;
    std::memcpy(p, &v, 4);
    std::memcpy(p + n - 4, &v, 4);
  } else if (n >= 2) {
    const std::uint16_t v = static_cast<std::uint16_t>(0x0101u * value);
    std::memcpy(p, &v, 2);
    std::memcpy(p + n - 2, &v, 2);
  } else if (n == 1) {
    *p = value;
  }
}

}  // namespace

void MultiScaleCornerExtractor::initOrientation(DescriptorPatternTable& table, bool buildPatterns) {
  static constexpr std::int32_t kFirst[12] = {15, 15, 15, 15, 14, 14, 14, 13, 13, 12, 11, 10};
  std::copy(std::begin(kFirst), std::end(kFirst), table.rowHalfWidths);
  // Rows 12..15 mirror the disc's columns: row v reaches as far as the
  // number of rows whose half-width exceeds the next one.
  int n = 0;
  // n runs on from row to row. It stops at 3 for row 15, as rows 0 to 3 have half-width 15 and row
  // 4 has 14, then at 6, 8 and 9 for rows 14, 13 and 12. Row 11 comes out as 10, the value it
  // already has.
  for (int v = 15; v >= 11; --v) {
    while (table.rowHalfWidths[n] == table.rowHalfWidths[n + 1]) ++n;
    table.rowHalfWidths[v] = n;
    ++n;
  }
  if (buildPatterns) buildRotatedPatterns(table);
}

// The distance is stored in 8 bits, hence the range. A negative value switches spacing off, since
// acceptCandidate then marks nothing. A refused value leaves the old one in place.
bool MultiScaleCornerExtractor::setMinCornerDistance(std::int32_t value) {
  if (value < -128 || value > 127) {
    log(5, "Minimum distance between corners {} is out of range (-128 to 127).", value);
    return false;
  }
  minCornerDistance = static_cast<std::int8_t>(value);
  return true;
}

void MultiScaleCornerExtractor::configureGrid(const std::int32_t (&size)[2],
                                              const std::int32_t (&margin)[2]) {
  const std::int32_t W = size[0], H = size[1];
  if (W != occupancyMask.width() || H != occupancyMask.height()) occupancyMask.resize(W, H);
  if (!occupancyMask.empty()) std::memset(occupancyMask.data(), 0, occupancyMask.numPixels());
  // The list must go when the mask is cleared, because runOnPyramid relies on it to name every
  // marked pixel.
  markedSquares.clear();
  // Leaves 15 pixels on each side and rounds down: 1280 columns and 4 cells give (1280 - 30) / 4 =
  // 312. Cell (r, c) gets index r * gridCols + c, the numbering selectCornersWithHomography uses
  // for its bins.
  cellWidth = (W - 30) / gridCols;
  cellHeight = (H - 30) / gridRows;
  cellCorners.resize(static_cast<std::size_t>(gridCols) * static_cast<std::size_t>(gridRows));
  cells.clear();
  for (std::int32_t r = 0; r < gridRows; ++r)
    for (std::int32_t c = 0; c < gridCols; ++c)
      cells.push_back({GrayImage{}, 15 + c * cellWidth, 15 + r * cellHeight, r * gridCols + c});
  auto table = std::make_unique<DescriptorPatternTable>();
  initOrientation(*table, usePatternTable);
  patternTable = std::move(table);
  // Made here, not by the first extraction: the pattern offsets of a
  // contiguous frame of this width and room for the corners.
  levelOffsets.assign(1, RotatedPatternOffsets{});
  if (usePatternTable)
    buildPatternOffsets(*patternTable, GrayImage(W, 1).rowBytes(), levelOffsets[0]);
  corners.reserve(expectedCorners);
  spareCorners.reserve(expectedCorners);
  borderX = 15 + margin[0];
  borderY = 15 + margin[1];
}

// Every return of false comes before runOnPyramid, so the corners of the previous call then stay
// in place.
bool MultiScaleCornerExtractor::extract(const GrayImage& image, std::uint8_t levels, bool smooth,
                                        const Eigen::Matrix3d* homography, double scaleFactor) {
  if (numThreads < 1) {
    log(5, "The corner extractor needs at least one thread (got {}).", numThreads);
    return false;
  }
  if (!patternTable) {
    logMessage(5, "The corner extractor has no grid; call configureGrid first.");
    return false;
  }
  const std::uint8_t numLevels = levels < 1 ? 1 : levels;
  LevelScales scales;
  scales.scale.assign(numLevels, 1.0);
  scales.inverse.assign(numLevels, 1.0);
  // Builds the powers of the factor: at 0.5 the scales are 1, 0.5, 0.25 and the inverses 1, 2, 4.
  // scale[i] takes a full-resolution position to level i.
  for (std::size_t i = 1; i < numLevels; ++i) {
    scales.scale[i] = scaleFactor * scales.scale[i - 1];
    scales.inverse[i] = scales.inverse[i - 1] / scaleFactor;
  }
  GrayImage source = image;
  if (smooth) {
    if (image.empty()) {
      logMessage(5, "Convolution filter: Input image is empty.");
      source = GrayImage{};
    } else {
      source = GrayImage(image.size());
      gaussianBlurFilter(image, source, 5, false, nullptr, false, 1.0);
    }
  }
  std::vector<GrayImage> pyramid;
  if (!BuildImagePyramid(source, pyramid, numLevels, scaleFactor) || pyramid.size() < numLevels) {
    log(4, "Pyramid image building is failed. levels {}, scale {}", static_cast<int>(levels),
        scaleFactor);
    return false;
  }
  // The mask and the cells were made for one frame size; another would be
  // read past.
  if (source.width() != occupancyMask.width() || source.height() != occupancyMask.height()) {
    log(5, "Image size {}x{} differs from the configured grid size {}x{}.", source.width(),
        source.height(), occupancyMask.width(), occupancyMask.height());
    return false;
  }
  runOnPyramid(pyramid, scales, homography);
  return true;
}

void MultiScaleCornerExtractor::runOnPyramid(const std::vector<GrayImage>& levels,
                                             const LevelScales& scales,
                                             const Eigen::Matrix3d* homography) {
  const GrayImage& level0 = levels[0];
  const std::int32_t W0 = level0.width(), H0 = level0.height();
  // Clearing square by square pays when the squares cover little of the
  // mask (at 1280 x 720 a fifteenth), a sweep of the whole when they do not.
  std::uint64_t marked = 0;
  for (const MarkedSquare& q : markedSquares)
    marked +=
        static_cast<std::uint64_t>(q.x1 - q.x0 + 1) * static_cast<std::uint64_t>(q.y1 - q.y0 + 1);
  // Overlapping squares are counted twice, which can only tip the choice towards the full sweep.
  // At 1280 x 720 the limit is 921600 / 8 = 115200 pixels; 2000 squares of 5 x 5 make 50000 and
  // are cleared one by one.
  if (8 * marked < occupancyMask.numPixels()) {
    for (const MarkedSquare& q : markedSquares)
      for (std::int32_t v = q.y0; v <= q.y1; ++v)
        fillBytes(reinterpret_cast<std::uint8_t*>(occupancyMask.row(v) + q.x0), 0,
                  static_cast<std::size_t>(q.x1 - q.x0 + 1));
  } else {
    std::memset(occupancyMask.data(), 0, occupancyMask.numPixels());
  }
  markedSquares.clear();
  spareCorners.clear();
  // Saves the storage of the old descriptor lists for acceptCandidate to hand out again. This must
  // come before corners.clear(), which would free it.
  for (Corner& c : corners) {
    c.descriptors.clear();
    spareDescriptorLists.push_back(std::move(c.descriptors));
  }
  corners.clear();
  cellCorners.resize(cells.size());
  for (GridCell& cell : cells) {
    // Detection leaves out 3 pixels at each edge of a view, so 6 extra pixels make neighbouring
    // cells meet without gap or overlap. With width 312 the first view starts at 15 and tests
    // columns 18 to 329; the next starts at 327 and tests from 330.
    std::int32_t w = cellWidth + 6, h = cellHeight + 6;
    // Ends the view 12 pixels before the image edge. The last column tested is then W0 - 16, which
    // is also the last one selectCorners takes with a margin of 0.
    if (cell.originX + cellWidth + 3 >= W0 - 15) w = W0 - 12 - cell.originX;
    if (cell.originY + cellHeight + 3 >= H0 - 15) h = H0 - 12 - cell.originY;
    cell.view = level0.subImage(ImagePoint{cell.originX, cell.originY}, ImageSize{w, h});
  }
  cellDetectionBody(*this);
  if (homography)
    selectCornersWithHomography(*homography);
  else
    selectCorners();
  // Climbing comes first, because describeCorners describes each corner up to the level found
  // here.
  climbLevels(levels, scales);
  if (computeDescriptors) describeCorners(levels, scales);
}

// Stores the corner at its place in the image but marks the mask around (bx, by), the warped
// position when a homography is used. The square has side 2r + 1 and is cut to the mask: r = 2 at
// bx = 20 marks columns 18 to 22. With r = 0 only the pixel itself is blocked.
void MultiScaleCornerExtractor::acceptCandidate(const FastCorner& c, std::int32_t bx,
                                                std::int32_t by) {
  Corner corner;
  corner.position = Eigen::Vector2d(c.x, c.y);
  corner.score = c.score;
  corner.detectionPosition = corner.position;
  if (!spareDescriptorLists.empty()) {
    corner.descriptors = std::move(spareDescriptorLists.back());
    spareDescriptorLists.pop_back();
  }
  corners.push_back(std::move(corner));
  const std::int32_t r = minCornerDistance;
  if (r < 0) return;
  const std::int32_t W = occupancyMask.width(), H = occupancyMask.height();
  const std::int32_t x0 = std::max(bx - r, 0), x1 = std::min(bx + r, W - 1);
  const std::int32_t y0 = std::max(by - r, 0), y1 = std::min(by + r, H - 1);
  if (x0 > x1) return;
  markedSquares.push_back({x0, x1, y0, y1});  // listed before it is marked
  for (std::int32_t v = y0; v <= y1; ++v)
    fillBytes(reinterpret_cast<std::uint8_t*>(occupancyMask.row(v) + x0), 255,
              static_cast<std::size_t>(x1 - x0 + 1));
}

void MultiScaleCornerExtractor::selectCorners() {
  const std::int32_t W = occupancyMask.width(), H = occupancyMask.height();
  spareCorners.reserve(expectedCorners);
  const std::uint64_t numCells = cells.size();
  // 2000 corners on 12 cells give a quota of 166. With fewer corners than cells it is 1, so more
  // than expectedCorners can be accepted, and the list is cut at the end.
  const std::uint64_t quota = expectedCorners >= numCells ? expectedCorners / numCells : 1;
  auto free = [&](std::int32_t x, std::int32_t y) { return occupancyMask(x, y)[0] == 0; };
  for (std::size_t i = 0; i < cells.size(); ++i) {
    std::uint64_t count = 0;
    auto& list = cellCorners[i];
    for (std::size_t k = 0; k < list.size(); ++k) {
      FastCorner& c = list[k];
      // Positions turn from view to image coordinates in place, so a list may be passed over only
      // once per detection.
      c.x += cells[i].originX;
      c.y += cells[i].originY;
      // The lists come strongest first, so the quota takes the best candidates. Once it is full,
      // the rest of the list becomes spares; candidates refused before that are dropped.
      if (count >= quota) {
        spareCorners.push_back(c);
        for (std::size_t m = k + 1; m < list.size(); ++m) {
          list[m].x += cells[i].originX;
          list[m].y += cells[i].originY;
          spareCorners.push_back(list[m]);
        }
        break;
      }
      if (c.x >= 0 && c.x < W && c.y >= 0 && c.y < H && c.x >= borderX && c.x < W - borderX &&
          c.y >= borderY && c.y < H - borderY && free(c.x, c.y)) {
        acceptCandidate(c, c.x, c.y);
        ++count;
      }
    }
  }
  if (corners.size() < expectedCorners) {
    // Asks the mask again, because squares marked after a spare was set aside may cover it.
    for (const FastCorner& c : spareCorners) {
      if (corners.size() >= expectedCorners) break;
      if (free(c.x, c.y)) acceptCandidate(c, c.x, c.y);
    }
  } else if (corners.size() > expectedCorners) {
    corners.resize(expectedCorners);
  }
}

void MultiScaleCornerExtractor::selectCornersWithHomography(const Eigen::Matrix3d& H) {
  const std::int32_t W = occupancyMask.width(), Hh = occupancyMask.height();
  // Adjugate over determinant: the caller's homography is taken as invertible.
  const Eigen::Matrix3d G = H.inverse();
  spareCorners.reserve(expectedCorners);
  std::vector<FastCorner> spareWarped;
  const std::uint64_t numCells = cells.size();
  const std::uint64_t quota = expectedCorners >= numCells ? expectedCorners / numCells : 1;
  std::vector<std::uint64_t> binCount(numCells, 0);
  auto warp = [&](const FastCorner& c, std::int32_t& wx, std::int32_t& wy) {
    const Eigen::Vector3d p = G * Eigen::Vector3d(c.x, c.y, 1.0);
    const double fx = p.x() / p.z(), fy = p.y() / p.z();
    // Points that do not land in the image cannot be placed on the mask.
    if (!(fx > -1.0 && fx < W && fy > -1.0 && fy < Hh)) return false;
    wx = static_cast<std::int32_t>(fx);
    wy = static_cast<std::int32_t>(fy);
    return true;
  };
  auto inBorder = [&](std::int32_t x, std::int32_t y) {
    return x >= 0 && x < W && y >= 0 && y < Hh && x >= borderX && x < W - borderX && y >= borderY &&
           y < Hh - borderY;
  };
  for (std::size_t i = 0; i < cells.size(); ++i) {
    for (FastCorner& c : cellCorners[i]) {
      c.x += cells[i].originX;
      c.y += cells[i].originY;
      std::int32_t wx, wy;
      if (!warp(c, wx, wy)) continue;
      // Bins measure the image size over the grid and start at the border: with 4 columns, W =
      // 1280 and borderX = 15, wx = 400 gives 385 * 4 / 1280 = 1.2 and so column 1.
      const double rowF = (wy - borderY) * (static_cast<double>(gridRows) / Hh);
      const double colF = (wx - borderX) * (static_cast<double>(gridCols) / W);
      if (rowF < 0.0 || colF < 0.0) continue;  // left of or above the border: no bin
      const std::int64_t row =
          std::min<std::int64_t>(static_cast<std::int64_t>(rowF), gridRows - 1);
      const std::int64_t col =
          std::min<std::int64_t>(static_cast<std::int64_t>(colF), gridCols - 1);
      const std::size_t bin = static_cast<std::size_t>(row * gridCols + col);
      if (binCount[bin] < quota) {
        if (inBorder(wx, wy) && occupancyMask(wx, wy)[0] == 0) {
          acceptCandidate(c, wx, wy);
          ++binCount[bin];
        }
      } else {
        // The two lists grow together, so index k names the same corner in both; runOnPyramid has
        // emptied spareCorners beforehand.
        spareCorners.push_back(c);
        spareWarped.push_back({wx, wy, 0});
      }
    }
  }
  if (corners.size() < expectedCorners) {
    for (std::size_t k = 0; k < spareCorners.size() && corners.size() < expectedCorners; ++k) {
      const FastCorner& w = spareWarped[k];
      if (w.x < 0 || w.y < 0) continue;
      if (occupancyMask(w.x, w.y)[0] == 0) acceptCandidate(spareCorners[k], w.x, w.y);
    }
  } else if (corners.size() > expectedCorners) {
    corners.resize(expectedCorners);
  }
}

void MultiScaleCornerExtractor::climbLevels(const std::vector<GrayImage>& levels,
                                            const LevelScales& scales) {
  std::vector<FastCorner> records;
  std::vector<std::size_t> owners;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    const GrayImage& image = levels[i];
    records.clear();
    owners.clear();
    for (std::size_t k = 0; k < corners.size(); ++k) {
      const Corner& c = corners[k];
      // A corner is tried on level i only if it reached level i - 1, so one failure ends its
      // climb. The position is scaled from full resolution each time, which keeps rounding from
      // adding up.
      if (c.level < static_cast<std::int64_t>(i) - 1) continue;
      const std::int32_t x = static_cast<std::int32_t>(c.detectionPosition.x() * scales.scale[i]);
      const std::int32_t y = static_cast<std::int32_t>(c.detectionPosition.y() * scales.scale[i]);
      // The circle must fit on the level; a corner whose scaled position
      // comes too close to the border stays at its level.
      if (x < 3 || y < 3 || x > image.width() - 4 || y > image.height() - 4) continue;
      records.push_back({x, y, 0});
      owners.push_back(k);
    }
    // The score written is max(minFastThreshold, s - 1), so climbing needs an s of at least
    // minFastThreshold + 2. With a minimum of 3, s = 5 gives 4 and climbs, while s = 4 gives 3 and
    // stays.
    scoreFastCorners(image, records, minFastThreshold);
    for (std::size_t n = 0; n < records.size(); ++n)
      if (records[n].score > minFastThreshold)
        corners[owners[n]].level = static_cast<std::int8_t>(i);
  }
}

void MultiScaleCornerExtractor::describeCorners(const std::vector<GrayImage>& levels,
                                                const LevelScales& scales) {
  const DescriptorPatternTable& table = *patternTable;
  const bool useTable = !table.rotatedPatterns.empty();
  const int n = static_cast<int>(corners.size());
  if (useTable) {
    levelOffsets.resize(std::max(levelOffsets.size(), levels.size()));
    // Offsets depend on the row stride, so a level is rebuilt only when its stride changed or it
    // has none. This is done before the parallel part, where the threads share them.
    for (std::size_t i = 0; i < levels.size(); ++i)
      if (levelOffsets[i].rowBytes != levels[i].rowBytes() || levelOffsets[i].steps.empty())
        buildPatternOffsets(table, levels[i].rowBytes(), levelOffsets[i]);
  }
  ParallelFailure failure;
#pragma omp parallel num_threads(numThreads)
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    // Gives each thread a contiguous block, the first n % T blocks one longer: 10 corners on 4
    // threads split into 3, 3, 2, 2. No thread touches another's corners, so no lock is needed.
    const int chunk = n / T, extra = n % T;
    const int begin = t * chunk + std::min(t, extra);
    const int end = begin + chunk + (t < extra ? 1 : 0);
    // An exception may not leave an OpenMP region, so the work runs through failure, and rethrow
    // follows once the threads have joined.
    failure.run([&] {
      // Level by level, so that one call describes a level's corners of the
      // block; a corner climbs no further than the first level it fails on.
      const std::size_t blockSize = static_cast<std::size_t>(std::max(end - begin, 0));
      std::vector<std::int32_t> positions;
      std::vector<Corner*> owners;
      std::vector<BinaryDescriptor*> outs;
      positions.reserve(2 * blockSize);
      owners.reserve(blockSize);
      outs.reserve(blockSize);
      const std::unique_ptr<bool[]> ok(new bool[blockSize]);
      for (std::size_t i = 0; i < levels.size(); ++i) {
        positions.clear();
        owners.clear();
        const double f = i == 0 ? scales.inverse[0] : scales.scale[i];
        for (int k = begin; k < end; ++k) {
          Corner& c = corners[static_cast<std::size_t>(k)];
          if (c.level < static_cast<std::int64_t>(i)) continue;
          positions.push_back(static_cast<std::int32_t>(c.detectionPosition.x() * f));
          positions.push_back(static_cast<std::int32_t>(c.detectionPosition.y() * f));
          owners.push_back(&c);
        }
        // The corners of level i + 1 are among those of level i, so an empty level ends the loop.
        if (owners.empty()) break;
        const GrayImage& image = levels[i];
        const std::size_t count = owners.size();
        if (!useTable) {
          for (std::size_t m = 0; m < count; ++m) {
            const std::int32_t p[2] = {positions[2 * m], positions[2 * m + 1]};
            BinaryDescriptor d;
            if (computeOrientedDescriptor(table, image, p, d))
              owners[m]->descriptors.push_back(d);
            else
              owners[m]->level = static_cast<std::int8_t>(i);
          }
          continue;
        }
        outs.clear();
        // Each list grows by one entry here and not again until the next level, so the pointers
        // stay valid during the call.
        for (Corner* c : owners) outs.push_back(&c->descriptors.emplace_back());
        computeOrientedDescriptorsFromOffsets(table, levelOffsets[i], image, positions.data(),
                                              count, outs.data(), ok.get());
        // A failed corner loses the entry made for it and gets level i, so the test above passes
        // over it from level i + 1 on.
        for (std::size_t m = 0; m < count; ++m)
          if (!ok[m]) {
            owners[m]->descriptors.pop_back();
            owners[m]->level = static_cast<std::int8_t>(i);
          }
      }
    });
  }
  failure.rethrow();
  // A corner that failed on level 0 has no descriptor and is removed. This waits for the threads,
  // which hold pointers into the vector.
  std::erase_if(corners, [](const Corner& c) { return c.descriptors.empty(); });
}

void MultiScaleCornerExtractor::drawCorners(RGBImage& image) const {
  drawText(image, {10, image.height() - 20}, Colors::Red,
           "# of corners : " + std::to_string(corners.size()));
  for (const Corner& c : corners) {
    const std::int32_t x = static_cast<std::int32_t>(c.detectionPosition.x());
    const std::int32_t y = static_cast<std::int32_t>(c.detectionPosition.y());
    // The plus reaches one pixel to each side of the centre, so the test keeps its arms inside the
    // image.
    if (!image.empty() && 1 < x && x < image.width() - 2 && 1 < y && y < image.height() - 2) {
      for (const ImagePoint p : {ImagePoint{x, y - 1}, ImagePoint{x, y}, ImagePoint{x, y + 1},
                                 ImagePoint{x - 1, y}, ImagePoint{x + 1, y}})
        image(p.x, p.y) = Colors::Cyan;
    }
    if (c.level == 1)
      drawCircle(image, {x, y}, Colors::Blue, 3, 1);
    else if (c.level == 2)
      drawCircle(image, {x, y}, Colors::Green, 5, 1);
    else if (c.level >= 3)
      drawCircle(image, {x, y}, Colors::Red, 7, 1);
  }
}

}  // namespace ZEBVision
