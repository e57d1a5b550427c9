// The question a long operation asks its caller between steps: should it stop? The Python module answers
// it from the interpreter's pending signals (Ctrl-C), without the engine code including Python.
#pragma once

#include <atomic>

namespace tarvi::os {

// True when the operation running on the calling thread is to stop. Called between steps (files, levels,
// load stages), on the thread that runs the operation for its caller.
using InterruptCheck = bool (*)();

// Installs the check (null removes it). Off by default: nothing stops. Any thread.
void SetInterruptCheck(InterruptCheck check);

// The installed check's answer; false when none is installed. Any thread; the check decides what a
// thread other than its caller's gets. A yes also raises the stop flag below, so that the operation's
// other threads and its inner loops stop too.
bool InterruptRequested();

namespace detail {
inline std::atomic<bool> g_stop{false};
}  // namespace detail

// The stop flag: raised by a yes of InterruptRequested (or by RequestStop), lowered by ClearStopRequest
// and by an InterruptScope at both ends. Reading it is one relaxed load, for any thread of an operation.
inline bool StopFlagRaised() {
  return detail::g_stop.load(std::memory_order_relaxed);
}
void RequestStop();
void ClearStopRequest();

// What the inner loops of one long unit of work (a file's LZ block, a level's blocks) ask every few
// hundred KB or rows of blocks, on any thread: the stop flag, and on a thread the check answers for, the
// check itself. True means: stop now and report the work as interrupted.
bool StopRequested();

// One long call (a pack, a conversion): the stop flag is lowered when the outermost scope begins and when
// it ends, so that a stop meant for one call never stops the next.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;
};

}  // namespace tarvi::os
