#pragma once
// The viewer window: the camera image with every tracked target's body (box,
// CAD mesh or map points) and axes drawn over it with the reported pose.
//
// One OpenGL 3.3 core context on the thread that builds the engine; every
// call must come from that thread. A failed set-up leaves the engine without
// window (hasWindow) or without background (isReady); nothing is printed
// then except a failed function load.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BackgroundTexture.h"
#include "Records.h"
#include "Renderable.h"

struct GLFWwindow;

class RenderingEngine {
 public:
  RenderingEngine(unsigned width, unsigned height);
  ~RenderingEngine();
  RenderingEngine(const RenderingEngine&) = delete;
  RenderingEngine& operator=(const RenderingEngine&) = delete;

  // Axes and box of a flat target (image, QR code); the box spans the
  // target's extent in x and y at z = 0.
  void addTarget(const std::string& name, const QUORVIX::TargetInformation& info);
  // Axes and mesh of a CAD target.
  void addTarget(const std::string& name, const QUORVIX::CADModel& model);
  // Uploads the points of a map target unless `version` is below the one
  // uploaded last (an equal version uploads again). True when uploaded.
  bool updateMapPointsIfNeeded(std::uint64_t version,
                               const std::vector<QUORVIX::Vec3<double>>& points,
                               const std::string& name);
  // Draws one frame, shows it and handles window events (key_callback).
  void render(const QUORVIX::Image<3>& image,
              const std::unordered_map<std::string, QUORVIX::ObjectTrackResult>& results);

  bool hasWindow() const { return mWindow != nullptr; }
  bool isReady() const { return mBackground != nullptr; }
  bool shouldClose() const;

  // Key of the last key event when it was a press, else -1.
  static std::int32_t gPressedKey;
  // True once for every press of `key` (auto-repeats are not presses), in
  // the order of the passes that ask: a press is never lost to its release.
  static bool takeKeyPress(std::int32_t key);
  // Presses not yet taken, per key.
  static std::unordered_map<std::int32_t, std::uint32_t> gKeyPresses;

 private:
  GLFWwindow* mWindow = nullptr;

 public:
  // The calibration every projection uses; the program sets it after
  // construction, before adding targets.
  QUORVIX::CameraCalibration calibration;

 private:
  std::unique_ptr<BackgroundTexture> mBackground;
  // first: axes, second: body.
  std::unordered_map<std::string, std::pair<Renderable, Renderable>> mDrawables;

 public:
  // Map version whose points were uploaded last, per map target.
  std::unordered_map<std::string, std::uint64_t> mapVersions;

 private:
  bool mGlfwInitialized = false;
};

void key_callback(GLFWwindow* window, int key, int scancode, int action, int mods);
