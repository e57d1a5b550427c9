// A count of the OpenGL calls the render context issues to set render states and bind samplers, so that
// tests and benchmarks can see which settings reached OpenGL.
#pragma once

#include <cstdint>

namespace tarvi::ogl {

// Adds one issued call (state setting, glActiveTexture, glBindTexture, glTexParameter*).
void CountStateCall();
// Calls counted since the process started. Any thread.
std::uint64_t StateCallCount();

}  // namespace tarvi::ogl
