// zlibFormat: one buffer in, one LZ block out and back, with memory from the process-wide hooks.
#include "trvcore/archive/zlibFormat.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/lz_compressor.h"
#include "trvcore/archive/lz_decompress.h"

namespace tarvi {
namespace {

// The default allocation hook; SetMemoryHooks falls back to it when given a null allocator.
void* mallocHook(std::size_t size) {
  return std::malloc(size);
}
void freeHook(void* block) {
  std::free(block);
}

// Atomic because every constructor stores them, possibly on several threads at once.
std::atomic<zlibFormat::AllocHookFn> g_allocate{&mallocHook};
std::atomic<zlibFormat::ReleaseHookFn> g_release{&freeHook};

}  // namespace

zlibFormat::zlibFormat() noexcept {
  SetMemoryHooks(&mallocHook, &freeHook);
}

zlibFormat& zlibFormat::operator=(const zlibFormat& other) noexcept {
  word0_ = other.word0_;
  word1_ = other.word1_;
  return *this;
}

void zlibFormat::SetMemoryHooks(AllocHookFn allocate, ReleaseHookFn release) noexcept {
  // Replacing a null argument with the default means Allocate and the captured release hook never
  // call through a null pointer.
  g_allocate.store(allocate != nullptr ? allocate : &mallocHook, std::memory_order_relaxed);
  g_release.store(release != nullptr ? release : &freeHook, std::memory_order_relaxed);
}

void* zlibFormat::Allocate(std::size_t size) noexcept {
  return g_allocate.load(std::memory_order_relaxed)(size);
}

zlibFormat::ReleaseHookFn zlibFormat::ReleaseHook() noexcept {
  return g_release.load(std::memory_order_relaxed);
}

// The local compressor lives only for this call, so its match-finder tables are allocated and
// released on every call.
bool zlibFormat::Compress(const void* src, void** dst, unsigned srcLen, unsigned* dstLen) const noexcept {
  if (src == nullptr) return false;
  LzCompressor compressor;  // frees its tables on every road out
  return Compress(src, dst, srcLen, dstLen, compressor);
}

bool zlibFormat::Compress(const void* src, void** dst, unsigned srcLen, unsigned* dstLen,
                          LzCompressor& compressor) const noexcept {
  if (src == nullptr || dst == nullptr || dstLen == nullptr) return false;
  // An empty input packs to nothing: there is no allocation and no call into the compressor.
  if (srcLen == 0) {
    *dst = nullptr;
    *dstLen = 0;
    return true;
  }
  const uint64_t bound = LzMaxCompressedSize(srcLen);
  // The compressor takes the work capacity as unsigned, so a bound beyond 32 bits cannot be passed
  // to it. With the bound srcLen + 17, a srcLen of 0xFFFFFFF0 already exceeds it.
  if (bound > 0xFFFFFFFFu) return false;
  // The release hook is read once, so every release of work in this call goes through the same
  // function.
  const ReleaseHookFn release = ReleaseHook();
  auto* work = static_cast<uint8_t*>(Allocate(bound));
  if (work == nullptr) return false;
  unsigned packed = 0;
  if (compressor.Compress(static_cast<const uint8_t*>(src), srcLen, work, static_cast<unsigned>(bound),
                          &packed)
      != kLzCompressOk) {
    release(work);
    return false;
  }
  // Packing first goes into a worst-case work buffer. The result is then copied into a block of
  // exactly the packed size, and only that block reaches the caller.
  void* block = Allocate(packed);
  if (block == nullptr) {
    release(work);
    return false;
  }
  std::memcpy(block, work, packed);
  release(work);
  *dst = block;
  *dstLen = packed;
  return true;
}

bool zlibFormat::Decompress(const void* src, void* dst, unsigned srcLen, unsigned dstLen) const noexcept {
  if (src == nullptr) return false;
  // An empty block is valid only as an empty file, so the call succeeds exactly when dstLen is 0.
  if (srcLen == 0) return dstLen == 0;
  return LzDecompress(static_cast<const uint8_t*>(src), srcLen, static_cast<uint8_t*>(dst), dstLen) == kLzOk;
}

void zlibFormat::unused() {}

}  // namespace tarvi
