// The LZ block compressor as it stood before its walk was held in registers: the same binary-tree match
// finder and parse, with up to eight walks of different buckets interleaved on inputs above 1 MiB. Kept
// here, beside the benchmark only, as the speed to beat in the same run; it writes the same blocks as
// LzCompressor::Compress (the benchmark checks this on its whole corpus).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/huge_pages.h"
#include "trvcore/archive/lz_block.h"

namespace tarvi::bench {

// Owns two malloc'd tables, allocated on the first Compress and kept across calls. Positions are
// numbered across inputs through base_, so entries left by earlier inputs stay in the tables but
// fall outside every walk's window.
class LzInterleavedCompressor {
 public:
  LzInterleavedCompressor() = default;
  ~LzInterleavedCompressor() {
    std::free(hash_block_);
    std::free(tree_block_);
  }
  LzInterleavedCompressor(const LzInterleavedCompressor&) = delete;
  LzInterleavedCompressor& operator=(const LzInterleavedCompressor&) = delete;

  // LzCompressor::Compress: 0 (a block in out, its size in *outSize), 1 refused, 2 out of memory.
  int Compress(const uint8_t* src, unsigned n, uint8_t* out, unsigned capacity, unsigned* outSize) {
    const uint64_t bound = LzMaxCompressedSize(n);
    // Refuses empty input, a bound past 32 bits, or a capacity below the worst case; every later
    // write then fits without further checks.
    if (n == 0 || bound > 0xFFFFFFFFu || capacity < bound) return 1;
    if (!setBuffer(src, n)) return 2;
    // The header is written last, once the block size is known; its size depends only on bound.
    const unsigned header_size = LzHeaderSize(bound, false);
    size_t op = header_size;
    // Each group starts with a 4-byte control slot filled once the group closes: bit i is set when
    // item i is a match, and the guard is bit 31, above the 31 item bits.
    size_t control_at = op;
    op += kControlBytes;
    uint32_t control = kControlGuard;
    unsigned item = 0;
    Match next{0, 0};
    // position_ runs one ahead: at the top of the loop next holds the best match at position_ - 1.
    ++position_;
    while (position_ - 1 < n) {
      // Switches to a stored block when this step could run past bound: a header marked stored,
      // then the n input bytes unchanged.
      if (op + kStepReserve > bound) {
        LzHeader header;
        header.stored = true;
        header.uncompressed_size = n;
        header.block_size = n + header_size;
        LzEncodeHeader(header, bound, false, out);
        std::memcpy(out + header_size, src, n);
        *outSize = n + header_size;
        return 0;
      }
      if (item == kItemsPerGroup) {
        writeU32le(control, out + control_at);
        control = kControlGuard;
        item = 0;
        control_at = op;
        op += kControlBytes;
      }
      Match current = next;
      // Lazy parse: current is the match at p = position_ - 2, next the match at p + 1. Current is
      // dropped when its cost per byte exceeds that of a literal plus next. Example: current 3
      // bytes at offset 20000 costs 3, next 10 bytes at offset 500 costs 2; 3*11 = 33 > (2+1)*3 =
      // 9, so byte p goes out as a literal.
      next = bestAt(position_++);
      if (current.length != 0
          && codedSize(current) * (next.length + 1) > (codedSize(next) + 1) * current.length) {
        current.length = 0;
      }
      if (current.length == 0) {
        out[op++] = src[position_ - 2];
      } else {
        control |= 1u << item;
        op += encodeMatch(current, out + op);
        // Moves position_ to p + length, then takes the match there as next, restoring the
        // one-ahead invariant.
        position_ += current.length - 2;
        next = bestAt(position_++);
      }
      ++item;
    }
    // Flushes the last, possibly partial, control word, then a zero end marker; block_size counts
    // header, items and marker.
    writeU32le(control, out + control_at);
    writeU32le(0, out + op);
    op += kEndMarkerBytes;
    LzHeader header;
    header.uncompressed_size = n;
    header.block_size = op;
    LzEncodeHeader(header, bound, false, out);
    *outSize = static_cast<unsigned>(op);
    return 0;
  }

 private:
  struct Match {
    unsigned length;  // 0: none
    unsigned offset;
  };

