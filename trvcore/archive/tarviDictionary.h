// Name dictionary builder: a PATRICIA trie over the bits of file names, built in memory from (name, id)
// pairs and serialised into the DictionaryNode table and name blob that tarviStaticDictionary reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "trvcore/archive/tarviStaticDictionary.h"

namespace tarvi {

// In-memory trie node, allocated with malloc. The head has bit -1, id -1, the empty name and both links
// pointing to itself.
struct DictionaryTrieNode {
  int32_t bit;
  char* name;  // owned heap copy, NUL-terminated
  int32_t id;
  DictionaryTrieNode* link[2];
  uint32_t serial_index;  // the node's index in the table being serialised (scratch of Serialize)
};

// Builds a dictionary from (name, id) pairs. The inherited node array and blob stay null; NodeCount()
// counts the trie's nodes, head included. Caller's thread only; not copyable (the trie is owned).
class tarviDictionary : public tarviStaticDictionary {
 public:
  // Creates the head; node count 1. When the head cannot be allocated the dictionary stays empty
  // (node count 0) and every Insert fails.
  tarviDictionary();
  tarviDictionary(const tarviDictionary&) = delete;
  tarviDictionary& operator=(const tarviDictionary&) = delete;
  ~tarviDictionary() override;

  // Adds name with id (stored later in 16 bits). False when the name is already present (the empty name
  // counts as present: it is the head's), when it is null or 260 bytes or longer, when the dictionary
  // already holds 65536 nodes, or when memory runs out; the dictionary is then unchanged.
  bool Insert(const char* name, int id);

  // The id of name, or -1 (the head's -1 for the empty name; -1 for null).
  int Find(const char* name) const override;

  // Builds the node table and the name blob in new arrays owned by the caller (released with delete[]
  // as DictionaryNode[] and int[]), sets *blobSize to the unpadded blob length and returns the node count.
  // The blob array is rounded up to a multiple of 4 bytes with its last 4 bytes zeroed before the names go
  // in. A cleared dictionary returns 0 and allocates nothing. Throws std::bad_alloc when memory runs out.
  unsigned Serialize(void** nodes, int** blob, int* blobSize);

  // The same table in vectors: node i of out_nodes is table node i; out_blob holds the exact blob.
  // Returns the node count. Throws std::bad_alloc when memory runs out.
  unsigned SerializeTable(std::vector<DictionaryNode>* out_nodes, std::string* out_blob);

  // Both non-null and byte-for-byte equal.
  static bool IsSameName(const char* a, const char* b);

  // Bit b of name (see DictionaryTestBit).
  static int TestBit(const char* name, int b) { return DictionaryTestBit(name, b); }

  // Frees every node and name, head included; node count 0. The destructor calls it.
  void Clear();

 private:
  DictionaryTrieNode* head_ = nullptr;
};

}  // namespace tarvi
