#include "ZEBVision/Renderer/OpenGL/GlGuard.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "ZEBVision/Renderer/OpenGL/GlContext.h"

namespace ZEBVision::OpenGL {

std::recursive_mutex& GlGuard::lock() {
  // Never destroyed: renderers released during exit still take it.
  static auto* mutex = new std::recursive_mutex;
  return *mutex;
}

GlGuard::GlGuard(Mode mode) {
  // The context first: its start takes the lock itself, so a thread never
  // waits for the start while holding the lock.
  GlContext& context = GlContext::instance();
  mLock = std::unique_lock<std::recursive_mutex>(lock());
  if (!context.usable()) return;
  if (mode == Mode::WindowsOnly) {
    mActive = true;
    return;
  }
  mPrevious = glfwGetCurrentContext();
  if (mPrevious != context.mHiddenWindow) {
    glfwMakeContextCurrent(context.mHiddenWindow);
    mSwitched = true;
  }
  // GLFW keeps the previous context when the switch fails (the hidden
  // context current on a thread that did not give it back): no GL then.
  mActive = glfwGetCurrentContext() == context.mHiddenWindow;
}

GlGuard::~GlGuard() {
  if (!mSwitched) return;
  GlContext& context = GlContext::instance();
  if (!context.usable()) return;
  // A debug window that was current may have closed meanwhile.
  glfwMakeContextCurrent(context.isDestroyed(mPrevious) ? nullptr : mPrevious);
}

}  // namespace ZEBVision::OpenGL
