/*
 * Starts GLFW with one hidden window, keeps a name-to-handle registry of debug windows, and turns
 * queued images into textured quads in those windows. Images travel from imshow through one of
 * three queues to drawQueuedImages, then drawImage, which finds or makes the window, uploads the
 * pixels and polls events. GLFW callbacks only record close requests and key presses;
 * processEvents and waitKeyFor act on them afterwards. Where both locks are needed, the queue
 * mutex is taken before the GL lock, never while holding it. Once gEnded is set it stays set, so
 * the context cannot be started a second time.
 */
#include "ZEBVision/Renderer/OpenGL/GlContext.h"

#include <epoxy/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "ZEBVision/Renderer/OpenGL/DisplayConnection.h"
#include "ZEBVision/Renderer/OpenGL/GlGuard.h"
#include "config/Logger.h"

namespace ZEBVision::OpenGL {
namespace {

// Set once the exit tear-down ran or the host ended GLFW; plain data, so it
// is still readable while statics are destroyed.
std::atomic<bool> gEnded{false};
// The host's error callback, called after ours.
GLFWerrorfun gHostErrorCallback = nullptr;

// True while GLFW is initialised. Asks without reporting the error that
// GLFW raises when it is not.
bool glfwRunning() {
  // Without a callback for the moment, the probe below cannot reach the host's or our own error
  // handler.
  const GLFWerrorfun callback = glfwSetErrorCallback(nullptr);
  // Empties this thread's error slot first, so the code read below can only come from the probe.
  glfwGetError(nullptr);
  // Called for its error alone: GLFW allows it on any thread, and before glfwInit it raises
  // GLFW_NOT_INITIALIZED.
  glfwGetCurrentContext();
  const int code = glfwGetError(nullptr);
  glfwSetErrorCallback(callback);
  return code != GLFW_NOT_INITIALIZED;
}

// The minor version counts only when the majors are equal. For a wanted 3.3, both 4.0 and 4.5 pass
// and 3.2 fails; the profile must be equal in either case.
bool versionMatches(GLFWwindow* window, const GlVersion& wanted) {
  const int major = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR);
  const int minor = glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR);
  const int profile = glfwGetWindowAttrib(window, GLFW_OPENGL_PROFILE);
  // Drivers give a higher version than asked (Mesa: 4.5 for 3.3 core).
  const bool high = major > wanted.major || (major == wanted.major && minor >= wanted.minor);
  return high && profile == wanted.profile;
}

// Builds two triangles from gl_VertexID alone, so no vertex buffer is needed. Integer division
// gives (x, y) for v = 0 to 5 as (0,0) (1,0) (1,1) (1,1) (0,1) (0,0). y = 0 maps to clip +1, which
// puts the first image row at the top of the window.
const char* const kDisplayVertexShader = R"(#version 320 es
precision highp float;
out vec2 textureCoord;
void main() {
  uint v = uint(gl_VertexID);
  float x = float(((v + 2u) / 3u) % 2u);
  float y = float(((v + 1u) / 3u) % 2u);
  gl_Position = vec4(-1.0 + 2.0 * x, 1.0 - 2.0 * y, 0.0, 1.0);
  textureCoord = vec2(x, y);
}
)";

// One shader serves all three image types: for grey images the texture's swizzle in drawImage
// spreads the single channel.
const char* const kDisplayFragmentShader = R"(#version 320 es
precision highp float;
uniform sampler2D imageTexture;
in vec2 textureCoord;
out vec4 fragColor;
void main() {
  fragColor = texture(imageTexture, textureCoord);
}
)";

// Layout of the pixels handed to glTexImage2D. A channel count other than 1 or 3 is taken as RGBA,
// so a new image type needs its own branch here.
template <typename Img>
GLenum uploadFormat() {
  if constexpr (Img::kChannels == 1)
    return GL_RED;
  else if constexpr (Img::kChannels == 3)
    return GL_RGB;
  else
    return GL_RGBA;
}

}  // namespace

