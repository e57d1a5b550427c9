// Bit-stream writer: values of 0 to 57 bits packed most significant bit first into whole bytes, the form
// quantised channel values and flag streams take inside animation blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvi {

class LabelWriter;

// Bit order: the first bit written is bit 7 of the first byte, and of a value written with n bits its bit
// n - 1 comes first. A stream of n bits therefore occupies ceil(n / 8) bytes once flushed.
//
// The writer owns its storage: 256 bytes at construction, doubled whenever a byte would not fit. The
// pending bits (0 to 7 between calls) sit in the most significant bits of a 64-bit accumulator, the rest of
// which is zero. Not copyable; one thread at a time.
class BitStreamWriter {
 public:
  static constexpr std::size_t kInitialCapacity = 256;  // bytes
  static constexpr unsigned kMaxBitCount = 57;          // pending (<= 7) + 57 never exceeds 64

  // Obtains `bytes` bytes of storage, or null when none can be had. The default is array new (nothrow).
  using StorageAllocator = std::unique_ptr<std::byte[]> (*)(std::size_t bytes);

  // Allocates the first 256 bytes through `allocate` (null = the default). When they cannot be had the
  // writer starts with no storage and obtains it on the first byte it emits.
  explicit BitStreamWriter(StorageAllocator allocate = nullptr);
  BitStreamWriter(const BitStreamWriter&) = delete;
  BitStreamWriter& operator=(const BitStreamWriter&) = delete;

  // Appends the low `bitCount` bits of value (bits above them are ignored). bitCount 0 changes nothing.
  // Returns false, with the stream exactly as before, when bitCount exceeds 57 or when larger storage is
  // needed and cannot be obtained.
  bool Write(uint64_t value, unsigned bitCount);

  // Emits the pending bits, when there are any, as one more byte padded with zeros below them. The pending
  // bits stay counted, so Flush is the last operation on a stream: a second Flush would emit them again.
  // Returns false, the stream unchanged, when that byte needs storage that cannot be obtained.
  bool Flush();

  // The whole bytes emitted so far (the pending bits are not among them until Flush).
  std::span<const std::byte> Bytes() const { return {storage_.get(), size_}; }
  std::size_t capacity() const { return capacity_; }     // bytes of storage held
  unsigned pendingBits() const { return pendingBits_; }  // 0..7 between calls

 private:
  // Makes room for `extra` more bytes, doubling the storage as often as needed.
  bool Reserve(std::size_t extra);

  StorageAllocator allocate_;
  std::unique_ptr<std::byte[]> storage_;
  std::size_t capacity_ = 0;  // bytes in storage_
  std::size_t size_ = 0;      // bytes emitted: the cursor, as an offset from the storage's start
  unsigned pendingBits_ = 0;
  uint64_t accumulator_ = 0;  // pending bits in bits 63 down to 64 - pendingBits_, zeros below
};

// Flushes `bits` and appends its bytes to the writer's buffer: a stream of n bits becomes ceil(n / 8)
// bytes. This ends the stream (see Flush). False when the flush or the append fails (the writer then
// reports failed).
bool AppendBitStream(LabelWriter* writer, BitStreamWriter& bits);

}  // namespace tarvi
