/*
 * Counts state-setting OpenGL calls process-wide; relaxed atomics keep every increment but order
 * no other memory.
 */
#include "trvcore/render/ogl/gl_call_count.h"

#include <atomic>

namespace tarvi::ogl {

namespace {
std::atomic<std::uint64_t> gStateCalls{0};
}  // namespace

void CountStateCall() {
  gStateCalls.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t StateCallCount() {
  return gStateCalls.load(std::memory_order_relaxed);
}

}  // namespace tarvi::ogl
