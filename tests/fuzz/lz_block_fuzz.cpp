// Fuzz target for the LZ block decoder: decodes arbitrary bytes as a block (checking that the fast and
// the stepwise decoder agree); a block that decodes is re-encoded and must round-trip. The raw input is
// also compressed as data and must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "trvcore/archive/detail/lz_decompress_stepwise.h"
#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/lz_compressor.h"
#include "trvcore/archive/lz_decompress.h"

namespace {

constexpr uint64_t kMaxOutput = 1u << 20;  // larger claimed sizes are decoded into a small buffer

void check(bool condition) {
  if (!condition) std::abort();
}

// Kept across runs: the tables are 20 MiB.
tarvi::LzCompressor& compressor() {
  static tarvi::LzCompressor* c = new tarvi::LzCompressor();
  return *c;
}

std::vector<uint8_t> compress(const uint8_t* data, size_t size) {
  std::vector<uint8_t> block(size + 17);
  unsigned packed = 0;
  check(compressor().Compress(data, static_cast<unsigned>(size), block.data(),
                              static_cast<unsigned>(block.size()), &packed)
        == tarvi::kLzCompressOk);
  block.resize(packed);
  return block;
}

void roundTrip(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::vector<uint8_t> block = compress(data, size);
  std::vector<uint8_t> out(size);
  check(tarvi::LzDecompress(block.data(), static_cast<unsigned>(block.size()), out.data(),
                            static_cast<unsigned>(size))
        == tarvi::kLzOk);
  check(std::memcmp(out.data(), data, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFF) return 0;
  const unsigned length = static_cast<unsigned>(size);

  // The destination size the caller would pass: the block's own claim when it is modest.
  tarvi::LzHeader header;
  unsigned header_size = 0;
  size_t out_size = size;
  if (tarvi::LzDecodeHeader(&header, data, length, &header_size) == tarvi::kLzOk
      && header.uncompressed_size <= kMaxOutput) {
    out_size = static_cast<size_t>(header.uncompressed_size);
  }
  std::vector<uint8_t> fast(out_size), stepwise(out_size);
  const int result = tarvi::LzDecompress(data, length, fast.data(), static_cast<unsigned>(out_size));
  const int reference =
      tarvi::detail::LzDecompressStepwise(data, length, stepwise.data(), static_cast<unsigned>(out_size));
  check(result == reference);
  check(result >= tarvi::kLzOk && result <= tarvi::kLzUnsupportedVersion);
  if (result == tarvi::kLzOk) {
    check(fast == stepwise);
    roundTrip(fast.data(), fast.size());
  }
  roundTrip(data, size);
  return 0;
}