// The static's initialiser runs once, even when several threads arrive together. Nothing called
// from start() may come back here, as entering an initialisation still under way is undefined.
GlContext& GlContext::instance() {
  // Never freed: objects destroyed during exit may still ask for it.
  static GlContext* const context = [] {
    auto* made = new GlContext();
    // Exit handlers and destructors of statics run in reverse order, so statics completed after
    // this point are gone before the tear-down runs.
    std::atexit(&GlContext::tearDownAtExit);
    return made;
  }();
  return *context;
}

GlContext::GlContext() { start(); }

void GlContext::start() {
  std::lock_guard<std::recursive_mutex> lock(GlGuard::lock());
  // Must be asked before glfwInit, which also succeeds when GLFW is already running and so cannot
  // tell the two cases apart.
  const bool hostStarted = glfwRunning();
  // Installed before glfwInit so that errors of the start itself are logged.
  gHostErrorCallback = glfwSetErrorCallback(&GlContext::onError);
  // If our callback was already installed, forwarding to it would make onError call itself without
  // end.
  if (gHostErrorCallback == &GlContext::onError) gHostErrorCallback = nullptr;
  if (glfwInit() != GLFW_TRUE) {
    log(5, "GLFW failed to initialize.");
    // Cannot end a host's GLFW: with GLFW already running glfwInit returns success, so this branch
    // is not reached.
    glfwTerminate();
    glfwSetErrorCallback(gHostErrorCallback);
    return;
  }
  // Decides whether a failed start below may end GLFW; one started by the host is left running.
  mOwnsGlfw = !hostStarted;
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  mHiddenWindow = glfwCreateWindow(1, 1, "", nullptr, nullptr);
  glfwDefaultWindowHints();  // the host's next window gets GLFW's defaults
  bool loaded = false;
  if (mHiddenWindow != nullptr) {
    // The host may have a context of its own current on this thread; it is put back below, on
    // success and on failure.
    GLFWwindow* previous = glfwGetCurrentContext();
    glfwMakeContextCurrent(mHiddenWindow);
    // epoxy returns ten times the major version plus the minor, so 33 is 3.3 and 45 is 4.5. It
    // reads the current context, hence the switch just before.
    loaded = epoxy_gl_version() >= 33;
    if (loaded) {
      // Packed rows of any width, in both directions.
      glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
      // Pixel store settings belong to one context: these hold for the hidden one, and drawImage
      // sets its own in each debug window.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
    }
    glfwMakeContextCurrent(previous);
  }
  // Covers both failures: no window could be made, or its context is below 3.3.
  if (!loaded) {
    log(5, "Loading GLAD failed!");
    if (mHiddenWindow != nullptr) glfwDestroyWindow(mHiddenWindow);
    mHiddenWindow = nullptr;
    if (mOwnsGlfw) glfwTerminate();
    glfwSetErrorCallback(gHostErrorCallback);
    return;
  }
  mInitialized = true;
}

void GlContext::tearDownAtExit() { instance().tearDown(); }

void GlContext::tearDown() {
  {
    std::lock_guard<std::recursive_mutex> lock(GlGuard::lock());
    // A second call stops here, and so does one after usable() found GLFW ended; the queues then
    // keep their images.
    if (gEnded.exchange(true)) return;
    // Destroying windows on a server that went away would end the process
    // in Xlib's handler of the broken connection (status 1): left as they are.
    if (mHiddenWindow != nullptr && glfwRunning() && !displayConnectionLost()) {
      // Loggers may already be gone at exit: errors go to the host only.
      glfwSetErrorCallback(gHostErrorCallback);
      // Destroyed directly, because destroyWindow erases from mWindows and would invalidate this
      // loop's iterator.
      for (auto& [name, window] : mWindows) glfwDestroyWindow(window);
      glfwDestroyWindow(mHiddenWindow);
      // GLFW itself is left to the end of the process: ending it unloads
      // Mesa's driver before the leak check of sanitizer builds, which then
      // reports the driver's live memory as leaked.
    }
    // The handles are dropped even when the windows were left undestroyed, so later lookups find
    // nothing.
    mWindows.clear();
    mHiddenWindow = nullptr;
    mInitialized = false;
  }
  // The queue mutex only after the GL lock, as drawQueuedImages and waitKey
  // take them the other way round: a thread waiting for a key sees the
  // context ended at its next poll and lets go of the queues.
  std::lock_guard<std::mutex> queues(mQueueMutex);
  mGreyQueue.clear();
  mRgbQueue.clear();
  mRgbaQueue.clear();
}

