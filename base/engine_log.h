// The engine log: printf-style lines written to the debugger output.
#pragma once

namespace tarvi {

// Formats into a 2048-byte buffer (text past 2047 characters is cut; a cut line whose format ends with a
// newline ends with it in its 2047th character) and writes it to the debugger output; no newline is added.
// Returns 0, or the line callback's result when one is installed. Any thread.
int EngineLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The characters of a line that reach the log: a string argument printed with this precision ("%.*s")
// shows as much as it would whole, and is never read further.
inline constexpr int kEngineLogTextLimit = 2047;

// Receives each formatted line; its result becomes EngineLog's result.
using EngineLogLineCallback = int (*)(const char* line);

// Installs (or with null removes) the line callback. Off by default; the tools never install one.
void SetEngineLogLineCallback(EngineLogLineCallback callback);

// When on, each line is also handed to spdlog's default logger at level info. Off by default; the tools
// never turn it on.
void SetEngineLogForwarding(bool on);

}  // namespace tarvi
