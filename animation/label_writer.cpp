// Label writer: the growable byte buffer, labels and fix-ups resolved once a block is written.
#include "animation/label_writer.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace tarvi {

// Reserve and makeRoom allocate through the buffer's reallocate hook; with this default a null
// block makes realloc act as a fresh allocation.
void* ByteBufferDefaultReallocate(void* block, std::size_t bytes) {
  return std::realloc(block, bytes);
}

// ---- ByteBuffer ----

ByteBuffer::~ByteBuffer() {
  Release();
}

// Only a buffer with no storage yet takes a reservation, and only a nonzero one; otherwise false
// and nothing changes. All three data pointers start at the block, so size is 0 and capacity is
// `bytes`.
bool ByteBuffer::Reserve(std::size_t bytes) {
  if (start != nullptr || bytes == 0) return false;
  auto* block = static_cast<uint8_t*>(reallocate(nullptr, bytes));
  if (block == nullptr) return false;
  start = block;
  cursor = block;
  dataEnd = block;
  storageEnd = block + bytes;
  return true;
}

// Grows storage so `length` bytes fit from the cursor. Growth is in whole kGrowthStep steps: with
// capacity 100, needed 350 and a step of 100, capacity becomes 100 + 200 + 100 = 400.
bool ByteBuffer::makeRoom(std::size_t length) {
  // Offsets, not pointers: realloc may move the storage, and an empty buffer has none.
  const std::size_t at = CursorOffset();
  const std::size_t size = Size();
  std::size_t capacity = Capacity();
  // Rejects lengths whose end plus one step would wrap std::size_t, so the sums below cannot
  // overflow.
  if (length > std::numeric_limits<std::size_t>::max() - at - kGrowthStep) return false;
  const std::size_t needed = at + length;
  // Needed equal to capacity still grows, keeping the end strictly inside the storage.
  if (needed < capacity) return true;
  // Whole steps until the end lies strictly inside the storage, in one reallocation.
  capacity += (needed - capacity) / kGrowthStep * kGrowthStep + kGrowthStep;
  auto* block = static_cast<uint8_t*>(reallocate(start, capacity));
  if (block == nullptr) return false;  // the old storage stays as it was
  start = block;
  cursor = block + at;
  dataEnd = block + size;
  storageEnd = block + capacity;
  return true;
}

// dataEnd only moves forward, so writing from a cursor inside the data overwrites bytes without
// shrinking the size.
void ByteBuffer::advance(std::size_t length) {
  cursor += length;
  if (cursor > dataEnd) dataEnd = cursor;
}

bool ByteBuffer::Append(const void* data, std::size_t length) {
  if (!makeRoom(length)) return false;
  // Skipping the copy for zero length keeps a possibly null `data` away from memcpy.
  if (length > 0) std::memcpy(cursor, data, length);
  advance(length);
  return true;
}

bool ByteBuffer::AppendZeros(std::size_t count) {
  if (!makeRoom(count)) return false;
  if (count > 0) std::memset(cursor, 0, count);
  advance(count);
  return true;
}

// Bytes go low first whatever the host's byte order.
bool ByteBuffer::AppendU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return Append(bytes, sizeof(bytes));
}

bool ByteBuffer::AppendU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return Append(bytes, sizeof(bytes));
}

bool ByteBuffer::AppendF32(float value) {
  return AppendU32(std::bit_cast<uint32_t>(value));
}

// Only shrinks; the storage and capacity stay, and the cursor moves to the new end.
void ByteBuffer::Truncate(std::size_t size) {
  if (size >= Size()) return;
  dataEnd = start + size;
  cursor = dataEnd;
}

void ByteBuffer::Release() {
  std::free(start);
  // Nulling every pointer makes a second Release free null, which does nothing.
  start = cursor = dataEnd = storageEnd = nullptr;
}

// ---- LabelWriter ----

LabelWriter::LabelWriter(ByteBuffer* borrowed) : buffer(borrowed) {}

// A failed allocation leaves `buffer` null with failed_ set, so every later write fails and
// position returns -1.
LabelWriter::LabelWriter() : buffer(nullptr), ownsBuffer(true) {
  try {
    owned_ = std::make_unique<ByteBuffer>();
    buffer = owned_.get();
  } catch (const std::bad_alloc&) {
    failed_ = true;
  }
}

LabelWriter::~LabelWriter() = default;  // owned_ frees an owned buffer and its storage

// Offsets are int32; a size beyond that range is reported as -1 and marks the writer failed.
int32_t LabelWriter::position() {
  if (buffer == nullptr || buffer->Size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
    failed_ = true;
    return -1;
  }
  return static_cast<int32_t>(buffer->Size());
}

// failed_ is set on any failure and nothing here clears it.
bool LabelWriter::Append(const void* data, std::size_t length) {
  if (buffer != nullptr && buffer->Append(data, length)) return true;
  failed_ = true;
  return false;
}

bool LabelWriter::AppendZeros(std::size_t count) {
  if (buffer != nullptr && buffer->AppendZeros(count)) return true;
  failed_ = true;
  return false;
}

bool LabelWriter::AppendU8(uint8_t value) {
  return Append(&value, 1);
}

