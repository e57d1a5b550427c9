// An off-screen framebuffer of RGBA8 colour (and optionally 24-bit depth) for drawing without a window:
// the host's figure rendering, GL tests and benchmarks draw into one.
#pragma once

#include <cstdint>
#include <vector>

namespace tarvi::gl {

// Bound (framebuffer and viewport) and cleared to transparent black (depth 1) from construction; the
// destructor binds again the framebuffer that was bound before and deletes its objects.
//
// Threads: made, used and destroyed with one OpenGL context current (gl::IsReady).
class OffscreenTarget {
 public:
  OffscreenTarget(int width, int height, bool depth);
  ~OffscreenTarget();
  OffscreenTarget(const OffscreenTarget&) = delete;
  OffscreenTarget& operator=(const OffscreenTarget&) = delete;

  bool Complete() const { return complete_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Clears colour to transparent black and depth to 1, with every colour channel and depth writable.
  void Clear() const;
  // RGBA8 of every pixel, bottom row first (OpenGL's order), rows packed without padding.
  std::vector<uint8_t> Pixels() const;

 private:
  int width_;
  int height_;
  bool complete_ = false;
  uint32_t previous_framebuffer_ = 0;
  uint32_t framebuffer_ = 0;
  uint32_t renderbuffers_[2] = {};  // colour, depth (0 without depth)
};

}  // namespace tarvi::gl
