#include "animation/bit_stream_writer.h"

#include <cstring>
#include <new>
#include <utility>

#include "animation/label_writer.h"

namespace tarvi {
namespace {

std::unique_ptr<std::byte[]> AllocateStorage(std::size_t bytes) {
  return std::unique_ptr<std::byte[]>(new (std::nothrow) std::byte[bytes]);
}

}  // namespace

BitStreamWriter::BitStreamWriter(StorageAllocator allocate)
    : allocate_(allocate != nullptr ? allocate : &AllocateStorage) {
  storage_ = allocate_(kInitialCapacity);
  if (storage_ != nullptr) capacity_ = kInitialCapacity;
}

bool BitStreamWriter::Reserve(std::size_t extra) {
  if (capacity_ - size_ >= extra) return true;
  std::size_t capacity = capacity_ != 0 ? capacity_ : kInitialCapacity;
  while (capacity - size_ < extra) capacity *= 2;
  std::unique_ptr<std::byte[]> storage = allocate_(capacity);
  if (storage == nullptr) return false;  // the old storage and everything in it stay
  if (size_ != 0) std::memcpy(storage.get(), storage_.get(), size_);
  storage_ = std::move(storage);
  capacity_ = capacity;
  return true;
}

bool BitStreamWriter::Write(uint64_t value, unsigned bitCount) {
  if (bitCount == 0) return true;  // a shift by 64 - pendingBits_ would be one by the word's width
  if (bitCount > kMaxBitCount) return false;
  const unsigned pending = pendingBits_ + bitCount;  // <= 64
  // Room for every byte this write completes is made first, so a refusal leaves the stream untouched.
  if (!Reserve(pending / 8)) return false;
  const uint64_t low = value & ((uint64_t{1} << bitCount) - 1);
  accumulator_ |= low << (64 - pending);  // shift 0..63: directly below the pending bits
  pendingBits_ = pending;
  while (pendingBits_ >= 8) {
    pendingBits_ -= 8;
    storage_[size_++] = static_cast<std::byte>(accumulator_ >> 56);
    accumulator_ <<= 8;
  }
  return true;
}

bool BitStreamWriter::Flush() {
  if (pendingBits_ == 0) return true;
  if (!Reserve(1)) return false;
  storage_[size_++] = static_cast<std::byte>(accumulator_ >> 56);
  return true;
}

bool AppendBitStream(LabelWriter* writer, BitStreamWriter& bits) {
  if (!bits.Flush()) {
    writer->MarkFailed();
    return false;
  }
  const std::span<const std::byte> bytes = bits.Bytes();
  return writer->Append(bytes.data(), bytes.size());
}

}  // namespace tarvi
