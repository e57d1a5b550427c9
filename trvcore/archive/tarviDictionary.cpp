#include "trvcore/archive/tarviDictionary.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace tarvi {
namespace {

inline int bitOfKnownLength(const char* name, size_t length, int b) {
  if (b < 0) return 2;
  const size_t byte = static_cast<size_t>(b) >> 3;
  if (byte >= length) return 0;
  return (static_cast<unsigned char>(name[byte]) >> (b & 7)) & 1;
}

DictionaryTrieNode* newTrieNode(int32_t bit, const char* name, size_t length, int32_t id) {
  auto* node = static_cast<DictionaryTrieNode*>(std::malloc(sizeof(DictionaryTrieNode)));
  if (node == nullptr) return nullptr;
  node->name = static_cast<char*>(std::malloc(length + 1));
  if (node->name == nullptr) {
    std::free(node);
    return nullptr;
  }
  std::memcpy(node->name, name, length + 1);
  node->bit = bit;
  node->id = id;
  node->link[0] = node->link[1] = node;
  node->serial_index = 0;
  return node;
}

// Ends at the node whose name is the only candidate for name (PATRICIA search: follow links while the bit
// index grows).
const DictionaryTrieNode* searchTrie(const DictionaryTrieNode* head, const char* name, size_t length) {
  const DictionaryTrieNode* p = head;
  const DictionaryTrieNode* q = head->link[1];
  while (p->bit < q->bit) {
    p = q;
    q = q->link[bitOfKnownLength(name, length, q->bit) != 0 ? 1 : 0];
  }
  return q;
}

// Frees node after its subtrees. Only downward links are followed (every other link leads to an ancestor,
// still alive at that point); the depth is bounded by the bit indices along a path (at most 8 * 260).
void freeSubtree(DictionaryTrieNode* node, const DictionaryTrieNode* head) {
  for (DictionaryTrieNode* child : node->link) {
    if (child != node && child != head && child->bit > node->bit) freeSubtree(child, head);
  }
  std::free(node->name);
  std::free(node);
}

}  // namespace

tarviDictionary::tarviDictionary() {
  head_ = newTrieNode(-1, "", 0, -1);
  count_ = head_ != nullptr ? 1 : 0;
}

tarviDictionary::~tarviDictionary() {
  Clear();
}

bool tarviDictionary::IsSameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

int tarviDictionary::Find(const char* name) const {
  if (head_ == nullptr || name == nullptr) return -1;
  const DictionaryTrieNode* q = searchTrie(head_, name, std::strlen(name));
  return IsSameName(q->name, name) ? q->id : -1;
}

bool tarviDictionary::Insert(const char* name, int id) {
  if (head_ == nullptr || name == nullptr || count_ >= kDictionaryMaxNodes) return false;
  const size_t length = strnlen(name, kDictionaryMaxNameLength + 1);
  if (length > kDictionaryMaxNameLength) return false;

  const DictionaryTrieNode* t = searchTrie(head_, name, length);
  if (IsSameName(t->name, name)) return false;

  // First differing bit: the names differ at or before the shorter one's terminator.
  size_t i = 0;
  while (name[i] == t->name[i]) ++i;
  const unsigned diff = static_cast<unsigned char>(name[i]) ^ static_cast<unsigned char>(t->name[i]);
  const int d = static_cast<int>(8 * i) + std::countr_zero(diff);

  DictionaryTrieNode* p = head_;
  DictionaryTrieNode* x = head_->link[1];
  while (p->bit < x->bit && x->bit < d) {
    p = x;
    x = x->link[bitOfKnownLength(name, length, x->bit) != 0 ? 1 : 0];
  }

  DictionaryTrieNode* n = newTrieNode(d, name, length, id);
  if (n == nullptr) return false;
  if (bitOfKnownLength(name, length, d) == 1) {
    n->link[0] = x;
    n->link[1] = n;
  } else {
    n->link[0] = n;
    n->link[1] = x;
  }
  p->link[bitOfKnownLength(name, length, p->bit) != 0 ? 1 : 0] = n;
  ++count_;
  return true;
}

unsigned tarviDictionary::SerializeTable(std::vector<DictionaryNode>* out_nodes, std::string* out_blob) {
  out_nodes->clear();
  out_blob->clear();
  if (head_ == nullptr || count_ == 0) return 0;
  out_nodes->resize(count_);
  std::vector<DictionaryNode>& table = *out_nodes;
  std::string& blob = *out_blob;

  uint32_t counter = 0;
  // Pre-order, link 1 before link 0. An upward link always leads to an ancestor (or the node itself),
  // which pre-order has written already, so its index is the one stored in the node when it was written.
  auto linkIndex = [](const DictionaryTrieNode* from, const DictionaryTrieNode* to) -> uint16_t {
    if (to == from) return static_cast<uint16_t>(from->serial_index);
    assert(to->bit <= from->bit);
    return static_cast<uint16_t>(to->serial_index);
  };
  auto writeChain = [&](auto& self, DictionaryTrieNode* node) -> void {
    while (true) {
      const uint32_t index = node->serial_index;
      assert(index < table.size());
      DictionaryNode& record = table[index];
      record.bit = static_cast<int16_t>(node->bit);
      record.id = static_cast<uint16_t>(node->id);
      record.name_offset = static_cast<uint32_t>(blob.size());
      blob.append(node->name, std::strlen(node->name) + 1);

      DictionaryTrieNode* one = node->link[1];
      if (one != node && one->bit > node->bit) {
        one->serial_index = ++counter;
        table[index].link[1] = static_cast<uint16_t>(counter);
        self(self, one);  // depth is bounded by the bit indices along a path (at most 8 * 260)
      } else {
        table[index].link[1] = linkIndex(node, one);
      }

      DictionaryTrieNode* zero = node->link[0];
      if (zero != node && zero != head_ && zero->bit > node->bit) {
        zero->serial_index = ++counter;
        table[index].link[0] = static_cast<uint16_t>(counter);
        node = zero;
        continue;
      }
      table[index].link[0] = zero == head_ ? 0 : linkIndex(node, zero);
      return;
    }
  };
  head_->serial_index = 0;
  writeChain(writeChain, head_);
  assert(counter + 1 == count_);
  return count_;
}

unsigned tarviDictionary::Serialize(void** nodes, int** blob, int* blobSize) {
  std::vector<DictionaryNode> table;
  std::string names;
  const unsigned count = SerializeTable(&table, &names);
  if (count == 0) return 0;
  const size_t words = (names.size() + 3) / 4;
  auto* node_array = new DictionaryNode[count];
  int* blob_array = nullptr;
  try {
    blob_array = new int[words];
  } catch (...) {
    delete[] node_array;
    throw;
  }
  std::memcpy(node_array, table.data(), count * sizeof(DictionaryNode));
  blob_array[words - 1] = 0;
  std::memcpy(blob_array, names.data(), names.size());
  *nodes = node_array;
  *blob = blob_array;
  *blobSize = static_cast<int>(names.size());
  return count;
}

void tarviDictionary::Clear() {
  if (head_ != nullptr) freeSubtree(head_, head_);
  head_ = nullptr;
  count_ = 0;
}

}  // namespace tarvi
