// Database file reader: a 'trvd' resource that loads a .trvd archive's tables once, checked against the
// file, and then unpacks single files by their relative names (layout in database_file.h).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trvcore/archive/database_file.h"
#include "trvcore/archive/tarviStaticDictionary.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {

// Reads a database file. The tables (entries, dictionary nodes, names) are read in two reads and searched
// in place; each ReadFile opens the file again and reads exactly the packed bytes of one file.
//
// Threads: any. The build runs once, on the build thread or lazily on the first reading thread; a lock
// makes concurrent first reads and a concurrent queued build wait for that one build. Once built, reads
// of any files from any threads are independent (the tables are shared and read-only).
//
// Clones share their original's tables; the tables live until the last member holding them is deleted.
// Not copyable.
class tarviDatabase : public tarviResource {
 public:
  // A new original whose resource name is the full path of path (the root directory joined to it unless
  // it is absolute); no tables yet. The file read is that name with the ".trvd" extension of the type
  // (a path that names its own extension keeps it).
  explicit tarviDatabase(const char* path);
  // A clone in the family of original; it takes the tables through Clone(true).
  explicit tarviDatabase(tarviDatabase& original);
  ~tarviDatabase() override;
  tarviDatabase(const tarviDatabase&) = delete;
  tarviDatabase& operator=(const tarviDatabase&) = delete;

  // Loads and checks the tables; later calls do nothing. A file that cannot be opened fails with 0x8001;
  // a short read or any inconsistency (header and table sizes against the file size, count outside 1 to
  // 65536, a link or name offset outside the tables, a blob without its final NUL, an entry outside the
  // file) fails with 0x8005 and logs what was wrong; a table block that cannot be allocated gives 0x8003.
  void Build() override;
  void Initialize() override {}
  // With copy_built, takes the original's tables and sets the four state bits (the original must have
  // built successfully); otherwise does nothing.
  void Clone(bool copy_built) override;
  ResourceTypeCode ResourceType() const override { return ResourceTypeDatabase; }

  // Unpacks the file called name (relative, '/'-separated, compared byte for byte) into a new buffer:
  // *buffer, when not null, is released first (free when alignment < 2, else os::AlignedFree); the result
  // comes from malloc when alignment < 2, else is aligned to alignment (a power of two) and released with
  // os::AlignedFree. *size receives the unpacked size. Builds first when needed.
  // Returns 0x8000; 0x8005 when the tables cannot be built, the name is not stored, or the packed bytes
  // cannot be read or unpacked (then *buffer is null and *size 0); 0x8003 when memory runs out.
  uint16_t ReadFile(const char* name, void** buffer, unsigned* size, unsigned alignment);

  // The name at byte offset *cursor of the name blob, advancing *cursor past it and its NUL; null when the
  // tables cannot be built, when *cursor has reached the blob's end, or when the name there is empty (the
  // head's name at offset 0). A walk over every file name starts at cursor 1. The text lives as long as
  // this database.
  const char* NextFileName(unsigned* cursor);

  // Files + 1 (word 2 of the header) once built successfully, else 0.
  unsigned NumFiles() const;

 private:
  struct FreeDeleter {
    void operator()(void* block) const;
  };
  // The table block as stored (the header, the entry table, the node table and the blob), the tables
  // decoded from it and the dictionary over them. Immutable once made.
  struct Tables {
    std::unique_ptr<std::byte[], FreeDeleter> block;
    uint32_t block_size = 0;  // 16 + 24 x count + blob size
    uint32_t count = 0;
    uint32_t blob_size = 0;
    std::vector<DatabaseEntry> entries;  // indexed by file id
    std::vector<DictionaryNode> nodes;   // the dictionary's node table
    const char* blob = nullptr;          // inside block
    tarviStaticDictionary dictionary;
  };

  // Builds when needed and returns the tables, or null when the build failed.
  std::shared_ptr<const Tables> builtTables();
  // The tables as they are now (null before a successful build).
  std::shared_ptr<const Tables> currentTables() const;
  // Reads and checks the tables of the open file; on failure returns the error code and logs the reason.
  uint16_t loadTables(const char* file_name, std::shared_ptr<const Tables>* out_tables);
  // The path of the database file: the resource name with the extension of the type.
  std::string databaseFileName() const;

  mutable std::mutex lock_;               // guards the two fields below and makes one build at a time
  bool build_attempted_ = false;          // a build has run (or the tables came from the original)
  std::shared_ptr<const Tables> tables_;  // null until a successful build; shared with clones
};

}  // namespace tarvi
