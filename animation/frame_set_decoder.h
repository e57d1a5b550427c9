// Frame-set decoding: one sampled pose of an animation block written into a pose slot. Constant channels
// are written as stored; animated channels are interpolated between the keys around the requested frame of
// one frame set, read from the copies the evaluator made of the block's header and of that set (followed by
// the next set's initial values). Two encodings: smallest-three rotations with raw floats (header word 72
// zero) and every kind bit-packed. Also the checks a block and a skeleton blob pass once before any
// evaluation reads them. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/math_types.h"

namespace tarvi {

// Writes the sample at local frame f (0 <= f <= n) plus fraction x (0..1) of the frame set `frameSet`
// (frameSetSize bytes: the set and the next set's initial data; reads stop there, zero bits beyond) with n
// intra frames, of the block whose header copy is `header`, into joints (holding the base pose) and, when
// not null, channels (holding 0.0). The block must have passed CheckAnimationBlock. Header reads stay
// within the header size the copy names; n is taken as at most 128, f as at most n, x within 0..1 (NaN as
// 0); with n = 0 no key bits are read. A block with fewer than two frame sets writes its constants only.
void DecompressFrameSet(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                        std::size_t frameSetSize, uint32_t n, uint32_t f, float x);

// The same sample, with a plan area of the caller's: planAreaSize bytes at planArea, 16-byte aligned (a
// PoseStack's block buffer while the evaluator reads blocks in place). Whatever else writes the area
// between calls clears it with ClearPlanArea first (and writes no tag back; no copy of a block that passed
// CheckAnimationBlock can). What a bit-packed header gives (each animated channel's key reading, each four
// channels' plan vectors, the constant channels' values) is kept there behind a full copy of the header's
// bytes, the key, with a tag written last: a call whose header is not the key makes it the key and decodes
// without plans, the next call with the key's bytes works the plans out, the calls after it use them; any
// other header (a block changed in place or another block at the same address) takes the area over. The
// results are those of the call without an area, bit for bit. An area that is null, not aligned or smaller
// than PlanAreaBytes(header) is neither read nor written; neither is one for the default encoding, nor in
// builds without the vector path. Nothing is kept anywhere else and nothing is allocated.
void DecompressFrameSet(Joint* joints, float* channels, const uint8_t* header, const uint8_t* frameSet,
                        std::size_t frameSetSize, uint32_t n, uint32_t f, float x, uint8_t* planArea,
                        std::size_t planAreaSize);

// The bytes a plan area needs for the header `header` (the key, plans and values); 0 when nothing would
// be kept for it.
std::size_t PlanAreaBytes(const uint8_t* header);

// Marks whatever a plan area holds as not kept (its first kPlanAreaTagBytes bytes, the tag, set to zero), so
// that bytes written over it afterwards never pass for plans: a later call works them out anew.
inline constexpr std::size_t kPlanAreaTagBytes = 8;
void ClearPlanArea(uint8_t* planArea);

// Packed-value readers over a bit stream of `size` bytes (bits past the end read as zero). Bit address a is
// bit 7 - (a mod 8) of byte a / 8.
float DecodePackedFloat(const uint8_t* bits, std::size_t size, uint64_t address, uint32_t packing,
                        uint32_t* width);
void DecodePackedVector3(Vec<3>* out, const uint8_t* bits, std::size_t size, uint64_t address,
                         uint32_t packing);
void DecodePackedQuat(Quat* out, const uint8_t* bits, std::size_t size, uint64_t address, uint32_t packing);

// The k most significant bits (k = 0..128) of a 128-bit value set, as four 32-bit words, most significant
// word first.
void MakeFrameMask(uint32_t out[4], uint32_t k);
uint32_t CountBits128(const uint32_t words[4]);
// Leading zero bits of a 32-bit word (32 for 0).
uint32_t CountLeadingZeros(uint32_t word);

// The keys around local frame f + x of one animated channel. The channel's run of key bits starts at bit
// `bitOffset` of `bits` (`size` bytes, zero bits beyond); setMask = MakeFrameMask(n), frameMask =
// MakeFrameMask(f). Cursors and keySize share one unit (bytes or bits): *previous is the last key at or
// before frame f (the initial value when none), *next the first after it (the next set's initial value
// when none); *keyCount (when not null) the channel's keys in the run. Returns the fraction of the way
// from the previous key to the next. With an empty set mask (n = 0) no bits are read.
float FindKeyInterval(uint64_t* previous, uint64_t* next, uint32_t f, float x, const uint32_t setMask[4],
                      const uint32_t frameMask[4], uint64_t keySize, const uint8_t* bits, std::size_t size,
                      uint64_t bitOffset, uint64_t initialCursor, uint64_t intraCursor,
                      uint64_t nextInitialCursor, uint32_t* keyCount);

// Whether `block` (its whole size) is safe to evaluate against `blob` (a checked skeleton blob): offsets
// and sizes inside the block, joint count equal to the blob's, table indices below the joint or user-channel
// count, sets contiguous with at most 128 intra frames, each set's sizes, key bits and keys inside its
// transfer, packing fields of at most 32 bits per component and 10 exponent bits, header + worst-case
// placement + largest transfer within bufferSize. False with the reason in *error.
bool CheckAnimationBlock(std::span<const uint8_t> block, std::span<const uint8_t> blob,
                         std::size_t bufferSize, std::string* error);

// Whether a skeleton blob is safe to use: sections inside the blob, joint and parent indices below J,
// parents in earlier hierarchy entries or the root, every joint placed once, ParentIndices words valid.
// False with the reason in *error.
bool CheckSkeletonBlob(std::span<const uint8_t> blob, std::string* error);

}  // namespace tarvi
