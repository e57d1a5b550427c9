// An interrupt check for one scope that answers "stop" from its n-th question on (counting from 1), as a
// Ctrl-C that arrives while the work is under way; the stop flag is lowered on both ends.
#pragma once

#include <atomic>

#include "platform/os/interrupt_check.h"

namespace tarvi::testing {

class InterruptAt {
 public:
  explicit InterruptAt(int nth) {
    questions_ = 0;
    stop_at_ = nth;
    os::ClearStopRequest();
    os::SetInterruptCheck(&answer);
  }
  ~InterruptAt() {
    os::SetInterruptCheck(nullptr);
    os::ClearStopRequest();
  }
  InterruptAt(const InterruptAt&) = delete;
  InterruptAt& operator=(const InterruptAt&) = delete;

  // Questions asked so far, on every thread.
  static int questions() { return questions_.load(); }

 private:
  static bool answer() { return ++questions_ >= stop_at_; }
  static inline std::atomic<int> questions_{0};
  static inline int stop_at_ = 0;
};

}  // namespace tarvi::testing
