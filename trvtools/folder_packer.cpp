#include "trvtools/folder_packer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/path_utils.h"
#include "platform/os/atomic_file.h"
#include "platform/os/file_system.h"
#include "platform/os/interrupt_check.h"
#include "platform/os/system_resources.h"
#include "trvcore/archive/database_file.h"
#include "trvcore/archive/lz_block.h"
#include "trvcore/archive/lz_compressor.h"
#include "trvcore/archive/tarviDictionary.h"
#include "trvcore/resource/tarviDatabase.h"
#include "trvcore/resource/tarviFios.h"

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

// Files packed ahead of the writer beyond two per worker: at most this many per worker, holding at most
// kAheadBytes of input together.
constexpr size_t kAheadFilesPerWorker = 64;
constexpr uint64_t kAheadBytes = uint64_t{64} << 20;
// How often the caller's thread, waiting for a file, asks whether to stop.
constexpr std::chrono::milliseconds kInterruptPoll{50};

// Memory one worker may take: its match-finder tables, its input and output buffers for the largest
// file and, in the window of files packed ahead of the writer, two packed copies of it.
uint64_t workerShare(uint64_t largest) {
  constexpr uint64_t kTables = (uint64_t{4} + 16 + 2 * 2) << 20;  // both tables and their huge-page slack
  return kTables + largest + 3 * LzMaxCompressedSize(largest);
}

// Workers for files whose largest has largest bytes, when the caller asked for requested (0: choose):
// one per core while half of the memory available holds their shares; never more than the files.
unsigned chooseWorkers(unsigned requested, size_t files, uint64_t largest) {
  uint64_t workers = requested;
  if (workers == 0) {
    workers = os::ProcessorCount();
    const uint64_t available = os::AvailableMemory();
    if (available != 0) {
      // Half of it holds the workers' shares and the packed copies of the files ahead beyond theirs.
      const uint64_t ahead = LzMaxCompressedSize(kAheadBytes);
      const uint64_t half = available / 2;
      workers = std::min<uint64_t>(workers, half > ahead ? (half - ahead) / workerShare(largest) : 1);
    }
  }
  workers = std::min<uint64_t>(workers, files);
  return static_cast<unsigned>(std::max<uint64_t>(workers, 1));
}

// One file's block or why it has none: a failure message and the system's reason, as report prints them.
struct Packed {
  unsigned size = 0;
  std::string message;  // empty when packed
  std::string reason;
  bool interrupted = false;  // the caller asked to stop while the file was packed or waited for
};

// A worker's compressor and buffers, sized once for the largest file.
struct Worker {
  explicit Worker(uint64_t largest) : input(largest), packed(LzMaxCompressedSize(largest)) {}
  LzCompressor compressor;  // its match-finder tables are allocated once for every file
  std::vector<uint8_t> input;
  std::vector<uint8_t> packed;
};

// The files of one pack in listing order, and the reading and compressing of one of them.
struct Listing {
  std::string base;  // the folder with a trailing '/'
  std::vector<FileRecord> records;

  // Packs file i into worker.packed. Any thread, for distinct workers.
  Packed pack(size_t i, Worker& worker) const {
    Packed result;
    const FileRecord& record = records[i];
    const std::string path = base + record.name;
    const auto size = static_cast<unsigned>(record.size);
    const std::string full_path = tarviFios::Instance().FullPath(path.c_str());
    if (full_path.empty()) {
      result.message = "cannot read '" + path + "'";
      result.reason = "the full path is too long";
      return result;
    }
    if (!os::ReadFileAt(full_path.c_str(), 0, worker.input.data(), size, &result.reason)) {
      result.message = "cannot read '" + path + "'";
      return result;
    }
    result.reason.clear();
    if (os::StopRequested()) {  // a large file takes a while to read
      result.interrupted = true;
      return result;
    }
    const int status = worker.compressor.Compress(worker.input.data(), size, worker.packed.data(),
                                                  static_cast<unsigned>(worker.packed.size()), &result.size);
    if (status == kLzCompressInterrupted) {
      result.interrupted = true;
    } else if (status != kLzCompressOk) {
      result.message = "cannot pack '" + path + "' (out of memory)";
    }
    return result;
  }
};

