/*
 * Turns OpenGL error codes into names and logs them with the calling source line, trimming the
 * build's source root so that logged paths start at trvcore/.
 */
#include "trvcore/render/ogl/gl_error_check.h"

#include <string_view>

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

std::string_view SourceRoot() {
  // This file lies in the source tree's trvcore folder: the root is what comes before it.
  constexpr std::string_view kThisFile = __FILE__;
  // rfind picks the last "trvcore/", so an earlier one inside the root path does not cut it short;
  // a path without it gives an empty root.
  const std::size_t at = kThisFile.rfind("trvcore/");
  return at == std::string_view::npos ? std::string_view() : kThisFile.substr(0, at);
}

const char* RelativeToSourceRoot(const char* file) {
  if (file == nullptr) return "";
  const std::string_view root = SourceRoot();
  if (!root.empty() && std::string_view(file).starts_with(root)) return file + root.size();
  return file;
}

// glGetError returns one flag per call, so any further flags set since the last check wait for the
// next one.
std::uint32_t CheckGLError(const char* file, int line) {
  const GLenum code = glGetError();
  if (code != GL_NO_ERROR) {
    EngineLog("%s(0x%x):%s%d\n", GLErrorName(code), code, RelativeToSourceRoot(file), line);
  }
  return code;
}

}  // namespace tarvi::ogl
