// zlibFormat: the engine's interface to its LZ block codec (lz_block.h); despite the name it is not zlib.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi {

class LzCompressor;

// Packs and unpacks one buffer as one LZ block. The database reader decompresses every packed file with
// Decompress; the folder packer compresses with Compress. Any thread; a compressor passed in is used by
// one thread at a time.
class zlibFormat {
 public:
  using AllocHookFn = void* (*)(std::size_t size);  // null when out of memory
  using ReleaseHookFn = void (*)(void* block);      // frees what AllocHookFn returned (null is a no-op)

  // Sets the process-wide memory hooks to malloc and free.
  zlibFormat() noexcept;
  zlibFormat(const zlibFormat& other) noexcept = default;
  zlibFormat& operator=(const zlibFormat& other) noexcept;
  ~zlibFormat() = default;

  // Packs src[0, srcLen) into a new block of exactly the packed size from the allocation hook; stores it
  // in *dst and its size in *dstLen. The caller owns the block and frees it with free (the release hook).
  // srcLen 0 gives true with *dst = null and *dstLen = 0. Returns false, with *dst and *dstLen untouched
  // and nothing leaked, for a null argument, an input whose block bound (srcLen + 17) exceeds 32 bits,
  // any allocation failure, or a stop asked for while it packs (LzCompressor::Compress). Never throws.
  // Allocates the 20 MiB match-finder tables for the call.
  bool Compress(const void* src, void** dst, unsigned srcLen, unsigned* dstLen) const noexcept;

  // As above, with the caller's compressor, whose tables are allocated on first use and kept: a caller
  // packing many buffers pays for them once. The blocks are the same as without it.
  bool Compress(const void* src, void** dst, unsigned srcLen, unsigned* dstLen,
                LzCompressor& compressor) const noexcept;

  // Unpacks the block src[0, srcLen) into dst[0, dstLen). True when the block decodes to exactly dstLen
  // bytes (LzDecompress gives 0); srcLen 0 and dstLen 0 together are an empty file and give true. False
  // for a null src, an empty src with dstLen > 0, or any decoder failure (lz_decompress.h); dst may
  // then hold partial output. Reads and writes nothing outside the two buffers.
  bool Decompress(const void* src, void* dst, unsigned srcLen, unsigned dstLen) const noexcept;

  // The process-wide memory hooks through which Compress obtains and releases its blocks and the
  // compressor its tables. Every constructor resets them to malloc and free; SetMemoryHooks replaces
  // them (a test can make allocations fail). Set them while no compression runs.
  static void SetMemoryHooks(AllocHookFn allocate, ReleaseHookFn release) noexcept;
  static void* Allocate(std::size_t size) noexcept;
  static ReleaseHookFn ReleaseHook() noexcept;

 private:
  void unused();

  // Copied by assignment, read by nothing.
  uint32_t word0_ = 0;
  uint32_t word1_ = 0;
};

}  // namespace tarvi
