// Atomic file replacement: a file written under a temporary name beside its target and renamed over the
// target only when every byte was written, so readers see the old file or the whole new one, never a part.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvi::os {

// One file being written. Open creates "<target>.<pid>-<n>.tmp" in the target's folder (n counts up in the
// process, so two writers of one target, in one process or two, get distinct temporaries); Write appends,
// WriteAt patches bytes already appended; Commit renames the temporary over the target. A writer that is
// destroyed or abandoned before a successful Commit removes its temporary and leaves the target as it was:
// an early return, an exception or a failed write leaves no file behind.
//
// What users of a plain write rely on is kept: a target that is a symbolic link (or a chain of them) is
// resolved first, so the temporary goes beside the file the link names, the rename replaces that file and
// the link stays a link. A new file that replaces an existing one takes over its read, write and execute
// bits. Where no temporary can be created beside an existing regular file (a folder that takes no new
// names, a name too long for a suffix) but the file opens for writing, the writer falls back to writing it
// in place (in_place() tells the two modes apart): the bytes are held in memory, and only Commit truncates
// the file and writes them, so a writer that does not commit (an interrupt, a failure before Commit) leaves
// the file as it was. A failure inside that Commit says that the old contents are lost.
//
// A temporary holds a mark (kMarkSize bytes) in place of the file's first bytes until Commit writes them,
// and its writer holds an exclusive flock on it while it is open. RemoveStaleTemporaries removes a
// temporary only when both show that a writer made it and is gone.
//
// Errors: every fallible call returns false and sets out_error (when not null) to
// "<operation> '<path>': <system reason>", for instance "create '/a/b.trvd.77-0.tmp': No such file or
// directory". A failed Write or WriteAt marks the file failed: later writes and Commit fail with the same
// message. Nothing is synced to the disk (as the tools always did): the rename is atomic for other
// readers of the folder, not against a power cut.
//
// One thread at a time per writer; writers of different files are independent.
class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile() { Abandon(); }
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary for target with O_CREAT | O_EXCL and mode 0666 less the umask, as for any new
  // file (the bits of a file it replaces, when there is one); a name that exists already is passed over.
  // A file this writer had open is abandoned first. False when neither a temporary can be created nor
  // the existing file written in place (a missing folder, no permission, an empty target); the message
  // is then the temporary's.
  bool Open(const std::string& target, std::string* out_error);

  bool IsOpen() const { return fd_ >= 0; }
  // The target path given to Open, the file it resolves to (links followed) and the temporary's path
  // (empty when no temporary exists, as when writing in place).
  const std::string& target_path() const { return target_; }
  const std::string& destination_path() const { return destination_; }
  const std::string& temporary_path() const { return temporary_; }
  // True while the destination itself is being written, no temporary being possible.
  bool in_place() const { return in_place_; }
  // Bytes appended so far.
  std::uint64_t size() const { return size_; }

  // Appends size bytes (buffered; a write error may surface only at a later call or at Commit). False
  // when the file is not open or has failed.
  bool Write(const void* data, std::size_t size, std::string* out_error);

  // Writes size bytes at offset, within the bytes appended so far (offset + size <= size()), without
  // moving the append position: a head written as a placeholder is patched this way. False when the
  // range passes the end, the file is not open or has failed.
  bool WriteAt(std::uint64_t offset, const void* data, std::size_t size, std::string* out_error);

  // Writes out the buffer, closes the file and renames it over the target (replacing a file there). False
  // when the file is not open, a write failed, or the flush, close or rename fails; the temporary is then
  // removed and the target left as it was. Either way the writer is closed afterwards.
  bool Commit(std::string* out_error);

  // Closes and removes the temporary without touching the target. Nothing when no temporary exists.
  void Abandon() noexcept;

  // Whether path names a temporary of Open: it ends in ".<pid>-<n>.tmp" (both decimal) after at least one
  // other character. With target_suffix given, the name before that ending must also end in it (".trvd":
  // a temporary of an archive).
  static bool IsTemporaryName(const std::string& path, const std::string& target_suffix = std::string());

  // Removes the temporaries that Open made for target (links followed as Open follows them) and that no
  // writer holds any more: a writer killed before it could remove its own. Only a regular file named as a
  // temporary of target, starting with the mark and whose lock it can take at once, is removed. A live
  // writer's (in any process, container or pid namespace on the file system, this one included) and a
  // file of the same form that some other program wrote are left alone. The number removed.
  static int RemoveStaleTemporaries(const std::string& target);

  static constexpr std::size_t kMarkSize = 16;

 private:
  bool Flush(std::string* out_error);
  bool Fail(const char* operation, int error_number, std::string* out_error);

  std::string target_;
  std::string destination_;  // target_ with symbolic links resolved
  std::string temporary_;
  std::string failure_;                         // the first failure's message; empty while the file is sound
  std::vector<std::uint8_t> buffer_;            // in place: every byte of the file
  std::array<std::uint8_t, kMarkSize> head_{};  // the file's first bytes while the mark holds their place
  std::uint64_t size_ = 0;
  int fd_ = -1;  // owned
  bool in_place_ = false;
};

}  // namespace tarvi::os
