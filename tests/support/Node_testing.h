#pragma once
// A frame state with a camera and a target manager, fed frame by frame, for
// the node tests.

#include <cstdint>
#include <memory>

#include "ZEBSDK/Records/TargetFrameState.h"
#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"

namespace ZEBSDK::testing {

struct NodeBench {
  NodeBench() {
    state.camera =
        std::make_shared<CameraModel>(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
    state.targetManager = std::make_shared<TargetManager>(&config);
  }

  // Makes `value` the current frame id and, when `withFrame`, stores its
  // input frame (grey image of the given size, RGB of the same size).
  void setFrame(std::int64_t value, bool withFrame = true, int width = 64, int height = 48) {
    const TaggedId id{value, TaggedId::kFrameTag};
    state.currentFrameId.store(id);
    if (!withFrame) return;
    FrameData frame;
    frame.id = id;
    frame.grayImage = ZEBVision::GrayImage(width, height);
    frame.colorImage = ZEBVision::RGBImage(width, height);
    state.frames.store(id, frame);
  }

  // Stores a camera record for `value` (64 x 48, one-level pyramid).
  void storeCameraRecord(std::int64_t value) {
    CameraNodeData data;
    data.frameId = TaggedId{value, TaggedId::kFrameTag};
    data.grayImage = ZEBVision::GrayImage(64, 48);
    data.pyramid = std::make_shared<ZEBVision::GrayImagePyramid>(1, 0.5);
    data.pyramid->mLevels.push_back(data.grayImage);
    state.cameraData.store(data.frameId, data);
  }

  TargetManager& manager() { return *state.targetManager; }

  FrameworkConfiguration config;
  TargetFrameState state;
};

inline TaggedId frame(std::int64_t value) { return TaggedId{value, TaggedId::kFrameTag}; }

}  // namespace ZEBSDK::testing
