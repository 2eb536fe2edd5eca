/*
 * Owns the viewer's window and GL context and draws each frame as a camera image with target
 * overlays. The constructor sets up GLFW, the context and the background in that order, and the
 * background's existence marks the engine as ready for drawing. Targets are stored by name as a
 * pair of drawables, which render matches against the tracking results. Each render ends by
 * polling events, which is how key_callback comes to update the static key state that takeKeyPress
 * consumes.
 */
#include "RenderingEngine.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <iostream>

std::int32_t RenderingEngine::gPressedKey = -1;
std::unordered_map<std::int32_t, std::uint32_t> RenderingEngine::gKeyPresses;

void key_callback(GLFWwindow* window, int key, int /*scancode*/, int action, int /*mods*/) {
  // Releases and auto-repeats both reset this to -1; only a press stores its key.
  RenderingEngine::gPressedKey = action == GLFW_PRESS ? key : -1;
  // Counted apart from the last key: a quick tap's press and release arrive
  // in the same poll, and the release would wipe the press out.
  if (action == GLFW_PRESS) ++RenderingEngine::gKeyPresses[key];
  if (key == GLFW_KEY_ESCAPE && action == GLFW_PRESS) glfwSetWindowShouldClose(window, GLFW_TRUE);
}

// Consumes one press per call: after two presses of a key, two calls return true and the third
// returns false. Looking up with find() adds no entry for a key that was never pressed.
bool RenderingEngine::takeKeyPress(std::int32_t key) {
  const auto found = gKeyPresses.find(key);
  if (found == gKeyPresses.end() || found->second == 0) return false;
  --found->second;
  return true;
}

// GLFW says why a window or context could not be made; without it the
// viewer's own message gives no cause.
namespace {
void glfwErrorCallback(int code, const char* description) {
  std::cerr << "GLFW error " << code << ": " << (description != nullptr ? description : "")
            << std::endl;
}
}  // namespace

