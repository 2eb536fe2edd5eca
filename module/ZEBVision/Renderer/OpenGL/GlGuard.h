#pragma once
// The one door of the library's GL work. A GlGuard takes the process-wide
// GL lock (recursive: guards nest on one thread), starts the GL context on
// first use, and makes the hidden context current on the calling thread;
// its destructor makes the caller's previous context current again and
// releases the lock. So a host that draws with its own context on the same
// thread finds it current after any library call, and GL work of several
// threads takes turns.
//
// active() is false when the context is unusable (failed start, torn down
// at exit, GLFW ended by the host): then no GL function may be called.
// WindowsOnly mode takes the lock and checks GLFW without switching
// contexts, for window and event work. Not movable; destroy on the thread
// that made it.

#include <mutex>

struct GLFWwindow;

namespace ZEBVision::OpenGL {

class GlGuard {
 public:
  enum class Mode { HiddenContext, WindowsOnly };

  explicit GlGuard(Mode mode = Mode::HiddenContext);
  ~GlGuard();
  GlGuard(const GlGuard&) = delete;
  GlGuard& operator=(const GlGuard&) = delete;

  bool active() const { return mActive; }
  explicit operator bool() const { return mActive; }

  static std::recursive_mutex& lock();

 private:
  std::unique_lock<std::recursive_mutex> mLock;
  GLFWwindow* mPrevious = nullptr;
  bool mActive = false;
  bool mSwitched = false;
};

}  // namespace ZEBVision::OpenGL
