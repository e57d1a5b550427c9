// The off-screen framebuffer: two renderbuffers attached to one framebuffer object.
#include "platform/gl/offscreen_target.h"

#include "platform/gl/gl_api.h"

namespace tarvi::gl {

OffscreenTarget::OffscreenTarget(int width, int height, bool depth) : width_(width), height_(height) {
  // The framebuffer bound before construction is saved so the destructor can bind it again. The
  // GLint that glGetIntegerv fills is stored as an unsigned object name.
  GLint previous = 0;
  glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous);
  previous_framebuffer_ = static_cast<uint32_t>(previous);
  // Without depth only one name is generated, so renderbuffers_[1] stays 0. The destructor relies
  // on that 0 to decide whether to delete one or two renderbuffers.
  glGenRenderbuffers(depth ? 2 : 1, renderbuffers_);
  glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[0]);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  if (depth) {
    glBindRenderbuffer(GL_RENDERBUFFER, renderbuffers_[1]);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
  }
  glBindRenderbuffer(GL_RENDERBUFFER, 0);
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, renderbuffers_[0]);
  if (depth)
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, renderbuffers_[1]);
  // Completeness is only recorded, for Complete() to report; construction goes on and leaves this
  // framebuffer bound either way.
  complete_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  // The viewport and clear apply while the new framebuffer is bound, so the target is ready to
  // draw into when the constructor returns.
  glViewport(0, 0, width, height);
  Clear();
}

OffscreenTarget::~OffscreenTarget() {
  glBindFramebuffer(GL_FRAMEBUFFER, previous_framebuffer_);
  glDeleteFramebuffers(1, &framebuffer_);
  glDeleteRenderbuffers(renderbuffers_[1] != 0 ? 2 : 1, renderbuffers_);
}

void OffscreenTarget::Clear() const {
  glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
  glClearDepth(1.0);
  // glClear obeys the write masks, so both are reset here; a depth mask left at GL_FALSE by
  // earlier drawing would otherwise keep depth from clearing.
  glDepthMask(GL_TRUE);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

std::vector<uint8_t> OffscreenTarget::Pixels() const {
  // The buffer size is width * height * 4; a 3 x 2 target gives 24 bytes. Casting to size_t keeps
  // the product from overflowing int for large targets.
  std::vector<uint8_t> out(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * 4);
  // Alignment 1 tells OpenGL that the rows are packed end to end, as the buffer size above
  // assumes.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
  return out;
}

}  // namespace tarvi::gl
