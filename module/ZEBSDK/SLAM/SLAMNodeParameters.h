#pragma once
// The SLAM option set. The SLAM node carries one, the extended tracker
// configuration file overwrites it, and the SLAM framework is built from it.

#include "config/ParameterTable.h"

namespace ZEBSDK {

class SLAMNodeParameters : public ParameterTable {
 public:
  SLAMNodeParameters();

  BoolParameter configEnabled;
  BoolParameter trackEnabled;
  BoolParameter configInitializeMapFromTarget;
  BoolParameter configMapperRunOnBackground;
  BoolParameter configMapperCreateKeyframeEnabled;
  BoolParameter configRelocalizerRunOnBackground;
};

}  // namespace ZEBSDK
