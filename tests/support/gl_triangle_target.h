// A 4x4 colour target for OpenGL tests with one triangle that covers it, drawn with every vertex input
// a shader uses fed from one buffer of float4 values (x, y, 0, 1): Texcoord0 runs over the target as the
// position does. Needs a current context.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/gl/gl_api.h"
#include "trvcore/figure/tarviEditableFigure.h"
#include "trvcore/render/tarviShader.h"

namespace tarvi::testing {

// A small colour target with one triangle that covers it, drawn with every vertex input a shader uses
// fed from one buffer of float4 values.
class TriangleTarget {
 public:
  static constexpr int kSize = 4;

  TriangleTarget() {
    glGenTextures(1, &color_);
    glBindTexture(GL_TEXTURE_2D, color_);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_, 0);
    glViewport(0, 0, kSize, kSize);
    glClearColor(0, 0, 0, 0);
    glClear(GL_COLOR_BUFFER_BIT);
    // Position (x, y, 0, 1) over the target; the other inputs read the same values.
    const float vertices[] = {-1, -1, 0, 1, 3, -1, 0, 1, -1, 3, 0, 1};
    glGenVertexArrays(1, &vertex_array_);
    glBindVertexArray(vertex_array_);
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
    glBufferData(GL_ARRAY_BUFFER, sizeof(vertices), vertices, GL_STATIC_DRAW);
  }
  ~TriangleTarget() {
    glBindVertexArray(0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteBuffers(1, &buffer_);
    glDeleteVertexArrays(1, &vertex_array_);
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteTextures(1, &color_);
  }
  TriangleTarget(const TriangleTarget&) = delete;
  TriangleTarget& operator=(const TriangleTarget&) = delete;

  // Draws with the program current (Apply made it so) and the shader's input locations.
  void draw(const tarviShader& shader) {
    for (GLuint i = 0; i < 16; ++i) glDisableVertexAttribArray(i);
    for (int id = 0; id < kAttributeIDCount; ++id) {
      const int32_t location = shader.GetAttributeLocation(id);
      if (location < 0) continue;
      glEnableVertexAttribArray(static_cast<GLuint>(location));
      glVertexAttribPointer(static_cast<GLuint>(location), 4, GL_FLOAT, GL_FALSE, 0, nullptr);
    }
    glDrawArrays(GL_TRIANGLES, 0, 3);
  }

  // RGBA bytes of every pixel, rows from the bottom.
  std::vector<uint8_t> pixels() const {
    std::vector<uint8_t> out(kSize * kSize * 4);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }

  // The RGBA bytes of the target's centre pixel.
  std::vector<uint8_t> centre() const {
    std::vector<uint8_t> pixel(4);
    glReadPixels(kSize / 2, kSize / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixel.data());
    return pixel;
  }

 private:
  GLuint color_ = 0;
  GLuint framebuffer_ = 0;
  GLuint vertex_array_ = 0;
  GLuint buffer_ = 0;
};

}  // namespace tarvi::testing