  // Tree slots are positions masked to 21 bits, so positions 2 MiB apart share a slot; this is why
  // walks accept only candidates inside the window.
  static constexpr unsigned kWindowBits = 21;
  static constexpr uint32_t kWindow = 1u << kWindowBits;
  static constexpr uint32_t kSlotMask = kWindow - 1;
  static constexpr uint32_t kHashSize = 1u << 20;
  static constexpr uint32_t kTreeSize = 2 * kWindow;
  static constexpr unsigned kMaxTreeNodes = 128;
  static constexpr unsigned kMinMatch = 3;
  static constexpr unsigned kMaxMatch = 258;
  // max_length leaves these 8 bytes after every match, which also keeps commonLength's 8-byte
  // loads inside the input.
  static constexpr unsigned kTailLiterals = 8;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr uint32_t kControlGuard = 0x80000000u;
  static constexpr unsigned kItemsPerGroup = 31;
  static constexpr unsigned kControlBytes = 4;
  static constexpr unsigned kEndMarkerBytes = 4;
  static constexpr unsigned kStepReserve = kControlBytes + 4 + kEndMarkerBytes;
  static constexpr unsigned kPrefetchHead = 16;
  static constexpr unsigned kLanes = 8;                   // walks in flight
  static constexpr unsigned kBatch = 256;                 // positions searched per refill
  static constexpr unsigned kSequentialInput = 1u << 20;  // bytes; smaller inputs walk one at a time

  // attach[0] and attach[1] are the open links where the next smaller and next greater node will
  // hang; known[] holds the prefix length already proven on each side, so a comparison starts at
  // their minimum.
  struct Walk {
    unsigned pos;
    uint32_t p, lowest, span, candidate;
    const uint8_t* current;
    uint32_t* attach[2];
    unsigned known[2];
    unsigned longest, max_length, depth;
    Match best;
  };

  // 32-bit FNV-1a over three bytes, kept to 20 bits; it is only applied at positions below
  // matchable_, so all three bytes exist.
  static uint32_t hash3(const uint8_t* p) {
    uint32_t h = 0x811C9DC5u;
    for (int i = 0; i < 3; ++i) h = (h ^ p[i]) * 16777619u;
    return h & (kHashSize - 1);
  }

  static uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }

  // The lowest set bit of the xor, divided by 8, is the first differing byte on little-endian
  // loads. The tail loop may read up to 7 bytes past limit, which is why the result is clamped.
  static unsigned commonLength(const uint8_t* a, const uint8_t* b, unsigned known, unsigned limit) {
    unsigned len = known;
    while (len + 16 <= limit) {
      const uint64_t diff0 = load64(a + len) ^ load64(b + len);
      const uint64_t diff1 = load64(a + len + 8) ^ load64(b + len + 8);
      if ((diff0 | diff1) != 0) {
        return diff0 != 0 ? len + static_cast<unsigned>(std::countr_zero(diff0)) / 8
                          : len + 8 + static_cast<unsigned>(std::countr_zero(diff1)) / 8;
      }
      len += 16;
    }
    while (len < limit) {
      const uint64_t diff = load64(a + len) ^ load64(b + len);
      if (diff != 0) return std::min(len + static_cast<unsigned>(std::countr_zero(diff)) / 8, limit);
      len += 8;
    }
    return limit;
  }

  // The match coding: the first form that holds the match; no match counts 4 bytes.
  static unsigned codedSize(const Match& m) {
    // Example: length 3 at offset 40 takes 1 byte, length 10 at offset 800 takes 2, length 3 at
    // offset 20000 takes 3, length 40 at any offset takes 4.
    if (m.length == 0) return 4;
    if (m.length == 3 && m.offset < 64) return 1;
    if (m.length == 3 && m.offset < 16384) return 2;
    if (m.length >= 4 && m.length <= 18 && m.offset < 1024) return 2;
    if (m.length <= 34 && m.offset <= 65535) return 3;
    return 4;
  }

