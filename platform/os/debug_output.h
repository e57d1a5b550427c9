// Debugger output: where engine log lines go. Standard error by default; a process may install a sink
// (tests capture lines this way). And whether a debugger is attached to the process.
#pragma once

namespace tarvi::os {

// Receives one piece of debugger output, exactly as written (no newline added).
using DebugOutputSink = void (*)(const char* text, void* user);

// Writes text to the installed sink, or to standard error when none is installed. Any thread.
void OutputDebugText(const char* text);

// Installs a sink (null restores standard error). Returns the previous sink and its user pointer through
// the optional out parameters. The sink is called under a lock: it must not write debugger output itself.
void SetDebugOutputSink(DebugOutputSink sink, void* user, DebugOutputSink* out_previous = nullptr,
                        void** out_previous_user = nullptr);

// Whether a debugger (any tracer) is attached to the process now. Any thread.
bool IsDebuggerAttached();

}  // namespace tarvi::os
