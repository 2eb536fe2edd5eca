/*
 * Draws a camera image on a quad that covers the whole viewport. The constructor builds the
 * shader, an initial texture and the quad's buffers; each render then checks the image's layout,
 * replaces the texture's contents and draws the quad. The vertex array object remembers the
 * buffers and their layout, so drawing only needs to bind it. Since the quad covers everything,
 * overlays have to be drawn after it.
 */
#include "BackgroundTexture.h"

#include <epoxy/gl.h>

#include <cstddef>

namespace {

const char* const kBackgroundVertexShader =
    "#version 330 core\n"
    "layout (location = 0) in vec3 aPos;\n"
    "layout (location = 1) in vec2 aTexCoord;\n"
    "out vec4 ourColor;\n"
    "out vec2 TexCoord;\n"
    "void main()\n"
    "{\n"
    "   gl_Position = vec4(aPos, 1.0);\n"
    "   TexCoord = vec2(aTexCoord.x, aTexCoord.y);\n"
    "}";

const char* const kBackgroundFragmentShader =
    "#version 330 core\n"
    "out vec4 FragColor;\n"
    "in vec2 TexCoord;\n"
    "uniform sampler2D texture1;\n"
    "void main()\n"
    "{\n"
    "   FragColor = texture(texture1, TexCoord);\n"
    "}\n";

// x, y, z, s, t; t = 0 is the first image row, drawn at the top.
const float kBackgroundQuadVertices[] = {
    1.0f,  1.0f,  0.0f, 1.0f, 0.0f, 1.0f,  -1.0f, 0.0f, 1.0f, 1.0f,
    -1.0f, -1.0f, 0.0f, 0.0f, 1.0f, -1.0f, 1.0f,  0.0f, 0.0f, 0.0f,
};
// Both triangles run counter-clockwise on screen, for example (-1, 1), (1, -1), (1, 1), so they
// survive the back-face culling that RenderingEngine enables.
const unsigned kBackgroundQuadIndices[] = {3, 1, 0, 3, 2, 1};

}  // namespace

BackgroundTexture::BackgroundTexture(unsigned width, unsigned height)
    : mVertexText(kBackgroundVertexShader),
      mFragmentText(kBackgroundFragmentShader),
      mWidth(width),
      mHeight(height),
      mShader(kBackgroundVertexShader, kBackgroundFragmentShader) {
  glGenTextures(1, &mTexture);
  glBindTexture(GL_TEXTURE_2D, mTexture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  // The default minifying filter needs mipmaps; with only level 0 uploaded, the texture would be
  // incomplete without this setting.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Reserves storage without pixels. render() specifies the texture again at the image's own size,
  // so frames need not match this one.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, static_cast<GLsizei>(mWidth),
               static_cast<GLsizei>(mHeight), 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);

  glGenVertexArrays(1, &mVao);
  glGenBuffers(1, &mVbo);
  glGenBuffers(1, &mEbo);
  glBindVertexArray(mVao);
  glBindBuffer(GL_ARRAY_BUFFER, mVbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kBackgroundQuadVertices), kBackgroundQuadVertices,
               GL_STATIC_DRAW);
  // The vertex array records this binding, so mVao must already be bound here.
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mEbo);
  glBufferData(GL_ELEMENT_ARRAY_BUFFER, sizeof(kBackgroundQuadIndices), kBackgroundQuadIndices,
               GL_STATIC_DRAW);
  // Each vertex takes 5 floats (20 bytes): the position at byte 0, the texture coordinates at byte
  // 12. The call captures the buffer bound to GL_ARRAY_BUFFER at this moment.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float),
                        reinterpret_cast<const void*>(3 * sizeof(float)));
  glEnableVertexAttribArray(1);
  // glUniform calls act on the program in use, so use() has to come before setInt. The value 0 is
  // the texture unit that render() activates.
  mShader.use();
  mShader.setInt("texture1", 0);
  glBindVertexArray(0);
}

BackgroundTexture::~BackgroundTexture() {
  glDeleteBuffers(1, &mEbo);
  glDeleteBuffers(1, &mVbo);
  glDeleteVertexArrays(1, &mVao);
  glDeleteTextures(1, &mTexture);
}

void BackgroundTexture::render(const QUORVIX::Image<3>& image) {
  if (image.data.empty() || image.width <= 0 || image.height <= 0) return;
  // Rows may be padded, but only to whole pixels, and the last row must be
  // complete: nothing is read past the buffer.
  const std::size_t row = static_cast<std::size_t>(image.width) * 3;
  // A stride of zero or less is taken as tightly packed rows.
  const std::size_t stride = image.stride > 0 ? static_cast<std::size_t>(image.stride) : row;
  if (stride < row || stride % 3 != 0) return;
  // The last row needs no padding: 2 x 2 pixels with a stride of 9 need 9 * 1 + 6 = 15 bytes.
  if (image.data.size() < stride * static_cast<std::size_t>(image.height - 1) + row) return;

  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, mTexture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // GL counts the row length in pixels, which is why the stride must be a multiple of 3: 9 bytes
  // become 3 pixels.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(stride / 3));
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, image.width, image.height, 0, GL_RGB, GL_UNSIGNED_BYTE,
               image.data.data());
  // Unpack settings belong to the context, so a leftover row length would skew later texture
  // uploads.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  mShader.use();
  glBindVertexArray(mVao);
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindVertexArray(0);
}