bool GlContext::usable() {
  // The flags come first, so GLFW is not touched at all after the tear-down.
  if (gEnded || !mInitialized || mHiddenWindow == nullptr) return false;
  if (glfwRunning()) return true;
  // The host ended GLFW: our windows are gone with it.
  gEnded = true;
  mWindows.clear();
  mHiddenWindow = nullptr;
  mInitialized = false;
  return false;
}

// Compares addresses only and never follows them, so it may be asked about a window that no longer
// exists.
bool GlContext::isDestroyed(GLFWwindow* window) const {
  return std::find(mDestroyed.begin(), mDestroyed.end(), window) != mDestroyed.end();
}

// Both prefixes draw on one counter, so "unknown_window_0" may be followed by "window_1". The
// increment is atomic because imshow can get here without the GL lock.
std::string GlContext::nextName(const char* prefix) {
  return prefix + std::to_string(mUnnamedWindowCount++);
}

bool GlContext::makeCurrent(const std::string& name) {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (name.empty()) {
    if (!guard) {
      log(5, "No context creator");
      return false;
    }
    glfwMakeContextCurrent(mHiddenWindow);
    return true;
  }
  const auto found = mWindows.find(name);
  // A failed guard gives the same warning as an unknown name.
  if (!guard || found == mWindows.end()) {
    log(4, "No reference exists to the window {}.", name);
    return false;
  }
  glfwMakeContextCurrent(found->second);
  return true;
}

// The handle is not looked up in the registry, so it must be a live window.
void GlContext::makeCurrent(GLFWwindow* window) {
  if (window == nullptr) {
    log(4, "Nullpointer is not a valid context.");
    return;
  }
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (guard) glfwMakeContextCurrent(window);
}

GLFWwindow* GlContext::createWindow(std::int32_t width, std::int32_t height,
                                    const std::string& name, GLFWwindow* share, bool visible,
                                    GlVersion version) {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (!guard) return nullptr;
  // Registered names are never empty, so an empty name finds nothing here and gets a new window.
  const auto found = mWindows.find(name);
  if (found != mWindows.end()) {
    GLFWwindow* window = found->second;
    // A reused window keeps its context; the `share` argument has no effect on this path.
    if (versionMatches(window, version)) {
      glfwMakeContextCurrent(window);
      glfwSetWindowSize(window, width, height);
      const bool shown = glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
      if (!shown && visible)
        glfwShowWindow(window);
      else if (shown && !visible)
        glfwHideWindow(window);
      return window;
    }
    // The old handle is dead after this: callers that kept it must take the one returned below.
    destroyWindow(name);
  }
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, version.major);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, version.minor);
  glfwWindowHint(GLFW_OPENGL_PROFILE, version.profile);
  glfwWindowHint(GLFW_VISIBLE, visible ? GLFW_TRUE : GLFW_FALSE);
  // Serves as both the window caption and the registry key.
  const std::string title = name.empty() ? nextName("unknown_window_") : name;
  GLFWwindow* window = glfwCreateWindow(width, height, title.c_str(), nullptr, share);
  // Reset before the null check, so a failed creation leaves no hints behind for the host's next
  // window.
  glfwDefaultWindowHints();
  if (window == nullptr) {
    log(5, "Failed to create the window {} with dimensions ({}, {}).", title, width, height);
    return nullptr;
  }
  // A mismatch is only logged: the window is still registered and returned. Asking again for the
  // same version under this name finds the mismatch once more and replaces the window.
  if (!versionMatches(window, version))
    log(4,
        "Requested OpenGL Version {}.{} with profile {} but created window with {}.{} with profile "
        "{}.",
        version.major, version.minor, version.profile,
        glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MAJOR),
        glfwGetWindowAttrib(window, GLFW_CONTEXT_VERSION_MINOR),
        glfwGetWindowAttrib(window, GLFW_OPENGL_PROFILE));
  glfwSetWindowSizeCallback(window, &GlContext::onWindowSize);
  glfwSetWindowCloseCallback(window, &GlContext::onWindowClose);
  glfwSetKeyCallback(window, &GlContext::onKey);
  glfwMakeContextCurrent(window);
  // GLFW may hand out the address of a window destroyed earlier; left in the list, the new window
  // would count as destroyed.
  std::erase(mDestroyed, window);
  mWindows.emplace(title, window);
  return window;
}

