// Read-only name dictionary: looks names up in a serialised PATRICIA node table (12-byte DictionaryNode
// records plus a name blob) exactly as it lies in a database file, without building anything.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "base/tarviObject.h"

namespace tarvi {

// One serialised trie node, 12 bytes little-endian, part of the database file. Node 0 is the head: bit -1,
// id 0xFFFF, the empty name (offset 0), link 1 the root (or 0 when the dictionary is empty), link 0 = 0.
// A link to a node whose bit index is not greater than the current one (an upward link) ends a search.
struct DictionaryNode {
  int16_t bit;           // bit index the node tests; negative: no bit (a search takes link 1)
  uint16_t id;           // file id (0xFFFF for the head)
  uint16_t link[2];      // node followed when the tested bit is 0 / 1
  uint32_t name_offset;  // byte offset of the node's name in the name blob
};
static_assert(sizeof(DictionaryNode) == 12 && alignof(DictionaryNode) <= 4);
static_assert(offsetof(DictionaryNode, id) == 2 && offsetof(DictionaryNode, link) == 4
              && offsetof(DictionaryNode, name_offset) == 8);
static_assert(std::is_trivially_copyable_v<DictionaryNode>);
static_assert(std::endian::native == std::endian::little,
              "Serialize hands out node records as the file stores them");

// Most nodes a serialised table can hold, head included (node indices are 16-bit).
inline constexpr uint32_t kDictionaryMaxNodes = 65536;
// Longest name the dictionary stores, in bytes without the terminating NUL.
inline constexpr size_t kDictionaryMaxNameLength = 259;

// Bit b of a name: bit (b mod 8) of byte b / 8, counted from the least significant bit; the terminating
// NUL takes part and every bit beyond it reads 0. A negative b gives 2 (the node tests no bit; 2 counts
// as a set bit wherever a link is chosen). Never reads past the name's terminator.
int DictionaryTestBit(const char* name, int b);

// Looks names up in a node table it does not own. The table must have passed ValidateTable (the database
// reader does this before it makes one); then every lookup stays inside the node array and the blob.
// Any thread, once the table is in memory: nothing is written.
class tarviStaticDictionary : public tarviObject {
 public:
  tarviStaticDictionary() = default;
  tarviStaticDictionary(const DictionaryNode* nodes, const char* blob, uint32_t count)
      : nodes_(nodes), blob_(blob), count_(count) {}
  // Copies share the table (it is never owned).
  tarviStaticDictionary(const tarviStaticDictionary&) = default;
  tarviStaticDictionary& operator=(const tarviStaticDictionary&) = default;
  ~tarviStaticDictionary() override;

  // The id of the node whose name equals name byte for byte, else -1. A null name, a null node array and
  // the empty name give -1.
  virtual int Find(const char* name) const;

  // From node index *cursor on, the first node whose name contains pattern; returns its index and leaves
  // *cursor on it (the caller steps past it). When none is left, *cursor ends at the node count and the
  // result is kNoIndex (0xFFFFFFFF). Works only on a serialised table.
  virtual unsigned FindNext(const char* pattern, unsigned* cursor) const;

  uint32_t NodeCount() const { return count_; }

  // Checks a table before it is searched: 1 to 65536 nodes, a blob of at least one byte whose last byte is
  // NUL (so every name ends inside it), every link below the count and every name offset inside the blob.
  // On failure returns false and, when out_error is given, names the first offending field.
  static bool ValidateTable(const DictionaryNode* nodes, uint64_t count, const char* blob, uint64_t blob_size,
                            std::string* out_error);

 protected:
  const DictionaryNode* nodes_ = nullptr;  // node array (not owned)
  const char* blob_ = nullptr;             // first byte of the name blob (not owned)
  uint32_t count_ = 0;                     // node count
};

}  // namespace tarvi
