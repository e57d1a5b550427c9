// Database file (.trvd) layout: the header, the file entry table, the dictionary node table and the name
// blob that precede the packed LZ blocks, and the checks a reader runs on them before use.
//
//   offset                       size            content
//   0                            16              DatabaseHeader
//   16                           12 x count      DatabaseEntry, indexed by file id (entry 0 all zero)
//   16 + 12 x count              12 x count      DictionaryNode table, node 0 the head
//   16 + 24 x count              blob size       name blob (names in node order, each NUL-terminated)
//   16 + 24 x count + blob size  ...             one LZ block per file, in id order, back to back
// All values little-endian; count = files + 1; no padding anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "trvcore/archive/tarviStaticDictionary.h"

namespace tarvi {

struct DatabaseHeader {
  uint32_t reserved;   // written 0, not checked
  uint32_t file_size;  // total size of the database file; written, never read
  uint32_t count;      // files + 1
  uint32_t blob_size;  // exact, unpadded length of the name blob
};
static_assert(sizeof(DatabaseHeader) == 16 && offsetof(DatabaseHeader, count) == 8);
static_assert(std::is_trivially_copyable_v<DatabaseHeader>);

struct DatabaseEntry {
  uint32_t offset;         // absolute offset of the file's LZ block in the database file
  uint32_t original_size;  // bytes after unpacking
  uint32_t packed_size;    // bytes of the LZ block
};
static_assert(sizeof(DatabaseEntry) == 12 && offsetof(DatabaseEntry, packed_size) == 8);
static_assert(std::is_trivially_copyable_v<DatabaseEntry>);

inline constexpr uint64_t kDatabaseHeaderSize = sizeof(DatabaseHeader);
// Bytes of table per count: one entry and one dictionary node.
inline constexpr uint64_t kDatabaseBytesPerCount = sizeof(DatabaseEntry) + sizeof(DictionaryNode);
// Largest count (files + 1): node indices and ids are 16-bit.
inline constexpr uint64_t kDatabaseMaxCount = kDictionaryMaxNodes;
// Largest offset or size the 32-bit fields can hold.
inline constexpr uint64_t kDatabaseMaxOffset = 0xFFFFFFFFu;

// Most bytes an LZ block unpacks to per packed byte: a 4-byte match item copies at most 258 bytes and
// each group of 31 items adds a 4-byte control word, so no block expands more than 64.5 times.
inline constexpr uint64_t kLzMaxExpansion = 65;

// Size of the table block (header, entries, nodes, blob) for a count and a blob size: 16 + 24 x count +
// blob size, in 64 bits.
inline constexpr uint64_t DatabaseTableBlockSize(uint64_t count, uint64_t blob_size) {
  return kDatabaseHeaderSize + kDatabaseBytesPerCount * count + blob_size;
}

// Checks a header read from a file of file_size bytes: count 1 to 65536, a blob of at least one byte, and
// tables that fit the file. On success stores the table block size. On failure returns false and, when
// out_error is given, names the offending field and value.
bool CheckDatabaseHeader(const DatabaseHeader& header, uint64_t file_size, uint64_t* out_block_size,
                         std::string* out_error);

// Reads the 16 header bytes (four little-endian words) into out_header; false when fewer bytes are given.
// Nothing is checked: CheckDatabaseHeader does that.
bool ReadDatabaseHeader(std::span<const std::uint8_t> bytes, DatabaseHeader* out_header);

// The tables of a database file, decoded to host order; the blob borrows the table block.
struct DatabaseTables {
  DatabaseHeader header{};
  std::vector<DatabaseEntry> entries;  // count entries, indexed by file id
  std::vector<DictionaryNode> nodes;   // count nodes, node 0 the head
  std::span<const std::uint8_t> blob;  // header.blob_size bytes of the block
};

// Reads a whole table block (header, entries, nodes, blob; the block size CheckDatabaseHeader gave) from
// a file of file_size bytes, every field little-endian and byte by byte, and checks it: the header passes
// CheckDatabaseHeader and gives this block size; every file entry (ids 1 to count - 1) lies after the
// tables and inside the file, is not empty and does not claim more unpacked bytes than its packed bytes
// can give; and the node table passes tarviStaticDictionary::ValidateTable. On failure returns false and
// names the offending field; out_tables is then unspecified. The block needs no alignment.
bool ReadDatabaseTables(std::span<const std::uint8_t> block, uint64_t file_size, DatabaseTables* out_tables,
                        std::string* out_error);

// Writes the table block (header, entries, nodes, blob) as the file stores it, every field little-endian:
// the exact counterpart of ReadDatabaseTables. entries and nodes hold header.count records each and blob
// header.blob_size bytes (the caller's contract; nothing is checked).
std::vector<std::uint8_t> WriteDatabaseTables(const DatabaseHeader& header,
                                              std::span<const DatabaseEntry> entries,
                                              std::span<const DictionaryNode> nodes,
                                              std::span<const std::uint8_t> blob);

}  // namespace tarvi
