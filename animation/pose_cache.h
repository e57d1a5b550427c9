// The pose cache table: up to six spill caches for the evaluator's pose stacks, carved out of one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tarvi {

// One cache: its size in bytes and its memory; both zero for an unused entry.
struct PoseCacheEntry {
  uint32_t size;
  uint8_t* memory;
};
static_assert(sizeof(PoseCacheEntry) == 16 && offsetof(PoseCacheEntry, memory) == 8);

inline constexpr uint32_t kPoseCacheEntryCount = 6;

struct PoseCacheTable {
  PoseCacheEntry entries[kPoseCacheEntryCount];
};
static_assert(sizeof(PoseCacheTable) == 96);
static_assert(std::is_trivially_copyable_v<PoseCacheTable> && std::is_standard_layout_v<PoseCacheTable>);

// The bytes of the caches i = 0 .. count - 1 whose bit i of mask is set: each takes (size + 15) & ~15.
// Bits 32 and up never count (the probe bit runs out after 32 entries). The sum wraps in 32 bits, as the
// sizes stored in the table do.
uint32_t GetPoseCacheSize(uint32_t count, uint32_t mask, uint32_t size);

// Zeroes the six entries, then gives each i < count whose mask bit is set {(size + 15) & ~15, memory},
// advancing memory by that size: memory must hold GetPoseCacheSize(count, mask, size) bytes, 16-byte
// aligned so that every cache is. False, with the table zeroed, when count is above 6 or table is null.
bool InitPoseCacheTable(PoseCacheTable* table, uint32_t count, uint32_t mask, uint32_t size, uint8_t* memory);

}  // namespace tarvi
