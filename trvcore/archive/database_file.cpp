/*
 * Encodes and decodes the table block at the start of a database file and checks it before use.
 * ReadDatabaseTables reads the header with ReadDatabaseHeader. It then has CheckDatabaseHeader
 * derive the block size the header implies, and decodes entries, nodes and blob in that order.
 * Each entry and the node table are checked, and the result is moved out only when every check
 * passes. WriteDatabaseTables emits the same fields in the same order. Every failure goes through
 * fail, which fills out_error only when one is given.
 */
#include "trvcore/archive/database_file.h"

#include <cassert>
#include <utility>

#include "platform/os/byte_io.h"

namespace tarvi {
namespace {

// Always returns false, so each check can end with a single return fail(...).
bool fail(std::string* out_error, std::string message) {
  if (out_error != nullptr) *out_error = std::move(message);
  return false;
}

}  // namespace

bool CheckDatabaseHeader(const DatabaseHeader& header, uint64_t file_size, uint64_t* out_block_size,
                         std::string* out_error) {
  // This guard also keeps the subtraction below from wrapping.
  if (file_size < kDatabaseHeaderSize) {
    return fail(out_error,
                "database header: the file has " + std::to_string(file_size) + " bytes (at least 16)");
  }
  const uint64_t count = header.count;
  // count includes the all-zero entry 0, so zero is never valid.
  if (count == 0 || count > kDatabaseMaxCount) {
    return fail(out_error, "database header: count is " + std::to_string(count) + " (expected 1 to 65536)");
  }
  // By subtraction, so no sum can wrap.
  const uint64_t after_header = file_size - kDatabaseHeaderSize;
  // With the layout's 24 bytes per count, count 3 needs 72 bytes after the 16-byte header.
  if (kDatabaseBytesPerCount * count > after_header) {
    return fail(out_error, "database header: count " + std::to_string(count) + " needs more tables than the "
                               + std::to_string(file_size) + "-byte file holds");
  }
  const uint64_t blob_size = header.blob_size;
  // Compared against what remains after the tables, so no sum is formed. For example, a 100-byte
  // file with count 3 leaves 84 - 72 = 12 bytes, so blob_size must be 1 to 12.
  if (blob_size == 0 || blob_size > after_header - kDatabaseBytesPerCount * count) {
    return fail(out_error, "database header: blob size " + std::to_string(blob_size)
                               + " is empty or runs past the end of the " + std::to_string(file_size)
                               + "-byte file");
  }
  *out_block_size = DatabaseTableBlockSize(count, blob_size);
  return true;
}

bool ReadDatabaseHeader(std::span<const std::uint8_t> bytes, DatabaseHeader* out_header) {
  ByteCursor in(bytes);
  out_header->reserved = in.U32();
  out_header->file_size = in.U32();
  out_header->count = in.U32();
  out_header->blob_size = in.U32();
  // The fields are assigned even on a short read; only the return value tells whether they are
  // real.
  return in.ok();
}

bool ReadDatabaseTables(std::span<const std::uint8_t> block, uint64_t file_size, DatabaseTables* out_tables,
                        std::string* out_error) {
  DatabaseTables t;
  if (!ReadDatabaseHeader(block, &t.header)) {
    return fail(out_error,
                "database header: the file has " + std::to_string(block.size()) + " bytes (at least 16)");
  }
  uint64_t expected_size = 0;
  // The file_size argument comes from the caller; the header's own file_size field plays no part.
  if (!CheckDatabaseHeader(t.header, file_size, &expected_size, out_error)) return false;
  // The caller must pass exactly the table block, which keeps the fixed-size reads below inside
  // it.
  if (expected_size != block.size())
    return fail(out_error, "database tables: block size does not match the header");

  const uint64_t count = t.header.count;
  ByteCursor in(block.subspan(kDatabaseHeaderSize));
  t.entries.resize(count);
  for (DatabaseEntry& e : t.entries) {
    e.offset = in.U32();
    e.original_size = in.U32();
    e.packed_size = in.U32();
  }
  t.nodes.resize(count);
  for (DictionaryNode& node : t.nodes) {
    node.bit = in.I16();
    node.id = in.U16();
    node.link[0] = in.U16();
    node.link[1] = in.U16();
    node.name_offset = in.U32();
  }
  // blob borrows the block's bytes, so out_tables->blob is only usable while the caller's block
  // storage lives.
  t.blob = in.Sub(t.header.blob_size);
  // The sizes were checked against the block above, so the cursor cannot have run out.
  if (in.failed() || in.remaining() != 0)
    return fail(out_error, "database tables: block size does not match the header");

  // Entry 0 is never checked; ids start at 1.
  for (uint64_t id = 1; id < count; ++id) {
    const DatabaseEntry& e = t.entries[id];  // 64-bit arithmetic below: no sum wraps
    const std::string where = "database entry " + std::to_string(id) + ": ";
    if (e.original_size == 0 || e.packed_size == 0) return fail(out_error, where + "empty file");
    // The product is 64-bit because kLzMaxExpansion is uint64_t. For example, 10 packed bytes may
    // claim at most 650 unpacked.
    if (e.original_size > kLzMaxExpansion * e.packed_size) {
      return fail(out_error, where + std::to_string(e.packed_size) + " packed bytes cannot unpack to "
                                 + std::to_string(e.original_size));
    }
    // offset > file_size is tested before file_size - offset, so the subtraction never wraps. For
    // example, file 1000, offset 900 and packed 150 fails because 150 > 100.
    if (e.offset < block.size() || e.offset > file_size || e.packed_size > file_size - e.offset) {
      return fail(out_error, where + "block at " + std::to_string(e.offset) + " of "
                                 + std::to_string(e.packed_size) + " bytes lies outside the data of the "
                                 + std::to_string(file_size) + "-byte file");
    }
  }
  // The node table and blob are validated only after every entry has passed.
  if (!tarviStaticDictionary::ValidateTable(t.nodes.data(), count,
                                            reinterpret_cast<const char*>(t.blob.data()), t.header.blob_size,
                                            out_error)) {
    return false;
  }
  *out_tables = std::move(t);
  return true;
}

std::vector<std::uint8_t> WriteDatabaseTables(const DatabaseHeader& header,
                                              std::span<const DatabaseEntry> entries,
                                              std::span<const DictionaryNode> nodes,
                                              std::span<const std::uint8_t> blob) {
  // This precondition is checked only when assert is enabled.
  assert(entries.size() == header.count && nodes.size() == header.count && blob.size() == header.blob_size);
  ByteWriter out;
  out.U32(header.reserved);
  out.U32(header.file_size);
  out.U32(header.count);
  out.U32(header.blob_size);
  for (const DatabaseEntry& e : entries) {
    out.U32(e.offset);
    out.U32(e.original_size);
    out.U32(e.packed_size);
  }
  for (const DictionaryNode& node : nodes) {
    // I16 in ReadDatabaseTables reverses this cast.
    out.U16(static_cast<std::uint16_t>(node.bit));
    out.U16(node.id);
    out.U16(node.link[0]);
    out.U16(node.link[1]);
    out.U32(node.name_offset);
  }
  // The blob goes last, matching the reader's order.
  out.Bytes(blob);
  return out.Take();
}

}  // namespace tarvi
