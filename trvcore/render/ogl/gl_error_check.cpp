#include "trvcore/render/ogl/gl_error_check.h"

#include "base/engine_log.h"
#include "platform/gl/gl_api.h"

namespace tarvi::ogl {

const char* GLErrorName(std::uint32_t code) {
  switch (code) {
    case 0x500:
      return "INVALID_ENUM";
    case 0x501:
      return "INVALID_VALUE";
    case 0x502:
      return "INVALID_OPERATION";
    case 0x503:
      return "STACK_OVERFLOW";
    case 0x504:
      return "STACK_UNDERFLOW";
    case 0x505:
      return "OUT_OF_MEMORY";
    case 0x506:
      return "INVALID_FRAMEBUFFER_OPERATION";
    default:
      return "UNKNOWN";
  }
}

std::uint32_t CheckGLError(const char* file, int line) {
  const GLenum code = glGetError();
  if (code != GL_NO_ERROR) EngineLog("%s(0x%x):%s%d\n", GLErrorName(code), code, file, line);
  return code;
}

}  // namespace tarvi::ogl