RenderingEngine::RenderingEngine(unsigned width, unsigned height) {
  // GLFW allows this before glfwInit, so that a failing initialization is reported too.
  glfwSetErrorCallback(glfwErrorCallback);
  if (!glfwInit()) return;
  mGlfwInitialized = true;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  // The viewport is set only once below, so the window keeps its size.
  glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  mWindow = glfwCreateWindow(static_cast<int>(width), static_cast<int>(height), "MORVA Sample",
                             nullptr, nullptr);
  if (mWindow == nullptr) {
    glfwTerminate();
    // Cleared so that the destructor does not terminate GLFW a second time.
    mGlfwInitialized = false;
    return;
  }
  glfwSetKeyCallback(mWindow, key_callback);
  glfwMakeContextCurrent(mWindow);
  // libepoxy resolves GL entry points itself; a context below 3.3 means the
  // functions the viewer draws with are missing.
  if (epoxy_gl_version() < 33) {
    std::cout << "Failed to initialize GLAD" << std::endl;
    // The window stays open but mBackground stays empty, so isReady() is false and the drawing
    // methods return early.
    return;
  }
  // Makes glfwSwapBuffers wait for a screen refresh, which also paces the loop that calls render.
  glfwSwapInterval(1);
  // Creates GL objects, so it needs the context made current above.
  mBackground = std::make_unique<BackgroundTexture>(width, height);
  glViewport(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
}

RenderingEngine::~RenderingEngine() {
  if (mWindow != nullptr) {
    // The drawables and the background delete GL objects, so they have to go while the context
    // still exists. Left to the member destructors, they would be released after the window was
    // destroyed.
    glfwMakeContextCurrent(mWindow);
    mDrawables.clear();
    mBackground.reset();
    glfwDestroyWindow(mWindow);
  }
  if (mGlfwInitialized) glfwTerminate();
}

bool RenderingEngine::shouldClose() const {
  // No window counts as closed, so a loop that tests this ends after a failed set-up.
  return mWindow == nullptr || glfwWindowShouldClose(mWindow);
}

void RenderingEngine::addTarget(const std::string& name, const QUORVIX::TargetInformation& info) {
  if (!isReady()) return;
  glfwMakeContextCurrent(mWindow);
  // Builds the pair in place, as a Renderable cannot be copied, or finds the existing one. For a
  // known name, initialize does nothing, but perspective and scale are still refreshed.
  auto& [axes, body] = mDrawables.try_emplace(name).first->second;
  const float mx = static_cast<float>(info.boxMax[0]);
  const float my = static_cast<float>(info.boxMax[1]);
  const float mz = static_cast<float>(info.boxMax[2]);
  axes.initialize(Renderable::AXES);
  axes.setPerspective(calibration);
  axes.setLocalScale(mx, my, mx);  // the z axis is drawn as long as the x axis
  axes.setLocalPosition(0.0f, 0.0f, 0.0f);
  body.initialize(Renderable::QUAD);
  body.setPerspective(calibration);
  // The quad spans -1 to 1, so boxMax acts as a half extent: 0.1 gives a body 0.2 wide, centred on
  // the target's origin. The axes run from 0 to 1 and so end at its edge.
  body.setLocalScale(mx, my, mz);
  body.setLocalPosition(0.0f, 0.0f, 0.0f);
}

void RenderingEngine::addTarget(const std::string& name, const QUORVIX::CADModel& model) {
  if (!isReady()) return;
  glfwMakeContextCurrent(mWindow);
  auto& [axes, body] = mDrawables.try_emplace(name).first->second;
  axes.initialize(Renderable::AXES);
  axes.setPerspective(calibration);
  axes.setLocalScale(0.05f, 0.05f, 0.05f);
  axes.setLocalPosition(0.0f, 0.0f, 0.0f);
  body.initialize(Renderable::MESH);
  body.setPerspective(calibration);
  // Scale 1 keeps the model's vertices in their own units; only the axes have a fixed length.
  body.setLocalScale(1.0f, 1.0f, 1.0f);
  body.setLocalPosition(0.0f, 0.0f, 0.0f);
  body.setVertices(model.vertices, false);
  body.setIndices(model.indices);
}

bool RenderingEngine::updateMapPointsIfNeeded(std::uint64_t version,
                                              const std::vector<QUORVIX::Vec3<double>>& points,
                                              const std::string& name) {
  // A new name starts at version 0, so its first call passes whatever the version. With 5 stored,
  // version 4 is turned down while 5 and 6 go on.
  std::uint64_t& stored = mapVersions[name];
  if (stored > version) return false;
  stored = version;
  if (!isReady()) return true;
  auto& [axes, body] = mDrawables.try_emplace(name).first->second;
  // True only the first time, so these settings are made once and persist in the program; later
  // calls just replace the points.
  if (axes.initialize(Renderable::AXES)) {
    axes.setPerspective(calibration);
    axes.setLocalScale(0.1f, 0.1f, 0.1f);
    axes.setLocalPosition(0.0f, 0.0f, 0.0f);
  }
  if (body.initialize(Renderable::POINTS)) {
    body.setPerspective(calibration);
    body.setLocalScale(1.0f, 1.0f, 1.0f);
    body.setLocalPosition(0.0f, 0.0f, 0.0f);
  }
  body.setVertices(points);
  return true;
}

void RenderingEngine::render(
    const QUORVIX::Image<3>& image,
    const std::unordered_map<std::string, QUORVIX::ObjectTrackResult>& results) {
  if (!isReady()) return;
  glfwMakeContextCurrent(mWindow);
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // Depth testing is not enabled here, so later draws cover earlier ones: first the image, then
  // each target's body, then its axes.
  mBackground->render(image);
  for (const auto& [name, result] : results) {
    const auto found = mDrawables.find(name);
    // Results without a drawable, such as a map target whose points have not arrived yet, are
    // skipped.
    if (found == mDrawables.end()) continue;
    found->second.second.render(result);
    found->second.first.render(result);
  }
  glfwSwapBuffers(mWindow);
  glfwPollEvents();
}
