#pragma once
// The camera image, stretched over the whole window with its first row at
// the top. Needs a current GL context while it exists.

#include <cstdint>

#include "Records.h"
#include "Renderable.h"

class BackgroundTexture {
 public:
  BackgroundTexture(unsigned width, unsigned height);
  ~BackgroundTexture();
  BackgroundTexture(const BackgroundTexture&) = delete;
  BackgroundTexture& operator=(const BackgroundTexture&) = delete;

  // Uploads the image at its own size and draws it. Draws nothing for an
  // empty image or one whose buffer is shorter than its size and stride say.
  void render(const QUORVIX::Image<3>& image);

 private:
  const char* mVertexText;
  const char* mFragmentText;
  std::uint32_t mWidth;
  std::uint32_t mHeight;
  unsigned mTexture = 0;
  Shader mShader;
  unsigned mVbo = 0;
  unsigned mVao = 0;
  unsigned mEbo = 0;
};
