#pragma once
// Second chance for a frame-to-frame tracker whose pose update failed.
//
// After every successful tracking step the predictor keeps, per target, a
// 40 x 30 template cut from pyramid level 2 around the projected target
// origin, with the pose of that frame. When tracking of the very next frame
// fails, estimate() aligns that template with the new level image by ESM,
// starting from the constant-velocity homography of the last two frames
// (the identity when the template before was not from the frame just
// before: after a gap the motion is not known), and turns the image motion
// into a predicted pose (nearest rotation, unit quaternion) offered as the
// start of a retry.
//
// estimate() answers false without alignment when no template was stored
// yet, the template is not from the frame just before (unless forced), or
// the pyramid lacks the template level; and false after alignment when the
// final error is not below maxAcceptedError (predictedPose is then the pose
// passed in). updateTargetTemplate() keeps the old template when the level is
// missing or the box is cut off by the border. Nothing throws; messages are
// not written. One thread at a time (the owning tracker's).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>
#include <Eigen/StdVector>

#include "ZEBSDK/ObjectTracker/Tracker/ESMAligner.h"
#include "ZEBSDK/Records/TaggedId.h"
#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/SE3.h"
#include "ZEBVision/Image/Image.h"

namespace ZEBSDK {

struct TargetTemplate {
  TaggedId frameId = TaggedId::none();
  std::unique_ptr<ESMAligner> aligner = std::make_unique<ESMAligner>();
  Eigen::Matrix3d imageMotion = Eigen::Matrix3d::Identity();
  double lastError = std::numeric_limits<double>::max();
  ZEBVision::SE3<double> predictedPose;
  ZEBVision::SE3<double> templatePose;
  Eigen::Matrix3d motionHomography = Eigen::Matrix3d::Identity();
  Eigen::Vector2i origin = Eigen::Vector2i::Zero();
  std::vector<Eigen::Vector3d> outline;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

class ImageMotionPredictor {
 public:
  using Camera = ZEBVision::CameraRadTan;

  // `level`: pyramid level the templates are cut from and aligned on;
  // `esmMaxIterations`: the iteration limit each target's aligner gets. The
  // image-target tracker keeps the defaults; the QR-code tracker aligns on
  // level 3 with up to 10 iterations.
  explicit ImageMotionPredictor(std::shared_ptr<const Camera> camera, std::uint8_t level = 2,
                                std::uint8_t esmMaxIterations = 5);

  // Creates the entry when missing and hands its aligner the ESM settings.
  void addTarget(const std::string& name);
  // `outline`: the target's corners in target coordinates (kept from the
  // first call).
  void updateTargetTemplate(const ZEBVision::GrayImagePyramid& pyramid, const std::string& name,
                            const ZEBVision::SE3<double>& pose,
                            const std::vector<Eigen::Vector3d>& outline, const TaggedId& frameId);
  // `pose`: the tracker's current estimate, normally the previous frame's.
  bool estimate(const ZEBVision::GrayImagePyramid& pyramid, const std::string& name,
                const ZEBVision::SE3<double>& pose, const TaggedId& frameId, bool force);
  // Null for a name without entry.
  TargetTemplate* templateAt(const std::string& name);

  const Camera* levelCamera() const { return mLevelCamera.get(); }
  std::uint8_t level() const { return mLevel; }
  std::uint8_t esmMaxIterations() const { return mEsmMaxIterations; }
  std::size_t size() const { return mTemplates.size(); }

  // Switches of the owner (defaults as constructed).
  bool useMotionModel = true;
  bool useBoxTemplate = true;
  bool writePredictionImages = false;
  std::filesystem::path debugFolder = ".";

 private:
  TargetTemplate& entry(const std::string& name);
  void writePredictionImage(const ZEBVision::GrayImagePyramid& pyramid, const TargetTemplate& t,
                            const ZEBVision::SE3<double>& pose, const TaggedId& frameId) const;

  std::unordered_map<std::string, TargetTemplate> mTemplates;
  std::unique_ptr<Camera> mLevelCamera;
  std::shared_ptr<const Camera> mCamera;
  std::uint8_t mLevel;
  std::int32_t mMinMaskPixels = 64;
  double mMaxAcceptedError = 50.0;
  std::int32_t mBoxWidth = 40;
  std::int32_t mBoxHeight = 30;
  double mEsmErrorThreshold = 10.0;
  std::uint8_t mEsmMaxIterations;
  std::int32_t mEsmMotionModel = 8;
};

}  // namespace ZEBSDK
