// EGL context on Mesa's surfaceless platform and GLEW initialisation.
#include "platform/gl/egl_context.h"

#include <cstdio>
#include <mutex>
#include <new>

#include "platform/gl/gl_api.h"

// Keeps eglplatform.h from pulling in Xlib, whose macros (None, Bool, Status) clash with engine names.
#define EGL_NO_X11
#include <EGL/egl.h>
#include <EGL/eglext.h>

namespace tarvi::gl {
namespace {

// The process's EGL display, initialised on first use and kept until the process ends.
// eglGetPlatformDisplayEXT returns the same display for the same arguments, so every context shares it.
// It is never terminated: eglTerminate would end the contexts of other users, and it unloads the driver,
// whose lazily made tables would then be lost (LeakSanitizer reports them) and be made again on the next
// context.
struct SharedDisplay {
  std::mutex mutex;
  EGLDisplay display = EGL_NO_DISPLAY;
};

SharedDisplay& sharedDisplay() {
  static SharedDisplay* shared = new SharedDisplay;  // never destroyed: contexts may outlive static objects
  return *shared;
}

std::string eglErrorText(const char* step) {
  char code[16];
  std::snprintf(code, sizeof(code), "0x%04X", static_cast<unsigned>(eglGetError()));
  return std::string(step) + " failed (EGL error " + code + ")";
}

bool fail(std::string* out_error, std::string text) {
  if (out_error != nullptr) *out_error = "EGL: " + std::move(text);
  return false;
}

// The initialised display; shared.mutex held.
bool acquireDisplay(SharedDisplay& shared, std::string* out_error) {
  if (shared.display != EGL_NO_DISPLAY) return true;
  const char* client_extensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (client_extensions == nullptr
      || std::string(client_extensions).find("EGL_MESA_platform_surfaceless") == std::string::npos) {
    return fail(out_error, "the surfaceless platform (EGL_MESA_platform_surfaceless) is not available");
  }
  auto get_platform_display =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (get_platform_display == nullptr) return fail(out_error, "eglGetPlatformDisplayEXT is not available");
  EGLDisplay display = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return fail(out_error, eglErrorText("eglGetPlatformDisplayEXT"));
  EGLint major = 0;
  EGLint minor = 0;
  if (eglInitialize(display, &major, &minor) != EGL_TRUE)
    return fail(out_error, eglErrorText("eglInitialize"));
  shared.display = display;
  return true;
}

}  // namespace

std::unique_ptr<EglContext> EglContext::Create(DeviceHandle device, std::string* out_error) {
  if (IsNoDevice(device)) {
    fail(out_error, "no device handle, so no context is made");
    return nullptr;
  }
  SharedDisplay& shared = sharedDisplay();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (!acquireDisplay(shared, out_error)) return nullptr;

  EGLContext context = EGL_NO_CONTEXT;
  std::string error;
  if (eglBindAPI(EGL_OPENGL_API) != EGL_TRUE) {
    error = eglErrorText("eglBindAPI(EGL_OPENGL_API)");
  } else {
    const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
                                 3,
                                 EGL_CONTEXT_MINOR_VERSION,
                                 3,
                                 EGL_CONTEXT_OPENGL_PROFILE_MASK,
                                 EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                                 EGL_NONE};
    // Mesa's surfaceless platform offers no config for a default query; a context without a config
    // (EGL_KHR_no_config_context) renders only into framebuffer objects, which is all the engine does.
    context = eglCreateContext(shared.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
      error = eglErrorText("eglCreateContext (OpenGL 3.3 core)");
    } else if (eglMakeCurrent(shared.display, EGL_NO_SURFACE, EGL_NO_SURFACE, context) != EGL_TRUE) {
      error = eglErrorText("eglMakeCurrent");
      eglDestroyContext(shared.display, context);
      context = EGL_NO_CONTEXT;
    }
  }
  if (context == EGL_NO_CONTEXT) {
    fail(out_error, error);
    return nullptr;
  }
  std::unique_ptr<EglContext> made(new (std::nothrow) EglContext(shared.display, context, device));
  if (made == nullptr) {
    eglMakeCurrent(shared.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(shared.display, context);
    fail(out_error, "out of memory");
  }
  return made;
}

EglContext::~EglContext() {
  std::lock_guard<std::mutex> lock(sharedDisplay().mutex);
  if (eglGetCurrentContext() == context_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  }
  eglDestroyContext(display_, context_);
}

bool EglContext::MakeCurrent() const {
  return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

bool InitializeLoader(std::string* out_error) {
  // Core profiles list their extensions only through glGetStringi, which GLEW uses when experimental.
  glewExperimental = GL_TRUE;
  const GLenum result = glewInit();
  const bool loaded = result == GLEW_OK || (result == GLEW_ERROR_NO_GLX_DISPLAY && GLEW_VERSION_3_3);
  if (loaded) {
    // The loader's probes may leave an error flag that would be blamed on the next checked call.
    for (int i = 0; i < 16 && glGetError() != GL_NO_ERROR; ++i) {
    }
    return true;
  }
  if (out_error != nullptr) {
    *out_error = std::string("GLEW: initialisation failed (") + std::to_string(result) + ": "
                 + reinterpret_cast<const char*>(glewGetErrorString(result)) + ")";
  }
  return false;
}

bool IsReady() {
  return eglGetCurrentContext() != EGL_NO_CONTEXT && glGenFramebuffers != nullptr
         && glCompressedTexImage2D != nullptr;
}

}  // namespace tarvi::gl
