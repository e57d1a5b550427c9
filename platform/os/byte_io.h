// Bounds-checked little-endian byte reading (ByteCursor) and writing (ByteWriter) of stored records:
// every reader and writer of file or block bytes goes through these two.
//
// Values are assembled from bytes and split into bytes, least significant first, never reinterpreted in
// place, so the stored bytes are the same on every host and no access is misaligned.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace tarvi {

// Reads little-endian values from the front of a byte span. Fails once, stays failed: the first read
// (or Skip/Sub) that would pass the end reads nothing, records the offset at which it was asked, and
// from then on every read fails too and returns zero (Sub an empty span); offset() stays where the
// failure happened. A cursor borrows its bytes.
class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return !failed_; }
  bool failed() const { return failed_; }
  // Offset of the read that failed; meaningful only when failed().
  std::size_t failure_offset() const { return failure_offset_; }
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }
  std::size_t size() const { return bytes_.size(); }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

  std::uint8_t U8() { return static_cast<std::uint8_t>(readLe(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(readLe(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(readLe(4)); }
  std::uint64_t U64() { return readLe(8); }
  std::int16_t I16() { return static_cast<std::int16_t>(U16()); }
  float F32() { return std::bit_cast<float>(U32()); }
  // A little-endian unsigned value of width bytes (1 to 8).
  std::uint64_t Uint(unsigned width) { return readLe(width); }

  // Steps over n bytes; false (and failed) when fewer remain.
  bool Skip(std::size_t n) { return take(n) != nullptr; }
  // The next n bytes, stepped over; an empty span (and failed) when fewer remain.
  std::span<const std::uint8_t> Sub(std::size_t n) {
    const std::uint8_t* p = take(n);
    return p != nullptr ? std::span<const std::uint8_t>(p, n) : std::span<const std::uint8_t>();
  }
  // Copies the next n bytes to out; on failure writes zeros there.
  bool Bytes(void* out, std::size_t n) {
    const std::uint8_t* p = take(n);
    if (p == nullptr) {
      if (n > 0) std::memset(out, 0, n);
      return false;
    }
    if (n > 0) std::memcpy(out, p, n);
    return true;
  }

 private:
  // The next n bytes and steps over them, or null after marking the cursor failed.
  const std::uint8_t* take(std::size_t n) {
    if (failed_ || n > bytes_.size() - offset_) {
      if (!failed_) {
        failed_ = true;
        failure_offset_ = offset_;
      }
      return nullptr;
    }
    const std::uint8_t* p = bytes_.data() + offset_;
    offset_ += n;
    return p;
  }
  std::uint64_t readLe(unsigned width) {
    const std::uint8_t* p = take(width);
    if (p == nullptr) return 0;
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return value;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;  // invariant: offset_ <= bytes_.size()
  std::size_t failure_offset_ = 0;
  bool failed_ = false;
};

// Appends little-endian values to a byte vector: its own, or one it borrows (then the bytes already in it
// stay and offsets count from the vector's start). Patch* rewrite a value written earlier and refuse
// (returning false, writing nothing) a patch that would pass the end.
class ByteWriter {
 public:
  ByteWriter() : out_(&own_) {}
  explicit ByteWriter(std::vector<std::uint8_t>* borrowed) : out_(borrowed) {}
  ByteWriter(const ByteWriter&) = delete;
  ByteWriter& operator=(const ByteWriter&) = delete;

  std::size_t size() const { return out_->size(); }
  const std::vector<std::uint8_t>& bytes() const { return *out_; }
  // The owned vector, moved out (empty for a borrowing writer).
  std::vector<std::uint8_t> Take() { return std::move(own_); }

  void U8(std::uint8_t v) { out_->push_back(v); }
  void U16(std::uint16_t v) { writeLe(v, 2); }
  void U32(std::uint32_t v) { writeLe(v, 4); }
  void U64(std::uint64_t v) { writeLe(v, 8); }
  void F32(float v) { writeLe(std::bit_cast<std::uint32_t>(v), 4); }
  // The low width bytes (1 to 8) of v, least significant first.
  void Uint(std::uint64_t v, unsigned width) { writeLe(v, width); }
  void Bytes(std::span<const std::uint8_t> bytes) { out_->insert(out_->end(), bytes.begin(), bytes.end()); }
  void Zeros(std::size_t n) { out_->resize(out_->size() + n, 0); }
  // Zero bytes up to the next multiple of n (n > 0) of size().
  void AlignTo(std::size_t n) { Zeros((n - out_->size() % n) % n); }

  bool PatchU8(std::size_t at, std::uint8_t v) { return patchLe(at, v, 1); }
  bool PatchU16(std::size_t at, std::uint16_t v) { return patchLe(at, v, 2); }
  bool PatchU32(std::size_t at, std::uint32_t v) { return patchLe(at, v, 4); }
  bool PatchU64(std::size_t at, std::uint64_t v) { return patchLe(at, v, 8); }

 private:
  void writeLe(std::uint64_t v, unsigned width) {
    for (unsigned i = 0; i < width; ++i) out_->push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  bool patchLe(std::size_t at, std::uint64_t v, unsigned width) {
    if (at > out_->size() || width > out_->size() - at) return false;
    for (unsigned i = 0; i < width; ++i) (*out_)[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    return true;
  }

  std::vector<std::uint8_t> own_;
  std::vector<std::uint8_t>* out_;
};

}  // namespace tarvi
