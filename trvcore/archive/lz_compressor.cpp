// LZ block compressor: hash-headed binary search trees of window positions (one insertion and search per
// input position, at most 128 nodes deep) and greedy parsing with one step of lazy evaluation.
#include "trvcore/archive/lz_compressor.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/os/huge_pages.h"
#include "platform/os/interrupt_check.h"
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
  return static_cast<int>(
      detail::LzMatchItemSize(static_cast<uint32_t>(m.length), static_cast<uint32_t>(m.offset)));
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
  for (unsigned q = 0; q < kHashAhead && q < matchable_; ++q) buckets_[q] = hash3(src + q);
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

  // This is the walk in its plain form; Compress runs the same steps through walkAt, and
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

// ---- the match finder of Compress ----
//
// Compress asks for the best match at increasing positions (bestAt) and enters the positions in between,
// those that a match covers, without their candidates. One walk at a time at every input size: walks of
// different buckets run side by side (to overlap their cache misses) spent more on their bookkeeping than
// they saved, 1.8x to 2.9x slower on inputs of 2 to 16 MB.

// FindMatches' walk at pos in one loop, its state in registers: the same nodes visited and the same links
// written. With kBest, returns GetBestMatch of the candidates FindMatches would list; else {0, 0}.
//
// The walk is a chain of dependent loads (a node's links name the next node), so its cost is the latency of
// each step: the attachment points are pointers, the side of each step is taken with conditional moves,
// and both children of a node are prefetched as soon as its links are read, so the next node's links are
// on their way while this node's string is still being compared. The longest match and the candidates'
// coding are only looked at when a candidate is longer than every one before it.
template <bool kBest>
LzMatch LzCompressor::walkAt(unsigned pos, uint32_t bucket) {
  // In locals: the walk stores into the tree, and the compiler cannot tell those stores from the members.
  const uint32_t base = base_;
  uint32_t* const tree = tree_;
  const uint32_t p = base + pos;
  const uint32_t lowest = base + (pos < kWindow ? 0 : pos - kWindow + 1);
  const uint8_t* const current = input_ + pos;
  // The string of table position c starts at strings + c.
  const uintptr_t strings = reinterpret_cast<uintptr_t>(input_) - base;
  const unsigned max_length = std::min(length_ - pos - kTailLiterals, kMaxMatch);
  uint32_t* const head = &hash_[bucket];
  uint32_t candidate = *head;
  *head = p;
  uint32_t* attach_s = &tree[2 * (p & kSlotMask)];  // where the next smaller string is hung
  uint32_t* attach_g = attach_s + 1;                // where the next greater one is
  uint32_t known_s = 0, known_g = 0;
  unsigned longest = kMinMatch - 1;
  LzMatch best{0, 0};
  // Every position the walk can meet lies below p or is kEmpty (a node's links only ever name positions
  // entered before it), so one compare tells a usable candidate: kEmpty + 1 wraps to 0.
  for (unsigned depth = kMaxTreeNodes; depth != 0 && candidate + 1 > lowest; --depth) {
    uint32_t* const links = &tree[2 * (candidate & kSlotMask)];
    const uint32_t link_s = links[0], link_g = links[1];
    __builtin_prefetch(&tree[2 * (link_s & kSlotMask)]);
    __builtin_prefetch(&tree[2 * (link_g & kSlotMask)]);
    const uint8_t* const other = reinterpret_cast<const uint8_t*>(strings + candidate);
    unsigned length = std::min(known_s, known_g);
    // The common prefix from the known length on, a word at a time (8 readable bytes at every offset
    // below max_length: pos + max_length <= n - 8).
    uint64_t word_current = load64Unchecked(current + length);
    uint64_t word_other = load64Unchecked(other + length);
    while (word_current == word_other) {
      length += 8;
      if (length >= max_length) goto whole;
      word_current = load64Unchecked(current + length);
      word_other = load64Unchecked(other + length);
    }
    length += static_cast<unsigned>(std::countr_zero(word_current ^ word_other)) / 8;
    if (length >= max_length) [[unlikely]]
      goto whole;
    if (kBest && length > longest) [[unlikely]] {
      longest = length;
      if (detail::LzMatchSavesBytes(length, p - candidate)) {
        best = {static_cast<int32_t>(length), static_cast<int32_t>(p - candidate)};
      }
    }
    {
      // The byte-swapped words compare as the strings do at their first difference; the candidate's string
      // greater: it hangs on the greater side and the walk goes on through its link 0, else on the smaller
      // side and through its link 1. The side is unpredictable: conditional moves rather than a branch.
      const uint64_t key_current = __builtin_bswap64(word_current), key_other = __builtin_bswap64(word_other);
      uint32_t* hang;
      uint32_t next = link_g;
#if defined(__x86_64__)
      // The hanging point and link 1's address are made inside the block: given as operands, the compiler
      // kept both attachment points in copies and swapped them back each step.
      uint32_t* link1;
      asm("mov %[attach_s], %[hang]\n\t"
          "lea 4(%[link0]), %[link1]\n\t"
          "cmp %[other], %[current]\n\t"
          "cmovb %[attach_g], %[hang]\n\t"
          "cmovb %[link0], %[attach_g]\n\t"
          "cmovae %[link1], %[attach_s]\n\t"
          "cmovb %[length], %[known_g]\n\t"
          "cmovae %[length], %[known_s]\n\t"
          "cmovb %[link_s], %[next]"
          : [hang] "=&r"(hang), [link1] "=&r"(link1), [attach_g] "+r"(attach_g), [attach_s] "+r"(attach_s),
            [known_g] "+r"(known_g), [known_s] "+r"(known_s), [next] "+r"(next)
          : [current] "r"(key_current), [other] "r"(key_other), [link0] "r"(links), [length] "r"(length),
            [link_s] "r"(link_s)
          : "cc");
#else
      const bool candidate_greater = key_current < key_other;
      hang = candidate_greater ? attach_g : attach_s;
      attach_g = candidate_greater ? links : attach_g;
      attach_s = candidate_greater ? attach_s : links + 1;
      known_g = candidate_greater ? length : known_g;
      known_s = candidate_greater ? known_s : length;
      next = candidate_greater ? link_s : link_g;
#endif
      *hang = candidate;
      candidate = next;
    }
    continue;
  whole:
    // A candidate as long as the longest possible match: p replaces it in the tree. It is longer than
    // every candidate before it (those would have ended the walk), so it is GetBestMatch's pick when it
    // codes smaller than its length.
    if (kBest && detail::LzMatchSavesBytes(max_length, p - candidate)) {
      best = {static_cast<int32_t>(max_length), static_cast<int32_t>(p - candidate)};
    }
    *attach_s = link_s;
    *attach_g = link_g;
    return best;
  }
  *attach_s = kEmpty;
  *attach_g = kEmpty;
  return best;
}

LzMatch LzCompressor::bestAt(unsigned pos) {
  // The positions in between are entered without their candidates.
  for (; searched_ <= pos && searched_ < matchable_; ++searched_) {
    // The bucket's slot in the ring goes to the position kHashAhead on, whose head is prefetched.
    const uint32_t bucket = buckets_[searched_ % kHashAhead];
    const unsigned ahead = searched_ + kHashAhead;
    if (ahead < matchable_) {
      buckets_[ahead % kHashAhead] = hash3(input_ + ahead);
      __builtin_prefetch(&hash_[buckets_[ahead % kHashAhead]]);
    }
    if (searched_ < pos) {
      walkAt<false>(searched_, bucket);
    } else {
      ++searched_;
      return walkAt<true>(pos, bucket);
    }
  }
  searched_ = std::max(searched_, pos + 1);
  return {0, 0};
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
  // The position from which on the next question whether to stop is asked.
  uint64_t stop_check_at = kStopCheckBytes;
  // The current input position is position_ - 1 before the search below and position_ - 2 after it.
  while (position_ - 1 < n) {
    if (position_ >= stop_check_at) {
      if (os::StopRequested()) return kLzCompressInterrupted;
      stop_check_at = uint64_t{position_} + kStopCheckBytes;
    }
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
