#include "trvtools/folder_packer.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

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

// An output under a temporary name, removed unless committed by a rename.
class TemporaryOutput {
 public:
  explicit TemporaryOutput(std::string final_path) : final_path_(std::move(final_path)) {
    static std::atomic<unsigned> serial{0};
    temp_path_ = final_path_ + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  }
  ~TemporaryOutput() {
    close();
    if (!committed_) std::remove(temp_path_.c_str());
  }
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  bool open() {
    stream_ = tarviFios::Instance().Open(temp_path_.c_str(), true, true);
    return stream_ != nullptr;
  }
  std::FILE* stream() const { return stream_; }
  // Flushes and closes; false when a buffered write failed.
  bool close() {
    if (stream_ == nullptr) return true;
    const bool flushed = std::fflush(stream_) == 0 && std::ferror(stream_) == 0;
    tarviFios::Instance().Close(stream_);
    stream_ = nullptr;
    return flushed;
  }
  bool commit() {
    if (!close()) return false;
    if (std::rename(temp_path_.c_str(), final_path_.c_str()) != 0) return false;
    committed_ = true;
    return true;
  }
  const std::string& finalPath() const { return final_path_; }

 private:
  std::string final_path_;
  std::string temp_path_;
  std::FILE* stream_ = nullptr;
  bool committed_ = false;
};

bool report(const std::string& message) {
  std::fprintf(stderr, "ContractDatabase: %s\n", message.c_str());
  return false;
}

bool writeAll(std::FILE* stream, const void* data, size_t size) {
  return size == 0 || tarviFios::Instance().Write(stream, data, size) == 1;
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

  TemporaryOutput output(std::string(out_name) + ".trvd");
  if (!output.open()) return report("cannot create '" + output.finalPath() + "'");
  // The head is written last; until then its bytes are zeros.
  if (!writeAll(output.stream(), std::vector<char>(head_size, 0).data(), head_size)) {
    return report("cannot write '" + output.finalPath() + "'");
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
    if (!fios.ReadFile(path.c_str(), input.data(), size, 0)) return report("cannot read '" + path + "'");
    unsigned packed_size = 0;
    const int result = compressor.Compress(input.data(), size, packed.data(),
                                           static_cast<unsigned>(packed.size()), &packed_size);
    if (result != kLzCompressOk) return report("cannot pack '" + path + "' (out of memory)");
    if (packed_size > kDatabaseMaxOffset - offset) {
      return report("the archive would pass 4 GiB at '" + record.name + "'");
    }
    if (!writeAll(output.stream(), packed.data(), packed_size)) {
      return report("cannot write '" + output.finalPath() + "'");
    }
    entries[i + 1] = DatabaseEntry{static_cast<uint32_t>(offset), size, packed_size};
    offset += packed_size;
  }

  const DatabaseHeader header{0, static_cast<uint32_t>(offset), static_cast<uint32_t>(count),
                              static_cast<uint32_t>(blob.size())};
  std::FILE* stream = output.stream();
  if (!fios.Seek(stream, 0, SEEK_SET) || !writeAll(stream, &header, sizeof(header))
      || !writeAll(stream, entries.data(), entries.size() * sizeof(DatabaseEntry))
      || !writeAll(stream, nodes.data(), nodes.size() * sizeof(DictionaryNode))
      || !writeAll(stream, blob.data(), blob.size())) {
    return report("cannot write '" + output.finalPath() + "'");
  }
  if (!output.commit()) return report("cannot complete '" + output.finalPath() + "'");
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