void GlContext::destroyWindow(const std::string& name) {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  const auto found = mWindows.find(name);
  if (found == mWindows.end()) {
    log(4, "No reference exists to the window {}.", name);
    return;
  }
  // Without a usable context the GLFW call is skipped, but the name is still unregistered.
  if (guard) glfwDestroyWindow(found->second);
  // Recorded before the erase, which invalidates `found`.
  mDestroyed.push_back(found->second);
  mWindows.erase(found);
}

// A null or unregistered window has no name and is ignored, so a second close request for the same
// window does no harm.
void GlContext::destroyWindow(GLFWwindow* window) {
  const std::string name = windowName(window);
  if (!name.empty()) destroyWindow(name);
}

// Scans the registry by address. Takes the lock itself, not a guard, so it also answers when the
// context is unusable; the lock is recursive, so callers may already hold it.
std::string GlContext::windowName(GLFWwindow* window) const {
  std::lock_guard<std::recursive_mutex> lock(GlGuard::lock());
  if (window == nullptr) return {};
  for (const auto& [name, registered] : mWindows)
    if (registered == window) return name;
  return {};
}

bool GlContext::isAnyWindowVisible() const {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (!guard) return false;
  for (const auto& [name, window] : mWindows)
    if (glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0) return true;
  return false;
}

bool GlContext::createShaderProgram(std::uint32_t& program, const std::string& vertexSource,
                                    const std::string& fragmentSource) {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (!guard) return false;
  // Program objects belong to a context, so this builds in the caller's current one and does not
  // pick one itself.
  if (glfwGetCurrentContext() == nullptr) {
    log(5, "No OpenGL context is current for the shader program.");
    return false;
  }
  // Written before anything can fail to compile, so after false the caller may hold a program to
  // delete, as drawImage does. The earlier returns leave the argument untouched.
  program = glCreateProgram();
  if (!compileShader(program, GL_VERTEX_SHADER, vertexSource)) return false;
  if (!compileShader(program, GL_FRAGMENT_SHADER, fragmentSource)) return false;
  glLinkProgram(program);
  GLint linked = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (linked == GL_TRUE) return true;
  // A longer log is cut to 8191 characters plus the terminator, so the search for '\0' below
  // always succeeds.
  std::string text(8192, '\0');
  glGetProgramInfoLog(program, static_cast<GLsizei>(text.size()), nullptr, text.data());
  text.resize(text.find('\0'));
  log(5, "Shader Linking error: \n{}", text);
  return false;
}

