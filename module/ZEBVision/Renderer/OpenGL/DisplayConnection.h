#pragma once
// The state of GLFW's connection to the X server, asked without Xlib calls
// that would meet a lost server: Xlib's handler of a broken connection ends
// the process with status 1, whatever the host would have returned.

namespace ZEBVision::OpenGL {

// True when GLFW runs on X and the server has closed its connection (the
// server ended or was killed). Needs GLFW initialised.
bool displayConnectionLost();

}  // namespace ZEBVision::OpenGL
