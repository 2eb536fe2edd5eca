#pragma once
// QR-code targets for tests: the committed fixture folders under
// tests/data/qrcode (qr01, qr02, qr03, printed 0.1 m wide) and their
// qrencode ASCII prints, and a builder of a QR-code target from 625 bits.

#include <bitset>
#include <fstream>
#include <istream>
#include <memory>
#include <stdexcept>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SceneRenderer.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace zebtest {

inline std::string qrFixturePath() { return std::string(ZEB_TEST_DATA_DIR) + "/qrcode"; }

// The 625 bits (set: white) of a qrencode ASCII print (`-t ASCII -m 0`):
// 25 lines of 25 two-character modules, "##" black and "  " white. False
// for anything else, so a wrong or missing print cannot pass for a code.
inline bool parseQrencodeAscii(std::istream& in, std::bitset<625>& bits) {
  std::string line;
  for (int row = 0; row < 25; ++row) {
    if (!std::getline(in, line) || line.size() != 50) return false;
    for (int col = 0; col < 25; ++col) {
      const char a = line[2 * col], b = line[2 * col + 1];
      if (a != b || (a != '#' && a != ' ')) return false;
      bits[row * 25 + col] = a == ' ';
    }
  }
  return !std::getline(in, line);
}

// The bits of qrencode's print of a fixture (qr01, qr02, qr03), kept beside
// its folder's files; throws when the print is missing or malformed.
inline std::bitset<625> qrFixtureAsciiBits(const std::string& name) {
  const std::string path = qrFixturePath() + "/MORVA_" + name + "/qrencode_ascii.txt";
  std::ifstream in(path);
  std::bitset<625> bits;
  if (!in || !parseQrencodeAscii(in, bits))
    throw std::runtime_error("no qrencode print at " + path);
  return bits;
}

// A module image of p pixels per block from the bits (white 255, black 0).
inline ZEBVision::GrayImage qrModuleImage(const std::bitset<625>& bits, int p) {
  ZEBVision::GrayImage image(25 * p, 25 * p);
  for (int y = 0; y < 25 * p; ++y)
    for (int x = 0; x < 25 * p; ++x) image(x, y)[0] = bits[(y / p) * 25 + x / p] ? 255 : 0;
  return image;
}

// A camera and pose under which the sample of block (c, r) of a code lies at
// pixel (4c + 2, 4r + 2): a 100 x 100 frame holds the code at 4 pixels per
// module, and each block's pixels are exactly known.
inline std::shared_ptr<ZEBVision::CameraRadTan> qrGridCamera() {
  auto camera = std::make_shared<ZEBVision::CameraRadTan>();
  camera->setCalibration(100, 100, 100.0, 100.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0);
  return camera;
}
inline ZEBVision::SE3d qrGridPose() {
  return ZEBVision::SE3d(Eigen::Matrix3d::Identity(), Eigen::Vector3d(0.5, 0.5, 1.0));
}
// The modules as a w x h frame for that camera (white 255, black 0), the
// first `inverted` blocks (row-major) inverted.
inline ZEBVision::GrayImage qrGridImage(const std::bitset<625>& bits, int w = 100, int h = 100,
                                        int inverted = 0) {
  ZEBVision::GrayImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int k = (y / 4) * 25 + x / 4;
      image(x, y)[0] = (bits[k] != (k < inverted)) ? 255 : 0;
    }
  return image;
}

// A complete detectable QR-code target as the loader leaves it.
inline ZEBSDK::QRCodeTargetDetectableData makeQRCodeTarget(const std::string& name,
                                                           const std::bitset<625>& bits,
                                                           double width = 0.1, int p = 15) {
  ZEBSDK::QRCodeTargetDetectableData target;
  target.mTargetName = name;
  target.mPixelPerBlock = p;
  target.mModuleImage = qrModuleImage(bits, p);
  target.mPhysicalSize = {width, width};
  target.mTargetPhysicalSize = {1.0, 1.0, 0.0};
  target.mQRCodeTarget =
      ZEBSDK::QRCodeTargetVer2::buildQRCodeTarget(name, bits, p, target.mPhysicalSize);
  target.mCrossRatio = ZEBSDK::QRCodeTargetVer2::topEdgeCrossRatio(*target.mQRCodeTarget);
  return target;
}

