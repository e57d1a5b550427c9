// Result codes of resource and file operations, with their messages.
#pragma once

#include <cstdint>

namespace tarvi {

enum ResourceError : uint16_t {
  ResourceErrorNone = 0x8000,
  ResourceErrorFileNotFound = 0x8001,
  ResourceErrorShaderCompile = 0x8002,
  ResourceErrorNoMemory = 0x8003,
  ResourceErrorFileVersion = 0x8004,
  ResourceErrorLoadFailed = 0x8005,
  ResourceErrorCloneFailed = 0x8006,
  ResourceErrorInvalidFormat = 0x8007,
  ResourceErrorShader = 0x8008,
  ResourceErrorTooManyCompressed = 0x8009,
  ResourceErrorInvalidTexture = 0x800A,
  ResourceErrorUnknown = 0x800B,
};

// The message of a code; a value outside the table reads as "Unknown error".
const char* ResourceErrorMessage(uint16_t code);

}  // namespace tarvi