// Files packed ahead of the caller's thread by worker threads, handed over in listing order. Workers
// take files from the window ahead of the caller: the next files it has yet to take, at least two per
// worker, then more while their bytes stay within kAheadBytes, at most kAheadFilesPerWorker per worker. So
// the packed copies held at once stay bounded, while a file that takes long does not leave the other
// workers idle behind it. Within the window the largest file not yet taken goes first, so that a large
// file late in the listing does not keep one worker busy after the others are done. The destructor stops
// the workers after the file each is packing and joins them, on every road out.
class PackAhead {
 public:
  PackAhead(const Listing& listing, unsigned workers, uint64_t largest)
      : listing_(listing),
        minimum_window_(2 * static_cast<size_t>(workers)),
        window_(kAheadFilesPerWorker * static_cast<size_t>(workers)),
        slots_(window_),
        claimed_(listing.records.size(), false) {
    threads_.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) {
      try {
        threads_.emplace_back([this, largest] { run(largest); });
      } catch (const std::system_error&) {
        break;  // fewer workers: the ones started pack every file
      }
    }
  }
  ~PackAhead() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }
  PackAhead(const PackAhead&) = delete;
  PackAhead& operator=(const PackAhead&) = delete;

  // False when no worker thread could be started.
  bool running() const { return !threads_.empty(); }

  // File i's outcome and block, once packed; i runs from 0 up by one per call. While it waits it asks
  // every kInterruptPoll whether to stop, and gives up (interrupted set) when so.
  Packed take(size_t i, std::vector<uint8_t>* block) {
    Slot& slot = slots_[i % window_];
    Packed result;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_.wait_for(lock, kInterruptPoll, [&] { return slot.ready; })) {
        lock.unlock();
        // A yes raises the stop flag, which the workers' compressors read inside the file they pack.
        const bool stop = os::InterruptRequested();
        lock.lock();
        if (stop) {
          result.interrupted = true;
          return result;
        }
      }
      result = std::move(slot.outcome);
      block->swap(slot.block);
      slot.ready = false;
      taken_ = i + 1;
    }
    room_.notify_all();
    return result;
  }

 private:
  struct Slot {
    bool ready = false;
    Packed outcome;
    std::vector<uint8_t> block;
  };

  // The end of the window ahead of the caller.
  size_t windowEndLocked() const {
    const std::vector<FileRecord>& records = listing_.records;
    const size_t last = std::min(records.size(), taken_ + window_);
    size_t end = taken_;
    uint64_t bytes = 0;
    while (end < last && (end - taken_ < minimum_window_ || bytes + records[end].size <= kAheadBytes)) {
      bytes += records[end].size;
      ++end;
    }
    return end;
  }

  // The largest file of the window no worker has taken (the first of equals); the file count when none.
  size_t pickLocked() const {
    const std::vector<FileRecord>& records = listing_.records;
    const size_t end = windowEndLocked();
    size_t pick = records.size();
    for (size_t j = unclaimed_; j < end; ++j) {
      if (!claimed_[j] && (pick == records.size() || records[j].size > records[pick].size)) pick = j;
    }
    return pick;
  }

  void run(uint64_t largest) {
    std::unique_ptr<Worker> worker;
    for (;;) {
      size_t i = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const size_t count = listing_.records.size();
        room_.wait(lock, [&] { return stop_ || unclaimed_ == count || (i = pickLocked()) != count; });
        if (stop_ || unclaimed_ == count) return;
        claimed_[i] = true;
        while (unclaimed_ < count && claimed_[unclaimed_]) ++unclaimed_;
      }
      Packed outcome;
      std::vector<uint8_t> block;
      try {
        if (worker == nullptr) worker = std::make_unique<Worker>(largest);
        outcome = listing_.pack(i, *worker);
        if (outcome.message.empty())
          block.assign(worker->packed.begin(), worker->packed.begin() + outcome.size);
      } catch (const std::bad_alloc&) {  // reported as ContractDatabase reports it on the caller's thread
        outcome.message = "out of memory";
        outcome.reason.clear();
      } catch (...) {
        outcome.message = "unexpected failure";
        outcome.reason.clear();
      }
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        Slot& slot = slots_[i % window_];
        slot.outcome = std::move(outcome);
        slot.block.swap(block);
        slot.ready = true;
      }
      done_.notify_all();
    }
  }

  const Listing& listing_;
  const size_t minimum_window_;
  const size_t window_;  // the most files ahead; also the slot count
  std::mutex mutex_;
  std::condition_variable room_;  // a file may be taken: the caller took one, or stop
  std::condition_variable done_;  // a file is packed
  std::vector<Slot> slots_;       // file i in slot i % window_
  std::vector<bool> claimed_;     // by file: taken by a worker
  size_t unclaimed_ = 0;          // the first file no worker has taken
  size_t taken_ = 0;              // files handed to the caller
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

