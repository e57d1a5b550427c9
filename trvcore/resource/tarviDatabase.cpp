#include "trvcore/resource/tarviDatabase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/engine_log.h"
#include "platform/os/aligned_memory.h"
#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/zlibFormat.h"
#include "trvcore/resource/tarviFios.h"

namespace tarvi {
namespace {

// Releases a block the way ReadFile allocated it.
void releaseOutput(void* block, unsigned alignment) {
  if (alignment < 2) {
    std::free(block);
  } else {
    os::AlignedFree(block);
  }
}

void* allocateOutput(size_t size, unsigned alignment) {
  if (alignment < 2) return std::malloc(size);
  return os::AlignedAlloc(size, alignment);
}

// Closes a stream on every road out of a scope.
struct StreamCloser {
  void operator()(std::FILE* stream) const { tarviFios::Instance().Close(stream); }
};

}  // namespace

void tarviDatabase::FreeDeleter::operator()(void* block) const {
  std::free(block);
}

tarviDatabase::tarviDatabase(const char* path) {
  // A path too long for the platform gets an empty name, whose build fails as a missing file.
  SetResourceName(tarviFios::Instance().FullPath(path != nullptr ? path : "").c_str());
}

tarviDatabase::tarviDatabase(tarviDatabase& original) : tarviResource(original) {}

tarviDatabase::~tarviDatabase() = default;

std::string tarviDatabase::databaseFileName() const {
  tarviResourcePath path(*this);
  return path.FileName(true);
}

std::shared_ptr<const tarviDatabase::Tables> tarviDatabase::currentTables() const {
  std::lock_guard<std::mutex> hold(lock_);
  return tables_;
}

uint16_t tarviDatabase::loadTables(const char* file_name, std::shared_ptr<const Tables>* out_tables) {
  tarviFios& fios = tarviFios::Instance();
  std::unique_ptr<std::FILE, StreamCloser> stream(fios.Open(file_name, false, false));
  if (stream == nullptr) return ResourceErrorFileNotFound;

  auto refuse = [file_name](const std::string& reason) {
    EngineLog("%s : %s\n", file_name, reason.c_str());
    return static_cast<uint16_t>(ResourceErrorLoadFailed);
  };
  const uint64_t file_size = fios.FileSize(file_name);
  uint8_t header_bytes[kDatabaseHeaderSize];
  DatabaseHeader header;
  if (fios.Read(stream.get(), header_bytes, sizeof(header_bytes)) != sizeof(header_bytes)
      || !ReadDatabaseHeader(header_bytes, &header)) {
    return refuse("database header: the file is shorter than 16 bytes");
  }
  uint64_t block_size = 0;
  std::string error;
  if (!CheckDatabaseHeader(header, file_size, &block_size, &error)) return refuse(error);

  auto tables = std::make_shared<Tables>();
  tables->block.reset(static_cast<std::byte*>(std::malloc(block_size)));
  if (tables->block == nullptr) return ResourceErrorNoMemory;
  std::memcpy(tables->block.get(), header_bytes, sizeof(header_bytes));
  const uint64_t rest = block_size - kDatabaseHeaderSize;
  if (fios.Read(stream.get(), tables->block.get() + kDatabaseHeaderSize, rest) != rest) {
    return refuse("database tables: the file ends inside its tables");
  }
  DatabaseTables decoded;
  const std::span<const uint8_t> block(reinterpret_cast<const uint8_t*>(tables->block.get()), block_size);
  if (!ReadDatabaseTables(block, file_size, &decoded, &error)) return refuse(error);

  tables->block_size = static_cast<uint32_t>(block_size);
  tables->count = decoded.header.count;
  tables->blob_size = decoded.header.blob_size;
  tables->entries = std::move(decoded.entries);
  tables->nodes = std::move(decoded.nodes);
  tables->blob = reinterpret_cast<const char*>(decoded.blob.data());
  tables->dictionary = tarviStaticDictionary(tables->nodes.data(), tables->blob, tables->count);
  *out_tables = std::move(tables);
  return ResourceErrorNone;
}

void tarviDatabase::Build() {
  if (IsBuidEnd()) return;
  uint16_t result = ResourceErrorNone;
  {
    // One build: a second builder waits here and then finds it done. The state bits are set after the
    // lock is released, since a waiter woken by them may delete this database at once.
    std::lock_guard<std::mutex> hold(lock_);
    if (build_attempted_) return;
    build_attempted_ = true;
    std::shared_ptr<const Tables> tables;
    try {
      const char* name = ResourceName();
      // An empty name (a path too long for the platform) must not open the file ".trvd".
      result = name == nullptr || name[0] == '\0' ? static_cast<uint16_t>(ResourceErrorFileNotFound)
                                                  : loadTables(databaseFileName().c_str(), &tables);
    } catch (const std::bad_alloc&) {
      result = ResourceErrorNoMemory;
    }
    if (result == ResourceErrorNone) tables_ = std::move(tables);
  }
  if (result != ResourceErrorNone) {
    SetError(result);
    return;
  }
  SetState(ResourceStateBuildEnd | ResourceStateInitializeEnd | ResourceStateBuildSuccess
           | ResourceStateInitializeSuccess);
}

void tarviDatabase::Clone(bool copy_built) {
  if (!copy_built) return;
  auto* original = static_cast<tarviDatabase*>(Original());
  if (original == nullptr || original == this) return;
  std::shared_ptr<const Tables> tables = original->currentTables();
  if (tables == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    tables_ = std::move(tables);
    build_attempted_ = true;
  }
  SetState(ResourceStateBuildEnd | ResourceStateInitializeEnd | ResourceStateBuildSuccess
           | ResourceStateInitializeSuccess);
}

std::shared_ptr<const tarviDatabase::Tables> tarviDatabase::builtTables() {
  // The tables themselves, not the state bits, tell the outcome: a concurrent builder may still be about
  // to set the bits when Build returns here.
  if (!IsBuidEnd()) Build();
  return currentTables();
}

uint16_t tarviDatabase::ReadFile(const char* name, void** buffer, unsigned* size, unsigned alignment) {
  if (buffer == nullptr || size == nullptr) return ResourceErrorLoadFailed;
  std::shared_ptr<const Tables> tables;
  try {
    tables = builtTables();
  } catch (const std::bad_alloc&) {
    return ResourceErrorNoMemory;
  }
  if (tables == nullptr) return ResourceErrorLoadFailed;
  const int id = tables->dictionary.Find(name);
  if (id < 1 || static_cast<uint32_t>(id) >= tables->count) return ResourceErrorLoadFailed;
  const DatabaseEntry& entry = tables->entries[id];

  std::unique_ptr<std::byte[], FreeDeleter> packed(static_cast<std::byte*>(std::malloc(entry.packed_size)));
  if (packed == nullptr) return ResourceErrorNoMemory;
  *size = entry.original_size;
  if (*buffer != nullptr) releaseOutput(*buffer, alignment);
  *buffer = nullptr;

  // The block is read and its header checked against the entry before the output is allocated, so a
  // corrupt entry never sizes an allocation.
  const std::string file_name = databaseFileName();
  const auto* block = reinterpret_cast<const uint8_t*>(packed.get());
  LzHeader header;
  unsigned header_size = 0;
  if (!tarviFios::Instance().ReadFile(file_name.c_str(), packed.get(), entry.packed_size, entry.offset)
      || LzDecodeHeader(&header, block, entry.packed_size, &header_size) != kLzOk
      || header.uncompressed_size != entry.original_size || header.block_size != entry.packed_size) {
    *size = 0;
    return ResourceErrorLoadFailed;
  }
  *buffer = allocateOutput(entry.original_size, alignment);
  if (*buffer == nullptr) return ResourceErrorNoMemory;
  if (zlibFormat().Decompress(block, *buffer, entry.packed_size, entry.original_size))
    return ResourceErrorNone;
  releaseOutput(*buffer, alignment);
  *buffer = nullptr;
  *size = 0;
  return ResourceErrorLoadFailed;
}

const char* tarviDatabase::NextFileName(unsigned* cursor) {
  if (cursor == nullptr) return nullptr;
  std::shared_ptr<const Tables> tables;
  try {
    tables = builtTables();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (tables == nullptr || *cursor >= tables->blob_size) return nullptr;
  // The blob ends with a NUL (checked by the build), so the name ends inside it.
  const char* name = tables->blob + *cursor;
  const size_t length = std::strlen(name);
  if (length == 0) return nullptr;
  *cursor += static_cast<unsigned>(length + 1);
  return name;  // the tables outlive the returned pointer: they are held by this database until it dies
}

unsigned tarviDatabase::NumFiles() const {
  std::shared_ptr<const Tables> tables = currentTables();
  return tables != nullptr ? tables->count : 0;
}

}  // namespace tarvi
