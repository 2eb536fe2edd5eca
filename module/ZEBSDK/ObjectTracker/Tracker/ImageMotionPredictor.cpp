/*
 * Predicts where a flat target went between two frames by treating its image motion as a
 * homography of the plane z = 0. updateTargetTemplate() stores a grey patch or mask with the pose
 * and frame it belongs to and derives the motion since the template before; estimate() aligns that
 * patch with a new image, starting from this motion, and splits the resulting homography back into
 * a rotation and a translation. Both work through the per-name TargetTemplate and one pinhole
 * camera for the template level. The first usable update builds that camera, so estimate() refuses
 * until then.
 */
#include "ZEBSDK/ObjectTracker/Tracker/ImageMotionPredictor.h"

#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include "config/Profiler.h"
#include "ZEBVision/Geometry/Rotation.h"
#include "ZEBVision/Image/Drawing.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/LineRaster.h"

namespace ZEBSDK {
namespace {

using SE3d = ZEBVision::SE3<double>;

// [r1 r2 t] of a pose: the plane z = 0 of the target into the camera.
Eigen::Matrix3d planeMatrix(const SE3d& pose) {
  Eigen::Matrix3d P;
  const Eigen::Matrix3d R = pose.rotationMatrix();
  P.col(0) = R.col(0);
  P.col(1) = R.col(1);
  P.col(2) = pose.translation;
  return P;
}

// Frame distance newer - older without overflow; false when it is not 1.
bool isNextFrame(const TaggedId& newer, const TaggedId& older) {
  return static_cast<__int128>(newer.value) - static_cast<__int128>(older.value) == 1;
}

// The cast is undefined for values outside the int range, and the negated test turns away NaN as
// well. The value is cut towards zero, so callers that want the nearest pixel add 0.5 first.
bool toInt(double v, std::int32_t& out) {
  if (!(v > -2147483648.0 && v < 2147483648.0)) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

}  // namespace

ImageMotionPredictor::ImageMotionPredictor(std::shared_ptr<const Camera> camera, std::uint8_t level,
                                           std::uint8_t esmMaxIterations)
    : mCamera(std::move(camera)), mLevel(level), mEsmMaxIterations(esmMaxIterations) {}

TargetTemplate& ImageMotionPredictor::entry(const std::string& name) { return mTemplates[name]; }

void ImageMotionPredictor::addTarget(const std::string& name) {
  TargetTemplate& t = entry(name);
  // Read, changed and written back, so that parameters not named here keep their values. An entry
  // first made by updateTargetTemplate() has not been given these settings.
  ESMAligner::Parameters p = t.aligner->getParameters();
  p.errorThreshold = mEsmErrorThreshold;
  p.maxIterations = mEsmMaxIterations;
  p.motionModel = mEsmMotionModel;
  p.writeDebugImages = false;
  t.aligner->setParameters(p);
}

TargetTemplate* ImageMotionPredictor::templateAt(const std::string& name) {
  const auto found = mTemplates.find(name);
  return found == mTemplates.end() ? nullptr : &found->second;
}

void ImageMotionPredictor::updateTargetTemplate(const ZEBVision::GrayImagePyramid& pyramid,
                                                const std::string& name, const SE3d& pose,
                                                const std::vector<Eigen::Vector3d>& outline,
                                                const TaggedId& frameId) {
  ZEB_PROFILE_BLOCK("updateTargetTemplate");
  const ZEBVision::GrayImage& image = pyramid.getImage(mLevel);
  if (pyramid.getImages().size() <= mLevel || image.empty() || !mCamera) return;
  // Built once and kept, so later pyramids must have the same size at this level. A camera 320
  // pixels wide with a focal length of 300 and a level 80 pixels wide give sx = 0.25 and a focal
  // length of 75.
  if (!mLevelCamera) {
    auto c = std::make_unique<Camera>(*mCamera);
    if (image.width() != mCamera->width || image.height() != mCamera->height) {
      const double sx = double(image.width()) / mCamera->width;
      const double sy = double(image.height()) / mCamera->height;
      c->width = image.width();
      c->height = image.height();
      c->setIntrinsics({mCamera->focal.x() * sx, mCamera->focal.y() * sy},
                       {mCamera->principalPoint.x() * sx, mCamera->principalPoint.y() * sy});
    }
    c->distortion = {};  // the template level is treated as a pinhole view
    mLevelCamera = std::move(c);
  }
  const Camera& cam = *mLevelCamera;
  TargetTemplate& t = entry(name);
  if (t.outline.empty()) t.outline = outline;

  if (useMotionModel) {
    // Without the frame before, the motion is not known: one kept from
    // before a loss would send the next prediction where the target went then.
    t.motionHomography = Eigen::Matrix3d::Identity();
    const Eigen::Matrix3d Pt = planeMatrix(t.templatePose);
    if (isNextFrame(frameId, t.frameId) && std::abs(Pt.determinant()) > 0.0) {
      // Takes pixels of the template's frame back to the plane and on into the new view. It needs
      // the old templatePose, which is overwritten only at the end.
      const Eigen::Matrix3d M = cam.K * planeMatrix(pose) * Pt.inverse() * cam.K.inverse();
      if (M.allFinite()) t.motionHomography = M;
    }
  }

  if (useBoxTemplate) {
    const Eigen::Vector3d& tr = pose.translation;
    std::int32_t u = 0, v = 0;
    if (!toInt(cam.focal.x() * tr.x() / tr.z() + cam.principalPoint.x(), u) ||
        !toInt(cam.focal.y() * tr.y() / tr.z() + cam.principalPoint.y(), v))
      return;
    const std::int64_t x0 = std::max<std::int64_t>(std::int64_t(u) - mBoxWidth / 2, 1);
    const std::int64_t y0 = std::max<std::int64_t>(std::int64_t(v) - mBoxHeight / 2, 1);
    if (x0 >= image.width() || y0 >= image.height()) return;
    t.origin = {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0)};
    // On a level 80 pixels wide, u = 76 gives x0 = 56 and w = 22, which is enough; u = 79 gives x0
    // = 59 and w = 19, less than half of 40, and no template is stored.
    const std::int64_t w = std::min<std::int64_t>(mBoxWidth, image.width() - x0 - 2);
    const std::int64_t h = std::min<std::int64_t>(mBoxHeight, image.height() - y0 - 2);
    if (w < mBoxWidth / 2 || h < mBoxHeight / 2) return;
    const ZEBVision::GrayImage region =
        image.subImage(t.origin.x(), t.origin.y(), std::int32_t(w), std::int32_t(h));
    if (region.empty()) return;
    t.aligner->setTemplate(region);
  } else {
    std::vector<Eigen::Vector2i> polygon;
    for (const auto& p : t.outline) {
      const Eigen::Vector3d q = pose * p;
      std::int32_t x = 0, y = 0;
      if (!toInt(cam.focal.x() * q.x() / q.z() + cam.principalPoint.x() + 0.5, x) ||
          !toInt(cam.focal.y() * q.y() / q.z() + cam.principalPoint.y() + 0.5, y))
        return;
      polygon.emplace_back(x, y);
    }
    const ZEBVision::PolygonSpans ps = ZEBVision::polygonRowSpans(image, polygon);
    if (ps.firstRow < 0 || ps.maxX - ps.minX - 1 <= 0 || ps.lastRow - ps.firstRow - 1 <= 0) return;
    std::int64_t maskPixels = 0;
    for (const auto& s : ps.spans) maskPixels += s.y() - s.x();
    if (maskPixels < mMinMaskPixels) return;
    std::vector<RowSpan> spans(static_cast<std::size_t>(image.height()), RowSpan{-1, -1});
    for (std::size_t i = 0; i < ps.spans.size(); ++i)
      spans[static_cast<std::size_t>(ps.firstRow) + i] = {ps.spans[i].x(), ps.spans[i].y()};
    // The mask lies in level-image coordinates, so the template starts unshifted.
    t.origin = Eigen::Vector2i::Zero();
    t.aligner->setMaskedTemplate(image, spans);
  }
  // An early return above skips this, so the old frame id stays and estimate() later turns the
  // entry down as too old unless forced.
  t.frameId = frameId;
  t.templatePose = pose;
}

bool ImageMotionPredictor::estimate(const ZEBVision::GrayImagePyramid& pyramid,
                                    const std::string& name, const SE3d& pose,
                                    const TaggedId& frameId, bool force) {
  ZEB_PROFILE_BLOCK("estimate");
  if (!mLevelCamera) return false;
  TargetTemplate* t = templateAt(name);
  if (!t) return false;
  if (!force && !isNextFrame(frameId, t->frameId)) return false;
  if (t->aligner->getTemplate().empty()) return false;  // nothing stored to align
  const ZEBVision::GrayImage& image = pyramid.getImage(mLevel);
  if (image.empty()) return false;
  const Camera& cam = *mLevelCamera;

  // T moves template pixels to their place in the frame they were cut from; the motion homography
  // then carries them to the expected place in the new frame.
  Eigen::Matrix3d T = Eigen::Matrix3d::Identity();
  T(0, 2) = t->origin.x();
  T(1, 2) = t->origin.y();
  const Eigen::Matrix3d start = useMotionModel ? Eigen::Matrix3d(t->motionHomography * T) : T;
  t->aligner->resetRun();
  t->aligner->runESMIterations(image, start);
  const auto& errors = t->aligner->getErrors();
  // Without a recorded error this is NaN, which fails the negated comparison below and so gives no
  // prediction.
  t->lastError = errors.empty() ? std::nan("") : errors.back();
  // Taking the origin shift out again leaves the motion between whole images; the camera matrix
  // then turns it into a motion of normalised coordinates, which can be applied to a pose.
  const Eigen::Matrix3d Hrel = t->aligner->getHomography() * T.inverse();
  t->imageMotion = cam.K.inverse() * Hrel * cam.K;

  t->predictedPose = pose;
  if (!(t->lastError < mMaxAcceptedError)) return false;
  const Eigen::Matrix3d M = t->imageMotion * planeMatrix(pose);
  // The homography fixes the pose only up to scale, while the first two columns of a rotation have
  // length 1. Lengths of 1.9 and 2.1 give s = 2, so the translation is halved.
  const double la = M.col(0).norm(), lb = M.col(1).norm();
  const double s = 0.5 * (la + lb);
  if (!(la > 0.0 && lb > 0.0 && s > 0.0) || !M.allFinite()) return false;
  Eigen::Vector3d c1 = M.col(0) / la, c2 = M.col(1) / lb, tp = M.col(2) / s;
  // The sign is free as well, and the target must lie in front of the camera. Flipping both
  // columns leaves their cross product, the third axis, unchanged.
  if (tp.z() < 0.0) {
    c1 = -c1;
    c2 = -c2;
    tp = -tp;
  }
  Eigen::Matrix3d R0;
  R0 << c1, c2, c1.cross(c2);
  Eigen::Matrix3d R;
  // The two scaled columns need not be perpendicular, so R0 is in general not yet a rotation.
  ZEBVision::nearestRotation(R0, R);
  Eigen::Quaterniond q(R);
  q.normalize();
  if (!q.coeffs().allFinite() || !tp.allFinite()) return false;
  t->predictedPose = SE3d(q, tp);
  if (writePredictionImages) writePredictionImage(pyramid, *t, pose, frameId);
  return true;
}

void ImageMotionPredictor::writePredictionImage(const ZEBVision::GrayImagePyramid& pyramid,
                                                const TargetTemplate& t, const SE3d& pose,
                                                const TaggedId& frameId) const {
  if (t.outline.size() < 3 || !mCamera) return;
  ZEBVision::RGBImage canvas = ZEBVision::convertGrayToRGB(pyramid.getImage(0));
  auto draw = [&](const SE3d& p, ZEBVision::RGBPixel colour) {
    std::vector<ZEBVision::ImagePoint> pts;
    for (const auto& o : t.outline) {
      const Eigen::Vector3d q = p * o;
      std::int32_t x = 0, y = 0;
      if (!toInt(mCamera->focal.x() * q.x() / q.z() + mCamera->principalPoint.x() + 0.5, x) ||
          !toInt(mCamera->focal.y() * q.y() / q.z() + mCamera->principalPoint.y() + 0.5, y))
        return;
      pts.push_back({x, y});
    }
    for (std::size_t i = 0; i < pts.size(); ++i)
      ZEBVision::drawLine(canvas, pts[i], pts[(i + 1) % pts.size()], colour, 2);
  };
  draw(pose, {{255, 0, 0}});
  draw(t.predictedPose, {{0, 255, 0}});
  char name[48];
  // The low 32 bits have at most ten digits, so the name fits the buffer; frame 42 becomes
  // predict_00042.png.
  std::snprintf(name, sizeof name, "predict_%05u.png",
                static_cast<unsigned>(static_cast<std::uint64_t>(frameId.value) & 0xffffffffu));
  ZEBVision::writeImageByExtension(canvas, debugFolder / name, false, 80);
}

}  // namespace ZEBSDK
