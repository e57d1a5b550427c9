// The memory of a COLLADA document's objects: small requests cut from blocks, large ones from the heap.
#include "platform/collada/fcd_memory.h"

#include <cstdint>

namespace tarvi {

namespace {

bool FromHeap(size_t bytes, size_t alignment) {
  return bytes > FCDMemory::kLargestCut || alignment > alignof(std::max_align_t);
}

}  // namespace

FCDMemory::~FCDMemory() {
  while (last_) {
    Block* previous = last_->previous;
    std::pmr::new_delete_resource()->deallocate(last_, kBlockBytes, alignof(std::max_align_t));
    last_ = previous;
  }
}

void* FCDMemory::do_allocate(size_t bytes, size_t alignment) {
  if (FromHeap(bytes, alignment)) return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  // The block's first bytes link it; the rest is cut in request order.
  const auto aligned = [&] {
    const uintptr_t at = reinterpret_cast<uintptr_t>(next_);
    return reinterpret_cast<char*>((at + alignment - 1) & ~(uintptr_t{alignment} - 1));
  };
  char* start = next_ ? aligned() : nullptr;
  if (!start || static_cast<size_t>(end_ - start) < bytes) {
    auto* block = static_cast<Block*>(
        std::pmr::new_delete_resource()->allocate(kBlockBytes, alignof(std::max_align_t)));
    block->previous = last_;
    last_ = block;
    next_ = reinterpret_cast<char*>(block) + sizeof(Block);
    end_ = reinterpret_cast<char*>(block) + kBlockBytes;
    start = aligned();
  }
  next_ = start + bytes;
  return start;
}

void FCDMemory::do_deallocate(void* pointer, size_t bytes, size_t alignment) {
  // A cut request stays until the memory goes; a heap one goes back now.
  if (FromHeap(bytes, alignment)) std::pmr::new_delete_resource()->deallocate(pointer, bytes, alignment);
}

}  // namespace tarvi
