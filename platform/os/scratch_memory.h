// Scratch memory: the large working blocks of one job (a model load's number lists and lookup tables), kept
// per thread when given back and handed out again to the thread's next job.
//
// A load's working set of a few megabytes, handed back to the allocator at the load's end, lies at the top
// of the heap; the allocator returns it to the system, and the next load faults every page of it in again.
// Kept here, the same pages serve load after load. Blocks below kScratchKeptMinimum go straight to the
// heap: the allocator keeps and reuses those well.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace tarvi::os {

// Blocks of at least this many bytes are kept when given back.
inline constexpr std::size_t kScratchKeptMinimum = std::size_t{64} << 10;
// A thread keeps at most this many bytes and kScratchKeptBlocks blocks. A block given back when the
// thread is full evicts smaller kept blocks to make room, else it is freed.
inline constexpr std::size_t kScratchKeptLimit = std::size_t{16} << 20;
inline constexpr std::size_t kScratchKeptBlocks = 16;
// Every block is aligned for any fundamental type.
inline constexpr std::size_t kScratchAlignment = 16;

// A block of at least bytes bytes (uninitialised), or null when the system has no memory for it. A kept
// block is handed out when one is large enough: the smallest such. Give it back with ScratchFree and the
// same bytes, from any thread.
void* ScratchAllocate(std::size_t bytes);

// Gives back a block of ScratchAllocate(bytes); null is ignored.
void ScratchFree(void* block, std::size_t bytes) noexcept;

// The bytes the calling thread keeps now, and the blocks holding them.
std::size_t ScratchKeptBytes();
std::size_t ScratchKeptBlockCount();

// Frees every block the calling thread keeps (they are freed at the thread's exit as well).
void ScratchRelease();

// A standard allocator over ScratchAllocate: vectors of it keep their large storage warm across jobs.
template <class T>
struct ScratchAllocator {
  static_assert(alignof(T) <= kScratchAlignment, "scratch blocks are 16-byte aligned");
  using value_type = T;

  ScratchAllocator() = default;
  template <class U>
  constexpr ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    void* block = ScratchAllocate(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, std::size_t n) noexcept { ScratchFree(block, n * sizeof(T)); }

  template <class U>
  friend constexpr bool operator==(const ScratchAllocator&, const ScratchAllocator<U>&) noexcept {
    return true;
  }
};

template <class T>
using ScratchVector = std::vector<T, ScratchAllocator<T>>;

// An owned block of bytes from ScratchAllocate (uninitialised).
class ScratchBytes {
 public:
  ScratchBytes() = default;
  // Throws std::bad_alloc when there is no memory for it.
  explicit ScratchBytes(std::size_t size) : data_(static_cast<char*>(ScratchAllocate(size))), size_(size) {
    if (data_ == nullptr) throw std::bad_alloc();
  }
  ScratchBytes(ScratchBytes&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ScratchBytes& operator=(ScratchBytes&& other) noexcept {
    if (this != &other) {
      ScratchFree(data_, size_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~ScratchBytes() { ScratchFree(data_, size_); }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarvi::os
