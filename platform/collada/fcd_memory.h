// The memory of one COLLADA document's objects (FCDocument::Memory) and of a reader's tables.
#pragma once

#include <cstddef>
#include <memory_resource>

namespace tarvi {

// Small requests (objects, short lists) are cut one after the other from blocks that are given back
// together when the memory is destroyed: their objects are destroyed in place (FCDOwned), never freed one
// by one. Larger requests (a curve's many keys, a big table) go to the heap and back one by one, so a list
// that grows leaves no dead copy of any size behind and no block is larger than kBlockBytes.
class FCDMemory final : public std::pmr::memory_resource {
 public:
  FCDMemory() = default;
  ~FCDMemory() override;
  FCDMemory(const FCDMemory&) = delete;
  FCDMemory& operator=(const FCDMemory&) = delete;

  static constexpr size_t kBlockBytes = 4 * 1024;
  // Requests past this size (or of a stricter alignment than the heap's) go to the heap.
  static constexpr size_t kLargestCut = 512;

 private:
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* pointer, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  struct Block {
    Block* previous;
  };
  Block* last_ = nullptr;  // the blocks, newest first
  char* next_ = nullptr;   // the free part of the newest block
  char* end_ = nullptr;
};

}  // namespace tarvi
