#include "trvtools/folder_packer.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os/atomic_file.h"
#include "platform/os/file_system.h"
#include "trvcore/database_file.h"
#include "trvcore/lz_block.h"
#include "trvcore/lz_compressor.h"
#include "trvcore/path_utils.h"
#include "trvcore/tarviDatabase.h"
#include "trvcore/tarviDictionary.h"
#include "trvcore/tarviFios.h"

namespace tarvi {
namespace {

struct FileRecord {
  std::string name;  // relative to the folder, '/'-separated
  uint64_t size;
};

// Prints the failure on standard error, and on a second line the system's reason when one is known.
bool report(const std::string& message, const std::string& reason = std::string()) {
  std::fprintf(stderr, "ContractDatabase: %s\n", message.c_str());
  if (!reason.empty()) std::fprintf(stderr, "ContractDatabase: %s\n", reason.c_str());
  return false;
}

bool contract(const char* folder, const char* out_name) {
  if (folder == nullptr || folder[0] == '\0') return report("no folder given");
  if (out_name == nullptr) out_name = folder;
  tarviFios& fios = tarviFios::Instance();

  // A folder that is not there would otherwise list nothing and give an empty archive.
  std::error_code error;
  if (!std::filesystem::is_directory(fios.FullPath(folder), error)) {
    return report(std::string("'") + folder + "' is not a folder");
  }

  std::string base = folder;
  if (base.back() != '/') base += '/';

  std::vector<std::string> listing;
  fios.ListFiles(folder, "*.*", listing);

  std::vector<FileRecord> records;
  records.reserve(listing.size());
  uint64_t largest = 0;
  for (std::string& name : listing) {
    const uint64_t size = fios.FileSize((base + name).c_str());
    if (size == 0) continue;  // empty, or cannot be examined: left out
    if (name.size() > kDictionaryMaxNameLength) {
      return report("the name '" + name + "' has " + std::to_string(name.size())
                    + " bytes (names are limited to 259)");
    }
    if (records.size() == kDatabaseMaxCount - 1) {
      return report(std::string("'") + folder + "' holds more than 65535 non-empty files");
    }
    if (size > kDatabaseMaxOffset - LzMaxCompressedSize(0)) {
      return report("'" + base + name + "' is too large for an archive (" + std::to_string(size) + " bytes)");
    }
    largest = std::max(largest, size);
    records.push_back({std::move(name), size});
  }

  const uint64_t count = records.size() + 1;
  tarviDictionary dictionary;
  for (size_t i = 0; i < records.size(); ++i) {
    if (!dictionary.Insert(records[i].name.c_str(), static_cast<int>(i + 1))) {
      return report("cannot index the name '" + records[i].name + "'");
    }
  }
  std::vector<DictionaryNode> nodes;
  std::string blob;
  if (dictionary.SerializeTable(&nodes, &blob) != count) return report("cannot index the file names");
  const uint64_t head_size = DatabaseTableBlockSize(count, blob.size());

  // The archive is written under a temporary name and renamed into place when whole; every early return
  // below leaves the temporary to the writer's destructor, which removes it.
  const std::string archive = std::string(out_name) + ".trvd";
  const std::string full_archive = fios.FullPath(archive.c_str());
  os::AtomicFile output;
  std::string why;
  if (full_archive.empty()) return report("cannot create '" + archive + "'", "the full path is too long");
  if (!output.Open(full_archive, &why)) return report("cannot create '" + archive + "'", why);
  // The head is written last; until then its bytes are zeros.
  if (!output.Write(std::vector<char>(head_size, 0).data(), head_size, &why)) {
    return report("cannot write '" + archive + "'", why);
  }

  std::vector<DatabaseEntry> entries(count, DatabaseEntry{0, 0, 0});
  std::vector<uint8_t> input(largest);
  std::vector<uint8_t> packed(LzMaxCompressedSize(largest));
  LzCompressor compressor;  // its match-finder tables are allocated once for every file
  uint64_t offset = head_size;
  for (size_t i = 0; i < records.size(); ++i) {
    const FileRecord& record = records[i];
    const std::string path = base + record.name;
    const auto size = static_cast<unsigned>(record.size);
    const std::string full_path = fios.FullPath(path.c_str());
    if (full_path.empty()) return report("cannot read '" + path + "'", "the full path is too long");
    if (!os::ReadFileAt(full_path.c_str(), 0, input.data(), size, &why)) {
      return report("cannot read '" + path + "'", why);
    }
    unsigned packed_size = 0;
    const int result = compressor.Compress(input.data(), size, packed.data(),
                                           static_cast<unsigned>(packed.size()), &packed_size);
    if (result != kLzCompressOk) return report("cannot pack '" + path + "' (out of memory)");
    if (packed_size > kDatabaseMaxOffset - offset) {
      return report("the archive would pass 4 GiB at '" + record.name + "'");
    }
    if (!output.Write(packed.data(), packed_size, &why)) return report("cannot write '" + archive + "'", why);
    entries[i + 1] = DatabaseEntry{static_cast<uint32_t>(offset), size, packed_size};
    offset += packed_size;
  }

  const DatabaseHeader header{0, static_cast<uint32_t>(offset), static_cast<uint32_t>(count),
                              static_cast<uint32_t>(blob.size())};
  const std::vector<uint8_t> head = WriteDatabaseTables(
      header, entries, nodes, {reinterpret_cast<const uint8_t*>(blob.data()), blob.size()});
  assert(head.size() == head_size);
  if (!output.WriteAt(0, head.data(), head.size(), &why))
    return report("cannot write '" + archive + "'", why);
  if (!output.Commit(&why)) return report("cannot complete '" + archive + "'", why);
  return true;
}

}  // namespace

bool ContractDatabase(const char* folder, const char* outName, const char* /*unused*/) noexcept {
  try {
    return contract(folder, outName);
  } catch (const std::bad_alloc&) {
    return report("out of memory");
  } catch (...) {
    return report("unexpected failure");
  }
}

bool ExpandDatabase(const char* path, const char* /*unused*/) noexcept {
  if (path == nullptr) return true;
  tarviDatabase database(path);
  database.Build();
  unsigned cursor = 0;
  while (database.NextFileName(&cursor) != nullptr) {
  }
  return true;
}

}  // namespace tarvi
