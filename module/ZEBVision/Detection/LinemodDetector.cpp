/*
 * Sets up the detector and fills the lookup table that turns a set of nearby orientations into a
 * score. The options are stored first because the table is computed from them.
 */
#include "ZEBVision/Detection/LinemodDetector.h"

#include <algorithm>
#include <cstdlib>

#include "config/Logger.h"

namespace ZEBVision::Linemod {

LinemodDetector::LinemodDetector(const LinemodParameter& parameter)
    : parameter(parameter), trainer(std::make_unique<LinemodTrainer>(parameter)) {
  buildResponseTables();
}

void LinemodDetector::buildResponseTables() {
  const std::array<unsigned char, 4>& r = parameter.responses;
  if (std::max({r[0], r[1], r[2]}) > r[3])
    log(4, "Please check response values : {}, {}, {}, {}", r[0], r[1], r[2], r[3]);
  // By circular distance 0..4 of the nearest label present.
  const unsigned char byDistance[5] = {r[3], r[2], r[1], r[0], 0};
  for (int o = 0; o < 8; ++o)
    for (int half = 0; half < 2; ++half)
      for (int v = 0; v < 16; ++v) {
        unsigned char response = 0;
        if (v != 0) {
          int nearest = 4;
          for (int bit = 0; bit < 4; ++bit) {
            if (!(v & (1 << bit))) continue;
            const int diff = std::abs(o - (4 * half + bit));
            // Labels wrap around: label 7 against bit 0 of the low nibble differs by 7, but the
            // circular distance is min(7, 1) = 1, so entry 7 * 32 + 0 + 1 = 225 becomes r[2].
            nearest = std::min(nearest, std::min(diff, 8 - diff));
          }
          response = byDistance[nearest];
        }
        responseTable[static_cast<std::size_t>(o * 32 + half * 16 + v)] = response;
      }
}

}  // namespace ZEBVision::Linemod
