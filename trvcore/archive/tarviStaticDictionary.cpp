/*
 * Resolves names against a serialised PATRICIA node table that it only reads. Find starts at the
 * head node's link 1 and picks each next node by the name bit that the current node tests. It
 * stops when a link leads to a node that tests no later bit, then confirms the match with one full
 * string compare. FindNext instead scans the nodes by index for a substring. ValidateTable is the
 * check a table must pass first, so that every link and name offset these walks follow stays in
 * bounds.
 */
#include "trvcore/archive/tarviStaticDictionary.h"

#include <cstring>
#include <string>
#include <utility>

#include "base/no_index.h"

namespace tarvi {
namespace {

// Bit b of a name whose length (without the NUL) is already known.
inline int bitOfKnownLength(const char* name, size_t length, int b) {
  // A negative index is the head's "no bit". The result 2 is nonzero, so a caller choosing a link
  // takes link 1.
  if (b < 0) return 2;
  const size_t byte = static_cast<size_t>(b) >> 3;
  if (byte >= length) return 0;  // the terminator and everything after it read 0
  return (static_cast<unsigned char>(name[byte]) >> (b & 7)) & 1;
}

}  // namespace

int DictionaryTestBit(const char* name, int b) {
  if (b < 0) return 2;
  const size_t byte = static_cast<size_t>(b) >> 3;
  // strnlen scans at most byte + 1 bytes, so a long name is never read beyond the byte that holds
  // bit b. For b = 20 (byte 2) of "ab", the length is 2 and the bit reads 0.
  return bitOfKnownLength(name, strnlen(name, byte + 1), b);
}

tarviStaticDictionary::~tarviStaticDictionary() = default;

int tarviStaticDictionary::Find(const char* name) const {
  if (name == nullptr || nodes_ == nullptr || count_ == 0 || name[0] == '\0') return -1;
  // The length is taken once, so each step's bit test is a bounds comparison rather than a fresh
  // scan of the name.
  const size_t length = std::strlen(name);
  // Bit indices strictly increase along the walk, so it ends after at most 65536 steps.
  uint32_t p = 0;
  uint32_t q = nodes_[0].link[1];
  while (nodes_[p].bit < nodes_[q].bit) {
    p = q;
    q = nodes_[q].link[bitOfKnownLength(name, length, nodes_[q].bit) != 0 ? 1 : 0];
  }
  // The walk compares only the bits the nodes test, so the node it lands on is just a candidate;
  // only the full compare proves the name.
  if (std::strcmp(blob_ + nodes_[q].name_offset, name) != 0) return -1;
  return nodes_[q].id;
}

unsigned tarviStaticDictionary::FindNext(const char* pattern, unsigned* cursor) const {
  if (cursor == nullptr) return kNoIndex;
  if (pattern != nullptr && nodes_ != nullptr) {
    // The scan resumes at *cursor itself, so a caller that hands back the last result without
    // stepping past it gets the same node again. For cursor 3 and a match at node 5, *cursor
    // becomes 5 and 5 is returned.
    for (unsigned i = *cursor; i < count_; ++i) {
      if (std::strstr(blob_ + nodes_[i].name_offset, pattern) != nullptr) {
        *cursor = i;
        return i;
      }
    }
  }
  *cursor = count_;
  return kNoIndex;
}

bool tarviStaticDictionary::ValidateTable(const DictionaryNode* nodes, uint64_t count, const char* blob,
                                          uint64_t blob_size, std::string* out_error) {
  auto fail = [out_error](std::string message) {
    if (out_error != nullptr) *out_error = std::move(message);
    return false;
  };
  if (count == 0 || count > kDictionaryMaxNodes) {
    return fail("dictionary: node count is " + std::to_string(count) + " (expected 1 to 65536)");
  }
  if (nodes == nullptr || blob == nullptr || blob_size == 0)
    return fail("dictionary: no node table or name blob");
  // This final NUL, together with every name offset lying below blob_size, keeps every strcmp and
  // strstr on the blob inside it.
  if (blob[blob_size - 1] != '\0') return fail("dictionary: the name blob does not end with a NUL");
  for (uint64_t i = 0; i < count; ++i) {
    const DictionaryNode& node = nodes[i];
    if (node.link[0] >= count || node.link[1] >= count) {
      return fail("dictionary: node " + std::to_string(i) + " links past the " + std::to_string(count)
                  + " nodes");
    }
    if (node.name_offset >= blob_size) {
      return fail("dictionary: node " + std::to_string(i) + " names offset "
                  + std::to_string(node.name_offset) + " outside the " + std::to_string(blob_size)
                  + "-byte blob");
    }
  }
  return true;
}

}  // namespace tarvi
