// Label writer: a growable byte buffer and a writer that lays binary blocks out in order, naming positions
// (labels) and leaving placeholder slots (fix-ups) that receive differences of labels once the block is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvi {

// realloc-shaped allocation used by ByteBuffer (a null block asks for a new one, as malloc). Returns null
// when the storage cannot be had; the old block is then left as it was.
using ByteBufferReallocate = void* (*)(void* block, std::size_t bytes);
// std::realloc.
void* ByteBufferDefaultReallocate(void* block, std::size_t bytes);

// A growable byte buffer: four pointers into one malloc block that the buffer owns and frees with free.
//
// start is null until the first growth. cursor is where the next write lands and equals dataEnd except
// while a label writer resolves fix-ups into earlier slots. The data size is dataEnd - start; every
// position labels and fix-ups hold is an offset from start, so they stay valid when growth moves the storage.
//
// Invariant: start <= cursor <= dataEnd < storageEnd once storage exists: at least one spare byte always
// remains after an append.
//
// Threads: one at a time.
struct ByteBuffer {
  // The step by which the storage grows (1 MiB).
  static constexpr std::size_t kGrowthStep = 0x100000;

  uint8_t* start = nullptr;
  uint8_t* cursor = nullptr;
  uint8_t* dataEnd = nullptr;
  uint8_t* storageEnd = nullptr;
  // Where the storage comes from; a test may refuse growth through it. Must pair with std::free.
  ByteBufferReallocate reallocate = &ByteBufferDefaultReallocate;

  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  std::size_t Size() const { return static_cast<std::size_t>(dataEnd - start); }
  std::size_t Capacity() const { return static_cast<std::size_t>(storageEnd - start); }
  std::size_t CursorOffset() const { return static_cast<std::size_t>(cursor - start); }
  const uint8_t* Data() const { return start; }

  // Gives an empty buffer its first storage of exactly bytes (from malloc through reallocate). False,
  // and nothing changed, when the buffer already has storage or the allocation fails.
  bool Reserve(std::size_t bytes);

  // Copies length bytes to cursor, advances cursor and raises dataEnd to it when it lies beyond. Before
  // copying, while cursor + length >= storageEnd the storage grows by exactly kGrowthStep (so the first
  // append to an empty buffer allocates 1 MiB and one spare byte always remains). data may be null only
  // when length is 0. False, with the buffer exactly as it was, when the storage cannot grow.
  bool Append(const void* data, std::size_t length);
  // Appends count zero bytes (the same growth rule).
  bool AppendZeros(std::size_t count);
  // Little-endian values, split into bytes whatever the host.
  bool AppendU8(uint8_t value) { return Append(&value, 1); }
  bool AppendU16(uint16_t value);
  bool AppendU32(uint32_t value);
  bool AppendF32(float value);

  // Cuts the data back to size bytes (cursor and dataEnd both), keeping the storage; a size beyond the
  // data changes nothing. Used to drop a block that could not be finished.
  void Truncate(std::size_t size);
  // Frees the storage and empties the buffer.
  void Release();

 private:
  // Grows the storage for length more bytes at cursor (the rule of Append); false when it cannot.
  bool makeRoom(std::size_t length);
  // Moves cursor past length written bytes, raising dataEnd.
  void advance(std::size_t length);
};

// Kinds of LabelFixup.
inline constexpr uint32_t kLabelFixup16 = 0;  // a 16-bit slot
inline constexpr uint32_t kLabelFixup32 = 1;  // a 32-bit slot

// A placeholder slot that receives target's position minus base's (or minus the slot's own position).
struct LabelFixup {
  uint32_t kind = kLabelFixup32;  // kLabelFixup16 or kLabelFixup32
  std::string target;             // label whose position is written
  std::string base;               // label whose position is subtracted; empty = the slot's own position
  int32_t slot = 0;               // position of the slot
  int32_t basePosition = 0;       // -1 when base names a label, otherwise equal to slot
};

