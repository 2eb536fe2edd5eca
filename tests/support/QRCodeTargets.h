#pragma once
// QR-code targets for tests: the committed fixture folders under
// tests/data/qrcode (qr01, qr02, qr03, printed 0.1 m wide) and their
// qrencode ASCII prints, and a builder of a QR-code target from 625 bits.

#include <bitset>
#include <fstream>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/Target.h"

namespace zebtest {

inline std::string qrFixturePath() { return std::string(ZEB_TEST_DATA_DIR) + "/qrcode"; }

// The 625 bits (set: white) of qrencode's ASCII print of a fixture.
inline std::bitset<625> qrFixtureAsciiBits(const std::string& name) {
  std::ifstream in(qrFixturePath() + "/MORVA_" + name + "/qrencode_ascii.txt");
  std::bitset<625> bits;
  std::string line;
  for (int row = 0; row < 25 && std::getline(in, line); ++row)
    for (int col = 0; col < 25; ++col)
      bits[row * 25 + col] = !(static_cast<std::size_t>(2 * col) < line.size() && line[2 * col] == '#');
  return bits;
}

// A module image of p pixels per block from the bits (white 255, black 0).
inline ZEBVision::GrayImage qrModuleImage(const std::bitset<625>& bits, int p) {
  ZEBVision::GrayImage image(25 * p, 25 * p);
  for (int y = 0; y < 25 * p; ++y)
    for (int x = 0; x < 25 * p; ++x) image(x, y)[0] = bits[(y / p) * 25 + x / p] ? 255 : 0;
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
  target.mQRCodeTarget = ZEBSDK::QRCodeTargetVer2::buildQRCodeTarget(name, bits, p, target.mPhysicalSize);
  target.mCrossRatio = ZEBSDK::QRCodeTargetVer2::topEdgeCrossRatio(*target.mQRCodeTarget);
  return target;
}

}  // namespace zebtest
