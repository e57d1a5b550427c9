// The resource manager: the registry of shared resources, the build thread that runs queued builds, whole
// file loads from disk or from a mounted database file, and the collection of unreferenced resources.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/tarviObject.h"
#include "trvcore/resource/resource_error.h"
#include "trvcore/resource/tarviResource.h"

namespace tarvi {

class tarviDatabase;

// The process's one resource manager, made by Create at module start-up and, in the tools, never
// destroyed. The registry holds one reference on each resource in it and owns it: a pointer handed out by
// FindResource stays valid until a collection pass or the manager's destructor deletes the resource.
//
// Threads: every member may be called from the caller's thread and from builds on the build thread.
// The build queue, the registry and the database map each have their own lock; no lock is held while a
// resource is built or deleted.
class tarviResourceManager : public tarviObject {
 public:
  tarviResourceManager(const tarviResourceManager&) = delete;
  tarviResourceManager& operator=(const tarviResourceManager&) = delete;

  // Stops the build thread after it has built everything queued, then deletes the resources: those of
  // type 'trvh', a collection pass, those of type 'trvf', a collection pass, then every one left.
  ~tarviResourceManager() override;

  // Makes the manager when there is none: starts the build thread, then mounts the database files found
  // anywhere under the current directory, then publishes it. A second call does nothing. A build thread
  // that cannot be started is fatal.
  static void Create();
  // The manager, or null before Create (and after it has been deleted).
  static tarviResourceManager* Instance();

  // Registers resource under the key name of its name, type and instance id and adds the registry's
  // reference. False, with nothing changed, when that key name is already registered or the name is too
  // long; the caller then still owns resource. A different key name with the same hash is registered
  // beside it (and logged).
  bool AddResource(tarviResource* resource);
  // The resource registered under the key name of (name, type, instance id), or null. A name carrying
  // its own extension or ';' id overrides type or id. No reference is added.
  tarviResource* FindResource(const char* name, ResourceTypeCode type, uint32_t instance_id);
  // Queues resource for a Build on the build thread (first in, first out).
  void RequestBuild(tarviResource* resource);
  // Told by tarviResource::DecReference when a count reaches 0: marks the registry for collection unless
  // resource is an original whose family has other live members.
  void NotifyUnreferenced(tarviResource* resource);
  // When marked, deletes unreferenced resources (clones, and originals left alone in their family), pass
  // after pass until one deletes nothing. Does nothing while builds are queued or running. Returns false.
  bool CollectGarbage();
  // Whether some resource became unreferenced since the last collection.
  bool CollectPending() const { return collect_.load(std::memory_order_acquire); }

  // Loads the whole file at path into a new buffer: from disk when the file is there and not empty, else
  // from the mounted database file that covers path. *out_buffer must be null on entry (a block there is
  // released first); the caller frees the result with free, or with os::AlignedFree when alignment > 1,
  // in which case it is aligned to alignment (a power of two). *out_size receives the size.
  // Returns 0x8000, 0x8001 (not on disk and no database covers it), 0x8003 (allocation), 0x8005 (read
  // failure, *out_buffer null) or the database's own result.
  ResourceError LoadFile(const char* path, void** out_buffer, unsigned* out_size, unsigned alignment);
  // The database that serves path, mounting the database file of one of path's directories when it lies
  // on disk, and the length of the prefix of path that names that database's directory (with the '/'
  // after it). Null when none does; paths starting with '.' never reach a database. The database file of
  // a directory is DatabaseFileOfDirectory's (database_route.h): "pack" is served by pack.trvd, and so is
  // "pack.trvd", a dotted name that carries its own extension.
  tarviDatabase* FindDatabase(const char* path, std::size_t* out_prefix_length);
  // Mounts every ".trvd" file under directory (recursively) under the full path of its name without the
  // extension, unless a database is mounted there already.
  void MountDatabases(const char* directory);

 private:
  // Registered resources sharing one key hash (a collision leaves more than one).
  struct RegistryEntry {
    std::string key_name;
    tarviResource* resource;
  };

  tarviResourceManager() = default;

  // A mounted database, seen both as itself and as the resource the registry holds.
  struct MountedDatabase {
    tarviDatabase* database;
    tarviResource* resource;
  };

  // Mounts database_file under directory_key and registers it; database_lock_ held. Null when the
  // database cannot be made.
  tarviDatabase* mountLocked(const std::string& directory_key, const char* database_file);
  // Removes from the registry and deletes every resource whose type is type.
  void deleteResourcesOfType(ResourceTypeCode type);
  // Forgets resource among the mounted databases (it is about to be deleted).
  void unmount(const tarviResource* resource);

  std::atomic<bool> collect_{false};
  std::vector<tarviResource*> scratch_;  // used by one collection at a time, under registry_lock_
  std::mutex registry_lock_;
  std::multimap<uint32_t, RegistryEntry> registry_;
  // Mounted databases by the full path of the directory they stand for; also in the registry.
  std::mutex database_lock_;
  std::map<std::string, MountedDatabase> databases_;
};

}  // namespace tarvi
