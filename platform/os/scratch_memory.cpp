#include "platform/os/scratch_memory.h"

#include <cstdlib>

namespace tarvi::os {
namespace {

// Each kept-size block starts with its header; the caller's bytes follow it.
struct alignas(kScratchAlignment) BlockHeader {
  std::size_t capacity;  // bytes after the header
};
static_assert(sizeof(BlockHeader) == kScratchAlignment, "the header keeps the caller's bytes aligned");

constexpr std::size_t kPageSize = 4096;

struct KeptBlocks {
  BlockHeader* blocks[kScratchKeptBlocks] = {};
  std::size_t bytes = 0;
  bool closed = false;  // the thread is exiting: blocks given back now are freed

  ~KeptBlocks() {
    Release();
    closed = true;
  }

  void Release() {
    for (BlockHeader*& block : blocks) {
      std::free(block);
      block = nullptr;
    }
    bytes = 0;
  }

  // The smallest kept block of at least bytes, taken out; null when none fits.
  BlockHeader* TakeFitting(std::size_t wanted) {
    BlockHeader** best = nullptr;
    for (BlockHeader*& block : blocks)
      if (block != nullptr && block->capacity >= wanted
          && (best == nullptr || block->capacity < (*best)->capacity))
        best = &block;
    if (best == nullptr) return nullptr;
    BlockHeader* taken = *best;
    *best = nullptr;
    bytes -= taken->capacity;
    return taken;
  }

  // Keeps block, evicting smaller kept blocks while the thread is full; frees it when that cannot make room.
  void Keep(BlockHeader* block) {
    while (!closed) {
      BlockHeader** empty = nullptr;
      BlockHeader** smallest = nullptr;
      for (BlockHeader*& kept : blocks) {
        if (kept == nullptr) {
          if (empty == nullptr) empty = &kept;
        } else if (smallest == nullptr || kept->capacity < (*smallest)->capacity) {
          smallest = &kept;
        }
      }
      if (empty != nullptr && bytes + block->capacity <= kScratchKeptLimit) {
        *empty = block;
        bytes += block->capacity;
        return;
      }
      if (smallest == nullptr || (*smallest)->capacity >= block->capacity) {
        std::free(block);
        return;
      }
      bytes -= (*smallest)->capacity;
      std::free(*smallest);
      *smallest = nullptr;
    }
    std::free(block);
  }
};

thread_local KeptBlocks t_kept;

}  // namespace

void* ScratchAllocate(std::size_t bytes) {
  if (bytes < kScratchKeptMinimum) return std::malloc(bytes == 0 ? 1 : bytes);
  if (BlockHeader* kept = t_kept.TakeFitting(bytes)) return kept + 1;
  // Whole pages, header included, so that blocks of nearby sizes serve each other.
  if (bytes > static_cast<std::size_t>(-1) - sizeof(BlockHeader) - kPageSize) return nullptr;
  const std::size_t total = (bytes + sizeof(BlockHeader) + kPageSize - 1) & ~(kPageSize - 1);
  auto* block = static_cast<BlockHeader*>(std::malloc(total));
  if (block == nullptr) return nullptr;
  block->capacity = total - sizeof(BlockHeader);
  return block + 1;
}

void ScratchFree(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes < kScratchKeptMinimum) {
    std::free(block);
    return;
  }
  t_kept.Keep(static_cast<BlockHeader*>(block) - 1);
}

std::size_t ScratchKeptBytes() {
  return t_kept.bytes;
}

std::size_t ScratchKeptBlockCount() {
  std::size_t count = 0;
  for (const BlockHeader* block : t_kept.blocks) count += block != nullptr;
  return count;
}

void ScratchRelease() {
  t_kept.Release();
}

}  // namespace tarvi::os
