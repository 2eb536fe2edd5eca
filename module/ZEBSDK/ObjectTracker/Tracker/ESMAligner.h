#pragma once
// Template-to-image alignment by efficient second-order minimisation (ESM).
//
// The aligner searches the homography H mapping template pixels (x, y, 1)
// into the current image so that the current image sampled at H(x, y)
// reproduces the template. Gradients are the mean of the template's and the
// warped image's Sobel gradients; H is updated on the right by the matrix
// exponential of a Lie-algebra step. Motion models: 8 (homography), 5
// (area-preserving affine part of H), 2 (translation column of H); any other
// value aligns nothing.
//
// A run stops when more than maxIterations updates were made, the error
// falls below errorThreshold, an update's squared length falls below
// updateThreshold, the error rises, or it falls by less than
// minErrorDecrease. An update that raises the error is kept (its error is
// last in errors()). Too few valid pixels or a normal matrix that is not
// positive definite end the run without an update. A template without pixels
// is never aligned. Callers reset the run state (resetRun) before each run.
// Interpolation and gradients are integer arithmetic; per-pixel loops follow
// the visible row spans only. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

// Half-open column range [start, end) of one template row; (0, 0) is empty.
struct RowSpan {
  std::int32_t start = 0;
  std::int32_t end = 0;
};

class ESMAligner {
 public:
  struct Parameters {
    std::uint32_t maxIterations = 20;
    double errorThreshold = 50.0;
    double updateThreshold = 0.01;
    double minErrorDecrease = 1.0;
    std::int32_t motionModel = 8;
    bool writeDebugImages = false;
    std::filesystem::path debugFolder;
  };
  using GradientImage = ZEBVision::Image<ZEBVision::Pixel<std::int32_t, 2>>;
  static constexpr std::int32_t kInvalid = INT32_MAX;

  // The region (a view is fine) becomes the template, every pixel valid.
  void setTemplate(const ZEBVision::GrayImage& region);
  // Only the pixels inside the spans (one per template row, clamped to the
  // image) are valid.
  void setMaskedTemplate(const ZEBVision::GrayImage& image, const std::vector<RowSpan>& spans);
  // Aligns from `start`; the result is left in homography(), errors(),
  // updateNorms() and iteration().
  void runESMIterations(const ZEBVision::GrayImage& current, const Eigen::Matrix3d& start);
  // Iteration 0, both lists cleared, H the identity.
  void resetRun();

  Parameters getParameters() const { return parameters; }
  void setParameters(const Parameters& p) { parameters = p; }

  const Eigen::Matrix3d& getHomography() const { return homography; }
  const std::vector<double>& getErrors() const { return errors; }
  const std::vector<double>& getUpdateNorms() const { return updateNorms; }
  std::uint32_t getIteration() const { return iteration; }
  const ZEBVision::GrayImage& getTemplate() const { return templateImage; }
  const GradientImage& getTemplateGradient() const { return templateGradient; }
  const ZEBVision::GrayImage& getWarpedImage() const { return warpedImage; }

  // Visible part of each template row under H in a W x Hc image.
  static std::vector<RowSpan> rowSpans(const Eigen::Matrix3d& H, std::int32_t templateWidth,
                                       std::int32_t templateHeight, std::int32_t W,
                                       std::int32_t Hc);
  // Rows 0 and n - 1 emptied, every other row shrunk by one column and to its
  // neighbours' spans.
  static std::vector<RowSpan> erode(const std::vector<RowSpan>& spans);

 private:
  void warp(const ZEBVision::GrayImage& current, const std::vector<RowSpan>& spans);
  double computeError(const std::vector<RowSpan>& eroded) const;
  bool shouldContinue() const;
  void writeIterationImages(const ZEBVision::GrayImage& current, bool withTexts,
                            std::uint64_t pixels);

  ZEBVision::GrayImage templateImage;
  GradientImage templateGradient;
  ZEBVision::GrayImage warpedImage;
  GradientImage warpedGradient;
  ZEBVision::RGBImage debugImage;
  std::uint32_t iteration = 0;
  std::vector<double> errors;
  std::vector<double> updateNorms;
  Eigen::Matrix3d homography = Eigen::Matrix3d::Identity();
  Parameters parameters;
};

}  // namespace ZEBSDK
