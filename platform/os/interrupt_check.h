// The question a long operation asks its caller between steps: should it stop? The Python module answers
// it from the interpreter's pending signals (Ctrl-C), without the engine code including Python.
#pragma once

namespace tarvi::os {

// True when the operation running on the calling thread is to stop. Called between steps (files, levels,
// load stages), on the thread that runs the operation for its caller.
using InterruptCheck = bool (*)();

// Installs the check (null removes it). Off by default: nothing stops. Any thread.
void SetInterruptCheck(InterruptCheck check);

// The installed check's answer; false when none is installed. Any thread; the check decides what a
// thread other than its caller's gets.
bool InterruptRequested();

}  // namespace tarvi::os
