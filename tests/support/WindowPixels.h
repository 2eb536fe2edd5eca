#pragma once
// The pixels the X server shows in a GLFW window, read with XGetImage: what
// a person would see. Windows on one display overlap (there is no window
// manager on the test display), so the window read must be on top.
// Include after gtest: Xlib defines macros (None, Bool) that gtest uses.

#include <array>
#include <cstdint>
#include <vector>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

// GLFW's X11 accessors, declared here: glfw3native.h wants the XRandR headers.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

namespace zebtest {

// Row after row from the top, RGB; empty when the window cannot be read.
inline std::vector<std::array<std::uint8_t, 3>> windowPixels(GLFWwindow* window, int width,
                                                             int height) {
  std::vector<std::array<std::uint8_t, 3>> pixels;
  Display* display = glfwGetX11Display();
  XSync(display, False);
  XImage* shot = XGetImage(display, glfwGetX11Window(window), 0, 0, static_cast<unsigned>(width),
                           static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (shot == nullptr) return pixels;
  pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned long v = XGetPixel(shot, x, y);
      pixels.push_back(
          {static_cast<std::uint8_t>((v & shot->red_mask) >> __builtin_ctzl(shot->red_mask)),
           static_cast<std::uint8_t>((v & shot->green_mask) >> __builtin_ctzl(shot->green_mask)),
           static_cast<std::uint8_t>((v & shot->blue_mask) >> __builtin_ctzl(shot->blue_mask))});
    }
  XDestroyImage(shot);
  return pixels;
}

}  // namespace zebtest
