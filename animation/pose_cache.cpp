// The pose cache table.
#include "animation/pose_cache.h"

namespace tarvi {

namespace {

// Rounds a cache up to a multiple of 16 so caches carved one after another stay 16-byte aligned:
// 100 gives 112, while sizes above 2^32 - 16 wrap to 0.
uint32_t RoundedCacheSize(uint32_t size) {
  return (size + 15u) & ~15u;
}

// Bits 32 and up read as clear, which also keeps the shift below the width of mask.
bool CacheBit(uint32_t mask, uint32_t i) {
  return i < 32 && ((mask >> i) & 1u) != 0;
}

}  // namespace

uint32_t GetPoseCacheSize(uint32_t count, uint32_t mask, uint32_t size) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count && i < 32; ++i) {
    if (CacheBit(mask, i)) total += RoundedCacheSize(size);
  }
  return total;
}

bool InitPoseCacheTable(PoseCacheTable* table, uint32_t count, uint32_t mask, uint32_t size,
                        uint8_t* memory) {
  if (table == nullptr) return false;
  *table = PoseCacheTable{};
  if (count > kPoseCacheEntryCount) return false;
  for (uint32_t i = 0; i < count; ++i) {
    if (!CacheBit(mask, i)) continue;
    table->entries[i] = {RoundedCacheSize(size), memory};
    memory += RoundedCacheSize(size);
  }
  return true;
}

}  // namespace tarvi