bool LabelWriter::AppendU16(uint16_t value) {
  if (buffer != nullptr && buffer->AppendU16(value)) return true;
  failed_ = true;
  return false;
}

bool LabelWriter::AppendU32(uint32_t value) {
  if (buffer != nullptr && buffer->AppendU32(value)) return true;
  failed_ = true;
  return false;
}

bool LabelWriter::AppendF32(float value) {
  return AppendU32(std::bit_cast<uint32_t>(value));
}

// Rounds the current size up with a mask, which assumes a power-of-two alignment: size 13,
// alignment 8 gives 16. No padding is written; Align does that. A repeated name takes the new
// offset.
int32_t LabelWriter::DefineLabel(const std::string& name, int32_t alignment) {
  const int32_t size = position();
  if (size < 0 || alignment <= 0) {
    failed_ = true;
    return -1;
  }
  const int64_t aligned = (int64_t{size} + alignment - 1) & -int64_t{alignment};
  if (aligned > std::numeric_limits<int32_t>::max()) {
    failed_ = true;
    return -1;
  }
  try {
    labels.insert_or_assign(name, static_cast<int32_t>(aligned));
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return -1;
  }
  return static_cast<int32_t>(aligned);
}

bool LabelWriter::Align(int32_t alignment) {
  const int32_t size = position();
  if (size < 0 || alignment <= 0) {
    failed_ = true;
    return false;
  }
  // Size 13 with alignment 4 gives 16, so three zero bytes are appended.
  const int64_t aligned = (int64_t{size} + alignment - 1) & -int64_t{alignment};
  return AppendZeros(static_cast<std::size_t>(aligned - size));
}

bool LabelWriter::AddFixup(uint32_t kind, const std::string& target, const std::string& base) {
  const int32_t slot = position();
  if (slot < 0) return false;
  try {
    // An empty base makes the slot self-relative (base is the slot's own position); otherwise -1
    // marks a base to look up by name at resolve time.
    fixups.push_back(LabelFixup{kind, target, base, slot, base.empty() ? slot : -1});
  } catch (const std::bad_alloc&) {
    failed_ = true;
    return false;
  }
  return true;
}

// Records the fixup, then writes a zero placeholder. If that write fails, the fixup is dropped and
// the data cut back to its earlier size, so no partial slot remains.
bool LabelWriter::WriteLabelDifference16(const std::string& target, const std::string& base) {
  const std::size_t size = buffer != nullptr ? buffer->Size() : 0;
  if (!AddFixup(kLabelFixup16, target, base)) return false;
  if (AppendU16(0)) return true;
  fixups.pop_back();  // no slot was written for it
  buffer->Truncate(size);
  return false;
}

bool LabelWriter::WriteLabelDifference32(const std::string& target, const std::string& base) {
  const std::size_t size = buffer != nullptr ? buffer->Size() : 0;
  if (!AddFixup(kLabelFixup32, target, base)) return false;
  if (AppendU32(0)) return true;
  fixups.pop_back();
  buffer->Truncate(size);
  return false;
}

// Writes target minus base into each slot whose target label exists. Fixups with an unknown
// target, an undefined named base, an unknown kind or a slot past the data are skipped. Returns
// how many 16-bit differences fell outside 0 to 65535: target 64 with a self-relative slot at 10
// stores 54; a difference of -2 stores FE FF and counts once.
int LabelWriter::ResolveFixups() {
  int cut = 0;
  if (buffer == nullptr) {
    fixups.clear();
    return 0;
  }
  const std::size_t size = buffer->Size();
  for (const LabelFixup& f : fixups) {
    const auto target = labels.find(f.target);
    if (target == labels.end()) continue;
    int64_t base = f.basePosition;
    if (base != 0) {
      // An empty base is never a label, so a self-relative slot keeps its own position.
      const auto named = labels.find(f.base);
      if (named != labels.end()) base = named->second;
    }
    if (base < 0) continue;
    const int64_t difference = int64_t{target->second} - base;
    const std::size_t width = f.kind == kLabelFixup16 ? 2 : f.kind == kLabelFixup32 ? 4 : 0;
    // A slot beyond the data (cut away by Truncate) has nothing left to receive the value.
    if (width == 0 || f.slot < 0 || static_cast<std::size_t>(f.slot) + width > size) continue;
    if (width == 2 && (difference < 0 || difference > 0xFFFF)) ++cut;
    // Two's complement, low bytes first; a 16-bit slot keeps the low 16 bits.
    const auto value = static_cast<uint32_t>(difference);
    uint8_t* slot = buffer->start + f.slot;
    for (std::size_t i = 0; i < width; ++i) slot[i] = static_cast<uint8_t>(value >> (8 * i));
  }
  fixups.clear();
  // Leaves the cursor at the data end so further appends follow the existing bytes.
  buffer->cursor = buffer->start + size;
  return cut;
}

// For an owned buffer the bytes are freed here, so they must be read before Finish; a borrowed
// buffer keeps its data.
int LabelWriter::Finish() {
  const int cut = ResolveFixups();
  if (ownsBuffer && buffer != nullptr) {
    owned_.reset();
    buffer = nullptr;
  }
  return cut;
}

}  // namespace tarvi
