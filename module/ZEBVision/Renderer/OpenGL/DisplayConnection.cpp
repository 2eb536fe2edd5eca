#include "ZEBVision/Renderer/OpenGL/DisplayConnection.h"

#include <sys/socket.h>

#include <X11/Xlib.h>

#include <cerrno>

// GLFW's X11 accessor; glfw3native.h wants the XRandR headers.
extern "C" Display* glfwGetX11Display(void);

namespace ZEBVision::OpenGL {

bool displayConnectionLost() {
  Display* display = glfwGetX11Display();
  if (display == nullptr) return false;
  // A peek that never blocks: end of stream or a reset means the server is gone.
  char byte = 0;
  const ssize_t n = recv(ConnectionNumber(display), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  if (n == 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

}  // namespace ZEBVision::OpenGL