// Trackable data as the target manager makes it (4 levels at 0.5).
inline std::shared_ptr<ZEBSDK::QRCodeTargetTrackableData> makeQRCodeTrackableData(
    const ZEBSDK::QRCodeTargetDetectableData& target) {
  auto data = std::make_shared<ZEBSDK::QRCodeTargetTrackableData>();
  data->levelCount = 4;
  data->scaleFactor = 0.5;
  data->levelFactors = ZEBSDK::LevelFactors::make(4, 0.5);
  data->name = target.mTargetName;
  ZEBVision::BuildImagePyramid(target.mModuleImage, data->pyramid, 4, 0.5);
  data->targetPhysicalSize = {target.mTargetPhysicalSize[0], target.mTargetPhysicalSize[1]};
  data->physicalSize = target.mPhysicalSize;
  data->modelUnitSize = {1.0, 1.0};
  data->model = target.mQRCodeTarget;
  return data;
}

// The printed card of a code for the scene renderer: the modules with a
// 4-module quiet zone, ink 16 on paper 235, p pixels per module, placed in
// model units (the code spans -0.5 .. 0.5). `mirrored` flips it left-right.
inline PlanarPicture qrCardPicture(const std::bitset<625>& bits, int p = 8, bool mirrored = false) {
  const int side = 33 * p;
  PlanarPicture picture;
  picture.image = ZEBVision::GrayImage(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int col = x / p - 4, row = y / p - 4;
      const int c = mirrored ? 24 - col : col;
      const bool ink = col >= 0 && row >= 0 && col < 25 && row < 25 && !bits[row * 25 + c];
      picture.image(x, y)[0] = ink ? 16 : 235;
    }
  picture.factor = Eigen::Vector2d::Constant(1.0 / (25.0 * p));
  picture.leftTop = Eigen::Vector2d::Constant(-0.5 - 4.0 / 25.0);
  return picture;
}

// A pose looking at the code from `distance` (code widths) along the optical
// axis, turned by `roll` in its plane, tilted by `tilt` about an in-plane
// axis at angle `tiltAxis`, and its centre moved to (x, y) in the plane z = distance.
inline ZEBVision::SE3d qrViewPose(double distance, double roll, double tilt = 0.0,
                                  double tiltAxis = 0.0, double x = 0.0, double y = 0.0) {
  const Eigen::Vector3d axis(std::cos(tiltAxis), std::sin(tiltAxis), 0.0);
  const Eigen::Matrix3d R =
      (Eigen::AngleAxisd(tilt, axis) * Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()))
          .toRotationMatrix();
  return ZEBVision::SE3d(R, Eigen::Vector3d(x, y, distance));
}

// Light Gaussian-like blur (3 x 3 binomial) and deterministic noise of +-amplitude.
inline ZEBVision::GrayImage blurAndNoise(const ZEBVision::GrayImage& in, int amplitude,
                                         unsigned seed) {
  ZEBVision::GrayImage out(in.width(), in.height());
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-amplitude, amplitude);
  const int w = in.width(), h = in.height();
  static constexpr int k[3] = {1, 2, 1};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int sum = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          sum += k[dx + 1] * k[dy + 1] *
                 in(std::clamp(x + dx, 0, w - 1), std::clamp(y + dy, 0, h - 1))[0];
      out(x, y)[0] = static_cast<std::uint8_t>(std::clamp(sum / 16 + noise(rng), 0, 255));
    }
  return out;
}

}  // namespace zebtest
