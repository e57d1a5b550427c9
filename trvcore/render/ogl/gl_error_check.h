// The OpenGL error check that follows the engine's OpenGL calls: it logs the error and lets the caller go on.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvi::ogl {

// The name of an OpenGL error code: 0x500 "INVALID_ENUM", 0x501 "INVALID_VALUE", 0x502
// "INVALID_OPERATION", 0x503 "STACK_OVERFLOW", 0x504 "STACK_UNDERFLOW", 0x505 "OUT_OF_MEMORY", 0x506
// "INVALID_FRAMEBUFFER_OPERATION", any other "UNKNOWN".
const char* GLErrorName(std::uint32_t code);

// The source tree's root folder as this build names it ("/.../" before "trvcore/"), empty when unknown.
std::string_view SourceRoot();
// file with the source root in front of it taken off ("trvcore/render/ogl/x.cpp"); any other path as it is.
const char* RelativeToSourceRoot(const char* file);

// Reads one error flag with glGetError; when it is set, writes "%s(0x%x):%s%d\n" (name, code, source file
// relative to the source root, source line) to the engine log. Returns the code, 0 when there was none.
// Needs a current context (gl::IsReady); on the thread that owns it.
std::uint32_t CheckGLError(const char* file, int line);

}  // namespace tarvi::ogl

// Checks for an OpenGL error after the call before it, naming this source line.
#define TRV_GL_CHECK() ::tarvi::ogl::CheckGLError(__FILE__, __LINE__)