  // The low bits tag the form (0, 1, 2 in two bits; 011 and 111 in three) and the word goes out
  // little-endian. Example: length 10 at offset 800 gives 800*64 + 7*4 + 2 = 51230, bytes 0x1E
  // 0xC8. Offsets below 2^21 keep offset*2048 within 32 bits.
  static unsigned encodeMatch(const Match& m, uint8_t* out) {
    const unsigned size = codedSize(m);
    uint32_t word = 0;
    switch (size) {
      case 1:
        word = m.offset * 4;
        break;
      case 2:
        word = m.length == 3 ? m.offset * 4 + 1 : m.offset * 64 + (m.length - 3) * 4 + 2;
        break;
      case 3:
        word = m.offset * 256 + (m.length - 3) * 8 + 3;
        break;
      default:
        word = m.offset * 2048 + (m.length - 3) * 8 + 7;
    }
    for (unsigned i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
    return size;
  }

  static void writeU32le(uint32_t value, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }

  // Each table is over-allocated by one huge page so HugePageAligned can return an aligned start.
  // The hash table is set to kEmpty only when first allocated or when numbering restarts; the tree
  // is never cleared, since walks follow only in-window candidates, whose two links were written
  // on insertion.
  bool setBuffer(const uint8_t* src, unsigned n) {
    input_ = nullptr;
    length_ = matchable_ = position_ = searched_ = 0;
    constexpr std::size_t kHugePage = os::kHugePageSize;
    if (hash_ == nullptr) {
      hash_block_ = std::malloc(sizeof(uint32_t) * kHashSize + kHugePage);
      if (hash_block_ == nullptr) return false;
      hash_ = static_cast<uint32_t*>(os::HugePageAligned(hash_block_, sizeof(uint32_t) * kHashSize));
      std::memset(hash_, 0xFF, sizeof(uint32_t) * kHashSize);
      next_base_ = 0;
    }
    if (tree_ == nullptr) {
      tree_block_ = std::malloc(sizeof(uint32_t) * kTreeSize + kHugePage);
      if (tree_block_ == nullptr) return false;
      tree_ = static_cast<uint32_t*>(os::HugePageAligned(tree_block_, sizeof(uint32_t) * kTreeSize));
    }
    // Positions base_ to base_ + n - 1 must stay below kEmpty; if they would not, numbering
    // restarts at 0 with an empty hash table.
    if (static_cast<uint64_t>(next_base_) + n > kEmpty) {
      std::memset(hash_, 0xFF, sizeof(uint32_t) * kHashSize);
      next_base_ = 0;
    }
    base_ = next_base_;
    next_base_ += n;
    input_ = src;
    length_ = n;
    // Only positions below matchable_ are searched and inserted; an input of 11 bytes or fewer
    // comes out as literals.
    matchable_ = n > 11 ? n - 11 : 0;
    return true;
  }

  // The new position becomes the bucket's head and the root of its tree; the old head is the first
  // candidate, prefetched so stepWalk finds its links and bytes in cache.
  void startWalk(unsigned pos, uint32_t bucket, Walk& w) {
    w.pos = pos;
    w.p = base_ + pos;
    // The unsigned test candidate - lowest < span accepts only [lowest, p): kEmpty and positions
    // of earlier inputs wrap to large values and are rejected.
    w.lowest = base_ + (pos < kWindow ? 0 : pos - kWindow + 1);
    w.span = w.p - w.lowest;
    w.current = input_ + pos;
    w.max_length = std::min(length_ - pos - kTailLiterals, kMaxMatch);
    uint32_t* const head = &hash_[bucket];
    w.candidate = *head;
    *head = w.p;
    w.attach[0] = &tree_[2 * (w.p & kSlotMask)];
    w.attach[1] = w.attach[0] + 1;
    w.known[0] = w.known[1] = 0;
    w.longest = 0;
    w.depth = 0;
    w.best = {0, 0};
    if (w.candidate - w.lowest < w.span) {
      __builtin_prefetch(&tree_[2 * (w.candidate & kSlotMask)], 1);
      __builtin_prefetch(input_ + (w.candidate - base_));
    }
  }

  // One node of the walk; true when the walk is over.
  bool stepWalk(Walk& w) {
    if (w.depth == kMaxTreeNodes || w.candidate - w.lowest >= w.span) {
      *w.attach[0] = kEmpty;
      *w.attach[1] = kEmpty;
      return true;
    }
    ++w.depth;
    uint32_t* const links = &tree_[2 * (w.candidate & kSlotMask)];
    const uint8_t* const other = input_ + (w.candidate - base_);
    const unsigned length = commonLength(w.current, other, std::min(w.known[0], w.known[1]), w.max_length);
    // A longer match becomes best only when its coding is shorter than its length, so a 3-byte
    // match at offset 20000 is never kept.
    if (length > w.longest && length >= kMinMatch) {
      w.longest = length;
      const Match m{length, w.p - w.candidate};
      if (codedSize(m) < m.length) w.best = m;
      // A full-length match: the new node takes over the candidate's subtrees, unlinking the
      // candidate from this tree.
      if (length == w.max_length) {
        *w.attach[0] = links[0];
        *w.attach[1] = links[1];
        return true;
      }
    }
    // Here length < max_length, so the compared bytes lie inside the input. A greater candidate
    // hangs on the greater side, and the walk continues into its smaller subtree, and vice versa.
    const bool greater_side = w.current[length] < other[length];
    uint32_t* const hang = greater_side ? w.attach[1] : w.attach[0];
    *hang = w.candidate;
    uint32_t* const next_link = greater_side ? &links[0] : &links[1];
    w.attach[0] = greater_side ? w.attach[0] : next_link;
    w.attach[1] = greater_side ? next_link : w.attach[1];
    w.known[0] = greater_side ? w.known[0] : length;
    w.known[1] = greater_side ? length : w.known[1];
    w.candidate = *next_link;
    if (w.candidate - w.lowest < w.span) {
      __builtin_prefetch(&tree_[2 * (w.candidate & kSlotMask)], 1);
      __builtin_prefetch(input_ + (w.candidate - base_));
    }
    return false;
  }

  // Fills best_ for searched_ to end. On inputs above 1 MiB up to eight walks advance one node per
  // round, each in a distinct bucket; a position also waits while the bucket of pos - kWindow,
  // whose tree owns the same slot, is in flight. Positions start strictly in order (break, not
  // continue), so every tree receives its insertions in position order.
  void searchAhead(unsigned end) {
    Walk walks[kLanes];
    uint32_t lane_bucket[kLanes];
    std::fill(lane_bucket, lane_bucket + kLanes, kEmpty);
    unsigned in_flight = 0;
    unsigned next = searched_;
    const unsigned search_end = std::min(end, matchable_);
    if (length_ <= kSequentialInput) {
      for (; next < search_end; ++next) {
        if (next + kPrefetchHead < matchable_)
          __builtin_prefetch(&hash_[hash3(input_ + next + kPrefetchHead)]);
        Walk w;
        startWalk(next, hash3(input_ + next), w);
        while (!stepWalk(w)) {
        }
        best_[next % kBatch] = w.best;
      }
    }
    while (next < search_end || in_flight > 0) {
      for (unsigned lane = 0; lane < kLanes && next < search_end; ++lane) {
        if (lane_bucket[lane] != kEmpty) continue;
        const uint32_t bucket = hash3(input_ + next);
        const uint32_t taken = next >= kWindow ? hash3(input_ + next - kWindow) : kEmpty - 1;
        bool blocked = false;
        for (unsigned other = 0; other < kLanes; ++other) {
          blocked |= lane_bucket[other] == bucket || lane_bucket[other] == taken;
        }
        if (blocked) break;
        if (next + kPrefetchHead < matchable_)
          __builtin_prefetch(&hash_[hash3(input_ + next + kPrefetchHead)]);
        startWalk(next, bucket, walks[lane]);
        lane_bucket[lane] = bucket;
        ++in_flight;
        ++next;
      }
      for (unsigned lane = 0; lane < kLanes; ++lane) {
        if (lane_bucket[lane] != kEmpty && stepWalk(walks[lane])) {
          best_[walks[lane].pos % kBatch] = walks[lane].best;
          lane_bucket[lane] = kEmpty;
          --in_flight;
        }
      }
    }
    // Positions at or past matchable_ get no match.
    for (; next < end; ++next) best_[next % kBatch] = {0, 0};
    searched_ = end;
  }

  // Results come from a ring of kBatch entries, so requests must rise and stay within kBatch of
  // searched_. Compress also asks for pos = n, which is answered {0,0}.
  Match bestAt(unsigned pos) {
    while (pos >= searched_) searchAhead(std::min(searched_ + kBatch, std::max(length_, pos + 1)));
    return best_[pos % kBatch];
  }

  const uint8_t* input_ = nullptr;
  unsigned length_ = 0;
  unsigned matchable_ = 0;
  // Parse cursor, one ahead of the byte being coded.
  unsigned position_ = 0;
  // Global number of input_[0]; next_base_ is where the next input starts.
  uint32_t base_ = 0;
  uint32_t next_base_ = 0;
  void* hash_block_ = nullptr;
  void* tree_block_ = nullptr;
  uint32_t* hash_ = nullptr;
  uint32_t* tree_ = nullptr;
  unsigned searched_ = 0;
  Match best_[kBatch];
};

}  // namespace tarvi::bench
