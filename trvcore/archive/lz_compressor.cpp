// LZ block compressor: hash-headed binary search trees of window positions (one insertion and search per
// input position, at most 128 nodes deep) and greedy parsing with one step of lazy evaluation.
#include "trvcore/archive/lz_compressor.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/os/huge_pages.h"
#include "trvcore/archive/detail/lz_match_forms.h"
#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/zlibFormat.h"

namespace tarvi {
namespace {

static_assert(std::endian::native == std::endian::little, "match lengths are measured with word compares");

constexpr uint32_t kWindow = 1u << LzCompressor::kWindowBits;
constexpr uint32_t kSlotMask = kWindow - 1;
constexpr uint32_t kHashSize = 1u << LzCompressor::kHashBits;
constexpr uint32_t kTreeSize = 2 * kWindow;
constexpr uint32_t kControlGuard = 0x80000000u;  // bit 31 of every control word
constexpr unsigned kItemsPerGroup = 31;
constexpr unsigned kControlBytes = 4;
constexpr unsigned kEndMarkerBytes = 4;
// The worst an iteration can add before the block ends: a control word, a 4-byte match and the end marker.
constexpr unsigned kStepReserve = kControlBytes + 4 + kEndMarkerBytes;
// How far ahead, in positions, the hash head is prefetched.
constexpr unsigned kPrefetchHead = 16;

// FNV-1a of the three bytes at p, low 20 bits.
inline uint32_t hash3(const uint8_t* p) {
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < 3; ++i) h = (h ^ p[i]) * 16777619u;
  return h & (kHashSize - 1);
}

inline uint64_t load64Unchecked(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Length of the common prefix of a and b, from known (already equal) up to limit. The caller guarantees
// 8 readable bytes at a + i and b + i for every i < limit.
inline unsigned commonLength(const uint8_t* a, const uint8_t* b, unsigned known, unsigned limit) {
  unsigned len = known;
  // Repetitive inputs (flat image regions, animation text) share long prefixes: two words per round
  // while both fit below the limit.
  while (len + 16 <= limit) {
    const uint64_t diff0 = load64Unchecked(a + len) ^ load64Unchecked(b + len);
    const uint64_t diff1 = load64Unchecked(a + len + 8) ^ load64Unchecked(b + len + 8);
    if ((diff0 | diff1) != 0) {
      return diff0 != 0 ? len + static_cast<unsigned>(std::countr_zero(diff0)) / 8
                        : len + 8 + static_cast<unsigned>(std::countr_zero(diff1)) / 8;
    }
    len += 16;
  }
  while (len < limit) {
    const uint64_t diff = load64Unchecked(a + len) ^ load64Unchecked(b + len);
    if (diff != 0) return std::min(len + static_cast<unsigned>(std::countr_zero(diff)) / 8, limit);
    len += 8;
  }
  return limit;
}

// EncodeMatch's coded size without writing, for the finder's and the parser's inner loops.
inline int codedSize(const LzMatch& m) {
  if (m.length == 0) return 4;
  return detail::LzMatchFormFor(static_cast<uint32_t>(m.length), static_cast<uint32_t>(m.offset)).item_size;
}

void writeU32le(uint32_t value, uint8_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

LzCompressor::~LzCompressor() {
  if (release_ != nullptr) {
    release_(hash_block_);
    release_(tree_block_);
  }
}

bool LzCompressor::allocateTables() {
  if (hash_ != nullptr && tree_ != nullptr) return true;
  constexpr std::size_t kHugePage = os::kHugePageSize;
  if (release_ == nullptr) release_ = zlibFormat::ReleaseHook();
  if (hash_ == nullptr) {
    hash_block_ = zlibFormat::Allocate(sizeof(uint32_t) * kHashSize + kHugePage);
    if (hash_block_ == nullptr) return false;
    hash_ = static_cast<uint32_t*>(os::HugePageAligned(hash_block_, sizeof(uint32_t) * kHashSize));
    std::memset(hash_, 0xFF, sizeof(uint32_t) * kHashSize);
    next_base_ = 0;
  }
  if (tree_ == nullptr) {
    // Tree links are always written before they are read, so the tree needs no clearing.
    tree_block_ = zlibFormat::Allocate(sizeof(uint32_t) * kTreeSize + kHugePage);
    if (tree_block_ == nullptr) return false;
    tree_ = static_cast<uint32_t*>(os::HugePageAligned(tree_block_, sizeof(uint32_t) * kTreeSize));
  }
  return true;
}

bool LzCompressor::SetBuffer(const uint8_t* src, unsigned n) {
  input_ = nullptr;
  length_ = matchable_ = position_ = searched_ = 0;
  if (!allocateTables()) return false;
  if (static_cast<uint64_t>(next_base_) + n > kEmpty) {
    std::memset(hash_, 0xFF, sizeof(uint32_t) * kHashSize);
    next_base_ = 0;
  }
  base_ = next_base_;
  next_base_ += n;
  input_ = src;
  length_ = n;
  matchable_ = n > 11 ? n - 11 : 0;
  return true;
}

int LzCompressor::FindMatches(LzMatch* candidates) {
  const unsigned pos = position_++;
  if (pos >= matchable_) return 0;
  // The literal tail of 8 bytes stays out of every match; pos < n - 11 leaves at least 4 bytes.
  const unsigned max_length = std::min(length_ - pos - kTailLiterals, kMaxMatch);
  const uint32_t p = base_ + pos;
  const uint32_t lowest = base_ + (pos < kWindow ? 0 : pos - kWindow + 1);
  const uint32_t span = p - lowest;  // a table position c is usable when c - lowest < span (unsigned)
  const uint8_t* current = input_ + pos;

  uint32_t* const head = &hash_[hash3(current)];
  uint32_t candidate = *head;
  *head = p;

  // This is the walk in its plain form; Compress runs the same steps through startWalk and stepWalk, and
  // the tests hold its blocks against a parse built on this function.
  // Attachment points, indexed by side: [0] where the next string smaller than p's is hung (link 0 of
  // p's slot at first), [1] where the next greater one is (link 1); with the common prefix already known
  // on each side.
  uint32_t* attach[2] = {&tree_[2 * (p & kSlotMask)], &tree_[2 * (p & kSlotMask) + 1]};
  unsigned known[2] = {0, 0};
  unsigned longest = 0;
  int count = 0;

  for (unsigned depth = 0; depth < kMaxTreeNodes && candidate - lowest < span; ++depth) {
    uint32_t* const links = &tree_[2 * (candidate & kSlotMask)];
    const uint8_t* const other = input_ + (candidate - base_);
    const unsigned length = commonLength(current, other, std::min(known[0], known[1]), max_length);
    if (length > longest && length >= kMinMatch) {
      longest = length;
      if (candidates != nullptr) {
        candidates[count] = {static_cast<int32_t>(length), static_cast<int32_t>(p - candidate)};
      }
      ++count;
      if (length == max_length) {
        // p replaces the candidate in the tree.
        *attach[0] = links[0];
        *attach[1] = links[1];
        return count;
      }
    }
    // p's string smaller: the candidate hangs on the greater side and the walk goes on through its link
    // 0 (smaller strings); else on the smaller side, walking on through link 1.
    const unsigned side = current[length] < other[length] ? 1u : 0u;
    *attach[side] = candidate;
    attach[side] = &links[1 - side];
    known[side] = length;
    candidate = links[1 - side];
  }
  *attach[0] = kEmpty;
  *attach[1] = kEmpty;
  return count;
}

// ---- the interleaved match finder of Compress ----
//
// Every position below the matchable length is entered into the finder once, in order, whether the
// parse searches there or skips it; so the finder's work does not depend on the parse and can run ahead
// of it. A walk reads and writes only the tree of its own hash bucket (its root is the hash head, and a
// position is only ever hung into its own bucket's tree) plus its own slot. So walks in different buckets
// are independent, and interleaving them turns a chain of cache misses into several chains in parallel.
// Two exceptions keep the result identical to one walk after another: a walk does not start while one
// of the same bucket is in flight, nor, past the first 2 MiB, while one is in flight in the bucket of the
// position whose slot the new walk takes over (an earlier walk may still visit that position).
struct LzCompressor::Walk {
  unsigned pos;
  uint32_t p, lowest, span, candidate;
  const uint8_t* current;
  uint32_t* attach[2];
  unsigned known[2];
  unsigned longest, max_length, depth;
  LzMatch best;
};

[[gnu::always_inline]] inline void LzCompressor::startWalk(unsigned pos, uint32_t bucket, Walk& w) {
  w.pos = pos;
  w.p = base_ + pos;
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

// One node of FindMatches' walk; true when the walk is over.
[[gnu::always_inline]] inline bool LzCompressor::stepWalk(Walk& w) {
  if (w.depth == kMaxTreeNodes || w.candidate - w.lowest >= w.span) {
    *w.attach[0] = kEmpty;
    *w.attach[1] = kEmpty;
    return true;
  }
  ++w.depth;
  uint32_t* const links = &tree_[2 * (w.candidate & kSlotMask)];
  const uint8_t* const other = input_ + (w.candidate - base_);
  const unsigned length = commonLength(w.current, other, std::min(w.known[0], w.known[1]), w.max_length);
  if (length > w.longest && length >= kMinMatch) {
    w.longest = length;
    // GetBestMatch takes the longest candidate that codes smaller than its length: the last such one.
    const LzMatch m{static_cast<int32_t>(length), static_cast<int32_t>(w.p - w.candidate)};
    if (codedSize(m) < m.length) w.best = m;
    if (length == w.max_length) {
      *w.attach[0] = links[0];
      *w.attach[1] = links[1];
      return true;
    }
  }
  // Selects rather than an indexed store: the side is unpredictable, and an index into the pair would
  // send every step through memory.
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

void LzCompressor::searchAhead(unsigned end) {
  Walk walks[kLanes];
  uint32_t lane_bucket[kLanes];  // bucket of the walk in each lane; kEmpty = free lane
  std::fill(lane_bucket, lane_bucket + kLanes, kEmpty);
  unsigned in_flight = 0;
  unsigned next = searched_;
  const unsigned search_end = std::min(end, matchable_);
  if (length_ <= kSequentialInput) {
    // A small input's tables stay in cache: one walk after another, held in registers, is faster.
    for (; next < search_end; ++next) {
      if (next + kPrefetchHead < matchable_) __builtin_prefetch(&hash_[hash3(input_ + next + kPrefetchHead)]);
      Walk w;
      startWalk(next, hash3(input_ + next), w);
      while (!stepWalk(w)) {
      }
      best_[next % kBatch] = w.best;
    }
  }
  while (next < search_end || in_flight > 0) {
    // Start walks in free lanes, in position order, until one must wait for a walk in flight.
    for (unsigned lane = 0; lane < kLanes && next < search_end; ++lane) {
      if (lane_bucket[lane] != kEmpty) continue;
      const uint32_t bucket = hash3(input_ + next);
      const uint32_t taken = next >= kWindow ? hash3(input_ + next - kWindow) : kEmpty - 1;
      bool blocked = false;
      for (unsigned other = 0; other < kLanes; ++other) {
        blocked |= lane_bucket[other] == bucket || lane_bucket[other] == taken;
      }
      if (blocked) break;
      if (next + kPrefetchHead < matchable_) __builtin_prefetch(&hash_[hash3(input_ + next + kPrefetchHead)]);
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
  for (; next < end; ++next) best_[next % kBatch] = {0, 0};
  searched_ = end;
}

LzMatch LzCompressor::bestAt(unsigned pos) {
  // Positions skipped by a match are entered too; a batch never spans more than the ring.
  while (pos >= searched_) searchAhead(std::min(searched_ + kBatch, std::max(length_, pos + 1)));
  return best_[pos % kBatch];
}

LzMatch LzCompressor::GetBestMatch(const LzMatch* candidates, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (EncodeMatch(candidates[i], nullptr) < candidates[i].length) return candidates[i];
  }
  return {0, 0};
}

int LzCompressor::EncodeMatch(const LzMatch& m, uint8_t* out) {
  if (m.length == 0) return 4;
  const uint32_t length = static_cast<uint32_t>(m.length);
  const uint32_t offset = static_cast<uint32_t>(m.offset);
  const detail::LzMatchForm& form = detail::LzMatchFormFor(length, offset);
  const uint32_t value = detail::LzMatchWord(form, length, offset);
  const int size = form.item_size;
  if (out != nullptr) {
    for (int i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return size;
}

int LzCompressor::Compress(const uint8_t* src, unsigned n, uint8_t* out, unsigned capacity,
                           unsigned* outSize) {
  const uint64_t bound = LzMaxCompressedSize(n);
  if (n == 0 || bound > 0xFFFFFFFFu || capacity < bound) return kLzCompressRefused;
  if (!SetBuffer(src, n)) return kLzCompressOutOfMemory;

  const unsigned header_size = LzHeaderSize(bound, false);
  // Output offsets; the stream is abandoned for a stored block before it could pass bound.
  size_t op = header_size;
  size_t control_at = op;
  op += kControlBytes;
  uint32_t control = kControlGuard;
  unsigned item = 0;

  LzMatch next{0, 0};
  ++position_;  // position 0 enters the finder; nothing lies behind it
  // The current input position is position_ - 1 before the search below and position_ - 2 after it.
  while (position_ - 1 < n) {
    if (op + kStepReserve > bound) {
      LzHeader header;
      header.stored = true;
      header.uncompressed_size = n;
      header.block_size = n + header_size;
      LzEncodeHeader(header, bound, false, out);
      std::memcpy(out + header_size, src, n);
      *outSize = n + header_size;
      return kLzCompressOk;
    }
    if (item == kItemsPerGroup) {
      writeU32le(control, out + control_at);
      control = kControlGuard;
      item = 0;
      control_at = op;
      op += kControlBytes;
    }
    LzMatch current = next;
    next = bestAt(position_++);
    // Lazy step: a literal now is better when the next position's match saves more per coded byte.
    if (current.length != 0
        && codedSize(current) * (next.length + 1) > (codedSize(next) + 1) * current.length) {
      current.length = 0;
    }
    if (current.length == 0) {
      out[op++] = src[position_ - 2];
    } else {
      control |= 1u << item;
      op += static_cast<size_t>(EncodeMatch(current, out + op));
      position_ += static_cast<unsigned>(current.length - 2);  // entered by the finder all the same
      next = bestAt(position_++);
    }
    ++item;
  }
  writeU32le(control, out + control_at);
  writeU32le(0, out + op);
  op += kEndMarkerBytes;

  LzHeader header;
  header.uncompressed_size = n;
  header.block_size = op;
  LzEncodeHeader(header, bound, false, out);
  *outSize = static_cast<unsigned>(op);
  return kLzCompressOk;
}

}  // namespace tarvi
