// The engine clock: the performance counter's frequency and its value when the clock was created.
#pragma once

#include <cstdint>

#include "base/tarviObject.h"

namespace tarvi {

// Singleton created once by the module's start-up; never destroyed. Caller's thread.
class tarviTime : public tarviObject {
 public:
  tarviTime() = default;
  tarviTime(const tarviTime&) : tarviObject() {}
  tarviTime& operator=(const tarviTime&) { return *this; }

  // Creates the clock and records the counter's frequency, its value now, the start time in seconds and
  // an elapsed time of 0. A second call does nothing.
  static void Create();

  // The clock, or null before Create.
  static tarviTime* Instance();

  static int64_t Frequency();      // counts per second
  static int64_t StartCounter();   // counter value at creation
  static double StartSeconds();    // StartCounter / Frequency
  static double ElapsedSeconds();  // 0.0: nothing advances it in the tools
};

// A value class of one byte; copying copies that byte.
class Profiler {
 public:
  Profiler& operator=(const Profiler& other) {
    flags_ = other.flags_;
    return *this;
  }

 private:
  uint8_t flags_ = 0;
};

}  // namespace tarvi