bool GlContext::compileShader(std::uint32_t program, std::uint32_t shaderType,
                              const std::string& source) {
  GlGuard guard(GlGuard::Mode::WindowsOnly);
  if (!guard || glfwGetCurrentContext() == nullptr) return false;
  const GLuint shader = glCreateShader(shaderType);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint compiled = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
  if (compiled == GL_TRUE) {
    glAttachShader(program, shader);
    // Only marks the shader for deletion: while attached it lives on, and it goes when the program
    // is deleted.
    glDeleteShader(shader);
    return true;
  }
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // The reported length includes the terminator. At least one byte is kept for a driver that
  // reports 0, as resize would throw if no '\0' were found.
  std::string info(static_cast<std::size_t>(std::max(length, 1)), '\0');
  glGetShaderInfoLog(shader, static_cast<GLsizei>(info.size()), nullptr, info.data());
  info.resize(info.find('\0'));
  log(4, "Failed to compile shader: {}", info);
  glDeleteShader(shader);
  return false;
}

// ---- Debug display ------------------------------------------------------------

template <typename Img>
void GlContext::queueImage(std::deque<std::pair<std::string, Img>>& queue, const std::string& name,
                           const Img& image) {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  // New images enter at the front and are drawn from the back, so the oldest goes first; of two
  // under one name, the later stays in the window.
  queue.emplace_front(name.empty() ? nextName("unknown_window_") : name, image.clone());
}

void GlContext::imshow(const std::string& name, const GrayImage& image) {
  queueImage(mGreyQueue, name, image);
}
void GlContext::imshow(const std::string& name, const RGBImage& image) {
  queueImage(mRgbQueue, name, image);
}
void GlContext::imshow(const std::string& name, const RGBAImage& image) {
  queueImage(mRgbaQueue, name, image);
}

// The caller must hold mQueueMutex, which is not recursive. An empty name asks whether any image
// is queued at all.
bool GlContext::hasQueuedImageLocked(const std::string& name) const {
  if (name.empty()) return !mGreyQueue.empty() || !mRgbQueue.empty() || !mRgbaQueue.empty();
  auto named = [&](const auto& queue) {
    return std::any_of(queue.begin(), queue.end(),
                       [&](const auto& entry) { return entry.first == name; });
  };
  return named(mGreyQueue) || named(mRgbQueue) || named(mRgbaQueue);
}

bool GlContext::hasQueuedImage(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mQueueMutex);
  return hasQueuedImageLocked(name);
}

