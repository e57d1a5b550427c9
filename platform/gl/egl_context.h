// The engine's OpenGL context on Linux: a headless OpenGL 3.3 core context made through EGL on Mesa's
// surfaceless platform, and the GLEW loader that fills the OpenGL entry points.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvi::gl {

// The device handle the engine hands to context creation. Null or -1 means "no context": creation then
// makes nothing (as at module start-up).
using DeviceHandle = void*;

inline bool IsNoDevice(DeviceHandle device) {
  return device == nullptr || reinterpret_cast<std::intptr_t>(device) == -1;
}

// An OpenGL 3.3 core context, current on the creating thread with no surface (draw into framebuffer
// objects). The EGL display is shared by every context of the process and stays initialised until the
// process ends.
//
// Threads: created, made current and destroyed on one thread at a time; the context is current only on
// the thread that last called Create or MakeCurrent.
class EglContext {
 public:
  // Makes the context: eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA), eglInitialize,
  // eglBindAPI(EGL_OPENGL_API), a 3.3 core context with EGL_NO_CONFIG_KHR, current with no surface.
  // Null with out_error set when device means "no context" or any step fails (no Mesa EGL driver, no
  // surfaceless platform, no 3.3 core support); nothing is left current or allocated then.
  static std::unique_ptr<EglContext> Create(DeviceHandle device, std::string* out_error);

  // Releases the context from this thread when it is current here and destroys it.
  ~EglContext();
  EglContext(const EglContext&) = delete;
  EglContext& operator=(const EglContext&) = delete;

  // Makes this context current on the calling thread, with no surface. False when EGL refuses.
  bool MakeCurrent() const;
  DeviceHandle Device() const { return device_; }

 private:
  EglContext(void* display, void* context, DeviceHandle device)
      : display_(display), context_(context), device_(device) {}

  void* display_;  // EGLDisplay
  void* context_;  // EGLContext
  DeviceHandle device_;
};

// Initialises GLEW for the context current on the calling thread. True when GLEW reports success, or
// reports 4 (GLEW_ERROR_NO_GLX_DISPLAY: Debian's GLEW is built for GLX and says so under EGL after it has
// loaded every entry point) while GLEW_VERSION_3_3 is set. False with out_error otherwise, for instance
// when no context is current. Clears the OpenGL error flags the loader may leave behind.
bool InitializeLoader(std::string* out_error);

// Whether an OpenGL context is current on the calling thread and the loader has filled the entry points
// the engine calls beyond OpenGL 1.1, so OpenGL calls are safe to make.
bool IsReady();

}  // namespace tarvi::gl
