// libFuzzer target for the serialised name dictionary: arbitrary node tables and blobs go through the
// table check and, when accepted, every lookup; the blob's names also go through a build-serialise-find
// round trip.
//
// Input: byte 0-1 node count (little-endian, 1 + value mod 512), then count x 12 node bytes, then the blob.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "trvcore/archive/tarviDictionary.h"
#include "trvcore/archive/tarviStaticDictionary.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void lookUpEverything(const std::vector<tarvi::DictionaryNode>& nodes, const std::string& blob) {
  const auto count = static_cast<uint32_t>(nodes.size());
  const tarvi::tarviStaticDictionary reader(nodes.data(), blob.data(), count);
  for (uint32_t i = 0; i < count; ++i) {
    const char* name = blob.data() + nodes[i].name_offset;
    const int id = reader.Find(name);
    if (id >= 0) {
      // A hit names a node whose whole name equals the one looked up.
      bool found = false;
      for (uint32_t j = 0; j < count && !found; ++j) {
        found = nodes[j].id == id && std::strcmp(blob.data() + nodes[j].name_offset, name) == 0;
      }
      check(found);
    }
    unsigned cursor = 0;
    for (unsigned hit; (hit = reader.FindNext(name, &cursor)) != 0xFFFFFFFFu; ++cursor) check(hit < count);
    check(cursor == count);
  }
}

// Every distinct non-empty name of the blob, inserted in order, comes back with its id.
void roundTrip(const std::string& blob) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (size_t start = 0; start < blob.size();) {
    const size_t end = blob.find('\0', start);
    std::string name = blob.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? blob.size() : end + 1;
    if (!name.empty() && name.size() <= tarvi::kDictionaryMaxNameLength && seen.insert(name).second) {
      names.push_back(std::move(name));
    }
  }
  tarvi::tarviDictionary dictionary;
  for (size_t i = 0; i < names.size(); ++i)
    check(dictionary.Insert(names[i].c_str(), static_cast<int>(i + 1)));
  std::vector<tarvi::DictionaryNode> nodes;
  std::string table_blob;
  check(dictionary.SerializeTable(&nodes, &table_blob) == names.size() + 1);
  check(tarvi::tarviStaticDictionary::ValidateTable(nodes.data(), nodes.size(), table_blob.data(),
                                                    table_blob.size(), nullptr));
  const tarvi::tarviStaticDictionary reader(nodes.data(), table_blob.data(),
                                            static_cast<uint32_t>(nodes.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    check(reader.Find(names[i].c_str()) == static_cast<int>(i + 1));
    check(dictionary.Find(names[i].c_str()) == static_cast<int>(i + 1));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t count = 1 + ((data[0] | data[1] << 8) % 512);
  data += 2;
  size -= 2;
  const size_t table_bytes = static_cast<size_t>(count) * sizeof(tarvi::DictionaryNode);
  if (size < table_bytes) return 0;
  std::vector<tarvi::DictionaryNode> nodes(count);  // fresh aligned copy of the table
  std::memcpy(nodes.data(), data, table_bytes);
  const std::string blob(reinterpret_cast<const char*>(data + table_bytes), size - table_bytes);
  if (tarvi::tarviStaticDictionary::ValidateTable(nodes.data(), count, blob.data(), blob.size(), nullptr)) {
    lookUpEverything(nodes, blob);
  }
  roundTrip(blob);
  return 0;
}
