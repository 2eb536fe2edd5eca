#pragma once
// Corners of one grey image spread evenly over a grid, for image-target
// detection and SLAM.
//
// FAST runs once on the full-resolution image, cell by cell of a fixed grid
// (in parallel). Each cell contributes up to its quota of best candidates that
// keep `minCornerDistance` from the corners accepted before; leftovers fill up
// to `expectedCorners`. Each corner is then tagged with the coarsest pyramid
// level on which its scaled position still scores as a FAST corner, and gets
// one oriented descriptor per level 0..level.
//
// Use: set the settings, configureGrid once with the frame size, then
// extract per frame (frames of that size) and read `corners`. A failed
// extract leaves the previous results. One extractor serves one thread at a
// time; extract opens OpenMP regions of `numThreads` threads, joined before it
// returns. Nothing throws beyond allocation failure (std::bad_alloc, also
// from a worker of those regions), after which `corners` is rebuilt by the
// next extract.

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZEBVision/Feature/FastCornerDetector.h"
#include "ZEBVision/Feature/OrientedDescriptor.h"
#include "ZEBVision/Image/Image.h"
#include "config/Logger.h"

namespace ZEBVision {

struct GridCell {
  GrayImage view;  // the cell's FAST window on the last level-0 image
  std::int32_t originX = 0;
  std::int32_t originY = 0;
  std::int32_t index = 0;
};

class MultiScaleCornerExtractor {
 public:
  struct Corner {
    Eigen::Vector2d position = Eigen::Vector2d::Zero();  // level-0 pixels
    std::int32_t score = 0;                              // FAST detection score
    Eigen::Vector2d detectionPosition = Eigen::Vector2d::Zero();
    std::int8_t level = 0;                      // coarsest level reached
    std::vector<BinaryDescriptor> descriptors;  // levels 0, 1, ...
  };

  MultiScaleCornerExtractor() = default;
  MultiScaleCornerExtractor(const MultiScaleCornerExtractor&) = delete;
  MultiScaleCornerExtractor& operator=(const MultiScaleCornerExtractor&) = delete;

  // size = (width, height) of the frames, margin = extra border (x, y).
  void configureGrid(const std::int32_t (&size)[2], const std::int32_t (&margin)[2]);
  // True when the pyramid was built and `corners` rebuilt. levels 0 and 1
  // both mean one level; `homography` (may be null) maps the mask plane.
  // False, with a message and nothing changed, when the pyramid cannot be
  // built or numThreads is below 1.
  bool extract(const GrayImage& image, std::uint8_t levels, bool smooth,
               const Eigen::Matrix3d* homography, double scaleFactor);
  // Debug overlay: count text, plus marks and level circles.
  void drawCorners(RGBImage& image) const;

  // Fills the table's half-widths and, when asked, its rotated patterns.
  static void initOrientation(DescriptorPatternTable& table, bool buildPatterns);
  // Sets minCornerDistance from a configured value; values that do not fit
  // the signed byte are refused with a message (false, setting unchanged).
  bool setMinCornerDistance(std::int32_t value);

  std::unique_ptr<DescriptorPatternTable> patternTable;
  std::vector<Corner> corners;
  std::vector<FastCorner> spareCorners;
  std::vector<std::vector<FastCorner>> cellCorners;
  GrayImage occupancyMask;
  std::vector<GridCell> cells;
  std::int32_t cellWidth = 0;
  std::int32_t cellHeight = 0;
  bool computeDescriptors = true;
  bool adaptiveThreshold = true;
  bool usePatternTable = true;
  std::int32_t gridCols = 4;
  std::int32_t gridRows = 3;
  std::int32_t fastThreshold = 25;
  std::int32_t minFastThreshold = 3;
  std::int32_t maxThresholdRetries = 3;
  std::uint64_t expectedCorners = 2000;
  std::int8_t minCornerDistance = 4;
  std::int32_t numThreads = 4;
  std::int32_t borderX = 0;
  std::int32_t borderY = 0;

 private:
  struct LevelScales {
    std::vector<double> scale;
    std::vector<double> inverse;
  };
  void runOnPyramid(const std::vector<GrayImage>& levels, const LevelScales& scales,
                    const Eigen::Matrix3d* homography);
  void acceptCandidate(const FastCorner& c, std::int32_t bx, std::int32_t by);
  void selectCorners();
  void selectCornersWithHomography(const Eigen::Matrix3d& homography);
  void climbLevels(const std::vector<GrayImage>& levels, const LevelScales& scales);
  void describeCorners(const std::vector<GrayImage>& levels, const LevelScales& scales);

  // The squares marked on the occupancy mask since it was last blank, for
  // clearing only them.
  struct MarkedSquare {
    std::int32_t x0, x1, y0, y1;
  };
  std::vector<MarkedSquare> markedSquares;
  // Pattern offsets for each level's row stride, rebuilt when it changes.
  std::vector<RotatedPatternOffsets> levelOffsets;
  // Descriptor lists of the last frame's corners, emptied, for the next
  // frame's corners: a fresh list per corner was an allocation each.
  std::vector<std::vector<BinaryDescriptor>> spareDescriptorLists;
};

}  // namespace ZEBVision
