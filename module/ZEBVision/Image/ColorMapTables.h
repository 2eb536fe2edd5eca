#pragma once
// The seven published 256-entry colour tables (red, green, blue in [0, 1]),
// entry k belonging to x = k / 255. Generated into ColorMapTables.cpp by
// scripts/gen_colormaps.py; constant data, read by any thread.

namespace ZEBVision::detail {

extern const double kParulaTable[256][3];
extern const double kTurboTable[256][3];
extern const double kMagmaTable[256][3];
extern const double kInfernoTable[256][3];
extern const double kPlasmaTable[256][3];
extern const double kViridisTable[256][3];
extern const double kCividisTable[256][3];

}  // namespace ZEBVision::detail
