// NameHash: the 32-bit hash under which every name is looked up (resources, joints, nodes, materials,
// parameters, uniforms). CRC-32 with the reflected polynomial 0xEDB88320, initial value 0xFFFFFFFF and no
// final complement: the bitwise complement of zlib's crc32 of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi {

// Hash of a NUL-terminated byte string; null and "" both give 0xFFFFFFFF. Any thread.
uint32_t NameHash(const char* text);

// Hash of size bytes (which may hold NULs), continuing from hash (0xFFFFFFFF to start).
uint32_t NameHashBytes(const void* data, std::size_t size, uint32_t hash = 0xFFFFFFFFu);

}  // namespace tarvi
