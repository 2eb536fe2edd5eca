/*
 * Replaces the detectors behind DetectorNode with ones that do no image work, so a test decides
 * what the node gets back. FakeDetectorNode overrides the node's creation methods, and each
 * override keeps a raw pointer to the fake it hands over; through it the test fills the answers
 * and reads the recorded requests. FakeRelocator has no such override here and keeps no record; it
 * only answers.
 */
#pragma once
// Fake detectors and relocator, and a detector node that installs them, for
// the detector node tests. The fakes record what they were asked and answer
// from tables the test fills.

#include <chrono>
#include <map>
#include <memory>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"
#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"

namespace ZEBSDK::testing {

struct FakeImageDetector : DetectorBinaryImpl {
  bool detect(const std::unordered_set<std::string>& names,
              const std::shared_ptr<ZEBVision::GrayImagePyramid>& /*pyramid*/,
              const TrackerNodeData& /*tracked*/) override {
    ++calls;
    asked = names;
    // With a gate set, the call stops here until the test releases the semaphore, one release per
    // call; the request is already recorded by then.
    if (gate != nullptr) gate->acquire();
    mResults.clear();
    for (const auto& [name, detection] : answers)
      if (names.count(name) != 0) mResults[name] = detection;
    return true;
  }
  int calls = 0;
  std::unordered_set<std::string> asked;
  std::map<std::string, ImageDetectionResult> answers;
  std::binary_semaphore* gate = nullptr;
};

struct FakeQRDetector : QRCodeDetectorImpl {
  bool detect(const ZEBVision::GrayImage& /*image*/,
              const std::map<std::string, ZEBVision::SE3<double>>& tracked,
              const std::set<std::string>& names, const TaggedId& /*frameId*/) override {
    ++calls;
    asked = names;
    trackedPoses = tracked;
    // Unlike in the image fake, the answers are reported whole, even for names that were not asked
    // for.
    mResults = answers;
    return true;
  }
  int calls = 0;
  std::set<std::string> asked;
  std::map<std::string, ZEBVision::SE3<double>> trackedPoses;
  std::map<std::string, QRCodeDetectionResult> answers;
};

struct FakeCADDetector : CADTargetDetector {
  // The base needs a camera; a default one will do, because the overridden detect does not use it.
  FakeCADDetector() : CADTargetDetector(CameraModel{}) {}
  DetectionHypothesisTable detect(const ZEBVision::GrayImage& image,
                                  const std::set<std::string>& names) override {
    ++calls;
    asked = names;
    seen = image;
    return answers;
  }
  int calls = 0;
  std::set<std::string> asked;
  ZEBVision::GrayImage seen;
  DetectionHypothesisTable answers;
};

struct FakeRelocator : Relocator {
  RestoreResult restorePosition(const CameraNodeData& /*frame*/,
                                const std::unordered_set<std::string>& names) override {
    RestoreResult out;
    for (const auto& [name, result] : restored)
      if (names.count(name) != 0) out.results[name] = result;
    return out;
  }
  std::map<std::string, TrackerResult> restored;
};

class FakeDetectorNode : public DetectorNode {
 public:
  FakeDetectorNode(bool background, FrameworkConfiguration* configuration)
      : DetectorNode("DetectorNode", background, configuration) {}
  // Stops the node while this class's overrides and fields still exist; the base destructor runs
  // only after they are gone.
  ~FakeDetectorNode() override { stop(); }

  // Not owned: the fakes are handed to the node as unique_ptr. Each pointer is null until its
  // creation method has run.
  FakeImageDetector* image = nullptr;
  FakeQRDetector* qr = nullptr;
  FakeCADDetector* cad = nullptr;
  std::binary_semaphore* imageGate = nullptr;

  using DetectorNode::mFrameId;
  using DetectorNode::mOutput;

 protected:
  std::unique_ptr<DetectorBinaryImpl> createImageDetector() override {
    auto fake = std::make_unique<FakeImageDetector>();
    image = fake.get();
    // Copied once at creation, so a test must set imageGate before the node creates its image
    // detector.
    image->gate = imageGate;
    return fake;
  }
  std::unique_ptr<QRCodeDetectorImpl> createQRCodeDetector() override {
    auto fake = std::make_unique<FakeQRDetector>();
    qr = fake.get();
    return fake;
  }
  std::unique_ptr<CADTargetDetector> createCADDetector(const CameraModel& /*camera*/) override {
    auto fake = std::make_unique<FakeCADDetector>();
    cad = fake.get();
    return fake;
  }
};

}  // namespace ZEBSDK::testing
