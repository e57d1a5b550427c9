// A serialised dictionary as tests read it: the node table and the name blob.
#pragma once

#include <string>
#include <vector>

#include "trvcore/archive/tarviDictionary.h"

namespace tarvi::testing {

struct DictionaryTable {
  std::vector<DictionaryNode> nodes;
  std::string blob;
};

inline DictionaryTable serializeTable(tarviDictionary& dictionary) {
  DictionaryTable table;
  dictionary.SerializeTable(&table.nodes, &table.blob);
  return table;
}

}  // namespace tarvi::testing
