// Folder packer: writes every non-empty file under a folder into one .trvd database archive (layout in
// trvcore/archive/database_file.h), and walks an archive's names.
#pragma once

namespace tarvi {

// Packs every non-empty file under folder (recursively, in the listing order of tarviFios::ListFiles) into
// the database file outName + ".trvd"; file ids run from 1 in that order, each file is one LZ block.
// A folder given with or without a trailing '/' gives the same archive. outName is used unchanged (an
// outName ending in '/' writes a file named ".trvd" inside that directory); a null outName means folder.
// unused is ignored.
//
// The archive is written under a temporary name in the same directory and renamed over outName + ".trvd"
// only when complete, so a failed pack leaves no partial archive and keeps an archive that was there.
// Returns true when the archive was written. Returns false, with a message on standard error, when the
// folder is null, empty or not a folder, the folder or a folder under it cannot be opened, a file cannot
// be read, more than 65535 files would be packed, a name is 260 bytes or longer, the archive would pass
// 4 GiB, the output cannot be written or memory runs out. A failed read or write adds a second line with
// the system's reason ("ContractDatabase: open '<path>': Permission denied"; for a folder after
// "ContractDatabase: cannot list '<folder>/locked/'" the line "ContractDatabase: open
// '<folder>/locked/': Permission denied").
//
// Files of the folder named as the archive writer's temporaries ("<name>.trvd.<pid>-<n>.tmp") are never
// packed, and the temporaries of the same archive left by processes that no longer exist (a killed pack)
// are removed before the listing (os::AtomicFile::RemoveStaleTemporaries: only files a writer left
// unfinished and no live writer holds). Between files, and every 50 ms while it waits for a worker, the
// caller's thread asks os::InterruptRequested whether to stop; inside a file the compressor asks
// os::StopRequested every 256 KiB, on every worker. When so the pack ends as a failure
// ("ContractDatabase: interrupted: '<outName>.trvd' is left as it was"): its temporary removed, the
// archive already there untouched.
// Caller's thread, with worker threads as ContractDatabaseWithWorkers chooses them (workers 0).
bool ContractDatabase(const char* folder, const char* outName, const char* unused) noexcept;

// ContractDatabase with a worker count. Files are read and compressed on worker threads, one compressor
// each (its tables, 20 MiB, allocated once), while the caller's thread writes their blocks in listing
// order: the archive, and the first failure reported, are the same for any count. workers 0 chooses one
// worker per core (std::thread::hardware_concurrency) while half of the memory available
// (os::AvailableMemory) holds, per worker, 24 MiB of tables with their alignment slack, an input and an
// output buffer for the largest file and two packed copies of it; a positive count is taken as given.
// Either way never more workers than files. Memory: per worker its tables and buffers, and packed copies
// of at most 2 x workers files waiting to be written (workers take files from that window, the largest
// first, so a large file late in the listing starts early). With
// one worker (or when no thread can be started) every file is packed on the caller's thread, one at a
// time, as in a single-threaded pack. The count is for tests and benchmarks; callers use ContractDatabase.
bool ContractDatabaseWithWorkers(const char* folder, const char* outName, unsigned workers) noexcept;

// Opens the database file at path, builds its tables and walks its names from cursor 0 (which meets the
// head's empty name first and so visits none). Writes nothing. Returns true.
bool ExpandDatabase(const char* path, const char* unused) noexcept;

}  // namespace tarvi
