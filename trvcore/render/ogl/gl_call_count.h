// A count of the OpenGL calls that set drawing state: the render context's render-state calls and sampler
// bindings, and the shaders' per-draw calls (making the program current, uniform uploads), so that tests
// and benchmarks can see which settings reached OpenGL.
#pragma once

#include <cstdint>

namespace tarvi::ogl {

// Adds one issued call (state setting, glActiveTexture, glBindTexture, glTexParameter*, glUseProgram,
// glUniform*).
void CountStateCall();
// Calls counted since the process started. Any thread.
std::uint64_t StateCallCount();

}  // namespace tarvi::ogl
