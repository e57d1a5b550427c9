/*
 * Turns a resource result code into its message: codes 0x8000 to 0x800B index a table by their
 * offset from 0x8000, and any other value gets the last entry.
 */
#include "trvcore/resource/resource_error.h"

#include <array>

namespace tarvi {
namespace {

constexpr std::array<const char*, 12> kMessages = {
    "No error",
    "File not found",
    "Failed to compile shader",
    "Failed to allocate main memory",
    "File version error. Please reconvert.",
    "Failed to load file",
    "Failed to clone resource",
    "Invalid file format",
    "Shader error",
    "Compressed file can't be opened more than 16 at the same time.",
    "Invalid texture format",
    "Unknown error",
};
// Adding a code without its message, or a message without its code, stops the build here.
static_assert(kMessages.size() == ResourceErrorUnknown - ResourceErrorNone + 1);

}  // namespace

const char* ResourceErrorMessage(uint16_t code) {
  if (code < ResourceErrorNone || code > ResourceErrorUnknown) return kMessages.back();
  // For example, 0x800A indexes entry 10, "Invalid texture format".
  return kMessages[code - ResourceErrorNone];
}

}  // namespace tarvi