// Has no time limit. The queue lock is released between checks, so another thread can add the
// image.
void GlContext::waitForImage(const std::string& name) {
  while (!hasQueuedImage(name)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// Waits in whole steps of 100 ms: a limit of 250 ms gives at most two sleeps, 200 ms in all, and
// one of 99 ms returns at once.
void GlContext::waitForImage(const std::string& name, std::chrono::milliseconds limit) {
  if (limit.count() < 100) return;
  for (std::int64_t step = 0; step < limit.count() / 100 && !hasQueuedImage(name); ++step)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void GlContext::waitForImage(const std::string& name, std::chrono::seconds limit) {
  waitForImage(name, std::chrono::milliseconds(limit));
}

void GlContext::drawQueuedImages() {
  // Held while drawImage takes the GL lock and polls events, so a callback run there must not
  // queue images or query the queues.
  std::lock_guard<std::mutex> lock(mQueueMutex);
  auto drain = [&](auto& queue) {
    while (!queue.empty()) {
      const auto entry = queue.back();
      // Removed before drawing, so an image that cannot be drawn is dropped and not tried again.
      queue.pop_back();
      drawImage(entry.second, entry.first);
    }
  };
  // The order of arrival holds only within one queue: grey images are drawn before RGB and RGB
  // before RGBA, whichever came first.
  drain(mGreyQueue);
  drain(mRgbQueue);
  drain(mRgbaQueue);
}

bool GlContext::displayImage(const GrayImage& image, const std::string& name) {
  return drawImage(image, name);
}
bool GlContext::displayImage(const RGBImage& image, const std::string& name) {
  return drawImage(image, name);
}
bool GlContext::displayImage(const RGBAImage& image, const std::string& name) {
  return drawImage(image, name);
}

template <typename Img>
bool GlContext::drawImage(const Img& image, const std::string& name) {
  GlGuard guard;
  if (!guard) return false;
  const std::string title = name.empty() ? nextName("window_") : name;
  // createWindow leaves the debug window's context current, so each return below has to put this
  // one back.
  GLFWwindow* const remembered = glfwGetCurrentContext();
  GLFWwindow* window = createWindow(image.width(), image.height(), title, nullptr, true,
                                    GlVersion{3, 3, GLFW_OPENGL_CORE_PROFILE});
  if (window == nullptr || image.empty()) {
    glfwMakeContextCurrent(remembered);
    return false;
  }
  // Raised before drawing: without a backing store, what is drawn into the
  // covered part of a window is lost, and a window raised afterwards would
  // show the pixels of the windows that covered it.
  glfwFocusWindow(window);
  glfwMakeContextCurrent(window);
  GLuint program = 0;
  if (!createShaderProgram(program, kDisplayVertexShader, kDisplayFragmentShader)) {
    // Still 0 when the failure came before the program object was created.
    if (program != 0) glDeleteProgram(program);
    glfwMakeContextCurrent(remembered);
    return false;
  }
  glUseProgram(program);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  GLuint vertexArray = 0, texture = 0;
  // A core profile draws nothing without a bound vertex array, even though the shader reads no
  // attributes.
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  if constexpr (Img::kChannels == 1) {
    // Grey 128 is stored as red 128 with green and blue 0; the swizzle makes the shader read 128
    // in all three.
    const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_ALPHA};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  }
  // Rows of any byte length, and views whose stride is their parent's.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Counted in pixels, not bytes: a view 100 pixels wide in a parent 640 wide needs 640 for each
  // row to start in the right place.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, image.rowPixels());
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width(), image.height(), 0, uploadFormat<Img>(),
               GL_UNSIGNED_BYTE, image.data());
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  // The default minifying filter reads mipmaps; without them the texture is incomplete and samples
  // as black.
  glGenerateMipmap(GL_TEXTURE_2D);
  glUniform1i(glGetUniformLocation(program, "imageTexture"), 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Six vertices, matching the two triangles the vertex shader derives from gl_VertexID.
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindVertexArray(0);
  glfwSwapBuffers(window);
  // Objects go before the events: a close request seen there destroys the
  // window together with its context.
  glDeleteVertexArrays(1, &vertexArray);
  glDeleteTextures(1, &texture);
  glUseProgram(0);
  glDeleteProgram(program);
  processEvents();
  // The events just handled may have closed this window, and its handle must then not be given to
  // GLFW.
  if (!isDestroyed(window) && !windowName(window).empty()) glfwFocusWindow(window);
  glfwMakeContextCurrent(remembered);
  return true;
}

// Takes no lock itself: the caller must hold the GL lock, which also protects mClosed.
void GlContext::processEvents() {
  glfwPollEvents();
  std::vector<GLFWwindow*> closed;
  // The list is taken out first, so a request arriving during the loop goes to mClosed and not
  // into the vector being walked.
  closed.swap(mClosed);
  for (GLFWwindow* window : closed) destroyWindow(window);
}

std::int32_t GlContext::waitKey(std::int32_t key, const std::string& name) {
  return waitKeyFor(-1, key, name);
}

std::int32_t GlContext::waitKey(std::chrono::milliseconds limit, std::int32_t key,
                                const std::string& name) {
  // A negative limit becomes 0, since below 0 would mean waiting for ever. With 0 the images are
  // still drawn but no key is awaited.
  return waitKeyFor(std::max<std::int64_t>(limit.count(), 0), key, name);
}

std::int32_t GlContext::waitKey(std::chrono::seconds limit, std::int32_t key,
                                const std::string& name) {
  return waitKey(std::chrono::milliseconds(limit), key, name);
}

std::int32_t GlContext::waitKeyFor(std::int64_t limitMs, std::int32_t key,
                                   const std::string& name) {
  // This check and drawQueuedImages each lock and release the queue mutex, so it can only be taken
  // for the wait after both. The name decides only whether to go on; all queued images are drawn.
  if (!hasQueuedImage(name)) {
    log(4, "No window {} was added yet. Skipping waitKey.", name);
    return -2;
  }
  drawQueuedImages();
  std::unique_lock<std::mutex> lock(mQueueMutex);
  // Discards what came in while drawing; -2 remains the result unless a matching key is pressed.
  mLastKey = -2;
  mAwaitedKey = key;
  mWaitingForKey = true;
  // One poll of every debug window's events, under the GL lock.
  auto poll = [&] {
    GlGuard guard(GlGuard::Mode::WindowsOnly);
    if (!guard) return false;
    bool visible = false;
    for (const auto& [windowName, window] : mWindows)
      visible = visible || glfwGetWindowAttrib(window, GLFW_VISIBLE) != 0;
    // Checked before the events are handled, so closing the last window ends the wait at the
    // following poll.
    if (!visible) return false;
    processEvents();
    return true;
  };
  if (limitMs < 0) {
    while (poll()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!mWaitingForKey) break;
    }
  } else {
    // Counts sleeps, not the time spent polling, so the limit is rounded up: 25 ms gives the steps
    // 0, 10 and 20, three polls and 30 ms of sleep.
    for (std::int64_t elapsed = 0; elapsed < limitMs && mWaitingForKey; elapsed += 10) {
      if (!poll()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const std::int32_t result = mLastKey;
  // No key has the value -2, so onKey ignores presses between waits.
  mAwaitedKey = -2;
  mLastKey = -2;
  return result;
}

// ---- Callbacks ----------------------------------------------------------------

void GlContext::onError(int code, const char* description) {
  // Does not use instance(): GLFW can report errors while start() is still constructing the
  // object.
  log(5, "GLFW Error occurred ({}) {}.", code, description != nullptr ? description : "");
  if (gHostErrorCallback != nullptr) gHostErrorCallback(code, description);
}

// The callbacks also run inside the host's own event polling: they take the
// GL lock like every other GLFW user here.
void GlContext::onWindowSize(GLFWwindow* window, int width, int height) {
  std::lock_guard<std::recursive_mutex> lock(GlGuard::lock());
  if (!instance().usable()) return;
  GLFWwindow* previous = glfwGetCurrentContext();
  glfwMakeContextCurrent(window);
  // The viewport starts at the window's first size and does not follow it; without this a resized
  // window would still be drawn at the old size.
  glViewport(0, 0, width, height);
  // Only clears: the pixels of the last image are not kept, so a resize blanks the window until
  // the next one is drawn.
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glfwSwapBuffers(window);
  glfwMakeContextCurrent(previous);
}

void GlContext::onWindowClose(GLFWwindow* window) {
  std::lock_guard<std::recursive_mutex> lock(GlGuard::lock());
  // The window stays open until the next processEvents, also when the host's own polling delivered
  // the request.
  instance().mClosed.push_back(window);
}

void GlContext::onKey(GLFWwindow* /*window*/, int key, int /*scancode*/, int action,
                      int /*modifiers*/) {
  GlContext& context = instance();
  // Releases and repeats do not count, so a key held down from before the wait does not end it.
  if (action != GLFW_PRESS) return;
  // An awaited key of -1 accepts any press.
  if (key != context.mAwaitedKey && context.mAwaitedKey != -1) return;
  context.mWaitingForKey = false;
  context.mLastKey = key;
}

}  // namespace ZEBVision::OpenGL
