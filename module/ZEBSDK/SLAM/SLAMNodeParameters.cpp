/*
 * Binds each SLAM option to its key, default and description; every default is true, so an
 * untouched set passes the tracking check in SLAMFramework::initialize().
 */
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

namespace ZEBSDK {

// The ParameterTable base is built before the members, so each option can take *this as its table
// during construction.
SLAMNodeParameters::SLAMNodeParameters()
    : configEnabled(*this, "Config.Enabled", true, "Enable/Disable the SLAM"),
      trackEnabled(*this, "Track.Enabled", true, "Enalbe/Disable the Track Node"),
      configInitializeMapFromTarget(*this, "Config.InitializeMapFromTarget", true,
                                    "Initializes SLAM map from an object target"),
      configMapperRunOnBackground(*this, "Config.Mapper.RunOnBackground", true,
                                  "All mapper tasks run on the background thread."),
      configMapperCreateKeyframeEnabled(*this, "Config.Mapper.CreateKeyframe.Enabled", true,
                                        "Enable/Disable adding new keyframe"),
      configRelocalizerRunOnBackground(*this, "Config.Relocalizer.RunOnBackground", true,
                                       "All relocalizer tasks run on the background thread.") {}

}  // namespace ZEBSDK
