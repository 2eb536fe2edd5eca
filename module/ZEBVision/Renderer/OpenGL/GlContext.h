#pragma once
// The process-wide owner of the library's OpenGL state: GLFW, an invisible
// 1 x 1 window whose OpenGL 3.3 core context (or higher, same profile) all
// off-screen renderers share, the registry of named debug windows with
// their own contexts, and the debug image display (imshow / waitKey).
//
// GlContext::instance() starts GLFW on first use; at process exit it
// destroys its windows and leaves GLFW to the end of the process. A start
// that fails (no X display, no context) is reported once ("GLFW failed to
// initialize." or "Loading GLAD failed!"); afterwards
// isInitialized() is false, GL work is skipped and renderers report
// themselves not initialised. Nothing calls GLFW or GL once the exit
// tear-down ran or the host ended GLFW itself (glfwTerminate); the host
// must not end GLFW and start it again while the library holds renderers.
//
// Threads: library GL work runs inside a GlGuard (GlGuard.h), which takes
// the process-wide GL lock, makes the hidden context current and restores
// the caller's context afterwards. Every member that calls GLFW takes the
// same (recursive) lock. The image queues have a lock of their own; waitKey
// holds it for the whole wait, and a key wait blocks only the waiting
// thread's image queueing, not other threads' rendering.
// Windows made here leave GLFW's window hints at their defaults, and the
// caller's GLFW error callback keeps being called after the library's.
// Nothing throws; failures are logged on the vision log ("ZEBVision").

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ZEBVision/Image/Image.h"

struct GLFWwindow;

namespace ZEBVision::OpenGL {

// A requested context: major and minor version, and a GLFW profile value.
struct GlVersion {
  std::int32_t major = 3;
  std::int32_t minor = 3;
  std::int32_t profile = 0x00032001;  // GLFW_OPENGL_CORE_PROFILE
};

class GlContext {
 public:
  static GlContext& instance();

  GlContext(const GlContext&) = delete;
  GlContext& operator=(const GlContext&) = delete;

  // Empty name: the hidden context ("No context creator" and false when
  // there is none). It stays current on this thread until the thread makes
  // another one current; meanwhile guards on other threads cannot take it
  // and skip their GL work. Library code uses GlGuard, which gives it back.
  // A name: that debug window's context ("No reference exists to the
  // window {}." and false when unknown).
  bool makeCurrent(const std::string& name);
  // "Nullpointer is not a valid context." for a null window.
  void makeCurrent(GLFWwindow* window);

  // The window registered under `name` (a generated "unknown_window_N" when
  // empty): reused when its context is at least the requested version with
  // the same profile (resized, shown or hidden as asked), else replaced by a
  // new one. Null when no window can be made. The window's context is
  // current on return.
  GLFWwindow* createWindow(std::int32_t width, std::int32_t height, const std::string& name,
                           GLFWwindow* share, bool visible, GlVersion version);
  void destroyWindow(const std::string& name);
  void destroyWindow(GLFWwindow* window);
  std::string windowName(GLFWwindow* window) const;
  bool isInitialized() const { return mInitialized; }
  bool isAnyWindowVisible() const;

  // Builds a program in the current context; false (with the compiler's or
  // linker's log) when a shader does not compile or the program does not
  // link, and when no context is current. The program object is left to
  // the caller.
  bool createShaderProgram(std::uint32_t& program, const std::string& vertexSource,
                           const std::string& fragmentSource);
  bool compileShader(std::uint32_t program, std::uint32_t shaderType, const std::string& source);

  // Debug display. imshow queues a copy under the name ("unknown_window_N"
  // when empty); waitKey draws every queued image in its own window and
  // waits for a press of `key` (-1: any key) in any debug window. It returns
  // that key, or -2 when no image was queued under the name (empty: none at
  // all), when every window closed, or when the time limit passed.
  void imshow(const std::string& name, const GrayImage& image);
  void imshow(const std::string& name, const RGBImage& image);
  void imshow(const std::string& name, const RGBAImage& image);
  std::int32_t waitKey(std::int32_t key = -1, const std::string& name = "");
  std::int32_t waitKey(std::chrono::milliseconds limit, std::int32_t key = -1,
                       const std::string& name = "");
  std::int32_t waitKey(std::chrono::seconds limit, std::int32_t key = -1,
                       const std::string& name = "");
  bool hasQueuedImage(const std::string& name) const;
  void waitForImage(const std::string& name);
  void waitForImage(const std::string& name, std::chrono::milliseconds limit);
  void waitForImage(const std::string& name, std::chrono::seconds limit);
  void drawQueuedImages();
  // Draws one image into its window ("window_N" when unnamed); false when
  // no window or display program could be made.
  bool displayImage(const GrayImage& image, const std::string& name);
  bool displayImage(const RGBImage& image, const std::string& name);
  bool displayImage(const RGBAImage& image, const std::string& name);

  // GLFW callbacks.
  static void onError(int code, const char* description);
  static void onWindowSize(GLFWwindow* window, int width, int height);
  static void onWindowClose(GLFWwindow* window);
  static void onKey(GLFWwindow* window, int key, int scancode, int action, int modifiers);

 private:
  friend class GlGuard;

  GlContext();
  void start();
  static void tearDownAtExit();
  void tearDown();
  // True while the hidden context can be used: started, not torn down, and
  // GLFW not ended by the host (which this notices and remembers).
  bool usable();
  std::string nextName(const char* prefix);
  // Polls events, then destroys the windows closed meanwhile: GLFW forbids
  // destroying a window inside its own callback.
  void processEvents();
  template <typename Img>
  void queueImage(std::deque<std::pair<std::string, Img>>& queue, const std::string& name,
                  const Img& image);
  template <typename Img>
  bool drawImage(const Img& image, const std::string& name);
  bool hasQueuedImageLocked(const std::string& name) const;
  std::int32_t waitKeyFor(std::int64_t limitMs, std::int32_t key, const std::string& name);

  GLFWwindow* mHiddenWindow = nullptr;
  std::unordered_map<std::string, GLFWwindow*> mWindows;
  std::deque<std::pair<std::string, GrayImage>> mGreyQueue;
  std::deque<std::pair<std::string, RGBImage>> mRgbQueue;
  std::deque<std::pair<std::string, RGBAImage>> mRgbaQueue;
  std::atomic<bool> mInitialized{false};
  std::atomic<std::uint64_t> mUnnamedWindowCount{0};
  std::atomic<bool> mWaitingForKey{true};
  std::atomic<std::int32_t> mAwaitedKey{-2};
  std::atomic<std::int32_t> mLastKey{-2};
  mutable std::mutex mQueueMutex;

  bool isDestroyed(GLFWwindow* window) const;

  bool mOwnsGlfw = false;  // GLFW was started here, not by the host
  std::vector<GLFWwindow*> mClosed;
  // Debug windows destroyed so far (until their address is reused), so that
  // a guard does not restore a context that is gone.
  std::vector<GLFWwindow*> mDestroyed;
};

}  // namespace ZEBVision::OpenGL
