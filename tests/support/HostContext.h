#pragma once
// A hidden GLFW window whose context is current, as a host program that
// draws has it while it calls the library. `window` is null when GLFW or
// the window did not start (no display).

#ifndef GLFW_INCLUDE_NONE
#define GLFW_INCLUDE_NONE
#endif
#include <GLFW/glfw3.h>

namespace zebtest {

class HostContext {
 public:
  HostContext() {
    if (glfwInit() != GLFW_TRUE) return;
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    window = glfwCreateWindow(32, 32, "host", nullptr, nullptr);
    if (window != nullptr) glfwMakeContextCurrent(window);
  }
  ~HostContext() {
    if (window == nullptr) return;
    if (glfwGetCurrentContext() == window) glfwMakeContextCurrent(nullptr);
    glfwDestroyWindow(window);
  }
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  GLFWwindow* window = nullptr;
};

}  // namespace zebtest
