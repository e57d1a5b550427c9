#include "platform/os/interrupt_check.h"

#include <atomic>

namespace tarvi::os {
namespace {

std::atomic<InterruptCheck> g_check{nullptr};

}  // namespace

void SetInterruptCheck(InterruptCheck check) {
  g_check.store(check, std::memory_order_release);
}

bool InterruptRequested() {
  const InterruptCheck check = g_check.load(std::memory_order_acquire);
  return check != nullptr && check();
}

}  // namespace tarvi::os
