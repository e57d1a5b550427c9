// LZ block compressor: binary-tree match finder over a 2 MiB window and greedy parsing with one step of
// lazy evaluation, writing the LZ block format of lz_block.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvi {

// One match candidate: length in bytes (3-258; 0 = no match) and offset, the distance back from the
// current position to the first byte to copy.
struct LzMatch {
  int32_t length;
  int32_t offset;
};

// Results of LzCompressor::Compress.
inline constexpr int kLzCompressOk = 0;
inline constexpr int kLzCompressRefused = 1;      // empty input, n + 17 past 32 bits, or capacity < n + 17
inline constexpr int kLzCompressOutOfMemory = 2;  // the match-finder tables could not be allocated
inline constexpr int kLzCompressInterrupted = 3;  // os::StopRequested said so; nothing usable written

// The compressor with its match finder. It owns a 4 MiB hash table and a 16 MiB tree, allocated on first
// use through zlibFormat's allocation hook and kept across inputs: a caller packing many files keeps one
// compressor and pays for the tables once; every input compresses to the same block as with a fresh one.
// Not copyable; one thread at a time.
class LzCompressor {
 public:
  static constexpr unsigned kWindowBits = 21;     // 2 MiB window
  static constexpr unsigned kHashBits = 20;       // hash table entries
  static constexpr unsigned kMaxTreeNodes = 128;  // tree nodes visited per position
  static constexpr unsigned kMinMatch = 3;
  static constexpr unsigned kMaxMatch = 258;
  static constexpr unsigned kTailLiterals = 8;  // the block's last bytes are literals
  static constexpr unsigned kMaxCandidates = kMaxTreeNodes;

  LzCompressor() = default;
  ~LzCompressor();
  LzCompressor(const LzCompressor&) = delete;
  LzCompressor& operator=(const LzCompressor&) = delete;

  // Packs src[0, n) as one LZ block into out[0, capacity) and stores its size in *outSize. The block is
  // compressed unless the stream would not fit in n + 17 bytes; then it is stored (the raw bytes behind
  // the header). Returns kLzCompressOk, kLzCompressRefused (n is 0, n + 17 overflows 32 bits, or
  // capacity < n + 17; nothing written) or kLzCompressOutOfMemory (tables not allocated; nothing written).
  // Every kStopCheckBytes of input it asks os::StopRequested (platform/os/interrupt_check.h) whether to
  // stop, and when so returns kLzCompressInterrupted, the output holding no block.
  static constexpr unsigned kStopCheckBytes = 256u << 10;
  int Compress(const uint8_t* src, unsigned n, uint8_t* out, unsigned capacity, unsigned* outSize);

  // Prepares the match finder for the input src[0, n): allocates the tables on first use and starts at
  // position 0. Returns false, leaving the compressor without input, when the tables cannot be allocated.
  bool SetBuffer(const uint8_t* src, unsigned n);

  // Enters the current position into the match finder, writes the match candidates found there in
  // increasing length into candidates (room for kMaxCandidates; may be null) and returns their count;
  // advances the position by one. Positions from n - 11 on are not searched (0 candidates).
  int FindMatches(LzMatch* candidates);

  // FindMatches without a candidate list.
  void Skip() { FindMatches(nullptr); }

  // Of candidates in increasing length, the longest whose coded size is smaller than its length; a match
  // of length 0 when none is.
  static LzMatch GetBestMatch(const LzMatch* candidates, int count);

  // Coded size (1-4 bytes) of m, written to out when out is not null. A match of length 0 counts 4.
  static int EncodeMatch(const LzMatch& m, uint8_t* out);

 private:
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;

  bool allocateTables();

  // Compress's match finder: the same insertions and searches as FindMatches, position by position, each
  // walk in one loop with its state in registers (see lz_compressor.cpp). bestAt(pos) is GetBestMatch of
  // what FindMatches would list at pos, after entering the positions since the last call; positions are
  // asked for in increasing order.
  LzMatch bestAt(unsigned pos);
  template <bool kBest>
  LzMatch walkAt(unsigned pos, uint32_t bucket);

  // Positions in the tables are counted from the start of the first input since the tables were last
  // cleared (base_ is where the current input starts), so entries of earlier inputs lie below every
  // usable position and need no clearing. This also keeps them in 32 bits for any input whose bound fits
  // 32 bits, so the window never needs rebasing.
  const uint8_t* input_ = nullptr;
  unsigned length_ = 0;     // bytes of input
  unsigned matchable_ = 0;  // n - 11 when n > 11, else 0: no search from here on
  unsigned position_ = 0;   // next input position to enter, counted from input_
  uint32_t base_ = 0;       // table position of input_[0]
  uint32_t next_base_ = 0;  // table position where the next input starts
  // The tables sit at 2 MiB boundaries inside their blocks so that the system can back them with huge
  // pages: the walks jump across 20 MiB, and with 4 KiB pages many steps also miss the TLB.
  void* hash_block_ = nullptr;
  void* tree_block_ = nullptr;
  uint32_t* hash_ = nullptr;          // 2^20 table positions, kEmpty = none
  uint32_t* tree_ = nullptr;          // 2 links per window slot: 0 = smaller strings, 1 = greater or equal
  void (*release_)(void*) = nullptr;  // frees the tables: the release hook they were allocated with
  unsigned searched_ = 0;             // positions below this are entered
  // Hash buckets of the next kHashAhead positions from searched_ (below matchable_), position q at
  // q % kHashAhead: each is hashed once, when its head is prefetched, and its walk starts from the bucket.
  static constexpr unsigned kHashAhead = 16;
  uint32_t buckets_[kHashAhead] = {};
};

}  // namespace tarvi