class LabelWriter;

// Writes a block's custom data: receives the block's label writer (positioned where the data goes) and the
// user value given to the block writer. It appends through the writer and may define labels and add fix-ups
// of its own, which the block writer resolves with its own. A failed append marks the writer failed.
using CustomDataWriter = void (*)(LabelWriter* writer, int user);

// Lays a block out in a ByteBuffer: appends values, names positions (labels, offsets from the buffer's
// start, so a block may begin anywhere in the buffer) and adds fix-ups that ResolveFixups fills in.
// A fix-up may name a label defined later; one whose target or named base is never defined keeps 0.
//
// Failure: a storage growth, label or fix-up that cannot be allocated, or a position past 2^31 - 1, marks
// the writer failed (ok() false) from then on; the call that failed returns false (DefineLabel -1) and
// leaves the buffer at its previous size. The caller decides what to do with a partly written block.
//
// Ownership: a writer made over a caller's buffer borrows it (ownsBuffer false); one made without a buffer
// owns a new one, which Finish and the destructor free. Threads: one at a time.
class LabelWriter {
 public:
  // Borrows buffer (not null), which must outlive the writer.
  explicit LabelWriter(ByteBuffer* buffer);
  // Owns a new, empty buffer.
  LabelWriter();
  // Frees the buffer when the writer owns it; does not resolve fix-ups.
  ~LabelWriter();
  LabelWriter(const LabelWriter&) = delete;
  LabelWriter& operator=(const LabelWriter&) = delete;

  // False once any operation has failed.
  bool ok() const { return !failed_; }
  // Marks the writer failed (for a custom-data writer that cannot produce its data).
  void MarkFailed() { failed_ = true; }

  // Appends through the buffer, marking the writer failed when the storage cannot grow.
  bool Append(const void* data, std::size_t length);
  bool AppendZeros(std::size_t count);
  bool AppendU8(uint8_t value);
  bool AppendU16(uint16_t value);
  bool AppendU32(uint32_t value);
  bool AppendF32(float value);

  // Stores under name (a redefinition replaces) the data size rounded up to alignment (a power of two; 1
  // gives the size itself) and returns it. Writes nothing: the label may lie beyond the data until a later
  // Align. -1 when the label cannot be stored.
  int32_t DefineLabel(const std::string& name, int32_t alignment);
  // Appends zero bytes until the data size is a multiple of alignment (a power of two).
  bool Align(int32_t alignment);
  // Adds a fix-up whose slot is the current data size (basePosition = slot for an empty base, -1 for a
  // named one). Writes nothing: the caller writes the placeholder.
  bool AddFixup(uint32_t kind, const std::string& target, const std::string& base);
  // AddFixup of kind 16 or 32 bits followed by a zero placeholder of that width.
  bool WriteLabelDifference16(const std::string& target, const std::string& base);
  bool WriteLabelDifference32(const std::string& target, const std::string& base);

  // Writes every fix-up added since the previous call, in the order they were added: target minus base (or
  // minus the slot for an empty base), its low 16 bits in a 16-bit slot (wrapping) or all 32 bits in two's
  // complement. A fix-up whose target or named base is undefined is skipped (its slot keeps 0). The list
  // is cleared and cursor returns to the end of the data. Returns the number of 16-bit slots whose
  // difference lay outside 0..65535 and so was cut: a block writer treats any as a failure.
  int ResolveFixups();
  // ResolveFixups, then, when the writer owns its buffer, frees it (buffer becomes null). Returns what
  // ResolveFixups returned.
  int Finish();

  ByteBuffer* buffer = nullptr;
  std::vector<LabelFixup> fixups;
  std::map<std::string, int32_t> labels;
  bool ownsBuffer = false;

 private:
  // The data size as a position, or -1 (writer failed) when it does not fit 31 bits.
  int32_t position();

  std::unique_ptr<ByteBuffer> owned_;
  bool failed_ = false;
};

}  // namespace tarvi
