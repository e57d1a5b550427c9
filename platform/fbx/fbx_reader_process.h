// The FBX reader process: Assimp's read of a file runs in trv_fbx_reader, a small executable beside the
// engine library, so that a file that crashes the read costs that load and not the process.
//
// One reader serves the process: started on the first read (posix_spawn, every other descriptor closed,
// default signal dispositions, a process group of its own so that signals
// a terminal or a script sends to the caller's group do not reach it), kept for the next ones, started
// again after it stopped. It talks over one socket pair, its descriptor 3 (its standard input is
// /dev/null, its standard output goes to its standard error, so nothing it might print lands in the
// loader's report):
//   request: u32 path length, path bytes; for a relative path, with the first byte, a descriptor of the
//            caller's current directory (SCM_RIGHTS), where the reader reads it
//   answer:  u64 length, that many bytes (fbx_answer.h), in one write
// Requests are one at a time (a lock). Writes to the socket never raise SIGPIPE in this process.
#pragma once

#include <string>

#include "platform/fbx/fbx_answer.h"

namespace tarvi::fbx {

// The reader's file name in the engine library's folder.
constexpr const char kReaderName[] = "trv_fbx_reader";
// Seconds the reader may take over one file before it is ended (decimal, fractions allowed; unset,
// empty, not a number or not above 0 gives the default; at most 1e9).
constexpr const char kReaderTimeoutVariable[] = "TRV_FBX_READER_TIMEOUT";
constexpr double kReaderDefaultTimeoutSeconds = 600.0;
// The reader's path in place of the one beside the engine library (the tests' stand-in readers).
constexpr const char kReaderPathVariable[] = "TRV_FBX_READER";

// Reads path (relative paths from the caller's current directory at this call) in the reader process.
// False when the reader cannot be started, stops (a signal, an exit) before its whole answer, answers
// malformed bytes or takes longer than the timeout, or when the caller's interrupt check
// (platform/os/interrupt_check.h, asked every 50 ms while the answer is awaited) asks to stop: *out_reason
// then says which ("the FBX reader stopped on this file (signal 11)", "the FBX read was interrupted",
// ...), the reader is ended and *out is a default ReadResult.
bool ReadThroughReader(const std::string& path, ReadResult* out, std::string* out_reason);

// Ends the reader process when one runs; the next read starts a new one (from ReaderPath() as it is then).
void StopReader();

// The path the reader is started from: $TRV_FBX_READER when set and not empty, else kReaderName in the
// folder of the library holding this code.
std::string ReaderPath();

// Serves requests on descriptor fd until the other end closes it, from the root directory: the reader
// executable's main loop.
// Returns the process's exit code.
int ServeReaderRequests(int fd);

}  // namespace tarvi::fbx