bool contract(const char* folder, const char* out_name, unsigned requested_workers) {
  if (folder == nullptr || folder[0] == '\0') return report("no folder given");
  if (out_name == nullptr) out_name = folder;
  tarviFios& fios = tarviFios::Instance();

  // A folder that is not there would otherwise list nothing and give an empty archive.
  std::error_code error;
  if (!std::filesystem::is_directory(fios.FullPath(folder), error)) {
    return report(std::string("'") + folder + "' is not a folder");
  }

  Listing files;
  files.base = folder;
  if (files.base.back() != '/') files.base += '/';
  const std::string& base = files.base;

  const std::string archive = std::string(out_name) + ".trvd";
  const std::string full_archive = fios.FullPath(archive.c_str());
  if (full_archive.empty()) return report("cannot create '" + archive + "'", "the full path is too long");
  // A pack that was killed left its temporary beside the archive; it is removed before the listing.
  os::AtomicFile::RemoveStaleTemporaries(full_archive);
  const std::string interrupted = "interrupted: '" + archive + "' is left as it was";

  // A folder that cannot be opened would leave its files out of the archive unseen: the pack fails, as
  // for a file that cannot be read.
  std::vector<std::string> listing;
  std::vector<UnlistedDirectory> unlisted;
  fios.ListFiles(folder, "*.*", listing, &unlisted);
  if (!unlisted.empty())
    return report("cannot list '" + base + unlisted.front().name + "'", unlisted.front().reason);

  std::vector<FileRecord>& records = files.records;
  records.reserve(listing.size());
  uint64_t largest = 0;
  for (std::string& name : listing) {
    if (os::InterruptRequested()) return report(interrupted);
    // The temporary of an archive being written (by this pack or another) is no file of the folder.
    if (os::AtomicFile::IsTemporaryName(name, ".trvd")) continue;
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
  os::AtomicFile output;
  std::string why;
  if (!output.Open(full_archive, &why)) return report("cannot create '" + archive + "'", why);
  // The head is written last; until then its bytes are zeros.
  if (!output.Write(std::vector<char>(head_size, 0).data(), head_size, &why)) {
    return report("cannot write '" + archive + "'", why);
  }

  // Blocks are written in listing order whoever packed them, so the archive is the same for any worker
  // count, and so is the first failure reported.
  std::vector<DatabaseEntry> entries(count, DatabaseEntry{0, 0, 0});
  uint64_t offset = head_size;
  auto append = [&](size_t i, const Packed& packed, const uint8_t* block) {
    if (packed.interrupted) return report(interrupted);
    if (!packed.message.empty()) return report(packed.message, packed.reason);
    if (packed.size > kDatabaseMaxOffset - offset) {
      return report("the archive would pass 4 GiB at '" + records[i].name + "'");
    }
    if (!output.Write(block, packed.size, &why)) return report("cannot write '" + archive + "'", why);
    entries[i + 1] =
        DatabaseEntry{static_cast<uint32_t>(offset), static_cast<uint32_t>(records[i].size), packed.size};
    offset += packed.size;
    return true;
  };
  const unsigned workers = chooseWorkers(requested_workers, records.size(), largest);
  std::unique_ptr<PackAhead> ahead;
  if (workers > 1) {
    ahead = std::make_unique<PackAhead>(files, workers, largest);
    if (!ahead->running()) ahead.reset();
  }
  if (ahead != nullptr) {
    std::vector<uint8_t> block;
    for (size_t i = 0; i < records.size(); ++i) {
      if (os::InterruptRequested()) return report(interrupted);
      const Packed packed = ahead->take(i, &block);
      if (!append(i, packed, block.data())) return false;
    }
    ahead.reset();
  } else {
    Worker worker(largest);
    for (size_t i = 0; i < records.size(); ++i) {
      if (os::InterruptRequested()) return report(interrupted);
      if (!append(i, files.pack(i, worker), worker.packed.data())) return false;
    }
  }

  if (os::InterruptRequested()) return report(interrupted);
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
  return ContractDatabaseWithWorkers(folder, outName, 0);
}

bool ContractDatabaseWithWorkers(const char* folder, const char* outName, unsigned workers) noexcept {
  const os::InterruptScope scope;
  try {
    return contract(folder, outName, workers);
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
